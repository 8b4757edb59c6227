# The integrations screen through the real window: the built-in connectors listed, their
# settings and payloads as forms, a storage connector checked, validated and run into a folder
# of the test's own; two signed test libraries, one declaring its fields and one not.
holvex_window_test(e2e_integrations TIMEOUT 240
  ARGS --integration-libs ${CMAKE_BINARY_DIR}/test-integration-libs)
