# Run by ctest before it runs the tests (see quarn_discover_tests in Quarn.cmake): lists a test
# program's GoogleTest cases and writes one CTest test per suite into a file that ctest includes.
#
# A suite runs as one process: a test program starts in 30 ms (68 shared libraries) to 150 ms (a
# WebKitGTK program, 201), which for a process per case made up about a third of the suite's
# processor time on two cores.
cmake_policy(VERSION 3.25)

# One argument of an add_test or set_tests_properties line, bracket-quoted where it holds more
# than a plain word.
function(quarn_suite_quote out value)
  if(value MATCHES "[^-./:a-zA-Z0-9_=]")
    set(${out} "[==[${value}]==]" PARENT_SCOPE)
  else()
    set(${out} "${value}" PARENT_SCOPE)
  endif()
endfunction()

function(quarn_suite_line out command)
  set(line "${command}(")
  set(first TRUE)
  foreach(arg IN LISTS ARGN)
    quarn_suite_quote(quoted "${arg}")
    if(first)
      string(APPEND line "${quoted}")
      set(first FALSE)
    else()
      string(APPEND line " ${quoted}")
    endif()
  endforeach()
  set(${out} "${${out}}${line})\n" PARENT_SCOPE)
endfunction()

# quarn_discover_suites(EXECUTABLE path WRAPPER command... WORKING_DIR dir PREFIX name
#                       FILTER gtest-filter PROPERTIES prop value... TESTS_FILE file
#                       LIST_TIMEOUT seconds)
function(quarn_discover_suites)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;PREFIX;FILTER;TESTS_FILE;LIST_TIMEOUT"
    "WRAPPER;PROPERTIES" ${ARGN})

  set(list_filter)
  if(ARG_FILTER)
    set(list_filter "--gtest_filter=${ARG_FILTER}")
  endif()
  execute_process(
    COMMAND ${ARG_WRAPPER} "${ARG_EXECUTABLE}" --gtest_list_tests ${list_filter}
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT ${ARG_LIST_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${ARG_EXECUTABLE} failed (${result}):\n"
      "${output}${errors}")
  endif()

  # The filter's two halves: GoogleTest runs the cases that match a pattern before the first '-'
  # (all, where there is none) and none after it.
  set(positive "${ARG_FILTER}")
  set(negative "")
  string(FIND "${ARG_FILTER}" "-" dash)
  if(dash GREATER -1)
    string(SUBSTRING "${ARG_FILTER}" 0 ${dash} positive)
    math(EXPR after "${dash} + 1")
    string(SUBSTRING "${ARG_FILTER}" ${after} -1 negative)
  endif()
  string(REPLACE ":" ";" positive_patterns "${positive}")

  # Names are identifiers, '/' and digits; what a listing line adds after '#' (a type or a
  # parameter's value) may hold the characters a CMake list gives meaning to, and goes first.
  string(REGEX REPLACE " *#[^\n]*" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^Running main\\(\\)")
      continue()
    endif()
    if(line MATCHES "^  ")
      string(STRIP "${line}" case)
      if(suite STREQUAL "")
        message(FATAL_ERROR "Listing of ${ARG_EXECUTABLE}: a case before any suite: ${line}")
      endif()
      list(APPEND "cases_${suite}" "${case}")
    else()
      string(REGEX REPLACE "\\.$" "" suite "${line}")
      list(APPEND suites "${suite}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  # Of the registration's properties, TIMEOUT is each case's limit: a suite's is that times the
  # number of its cases, so a suite whose every case stays within the limit passes, as its cases
  # did one by one, and a hung case still ends the suite.
  set(case_timeout "")
  set(properties)
  set(rest ${ARG_PROPERTIES})
  list(LENGTH rest remaining)
  while(remaining GREATER 1)
    list(POP_FRONT rest name value)
    if(name STREQUAL "TIMEOUT")
      set(case_timeout "${value}")
    else()
      list(APPEND properties "${name}" "${value}")
    endif()
    list(LENGTH rest remaining)
  endwhile()

  set(script "")
  foreach(suite IN LISTS suites)
    set(cases ${cases_${suite}})
    if(NOT cases)
      continue()
    endif()
    # A suite whose cases a positive pattern selects as a whole runs as "Suite.*"; one that the
    # filter cuts through runs its selected cases by name. The filter's negative half goes with
    # it either way.
    if(positive STREQUAL "" OR "*" IN_LIST positive_patterns OR "${suite}.*" IN_LIST
        positive_patterns)
      set(run "${suite}.*")
    else()
      set(run "")
      foreach(case IN LISTS cases)
        if(run STREQUAL "")
          set(run "${suite}.${case}")
        else()
          string(APPEND run ":${suite}.${case}")
        endif()
      endforeach()
    endif()
    if(NOT negative STREQUAL "")
      string(APPEND run "-${negative}")
    endif()

    # GoogleTest leaves out disabled cases unless asked; the suite's count is of those it runs.
    set(enabled 0)
    foreach(case IN LISTS cases)
      if(NOT suite MATCHES "^DISABLED_" AND NOT case MATCHES "^DISABLED_")
        math(EXPR enabled "${enabled} + 1")
      endif()
    endforeach()

    string(REGEX REPLACE "^DISABLED_" "" shown "${suite}")
    set(name "${ARG_PREFIX}.${shown}")
    quarn_suite_line(script add_test "${name}" ${ARG_WRAPPER} "${ARG_EXECUTABLE}"
      "--gtest_filter=${run}")
    if(enabled EQUAL 0)
      quarn_suite_line(script set_tests_properties "${name}" PROPERTIES DISABLED TRUE)
    endif()
    # Skipped only when every case it ran was: GoogleTest's summary counts the skipped cases, and
    # a suite with one skipped case and one failed one must still fail.
    if(enabled EQUAL 1)
      set(count "1 test")
    else()
      set(count "${enabled} tests")
    endif()
    set(limit)
    if(NOT case_timeout STREQUAL "")
      math(EXPR seconds "${case_timeout} * ${enabled}")
      if(seconds EQUAL 0)
        set(seconds "${case_timeout}")
      endif()
      set(limit TIMEOUT "${seconds}")
    endif()
    quarn_suite_line(script set_tests_properties "${name}" PROPERTIES
      WORKING_DIRECTORY "${ARG_WORKING_DIR}"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] ${count}, listed below:"
      ${limit} ${properties})
  endforeach()
  file(WRITE "${ARG_TESTS_FILE}" "${script}")
endfunction()
