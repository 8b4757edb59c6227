# Notification delivery: libcurl for the webhook posts and SMTP (workflow layer).
find_package(CURL REQUIRED)
target_link_libraries(holvex_workflow PRIVATE CURL::libcurl)
