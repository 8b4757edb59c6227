// The editorial package reader and every writer that turns a package into text: whatever
// the payload holds, a package is read or refused, and each document is written.
#include "base/json_reader.hpp"
#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/editorial/settings.hpp"
#include "enterprise/builtins/editorial/writers.hpp"
#include "scratch.hpp"

// Parses the input as JSON, offers it to both profile readers, then reads it as a request,
// collects the assets and passes both to every writer called here. Each of those three steps can
// refuse the input, which ends the run normally. Output is dropped, so only a crash or a sanitizer
// report marks a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  using namespace holvex::enterprise::editorial;
  const auto text = fuzz::as_text(data, size);
  auto parsed = base::parse_json_text(text, AppError::Kind::Workflow);
  if (!parsed) return 0;
  (void)parse_editorial_profile(parsed->value);
  (void)parse_resolve_profile(parsed->value);
  auto request = read_editorial_payload(parsed->value);
  if (!request) return 0;
  auto assets = collect_editorial_assets(*request, true);
  if (!assets) return 0;
  const EditorialProfileSettings settings;
  ResolveProfileSettings resolve;
  resolve.include_lut_references = true;
  resolve.color_space = "Rec.709";
  std::vector<enterprise::MetadataMappingRule> rules;
  // These rules reach render_ale alone; each names the same field twice and carries two
  // transforms.
  for (const char* field : {"scene", "camera.model", "clip_name", "reel_name"})
    rules.push_back({field, field, {"upper", "trim"}, false, "x"});
  (void)render_edl(*request, *assets, settings);
  (void)render_ale(*request, *assets, &rules);
  (void)render_premiere_xml(*request, *assets, settings);
  // The two FCPXML writers get a copy carrying the request's own sequence name, so input text
  // reaches that setting too; the EDL and Premiere writers keep the defaults.
  EditorialProfileSettings named = settings;
  named.sequence_name = request->sequence_name;
  (void)render_fcpxml(*request, *assets, named);
  (void)render_resolve_fcpxml(*request, *assets, named, resolve);
  return 0;
}
