# The sources of the program's libraries and of the hosted kernel, and the
# program's include folders and freestanding flags, for the main build and the
# fuzzers' project alike.
# A source is named here, never found by a pattern, so that what is built is
# what is written down.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH PROGRAM_SOURCE_DIRECTORY)

set(PROGRAM_LIBRARY_SOURCES
    ipc/message.cpp
    ipc/service.cpp
    log/log.cpp
    memory/memory.cpp
    memory/slab.cpp
    string/string.cpp
    system/system.cpp)
list(TRANSFORM PROGRAM_LIBRARY_SOURCES PREPEND ${PROGRAM_SOURCE_DIRECTORY}/libraries/)
set(PROGRAM_STARTUP_SOURCES
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/startup/startup.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/startup/builtins.cpp)
set(PROGRAM_HOSTED_GATE_SOURCE
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/platform/hosted/system_gate.cpp)

set(HOSTED_KERNEL_SOURCES
    calls.cpp
    deadlock.cpp
    debug_stop.cpp
    exact_image.cpp
    exact_image_check.cpp
    far_call.cpp
    far_call_fault.cpp
    fault_cause.cpp
    fault_report.cpp
    fault_rules.cpp
    faults.cpp
    footprint.cpp
    host/cpu.cpp
    host/dynamic_loader.cpp
    host/elf.cpp
    host/memory_file.cpp
    host/signals.cpp
    host/system_calls.cpp
    image.cpp
    image_kept.cpp
    kept.cpp
    kernel.cpp
    mailbox.cpp
    member_switch.cpp
    memory.cpp
    page_table.cpp
    pages.cpp
    process.cpp
    program_stop.cpp
    region.cpp
    run.cpp
    schedule.cpp
    scheduler.cpp
    snapshot.cpp
    trace.cpp
    trace_print.cpp
    user_copy.cpp)
list(TRANSFORM HOSTED_KERNEL_SOURCES PREPEND ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/)

# What the program's own code is compiled with under any compiler:
# freestanding C++ without a runtime, exporting only what it names.
set(PROGRAM_FREESTANDING_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fvisibility=hidden -fno-common)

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
