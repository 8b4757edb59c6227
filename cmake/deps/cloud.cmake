# Cloud: S3 over libcurl (TLS through OpenSSL).
find_package(CURL REQUIRED)
target_link_libraries(holvex_cloud PRIVATE CURL::libcurl)
