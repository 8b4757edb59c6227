#pragma once
// Named ranges of a source clip between a mark-in and a mark-out frame. The subclips table
// is the lasting store; SubclipRegistry holds the ones made in this run, which answer the
// lists while the table has none.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::subclip {

struct Subclip {
  std::string id;
  std::string source_clip_id;
  std::string source_card_id;
  std::string name;
  std::uint64_t mark_in = 0;
  std::uint64_t mark_out = 0;
  std::string created_at;

  ojson to_json() const;
  bool operator==(const Subclip&) const = default;
};

inline constexpr auto fields_of(std::type_identity<Subclip>) {
  using S = Subclip;
  return base::fields<S>("Subclip", base::field("id", &S::id), base::field("source_clip_id", &S::source_clip_id),
                         base::field("source_card_id", &S::source_card_id), base::field("name", &S::name),
                         base::field("mark_in", &S::mark_in), base::field("mark_out", &S::mark_out),
                         base::field("created_at", &S::created_at));
}
inline constexpr std::string_view db_table(std::type_identity<Subclip>) { return "subclips"; }

// The largest mark the table keeps: marks are stored as signed 64-bit integers.
inline constexpr std::uint64_t kMaxMark = 9223372036854775807ULL;

class SubclipRegistry {
public:
  static constexpr const char* service_name = "SubclipRegistry";

  void insert(Subclip s);
  bool remove(const std::string& id);
  bool set_name(const std::string& id, const std::string& name);
  std::vector<Subclip> list_all() const;
  // Those of the clip on the card.
  std::vector<Subclip> list_for_clip(const std::string& source_clip_id, const std::string& source_card_id) const;

private:
  mutable std::mutex mu_;
  std::map<std::string, Subclip> entries_;
};

// A subclip range inside an editorial export request. Every key may be missing (empty text,
// mark 0); unknown keys are ignored. Also read from an array of at most its five values.
struct EditorialSubclipRef {
  std::string subclip_id;
  std::string source_clip_id;
  std::string source_card_id;
  std::uint64_t mark_in = 0;
  std::uint64_t mark_out = 0;

  // A fault is a Subclip error whose detail is the reader's text.
  static Result<EditorialSubclipRef> from_json(const json& v);
  ojson to_json() const;
  bool operator==(const EditorialSubclipRef&) const = default;
};

}  // namespace holvex::subclip
