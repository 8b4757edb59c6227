/*
 * Writes a clip reference through its field table; reading one throws on a missing or non-string
 * member.
 */
#include "model/clip_ref.hpp"

namespace holvex::model {

ojson ClipRef::to_json() const { return base::write_fields(*this); }

ClipRef ClipRef::from_argument(const json& v) {
  return ClipRef{v.at("card_id").get<std::string>(), v.at("clip_id").get<std::string>()};
}

}  // namespace holvex::model
