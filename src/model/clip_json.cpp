/*
 * Instantiates the typed JSON reader for clip arrays in a single translation unit.
 */
#include "model/clip_json.hpp"

namespace holvex::model {

Result<std::vector<ClipInfo>> parse_clip_list_json(std::string_view text) {
  return base::read_json_text<std::vector<ClipInfo>>(text, {AppError::Kind::Plugin});
}

}  // namespace holvex::model
