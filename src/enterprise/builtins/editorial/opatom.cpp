/*
 * Turns the clips of an editorial package into Op-Atom MXF files with ffmpeg, one picture file and
 * the sound files per clip, and writes a manifest with their checksums. Each clip is probed first,
 * because the probe decides its timing, its sound files and so the names that must be free.
 * Finished files collect in one list, which feeds the manifest and also tells what to remove when
 * the export is abandoned. A conversion that exits with an error costs its clip or channel and the
 * loop goes on, while a program that cannot be run ends the export.
 */
#include <system_error>

#include "base/deadlines.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/editorial/aaf_spec.hpp"
#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/builtins/editorial/file_names.hpp"
#include "enterprise/builtins/editorial/opatom_args.hpp"

namespace holvex::enterprise::editorial {

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) { return base::path_to_utf8_lossy(p); }

// A conversion that failed leaves no broken MXF behind: the name was free before it ran.
void remove_failed_output(const fs::path& output) {
  // With an error code the removal does not throw, and a file that ffmpeg never created is no
  // error.
  std::error_code ec;
  fs::remove(output, ec);
}

// Prefers what the program wrote. With nothing on its error output the exit code stands in, such
// as "exit 1", and a missing code means that a signal ended it.
std::string failure_text(const CommandOutput& out, std::size_t lines) {
  const std::string last = last_error_lines(out.stderr_text, lines);
  if (!last.empty()) return last;
  return out.exit_code ? "exit " + std::to_string(*out.exit_code) : std::string("ended by a signal");
}

// The path is kept beside the JSON because the text in the JSON is a lossy UTF-8 form, which may
// not lead back to the file. Hashing and removal use `path`, the manifest uses `file`.
struct Entry {
  json file;      // the output entry
  fs::path path;  // the file it names
};

}  // namespace

