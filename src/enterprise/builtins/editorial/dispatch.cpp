/*
 * Runs an editorial export from payload to job result. run_editorial_export reads the request,
 * settles folder and settings, and collects the assets; AAF and Op-Atom packages are then handed
 * to their own exports. For the other formats it measures sound without a length, renders the
 * documents in memory, claims free file names and writes each document followed by its manifest.
 * Rendering comes before claiming, so a refused package leaves no files, only the folder.
 */
#include <cmath>
#include <system_error>

#include "base/deadlines.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/builtins/editorial/file_names.hpp"
#include "enterprise/builtins/editorial/settings.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace fs = std::filesystem;

namespace {

// A profile that parses is used whole, and the request's sequence name and format hint are then
// not read here. Without one, or when it does not parse, the format comes from the request's hint
// and failing that from the connector key.
EditorialProfileSettings settle_settings(std::string_view connector_key, const EditorialPackageRequest& request,
                                         const IntegrationProfileConfig* profile) {
  if (profile)
    if (auto read = parse_editorial_profile(profile->payload)) return *read;
  EditorialProfileSettings inferred;
  inferred.sequence_name = request.sequence_name;
  inferred.format = format_from_profile_hint(request.profile).value_or(format_from_connector_key(connector_key));
  return inferred;
}

// Connector and mapping may be null. Only the ALE takes the mapping and only Resolve takes the
// connector's config.
Result<RenderedExport> render(EditorialExportFormat format, const EditorialPackageRequest& request,
                              const std::vector<ResolvedClipAsset>& assets, const EditorialProfileSettings& settings,
                              const IntegrationConnectorConfig* connector, const IntegrationMappingConfig* mapping) {
  switch (format) {
    case EditorialExportFormat::Ale:
      return render_ale(request, assets, mapping ? &mapping->rules : nullptr, settings.include_subclips);
    case EditorialExportFormat::Fcpxml: return render_fcpxml(request, assets, settings);
    case EditorialExportFormat::PremiereXml: return render_premiere_xml(request, assets, settings);
    case EditorialExportFormat::Resolve:
      return render_resolve_fcpxml(request, assets, settings,
                                   read_resolve_profile_settings(connector ? &connector->config : nullptr));
    // AAF and Op-Atom packages leave run_editorial_export before this call; if one did arrive
    // here, it would be rendered as an EDL.
    case EditorialExportFormat::Edl:
    case EditorialExportFormat::Aaf:
    case EditorialExportFormat::OpAtomMxf: break;
  }
  return render_edl(request, assets, settings);
}

// The catalogue counts picture frames, so sound recorded apart comes without a length: its
// file says how long it lasts, in frames of the clock the lists count it on (its own rate,
// else the package's first picture's), rounded up so that the sound is held whole. A file
// the probe cannot read keeps no length, and the lists leave it out, saying so.
void time_sound_from_files(std::vector<ResolvedClipAsset>& assets) {
  // The first picture with a usable rate lends its clock to sound that has no rate of its own.
  const ResolvedClipAsset* picture = nullptr;
  for (const auto& a : assets)
    if (!picture && has_picture(a) && a.frame_rate && *a.frame_rate > 0) picture = &a;
  std::optional<std::filesystem::path> ffprobe;
  for (auto& a : assets) {
    // Only sound with neither a positive length nor both timecodes is probed, so a package without
    // such sound starts no process.
    if (has_picture(a) || (a.duration_frames && *a.duration_frames > 0) || (a.timecode_in && a.timecode_out)) continue;
    // ffprobe is looked up at the first asset that needs it and then reused. When it is not found
    // the pass ends, and the remaining sound keeps no length.
    if (!ffprobe) {
      auto found = locate_command("ffprobe");
      if (!found) return;
      ffprobe = *found;
    }
    // The options make ffprobe print the bare duration without key or section lines, so the whole
    // output can be parsed as one number.
    CommandSpec spec{
        *ffprobe,
        {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", media_path(a)},
        {}};
    spec.time_limit = base::deadlines::kMediaProbe;
    spec.what = "The sound file's probe";
    spec.deadline_name = "the media probe deadline";
    auto probed = run_external_command(spec);
    // One failed probe skips only its own asset; the rest are still measured.
    if (!probed || probed->exit_code != 0) continue;
    const auto seconds = base::parse_f64(probed->stdout_text);
    // Written as !(x > 0) so that NaN is refused too. The upper bound of 1e7 seconds, about 115
    // days, also stops infinity, which could not be cast to a frame count.
    if (!seconds || !(*seconds > 0) || *seconds > 1e7) continue;
    const bool own = a.frame_rate && *a.frame_rate > 0;
    // A borrowed clock is built from the picture's rate together with its in timecode, or its out
    // timecode when there is no in.
    const ClipClock clock =
        own || !picture
            ? clip_clock(a.frame_rate, "")
            : clip_clock(picture->frame_rate, picture->timecode_in.value_or(picture->timecode_out.value_or("")));
    const double frames =
        *seconds * static_cast<double>(clock.rate.numerator) / static_cast<double>(clock.rate.denominator);
    // The small subtraction keeps floating-point noise from adding a frame: at 25 fps 10 s stays
    // 250 even if the product comes out a hair above, while 10.01 s gives 250.25 and becomes 251.
    a.duration_frames = static_cast<std::int64_t>(std::ceil(frames - 1e-6));
  }
}

}  // namespace

// The connector's text is returned as it stands, even when empty, which is why the caller maps an
// empty folder to ".". A value that is not a string is ignored.
std::string resolve_output_dir(const EditorialPackageRequest& request, const IntegrationConnectorConfig* connector) {
  if (!is_blank(request.output_dir)) return request.output_dir;
  if (connector && connector->config.is_object()) {
    const auto it = connector->config.find("output_dir");
    if (it != connector->config.end() && it->is_string()) return it->get<std::string>();
  }
  return ".";
}

Result<ConnectorJobResult> run_editorial_export(std::string_view connector_key, const json& payload,
                                                const IntegrationConnectorConfig* connector,
                                                const IntegrationProfileConfig* profile,
                                                const IntegrationMappingConfig* mapping) {
  HOLVEX_TRY(EditorialPackageRequest request, read_editorial_payload(payload));
  // Written back into the request, so whatever receives the request later sees the settled folder.
  request.output_dir = resolve_output_dir(request, connector);
  if (!request.connector_key) request.connector_key = std::string(connector_key);
  const EditorialProfileSettings settings = settle_settings(connector_key, request, profile);
  HOLVEX_TRY(const std::vector<ResolvedClipAsset> assets,
             collect_editorial_assets(request, settings.fallback_to_source));

  // An AAF that cannot be made is refused before a folder or file is written.
  if (settings.format == EditorialExportFormat::Aaf) HOLVEX_TRY_VOID(check_aaf_export_available(connector));

  // The empty text is the working folder itself.
  const fs::path folder = request.output_dir.empty() ? fs::path(".") : fs::path(request.output_dir);
  // The directory check catches a path that exists but is no folder when creation reports no
  // error; the reason is then supplied by hand, as ec holds none.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !base::is_dir(folder)) {
    const std::string reason = ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
    return fail(AppError::Workflow("Failed to create editorial output dir {}: {}", request.output_dir, reason));
  }

