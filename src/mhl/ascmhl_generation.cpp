/*
 * Composes a new generation of a destination's history and commits it together with its chain
 * entry. The public overloads lead to the one with shared files, which runs `write_generation` on
 * the calling thread or, given a cancel flag, on one the caller may stop waiting for. That
 * function validates the input, repairs and checks the history, picks the next number and computes
 * the folder hashes. `GenerationText` then streams the text through `TextOut`, which yields the C4
 * identifier the chain entry needs. Both files are complete under temporary names before the
 * generation, and after it the chain, is renamed into place.
 */
#include "mhl/ascmhl_generation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/detached.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_history.hpp"
#include "mhl/c4.hpp"
#include "mhl/file_io.hpp"
#include "mhl/xml.hpp"
#include "platform/hostname.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;
using base::HashAlgorithm;

namespace {

// These patterns are only recorded in the generation's `ignore` block; the file list handed in is
// not filtered by them here.
constexpr std::string_view kIgnorePatterns[] = {".DS_Store", "ascmhl", "ascmhl/", "._*", "_Holvex/",
                                                ".holvex-offload.json"};

// md5 -> "md5", xxh128 -> "xxh128"; sha256 is not part of ASC MHL here.
std::optional<std::string> mhl_name(HashAlgorithm a) {
  // The empty answer is what keeps sha256 out of the algorithm list, the folder hashes and the
  // `hash` elements, because the callers skip a hash without a name.
  if (a == HashAlgorithm::Md5) return "md5";
  if (a == HashAlgorithm::Xxh128) return "xxh128";
  return std::nullopt;
}

// One folder of the tree built from the "/"-joined paths. `files` holds positions in the file
// list, so a node is only meaningful together with that list; `children` is keyed by folder name.
struct DirectoryNode {
  std::vector<std::size_t> files;
  std::map<std::string, DirectoryNode> children;
};

// The two hashes of one folder, as hex text keyed by algorithm name. The path is relative to the
// destination root and empty for the root itself.
struct DirectoryHashes {
  std::string path;
  std::map<std::string, std::string> content;
  std::map<std::string, std::string> structure;
};

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Recurses into the subfolders first and appends a folder's own record after theirs, so the root
// ends up last in `out`. The content hash is built from the hashes of files and subfolders alone,
// while each structure item also covers the name. Renaming a file therefore changes the structure
// hash of its folder and leaves the content hash as it was.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> build_directory_hashes(
    const DirectoryNode& node, const std::string& prefix, const std::vector<AscMhlFile>& files,
    const std::vector<std::string>& algorithms, std::vector<DirectoryHashes>& out) {
  std::map<std::string, std::vector<std::string>> content_items, structure_items;
  for (const auto& [name, child] : node.children) {
    const std::string child_path = prefix.empty() ? name : prefix + "/" + name;
    auto [content, structure] = build_directory_hashes(child, child_path, files, algorithms, out);
    for (const auto& algo : algorithms) {
      content_items[algo].push_back(content[algo]);
      structure_items[algo].push_back(hash_bytes_hex(algo, name + decode_hex_lenient(structure[algo])));
    }
  }
  for (const std::size_t idx : node.files) {
    const AscMhlFile& f = files[idx];
    const std::string name = file_name_of(f.path);
    for (const auto& algo : algorithms) {
      const auto it = std::find_if(f.hashes.begin(), f.hashes.end(),
                                   [&](const base::FileHash& h) { return mhl_name(h.algorithm) == algo; });
      // A file that lacks this algorithm is left out of the folder hash for it. With md5 on both
      // of two files and xxh128 on one, the md5 folder hash covers two items and the xxh128 one
      // covers a single item.
      if (it == f.hashes.end()) continue;
      content_items[algo].push_back(it->hex);
      structure_items[algo].push_back(hash_bytes_hex(algo, name + decode_hex_lenient(it->hex)));
    }
  }
  DirectoryHashes rec{prefix, {}, {}};
  // Runs over the full algorithm list even when a folder has no items for one of them. The index
  // then creates an empty list, whose hash is that of empty input, so the later `at(algo)` lookups
  // find a value for each algorithm.
  for (const auto& algo : algorithms) {
    rec.content[algo] = hash_of_hash_list(algo, content_items[algo]);
    rec.structure[algo] = hash_of_hash_list(algo, structure_items[algo]);
  }
  out.push_back(rec);
  return {rec.content, rec.structure};
}

