/*
 * Writes, reads and searches the ASC MHL history of a destination folder: numbered XML generation
 * files, plus a chain file that lists each one with its C4 ID. Writing a generation reads the
 * chain, collects hashes from the generations it lists, picks the next number, builds a folder
 * tree for the folder hashes, renders the XML and then stores generation and chain in that order.
 * The card search goes back through the same chain and generations, looking for the card mark that
 * the writer puts in the creator comment. Nothing is kept in memory between calls; the files on
 * disk are the state.
 */
#include "mhl/ascmhl.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/io.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/c4.hpp"
#include "mhl/file_io.hpp"
#include "mhl/xml.hpp"
#include "platform/hostname.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;
using base::HashAlgorithm;

namespace {

constexpr std::string_view kLogSource = "holvex_lib::offload::ascmhl";
// These patterns are copied into the generation's ignore block. The writer does not filter by
// them: it records whatever files the caller hands in.
constexpr std::string_view kIgnorePatterns[] = {".DS_Store", "ascmhl", "ascmhl/", "._*", "_Holvex/",
                                                ".holvex-offload.json"};

// md5 -> "md5", xxh128 -> "xxh128"; sha256 is not part of ASC MHL here.
std::optional<std::string> mhl_name(HashAlgorithm a) {
  // An empty result is how the other steps drop sha256: it adds no algorithm to the list, matches
  // no name in the folder hashes and gets no element in the file entry.
  if (a == HashAlgorithm::Md5) return "md5";
  if (a == HashAlgorithm::Xxh128) return "xxh128";
  return std::nullopt;
}

// Reads a decimal number that must fit 32 bits, with one leading plus sign allowed. Empty text, a
// lone "+", spaces and a minus sign are all refused.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is:
    // 4294967295 passes and 4294967296 is refused.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The trimmed text of the first child element of that name; nothing when it has no text.
std::optional<std::string> child_element_text(const pugi::xml_node& el, std::string_view name) {
  // The first element with the name decides. If it has no text the answer is nothing, even when a
  // later sibling of the same name has some.
  for (auto child : el.children()) {
    if (child.type() != pugi::node_element || local_name(child) != name) continue;
    auto text = first_text(child);
    if (!text) return std::nullopt;
    return trim_ws(*text);
  }
  return std::nullopt;
}

// All three parts are required: a readable sequencenr, a path and a c4. One that is missing makes
// the whole entry unreadable, which the chain reader reports as a problem instead of filling in a
// default.
std::optional<AscMhlChainEntry> parse_chain_entry(const pugi::xml_node& el) {
  const auto seq = parse_u32(el.attribute("sequencenr").value());
  if (!el.attribute("sequencenr") || !seq) return std::nullopt;
  auto path = child_element_text(el, "path");
  if (!path) return std::nullopt;
  auto c4 = child_element_text(el, "c4");
  if (!c4) return std::nullopt;
  return AscMhlChainEntry{*seq, std::move(*path), std::move(*c4)};
}

// Matches by local_name at whatever depth the walk reaches, so callers do not depend on where the
// element sits in the document.
template <class F>
void for_each_element_named(const pugi::xml_node& root, std::string_view name, F&& f) {
  for_each_element_below(root, [&](const pugi::xml_node& el) {
    if (local_name(el) == name) f(el);
  });
}

// Reads a listed generation as a parsed document, or nothing.
bool load_generation(const fs::path& file, pugi::xml_document& doc) {
  // A file that cannot be read, is not UTF-8 or does not parse gives the same false. Both callers
  // then pass over that generation and go on with the next.
  auto bytes = read_whole_file(file);
  if (!bytes || !base::is_valid_utf8(*bytes)) return false;
  return parse_xml(doc, *bytes).has_value();
}

using PreviousHashes = std::map<std::string, std::map<std::string, std::string>>;

// Merges one generation into the table, keyed by path and then by element name. Values overwrite
// one by one, so generations must be fed in oldest first. If generation 1 has an md5 for a path
// and generation 2 only an xxh128, both remain; if generation 2 has an md5 too, its value replaces
// the first.
void collect_previous_hashes(const pugi::xml_document& doc, PreviousHashes& table) {
  for_each_element_named(doc, "hash", [&](const pugi::xml_node& hash) {
    // The hashes are gathered before they are stored because the path element may come after them
    // among the children.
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
    // Without a path there is nothing to file the hashes under, so the entry is dropped.
    if (!key) return;
    auto& entry = table[*key];
    for (auto& [k, v] : records) entry[k] = v;
  });
}

// One folder of the tree built from the file paths. The numbers in files are positions in the
// sorted file list, so that list must not be reordered or shortened while the tree is in use.
struct DirectoryNode {
  std::vector<std::size_t> files;
  std::map<std::string, DirectoryNode> children;
};

// Folder hashes by algorithm name. The path is relative to the destination and is empty for the
// root, which is how the writer tells the root from the other folders.
struct DirectoryHashes {
  std::string path;
  std::map<std::string, std::string> content;
  std::map<std::string, std::string> structure;
};

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Works bottom-up: each subfolder is finished first and its two hashes become items of its parent.
// The content hash covers the hashes alone, while the structure hash also mixes in names. Renaming
// a file therefore changes the structure hash of its folder and of the folders above, but leaves
// the content hashes as they were. Records are appended to out after those of their subfolders, so
// the root is the last one.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> build_directory_hashes(
    const DirectoryNode& node, const std::string& prefix, const std::vector<AscMhlFile>& files,
    const std::vector<std::string>& algorithms, std::vector<DirectoryHashes>& out) {
  std::map<std::string, std::vector<std::string>> content_items, structure_items;
  for (const auto& [name, child] : node.children) {
    const std::string child_path = prefix.empty() ? name : prefix + "/" + name;
    auto [content, structure] = build_directory_hashes(child, child_path, files, algorithms, out);
    for (const auto& algo : algorithms) {
      content_items[algo].push_back(content[algo]);
      // The item is a hash over the name's bytes followed by the raw bytes of the child's hash,
      // not its hex text. A subfolder passes up its structure hash here, so names deep in the tree
      // reach the root.
      structure_items[algo].push_back(hash_bytes_hex(algo, name + decode_hex_lenient(structure[algo])));
    }
  }
  for (const std::size_t idx : node.files) {
    const AscMhlFile& f = files[idx];
    const std::string name = file_name_of(f.path);
    for (const auto& algo : algorithms) {
      const auto it = std::find_if(f.hashes.begin(), f.hashes.end(),
                                   [&](const base::FileHash& h) { return mhl_name(h.algorithm) == algo; });
      // A file without this algorithm adds no item to that algorithm's lists.
      if (it == f.hashes.end()) continue;
      content_items[algo].push_back(it->hex);
      structure_items[algo].push_back(hash_bytes_hex(algo, name + decode_hex_lenient(it->hex)));
    }
  }
  DirectoryHashes rec{prefix, {}, {}};
  for (const auto& algo : algorithms) {
    // The index operator creates an empty list for an algorithm that got no item, so each record
    // holds a value for each algorithm; for an empty list it is the hash of zero bytes.
    rec.content[algo] = hash_of_hash_list(algo, content_items[algo]);
    rec.structure[algo] = hash_of_hash_list(algo, structure_items[algo]);
  }
  out.push_back(rec);
  return {rec.content, rec.structure};
}

