#include "mhl/ascmhl_history.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <optional>
#include <system_error>

#include "mhl/file_io.hpp"
#include "mhl/xml.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;

namespace {

// Reads a listed generation as a parsed document, or nothing.
bool load_generation(const fs::path& file, pugi::xml_document& doc) {
  auto bytes = read_whole_file(file);
  if (!bytes || !is_valid_utf8(*bytes)) return false;
  return parse_xml(doc, *bytes).has_value();
}

void collect_previous_hashes(const pugi::xml_document& doc, PreviousHashes& table) {
  for_each_element_named(doc, "hash", [&](const pugi::xml_node& hash) {
    std::optional<std::string> key;
    std::map<std::string, std::string> records;
    for (auto child : hash.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string_view name = local_name(child);
      const std::string text = trim_ws(first_text(child).value_or(""));
      if (name == "path") key = text;
      else if (name == "previousPath") continue;
      else records[std::string(name)] = text;
    }
    if (!key) return;
    auto& entry = table[*key];
    for (auto& [k, v] : records) entry[k] = v;
  });
}

}  // namespace

PreviousHashes previous_hashes(const fs::path& history, const std::vector<AscMhlChainEntry>& entries) {
  PreviousHashes previous;
  for (const auto& entry : entries) {
    pugi::xml_document doc;
    if (load_generation(history / entry.path, doc)) collect_previous_hashes(doc, previous);
  }
  return previous;
}

std::uint64_t highest_generation_on_disk(const fs::path& history) {
  std::uint64_t best = 0;
  std::error_code ec;
  for (fs::directory_iterator it(history, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 9 || !name.ends_with(".mhl")) continue;
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 19) v = v * 10 + (name[i++] - '0');
    if (i < 4 || i >= name.size() || name[i] != '_') continue;
    best = std::max(best, v);
  }
  return best;
}

bool ascmhl_history_has_card(const fs::path& dest_root, const std::string& fingerprint) {
  // An empty fingerprint names no card.
  if (fingerprint.empty()) return false;
  const std::string needle = "holvex-card:" + fingerprint;
  const fs::path history = dest_root / kAscMhlFolder;
  for (const auto& entry : read_ascmhl_chain(history)) {
    pugi::xml_document doc;
    if (!load_generation(history / entry.path, doc)) continue;
    bool found = false;
    for_each_element_named(doc, "creatorinfo", [&](const pugi::xml_node& info) {
      for (auto child : info.children()) {
        if (found || child.type() != pugi::node_element || local_name(child) != "comment") continue;
        const std::string text = first_text(child).value_or("");
        if (!text.starts_with(needle)) continue;
        const std::string_view rest = std::string_view(text).substr(needle.size());
        found = rest.empty() || rest.starts_with(" | ");
      }
    });
    if (found) return true;
  }
  return false;
}

}  // namespace holvex::mhl
