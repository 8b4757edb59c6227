/*
 * Reads, checks and repairs a history folder made of a chain file and the generation files it
 * lists. The C4 check, the hash table and the card search all open a listed file through
 * read_listed_generation, so its name, type and size rules hold for each of them.
 * check_ascmhl_history reports damage, while previous_hashes and ascmhl_history_has_card pass over
 * what they cannot load, so the check belongs before them wherever a gap would matter. Nothing is
 * kept between calls; each works from the folder as it stands.
 */
#include "mhl/ascmhl_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "mhl/c4.hpp"
#include "mhl/file_io.hpp"
#include "mhl/xml.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogSource = "holvex_lib::offload::ascmhl";

// A plain file name: what the chain may name inside the history folder.
bool is_plain_file_name(std::string_view name) {
  // Refusing every slash rules out absolute paths as well as "../x" and "sub/x". A NUL is refused
  // because C file calls would stop there and open a shorter name than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Reads a listed generation as a parsed document, or nothing; the document points into
// `text`, which must outlive it.
bool load_generation(const fs::path& history, const AscMhlChainEntry& entry, std::string& text,
                     pugi::xml_document& doc) {
  auto bytes = read_listed_generation(history, entry);
  if (!bytes || !base::is_valid_utf8(*bytes)) return false;
  // The bytes move into the caller's string before parsing, because the parsed document keeps
  // pointers into that buffer; moving it afterwards could leave them dangling.
  text = std::move(*bytes);
  return parse_xml_in_place(doc, text).has_value();
}

bool has_generation_files(const fs::path& history) {
  // A folder that does not exist sets ec, so the loop is skipped and the answer is false.
  std::error_code ec;
  for (fs::directory_iterator it(history, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".mhl") return true;
  return false;
}

// Merges one generation into the table, name by name. If one generation gave md5 and xxh128 for a
// path and a later one only a new md5, the table ends with the new md5 and the old xxh128.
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
    // The path may come after the digests, so the records wait in their own map until every child
    // is read. A hash without a path has nothing to be filed under.
    if (!key) return;
    auto& entry = table[*key];
    for (auto& [k, v] : records) entry[k] = v;
  });
}

}  // namespace

Result<std::string> read_listed_generation(const fs::path& history, const AscMhlChainEntry& entry) {
  const std::string shown = xml_safe_text(entry.path);
  // Must come before the join below, since appending an absolute path with / would discard the
  // history folder altogether.
  if (!is_plain_file_name(entry.path))
    return fail(AppError::Mhl("the chain names \"{}\", which is not a file name inside the ascmhl folder", shown));
  // Never through a link, never blocking on a FIFO.
  auto bytes = base::read_bounded(history / entry.path, {kMaxGenerationBytes});
  if (bytes) return std::move(*bytes);
  using Reason = base::BoundedReadError::Reason;
  const auto& e = bytes.error();
  switch (e.reason) {
    case Reason::SymbolicLink: return fail(AppError::Mhl("generation {} listed in the chain is a link", shown));
    case Reason::NotRegular: return fail(AppError::Mhl("generation {} listed in the chain is not a regular file", shown));
    case Reason::TooLarge:
      return fail(AppError::Mhl("generation {} listed in the chain is larger than {}, more than a hash list can be", shown,
                                base::size_limit_text(kMaxGenerationBytes)));
    case Reason::Open:
      // Only a missing file gets its own wording; other open failures and read errors share the
      // general message, which carries the cause.
      if (e.not_found()) return fail(AppError::Mhl("generation {} listed in the chain is missing", shown));
      break;
    case Reason::Read: break;
  }
  return fail(AppError::Mhl("generation {} listed in the chain cannot be read: {}", shown, e.cause()));
}

Result<void> check_history_folder(const fs::path& history) {
  const auto problem = base::own_folder_problem(history);
  if (!problem) return {};
  // The problem arrives as a text naming the kind of entry, so a link is recognised by comparing
  // with the text for S_IFLNK.
  if (*problem == base::entry_kind_text(S_IFLNK))
    return fail(AppError::Mhl("{} is a symbolic link, not a folder of the destination's own",
                              base::path_to_utf8_lossy(history)));
  return fail(AppError::Mhl("{} is {}, not a folder", base::path_to_utf8_lossy(history), *problem));
}

// Goes from the folder to the chain to the generations in chain order and stops at the first
// problem, so the error names the earliest damaged generation.
Result<void> check_ascmhl_history(const fs::path& history, const AscMhlChainReading& chain) {
  HOLVEX_TRY_VOID(check_history_folder(history));
  if (chain.problem) return fail(AppError::Mhl("the chain cannot be read ({})", *chain.problem));
  if (!chain.exists) {
    if (has_generation_files(history))
      return fail(AppError::Mhl("{} is missing beside the generation files in {}", kAscMhlChainFile,
                                base::path_to_utf8_lossy(history)));
    return {};
  }
  for (const auto& entry : chain.entries) {
    HOLVEX_TRY(const std::string bytes, read_listed_generation(history, entry));
    if (c4_id(bytes) != entry.c4)
      return fail(AppError::Mhl("generation {} was changed after it was written (its C4 id is not the one the chain lists)",
                                xml_safe_text(entry.path)));
  }
  return {};
}

