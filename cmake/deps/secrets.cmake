# Credential store (Secret Service through libsecret).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(holvex_lib PUBLIC PkgConfig::LIBSECRET)
