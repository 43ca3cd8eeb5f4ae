# Registers the fixture program's suites as ctest does before a run, then runs them with ctest
# and checks each suite's outcome and limit against what the fixture's cases are built to do.
#
#   cmake -D FIXTURE=<program> -D DISCOVERY=<cmake/QuarnSuiteDiscovery.cmake> -D WORK=<folder>
#         -P check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
include("${DISCOVERY}")

# Everything but what a negative half leaves out, each case limited to 7 s.
quarn_discover_suites(EXECUTABLE "${FIXTURE}" WORKING_DIR "${WORK}" PREFIX fx
  FILTER "-Cut.Out:Gone.*:Picked.Two" PROPERTIES TIMEOUT 7 LABELS fixture
  TESTS_FILE "${WORK}/fx.cmake" LIST_TIMEOUT 60)
# Positive patterns that take one suite whole, cut through another, and a negative half.
quarn_discover_suites(EXECUTABLE "${FIXTURE}" WORKING_DIR "${WORK}" PREFIX picked
  FILTER "Picked.One:Plain.*:Cut.*-Cut.Out" TESTS_FILE "${WORK}/picked.cmake" LIST_TIMEOUT 60)
file(WRITE "${WORK}/CTestTestfile.cmake" "include(fx.cmake)\ninclude(picked.cmake)\n")

set(failures "")
macro(fault message)
  string(APPEND failures "  ${message}\n")
endmacro()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${WORK}" --show-only=json-v1
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  fault("ctest could not list the registered suites")
endif()
string(JSON count LENGTH "${listing}" tests)
set(names "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${listing}" tests ${i} name)
  list(APPEND names "${name}")
  set(timeout_${name} "")
  string(JSON nprops LENGTH "${listing}" tests ${i} properties)
  math(EXPR plast "${nprops} - 1")
  foreach(j RANGE ${plast})
    string(JSON pname GET "${listing}" tests ${i} properties ${j} name)
    if(pname STREQUAL "TIMEOUT")
      string(JSON timeout_${name} GET "${listing}" tests ${i} properties ${j} value)
    endif()
  endforeach()
endforeach()
list(SORT names)
set(expected fx.Cut fx.DisabledOnly fx.Inst/Param fx.Mixed fx.Picked fx.Plain fx.Skips
  fx.SomeDisabled fx.Typed/0 fx.Typed/1 picked.Cut picked.Picked picked.Plain)
if(NOT names STREQUAL expected)
  fault("registered ${names}, expected ${expected}")
endif()

# A suite's limit is the case limit times the cases it runs.
foreach(pair "fx.Plain=14" "fx.Cut=7" "fx.Inst/Param=14" "fx.Typed/0=7" "fx.SomeDisabled=7")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  if(NOT "${timeout_${name}}" EQUAL seconds)
    fault("${name}'s limit is '${timeout_${name}}', expected ${seconds}")
  endif()
endforeach()
if(NOT timeout_picked.Plain STREQUAL "")
  fault("picked.Plain has a limit it was not given")
endif()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${WORK}" --output-on-failure
  OUTPUT_VARIABLE run ERROR_VARIABLE run_errors)
foreach(pair "fx.Plain=Passed" "fx.Cut=Passed" "fx.Picked=Passed" "fx.Skips=Skipped" "fx.Mixed=Failed"
    "fx.Inst/Param=Passed" "fx.Typed/0=Passed" "fx.Typed/1=Passed"
    "fx.DisabledOnly=Not Run .Disabled." "fx.SomeDisabled=Passed" "picked.Cut=Passed"
    "picked.Picked=Passed" "picked.Plain=Passed")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 status)
  string(REGEX MATCH "Test +#[0-9]+: ${name} [ .]*[*]*([A-Za-z ()]+[A-Za-z)])" line "${run}")
  set(ended "${CMAKE_MATCH_1}")
  if(NOT ended MATCHES "^${status}$")
    fault("${name} ended '${ended}', expected '${status}'")
  endif()
endforeach()
# The failing case is named in the output of its suite.
if(NOT run MATCHES "\\[  FAILED  \\] Mixed\\.Fails")
  fault("the output does not name Mixed.Fails")
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "Registering the fixture suite by suite:\n${failures}ctest said:\n${run}"
    "${run_errors}")
endif()
