# FFmpeg libraries. libavdevice: device registration at start (app layer).
pkg_check_modules(LIBAVDEVICE REQUIRED IMPORTED_TARGET libavdevice)
target_link_libraries(holvex_app PRIVATE PkgConfig::LIBAVDEVICE)
