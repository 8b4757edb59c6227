# FFmpeg libraries. libavdevice: device registration at start (app layer). libavformat,
# libavcodec, libavutil and libswscale: the player's decoding and RGBA scaling, and the
# waveforms (player layer; its headers include them).
pkg_check_modules(LIBAVDEVICE REQUIRED IMPORTED_TARGET libavdevice)
target_link_libraries(holvex_app PRIVATE PkgConfig::LIBAVDEVICE)
pkg_check_modules(LIBAVFORMAT REQUIRED IMPORTED_TARGET libavformat)
pkg_check_modules(LIBAVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(LIBAVUTIL REQUIRED IMPORTED_TARGET libavutil)
pkg_check_modules(LIBSWSCALE REQUIRED IMPORTED_TARGET libswscale)
target_link_libraries(holvex_player PUBLIC PkgConfig::LIBAVFORMAT PkgConfig::LIBAVCODEC PkgConfig::LIBAVUTIL
  PkgConfig::LIBSWSCALE)
