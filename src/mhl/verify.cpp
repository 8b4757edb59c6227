/*
 * Checks the files named in a hash list against the disk. verify_mhl_file parses the list, copies
 * its hash elements into MhlEntry values, runs check_entry on each in list order and counts the
 * outcomes, then looks for files the list does not name. A file that is wrong, missing or
 * unreadable is recorded and the run goes on; an unusable list or a cancellation ends it with an
 * error. run_mhl_verify_job wraps this for a JSON payload and puts the verdict first.
 */
#include "mhl/verify.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <limits>
#include <set>

#include "base/bounded_read.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/file_io.hpp"
#include "mhl/simple.hpp"
#include "mhl/xml.hpp"
#include "model/listing.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;
using base::HashAlgorithm;

namespace {

// One usable hash element of the list. read_entry returns none without a file name and at least
// one hash, and later code relies on that when it calls hashes.front(). The hashes keep the order
// of the list, and the first is the one shown in the results.
struct MhlEntry {
  std::string file;
  std::vector<std::pair<HashAlgorithm, std::string>> hashes;
  std::optional<std::uint64_t> size;
};

// Reads a decimal byte count. Signs, inner spaces and other characters give nullopt, as does a
// value beyond 64 bits, whose maximum 18446744073709551615 has 20 digits.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  const std::string s = trim_ws(text);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With v =
    // 1844674407370955161 a next digit 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Splits a path for comparison by whole names. The empty last part that a trailing slash leaves is
// dropped, so "/a/b/" and "/a/b" give the same list.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// `p`, with links and ".." resolved as far as it exists, lies in `base` (itself canonical).
bool resolves_inside(const std::filesystem::path& p, const std::filesystem::path& base) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(p, ec);
  if (ec) return false;
  const auto parts = components(resolved);
  const auto prefix = components(base);
  // Whole components are compared, so "/media/card2" does not count as inside "/media/card". The
  // path must be longer than the base, which rules out the base folder itself and keeps std::equal
  // from running past the end of parts.
  return parts.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

// Files the offload and the lists themselves leave beside the media, never reported unlisted.
bool is_hash_list_artefact(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return name == "_mhl_chain.json" || (name.starts_with("holvex_") && name.ends_with(".mhl"));
}

// Outcome of one check_entry call. error is set with status Error and mismatch with status Fail.
// actual_hash is filled only once the file has been hashed, so a size mismatch carries none.
struct EntryCheck {
  MhlFileStatus status = MhlFileStatus::Pass;
  std::optional<std::string> actual_hash;
  std::optional<AppError> error;  // Error: why it could not be checked
  std::optional<std::string> mismatch;
};

// One listed file: inside the base folder, a regular file, of the listed size, and every
// listed hash the same.
EntryCheck check_entry(const MhlEntry& e, const fs::path& base_dir, const fs::path& canonical_base,
                       const std::atomic<bool>* cancel) {
  EntryCheck out;
  // An absolute e.file replaces base_dir in this join, so it too has to pass the resolves_inside
  // test.
  const fs::path path = base_dir / fs::path(e.file);
  if (!resolves_inside(path, canonical_base)) {
    out.status = MhlFileStatus::Error;
    out.error = AppError::Mhl("{} lies outside the base folder {}", base::path_to_utf8_lossy(path),
                              base::path_to_utf8_lossy(base_dir));
    return out;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    out.status = MhlFileStatus::Missing;
    return out;
  }
  // A FIFO or a device would block or never end the read.
  if (!S_ISREG(st.st_mode)) {
    out.status = MhlFileStatus::Error;
    out.error = AppError::Mhl("{} is not a regular file", base::path_to_utf8_lossy(path));
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is compared first because it is known without reading: a truncated copy fails here
  // and is never hashed. An entry without a size goes straight to the hashes.
  if (e.size && *e.size != size) {
    out.status = MhlFileStatus::Fail;
    out.mismatch = fmt::format("Size mismatch: listed {} bytes, found {}", *e.size, size);
    return out;
  }
  std::vector<HashAlgorithm> algorithms;
  for (const auto& [algorithm, _] : e.hashes) algorithms.push_back(algorithm);
  auto hashed = base::hash_file(path, algorithms, [](std::uint64_t) {}, cancel);
  // A cancelled read also arrives here as an error. verify_mhl_file recognises it with
  // is_cancelled and ends the run instead of recording a bad file.
  if (!hashed) {
    out.status = MhlFileStatus::Error;
    out.error = hashed.error();
    return out;
  }
  auto computed = [&](HashAlgorithm a) -> std::string {
    for (const auto& h : *hashed)
      if (h.algorithm == a) return h.hex;
    return {};
  };
  // Taken for the first listed hash, the one verify_mhl_file reports as expected_hash, so the two
  // stay comparable even when a later algorithm is the one that differs.
  out.actual_hash = computed(e.hashes.front().first);
  for (std::size_t i = 0; i < e.hashes.size(); ++i) {
    const auto& [algorithm, expected] = e.hashes[i];
    if (computed(algorithm) == expected) continue;
    out.status = MhlFileStatus::Fail;
    out.mismatch = i == 0 ? std::string("Hash mismatch")
                          : fmt::format("Hash mismatch ({})", base::hash_algorithm_name(algorithm));
    break;
  }
  return out;
}

// The files below the base folder that the list does not name, in listing order.
std::vector<std::string> unlisted_files(const fs::path& base_dir, const fs::path& mhl_path,
                                        const std::vector<MhlEntry>& entries) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(base_dir, ec);
  std::set<std::string> listed;
  for (const auto& e : entries) {
    // Brings each listed name to the relative form that the files on disk are compared in:
    // "./A/../clip.mov" becomes "clip.mov". This step works on the text alone, so it also handles
    // listed files that do not exist.
    const fs::path p = fs::path(e.file).is_absolute() ? fs::path(e.file) : base / fs::path(e.file);
    const fs::path rel = p.lexically_normal().lexically_relative(base);
    if (auto text = model::relative_path_string(rel)) listed.insert(*text);
  }
  const fs::path list_itself = fs::weakly_canonical(mhl_path, ec);
  auto files = model::list_card_files(base);
  if (!files) {
    base::log::logger("holvex_lib::mhl::verify")
        ->warn("Cannot look for unlisted files in {}: {}", base::path_to_utf8_lossy(base), files.error().message());
    // Failing to list the folder does not undo the checks already made; the result then names no
    // unlisted files.
    return {};
  }
  std::vector<std::string> out;
  for (const auto& f : *files) {
    if (listed.contains(f.relative_path) || is_hash_list_artefact(f.relative_path)) continue;
    // The list may sit in the base folder under any name, so it is recognised by its resolved
    // path.
    if (fs::weakly_canonical(f.path, ec) == list_itself) continue;
    out.push_back(f.relative_path);
  }
  return out;
}

// Reads one candidate <hash>; nothing when it names no file or carries no known hash.
std::optional<MhlEntry> read_entry(const pugi::xml_node& hash) {
  MhlEntry e;
  // A later file or size element replaces an earlier one, while hashes add up. Unknown element
  // names are ignored, so an entry with one known and one unknown hash is checked by the known
  // one.
  for_each_element_below(hash, [&](const pugi::xml_node& el) {
    const std::string_view name = local_name(el);
    if (name == "file") {
      e.file = first_text(el).value_or("");
    } else if (name == "size") {
      if (auto text = first_text(el)) e.size = parse_size(*text);
    } else if (auto alg = hash_algorithm_from_text(name)) {
      if (auto text = first_text(el)) e.hashes.emplace_back(*alg, *text);
    }
  });
  if (e.file.empty() || e.hashes.empty()) return std::nullopt;
  return e;
}

}  // namespace

