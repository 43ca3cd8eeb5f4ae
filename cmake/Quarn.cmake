# Shared conventions for the project's libraries and their test programs.

# The script ctest runs to list a test program's suites (quarn_discover_tests).
set(QUARN_SUITE_DISCOVERY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuarnSuiteDiscovery.cmake)

# g++ 12 at -O2 (and with the sanitizers) inlines Asio's coroutine frame allocator and then takes
# the frame's own operator delete for a mismatch with the aligned_alloc inside its operator new: a
# false positive, as both are the frame class's own pair.
set(QUARN_WARNINGS -Wall -Wextra -Wpedantic -Wno-mismatched-new-delete)

# Headers almost every test translation unit parses. They are precompiled once, by
# `quarn_test_pch`, and every test program without headers of its own to add reuses that one file:
# one per program cost about 20 processor seconds and 150 MB of disk each. A program that adds its
# own with PCH precompiles these with them. Asio's coroutine and timer headers are among them: most
# test programs drive a service's coroutines, and each unit parsed them (with the file system and
# thread headers) for more than a second.
set(QUARN_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <boost/json/value.hpp> <fmt/format.h>
    <expected> <string> <vector> <optional> <map> <memory> <functional> <chrono> <thread>
    <filesystem> <fstream> <algorithm> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# Test programs are compiled in batches of this many sources per translation unit: at -O0 most of
# a test file's compile time is spent in the headers it shares with its neighbours (16 took a
# fifth less processor time than 8 for the wiring tests). Names local to a test file (anonymous
# namespaces, statics) must therefore be unique within its program. (Named apart from the earlier
# QUARN_TEST_UNITY_BATCH so that build folders configured with that one's 8 take the new size.)
set(QUARN_TEST_UNITY_SOURCES 16 CACHE STRING
  "Test sources per compiled unit (0 or 1 compiles each test source on its own)")

# Library sources are compiled in batches too: at -O2 each source otherwise optimises again every
# inline function of the headers it shares with its neighbours (coroutines, std::expected,
# Boost.JSON). A batch is rebuilt as a whole when one of its sources changes. By default a library
# is one unit: in batches of 8 the host's five units took a quarter more processor time than the
# host as one (80 s against 61 s), the wiring's eight a third more (114 s against 87 s), the Core
# server's four a fifth more; the largest such unit needs about 3 GB. (Named apart from the
# earlier QUARN_LIBRARY_UNITY_BATCH so that build folders configured with that one's 8 take it.)
set(QUARN_LIBRARY_UNITY_SOURCES ALL CACHE STRING
  "Library sources per unit: ALL (one unit per library), a number, or 0 or 1 (each on its own)")

# The compile settings every test program shares; the shared precompiled header is only used by a
# compile with the same options and the same definitions of the macros its headers read (-pthread
# defines _REENTRANT, which some programs' dependencies bring and others' do not).
function(quarn_test_compile_settings target)
  # A precompiled header that cannot be used is an error, not a silent parse of every header.
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS} -O0 -pthread -Werror=invalid-pch)
  # The shared header brings Asio's error categories, whose code quarn-async compiles.
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest Boost::json fmt::fmt
    Threads::Threads quarn_async)
endfunction()

