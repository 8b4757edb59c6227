# GLib's Unicode tables: white space and lower case of catalogue tags (base layer).
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(holvex_base PRIVATE PkgConfig::GLIB)