// Clears a foreign entry from the chain's temporary name, sorts the folder's regular files into
// generations and leftovers, then either completes the pending chain or deletes it with the other
// leftovers. It must not run while a history write is under way in the same folder, because that
// write's temporary file would be taken for a leftover.
HistoryRepair finish_interrupted_history_write(const fs::path& history) {
  HistoryRepair done;
  const fs::path chain_file = history / kAscMhlChainFile;
  const fs::path chain_temp = atomic_temp_path(chain_file);
  std::vector<std::string> generation_files, temp_files;
  auto log = base::log::logger(kLogSource);
  // What stands at the chain's temporary name and is no file of ours goes first: no later
  // write may follow or wait on it.
  if (struct stat st{}; ::lstat(chain_temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // unlink removes a link itself, not what it points to. A directory is excluded by the
    // condition above and stays.
    if (::unlink(chain_temp.c_str()) == 0) {
      done.replaced.push_back({chain_temp, base::entry_kind_text(st.st_mode)});
      log->warn("{}", base::replaced_entry_text(done.replaced.back()));
      ++done.removed;
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(history, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // is_regular_file follows links, so a link to a regular file passes it and needs the separate
    // is_symlink test.
    if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".mhl")) generation_files.push_back(name);
    else if (name.ends_with(kAtomicTempSuffix)) temp_files.push_back(name);
  }
  // After a listing error the two lists may be incomplete, so nothing is compared or deleted on
  // their strength.
  if (ec || temp_files.empty()) return done;
  const std::string shown = base::path_to_utf8_lossy(history);

  if (std::ranges::find(temp_files, chain_temp.filename().string()) != temp_files.end()) {
    const AscMhlChainReading pending = read_ascmhl_chain_checked(history, chain_temp.filename().string());
    const AscMhlChainReading current = read_ascmhl_chain_checked(history);
    std::vector<std::string> listed;
    for (const auto& e : pending.entries) listed.push_back(e.path);
    // Directory order is arbitrary, so both lists are sorted before they are compared. A name the
    // pending chain lists twice makes them differ.
    std::ranges::sort(listed);
    std::ranges::sort(generation_files);
    // The pending chain must begin with all current entries and add at least one: [1, 2] to [1, 2,
    // 3] qualifies, [1, 2] to [1, 2] or [1, 3, 4] does not. The size test must stay ahead of
    // std::equal, which is given no end for the pending entries and would run past a shorter list.
    const bool extends = !pending.problem && !current.problem && pending.entries.size() > current.entries.size() &&
                         std::equal(current.entries.begin(), current.entries.end(), pending.entries.begin());
    if (extends && listed == generation_files && check_ascmhl_history(history, pending)) {
      if (::rename(chain_temp.c_str(), chain_file.c_str()) == 0 && base::sync_folder(history)) {
        log->info("Finished the interrupted ASC MHL chain write in {}", shown);
        done.chain_finished = true;
        std::erase(temp_files, chain_temp.filename().string());
      } else {
        log->warn("Could not finish the interrupted ASC MHL chain write in {}: {}", shown, base::os_error_text(errno));
        // Returns ahead of the deletion loop, so after a failed rename the pending chain is still
        // there for another attempt.
        return done;
      }
    }
  }
  for (const auto& name : temp_files) {
    const fs::path p = history / name;
    if (::unlink(p.c_str()) == 0) {
      log->info("Removed the unfinished ASC MHL file {}", base::path_to_utf8_lossy(p));
      ++done.removed;
    }
  }
  if (auto synced = base::sync_folder(history); !synced)
    log->warn("The ASC MHL history folder {} could not be flushed: {}", base::path_to_utf8_lossy(history),
              synced.error().message());
  return done;
}

PreviousHashes previous_hashes(const fs::path& history, const std::vector<AscMhlChainEntry>& entries) {
  PreviousHashes previous;
  for (const auto& entry : entries) {
    // Declared before doc so that it is destroyed after it, as the document points into this
    // buffer.
    std::string text;
    pugi::xml_document doc;
    if (load_generation(history, entry, text, doc)) collect_previous_hashes(doc, previous);
  }
  return previous;
}

std::uint64_t highest_generation_on_disk(const fs::path& history) {
  std::uint64_t best = 0;
  std::error_code ec;
  for (fs::directory_iterator it(history, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Nine characters is the shortest possible match: four digits, an underscore and ".mhl".
    if (name.size() < 9 || !name.ends_with(".mhl")) continue;
    std::size_t i = 0;
    // At most nineteen digits are read, since 9999999999999999999 still fits in 64 bits and twenty
    // digits might not. A longer number leaves a digit where the underscore is expected and is
    // skipped below.
    std::uint64_t v = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 19) v = v * 10 + (name[i++] - '0');
    // "0012_a.mhl" stops at i = 4 with v = 12 and counts; "012_ab.mhl" stops at i = 3 and is
    // passed over.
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
  // A history reached through a link is not this destination's.
  if (!check_history_folder(history)) return false;
  for (const auto& entry : read_ascmhl_chain(history)) {
    std::string text;
    pugi::xml_document doc;
    if (!load_generation(history, entry, text, doc)) {
      // A damaged history names no card; the folder then counts as taken.
      if (auto bytes = read_listed_generation(history, entry); !bytes)
        base::log::logger(kLogSource)
            ->warn("Damaged ASC MHL chain in {}: {}", base::path_to_utf8_lossy(history), bytes.error().detail());
      continue;
    }
    bool found = false;
    for_each_element_named(doc, "creatorinfo", [&](const pugi::xml_node& info) {
      for (auto child : info.children()) {
        if (found || child.type() != pugi::node_element || local_name(child) != "comment") continue;
        const std::string text = first_text(child).value_or("");
        if (!text.starts_with(needle)) continue;
        const std::string_view rest = std::string_view(text).substr(needle.size());
        // A bare prefix match would confuse cards: for fingerprint "ab", "holvex-card:abc" leaves
        // "c" and is refused, while "holvex-card:ab | x" leaves " | x" and counts.
        found = rest.empty() || rest.starts_with(" | ");
      }
    });
    if (found) return true;
  }
  return false;
}

}  // namespace holvex::mhl