std::string host_name_or_unknown() {
  std::string name = platform::host_name();
  return name.empty() ? std::string("unknown") : name;
}

// Free text for the creator block: anything XML cannot carry becomes U+FFFD, then escaped.
std::string text_field(std::string_view s) { return escape_xml_text(xml_safe_text(s)); }

// The destination's own name as used in the generation file name. "/mnt/raid/" has an empty last
// part because of its trailing slash, so its parent path supplies "raid"; "/" has no relative part
// and becomes "root", as do "." and "..".
std::string dest_folder_name(const fs::path& dest_root) {
  fs::path p = dest_root;
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  const auto name = p.filename();
  if (name.empty() || name == "." || name == "..") return "root";
  // The name also ends up in the chain's `path` element, so it must consist of characters XML can
  // carry.
  return xml_safe_text(name.native());
}

// The generation text on its way into its file: gathered a mebibyte at a time, each piece
// written and added to the C4 id; the first failure stops it.
class TextOut {
public:
  explicit TextOut(int fd) : fd_(fd) { buf_.reserve(kPiece + 4096); }
  TextOut& operator+=(std::string_view s) {
    buf_ += s;
    // The whole buffer goes out once it reaches the limit, so a piece may be somewhat longer than
    // a mebibyte; the extra reserve leaves room for that overshoot.
    if (buf_.size() >= kPiece) flush();
    return *this;
  }
  // The C4 id of everything written.
  std::expected<std::string, std::error_code> finish() && {
    // The last piece is usually shorter than the limit and still sits in the buffer. Without this
    // flush the end of the text would be missing from both the file and the identifier.
    flush();
    if (error_) return std::unexpected(*error_);
    return std::move(c4_).finish();
  }

private:
  static constexpr std::size_t kPiece = 1u << 20;
  // After a failed write, further text is dropped but the buffer is still cleared, so memory use
  // stays bounded. The composing code can thus append without checking for errors and learns of
  // the first one from `finish`.
  void flush() {
    if (!error_ && !buf_.empty()) {
      c4_.update(buf_);
      if (auto w = base::write_all(fd_, buf_.data(), buf_.size()); !w) error_ = w.error();
    }
    buf_.clear();
  }
  int fd_;
  std::string buf_;
  C4Hasher c4_;
  std::optional<std::error_code> error_;
};

