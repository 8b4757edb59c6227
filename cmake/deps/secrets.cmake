# Credential store (Secret Service through libsecret, platform layer).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(holvex_platform PRIVATE PkgConfig::LIBSECRET)
