# The integrations screen through the real window: the built-in connectors listed, a storage
# connector checked, validated and run into a folder of the test's own.
holvex_window_test(e2e_integrations TIMEOUT 180)
