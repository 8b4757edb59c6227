#pragma once
// Batch renames of a card's clips by pattern: "s/find/replace/" on the current name, or a
// template with tokens. Only the names held in the card state change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::commands {

// The longest name a clip or a card may be given, in bytes (of UTF-8, which the bridge's
// strings always are): a name of megabytes would be in every reply that lists it.
inline constexpr std::size_t kMaxNameBytes = 4096;

// Refuses a new name longer than kMaxNameBytes: "<what> may be at most 4096 bytes long; this
// one is <n> bytes".
Result<void> check_new_name(std::string_view what, std::string_view name);
// The same for a name a change may leave as it is (none given).
Result<void> check_changed_name(std::string_view what, const std::optional<std::string>& name);

// One clip's name before and after a batch rename (or its preview).
struct RenameResult {
  std::string clip_id;
  std::string old_name;
  std::string new_name;
};
inline constexpr auto fields_of(std::type_identity<RenameResult>) {
  using R = RenameResult;
  return base::fields<R>("RenameResult", base::field("clip_id", &R::clip_id), base::field("old_name", &R::old_name),
                         base::field("new_name", &R::new_name));
}

// The clip's new name under the pattern, for the running number given; reads the clip only.
Result<std::string> apply_rename_pattern(std::string_view pattern, const model::ClipInfo& clip,
                                         std::string_view camera, std::uint32_t number);

// The find expression as the engine compiles it: \d, \s and \w (and \D, \S, \W outside
// brackets) widened from ASCII to their Unicode classes.
std::string unicode_perl_classes(std::string_view expression);

}  // namespace holvex::commands
