# Desktop window: GTK 3 + WebKitGTK 4.1, and the front end built by Vite and linked in
# compressed.
if(NOT HOLVEX_BUILD_SHELL)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_package(ZLIB REQUIRED)
find_program(HOLVEX_NPM npm REQUIRED)
find_program(HOLVEX_NODE node REQUIRED)

# Fixed when the program is built; the updater stays off while host or key is empty.
set(HOLVEX_SUPPORT_EMAIL "support@dorvanten.com" CACHE STRING "Support address shown by the fatal start-up dialog")
set(HOLVEX_UPDATE_HOST "" CACHE STRING "Host of the update endpoint (empty: updater off)")
set(HOLVEX_UPDATE_PUBKEY "" CACHE STRING "Public key that verifies update packages (empty: updater off)")

set(HOLVEX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
# The front end's packages come from scripts/install-deps (`npm ci`), never from a configure.
if(NOT EXISTS ${HOLVEX_UI_DIR}/node_modules)
  message(FATAL_ERROR "${HOLVEX_UI_DIR}/node_modules is missing: run scripts/install-deps first")
endif()
set(HOLVEX_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(HOLVEX_UI_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
file(GLOB_RECURSE HOLVEX_UI_SOURCES CONFIGURE_DEPENDS
  ${HOLVEX_UI_DIR}/src/*.ts ${HOLVEX_UI_DIR}/src/*.css ${HOLVEX_UI_DIR}/src/*.json)
list(APPEND HOLVEX_UI_SOURCES
  ${HOLVEX_UI_DIR}/index.html ${HOLVEX_UI_DIR}/vite.config.ts ${HOLVEX_UI_DIR}/tsconfig.json
  ${HOLVEX_UI_DIR}/package.json ${HOLVEX_UI_DIR}/package-lock.json ${HOLVEX_UI_DIR}/scripts/embed.mjs)

add_custom_command(
  OUTPUT ${HOLVEX_UI_ASSETS_CPP}
  COMMAND $<TARGET_FILE:holvex-bridge-gen> ${HOLVEX_UI_DIR}/src/bridge/generated
  COMMAND ${CMAKE_COMMAND} -E env HOLVEX_UI_OUT=${HOLVEX_UI_DIST} ${HOLVEX_NPM} run --silent build
  COMMAND ${HOLVEX_NODE} ${HOLVEX_UI_DIR}/scripts/embed.mjs ${HOLVEX_UI_DIST} ${HOLVEX_UI_ASSETS_CPP}
  DEPENDS ${HOLVEX_UI_SOURCES} holvex-bridge-gen
  WORKING_DIRECTORY ${HOLVEX_UI_DIR}
  COMMENT "Building the front end and embedding it compressed"
  VERBATIM)
# The rule lives in this folder, the target in src/shell: a custom target carries the order.
add_custom_target(holvex_ui_assets DEPENDS ${HOLVEX_UI_ASSETS_CPP})
add_dependencies(holvex_shell holvex_ui_assets)
target_sources(holvex_shell PRIVATE ${HOLVEX_UI_ASSETS_CPP})

target_link_libraries(holvex_shell PUBLIC PkgConfig::GTK3 PkgConfig::WEBKIT PRIVATE ZLIB::ZLIB)
target_compile_definitions(holvex_shell PUBLIC
  HOLVEX_HAS_SHELL=1
  HOLVEX_SUPPORT_EMAIL="${HOLVEX_SUPPORT_EMAIL}"
  HOLVEX_UPDATE_HOST="${HOLVEX_UPDATE_HOST}"
  HOLVEX_UPDATE_PUBKEY="${HOLVEX_UPDATE_PUBKEY}")

# The real window driven through WebKitWebDriver under Xvfb.
holvex_window_test(e2e_window TIMEOUT 120)
