# What `cmake --install` puts in a prefix for projects of their own: the
# runner and its images, the hosted kernel's library, the program's headers
# and libraries (one archive per platform, with the start-up code), the image
# link map, the 32-bit toolchain file, the gdb extension, and the package file
# (cmake/orvexConfig.cmake.in) whose orvex_program_image() builds a program as
# program_image() does here.
#
#   PREFIX/bin/orvex-run
#   PREFIX/include/orvex/                       headers/, the libraries' headers,
#                                               kernel/kernel.h
#   PREFIX/include/orvex/platform/<platform>/   each platform's gate
#   PREFIX/lib/orvex/                           the archives, images/
#   PREFIX/lib/cmake/orvex/orvexConfig.cmake
#   PREFIX/share/orvex/                         image.map, i386-linux.cmake, gdb/orvex.py

foreach(platform hosted orvex)
    add_library(orvex_program_${platform} STATIC ${PROGRAM_STARTUP_SOURCES}
        $<TARGET_OBJECTS:program_libraries_${platform}>)
    target_link_libraries(orvex_program_${platform} PRIVATE program_code_${platform})
    set_target_properties(orvex_program_${platform} PROPERTIES
        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endforeach()
set_target_properties(orvex_program_hosted PROPERTIES POSITION_INDEPENDENT_CODE ON)

# An install from a build made in part (bash scripts/run builds the runner
# and its images alone) says what to build, before it copies anything.
set(ORVEX_INSTALLED_TARGETS orvex-run orvex_program_hosted orvex_program_orvex hosted_kernel
    coreview_image log_image demo_image coreview.elf demo.elf)
set(orvex_install_files "")
foreach(target ${ORVEX_INSTALLED_TARGETS})
    string(APPEND orvex_install_files " \"$<TARGET_FILE:${target}>\"")
endforeach()
install(CODE "foreach(file ${orvex_install_files})
    if(NOT EXISTS \"\${file}\")
        message(FATAL_ERROR \"\${file} is not built: build the whole tree first \"
            \"(cmake --build ${CMAKE_BINARY_DIR}), then install\")
    endif()
endforeach()")
install(TARGETS orvex-run RUNTIME DESTINATION bin)
install(TARGETS orvex_program_hosted orvex_program_orvex hosted_kernel ARCHIVE DESTINATION lib/orvex)
install(TARGETS coreview_image log_image demo_image LIBRARY DESTINATION lib/orvex/images)
install(TARGETS coreview.elf demo.elf RUNTIME DESTINATION lib/orvex/images)
install(DIRECTORY ${PROGRAM_SOURCE_DIRECTORY}/headers/ DESTINATION include/orvex)
install(DIRECTORY ${PROGRAM_SOURCE_DIRECTORY}/libraries/ DESTINATION include/orvex
    FILES_MATCHING PATTERN "*.h" PATTERN platform EXCLUDE PATTERN startup EXCLUDE)
install(DIRECTORY ${PROGRAM_SOURCE_DIRECTORY}/libraries/system/platform/
    DESTINATION include/orvex/platform FILES_MATCHING PATTERN "*.h")
install(FILES ${PROGRAM_SOURCE_DIRECTORY}/hosted/kernel/kernel.h DESTINATION include/orvex/kernel)
install(FILES ${PROGRAM_SOURCE_DIRECTORY}/cmake/image.map
    ${PROGRAM_SOURCE_DIRECTORY}/cmake/i386-linux.cmake DESTINATION share/orvex)
install(FILES ${PROGRAM_SOURCE_DIRECTORY}/hosted/gdb/orvex.py DESTINATION share/orvex/gdb)

# The flags the program's code was built with here, for the package's images.
string(REPLACE ";" " " ORVEX_PACKAGE_PROGRAM_FLAGS "${PROGRAM_FLAGS}")
string(REPLACE ";" " " ORVEX_PACKAGE_HOST_FLAGS "${HOST_SANITIZE_FLAGS}")
configure_file(${PROGRAM_SOURCE_DIRECTORY}/cmake/orvexConfig.cmake.in
    ${CMAKE_BINARY_DIR}/orvexConfig.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvexConfig.cmake DESTINATION lib/cmake/orvex)
