# FFmpeg libraries. libavdevice: device registration at start.
pkg_check_modules(LIBAVDEVICE REQUIRED IMPORTED_TARGET libavdevice)
target_link_libraries(holvex_lib PUBLIC PkgConfig::LIBAVDEVICE)