std::string_view status_text(MhlFileStatus s) {
  switch (s) {
    case MhlFileStatus::Pass: return "pass";
    case MhlFileStatus::Fail: return "fail";
    case MhlFileStatus::Missing: return "missing";
    case MhlFileStatus::Error: return "error";
  }
  return "error";
}

ojson mhl_verify_result_to_json(const MhlVerifyResult& r) { return base::write_fields(r); }

ojson mhl_verify_job_result(const MhlVerifyResult& r) {
  // Unlisted files do not count against the job, but a file that could not be checked does.
  const bool passed = r.mismatches == 0 && r.missing == 0 && r.errors.empty();
  ojson o = ojson::object();
  o["mismatches"] = r.mismatches;
  o["missing"] = r.missing;
  o["passed"] = passed;
  o["summary"] = passed ? fmt::format("All {} listed files verified", r.verified)
                        : fmt::format("Verification failed: {} mismatched, {} missing, {} unreadable of {} listed files",
                                      r.mismatches, r.missing, r.errors.size(), r.total_files);
  const ojson whole = mhl_verify_result_to_json(r);
  // Adds the remaining fields without touching the keys set above, which therefore stay in front.
  for (const auto& [key, value] : whole.items())
    if (!o.contains(key)) o[key] = value;
  return o;
}

