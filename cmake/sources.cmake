# The sources of the program's libraries and of the hosted kernel, and the
# program's include folders, for the main build and the fuzzers' project alike.
# A source is named here, never found by a pattern, so that what is built is
# what is written down.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH PROGRAM_SOURCE_DIRECTORY)

set(PROGRAM_LIBRARY_SOURCES
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/ipc/message.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/ipc/service.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/log/log.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/memory/memory.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/memory/slab.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/string/string.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/system.cpp)
set(PROGRAM_HOSTED_GATE_SOURCE
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/platform/hosted/system_gate.cpp)

set(HOSTED_KERNEL_SOURCES
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/calls.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/exact_image.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/far_call.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/fault_rules.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/faults.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/kernel.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/loader.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/mailbox.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/memory.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/process.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/region.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/run.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/scheduler.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/snapshot.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/trace.cpp)

# program_headers_<platform>: the program's include folders as code built for
# that platform sees them (the public headers, the libraries' own headers and
# the platform's gate), for the program's code and for host code that calls it.
foreach(platform hosted orvex)
    add_library(program_headers_${platform} INTERFACE)
    target_include_directories(program_headers_${platform} INTERFACE
        ${PROGRAM_SOURCE_DIRECTORY}/headers
        ${PROGRAM_SOURCE_DIRECTORY}/libraries
        ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/platform/${platform})
endforeach()

# sources_check_listed(directory suffix names...): a file directory/*suffix
# that is not among the names stops the configuration, so that a new test or
# benchmark cannot be left out of the build unnoticed.
function(sources_check_listed directory suffix)
    file(GLOB present CONFIGURE_DEPENDS RELATIVE ${directory} ${directory}/*${suffix})
    foreach(file ${present})
        get_filename_component(name ${file} NAME_WE)
        if(NOT name IN_LIST ARGN)
            message(FATAL_ERROR "${directory}/${file} is not listed in ${directory}/CMakeLists.txt")
        endif()
    endforeach()
endfunction()
