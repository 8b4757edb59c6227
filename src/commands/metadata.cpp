/*
 * Reads and edits clip metadata for one clip or a list, and handles proxy relink records. A set
 * command reads its value, wraps the registry call in a Change and passes it to one or bulk, which
 * take the registry's lock, find the clips in the arguments and return the changed records as
 * JSON. The handlers ask for a rebuild of the tag index after removing tags, but not after adding
 * them. The relink commands bypass the registry and use the database or a sidecar file.
 */
#include "metadata/registry.hpp"

#include <functional>
#include <mutex>

#include "base/fields.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"
#include "metadata/relink.hpp"

namespace holvex::commands {

namespace {

using metadata::ClipMetadata;
using metadata::MetadataRegistry;
using model::ClipRef;

// Tests the upper bound alone, because the type is unsigned: 5 passes, 6 is refused. Callers do
// this before they take the registry's lock.
Result<std::uint8_t> checked_rating(const bridge::CallContext& c) {
  const auto rating = c.get<std::uint8_t>("rating");
  if (rating > 5) return fail(AppError::Metadata("Rating must be 0-5"));
  return rating;
}

// A null argument becomes nullopt, which is passed to the setter as a value and is not an error; a
// string is parsed as a label.
std::optional<metadata::ColorLabel> label_arg(const bridge::CallContext& c) {
  const json& v = c.arg("colorLabel");
  if (v.is_null()) return std::nullopt;
  return metadata::parse_color_label(v.get<std::string>());
}

ClipRef clip_arg(const bridge::CallContext& c) { return {c.get<std::string>("cardId"), c.get<std::string>("clipId")}; }

using Change = std::function<Result<ClipMetadata>(MetadataRegistry&, const ClipRef&)>;

// One clip: the registry's record after the change, under the registry's lock.
Result<ojson> one(bridge::CallContext& c, const Change& change) {
  auto& reg = c.service<MetadataRegistry>();
  std::lock_guard lock(reg.mu);
  // The change runs before this function returns, so the handlers' lambdas may capture their
  // locals by reference.
  HOLVEX_TRY(const auto record, change(reg, clip_arg(c)));
  return record.to_json();
}

// A list of clips under one hold of the lock. The first clip whose write fails ends the
// command with that error; the clips before it keep their change.
Result<ojson> bulk(bridge::CallContext& c, const Change& change, bool rebuild_tags = false) {
  auto& reg = c.service<MetadataRegistry>();
  std::lock_guard lock(reg.mu);
  ojson out = ojson::array();
  // Starts as the empty array, so an empty clip list succeeds with []. It then either grows by one
  // record per clip or is replaced by an error.
  Result<ojson> outcome = out;
  for (const auto& v : c.arg("clipRefs")) {
    const ClipRef ref = ClipRef::from_argument(v);
    auto record = change(reg, ref);
    if (!record) {
      base::log::logger("holvex_lib::metadata")
          ->error("{} failed for {}::{}: {}", c.command(), ref.card_id, ref.clip_id, record.error().message());
      // With clips A, B and C where B fails, A stays changed, C is never tried, and the reply is
      // B's error without A's record.
      outcome = fail(record.error());
      // The loop has to end here: outcome now holds an error, and there is no array left to append
      // to.
      break;
    }
    outcome->push_back(record->to_json());
  }
  // Runs once after the loop, also when a clip failed, since the clips before it have already been
  // changed. One rebuild serves the whole list.
  if (rebuild_tags) reg.rebuild_tag_index();
  return outcome;
}

}  // namespace

void register_metadata_commands(bridge::Dispatcher& d) {
  d.set_handler("get_clip_metadata", [](bridge::CallContext& c) -> Result<ojson> {
    auto& reg = c.service<MetadataRegistry>();
    std::lock_guard lock(reg.mu);
    auto found = reg.find(clip_arg(c));
    return found ? found->to_json() : ojson(nullptr);
  });

  d.set_handler("set_clip_rating", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const auto rating, checked_rating(c));
    return one(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.set_rating(ref, rating); });
  });
  d.set_handler("set_clip_color_label", [](bridge::CallContext& c) -> Result<ojson> {
    const auto label = label_arg(c);
    return one(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.set_color_label(ref, label); });
  });
  d.set_handler("set_clip_notes", [](bridge::CallContext& c) -> Result<ojson> {
    auto notes = c.get<std::string>("notes");
    return one(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.set_notes(ref, notes); });
  });
  d.set_handler("set_clip_circle_take", [](bridge::CallContext& c) -> Result<ojson> {
    const auto flag = c.get<bool>("circleTake");
    return one(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.set_circle_take(ref, flag); });
  });
  d.set_handler("add_clip_tags", [](bridge::CallContext& c) -> Result<ojson> {
    const auto tags = c.get<std::vector<std::string>>("tags");
    return one(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.add_tags(ref, tags); });
  });
  d.set_handler("remove_clip_tags", [](bridge::CallContext& c) -> Result<ojson> {
    const auto tags = c.get<std::vector<std::string>>("tags");
    return one(c, [&](MetadataRegistry& r, const ClipRef& ref) {
      // The result is held back until the index is rebuilt, which happens under the lock that one
      // holds and even if remove_tags failed.
      auto record = r.remove_tags(ref, tags);
      r.rebuild_tag_index();
      return record;
    });
  });

  d.set_handler("get_all_metadata", [](bridge::CallContext& c) -> Result<ojson> {
    auto& reg = c.service<MetadataRegistry>();
    std::lock_guard lock(reg.mu);
    return base::write_field_value(reg.all());
  });
  d.set_handler("get_all_tags", [](bridge::CallContext& c) -> Result<ojson> {
    auto& reg = c.service<MetadataRegistry>();
    std::lock_guard lock(reg.mu);
    return ojson(reg.all_tags());
  });

  d.set_handler("bulk_set_rating", [](bridge::CallContext& c) -> Result<ojson> {
    // The rating is checked once for the whole list, so a bad one is refused before any clip
    // changes.
    HOLVEX_TRY(const auto rating, checked_rating(c));
    return bulk(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.set_rating(ref, rating); });
  });
  d.set_handler("bulk_set_color_label", [](bridge::CallContext& c) -> Result<ojson> {
    const auto label = label_arg(c);
    return bulk(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.set_color_label(ref, label); });
  });
  d.set_handler("bulk_set_circle_take", [](bridge::CallContext& c) -> Result<ojson> {
    const auto flag = c.get<bool>("circleTake");
    return bulk(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.set_circle_take(ref, flag); });
  });
  d.set_handler("bulk_add_tags", [](bridge::CallContext& c) -> Result<ojson> {
    const auto tags = c.get<std::vector<std::string>>("tags");
    return bulk(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.add_tags(ref, tags); });
  });
  d.set_handler("bulk_remove_tags", [](bridge::CallContext& c) -> Result<ojson> {
    const auto tags = c.get<std::vector<std::string>>("tags");
    // The true asks bulk for the index rebuild, so the lambda does not repeat it per clip as the
    // one in remove_clip_tags would.
    return bulk(c, [&](MetadataRegistry& r, const ClipRef& ref) { return r.remove_tags(ref, tags); }, true);
  });

  // Proxy relinks: the rows of one clip, and a sidecar written from the front end's record.
  d.set_handler("get_relink_info", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card = c.get<std::string>("cardId");
    const auto clip = c.get<std::string>("clipId");
    HOLVEX_TRY(const auto rows, c.service<db::Database>().with([&](db::Connection& conn) {
      return metadata::list_proxy_relinks(conn, card, clip);
    }));
    return base::write_field_value(rows);
  });
  d.set_handler("write_relink_sidecar_cmd", [](bridge::CallContext& c) -> Result<ojson> {
    const std::filesystem::path output{c.get<std::string>("outputPath")};
    const auto info = metadata::RelinkInfo::from_argument(c.arg("info"));
    // A path without a file name has nothing to check; the folder of one that has must exist
    // and must not climb out with "..".
    HOLVEX_TRY_VOID(metadata::relink_sidecar_path(output));
    HOLVEX_TRY_VOID(base::resolve_user_path(output.parent_path().string()));
    // Both checks above come before the write and count for their errors alone; their results are
    // dropped, and the write uses the path as given.
    HOLVEX_TRY_VOID(metadata::write_relink_sidecar(output, info));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
