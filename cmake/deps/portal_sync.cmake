# Portal sync: the portal's HTTPS interface over libcurl (TLS through OpenSSL).
find_package(CURL REQUIRED)
target_link_libraries(holvex_portal_sync PRIVATE CURL::libcurl)