Result<ConnectorJobResult> execute_opatom_export(std::string_view connector_key, const json& payload,
                                                 const IntegrationConnectorConfig* connector,
                                                 const IntegrationProfileConfig* profile) {
  HOLVEX_TRY(const EditorialPackageRequest request, read_editorial_payload(payload));
  // Null where there is no profile or connector; the settings readers choose between the two.
  const json* profile_payload = profile ? &profile->payload : nullptr;
  const json* connector_config = connector ? &connector->config : nullptr;
  OpAtomProfileSettings settings = read_opatom_settings(profile_payload, connector_config);
  // The request's choice counts just where the stored settings make none: a video_copy set in the
  // profile or connector wins.
  if (request.video_copy && !sets_video_copy(profile_payload, connector_config))
    settings.video_copy = *request.video_copy;
  HOLVEX_TRY(const std::vector<ResolvedClipAsset> assets, collect_editorial_assets(request, true));
  if (assets.empty()) return fail(AppError::Workflow("Op-Atom MXF export requires at least one asset"));

  const fs::path output_dir = resolve_output_dir(request, connector);
  // The stamp counts whole seconds, so two exports begun in the same second share it and the
  // suffix tells them apart.
  const std::string stamp = base::format_utc(base::Clock::now(), "%Y%m%dT%H%M%SZ");
  // The flat folder and the manifest share their name; both must be free.
  const std::string suffix = free_suffix([&](std::string_view s) {
    std::vector<fs::path> names = {output_dir / ("opatom_" + stamp + std::string(s) + ".manifest.json")};
    // In the NEXIS layout the folder is shared and expected to exist, so the manifest's name alone
    // decides the suffix.
    if (!settings.nexis_directory_layout) names.push_back(output_dir / ("opatom_" + stamp + std::string(s)));
    return names;
  });
  // The NEXIS path takes neither stamp nor suffix: successive exports put their files into the
  // same folder, and clip names are kept apart further down.
  const fs::path folder = settings.nexis_directory_layout ? output_dir / "Avid MediaFiles" / "MXF" / "1"
                                                          : output_dir / ("opatom_" + stamp + suffix);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Both are tested, so a path that reports no error and still is no folder fails here and not in
  // ffmpeg.
  if (ec || !base::is_dir(folder)) {
    const std::string reason = ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
    if (settings.nexis_directory_layout)
      return fail(AppError::Workflow("failed to create NEXIS directory {}: {}", text_of(folder), reason));
    return fail(AppError::Workflow("failed to create Op-Atom output directory {}: {}", text_of(folder), reason));
  }

  // Both programs are found before the first clip, so a missing one fails the export before any
  // conversion has run.
  HOLVEX_TRY(const fs::path ffmpeg, locate_command(settings.ffmpeg_command.value_or("ffmpeg")));
  HOLVEX_TRY(const fs::path ffprobe, locate_command(settings.ffprobe_command.value_or("ffprobe")));

  std::vector<Entry> entries;
  std::vector<std::string> failures;
  std::vector<std::string> without_media, missing_audio;
  // A program that could not run, a cancel or the time limit ends the whole export: nothing
  // this run wrote is left without its manifest.
  auto abandon = [&](const AppError& error, const fs::path& current) -> Result<ConnectorJobResult> {
    // `current` is the file being written, which is not in `entries` yet because a file is added
    // there after its conversion succeeded.
    std::vector<fs::path> made{current};
    for (const auto& e : entries) made.push_back(e.path);
    // The flat folder belongs to this run and goes too, after the files in it. The NEXIS folder
    // may hold other exports' media and is not listed.
    if (!settings.nexis_directory_layout) made.push_back(folder);
    remove_partial_outputs(made);
    return fail(error);
  };
  // A conversion is media work, as a processing job's: no time limit where the job's cancel
  // can end it, the hand-off's where nothing can. The probe answers within the media probe's.
  const bool cancellable = action_cancel_flag() != nullptr;
  // The result has two levels: an error means the program did not run to its end, and callers
  // abandon the export; a nonzero exit code is a normal answer that they handle for the clip.
  auto run = [&](const fs::path& program, std::vector<std::string> args) {
    CommandSpec spec{program, std::move(args), {}};
    spec.time_limit = cancellable ? std::chrono::seconds{0} : base::deadlines::kHandOff;
    spec.what = "Op-Atom export";
    spec.deadline_name = "the hand-off deadline";
    return run_external_command(spec);
  };
  auto probe_source = [&](const fs::path& program, std::vector<std::string> args) {
    CommandSpec spec{program, std::move(args), {}};
    spec.time_limit = base::deadlines::kMediaProbe;
    spec.what = "Op-Atom export";
    spec.deadline_name = "the media probe deadline";
    return run_external_command(spec);
  };
  // Sound without a rate of its own is counted at the package's picture rate.
  std::optional<RationalRate> package_rate;
  for (const auto& a : assets)
    if (!package_rate && has_picture(a) && a.frame_rate && *a.frame_rate > 0)
      package_rate = fcpxml_rational_rate(*a.frame_rate);
  for (const auto& asset : assets) {
    const std::string& media = media_path(asset);
    auto probe_run = probe_source(ffprobe, opatom_probe_args(media));
    // Nothing is being written for this clip yet, so there is no current file to pass.
    if (!probe_run) return abandon(probe_run.error(), {});
    const CommandOutput& probe = *probe_run;
    // A failed probe or an unreadable answer is no error: `source` stays empty, the channel list
    // too, and the clip goes on with the package's word about its picture.
    const std::optional<OpAtomSource> source =
        probe.exit_code == 0 ? read_opatom_probe(probe.stdout_text) : std::nullopt;
    const std::vector<unsigned> channels = source ? source->stream_channels : std::vector<unsigned>{};
    // Without the probe's word the package's stands; a file with no picture gets none.
    const bool picture = has_picture(asset) && (!source || source->picture);
    const OpAtomTiming timing = opatom_timing(asset, source, package_rate);

    // Camera names repeat across cards and the shared-storage folder is shared: a clip whose
    // names are taken moves on to "_2", "_3" ... with all its files.
    const std::string base_stem = path_stem(media);
    // The name check needs `picture` and `channels`, as they decide which files the clip will
    // have. Files made earlier in this run count as taken, so two clips with the stem A001 become
    // "A001" and "A001_2".
    const std::string stem = base_stem + free_suffix([&](std::string_view s) {
                               return opatom_clip_paths(settings, picture, channels, folder, base_stem + std::string(s));
                             });

    if (!picture && channels.empty()) {
      failures.push_back("no picture or sound found in " + stem);
      without_media.push_back(stem);
      continue;
    }
    // Sound alone has no picture file: its channels are its media.
    if (picture) {
      const fs::path video = opatom_video_path(folder, stem);
      auto video_run = run(ffmpeg, opatom_video_args(media, settings, timing, video));
      if (!video_run) return abandon(video_run.error(), video);
      CommandOutput v = *video_run;
      // A second try makes sense after a stream copy alone; a failed transcode would fail the same
      // way again.
      if (v.exit_code != 0 && settings.video_copy) {
        // Many sources (H.264, some DNxHD) cannot be copied into Op-Atom: make the picture again.
        remove_failed_output(video);
        // Kept before `v` is replaced by the second run, so the note can still say why the copy
        // failed.
        const std::string copy_failure = failure_text(v, 3);
        OpAtomProfileSettings transcode = settings;
        transcode.video_copy = false;
        auto again = run(ffmpeg, opatom_video_args(media, transcode, timing, video));
        if (!again) return abandon(again.error(), video);
        v = *again;
        // This goes into the diagnostics as a note. The clip has its picture, so it does not count
        // against the export's success.
        if (v.exit_code == 0)
          failures.push_back("video of " + stem + " transcoded to DNxHR HQ: stream copy failed: " + copy_failure);
      }
      if (v.exit_code != 0) {
        remove_failed_output(video);
        failures.push_back("video MXF failed for " + stem + ": " + failure_text(v, 3));
        without_media.push_back(stem);
        // Leaves out the clip's sound as well: without the picture file no audio is converted for
        // it.
        continue;
      }
      entries.push_back({json{{"clip", stem}, {"path", text_of(video)}, {"type", "video"}}, video});
    }

    std::size_t made_audio = 0;
    for (const auto& audio : opatom_audio_files(media, settings, channels, timing, folder, stem)) {
      auto audio_run = run(ffmpeg, audio.args);
      if (!audio_run) return abandon(audio_run.error(), audio.output);
      const CommandOutput& a = *audio_run;
      if (a.exit_code != 0) {
        remove_failed_output(audio.output);
        failures.push_back(audio.channel ? "audio MXF ch" + std::to_string(*audio.channel) + " failed for " + stem +
                                               ": " + failure_text(a, 2)
                                         : "audio MXF failed for " + stem + ": " + failure_text(a, 2));
        // Clips are handled one after another, so comparing with the last name is enough to list a
        // clip once however many of its channels fail.
        if (missing_audio.empty() || missing_audio.back() != stem) missing_audio.push_back(stem);
        // The clip's other channels are still tried, and those that succeed stay in the export.
        continue;
      }
      json file{{"clip", stem}, {"path", text_of(audio.output)}, {"type", "audio"}};
      if (audio.channel) file["channel"] = *audio.channel;
      entries.push_back({std::move(file), audio.output});
      ++made_audio;
    }
    // A sound-only clip that lost all its channels has no media at all, so it stands in both
    // lists. A clip with a picture stands in `missing_audio` alone.
    if (!picture && made_audio == 0) without_media.push_back(stem);
  }
  if (entries.empty()) return fail(AppError::Workflow("Op-Atom MXF export produced no output files"));

  json files = json::array(), checksums = json::array();
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    auto digest = hash_file_sha256(e.path);
    std::error_code size_ec;
    const auto size = fs::file_size(e.path, size_ec);
    // On an error file_size returns the largest value of its type, which would wrap the total; 0
    // leaves the sum of the other files intact.
    const std::uint64_t bytes = size_ec ? 0 : size;
    total += bytes;
    checksums.push_back(json{{"path", e.file["path"]}, {"sha256", digest ? *digest : ""}, {"size_bytes", bytes}});
    files.push_back(e.file);
  }
  const json summary{{"files", checksums}, {"total_bytes", total}};
  // Stamp and suffix are those checked at the start. The manifest lies in the output folder
  // itself, beside the media folder and not in it.
  const fs::path manifest_path = output_dir / ("opatom_" + stamp + suffix + ".manifest.json");
  const json manifest{{"checksum_summary", summary},           {"connector_key", std::string(connector_key)},
                      {"created_at", base::now_utc_rfc3339()}, {"files", files},
                      {"job_type", "editorial_export"},        {"nexis_layout", settings.nexis_directory_layout},
                      {"output_root", text_of(folder)}};
  // Written after the last conversion and hash, so a manifest on disk lists finished files.
  HOLVEX_TRY_VOID(serialize_json_payload(manifest_path, manifest));

  ConnectorJobResult result;
  // A clip left without its picture is an export not done, whatever the others made.
  result.success = without_media.empty() && missing_audio.empty();
  result.connector_key = std::string(connector_key);
  result.job_type = "editorial_export";
  result.output_path = text_of(folder);
  result.manifest_path = text_of(manifest_path);
  result.checksum_summary = summary;
  // Counts files, not clips: a clip with a picture and two separate channels adds 3.
  result.diagnostics.push_back("Op-Atom MXF: " + std::to_string(entries.size()) + " files generated");
  // Holds the notes on transcoded pictures as well as the real failures, in clip order.
  result.diagnostics.insert(result.diagnostics.end(), failures.begin(), failures.end());
  if (!without_media.empty()) {
    std::string names;
    for (const auto& n : without_media) names += (names.empty() ? "" : ", ") + n;
    result.diagnostics.push_back("Op-Atom MXF: no media made for " + std::to_string(without_media.size()) + " of " +
                                 std::to_string(assets.size()) + " clips: " + names);
  }
  if (!missing_audio.empty()) {
    std::string names;
    for (const auto& n : missing_audio) names += (names.empty() ? "" : ", ") + n;
    result.diagnostics.push_back("Op-Atom MXF: audio missing for " + names);
  }
  result.details = json{{"file_count", entries.size()}, {"format", "opatom_mxf"}};
  // These keys appear just when there is something to list, so a reader must not expect them in a
  // full success.
  if (!without_media.empty()) result.details["clips_without_media"] = without_media;
  if (!missing_audio.empty()) result.details["clips_missing_audio"] = missing_audio;
  return result;
}

}  // namespace holvex::enterprise::editorial