// Shared by the root hash and the folder entries. It looks values up with at(), which throws on a
// missing key, so it must get the same algorithm list the records were built with.
void write_content_structure(std::string& out, const DirectoryHashes& rec, const std::vector<std::string>& algorithms,
                             const std::string& date) {
  out += "      <content>\n";
  for (const auto& algo : algorithms)
    out += fmt::format("        <{0} action=\"original\" hashdate=\"{1}\">{2}</{0}>\n", algo, date,
                       rec.content.at(algo));
  out += "      </content>\n";
  out += "      <structure>\n";
  for (const auto& algo : algorithms)
    out += fmt::format("        <{0} action=\"original\" hashdate=\"{1}\">{2}</{0}>\n", algo, date,
                       rec.structure.at(algo));
  out += "      </structure>\n";
}

std::string host_name_or_unknown() {
  std::string name = platform::host_name();
  return name.empty() ? std::string("unknown") : name;
}

// Free text for the creator block: anything XML cannot carry becomes U+FFFD, then escaped.
std::string text_field(std::string_view s) { return escape_xml_text(xml_safe_text(s)); }

// The highest NNNN of the "NNNN_*.mhl" files in the history folder (0 when none).
std::uint64_t highest_generation_on_disk(const fs::path& dir) {
  // Counts files the chain may not list, such as a generation whose chain update failed, so that
  // their numbers are not used again. A folder that cannot be opened gives 0.
  std::uint64_t best = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Nine characters is the shortest name that can fit: four digits, the underscore and ".mhl".
    if (name.size() < 9 || !name.ends_with(".mhl")) continue;
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 19) v = v * 10 + (name[i++] - '0');
    // At least four digits directly followed by an underscore are needed. The loop stops at 19
    // digits, which still fit 64 bits; a longer run leaves a digit where the underscore must be
    // and the name is skipped.
    if (i < 4 || i >= name.size() || name[i] != '_') continue;
    best = std::max(best, v);
  }
  return best;
}