  if (settings.format == EditorialExportFormat::Aaf)
    return execute_aaf_export(connector_key, request, assets, folder, connector);
  if (settings.format == EditorialExportFormat::OpAtomMxf)
    return execute_opatom_export(connector_key, payload, connector, profile);

  // The probed lengths go into a copy, made after the AAF and Op-Atom hand-offs, so those exports
  // do not get them from here.
  std::vector<ResolvedClipAsset> timed = assets;
  time_sound_from_files(timed);
  HOLVEX_TRY(RenderedExport rendered, render(settings.format, request, timed, settings, connector, mapping));

  const std::string stamp = base::format_utc(base::Clock::now(), "%Y%m%dT%H%M%SZ");
  const std::string extension(format_extension(settings.format));
  // Exports within one second keep each other: the later one takes "_2", "_3" ...; an EDL
  // split into several lists names each part after that.
  auto names = [&](std::string_view suffix) {
    // Each document adds its file and then its manifest, so document i owns entries 2i and 2i + 1.
    // The write loop relies on this order.
    std::vector<fs::path> out;
    for (const auto& doc : rendered.documents) {
      const fs::path file = folder / ("editorial_" + stamp + std::string(suffix) + doc.suffix + "." + extension);
      out.push_back(file);
      out.push_back(fs::path(file.string() + ".manifest.json"));
    }
    return out;
  };
  // All names are tried under one suffix, so the parts of a split EDL share it. Calling names
  // again with the suffix gives the paths to write.
  HOLVEX_TRY(const std::string suffix, claim_free_suffix(names));
  const auto paths = names(suffix);
  // The names taken and not yet written go again when a write fails: no empty file is left.
  std::size_t kept = 0;
  // The destructor runs on every return below, including those inside the HOLVEX_TRY macros. It
  // holds references, so it sees kept as it grows, and it must be declared after paths and kept so
  // that it is destroyed before them.
  struct Unwritten {
    const std::vector<fs::path>& paths;
    const std::size_t& kept;
    ~Unwritten() {
      std::error_code ec;
      for (std::size_t i = kept; i < paths.size(); ++i) fs::remove(paths[i], ec);
    }
  } unwritten{paths, kept};

