# RE2: the find patterns of batch renames, matched in linear time (commands layer).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(holvex_commands PRIVATE PkgConfig::RE2)
