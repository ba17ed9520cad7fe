# veldana_test(<area> SOURCES ... [LIBS ...] [LABELS ...] [DEPENDS ...] [TIMEOUT s])
# One GoogleTest binary per area, registered with CTest. Label "unit" marks the
# suites that the sanitizer build runs as well; DEPENDS names the programs the
# suite starts, so that building the suite builds them.
#
# veldana_unit builds exactly what the "unit" suites need (the sanitizer build
# builds only this): their binaries, what they depend on, and `veldana`, which
# the process-level suites start.
if(NOT VELDANA_FUZZ AND NOT TARGET veldana_unit)
    add_custom_target(veldana_unit)
endif()

# Precompiled headers (VELDANA_PCH): the standard and JSON headers nearly every
# source reads, and GoogleTest for the suites, whose sources all share one
# header built once (veldana_test_pch). A source built with other flags falls
# back to reading the headers (-Winvalid-pch says so).
set(VELDANA_PCH_HEADERS
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility>
    <variant> <vector> <nlohmann/json.hpp>)
function(veldana_layers_pch)
    if(VELDANA_PCH)
        foreach(layer veldana_base veldana_services veldana_shell veldana_app)
            target_precompile_headers(${layer} PRIVATE ${VELDANA_PCH_HEADERS})
        endforeach()
    endif()
endfunction()

function(veldana_test_flags target)
    target_link_libraries(${target} PRIVATE veldana_app GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${target} PRIVATE
        VELDANA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELDANA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(VELDANA_PCH)
        if(NOT TARGET veldana_test_pch)
            add_library(veldana_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
            veldana_test_flags(veldana_test_pch)
            target_precompile_headers(veldana_test_pch PRIVATE
                ${VELDANA_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
        endif()
        if(NOT target STREQUAL veldana_test_pch)
            target_precompile_headers(${target} REUSE_FROM veldana_test_pch)
        endif()
    endif()
endfunction()

function(veldana_test area)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
    if(VELDANA_FUZZ)
        return()
    endif()
    set(target test_${area})
    add_executable(${target} ${ARG_SOURCES})
    veldana_test_flags(${target})
    # Every suite's process set-up, compiled once for all of them.
    if(NOT TARGET veldana_suite_process)
        add_library(veldana_suite_process OBJECT ${PROJECT_SOURCE_DIR}/tests/support/suite_process.cpp)
        veldana_test_flags(veldana_suite_process)
    endif()
    target_link_libraries(${target} PRIVATE veldana_suite_process)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    if(ARG_DEPENDS)
        add_dependencies(${target} ${ARG_DEPENDS})
    endif()
    add_test(NAME ${area} COMMAND ${target} --gtest_brief=1)
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        # The slowest suite takes about a minute; a hung one should not hold CI for ten.
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${area} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if("unit" IN_LIST ARG_LABELS)
        add_dependencies(veldana_unit ${target})
    endif()
endfunction()

# veldana_benchmark(<name> SOURCES ... [LIBS ...]): built by default, never run by CI.
function(veldana_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT VELDANA_BENCHMARKS OR VELDANA_FUZZ)
        return()
    endif()
    add_executable(bench_${name} ${ARG_SOURCES})
    target_link_libraries(bench_${name} PRIVATE veldana_app benchmark::benchmark ${ARG_LIBS})
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# veldana_fuzz(<name> SOURCES ... [SECONDS n]): a libFuzzer target, built only in
# the fuzz configuration (clang), run by CTest for a bounded time. The
# environment variable VELDANA_FUZZ_SECONDS, read when the test runs, caps n
# (scripts/test runs every target at once for a fixed short time).
function(veldana_fuzz name)
    cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT VELDANA_FUZZ)
        return()
    endif()
    if(NOT ARG_SECONDS)
        set(ARG_SECONDS 30)
    endif()
    add_executable(fuzz_${name} ${ARG_SOURCES})
    foreach(layer base services window program)
        target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/${layer})
    endforeach()
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -g)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME fuzz_${name}
        COMMAND ${PROJECT_SOURCE_DIR}/cmake/fuzz-run ${ARG_SECONDS} $<TARGET_FILE:fuzz_${name}>
                -timeout=5 -rss_limit_mb=2048 ${corpus})
    math(EXPR timeout "${ARG_SECONDS} + 120")
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()
