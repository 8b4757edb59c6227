/*
 * Reads a history's chain file into entries and renders entries back into its text. Reading goes
 * in stages: the file's presence, its bounded bytes, UTF-8, XML, then one entry for each
 * `hashlist` element. A failure in the early stages ends the reading with `problem` set and no
 * entries, while an unreadable element only marks the reading and lets the later ones through.
 * Callers that extend a history need the checked reading, since the plain one keeps the entries
 * and drops the rest.
 */
#include "mhl/ascmhl_chain.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cerrno>
#include <limits>

#include "base/bounded_read.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "mhl/file_io.hpp"
#include "mhl/xml.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogSource = "holvex_lib::offload::ascmhl";

// Accepts decimal digits with one optional leading plus: "+7" gives 7, while "", "+", "-1" and
// "4294967296" give nothing. The limit is tested after each digit, so the 64-bit value cannot
// overflow however long the text is.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The trimmed text of the first child element of that name; nothing when it has no text.
std::optional<std::string> child_element_text(const pugi::xml_node& el, std::string_view name) {
  for (auto child : el.children()) {
    if (child.type() != pugi::node_element || local_name(child) != name) continue;
    auto text = first_text(child);
    if (!text) return std::nullopt;
    return trim_ws(*text);
  }
  return std::nullopt;
}

// An entry needs its number, its path and its C4 text; if one is missing, the element as a whole
// is refused instead of being filled with defaults.
std::optional<AscMhlChainEntry> parse_chain_entry(const pugi::xml_node& el) {
  const auto seq = parse_u32(el.attribute("sequencenr").value());
  if (!el.attribute("sequencenr") || !seq) return std::nullopt;
  auto path = child_element_text(el, "path");
  if (!path) return std::nullopt;
  auto c4 = child_element_text(el, "c4");
  if (!c4) return std::nullopt;
  return AscMhlChainEntry{*seq, std::move(*path), std::move(*c4)};
}

}  // namespace

AscMhlChainReading read_ascmhl_chain_checked(const fs::path& ascmhl_dir, std::string_view file_name) {
  AscMhlChainReading out;
  const fs::path file = ascmhl_dir / file_name;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    const int err = errno;
    // Only a missing name or parent folder means that there is no chain yet. Other errors must
    // count as an existing chain with a problem, or a caller would start a new history over one it
    // could not see.
    if (err == ENOENT || err == ENOTDIR) return out;
    out.exists = true;
    out.problem = fmt::format("cannot read {}: {}", base::path_to_utf8_lossy(file), base::os_error_text(err));
    return out;
  }
  out.exists = true;
  auto bytes = base::read_bounded(file, {kMaxChainFileBytes});
  if (!bytes) {
    out.problem = fmt::format("cannot read {}: {}", base::path_to_utf8_lossy(file), bytes.error().cause());
    return out;
  }
  if (!base::is_valid_utf8(*bytes)) {
    out.problem = fmt::format("{} is not UTF-8 text", base::path_to_utf8_lossy(file));
    return out;
  }
  pugi::xml_document doc;
  if (auto parsed = parse_xml(doc, *bytes); !parsed) {
    base::log::logger(kLogSource)->warn("Unreadable ASC MHL chain in {}", base::path_to_utf8_lossy(ascmhl_dir));
    out.problem = fmt::format("{} is not well-formed XML ({})", base::path_to_utf8_lossy(file), parsed.error().detail());
    return out;
  }
  // Counts the unreadable elements too, starting at 1. With three elements and the second one
  // broken, `entries` holds the first and third, and `problem` names entry 2; later broken ones do
  // not replace that message.
  std::size_t index = 0;
  for_each_element_named(doc, "hashlist", [&](const pugi::xml_node& el) {
    ++index;
    if (auto entry = parse_chain_entry(el)) out.entries.push_back(std::move(*entry));
    else if (!out.problem)
      out.problem = fmt::format("entry {} of {} cannot be read", index, base::path_to_utf8_lossy(file));
  });
  return out;
}

std::vector<AscMhlChainEntry> read_ascmhl_chain(const fs::path& ascmhl_dir) {
  return read_ascmhl_chain_checked(ascmhl_dir).entries;
}

std::string render_ascmhl_chain(const std::vector<AscMhlChainEntry>& entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
  for (const auto& e : entries) {
    out += fmt::format("  <hashlist sequencenr=\"{}\">\n", e.sequence_nr);
    out += fmt::format("    <path>{}</path>\n", escape_xml_text(e.path));
    out += fmt::format("    <c4>{}</c4>\n", e.c4);
    out += "  </hashlist>\n";
  }
  out += "</ascmhldirectory>\n";
  return out;
}

}  // namespace holvex::mhl
