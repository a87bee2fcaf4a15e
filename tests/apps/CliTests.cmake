# One ctest entry per test of cli_test.py, so that ctest runs them side by
# side instead of one script taking minutes on its own.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/apps/cli_test.py)
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/apps/cli_test.py VELOXA_CLI_TEST_LINES REGEX "^    def test_[a-z0-9_]+\\(")
set(VELOXA_CLI_TESTS "")
foreach(line IN LISTS VELOXA_CLI_TEST_LINES)
  string(REGEX REPLACE "^    def (test_[a-z0-9_]+)\\(.*" "\\1" name "${line}")
  list(APPEND VELOXA_CLI_TESTS ${name})
endforeach()

# veloxa_add_cli_tests(PREFIX prefix CLI program [WINDOW program] [NAMES out-variable])
function(veloxa_add_cli_tests)
  cmake_parse_arguments(arg "" "PREFIX;CLI;WINDOW;NAMES" "" ${ARGN})
  set(window "")
  if(arg_WINDOW)
    set(window --window ${arg_WINDOW})
  endif()
  set(names "")
  foreach(name IN LISTS VELOXA_CLI_TESTS)
    add_test(NAME ${arg_PREFIX}.${name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/apps/cli_test.py
                     ${arg_CLI} $<TARGET_FILE:veloxa-sim> ${CMAKE_SOURCE_DIR} ${window} ${name})
    list(APPEND names ${arg_PREFIX}.${name})
  endforeach()
  # unittest says "skipped 'why'" for a test that does not apply here. Each
  # takes seconds, most gtest entries a fraction of one: they start first.
  set_tests_properties(${names} PROPERTIES TIMEOUT 300 COST 10 LABELS slow
                       SKIP_REGULAR_EXPRESSION "\\.\\.\\. skipped '")
  # These run four units and several programs at once: they take two of
  # ctest's slots, so that fewer tests wait on a core beside them.
  set_tests_properties(${arg_PREFIX}.test_four_units_at_once ${arg_PREFIX}.test_parallel_units_and_processes_lose_no_row
                       PROPERTIES PROCESSORS 2)
  if(arg_NAMES)
    set(${arg_NAMES} ${names} PARENT_SCOPE)
  endif()
endfunction()
