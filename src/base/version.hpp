#pragma once
// The program's version: HOLVEX_VERSION comes from the project version in CMakeLists.txt.
namespace holvex::base {

inline constexpr const char kVersion[] = HOLVEX_VERSION;

}  // namespace holvex::base
