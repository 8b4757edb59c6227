#pragma once
// One clip named by its card and its id on that card: how marks, groups and field values
// refer to a clip, whether or not its card is mounted.
#include <compare>
#include <string>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::model {

struct ClipRef {
  std::string card_id;
  std::string clip_id;

  ojson to_json() const;
  // From the bridge's converted argument (an object with both members as strings).
  static ClipRef from_argument(const json& v);
  auto operator<=>(const ClipRef&) const = default;
};
inline constexpr auto fields_of(std::type_identity<ClipRef>) {
  using R = ClipRef;
  return base::fields<R>("ClipRef", base::field("card_id", &R::card_id), base::field("clip_id", &R::clip_id));
}

}  // namespace holvex::model
