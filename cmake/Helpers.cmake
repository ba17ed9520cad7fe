# veldana_test(<area> SOURCES ... [LIBS ...] [LABELS ...] [DEPENDS ...] [TIMEOUT s]
#              [PARTS name filter ...] [MEASURED filter MEASURED_SOURCES ...])
# One GoogleTest binary per area, registered with CTest. Label "unit" (the default) marks the
# suites that the sanitizer build runs; DEPENDS names the programs the suite starts, so that
# building the suite builds them. Without VELDANA_UNIT_SUITES a unit suite is left out, except
# for its MEASURED cases (a GoogleTest filter): those measure what the sanitizers' allocator
# distorts, such as resident memory, so they run as their own suite <area>_measured, built from
# MEASURED_SOURCES alone (the sources that hold those cases and what they need).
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

# Unity builds (VELDANA_UNITY): a target's sources are compiled in groups, one generated source
# including several, so the headers they share are read and their templates instantiated once per
# group rather than once per source. Sources of one folder share a namespace, and in it the names
# each keeps to itself (a kTarget, a helper in an anonymous namespace), so a group never holds two
# sources of one folder: the n-th source of each folder (by name, among all the folder's sources,
# whatever the target) joins group n, in chunks of at most VELDANA_UNITY_SIZE. The generated files
# include their sources by paths relative to the build folder, so that a clone in another folder
# finds their objects in the compiler cache; the compiler's dependency files still name every
# source, so an edit rebuilds its group.
set(VELDANA_UNITY_SIZE 8 CACHE STRING "Most sources compiled as one in a unity build")
function(veldana_unity target)
    if(NOT VELDANA_UNITY)
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(out_dir ${binary_dir}/unity)
    set(kept)
    set(slots)
    foreach(source IN LISTS sources)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
        string(FIND "${path}" "${PROJECT_BINARY_DIR}/" in_build)
        string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" in_tree)
        get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
        if(NOT path MATCHES "\\.cpp$" OR NOT in_build EQUAL -1 OR NOT in_tree EQUAL 0 OR skip)
            # Generated and outside sources, and those marked to, stay on their own.
            list(APPEND kept ${source})
            continue()
        endif()
        get_filename_component(folder ${path} DIRECTORY)
        file(GLOB siblings ${folder}/*.cpp)
        list(SORT siblings)
        list(FIND siblings ${path} slot)
        list(APPEND slot_${slot} ${path})
        list(APPEND slots ${slot})
    endforeach()
    list(REMOVE_DUPLICATES slots)
    foreach(slot IN LISTS slots)
        list(LENGTH slot_${slot} count)
        if(count LESS 2)
            list(APPEND kept ${slot_${slot}})
            continue()
        endif()
        set(chunk 0)
        set(members)
        foreach(path IN LISTS slot_${slot})
            list(APPEND members ${path})
            list(LENGTH members n)
            if(n EQUAL VELDANA_UNITY_SIZE)
                veldana_unity_file(${out_dir}/${target}_${slot}_${chunk}.cpp "${members}")
                list(APPEND kept ${out_dir}/${target}_${slot}_${chunk}.cpp)
                math(EXPR chunk "${chunk} + 1")
                set(members)
            endif()
        endforeach()
        list(LENGTH members n)
        if(n EQUAL 1)
            list(APPEND kept ${members})
        elseif(n GREATER 1)
            veldana_unity_file(${out_dir}/${target}_${slot}_${chunk}.cpp "${members}")
            list(APPEND kept ${out_dir}/${target}_${slot}_${chunk}.cpp)
        endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
    # The warning is about types in headers, which every includer would define again; a source
    # included once into its group is not such a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
endfunction()

function(veldana_unity_file file members)
    get_filename_component(dir ${file} DIRECTORY)
    set(content "// Generated by veldana_unity (cmake/Helpers.cmake).\n")
    foreach(path IN LISTS members)
        file(RELATIVE_PATH rel ${dir} ${path})
        string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    # Written only when it changes, so that a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
endfunction()

# This build's source and build folders (tests/support/build_paths.hpp), in one generated source:
# no other test object carries an absolute path, so a clone in another folder finds them all in the
# compiler cache.
function(veldana_build_paths target)
    if(NOT TARGET veldana_build_paths)
        set(file ${PROJECT_BINARY_DIR}/tests/support/build_paths.cpp)
        file(CONFIGURE OUTPUT ${file} @ONLY CONTENT [=[
// Generated by veldana_build_paths (cmake/Helpers.cmake).
#include "support/build_paths.hpp"

namespace veldana::test {

std::filesystem::path source_dir() { return R"veldana(@PROJECT_SOURCE_DIR@)veldana"; }
std::filesystem::path binary_dir() { return R"veldana(@PROJECT_BINARY_DIR@)veldana"; }

} // namespace veldana::test
]=])
        add_library(veldana_build_paths OBJECT ${file})
        target_include_directories(veldana_build_paths PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    endif()
    target_link_libraries(${target} PRIVATE veldana_build_paths)
endfunction()

function(veldana_test_flags target)
    target_link_libraries(${target} PRIVATE veldana_app GTest::gtest GTest::gtest_main GTest::gmock)
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
        # The suites' own sources are optimised for the compiler's time, not their own: GCC takes
        # three quarters of -O2's time over them at -Og. What they test keeps the build's level.
        target_compile_options(${target} PRIVATE -Og)
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    veldana_build_paths(${target})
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

# On a fresh clone CTest has no times of its own and starts the suites in the order they were
# registered, so a long one started last is the whole tail of the run. These are the longest, with
# their rough seconds on a 2-core machine beside others; veldana_suite_cost gives a suite its COST,
# and CTest starts the costliest first. The Vitest zones come first whatever they take: each needs
# several slots at once (PROCESSORS), which CTest, filling every slot that frees with the next suite
# of one, would otherwise find only near the end.
set(VELDANA_LONG_SUITES
    frontend_unit_utc 1000 frontend_unit_america_los_angeles 1000 frontend_e2e_queue 240 background_crash 200
    frontend_e2e_native 170 frontend_e2e_studio 160 background_snapshot_bench 90 background_upload 90 storage_r2 40
    storage_r2_path_style 40 storage_r2_virtual_hosted 40 background_bench 40 sidecar_wider 200)
function(veldana_suite_cost name)
    list(FIND VELDANA_LONG_SUITES ${name} at)
    if(at GREATER -1)
        math(EXPR at "${at} + 1")
        list(GET VELDANA_LONG_SUITES ${at} cost)
        set_tests_properties(${name} PROPERTIES COST ${cost})
    endif()
endfunction()

# The processors this configuration runs on (its affinity, as nproc counts them), into <var>:
# what a suite that sizes its own workers by the machine keeps busy.
function(veldana_processors var)
    execute_process(COMMAND nproc OUTPUT_VARIABLE n OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT n MATCHES "^[0-9]+$")
        cmake_host_system_information(RESULT n QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    set(${var} ${n} PARENT_SCOPE)
endfunction()

function(veldana_test area)
    cmake_parse_arguments(ARG "" "TIMEOUT;MEASURED" "SOURCES;LIBS;LABELS;DEPENDS;MEASURED_SOURCES;PARTS" ${ARGN})
    if(ARG_PARTS AND ARG_MEASURED)
        message(FATAL_ERROR "${area}: PARTS and MEASURED each filter the cases; use one")
    endif()
    if(VELDANA_FUZZ)
        return()
    endif()
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    set(target test_${area})
    set(test_name ${area})
    set(run_args)
    if("unit" IN_LIST ARG_LABELS AND NOT VELDANA_UNIT_SUITES)
        if(NOT ARG_MEASURED)
            return()
        endif()
        set(test_name ${area}_measured)
        set(run_args --gtest_filter=${ARG_MEASURED})
        if(NOT ARG_MEASURED_SOURCES)
            message(FATAL_ERROR "${area}: MEASURED needs MEASURED_SOURCES")
        endif()
        set(ARG_SOURCES ${ARG_MEASURED_SOURCES})
        set(ARG_LABELS measured)
    endif()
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
    veldana_unity(${target})
    # PARTS <name> <filter> ...: the cases a filter selects run as their own suite <test>_<name>,
    # beside the rest, so that one long suite is not the tail of the run.
    set(names ${test_name})
    set(rest)
    while(ARG_PARTS)
        list(POP_FRONT ARG_PARTS part filter)
        add_test(NAME ${test_name}_${part} COMMAND ${target} --gtest_brief=1 --gtest_filter=${filter})
        list(APPEND names ${test_name}_${part})
        list(APPEND rest ${filter})
    endwhile()
    if(rest)
        list(JOIN rest ":" rest)
        set(run_args --gtest_filter=-${rest})
    endif()
    add_test(NAME ${test_name} COMMAND ${target} --gtest_brief=1 ${run_args})
    if(NOT ARG_TIMEOUT)
        # The slowest suite takes about a minute; a hung one should not hold CI for ten.
        set(ARG_TIMEOUT 300)
    endif()
    foreach(name IN LISTS names)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
        veldana_suite_cost(${name})
    endforeach()
    if("unit" IN_LIST ARG_LABELS)
        add_dependencies(veldana_unit ${target})
    endif()
endfunction()

# veldana_suite_program(<suite> <program> <macro> SOURCES ... [LIBS ...]): a program the suite
# <area> starts, built only with that suite; the suite finds it through <macro>, its path below
# the build folder (veldana::test::binary_dir()), so that the suite's objects are the same in
# every clone.
function(veldana_suite_program suite program macro)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT TARGET test_${suite})
        return()
    endif()
    add_executable(${program} ${ARG_SOURCES})
    target_link_libraries(${program} PRIVATE veldana_app ${ARG_LIBS})
    add_dependencies(test_${suite} ${program})
    target_compile_definitions(test_${suite} PRIVATE
        ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${PROJECT_BINARY_DIR}>")
endfunction()

# veldana_benchmark(<name> SOURCES ... [LIBS ...] [IN_CI]): built by the default preset; CI neither builds nor
# runs them, but for those marked IN_CI, which CI's release build (not its sanitizer one) builds too.
function(veldana_benchmark name)
    cmake_parse_arguments(ARG "IN_CI" "" "SOURCES;LIBS" ${ARGN})
    if(VELDANA_FUZZ OR NOT (VELDANA_BENCHMARKS OR (ARG_IN_CI AND NOT VELDANA_SANITIZE)))
        return()
    endif()
    add_executable(bench_${name} ${ARG_SOURCES})
    target_link_libraries(bench_${name} PRIVATE veldana_app benchmark::benchmark ${ARG_LIBS})
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    veldana_build_paths(bench_${name})
endfunction()

function(veldana_fuzz_flags target)
    foreach(layer base services window program)
        target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/${layer})
    endforeach()
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -g)
endfunction()

# veldana_fuzz_objects(<name> SOURCES ... [LIBS ...]): sources several fuzz targets take, compiled
# once for all of them; a target names it in its LIBS.
function(veldana_fuzz_objects name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT VELDANA_FUZZ)
        return()
    endif()
    add_library(${name} OBJECT ${ARG_SOURCES})
    veldana_fuzz_flags(${name})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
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
    veldana_fuzz_flags(fuzz_${name})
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
