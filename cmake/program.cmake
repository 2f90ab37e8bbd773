# How the program's own code is built: freestanding C++ with no runtime, the
# same sources once for each platform. Each platform supplies its gate
# primitive from libraries/system/platform/<platform>.

set(PROGRAM_SOURCE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
# The plain i386 instruction set (no CMOV or later), so that the image runs on
# every 32-bit x86, and no GNU-unique symbols, so that it is a System V ELF.
set(PROGRAM_FLAGS
    -march=i386 -mtune=generic -fno-gnu-unique
    -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fvisibility=hidden -fno-common)
if(COREVIEW_SANITIZE)
    # Trapping UBSan needs no runtime, so images stay self-contained.
    list(APPEND PROGRAM_FLAGS -fsanitize=undefined -fsanitize-undefined-trap-on-error)
endif()

file(GLOB PROGRAM_LIBRARY_SOURCES CONFIGURE_DEPENDS
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/ipc/*.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/log/*.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/memory/*.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/string/*.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/*.cpp)
set(PROGRAM_STARTUP_SOURCES
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/startup/startup.cpp
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/startup/builtins.cpp)

function(program_target_setup target platform)
    target_include_directories(${target} PUBLIC
        ${PROGRAM_SOURCE_DIRECTORY}/headers
        ${PROGRAM_SOURCE_DIRECTORY}/libraries
        ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/platform/${platform})
    target_compile_options(${target} PRIVATE ${PROGRAM_FLAGS})
endfunction()

# The libraries, built for the hosted platform, as linked into images and test
# programs alike.
add_library(program_libraries_hosted OBJECT ${PROGRAM_LIBRARY_SOURCES}
    ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/platform/hosted/system_gate.cpp)
program_target_setup(program_libraries_hosted hosted)
set_target_properties(program_libraries_hosted PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(program_libraries_orvex OBJECT ${PROGRAM_LIBRARY_SOURCES})
program_target_setup(program_libraries_orvex orvex)
target_compile_options(program_libraries_orvex PRIVATE -fno-pic)

set(PROGRAM_IMAGE_DIRECTORY ${CMAKE_BINARY_DIR}/images)

# program_image(name sources...): the program `name` as a freestanding orvex
# ELF (name.elf) and, in the hosted build, as a hosted image (name.so): a
# position-independent object without dependencies that exports only
# `startup` and the gate hook.
function(program_image name)
    set(sources ${ARGN})
    add_executable(${name}.elf ${sources} ${PROGRAM_STARTUP_SOURCES}
        $<TARGET_OBJECTS:program_libraries_orvex>)
    program_target_setup(${name}.elf orvex)
    target_compile_options(${name}.elf PRIVATE -fno-pic)
    target_link_options(${name}.elf PRIVATE -static -nostdlib -no-pie -Wl,-e,startup
        -Wl,--no-undefined -Wl,--build-id=none)
    target_link_libraries(${name}.elf PRIVATE gcc)
    set_target_properties(${name}.elf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROGRAM_IMAGE_DIRECTORY})

    if(COREVIEW_HOSTED)
        add_library(${name}_image MODULE ${sources} ${PROGRAM_STARTUP_SOURCES}
            $<TARGET_OBJECTS:program_libraries_hosted>)
        program_target_setup(${name}_image hosted)
        target_link_options(${name}_image PRIVATE -nostdlib -Wl,--no-undefined -Wl,-Bsymbolic
            -Wl,--version-script=${PROGRAM_SOURCE_DIRECTORY}/cmake/image.map)
        target_link_libraries(${name}_image PRIVATE gcc)
        set_target_properties(${name}_image PROPERTIES PREFIX "" OUTPUT_NAME ${name}
            LIBRARY_OUTPUT_DIRECTORY ${PROGRAM_IMAGE_DIRECTORY})
        set_property(GLOBAL APPEND PROPERTY PROGRAM_IMAGES ${name}_image)
    endif()
endfunction()
