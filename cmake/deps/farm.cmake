# Render farm: DNS-SD through the Avahi daemon (libavahi-client), the farm link's TLS 1.3 with a
# pre-shared key and its scrypt key derivation (OpenSSL).
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
target_link_libraries(holvex_render_farm PRIVATE PkgConfig::AVAHI_CLIENT OpenSSL::SSL OpenSSL::Crypto)

# Stations on a network of the test's own (network namespaces: root only, else skipped).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME render_farm.lan_stations
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/render_farm/lan_stations.py
      --harness $<TARGET_FILE:holvex-harness>)
  set_tests_properties(render_farm.lan_stations PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)
  # The farm screen through the real window inside a station namespace, a worker beside it.
  holvex_window_test(e2e_farm TIMEOUT 400 HARNESS SERIAL)
endif()
