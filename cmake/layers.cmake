# holvex_layer(<name> [PUBLIC libs...] [PRIVATE libs...]) defines the library holvex_<name>
# from the sources of src/<name>/ alone. Its headers are reachable as "<name>/x.hpp" through
# an include root that holds only src/<name> (a symbolic link), so a target sees the headers
# of exactly the layers it links: an include of a layer above fails to build.
set(HOLVEX_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)

function(holvex_layer name)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(target holvex_${name})
  add_library(${target} STATIC ${sources})
  set(root ${HOLVEX_INCLUDE_ROOT}/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  holvex_use_pch(${target})
endfunction()

# The heavy third-party headers, compiled once and reused by every target.
if(HOLVEX_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/pch/pch.cpp "")
  add_library(holvex_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cpp)
  # Threads: -pthread defines _REENTRANT, as the GLib-based layers do.
  target_link_libraries(holvex_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads)
  target_compile_definitions(holvex_pch PRIVATE SPDLOG_FMT_EXTERNAL ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_precompile_headers(holvex_pch PRIVATE
    <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <vector> <expected>
    <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)
endif()

function(holvex_use_pch target)
  if(HOLVEX_PCH)
    target_precompile_headers(${target} REUSE_FROM holvex_pch)
  endif()
endfunction()