// Shared by the root hash and the folder entries. `rec` must hold a value for each name in
// `algorithms`, since `at` throws on a missing key.
void write_content_structure(TextOut& out, const DirectoryHashes& rec, const std::vector<std::string>& algorithms,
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

// Everything one generation's text is made of, owned, so that its writing may outlast the call.
struct GenerationText {
  std::shared_ptr<const std::vector<AscMhlFile>> files;
  std::vector<std::size_t> order;  // the files by path
  PreviousHashes previous;
  // In the order `build_directory_hashes` leaves them: `write` relies on the root being the last
  // record and on its path being empty.
  std::vector<DirectoryHashes> dirs;
  std::vector<std::string> algorithms;
  std::string date;
  std::string host;
  AscMhlCreator creator;
  std::string process;

  // Has no result of its own: write errors collect in `out`, and the caller must ask its `finish`.
  void write(TextOut& out) const {
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n";
    out += "  <creatorinfo>\n";
    out += fmt::format("    <creationdate>{}</creationdate>\n", date);
    out += fmt::format("    <hostname>{}</hostname>\n", text_field(host));
    out += fmt::format("    <tool version=\"{}\">Holvex</tool>\n", text_field(creator.tool_version));
    if (creator.author && !trim_ws(*creator.author).empty())
      out += fmt::format("    <author role=\"DIT\">{}</author>\n", text_field(*creator.author));
    if (creator.location && !trim_ws(*creator.location).empty())
      out += fmt::format("    <location>{}</location>\n", text_field(*creator.location));
    // The card part has to come first, because a history is matched to its card by the start of
    // the comment. Fingerprint "ab12" with the comment "day 3" gives "holvex-card:ab12 | day 3".
    if (creator.card_identity || creator.comment) {
      std::vector<std::string> parts;
      if (creator.card_identity) parts.push_back("holvex-card:" + *creator.card_identity);
      if (creator.comment) parts.push_back(*creator.comment);
      out += fmt::format("    <comment>{}</comment>\n", text_field(fmt::format("{}", fmt::join(parts, " | "))));
    }
    out += "  </creatorinfo>\n";
    out += "  <processinfo>\n";
    out += fmt::format("    <process>{}</process>\n", text_field(process));
    // There are no folder records when there were no algorithms to hash with, which
    // `write_generation` lets through only for an empty file list.
    if (!dirs.empty()) {
      out += "    <roothash>\n";
      write_content_structure(out, dirs.back(), algorithms, date);
      out += "    </roothash>\n";
    }
    out += "    <ignore>\n";
    for (auto pattern : kIgnorePatterns) out += fmt::format("      <pattern>{}</pattern>\n", escape_xml_text(pattern));
    out += "    </ignore>\n";
    out += "  </processinfo>\n";
    // The schema requires at least one entry inside <hashes>, so an empty history step has none.
    if (order.empty()) {
      out += "</hashlist>\n";
      return;
    }
    out += "  <hashes>\n";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::size_t i : order) {
      const AscMhlFile& f = (*files)[i];
      out += "    <hash>\n";
      if (f.modified)
        out += fmt::format("      <path size=\"{}\" lastmodificationdate=\"{}\">{}</path>\n", f.size,
                           base::format_local_rfc3339(*f.modified), escape_xml_text(f.path));
      else
        out += fmt::format("      <path size=\"{}\">{}</path>\n", f.size, escape_xml_text(f.path));
      pairs.clear();
      for (const auto& h : f.hashes)
        if (auto n = mhl_name(h.algorithm)) pairs.emplace_back(*n, h.hex);
      // Puts md5 before xxh128 whatever order the file's hashes came in.
      std::sort(pairs.begin(), pairs.end());
      for (const auto& [algo, value] : pairs) {
        // Judged for each algorithm separately. A file recorded earlier with md5 only, and now
        // with both, gets "verified" or "failed" for md5 and "original" for xxh128. A mismatch is
        // recorded in the generation and does not stop the write.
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
      // The root is already written as `roothash` above and has no path to show here.
      if (d.path.empty()) continue;
      out += "    <directoryhash>\n";
      out += fmt::format("      <path>{}</path>\n", escape_xml_text(d.path));
      write_content_structure(out, d, algorithms, date);
      out += "    </directoryhash>\n";
    }
    out += "  </hashes>\n";
    out += "</hashlist>\n";
  }
};

}  // namespace

// Works on pairs of characters and reports no errors: a pair with a non-hex character is skipped
// whole, and an odd last character is dropped. "4a0gF" gives the single byte 0x4A, since "0g" is
// skipped and "F" has no partner.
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

// Any name other than "md5" is hashed as xxh128, so callers must pass one of the names from
// `mhl_name`. One algorithm goes into the hasher, hence the single result at position 0.
std::string hash_bytes_hex(std::string_view algorithm, std::string_view bytes) {
  base::MultiHasher hasher({algorithm == "md5" ? HashAlgorithm::Md5 : HashAlgorithm::Xxh128});
  hasher.update(bytes);
  return std::move(hasher).finish().at(0).hex;
}

// Sorting the hex texts first makes the result independent of the order in which the items were
// gathered, and the by-value parameter keeps the caller's list unsorted. "b1" and "0a" are hashed
// as the bytes 0A B1; an empty list gives the hash of empty input.
std::string hash_of_hash_list(std::string_view algorithm, std::vector<std::string> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string joined;
  for (const auto& h : hashes) joined += decode_hex_lenient(h);
  return hash_bytes_hex(algorithm, joined);
}

Result<fs::path> write_ascmhl_generation(const fs::path& dest_root, const std::vector<AscMhlFile>& files,
                                         const std::string& process, const AscMhlCreator& creator) {
  return write_ascmhl_generation(dest_root, files, process, creator, AscMhlWrite{});
}

