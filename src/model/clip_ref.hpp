#pragma once
// One clip named by its card and its id on that card: how marks, groups and field values
// refer to a clip, whether or not its card is mounted.
#include <compare>
#include <string>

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

}  // namespace holvex::model