std::string dest_folder_name(const fs::path& dest_root) {
  fs::path p = dest_root;
  // A trailing slash leaves an empty last component: "/mnt/card/" is first cut to "/mnt/card" and
  // gives "card". For "/" there is nothing to cut, and the name becomes "root".
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  const auto name = p.filename();
  if (name.empty() || name == "." || name == "..") return "root";
  return xml_safe_text(name.native());
}

}  // namespace

// Turns pairs of hex digits into bytes and does not report errors. A pair with a non-hex character
// is dropped whole and an odd last character is ignored: "0aZZf" gives the single byte 0x0a.
std::string decode_hex_lenient(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; 2 * i + 1 < text.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) continue;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// Anything other than "md5" is hashed as xxh128, so callers must pass one of the two names that
// mhl_name produces.
std::string hash_bytes_hex(std::string_view algorithm, std::string_view bytes) {
  base::MultiHasher hasher({algorithm == "md5" ? HashAlgorithm::Md5 : HashAlgorithm::Xxh128});
  hasher.update(bytes);
  return std::move(hasher).finish().at(0).hex;
}

// Sorting first makes the result independent of the order in which files and subfolders were
// visited. The list is taken by value because it is sorted in place, and the joined input is the
// decoded bytes.
std::string hash_of_hash_list(std::string_view algorithm, std::vector<std::string> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string joined;
  for (const auto& h : hashes) joined += decode_hex_lenient(h);
  return hash_bytes_hex(algorithm, joined);
}