Result<fs::path> write_ascmhl_generation(const fs::path& dest_root, const std::vector<AscMhlFile>& files,
                                         const std::string& process, const AscMhlCreator& creator,
                                         base::Clock::time_point now) {
  return write_ascmhl_generation(dest_root, files, process, creator, AscMhlWrite{now});
}

Result<fs::path> write_ascmhl_generation(const fs::path& dest_root, const std::vector<AscMhlFile>& files,
                                         const std::string& process, const AscMhlCreator& creator,
                                         const AscMhlWrite& how) {
  // Copies the list once into shared ownership, so that a write left running after a cancel does
  // not depend on the caller's vector.
  return write_ascmhl_generation(dest_root, std::make_shared<const std::vector<AscMhlFile>>(files), process, creator,
                                 how);
}

namespace {

// The whole write on the calling thread; what stood at the history's names and was taken away
// goes to `replaced`.
Result<fs::path> write_generation(const fs::path& dest_root, const std::shared_ptr<const std::vector<AscMhlFile>>& files,
                                  const std::string& process, const AscMhlCreator& creator,
                                  base::Clock::time_point now, std::vector<base::ReplacedEntry>* replaced) {
  // 1. The algorithms recorded: md5 and xxh128, in byte order.
  std::vector<std::string> algorithms;
  // Collects the union over the files: one file with xxh128 is enough for the folder hashes to be
  // computed with it. An empty file list passes and gives a generation without hashes.
  for (const auto& f : *files)
    for (const auto& h : f.hashes)
      if (auto n = mhl_name(h.algorithm); n && std::find(algorithms.begin(), algorithms.end(), *n) == algorithms.end())
        algorithms.push_back(*n);
  std::sort(algorithms.begin(), algorithms.end());
  if (algorithms.empty() && !files->empty())
    return fail(AppError::Mhl("ASC MHL needs md5 or xxh128 hashes (sha256 is not part of the spec)"));

  // A path XML 1.0 cannot carry would make the generation unreadable for every tool.
  for (const auto& f : *files) {
    // Both path checks come before the folder is created, so a refused name leaves the destination
    // untouched.
    if (!base::is_valid_utf8(f.path))
      return fail(AppError::Mhl("Cannot record {} in ASC MHL: the file name is not valid UTF-8",
                                xml_safe_text(f.path)));
    if (auto bad = first_non_xml_char(f.path))
      return fail(AppError::Mhl("Cannot record {} in ASC MHL: character U+{:04X} cannot be written in XML",
                                xml_safe_text(f.path), static_cast<std::uint32_t>(*bad)));
  }

  // 2. The history folder: a folder of ours, never written through a link, and held open so
  // that what takes its name meanwhile is not written into either.
  const fs::path history = dest_root / kAscMhlFolder;
  if (auto own = check_history_folder(history); !own)
    return fail(AppError::Mhl("ASC MHL history is damaged, no generation written ({}); the history is left as it was",
                              own.error().detail()));
  if (auto made = base::create_directories_synced(history); !made)
    return fail(AppError::Mhl("Cannot create {}: {}", base::path_to_utf8_lossy(history), made.error().message()));
  auto folder = base::open_own_folder(history);
  if (!folder) {
    // The folder passed its check a moment ago, so a failed open may mean that something else has
    // taken its name since. Checking again tells that case from a plain open error.
    if (auto own = check_history_folder(history); !own)
      return fail(AppError::Mhl("ASC MHL history is damaged, no generation written ({}); the history is left as it was",
                                own.error().detail()));
    return fail(AppError::Mhl("Cannot open {}: {}", base::path_to_utf8_lossy(history), folder.error().message()));
  }
  // Must come before the chain is read, because finishing an interrupted write can change the
  // files the chain is checked against. The repair sits in the initializer, so it runs even when
  // `replaced` is null; only the reporting depends on that pointer.
  if (auto repair = finish_interrupted_history_write(history); replaced)
    replaced->insert(replaced->end(), repair.replaced.begin(), repair.replaced.end());

  // 3. The chain. One that exists but cannot be read whole is never replaced by a shorter one.
  const AscMhlChainReading chain = read_ascmhl_chain_checked(history);
  if (chain.problem)
    return fail(AppError::Mhl("ASC MHL chain cannot be read, no generation written ({}); the history is left as it was",
                              *chain.problem));
  // Every listed generation must be there as written, and generations need their chain:
  // a history is extended only when it is whole.
  if (auto intact = check_ascmhl_history(history, chain); !intact)
    return fail(AppError::Mhl("ASC MHL history is damaged, no generation written ({}); the history is left as it was",
                              intact.error().detail()));

  // 4. Hashes recorded by earlier generations; for each path and name the latest wins.
  PreviousHashes previous = previous_hashes(history, chain.entries);

  // 5. Next number: above every listed generation and every generation file in the folder.
  std::uint64_t highest = highest_generation_on_disk(history);
  // The files in the folder count as well as the chain: with entries up to 3 listed and a
  // generation file numbered 5 present, the next number is 6. The sum is kept in 64 bits and
  // tested below before narrowing, since adding one to the largest 32-bit value would wrap to 0.
  for (const auto& e : chain.entries) highest = std::max<std::uint64_t>(highest, e.sequence_nr);
  if (highest >= std::numeric_limits<std::uint32_t>::max())
    return fail(AppError::Mhl("ASC MHL sequence number exhausted in {}", base::path_to_utf8_lossy(history)));
  const auto sequence = static_cast<std::uint32_t>(highest + 1);

  // 6. Names and dates.
  const std::string date = base::format_local_rfc3339(now);
  // The number is padded to at least four digits, so sequence 7 for "/mnt/raid" starts with
  // "0007_raid_". The time in the name is UTC, while the dates inside the file are local time with
  // their offset.
  const std::string file_name =
      fmt::format("{:04}_{}_{}.mhl", sequence, dest_folder_name(dest_root), base::format_utc(now, "%Y-%m-%d_%H%M%SZ"));

  // 7. The files in path order (by position: the list is not copied) and the folder tree.
  std::vector<std::size_t> order(files->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Being stable, the sort keeps entries with the same path in the order they were given.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return (*files)[a].path < (*files)[b].path; });
  DirectoryNode root;
  // Walks each path one folder at a time and creates the nodes that do not exist yet. "A/B/c.mov"
  // passes through the nodes A and B and leaves its position in B; "A/d.mov" then reuses the node
  // A.
  for (const std::size_t i : order) {
    DirectoryNode* node = &root;
    std::string_view rest = (*files)[i].path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      node = &node->children[std::string(rest.substr(0, slash))];
      rest.remove_prefix(slash + 1);
    }
    node->files.push_back(i);
  }

  // 8. Folder hashes, post-order, the root last.
  std::vector<DirectoryHashes> dirs;
  if (!algorithms.empty()) build_directory_hashes(root, "", *files, algorithms, dirs);

  // 9. to 11. The generation is composed straight into its temporary file (its C4 id taken on
  // the way), then the chain with it appended. Both are on the storage under their temporary
  // names before either is renamed: a cut between the two renames leaves the whole chain
  // beside the new generation, and the next write of the history finishes the pair.
  GenerationText text{files,   std::move(order), std::move(previous), std::move(dirs), std::move(algorithms),
                      date,    host_name_or_unknown(), creator, process};
  const fs::path generation = history / file_name;
  // Only the bare names are kept, because the calls below resolve them against the open folder
  // descriptor instead of the full path.
  const std::string generation_temp = atomic_temp_path(generation).filename().string();
  const std::string chain_temp = atomic_temp_path(history / kAscMhlChainFile).filename().string();
  // Owns its descriptor, chain entries and text, and refers to nothing in the enclosing call. It
  // is meant to run once: each run appends the new entry to its own copy of the chain.
  auto write_pair = [dir = std::make_shared<base::UniqueFd>(std::move(*folder)), history, file_name, generation_temp,
                     chain_temp, sequence, entries = chain.entries,
                     text = std::move(text)]() mutable -> std::pair<Result<void>, std::vector<base::ReplacedEntry>> {
    std::vector<base::ReplacedEntry> replaced;
    const int d = dir->get();
    auto cannot_write = [&](const std::string& name, int err) {
      return fail(AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(history / name), base::os_error_text(err)));
    };
    auto step = [&]() -> Result<void> {
      auto file = base::create_own_file_at(d, history, generation_temp, &replaced);
      if (!file) return fail(own_write_error(file.error()));
      TextOut out(file->get());
      text.write(out);
      // The identifier covers the whole text, so the chain entry can only be made once the
      // generation is fully composed and written.
      auto c4 = std::move(out).finish();
      if (c4 && ::fsync(file->get()) != 0) c4 = std::unexpected(base::last_os_error());
      // The close happens here even after an earlier error, which is then kept as the one
      // reported. A failed close counts as a failed write, since it can be the first sign that
      // data did not reach the storage.
      if (const int err = file->reset(); c4 && err != 0) c4 = std::unexpected(base::os_error(err));
      if (!c4) {
        ::unlinkat(d, generation_temp.c_str(), 0);
        return fail(AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(history / generation_temp),
                                  c4.error().message()));
      }
      entries.push_back({sequence, file_name, std::move(*c4)});
      if (auto w = base::write_own_file_at(d, history, chain_temp, render_ascmhl_chain(entries), &replaced); !w) {
        ::unlinkat(d, generation_temp.c_str(), 0);
        return fail(own_write_error(w.error()));
      }
      // The generation takes its final name before the chain does. The other way round, a cut in
      // between would leave a chain listing a file that is not there under its name.
      if (::renameat(d, generation_temp.c_str(), d, file_name.c_str()) != 0) {
        // Saved at once, because the `unlinkat` calls that follow may overwrite `errno`.
        const int err = errno;
        ::unlinkat(d, generation_temp.c_str(), 0);
        ::unlinkat(d, chain_temp.c_str(), 0);
        return cannot_write(file_name, err);
      }
      if (::renameat(d, chain_temp.c_str(), d, kAscMhlChainFile) != 0) {
        const int err = errno;
        // A generation the chain does not list would leave the history damaged.
        ::unlinkat(d, file_name.c_str(), 0);
        ::unlinkat(d, chain_temp.c_str(), 0);
        return cannot_write(kAscMhlChainFile, err);
      }
      // Makes the two renames themselves durable. A failure at this point is reported although
      // both files already carry their final names.
      if (::fsync(d) != 0) return cannot_write(kAscMhlChainFile, errno);
      return {};
    };
    auto done = step();
    return {std::move(done), std::move(replaced)};
  };
  auto written = write_pair();
  // Passed on before the error return below, so the caller also hears what was taken away when the
  // write failed.
  if (replaced) replaced->insert(replaced->end(), written.second.begin(), written.second.end());
  HOLVEX_TRY_VOID(std::move(written.first));
  return generation;
}

}  // namespace

