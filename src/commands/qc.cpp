/*
 * Runs quality checks on clips and serves the results and profiles. A run copies the clips it
 * needs out of AppState and the profile out of QcRegistry, releases both, and only then does the
 * checking, so a long run does not block other commands. Its results go back into the registry
 * first and then to the database recorder. The handlers reach the registry's results and custom
 * profiles only through its with().
 */
#include "bridge/app.hpp"
#include "bridge/convert.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/services.hpp"
#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"
#include "qc/registry.hpp"
#include "qc/runner.hpp"

namespace holvex::commands {

namespace {

// QcCheckConfig is added ahead of QcProfile, whose checks field refers to it by name.
void register_qc_types() {
  auto& reg = bridge::TypeRegistry::instance();
  reg.add_record("QcCheckConfig", {{"check_id", "string"}, {"enabled", "bool"}, {"params", "json"}});
  reg.add_record("QcProfile",
                 {{"id", "string"}, {"name", "string"}, {"description", "string"}, {"checks", "Vec<QcCheckConfig>"}});
}

// One clip to run: its ids, its JSON form (members in key order) and its media file.
struct WorkItem {
  // The members are copies, not references, so an item stays usable after AppState has been
  // unlocked.
  std::string card_id;
  std::string clip_id;
  json clip;
  std::string file_path;
};

// The pointer leads into `s`, so it may be used only while AppState is locked; callers copy
// through work_item before letting go. Null means either an unknown card or an unknown clip, which
// is why run_qc_clip tests the card on its own to name the right one.
const model::ClipInfo* find_clip(const card::AppStateData& s, const std::string& card_id, const std::string& clip_id) {
  auto card = s.cards.find(card_id);
  if (card == s.cards.end()) return nullptr;
  for (const auto& clip : card->second.clips)
    if (clip.id == clip_id) return &clip;
  return nullptr;
}

WorkItem work_item(const std::string& card_id, const std::string& clip_id, const model::ClipInfo& clip) {
  return WorkItem{card_id, clip_id, to_unordered(clip.to_json()), clip.file_path};
}

// Gives an empty string for a non-object, a missing key or a value that is not text. A batch
// reference such as {"card_id": 7} thus reads as an empty id and goes through the ordinary lookup
// instead of throwing.
std::string text_member(const json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Results reach qc_results when the Database is up; a run answers either way.
db::Database* database(bridge::CallContext& c) { return c.app().services().get<db::Database>().get(); }

}  // namespace

void register_qc_commands(bridge::Dispatcher& d) {
  register_qc_types();

  d.set_handler("run_qc_clip", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card_id = c.get<std::string>("cardId");
    const auto clip_id = c.get<std::string>("clipId");
    const auto profile_id = c.get<std::string>("profileId");
    auto& registry = c.service<qc::QcRegistry>();
    WorkItem item;
    std::optional<qc::QcProfile> profile;
    {
      // The block confines the lock to the lookups and the copy; the checks below run without it.
      HOLVEX_TRY(auto state, c.service<card::AppState>().lock());
      if (!state->cards.contains(card_id)) return fail(AppError::NotFound("Card not found: {}", card_id));
      const auto* clip = find_clip(*state, card_id, clip_id);
      if (!clip) return fail(AppError::NotFound("Clip not found: {}", clip_id));
      item = work_item(card_id, clip_id, *clip);
      // AppState before QcRegistry, the one order in which both are held.
      profile = registry.with([&](qc::QcRegistryData& r) { return qc::find_qc_profile(r, profile_id); });
      if (!profile) return fail(AppError::NotFound("QC profile not found: {}", profile_id));
    }
    // Works on the copies alone, so a clip renamed or a profile changed during the run does not
    // affect it.
    qc::QcResult result = qc::run_qc_profile(item.clip, item.file_path, *profile, card_id, clip_id);
    registry.with([&](qc::QcRegistryData& r) { qc::store_qc_result(r, card_id, clip_id, result); });
    qc::record_qc_result(database(c), result);
    return qc::to_json(result);
  });

