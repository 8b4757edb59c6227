# Card-format plug-ins and the trust gate of every native library (plugin layer): Ed25519
# and SHA-256 through OpenSSL.
set(HOLVEX_PLUGIN_PUBLIC_KEY "" CACHE STRING
  "Ed25519 key (64 hexadecimal digits) that verifies native libraries (empty: none is opened)")
option(HOLVEX_ALLOW_UNSIGNED_PLUGINS "Open native libraries without a signature when no key is set (development only)" OFF)
if(NOT HOLVEX_PLUGIN_PUBLIC_KEY STREQUAL "" AND NOT HOLVEX_PLUGIN_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "HOLVEX_PLUGIN_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${HOLVEX_PLUGIN_PUBLIC_KEY}" _holvex_key_length)
if(NOT _holvex_key_length EQUAL 0 AND NOT _holvex_key_length EQUAL 64)
  message(FATAL_ERROR "HOLVEX_PLUGIN_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
if(HOLVEX_ALLOW_UNSIGNED_PLUGINS)
  set(_holvex_unsigned 1)
else()
  set(_holvex_unsigned 0)
endif()
target_link_libraries(holvex_plugin PRIVATE OpenSSL::Crypto)
# On the one file that reads them, so a changed key rebuilds only it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/plugin/trust.cpp TARGET_DIRECTORY holvex_plugin PROPERTIES
  COMPILE_DEFINITIONS "HOLVEX_PLUGIN_PUBLIC_KEY=\"${HOLVEX_PLUGIN_PUBLIC_KEY}\";HOLVEX_ALLOW_UNSIGNED_PLUGINS=${_holvex_unsigned}")
# The plug-in marketplace: its registry address and the key its downloads are signed with
# (64 hexadecimal digits; empty, the default: the marketplace is off).
set(HOLVEX_MARKETPLACE_URL "https://dorvanten.com/holvex/plugins/v1/registry" CACHE STRING
  "Address of the plug-in marketplace's registry document")
set(HOLVEX_MARKETPLACE_PUBLIC_KEY "" CACHE STRING
  "Ed25519 key (64 hexadecimal digits) of marketplace downloads (empty: the marketplace is off)")
string(LENGTH "${HOLVEX_MARKETPLACE_PUBLIC_KEY}" _holvex_market_key_length)
if(NOT _holvex_market_key_length EQUAL 0 AND
   (NOT _holvex_market_key_length EQUAL 64 OR NOT HOLVEX_MARKETPLACE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$"))
  message(FATAL_ERROR "HOLVEX_MARKETPLACE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
if(NOT HOLVEX_MARKETPLACE_URL MATCHES "^https://")
  message(FATAL_ERROR "HOLVEX_MARKETPLACE_URL must be an https address")
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/plugin/marketplace.cpp TARGET_DIRECTORY holvex_plugin PROPERTIES
  COMPILE_DEFINITIONS "HOLVEX_MARKETPLACE_URL=\"${HOLVEX_MARKETPLACE_URL}\";HOLVEX_MARKETPLACE_PUBLIC_KEY=\"${HOLVEX_MARKETPLACE_PUBLIC_KEY}\"")