// Separates three outcomes: no chain (exists false, no problem), a chain read whole, and a chain
// with a problem. The writer goes on with the first two and refuses the third, so a new way of
// failing must set problem or the writer would take the entries for complete.
AscMhlChainReading read_ascmhl_chain_checked(const fs::path& ascmhl_dir) {
  AscMhlChainReading out;
  const fs::path file = ascmhl_dir / kAscMhlChainFile;
  struct stat st{};
  // lstat does not follow links, so a chain file that is a dangling link counts as existing and is
  // not mistaken for a new history.
  if (::lstat(file.c_str(), &st) != 0) {
    const int err = errno;
    // A missing file or folder is the normal state before the first generation. Other errors, such
    // as denied access, say nothing about whether a chain is there and are reported as a problem.
    if (err == ENOENT || err == ENOTDIR) return out;
    out.exists = true;
    out.problem = fmt::format("cannot read {}: {}", base::path_to_utf8_lossy(file), base::os_error_text(err));
    return out;
  }
  out.exists = true;
  auto bytes = read_whole_file(file);
  if (!bytes) {
    out.problem = fmt::format("cannot read {}: {}", base::path_to_utf8_lossy(file), bytes.error().message());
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
  std::size_t index = 0;
  for_each_element_named(doc, "hashlist", [&](const pugi::xml_node& el) {
    ++index;
    // Reading goes on after a bad entry, so the good ones are still returned. The message names
    // the first bad one, counted from 1 by its place in the file and not by its sequencenr.
    if (auto entry = parse_chain_entry(el)) out.entries.push_back(std::move(*entry));
    else if (!out.problem)
      out.problem = fmt::format("entry {} of {} cannot be read", index, base::path_to_utf8_lossy(file));
  });
  return out;
}

// Drops the problem text and returns whatever entries could be read. That suits searching; a
// caller that rewrites the chain needs the checked form, or unreadable entries would be lost.
std::vector<AscMhlChainEntry> read_ascmhl_chain(const fs::path& ascmhl_dir) {
  return read_ascmhl_chain_checked(ascmhl_dir).entries;
}

// Renders the complete chain, since the file is replaced as a whole on each update. Entries keep
// the order given, which is also the order in which later runs merge the old hashes.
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

Result<fs::path> write_ascmhl_generation(const fs::path& dest_root, const std::vector<AscMhlFile>& files,
                                         const std::string& process, const AscMhlCreator& creator) {
  return write_ascmhl_generation(dest_root, files, process, creator, base::Clock::now());
}

// The checks on hashes and paths come before the first change on disk, so input refused there
// leaves the destination untouched. An empty file list is accepted and gives a generation without
// root hash or file entries.
Result<fs::path> write_ascmhl_generation(const fs::path& dest_root, const std::vector<AscMhlFile>& files,
                                         const std::string& process, const AscMhlCreator& creator,
                                         base::Clock::time_point now) {
  // 1. The algorithms recorded: md5 and xxh128, in byte order.
  std::vector<std::string> algorithms;
  for (const auto& f : files)
    for (const auto& h : f.hashes)
      if (auto n = mhl_name(h.algorithm); n && std::find(algorithms.begin(), algorithms.end(), *n) == algorithms.end())
        algorithms.push_back(*n);
  std::sort(algorithms.begin(), algorithms.end());
  // After this check an empty algorithm list means there are no files.
  if (algorithms.empty() && !files.empty())
    return fail(AppError::Mhl("ASC MHL needs md5 or xxh128 hashes (sha256 is not part of the spec)"));

  // A path XML 1.0 cannot carry would make the generation unreadable for every tool.
  for (const auto& f : files) {
    if (!base::is_valid_utf8(f.path))
      return fail(AppError::Mhl("Cannot record {} in ASC MHL: the file name is not valid UTF-8",
                                xml_safe_text(f.path)));
    if (auto bad = first_non_xml_char(f.path))
      return fail(AppError::Mhl("Cannot record {} in ASC MHL: character U+{:04X} cannot be written in XML",
                                xml_safe_text(f.path), static_cast<std::uint32_t>(*bad)));
  }

  // 2. The history folder.
  const fs::path history = dest_root / kAscMhlFolder;
  std::error_code ec;
  fs::create_directories(history, ec);
  if (ec) return fail(AppError::Mhl("Cannot create {}: {}", base::path_to_utf8_lossy(history), ec.message()));

  // 3. The chain. One that exists but cannot be read whole is never replaced by a shorter one.
  const AscMhlChainReading chain = read_ascmhl_chain_checked(history);
  if (chain.problem)
    return fail(AppError::Mhl("ASC MHL chain cannot be read, no generation written ({}); the history is left as it was",
                              *chain.problem));

  // 4. Hashes recorded by earlier generations; for each path and name the latest wins.
  PreviousHashes previous;
  // Chain order decides which hash counts as the latest. A listed generation that cannot be loaded
  // is passed over, and files known only from it are treated as new.
  for (const auto& entry : chain.entries) {
    pugi::xml_document doc;
    if (load_generation(history / entry.path, doc)) collect_previous_hashes(doc, previous);
  }

  // 5. Next number: above every listed generation and every generation file in the folder.
  std::uint64_t highest = highest_generation_on_disk(history);
  for (const auto& e : chain.entries) highest = std::max<std::uint64_t>(highest, e.sequence_nr);
  // The next number must still fit the 32-bit sequence field, so this is tested before adding 1.
  if (highest >= std::numeric_limits<std::uint32_t>::max())
    return fail(AppError::Mhl("ASC MHL sequence number exhausted in {}", base::path_to_utf8_lossy(history)));
  // If the chain ends at 3 but a file numbered 0005 lies in the folder, the new generation gets 6
  // and its name starts with 0006.
  const auto sequence = static_cast<std::uint32_t>(highest + 1);

  // 6. Names and dates.
  const std::string date = base::format_local_rfc3339(now);
  // The number is padded to four digits but not cut, so 12345 stays as it is. The time in the name
  // is UTC, while the dates inside the file are local time; both come from the same instant.
  const std::string file_name =
      fmt::format("{:04}_{}_{}.mhl", sequence, dest_folder_name(dest_root), base::format_utc(now, "%Y-%m-%d_%H%M%SZ"));

  // 7. Sorted files and the folder tree.
  std::vector<AscMhlFile> sorted = files;
  // Fixes the order of the file entries and the positions the tree refers to. Files with equal
  // paths stay in the caller's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const AscMhlFile& a, const AscMhlFile& b) { return a.path < b.path; });
  DirectoryNode root;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    DirectoryNode* node = &root;
    std::string_view rest = sorted[i].path;
    // Takes one folder off the front per round, creating missing nodes. "A/B/c.mov" goes to A,
    // then to B, and its position is stored in B.
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      node = &node->children[std::string(rest.substr(0, slash))];
      rest.remove_prefix(slash + 1);
    }
    node->files.push_back(i);
  }

  // 8. Folder hashes, post-order, the root last.
  std::vector<DirectoryHashes> dirs;
  if (!algorithms.empty()) build_directory_hashes(root, "", sorted, algorithms, dirs);

  // 9. The generation text.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n";
  out += "  <creatorinfo>\n";
  out += fmt::format("    <creationdate>{}</creationdate>\n", date);
  out += fmt::format("    <hostname>{}</hostname>\n", text_field(host_name_or_unknown()));
  out += fmt::format("    <tool version=\"{}\">Holvex</tool>\n", text_field(creator.tool_version));
  if (creator.author && !trim_ws(*creator.author).empty())
    out += fmt::format("    <author role=\"DIT\">{}</author>\n", text_field(*creator.author));
  if (creator.location && !trim_ws(*creator.location).empty())
    out += fmt::format("    <location>{}</location>\n", text_field(*creator.location));
  // The card mark must stay first and be followed by " | " when a comment is added, as in
  // "holvex-card:X | note"; ascmhl_history_has_card relies on this form.
  if (creator.card_identity || creator.comment) {
    std::vector<std::string> parts;
    if (creator.card_identity) parts.push_back("holvex-card:" + *creator.card_identity);
    if (creator.comment) parts.push_back(*creator.comment);
    out += fmt::format("    <comment>{}</comment>\n", text_field(fmt::format("{}", fmt::join(parts, " | "))));
  }
  out += "  </creatorinfo>\n";
  out += "  <processinfo>\n";
  out += fmt::format("    <process>{}</process>\n", text_field(process));
  if (!dirs.empty()) {
    out += "    <roothash>\n";
    // The last record is the root, because folder hashes are produced children first.
    write_content_structure(out, dirs.back(), algorithms, date);
    out += "    </roothash>\n";
  }
  out += "    <ignore>\n";
  for (auto pattern : kIgnorePatterns) out += fmt::format("      <pattern>{}</pattern>\n", escape_xml_text(pattern));
  out += "    </ignore>\n";
  out += "  </processinfo>\n";
  // The schema requires at least one entry inside <hashes>, so an empty history step has none.
  if (!sorted.empty()) {
    out += "  <hashes>\n";
    for (const auto& f : sorted) {
      out += "    <hash>\n";
      if (f.modified)
        out += fmt::format("      <path size=\"{}\" lastmodificationdate=\"{}\">{}</path>\n", f.size,
                           base::format_local_rfc3339(*f.modified), escape_xml_text(f.path));
      else
        out += fmt::format("      <path size=\"{}\">{}</path>\n", f.size, escape_xml_text(f.path));
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& h : f.hashes)
        if (auto n = mhl_name(h.algorithm)) pairs.emplace_back(*n, h.hex);
      // Gives the hash elements a fixed order by algorithm name, whatever order the caller's
      // hashes had.
      std::sort(pairs.begin(), pairs.end());
      for (const auto& [algo, value] : pairs) {
        // Decided per algorithm, not per file. If earlier generations hold just an md5 for this
        // path and the file now has md5 and xxh128, an equal md5 is "verified", a different one is
        // "failed", and the xxh128 is "original". A "failed" entry does not stop the generation
        // from being written.
        std::string action = "original";
        if (auto p = previous.find(f.path); p != previous.end()) {
          if (auto v = p->second.find(algo); v != p->second.end()) action = v->second == value ? "verified" : "failed";
        }
        out += fmt::format("      <{0} action=\"{1}\" hashdate=\"{2}\">{3}</{0}>\n", algo, action, date,
                           escape_xml_text(value));
      }
      out += "    </hash>\n";
    }
    for (const auto& d : dirs) {
      // The root has an empty path and is already written as the root hash.
      if (d.path.empty()) continue;
      out += "    <directoryhash>\n";
      out += fmt::format("      <path>{}</path>\n", escape_xml_text(d.path));
      write_content_structure(out, d, algorithms, date);
      out += "    </directoryhash>\n";
    }
    out += "  </hashes>\n";
  }
  out += "</hashlist>\n";

  // 10. The generation, then 11. the chain with it appended.
  const fs::path generation = history / file_name;
  // The generation goes first so that the chain does not name a file that was not written. If the
  // chain update then fails, the generation stays unlisted and the next run takes a number above
  // it.
  HOLVEX_TRY_VOID(write_file_atomically(generation, out));
  std::vector<AscMhlChainEntry> entries = chain.entries;
  // The C4 ID is taken from exactly the text written above, so that text must not change between
  // the two steps.
  entries.push_back({sequence, file_name, c4_id(out)});
  HOLVEX_TRY_VOID(write_file_atomically(history / kAscMhlChainFile, render_ascmhl_chain(entries)));
  return generation;
}

// Looks for a generation whose creator comment carries this card's mark. Chain entries and
// generations that cannot be read are passed over, so false means that no mark was found in what
// could be read.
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
        // Once a match is found the remaining comments are skipped, so a later one cannot reset
        // the result.
        if (found || child.type() != pugi::node_element || local_name(child) != "comment") continue;
        const std::string text = first_text(child).value_or("");
        if (!text.starts_with(needle)) continue;
        const std::string_view rest = std::string_view(text).substr(needle.size());
        // The fingerprint must end where the comment ends or where " | " begins. For "A1", the
        // text "holvex-card:A1 | note" matches, but "holvex-card:A12" leaves "2" and does not.
        found = rest.empty() || rest.starts_with(" | ");
      }
    });
    if (found) return true;
  }
  return false;
}

}  // namespace holvex::mhl
