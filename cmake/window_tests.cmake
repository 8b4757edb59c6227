# Tests that drive the real window (tests/shell/<name>.py through WebKitWebDriver under Xvfb):
#   holvex_window_test(<name> TIMEOUT <seconds> [HARNESS] [SERIAL] [ARGS <more arguments>...])
# Each gets the window's program and the artifacts folder, HARNESS adds the test harness; exit
# code 77 (no X server, or a tool missing) is a skip. Nothing is added without the window.
find_package(Python3 COMPONENTS Interpreter)

function(holvex_window_test name)
  cmake_parse_arguments(W "HARNESS;SERIAL" "TIMEOUT" "ARGS" ${ARGN})
  if(NOT HOLVEX_BUILD_SHELL OR NOT Python3_Interpreter_FOUND)
    return()
  endif()
  set(args --binary $<TARGET_FILE:holvex>)
  if(W_HARNESS)
    list(APPEND args --harness $<TARGET_FILE:holvex-harness>)
  endif()
  add_test(NAME shell.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/${name}.py
      ${args} --artifacts ${CMAKE_BINARY_DIR}/test-artifacts ${W_ARGS})
  set_tests_properties(shell.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${W_TIMEOUT})
  if(W_SERIAL)
    set_tests_properties(shell.${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
