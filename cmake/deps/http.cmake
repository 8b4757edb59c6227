# The general HTTP client (http layer).
find_package(CURL REQUIRED)
target_link_libraries(holvex_http PRIVATE CURL::libcurl)