# A test program's sources compiled in batches of QUARN_TEST_UNITY_SOURCES, or with BATCH ALL in
# one unit.
function(quarn_test_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(QUARN_TEST_UNITY_SOURCES GREATER 1)
    set(batch ${QUARN_TEST_UNITY_SOURCES})
    if(ARG_BATCH STREQUAL "ALL")
      # CMake's batch size 0 puts every source in one unit.
      set(batch 0)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # An included test source's anonymous types are as private as the main file's; g++ only
    # exempts the latter.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The one precompiled header of the test programs (see QUARN_TEST_PCH).
function(quarn_test_pch_target)
  if(NOT QUARN_BUILD_TESTS OR TARGET quarn_test_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/quarn_test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The test programs' shared precompiled header.\n")
  add_library(quarn_test_pch STATIC ${source})
  quarn_test_compile_settings(quarn_test_pch)
  target_precompile_headers(quarn_test_pch PRIVATE ${QUARN_TEST_PCH})
endfunction()

# Headers nearly every library unit parses: the standard library's most used, fmt and Boost.JSON's
# value. They are precompiled once, by `quarn_library_pch`, with the settings of a library unit,
# and every library without a precompiled header of its own reuses that file: those libraries
# took about a tenth less processor time in all, the file's 6 s included. (Not Asio: its headers
# refer to its error categories, whose code quarn-async compiles, and every program that links a
# library would then have to link that one.)
set(QUARN_LIBRARY_PCH <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <expected>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
    <system_error> <variant> <vector> <fmt/format.h> <boost/json/value.hpp>)

# What a library unit needs to read `quarn_library_pch`: the definitions of the macros its headers
# read (fmt's and Boost.JSON's linkage, -pthread's _REENTRANT) as it was made with them. g++ 12 at
# -O2 reports std::string concatenation inside the standard headers as an out-of-bounds copy, write
# or read once they come from a precompiled header (a known false positive of its inliner).
function(quarn_library_pch_settings target)
  target_compile_options(${target} PRIVATE -pthread -Wno-array-bounds -Wno-stringop-overflow
    -Wno-stringop-overread)
  target_link_libraries(${target} PRIVATE Boost::json fmt::fmt Boost::headers)
endfunction()

function(quarn_library_pch_target)
  if(TARGET quarn_library_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/quarn_library_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The libraries' shared precompiled header.\n")
  add_library(quarn_library_pch STATIC ${source})
  target_compile_options(quarn_library_pch PRIVATE ${QUARN_WARNINGS})
  quarn_library_pch_settings(quarn_library_pch)
  target_precompile_headers(quarn_library_pch PRIVATE ${QUARN_LIBRARY_PCH})
endfunction()

# quarn_test_program(<target>)
# The compile settings of a test program built with add_executable rather than quarn_tests (its
# cases run under a wrapper of their own, say): those of quarn_tests, unoptimised, on the shared
# precompiled header and in batches. Built with only the project's warnings, such a program took
# the build type's -O2, about twice the compile time for code that runs for seconds.
function(quarn_test_program target)
  quarn_test_compile_settings(${target})
  target_precompile_headers(${target} REUSE_FROM quarn_test_pch)
  quarn_test_unity(${target})
endfunction()

# quarn_test_helper(<target>)
# A program or library that only tests use (a fake sidecar, a probe a test kills, a stub server):
# the project's warnings, unoptimised. At the build type's -O2 these took about twice the
# compile time for code that serves a test for seconds; the product libraries they link keep
# their own optimisation.
function(quarn_test_helper target)
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS} -O0)
endfunction()

# quarn_shared_pch(<target> [TESTS] HEADERS header... DEPS ... [INCLUDES dir...])
# A precompiled header that several targets reuse (PCH_FROM <target>): built once, with the
# settings of a library unit (or, with TESTS, of a test unit, and QUARN_TEST_PCH's headers first).
# DEPS and INCLUDES give what the headers include; the reusing targets must have the same
# options and the same definitions of the macros the headers read, or their compile fails.
function(quarn_shared_pch target)
  cmake_parse_arguments(ARG "TESTS" "" "HEADERS;DEPS;INCLUDES" ${ARGN})
  if(ARG_TESTS AND NOT QUARN_BUILD_TESTS)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header of ${target}'s users.\n")
  add_library(${target} STATIC ${source})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ARG_TESTS)
    quarn_test_compile_settings(${target})
    target_precompile_headers(${target} PRIVATE ${QUARN_TEST_PCH} ${ARG_HEADERS})
  else()
    target_compile_options(${target} PRIVATE ${QUARN_WARNINGS})
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
  endif()
endfunction()

# quarn_library(<target> SOURCES ... DEPS ... [PRIVATE_DEPS ...] [PCH header... | PCH_FROM target]
#               [BATCH n | BATCH ALL] [OWN_SETTINGS])
# A library under libs/<name>/ with public headers in include/ and sources in src/. BATCH sets
# how many sources share a compiled unit where QUARN_LIBRARY_UNITY_SOURCES batches at all, in
# place of its default of one unit for the whole library: a library whose sources share most of
# their inline code (the service's coroutines, records, std::expected) optimises that code once per
# unit, so fewer, larger units cost less processor time in all; batches only shorten the rebuild
# after a change to one source. Without PCH or PCH_FROM a library reuses `quarn_library_pch`,
# unless it compiles with settings of its own that the shared header was not made with
# (OWN_SETTINGS: a different floating-point mode, say).
function(quarn_library target)
  cmake_parse_arguments(ARG "OWN_SETTINGS" "PCH_FROM;BATCH" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS})
  if(QUARN_LIBRARY_UNITY_SOURCES STREQUAL "ALL" OR QUARN_LIBRARY_UNITY_SOURCES GREATER 1)
    set(batch ${QUARN_LIBRARY_UNITY_SOURCES})
    if(ARG_BATCH)
      set(batch ${ARG_BATCH})
    endif()
    if(batch STREQUAL "ALL")
      # CMake's batch size 0 puts every source in one unit.
      set(batch 0)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  elseif(ARG_PCH_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_PCH_FROM})
    # A shared header the compile cannot use is an error, not a silent parse of every header.
    target_compile_options(${target} PRIVATE -Werror=invalid-pch)
  elseif(NOT ARG_OWN_SETTINGS)
    quarn_library_pch_target()
    quarn_library_pch_settings(${target})
    target_precompile_headers(${target} REUSE_FROM quarn_library_pch)
    target_compile_options(${target} PRIVATE -Werror=invalid-pch)
  endif()
endfunction()

