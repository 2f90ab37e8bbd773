# The coverage build: gcov counters in the program's code wherever it runs
# (linked into tests and tools, and inside every hosted image) and in the
# hosted kernel. The freestanding orvex images stay uninstrumented.
#
# Each hosted image carries its own copy of libgcov, so every loaded copy of
# an image keeps its own list of counters, registered by the image's
# initialisers when the kernel loads it and written when it is closed; the
# counters of all copies, in every process, merge into the object's one .gcda
# file. libgcov writes through the C library, which the image takes from the
# host process it is loaded into: in this build an image imports the C
# library's file functions and nothing else.
if(NOT COREVIEW_COVERAGE)
    return()
endif()

set(COVERAGE_FLAGS --coverage)

target_compile_options(program_libraries_hosted PRIVATE ${COVERAGE_FLAGS})
get_property(coverage_images GLOBAL PROPERTY PROGRAM_IMAGES)
foreach(image ${coverage_images})
    target_compile_options(${image} PRIVATE ${COVERAGE_FLAGS})
    target_link_libraries(${image} PRIVATE gcov c gcc)
endforeach()

# The kernel's own counters; every host program links it, so its link option
# brings libgcov to the tests and tools that link the program's code.
# A program fault ends the host process with _exit, which writes no counters;
# the coverage build's own _exit writes the host program's first. (An image's
# counters of that run are lost with it.)
target_compile_options(hosted_kernel PRIVATE ${COVERAGE_FLAGS})
target_link_options(hosted_kernel PUBLIC ${COVERAGE_FLAGS} -Wl,--wrap=_exit)
target_sources(hosted_kernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/coverage_exit.cpp)