Result<MhlVerifyResult> verify_mhl_file(const fs::path& mhl_path, const fs::path& base_dir,
                                        const MhlVerifyProgress& progress, const std::atomic<bool>* cancel) {
  auto bytes = base::read_bounded(mhl_path, {kMaxHashListBytes});
  if (!bytes) return fail(AppError::Mhl("Failed to read MHL file: {}", bytes.error().message()));
  if (!base::is_valid_utf8(*bytes)) return fail(AppError::Mhl("Failed to read MHL file: stream did not contain valid UTF-8"));
  pugi::xml_document doc;
  if (auto parsed = parse_xml(doc, *bytes); !parsed)
    return fail(AppError::Mhl("Failed to parse MHL XML: {}", parsed.error().detail()));
  const auto root = doc.document_element();
  const std::string_view root_name = local_name(root);
  if (root_name != "mhl" && root_name != "hashlist")
    return fail(AppError::Mhl("Unknown MHL root element: {}", root_name));

  std::vector<MhlEntry> entries;
  // Counts hash elements whether usable or not, so that the errors below can tell an empty list
  // from one whose entries are all unusable.
  std::size_t candidates = 0;
  auto take = [&](const pugi::xml_node& hash) {
    ++candidates;
    if (auto e = read_entry(hash)) entries.push_back(std::move(*e));
  };
  if (root_name == "hashlist") {
    for_each_element_below(root, [&](const pugi::xml_node& el) {
      if (local_name(el) == "hash") take(el);
    });
  } else {
    // Every <hash> below any <hashes>, each taken once even when <hashes> nest.
    for_each_element_below(root, [&](const pugi::xml_node& el) {
      if (local_name(el) != "hash") return;
      for (auto p = el.parent(); p; p = p.parent())
        if (p.type() == pugi::node_element && local_name(p) == "hashes") {
          take(el);
          break;
        }
    });
  }
  // A list of no files, or hash entries of which none can be checked (an ASC MHL file, unknown
  // hash names), would otherwise pass as a verification of nothing.
  if (candidates == 0)
    return fail(AppError::Mhl("No files to verify: {} lists no hash entries", base::path_to_utf8_lossy(mhl_path)));
  if (entries.empty())
    return fail(
        AppError::Mhl("No verifiable entries in {}: none of its {} hash entries names a file with an md5, "
                      "sha256 or xxh128 hash",
                      base::path_to_utf8_lossy(mhl_path), candidates));

  MhlVerifyResult result;
  result.mhl_path = base::path_to_utf8_lossy(mhl_path);
  // Counts usable entries only. Each of them then raises exactly one of verified, mismatches,
  // missing or the length of errors, so in a finished run those four add up to this number.
  result.total_files = entries.size();
  std::error_code ec;
  const fs::path canonical_base = fs::weakly_canonical(base_dir, ec);
  std::uint64_t done = 0;
  const auto cancelled = [] { return fail(AppError::Cancelled("MHL verification cancelled")); };
  for (const auto& e : entries) {
    if (cancel && cancel->load()) return cancelled();
    const auto& [algorithm, expected] = e.hashes.front();
    MhlFileResult fr;
    fr.file_path = e.file;
    fr.expected_hash = expected;
    fr.algorithm = std::string(base::hash_algorithm_name(algorithm));
    EntryCheck check = check_entry(e, base_dir, canonical_base, cancel);
    if (check.error && check.error->is_cancelled()) return cancelled();
    fr.status = check.status;
    switch (check.status) {
      case MhlFileStatus::Missing:
        ++result.missing;
        fr.error = "File not found";
        break;
      case MhlFileStatus::Error: {
        const std::string shown = check.error->message();
        result.errors.push_back(e.file + ": " + shown);
        fr.error = shown;
        break;
      }
      case MhlFileStatus::Fail:
        ++result.mismatches;
        fr.actual_hash = std::move(check.actual_hash);
        fr.error = std::move(check.mismatch);
        break;
      case MhlFileStatus::Pass:
        ++result.verified;
        fr.actual_hash = std::move(check.actual_hash);
        break;
    }
    result.file_results.push_back(std::move(fr));
    if (progress) progress(++done, entries.size());
  }
  result.unlisted = unlisted_files(base_dir, mhl_path, entries);
  return result;
}

Result<ojson> run_mhl_verify_job(const json& payload, const std::function<void(double)>& progress,
                                 const std::atomic<bool>* cancel) {
  auto text_of = [&](const char* key) -> Result<std::string> {
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string())
      return fail(AppError::Mhl("mhl_verify payload needs the text \"{}\"", key));
    return payload[key].get<std::string>();
  };
  HOLVEX_TRY(const std::string mhl_text, text_of("mhl_path"));
  HOLVEX_TRY(const std::string base_text, text_of("base_dir"));
  // Payload paths come from outside: the same checks as the verify_mhl command.
  HOLVEX_TRY(const fs::path mhl_path, base::resolve_user_path(mhl_text));
  HOLVEX_TRY(const fs::path base_dir, base::resolve_user_path(base_text));
  // Files that fail still give a successful Result, with "passed" false. An early return here
  // means that the list could not be used or the run was cancelled.
  HOLVEX_TRY(const MhlVerifyResult result,
             verify_mhl_file(mhl_path, base_dir, [&](std::uint64_t done, std::uint64_t total) {
               if (progress && total > 0) progress(100.0 * static_cast<double>(done) / static_cast<double>(total));
             }, cancel));
  return mhl_verify_job_result(result);
}

}  // namespace holvex::mhl
