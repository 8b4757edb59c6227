# Portal sync: requests through the general HTTP client; libcurl's URL parser reads the
# portal address for the https rule.
find_package(CURL REQUIRED)
target_link_libraries(holvex_portal_sync PRIVATE CURL::libcurl)
