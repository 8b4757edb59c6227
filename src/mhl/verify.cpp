#include "mhl/verify.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/file_io.hpp"
#include "mhl/simple.hpp"
#include "mhl/xml.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;
using base::HashAlgorithm;

namespace {

struct MhlEntry {
  std::string file;
  std::vector<std::pair<HashAlgorithm, std::string>> hashes;
};

std::string_view status_text(MhlFileStatus s) {
  switch (s) {
    case MhlFileStatus::Pass: return "pass";
    case MhlFileStatus::Fail: return "fail";
    case MhlFileStatus::Missing: return "missing";
    case MhlFileStatus::Error: return "error";
  }
  return "error";
}

// Reads one candidate <hash>; nothing when it names no file or carries no known hash.
std::optional<MhlEntry> read_entry(const pugi::xml_node& hash) {
  MhlEntry e;
  for_each_element_below(hash, [&](const pugi::xml_node& el) {
    const std::string_view name = local_name(el);
    if (name == "file") {
      e.file = first_text(el).value_or("");
    } else if (auto alg = hash_algorithm_from_text(name)) {
      if (auto text = first_text(el)) e.hashes.emplace_back(*alg, *text);
    }
  });
  if (e.file.empty() || e.hashes.empty()) return std::nullopt;
  return e;
}

}  // namespace

ojson mhl_verify_result_to_json(const MhlVerifyResult& r) {
  ojson files = ojson::array();
  for (const auto& f : r.file_results) {
    ojson o = ojson::object();
    o["file_path"] = f.file_path;
    o["status"] = status_text(f.status);
    o["expected_hash"] = json_opt(f.expected_hash);
    o["actual_hash"] = json_opt(f.actual_hash);
    o["algorithm"] = f.algorithm;
    o["error"] = json_opt(f.error);
    files.push_back(std::move(o));
  }
  ojson o = ojson::object();
  o["mhl_path"] = r.mhl_path;
  o["total_files"] = r.total_files;
  o["verified"] = r.verified;
  o["mismatches"] = r.mismatches;
  o["missing"] = r.missing;
  o["errors"] = r.errors;
  o["file_results"] = std::move(files);
  return o;
}

Result<MhlVerifyResult> verify_mhl_file(const fs::path& mhl_path, const fs::path& base_dir,
                                        const MhlVerifyProgress& progress) {
  auto bytes = read_whole_file(mhl_path);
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
  // Hash entries of which none can be checked (an ASC MHL file, unknown hash names) would
  // otherwise pass as a verification of nothing.
  if (candidates > 0 && entries.empty())
    return fail(
        AppError::Mhl("No verifiable entries in {}: none of its {} hash entries names a file with an md5, "
                      "sha256 or xxh128 hash",
                      base::path_to_utf8_lossy(mhl_path), candidates));

  MhlVerifyResult result;
  result.mhl_path = base::path_to_utf8_lossy(mhl_path);
  result.total_files = entries.size();
  std::uint64_t done = 0;
  for (const auto& e : entries) {
    const auto& [algorithm, expected] = e.hashes.front();
    MhlFileResult fr;
    fr.file_path = e.file;
    fr.expected_hash = expected;
    fr.algorithm = std::string(base::hash_algorithm_name(algorithm));
    const fs::path path = base_dir / fs::path(e.file);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      ++result.missing;
      fr.status = MhlFileStatus::Missing;
      fr.error = "File not found";
    } else {
      const HashAlgorithm one[] = {algorithm};
      auto hashed = base::hash_file(path, one, [](std::uint64_t) {});
      if (!hashed) {
        const std::string shown = hashed.error().message();
        result.errors.push_back(e.file + ": " + shown);
        fr.status = MhlFileStatus::Error;
        fr.error = shown;
      } else {
        fr.actual_hash = hashed->front().hex;
        if (*fr.actual_hash == expected) {
          ++result.verified;
          fr.status = MhlFileStatus::Pass;
        } else {
          ++result.mismatches;
          fr.status = MhlFileStatus::Fail;
          fr.error = "Hash mismatch";
        }
      }
    }
    result.file_results.push_back(std::move(fr));
    if (progress) progress(++done, entries.size());
  }
  return result;
}

Result<ojson> run_mhl_verify_job(const json& payload, const std::function<void(double)>& progress) {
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
  HOLVEX_TRY(const MhlVerifyResult result,
             verify_mhl_file(mhl_path, base_dir, [&](std::uint64_t done, std::uint64_t total) {
               if (progress && total > 0) progress(100.0 * static_cast<double>(done) / static_cast<double>(total));
             }));
  return mhl_verify_result_to_json(result);
}

}  // namespace holvex::mhl