  d.set_handler("run_qc_batch", [](bridge::CallContext& c) -> Result<ojson> {
    const auto profile_id = c.get<std::string>("profileId");
    auto& registry = c.service<qc::QcRegistry>();
    // The registry is released again before AppState is locked below, so the two are not held in
    // the wrong order here.
    auto profile = registry.with([&](qc::QcRegistryData& r) { return qc::find_qc_profile(r, profile_id); });
    if (!profile) return fail(AppError::NotFound("QC profile not found: {}", profile_id));
    std::vector<WorkItem> items;
    {
      HOLVEX_TRY(auto state, c.service<card::AppState>().lock());
      // The items keep the order of the references, and a clip listed twice is run twice. Because
      // unknown references are dropped, three references with one unknown give two results:
      // callers should match them by id, not by position.
      for (const auto& ref : c.arg("clipRefs")) {
        // The keys inside a reference are in snake case, unlike the camel case names of the
        // command's own arguments.
        const std::string card_id = text_member(ref, "card_id");
        const std::string clip_id = text_member(ref, "clip_id");
        // References to cards or clips that are not mounted are passed over.
        if (const auto* clip = find_clip(*state, card_id, clip_id)) items.push_back(work_item(card_id, clip_id, *clip));
      }
    }
    // Results are gathered here first, so nothing of a batch shows in the registry until every
    // item has been run.
    std::vector<qc::QcResult> results;
    results.reserve(items.size());
    for (const auto& item : items)
      results.push_back(qc::run_qc_profile(item.clip, item.file_path, *profile, item.card_id, item.clip_id));
    // One with() stores the whole batch, instead of entering the registry again for each result.
    registry.with([&](qc::QcRegistryData& r) {
      for (const auto& result : results) qc::store_qc_result(r, result.card_id, result.clip_id, result);
    });
    // May be null when there is no database; the pointer is handed to record_qc_result as it is.
    auto* db = database(c);
    ojson out = ojson::array();
    for (const auto& result : results) {
      qc::record_qc_result(db, result);
      out.push_back(qc::to_json(result));
    }
    return out;
  });

  d.set_handler("get_qc_result", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card_id = c.get<std::string>("cardId");
    const auto clip_id = c.get<std::string>("clipId");
    auto found = c.service<qc::QcRegistry>().with(
        [&](qc::QcRegistryData& r) { return qc::find_qc_result(r, card_id, clip_id); });
    // A clip without a stored result is answered with null, not with an error.
    return found ? qc::to_json(*found) : ojson(nullptr);
  });

  d.set_handler("get_all_qc_results", [](bridge::CallContext& c) -> Result<ojson> {
    // The JSON is built inside with(), because `r` may not be used once it returns.
    return c.service<qc::QcRegistry>().with([](qc::QcRegistryData& r) {
      ojson out = ojson::array();
      for (const auto& [key, result] : r.results) out.push_back(qc::to_json(result));
      return out;
    });
  });

  d.set_handler("get_qc_profiles", [](bridge::CallContext& c) -> Result<ojson> {
    return c.service<qc::QcRegistry>().with(
        [](qc::QcRegistryData& r) { return base::write_field_value(qc::list_qc_profiles(r)); });
  });

  d.set_handler("add_qc_profile", [](bridge::CallContext& c) -> Result<ojson> {
    // Parsed before the registry is entered, so only the append happens inside with(). The profile
    // is added at the end: one whose id is already present joins the list and does not take the
    // other's place.
    auto profile = qc::qc_profile_from_json(c.arg("profile"));
    c.service<qc::QcRegistry>().with([&](qc::QcRegistryData& r) { r.custom_profiles.push_back(std::move(profile)); });
    return ojson(nullptr);
  });

  d.set_handler("clear_qc_results", [](bridge::CallContext& c) -> Result<ojson> {
    // Empties the results held in the registry only. Custom profiles stay, and nothing is removed
    // from the database here.
    c.service<qc::QcRegistry>().with([](qc::QcRegistryData& r) { r.results.clear(); });
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