Result<fs::path> write_ascmhl_generation(const fs::path& dest_root,
                                         std::shared_ptr<const std::vector<AscMhlFile>> files,
                                         const std::string& process, const AscMhlCreator& creator,
                                         const AscMhlWrite& how) {
  // One clock reading serves the file name, the creation date and the hash dates, so they agree
  // within a generation.
  const base::Clock::time_point now = how.now.value_or(base::Clock::now());
  if (!how.cancel) return write_generation(dest_root, files, process, creator, now, how.replaced);
  // One step the cancel may end, its reads of the history included: it owns what it uses and
  // goes on alone on its thread once the caller stops waiting.
  using Outcome = std::pair<Result<fs::path>, std::vector<base::ReplacedEntry>>;
  // The work captures copies and gathers the replaced entries in a list of its own. It must not
  // touch `how.replaced`, which belongs to the caller and may be gone by the time an abandoned
  // write ends.
  auto written = base::run_unless_cancelled(
      [dest_root, files, process, creator, now]() -> Outcome {
        std::vector<base::ReplacedEntry> replaced;
        auto path = write_generation(dest_root, files, process, creator, now, &replaced);
        return {std::move(path), std::move(replaced)};
      },
      how.cancel);
  // Cancelled means that the waiting ended, not that nothing was written: the work may still
  // complete its generation afterwards, and what it replaced is not reported in that case.
  if (!written) return fail(AppError::Cancelled("the ASC MHL write was cancelled"));
  if (how.replaced) how.replaced->insert(how.replaced->end(), written->second.begin(), written->second.end());
  return std::move(written->first);
}

}  // namespace holvex::mhl