  json files = json::array();
  std::string first_file, first_manifest, first_digest;
  for (std::size_t i = 0; i < rendered.documents.size(); ++i) {
    const std::string& text = rendered.documents[i].text;
    const fs::path& file = paths[2 * i];
    const fs::path& manifest_path = paths[2 * i + 1];
    if (auto written = base::write_file_atomically(file, fs::path(file.string() + ".partial"), text); !written)
      return fail(AppError::Workflow("Failed to write editorial export file {}: {}", base::path_to_utf8_lossy(file),
                                     written.error().code.message()));
    // Taken from the text in memory, the same bytes just handed to the writer.
    const std::string digest = sha256_hex(text);
    const std::string file_text = base::path_to_utf8_lossy(file);
    const std::string manifest_text = base::path_to_utf8_lossy(manifest_path);
    const json manifest{{"asset_count", rendered.asset_count},
                        {"checksum_sha256", digest},
                        {"connector_key", std::string(connector_key)},
                        {"created_at", base::now_utc_rfc3339()},
                        {"job_type", "editorial_export"},
                        {"output_file", file_text},
                        {"size_bytes", text.size()}};
    HOLVEX_TRY_VOID(serialize_json_payload(manifest_path, manifest));
    // Moves on only once file and manifest are both written. If the manifest fails, its export
    // file is removed with it; if the second of two documents fails, kept is 2 and the first pair
    // stays.
    kept = 2 * i + 2;
    files.push_back(json{{"output_path", file_text}, {"manifest_path", manifest_text}, {"checksum", digest}});
    // The result has room for one path, manifest and checksum, so the first document fills them;
    // "output_files" in the details lists every document.
    if (i == 0) {
      first_file = file_text;
      first_manifest = manifest_text;
      first_digest = digest;
    }
  }

  ConnectorJobResult result;
  // A picked clip or subclip the file does not hold is an export not done, as for Op-Atom.
  result.success = rendered.left_out == 0;
  result.connector_key = std::string(connector_key);
  result.job_type = "editorial_export";
  result.output_path = first_file;
  result.manifest_path = first_manifest;
  result.checksum = first_digest;
  result.checksum_summary = json{{"sha256", first_digest}};
  // A fresh id for each run: exporting the same package twice gives two different ids.
  result.external_asset_id = "editorial-" + base::uuid_v4();
  result.diagnostics.push_back("Generated " + std::string(connector_key) + " export with " +
                               std::to_string(rendered.asset_count) + " assets");
  for (auto& d : rendered.diagnostics) result.diagnostics.push_back(std::move(d));
  result.details = json{{"asset_count", rendered.asset_count},
                        {"checksum", first_digest},
                        {"manifest_path", first_manifest},
                        {"output_path", first_file},
                        {"output_files", std::move(files)}};
  return result;
}

}  // namespace holvex::enterprise::editorial
