#pragma once
// A watermark logo as the store records it: where the file lies and its size; nothing is
// copied, opened or deleted on disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fields.hpp"

namespace holvex::processing {

struct WatermarkLogo {
  std::string id;
  std::string name;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string created_at;
};

inline constexpr auto fields_of(std::type_identity<WatermarkLogo>) {
  using R = WatermarkLogo;
  return base::fields<R>("WatermarkLogo", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("file_path", &R::file_path), base::field("file_size", &R::file_size),
                         base::field("width", &R::width), base::field("height", &R::height),
                         base::field("created_at", &R::created_at));
}
inline constexpr std::string_view db_table(std::type_identity<WatermarkLogo>) { return "watermark_logos"; }

}  // namespace holvex::processing
