# How the program's own code is built: freestanding C++ with no runtime, the
# same sources once for each platform. Each platform supplies its gate
# primitive from libraries/system/platform/<platform>.

include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)

# The plain i386 instruction set (no CMOV or later), so that the image runs on
# every 32-bit x86, and no GNU-unique symbols, so that it is a System V ELF.
set(PROGRAM_FLAGS -march=i386 -mtune=generic -fno-gnu-unique ${PROGRAM_FREESTANDING_FLAGS})
if(COREVIEW_SANITIZE)
    # Trapping UBSan needs no runtime, so images stay self-contained.
    list(APPEND PROGRAM_FLAGS -fsanitize=undefined -fsanitize-undefined-trap-on-error)
endif()

# program_code_<platform>: what the program's own code is compiled with for
# that platform, its include folders and flags; the orvex images are loaded
# where they were linked.
foreach(platform hosted orvex)
    add_library(program_code_${platform} INTERFACE)
    target_link_libraries(program_code_${platform} INTERFACE program_headers_${platform})
    target_compile_options(program_code_${platform} INTERFACE ${PROGRAM_FLAGS})
endforeach()
target_compile_options(program_code_orvex INTERFACE -fno-pic)

# The libraries, built for the hosted platform, as linked into images and test
# programs alike.
add_library(program_libraries_hosted OBJECT ${PROGRAM_LIBRARY_SOURCES}
    ${PROGRAM_HOSTED_GATE_SOURCE})
target_link_libraries(program_libraries_hosted PRIVATE program_code_hosted)
set_target_properties(program_libraries_hosted PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(program_libraries_orvex OBJECT ${PROGRAM_LIBRARY_SOURCES})
target_link_libraries(program_libraries_orvex PRIVATE program_code_orvex)

set(PROGRAM_IMAGE_DIRECTORY ${CMAKE_BINARY_DIR}/images)

# program_image(name sources...): the program `name` as a freestanding orvex
# ELF (name.elf) and, in the hosted build, as a hosted image (name.so): a
# position-independent object without dependencies that exports only
# `startup` and the gate hook.
function(program_image name)
    set(sources ${ARGN})
    add_executable(${name}.elf ${sources} ${PROGRAM_STARTUP_SOURCES}
        $<TARGET_OBJECTS:program_libraries_orvex>)
    target_link_libraries(${name}.elf PRIVATE program_code_orvex)
    target_link_options(${name}.elf PRIVATE -static -nostdlib -no-pie -Wl,-e,startup
        -Wl,--no-undefined -Wl,--build-id=none)
    target_link_libraries(${name}.elf PRIVATE gcc)
    set_target_properties(${name}.elf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROGRAM_IMAGE_DIRECTORY})

    if(COREVIEW_HOSTED)
        add_library(${name}_image MODULE ${sources} ${PROGRAM_STARTUP_SOURCES}
            $<TARGET_OBJECTS:program_libraries_hosted>)
        target_link_libraries(${name}_image PRIVATE program_code_hosted)
        target_link_options(${name}_image PRIVATE -nostdlib -Wl,--no-undefined -Wl,-Bsymbolic
            -Wl,--version-script=${PROGRAM_SOURCE_DIRECTORY}/cmake/image.map)
        target_link_libraries(${name}_image PRIVATE gcc)
        set_target_properties(${name}_image PROPERTIES PREFIX "" OUTPUT_NAME ${name}
            LIBRARY_OUTPUT_DIRECTORY ${PROGRAM_IMAGE_DIRECTORY})
        set_property(GLOBAL APPEND PROPERTY PROGRAM_IMAGES ${name}_image)
    endif()
endfunction()
