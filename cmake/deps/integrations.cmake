# The integrations screen through the real window: the built-in connectors listed, a storage
# connector checked, validated and run into a folder of the test's own.
if(NOT HOLVEX_BUILD_SHELL)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()
add_test(NAME shell.e2e_integrations
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_integrations.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_integrations PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
