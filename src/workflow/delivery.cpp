// The two step kinds that move files: delivery into a folder and recorded cloud uploads.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/hash.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "workflow/steps.hpp"

namespace holvex::workflow {

namespace fs = std::filesystem;

namespace {

auto log() { return base::log::logger("holvex_lib::workflow::steps"); }

// A missing key, a value of another type and a config that is no object all give nullopt, so the
// default a caller passes to value_or covers each of these cases. A number under "dest_path"
// therefore counts as not given.
std::optional<std::string> text_member(const json& cfg, const char* key) {
  if (!cfg.is_object()) return std::nullopt;
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a real JSON boolean counts: "verify_checksum": "false", written as a string, yields the
// fallback, which is true for the callers here.
bool bool_member(const json& cfg, const char* key, bool fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Reads the same key from a step's config and from a run's trigger context. A missing key gives an
// empty list, which the step runners take as "names no files" rather than as an error.
std::vector<std::string> source_paths(const json& cfg) {
  if (!cfg.is_object()) return {};
  auto it = cfg.find("source_paths");
  if (it == cfg.end()) return {};
  return collect_json_strings(*it);
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again and the loop ends. Replacing "{date}" at position 2 with ten
// characters resumes at 12. The searched text must not be empty, since an empty one matches at
// every position.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
    s.replace(pos, what.size(), with);
}

// A file that cannot be hashed comes back as an error, not as an empty digest, so the caller can
// tell it from a mismatch.
Result<std::string> sha256_of(const fs::path& p) {
  const base::HashAlgorithm algos[] = {base::HashAlgorithm::Sha256};
  HOLVEX_TRY(auto hashes, base::hash_file(p, algos));
  return hashes.front().hex;
}

}  // namespace

// Fills the placeholders from the path text alone, without touching the disk. Pattern
// "{card_name}/{clip_name}", prefix "media//" and source "/cards/A001/c7.mov" give
// "media/A001/c7": the card name is the parent folder's name, the clip name the file name without
// its last extension.
std::string upload_key(std::string_view pattern, std::string_view prefix, std::string_view source_path,
                       std::string_view date) {
  const fs::path p{std::string(source_path)};
  const auto file_name = base::path_to_utf8_lossy(p.filename());
  const auto card_name = base::path_to_utf8_lossy(p.parent_path().filename());
  const auto clip_name = p.has_filename() ? base::path_to_utf8_lossy(p.stem()) : std::string();
  std::string key(pattern);
  // Each placeholder may occur several times or not at all; a name other than these four stays in
  // the key as written.
  replace_all(key, "{date}", date);
  replace_all(key, "{filename}", file_name);
  replace_all(key, "{card_name}", card_name);
  replace_all(key, "{clip_name}", clip_name);
  if (!prefix.empty()) {
    std::string_view trimmed = prefix;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    key = std::string(trimmed) + "/" + key;
  }
  return key;
}

namespace {

// The "source_paths" a run's trigger context names (a start by hand or by a caller that says
// which files the run is for).
Result<std::vector<std::string>> trigger_source_paths(const StepServices& services, std::string_view execution_id) {
  // Without a run or a database there is nothing to look up; the empty list lets the caller report
  // that there are no files.
  if (execution_id.empty() || !services.db) return std::vector<std::string>();
  // load_execution needs the database lock, which with() holds for this one read. A failed read
  // ends the step, while a missing row or context just means no files.
  HOLVEX_TRY(auto run, services.db->with([&](db::Connection& c) { return load_execution(c, execution_id); }));
  if (!run || !run->trigger_context) return std::vector<std::string>();
  auto context = base::parse_json_text(*run->trigger_context, AppError::Kind::Workflow);
  if (!context) return std::vector<std::string>();
  // Auto-triggered runs store just a card_id and cron runs just a cron_expression, so both end up
  // with an empty list here and their steps have to name their own files.
  return source_paths(context->value);
}

}  // namespace

// Each file is copied to a partial name, optionally verified, then renamed into place. A file that
// fails is logged and the loop goes on; the step fails at the end if one is missing, and the files
// already delivered stay in the folder.
Result<StepOutcome> run_file_delivery_step(const StepServices& services, const WorkflowStep& step,
                                           const json& config, std::string_view execution_id) {
  // Handed over before the destination check, because an upload needs a provider and no
  // destination folder.
  if (text_member(config, "dest_type") == "s3") return run_s3_upload_step(services, step, config, execution_id);
  std::string dest = text_member(config, "destination_path").value_or(text_member(config, "dest_path").value_or(""));
  const bool verify = bool_member(config, "verify_checksum", true);
  auto sources = source_paths(config);
  if (dest.empty())
    return fail(AppError::Workflow("FileDelivery step '{}': dest_path not specified in config", step.name));
  // A step that names no files delivers those its run was started for, if any.
  if (sources.empty()) {
    HOLVEX_TRY(sources, trigger_source_paths(services, execution_id));
  }
  // filename() is empty for a path ending in a separator but returns "." and ".." as names, so
  // those two need their own test.
  const auto names_a_file = [](const std::string& p) {
    const auto name = fs::path(p).filename();
    return !name.empty() && name != "." && name != "..";
  };
  if (sources.empty())
    return fail(AppError::Workflow("No files to deliver: the step names no source files"));
  // Both source checks come before the destination folder is created, so a refused step leaves no
  // new folder behind. A mixed list passes here, and its nameless entries count as missing below.
  if (std::none_of(sources.begin(), sources.end(), names_a_file))
    return fail(AppError::Workflow("No files to deliver: none of the step's source paths names a file"));
  const fs::path dest_dir{dest};
  std::error_code ec;
  // If the existence check itself fails it reads as false, and create_directories then reports the
  // actual error.
  if (!fs::exists(dest_dir, ec)) {
    fs::create_directories(dest_dir, ec);
    if (ec) return fail(AppError::Io("FileDelivery: failed to create dest dir '{}': {}", dest, ec.message()));
  }

  json checksums = json::object();
  json delivered = json::array();
  std::set<std::string> names_delivered;
  std::size_t attempted = 0;
  for (const auto& source : sources) {
    const fs::path src{source};
    const auto name = src.filename();
    // Counted before the checks that skip a source, so skipped ones count as not delivered: three
    // sources of which two share a name end as "1 of 3 files not delivered".
    ++attempted;
    // A folder ("A001/") or "..": there is no file of that name to deliver.
    if (!names_a_file(source)) {
      log()->error("FileDelivery: skipped {}: it names no file", source);
      continue;
    }
    const auto name_text = base::path_to_utf8_lossy(name);
    const fs::path final_path = dest_dir / name;
    // Its own unfinished file: another run delivering the same name here at the same time
    // keeps its copy, and each rename puts a whole file in place.
    fs::path partial = final_path;
    // Gives a name such as "c7.mov.1a2b3c4d.partial" in the destination folder itself, so the
    // rename stays within one directory.
    partial += "." + base::uuid_v4().substr(0, 8) + ".partial";
    // A second source of the same name would silently replace the first delivery.
    if (names_delivered.contains(name_text)) {
      log()->error("FileDelivery: skipped {}: a file named '{}' was already delivered to {}", source, name_text, dest);
      continue;
    }
    fs::copy_file(src, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      log()->error("FileDelivery: failed to copy {} -> {}: {}", source, partial.string(), ec.message());
      continue;
    }
    if (verify) {
      // Both files are read from disk after the copy. The digests are compared only when both
      // reads succeeded, and the logged reason names the source's error first.
      auto want = sha256_of(src);
      auto got = sha256_of(partial);
      if (!want || !got || *want != *got) {
        const auto why = !want ? want.error().message() : !got ? got.error().message() : "checksum mismatch";
        log()->error("FileDelivery: copy of {} failed verification: {}", source, why);
        fs::remove(partial, ec);
        continue;
      }
      // Noted before the rename, so the failure branch there has to take it out again. With
      // verification off the object stays empty.
      checksums[name_text] = *got;
    }
    // rename() replaces an existing final file in one step, so a failure keeps the old one.
    fs::rename(partial, final_path, ec);
    if (ec) {
      log()->error("FileDelivery: failed to finalize {} -> {}: {}", partial.string(), final_path.string(),
                   ec.message());
      checksums.erase(name_text);
      continue;
    }
    // Recorded only after the rename, so when the first source of a name fails, a later one of the
    // same name is still tried.
    names_delivered.insert(name_text);
    log()->info("FileDelivery: copied {} -> {}", source, final_path.string());
    delivered.push_back(base::path_to_utf8_lossy(final_path));
  }
  const std::size_t missing = attempted - delivered.size();
  if (missing > 0)
    return fail(
        AppError::Workflow("FileDelivery step '{}': {} of {} files not delivered", step.name, missing, attempted));
  // With no job id the engine marks the step completed at once and stores this text as its result.
  return StepOutcome{std::nullopt, to_json_text(json{{"checksums", checksums},
                                                     {"delivered_files", delivered},
                                                     {"dest_path", dest},
                                                     {"status", "success"},
                                                     {"verify_checksum", verify}})};
}

// Launches the files one by one and stops at the first that is refused; uploads launched before it
// are not withdrawn here.
Result<StepOutcome> run_s3_upload_step(const StepServices& services, const WorkflowStep& step, const json& config,
                                       std::string_view execution_id) {
  const auto provider_id = text_member(config, "provider_id").value_or("");
  if (provider_id.empty())
    return fail(AppError::Workflow("S3Upload step '{}': provider_id not specified in config", step.name));
  const auto pattern = text_member(config, "s3_key_pattern").value_or("{filename}");
  const bool with_metadata = bool_member(config, "include_metadata", true);
  const bool with_mhl = bool_member(config, "include_mhl", true);
  auto sources = source_paths(config);

  std::optional<UploadTarget> target;
  if (services.cloud.provider) {
    // The provider lookup runs under the database lock; the launches below run after it is
    // released.
    HOLVEX_TRY(target, services.db->with([&](db::Connection& c) { return services.cloud.provider(c, provider_id); }));
  }
  if (!target)
    return fail(AppError::Workflow("S3Upload step '{}': cloud provider '{}' not found", step.name, provider_id));
  if (!services.cloud.launch) return fail(AppError::Internal("Cloud storage is not available"));
  // As for a delivery: nothing to upload is no upload.
  if (sources.empty()) {
    HOLVEX_TRY(sources, trigger_source_paths(services, execution_id));
  }
  if (sources.empty()) return fail(AppError::Workflow("No files to upload: the step names no source files"));

  // Taken once, so all files of the step share one UTC date even if midnight passes during the
  // loop.
  const auto date = base::format_utc(base::Clock::now(), "%Y-%m-%d");
  json ids = json::array();
  json uploads = json::array();
  std::size_t deferred = 0;
  for (const auto& source : sources) {
    const fs::path src{source};
    UploadRequest up;
    up.provider_id = provider_id;
    up.local_path = source;
    up.s3_key = upload_key(pattern, target->prefix, source, date);
    up.bucket = target->bucket;
    std::error_code ec;
    const auto size = fs::file_size(src, ec);
    // An unreadable size is passed on as 0 and does not fail the step here; the launch decides
    // what becomes of the file.
    up.file_size = ec ? 0 : size;
    if (with_metadata) {
      // The card and clip names are derived as in upload_key, so a change to one belongs in both.
      up.metadata_json = to_json_text(ojson{
          {"card_name", base::path_to_utf8_lossy(src.parent_path().filename())},
          {"clip_name", src.has_filename() ? base::path_to_utf8_lossy(src.stem()) : std::string()},
          {"source_path", source},
          {"workflow_step", step.name}});
    }
    if (with_mhl) {
      fs::path mhl = src;
      // Looks beside the source: "/cards/A001/c7.mov" pairs with "/cards/A001/c7.mhl". Without
      // such a file mhl_path stays unset.
      mhl.replace_extension("mhl");
      if (fs::exists(mhl, ec)) up.mhl_path = base::path_to_utf8_lossy(mhl);
    }
    auto launched = services.cloud.launch(up);
    if (!launched)
      return fail(AppError::Workflow("S3Upload step '{}': {} was not uploaded: {}", step.name, source,
                                     launched.error().message()));
    const auto& id = launched->id;
    if (launched->deferred) {
      ++deferred;
      log()->info("S3Upload step '{}': deferred upload {} for '{}' -> s3://{}/{} until the storage answers", step.name,
                  id, source, up.bucket, up.s3_key);
    } else {
      log()->info("S3Upload step '{}': queued upload {} for '{}' -> s3://{}/{}", step.name, id, source, up.bucket,
                  up.s3_key);
    }
    // Deferred uploads are listed too, so files_queued is the total: three sources with one
    // deferred give files_queued 3, files_deferred 1 and the overall status "deferred".
    ids.push_back(id);
    uploads.push_back(json{{"s3_key", up.s3_key},
                           {"source_path", source},
                           {"status", launched->deferred ? "deferred" : "queued"},
                           {"upload_id", id}});
  }
  // The uploads are queued or deferred, not done: the result says which.
  return StepOutcome{std::nullopt, to_json_text(json{{"files_deferred", deferred},
                                                     {"files_queued", ids.size()},
                                                     {"provider_id", provider_id},
                                                     {"status", deferred > 0 ? "deferred" : "queued"},
                                                     {"upload_ids", ids},
                                                     {"uploads", uploads}})};
}

}  // namespace holvex::workflow
