# Shared conventions for the project's libraries and their test programs.

set(QUARN_WARNINGS -Wall -Wextra -Wpedantic)

# quarn_library(<target> SOURCES ... DEPS ...)
# A library under core/<name>/ with public headers in include/ and sources in src/.
function(quarn_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quarn_tests(<target> SOURCES ... DEPS ...)
# One test program per library; registered with CTest as a single test so the run stays cheap.
function(quarn_tests target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUARN_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QUARN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  add_test(NAME ${target} COMMAND ${target})
endfunction()
