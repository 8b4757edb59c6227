# Notification delivery: libcurl for SMTP (workflow layer); the webhook posts go through holvex_http.
find_package(CURL REQUIRED)
target_link_libraries(holvex_workflow PRIVATE CURL::libcurl)
