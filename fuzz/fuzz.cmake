# Builds the fuzz harnesses (a project of their own, under clang) as part of
# the hosted build, and runs each briefly as a test. Without clang or its
# 32-bit libFuzzer runtime the tests are reported as skipped, not failed.
set(FUZZ_SOURCE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set(FUZZ_BINARY_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
set(FUZZ_TARGETS string_print string_to_number connection service log_record exact_image)
# Runs of each harness in the test suite; the longer runs are fuzz/run's.
set(FUZZ_SUITE_RUNS_string_print 10000)
set(FUZZ_SUITE_RUNS_string_to_number 50000)
set(FUZZ_SUITE_RUNS_connection 2000)
set(FUZZ_SUITE_RUNS_service 2000)
set(FUZZ_SUITE_RUNS_log_record 2000)
# Each run of the exact images' harness is a process of its own.
set(FUZZ_SUITE_RUNS_exact_image 300)

find_program(FUZZ_CLANG NAMES clang++ clang++-14)
set(FUZZ_MISSING "")
if(NOT FUZZ_CLANG)
    set(FUZZ_MISSING "clang++ not found")
else()
    execute_process(COMMAND ${FUZZ_CLANG} -print-resource-dir OUTPUT_VARIABLE FUZZ_RESOURCE_DIR
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT EXISTS "${FUZZ_RESOURCE_DIR}/lib/linux/libclang_rt.fuzzer-i386.a")
        set(FUZZ_MISSING "the 32-bit libFuzzer runtime of clang not found")
    endif()
endif()

if(FUZZ_MISSING STREQUAL "")
    include(ExternalProject)
    ExternalProject_Add(fuzzers
        SOURCE_DIR ${FUZZ_SOURCE_DIRECTORY}
        BINARY_DIR ${FUZZ_BINARY_DIRECTORY}
        CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FUZZ_CLANG} -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DEXACT_IMAGE_DIRECTORY=${PROGRAM_IMAGE_DIRECTORY}
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
    foreach(name ${FUZZ_TARGETS})
        add_test(NAME fuzz.${name}
            COMMAND bash ${FUZZ_SOURCE_DIRECTORY}/run ${FUZZ_BINARY_DIRECTORY} ${name}
                -runs=${FUZZ_SUITE_RUNS_${name}})
        set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endforeach()
else()
    message(STATUS "Fuzz harnesses not built: ${FUZZ_MISSING}")
    foreach(name ${FUZZ_TARGETS})
        add_test(NAME fuzz.${name}
            COMMAND bash -c "echo 'skipped: ${FUZZ_MISSING}'; exit 77")
        set_tests_properties(fuzz.${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS fuzz)
    endforeach()
endif()
