# GIO (GDBus) for asking udisks2 to unmount and power off a card (platform layer).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(holvex_platform PRIVATE PkgConfig::GIO)
