/*
 * Builds a camera card out of plain folders and describes it in a JSON volume list. The
 * constructor makes the folders and lists the card, the clip calls fill it, and the harness finds
 * the list through the environment made here. The wait polls the harness until the card shows up
 * in its replies.
 */
#include "support/card_fixture.hpp"

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClipFolder = "XDROOT/Clip";

}  // namespace

// The paths used here are derived from dir, which is declared before them and so is ready first.
CardFixture::CardFixture() {
  fs::create_directories(data);
  fs::create_directories(card / kClipFolder);
  list(true);
}

CardFixture& CardFixture::clip(const std::string& name, const std::string& content) {
  const std::string rel = std::string(kClipFolder) + "/" + name;
  write_file(card / rel, content);
  files.push_back(rel);
  return *this;
}

CardFixture& CardFixture::clips(int count, std::size_t size) {
  // The fill letter repeats after 26 files: i = 27 gives C1027.MXF filled with 'b'.
  for (int i = 0; i < count; ++i)
    clip("C" + std::to_string(1000 + i) + ".MXF", std::string(size, static_cast<char>('a' + i % 26)));
  return *this;
}

fs::path CardFixture::destination(const std::string& name) const {
  const fs::path p = dir.path() / name;
  fs::create_directories(p);
  return p;
}

void CardFixture::list(bool listed) {
  nlohmann::json entries = nlohmann::json::array();
  // An unlisted card leaves an empty array in the file, not a missing file.
  if (listed)
    entries.push_back({{"mount_point", card.string()},
                       {"label", "A001"},
                       {"serial", "1A2B3C4D"},
                       {"fs_type", "exfat"},
                       {"total_bytes", 68719476736ULL},
                       {"free_bytes", 1073741824ULL}});
  write_file_atomically(volumes, entries.dump());
}

std::map<std::string, std::string> CardFixture::env() const { return {{"HOLVEX_VOLUMES_FILE", volumes.string()}}; }

bool CardFixture::has_database() const { return fs::exists(data / "holvex.db"); }

bool wait_for_card(HarnessProcess& h, const std::string& card_id, std::chrono::milliseconds timeout) {
  return h.call_until(
      "get_cards", nlohmann::json::object(),
      [&](const nlohmann::json& reply) {
        // An error reply or one of another shape counts as "not yet", so the polling goes on.
        if (!reply.contains("ok") || !reply["ok"].is_array()) return false;
        for (const auto& c : reply["ok"])
          if (c.is_object() && c.value("id", "") == card_id) return true;
        return false;
      },
      timeout);
}

}  // namespace holvex::test
