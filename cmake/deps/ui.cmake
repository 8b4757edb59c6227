# The road of one offload through the real window, with a fixture card volume.
if(NOT HOLVEX_BUILD_SHELL)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()
add_test(NAME shell.e2e_road
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_road.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_road PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# What an offload must say beyond "done": an interrupted one, no read-back, a damaged history.
add_test(NAME shell.e2e_road_warnings
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_road_warnings.py
    --binary $<TARGET_FILE:holvex> --harness $<TARGET_FILE:holvex-harness> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_road_warnings PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# A card of many small frames beside large clips through the real window: batches, order, read-back.
add_test(NAME shell.e2e_offload_batches
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_offload_batches.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_offload_batches PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# The player through the real window: thumbnail, picture, timecode and waveform of a clip.
add_test(NAME shell.e2e_player
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_player.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_player PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# The clip browser through the real window: stars, tags, a batch rename and a multicam group.
add_test(NAME shell.e2e_catalogue
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_catalogue.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_catalogue PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# QC through the real window: a clip with black gaps checked with the standard profile.
add_test(NAME shell.e2e_qc
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_qc.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_qc PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# Notification channels through the real window, with a loopback HTTP server.
add_test(NAME shell.e2e_channels
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_channels.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_channels PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# Workflows through the real window: two steps made in the editor, run, both completed.
add_test(NAME shell.e2e_workflows
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_workflows.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_workflows PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# The Cloud screen through the real window, with a real moto_server.
add_test(NAME shell.e2e_cloud
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_cloud.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_cloud PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# Bucket watches and the offline notice through the real window, with a real moto_server.
add_test(NAME shell.e2e_watches
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_watches.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_watches PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# Reports through the real window: an offload's session, a PDF report, branding and templates.
add_test(NAME shell.e2e_reports
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_reports.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_reports PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
# The schema editor and the clip browser's fields: template, export and import, a check.
add_test(NAME shell.e2e_schemas
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_schemas.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_schemas PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# Portal sync through the real window (enterprise mode), with the loopback portal.
add_test(NAME shell.e2e_portal
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_portal.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_portal PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# The feedback dialog from a screen's header, its ticket at the loopback portal.
add_test(NAME shell.e2e_feedback
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_feedback.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_feedback PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# Processing through the real window: a proxy of a card's clip, a logo, dailies after an offload.
add_test(NAME shell.e2e_processing
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_processing.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_processing PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# The plug-ins screen through the real window: a signed test plug-in, Reload, the folder
# watcher's notice and an empty update list from a loopback HTTPS marketplace.
add_test(NAME shell.e2e_plugins
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_plugins.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts
    --plugin $<TARGET_FILE:holvex_test_plugin_barcam> --second-plugin $<TARGET_FILE:holvex_test_plugin_r3d>)
set_tests_properties(shell.e2e_plugins PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

# Editorial export through the real window: two clips of a fixture card as an EDL.
add_test(NAME shell.e2e_export
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/e2e_export.py
    --binary $<TARGET_FILE:holvex> --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(shell.e2e_export PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