# quarn_tests(<target> SOURCES ... DEPS ... [PCH header... | PCH_FROM target] [BATCH ALL]
#             [PROPERTIES prop value...] [SERIAL gtest-filter])
# One test program per library, linked with the shared test support. Each GoogleTest suite is its
# own CTest test named "<target>.<Suite>" (quarn_discover_tests), so `ctest -R <target>` still
# selects the whole program. PROPERTIES apply to every suite (TIMEOUT to every case). The suites
# SERIAL selects run with no other test beside them: they use up what the whole machine shares
# (loopback ports, say), which would fail the tests running next to them, and theirs. SERIAL names
# whole suites: a suite it split would be registered twice under one name.
# Test code is compiled without optimisation: it runs for seconds but is compiled on every CI run.
# BATCH ALL compiles the whole program as one unit: where its sources share most of what they
# instantiate (the same records, fixtures and services), each further unit parses and emits all of
# that again.
function(quarn_tests target)
  cmake_parse_arguments(ARG "" "SERIAL;PCH_FROM;BATCH" "SOURCES;DEPS;PCH;PROPERTIES" ${ARGN})
  if(NOT QUARN_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  quarn_test_compile_settings(${target})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${QUARN_TEST_PCH} ${ARG_PCH})
  elseif(ARG_PCH_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_PCH_FROM})
  else()
    target_precompile_headers(${target} REUSE_FROM quarn_test_pch)
  endif()
  quarn_test_unity(${target} BATCH ${ARG_BATCH})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quarn_test_support GTest::gmock
    GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QUARN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(ARG_SERIAL)
    quarn_discover_tests(${target} FILTER "-${ARG_SERIAL}" PROPERTIES ${ARG_PROPERTIES})
    quarn_discover_tests(${target} FILTER "${ARG_SERIAL}"
      PROPERTIES ${ARG_PROPERTIES} RUN_SERIAL TRUE)
  else()
    quarn_discover_tests(${target} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# quarn_discover_tests(<target> [PREFIX name] [FILTER gtest-filter] [WRAPPER command...]
#                      [PROPERTIES prop value...])
# Registers every GoogleTest suite of a test program (its cases that FILTER selects) with CTest,
# as "<prefix>.<Suite>" (the prefix defaults to the target's name), each run as one process of
# the program with `--gtest_filter=<Suite>.*` and FILTER's negative half. With WRAPPER, the listing
# and every suite run through that command (a private D-Bus session, say). One program may be
# registered more than once under different prefixes. A property takes one value: an environment
# of more than one variable is given as a WRAPPER of `cmake -E env`. TIMEOUT is a limit per case:
# a suite's is that times its number of cases. A suite shows as skipped when all its cases skip.
# The suites are listed when ctest runs, not when the program is built, and again whenever the
# program is newer than its list.
function(quarn_discover_tests target)
  cmake_parse_arguments(ARG "" "PREFIX;FILTER" "WRAPPER;PROPERTIES" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX ${target})
  endif()
  get_property(count TARGET ${target} PROPERTY QUARN_SUITE_REGISTRATIONS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY QUARN_SUITE_REGISTRATIONS ${count})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}-suites-${count}")
  set(script "${QUARN_SUITE_DISCOVERY_SCRIPT}")
  set(exe "$<TARGET_FILE:${target}>")
  string(CONCAT content
    "if(EXISTS [==[${exe}]==])\n"
    "  if(NOT EXISTS [==[${base}_tests.cmake]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${exe}]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${script}]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include([==[${script}]==])\n"
    "    quarn_discover_suites(\n"
    "      EXECUTABLE [==[${exe}]==]\n"
    "      WRAPPER [==[${ARG_WRAPPER}]==]\n"
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      PREFIX [==[${ARG_PREFIX}]==]\n"
    "      FILTER [==[${ARG_FILTER}]==]\n"
    "      PROPERTIES [==[${ARG_PROPERTIES}]==]\n"
    "      TESTS_FILE [==[${base}_tests.cmake]==]\n"
    "      LIST_TIMEOUT 60)\n"
    "  endif()\n"
    "  include([==[${base}_tests.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# quarn_test_support(<target> [SOURCES ...] DEPS ...)
# The test helpers of one library that other libraries' tests use too: headers under
# tests/support/ (each library's in a folder of its own, included as "<library>_test/...") and,
# with SOURCES, their compiled part.
function(quarn_test_support target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUARN_BUILD_TESTS)
    return()
  endif()
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    target_compile_options(${target} PRIVATE ${QUARN_WARNINGS} -O0)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} quarn_test_support GTest::gtest)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} quarn_test_support)
  endif()
endfunction()

# Under the sanitizers, the programs that hold the web view keep libstdc++'s shared-count
# functions to themselves. WebKit's JavaScript engine is built without RTTI and releases its
# std::shared_ptr blocks through those functions; a program that defines them too (each of ours
# does) would serve the engine's calls with its instrumented copy, whose type check cannot read
# the engine's blocks and ends the program. `target` is the web view's pkg-config target.
function(quarn_web_view_links target)
  if(QUARN_SANITIZE)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_OPTIONS
      "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/web-view-program.map")
  endif()
endfunction()
