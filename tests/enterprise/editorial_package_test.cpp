/*
 * Checks how an editorial package is read from JSON, how its clip list is collected, and how the
 * export settings and format are chosen. Payload text is parsed and handed to the readers, which
 * return either a value or an error; requests read this way then go on to the asset collection.
 * Most refusals and name rules are tables of cases run in a loop that prints the failing entry.
 * The tests share two small helpers and no state, so they can run in any order.
 */
#include <tuple>

#include <gtest/gtest.h>

#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/editorial/settings.hpp"

namespace holvex::enterprise::editorial {
namespace {

json parse(const char* text) { return json::parse(text); }

// Keeps the order of the assets, so one comparison covers the ids, their number and their
// sequence.
std::vector<std::string> clip_ids(const std::vector<ResolvedClipAsset>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.clip_id);
  return out;
}

// EXPECT_FALSE on an optional member asks whether it is unset, not whether it holds false. A
// member left out and a member given as null must both come back unset where the member is
// optional.
TEST(EditorialPackageTest, ReadsObjectAndArrayFormsWithDefaults) {
  auto empty = read_editorial_package_request(json::object());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->assets.empty());
  EXPECT_EQ(empty->card_id, "");
  EXPECT_FALSE(empty->sequence_name);
  EXPECT_TRUE(empty->metadata.is_null());

  // In the array form the position decides the member: index 0 is the connector id, 1 the
  // connector key, 4 the card id. Positions after the last one given keep their defaults, so
  // clip_ids stays empty.
  auto array = read_editorial_package_request(parse(R"(["conn-1", null, null, null, "card-7"])"));
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->connector_id, "conn-1");
  EXPECT_FALSE(array->connector_key);
  EXPECT_EQ(array->card_id, "card-7");
  EXPECT_TRUE(array->clip_ids.empty());

  // The unknown member "colour" is passed over without an error, and the integer 25 is accepted
  // for a fractional rate. The subclip is in array form, where 250 and 375 are the two marks.
  auto asset = read_editorial_package_request(parse(R"({"assets": [{"clip_id": "c", "frame_rate": 25,
      "duration_frames": 10, "colour": "ignored", "metadata": {"a": 1}}],
      "subclips": [["s", "c", "k", 250, 375]], "sequence_name": null})"));
  ASSERT_TRUE(asset) << asset.error().message();
  ASSERT_EQ(asset->assets.size(), 1u);
  EXPECT_EQ(asset->assets[0].frame_rate, 25.0);
  EXPECT_EQ(asset->assets[0].duration_frames, 10);
  EXPECT_EQ(asset->assets[0].metadata, parse(R"({"a": 1})"));
  ASSERT_EQ(asset->subclips.size(), 1u);
  EXPECT_EQ(asset->subclips[0].mark_out, 375u);
  EXPECT_FALSE(asset->sequence_name);
  EXPECT_FALSE(asset->video_copy);
  EXPECT_FALSE(asset->assets[0].audio_channels);

  EXPECT_FALSE(asset->assets[0].has_video);
  EXPECT_FALSE(asset->assets[0].whole_clip);
  EXPECT_FALSE(asset->subclips[0].name);

  // Here the flags are given as false. Comparing the optional with false fails when it is unset,
  // so these checks tell "given as false" from "not given", which EXPECT_FALSE cannot do.
  auto named = read_editorial_package_request(parse(R"({"video_copy": false,
      "assets": [{"clip_id": "c", "audio_channels": 4, "has_video": false, "whole_clip": true}],
      "subclips": [{"subclip_id": "s", "name": "Pick-up"}, {"name": null}]})"));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->video_copy, false);
  EXPECT_EQ(named->assets[0].audio_channels, 4u);
  EXPECT_EQ(named->assets[0].has_video, false);
  EXPECT_EQ(named->assets[0].whole_clip, true);
  EXPECT_EQ(named->subclips[0].name, "Pick-up");
  EXPECT_FALSE(named->subclips[1].name);
}

// Each case pairs a payload with a fragment that its error must contain. A null is refused where
// the member is not optional, as for card_id and assets. Array forms are limited in length: a
// subclip takes five positions, so its name can be given only in the object form, and a sixth item
// is refused whatever its value.
TEST(EditorialPackageTest, RefusesPayloadsThatAreNoPackage) {
  // The reader's refusal and the export's wording of it.
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "expected struct EditorialPackageRequest"},
      {R"({"assets": null})", "assets"},
      {R"({"clip_ids": "c1"})", "clip_ids"},
      {R"({"card_id": null})", "card_id"},
      {R"({"assets": [{"frame_rate": "25"}]})", "assets[0].frame_rate"},
      {R"({"assets": [{"duration_frames": 10.5}]})", "duration_frames"},
      {R"({"subclips": [{"mark_in": -1}]})", "mark_in"},
      {R"([null, null, null, null, "", [], [], [], "", "", null, null, 1])", "invalid length 13"},
      // The newer members are named members only.
      {R"([null, null, null, null, "", [], [], [], "", "", null, null, false])", "invalid length 13"},
      {R"({"assets": [["", "", "", "", null, null, null, null, null, null, null, 2]]})", "assets[0]: invalid length 12"},
      {R"({"video_copy": "no"})", "video_copy"},
      {R"({"assets": [{"audio_channels": -2}]})", "audio_channels"},
      {R"({"assets": [{"has_video": 0}]})", "has_video"},
      {R"({"assets": [{"whole_clip": "yes"}]})", "whole_clip"},
      {R"({"subclips": [{"name": 7}]})", "name"},
      {R"({"subclips": [["s", "c", "k", 0, 1, "named"]]})", "subclips[0]: invalid length 6"},
      {R"([null, null, null, null, "", [], [], [["s", "c", "k", 0, 1, "n"]]])", "subclips[0]: invalid length 6"},
  };
  for (const auto& [payload, fragment] : cases) {
    auto r = read_editorial_payload(parse(payload));
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Workflow);
    // rfind with position 0 can match only at the start, so this checks a prefix. The detail
    // carries no kind wording of its own; message() is the one that adds "Workflow error: ".
    EXPECT_EQ(r.error().detail().rfind("invalid editorial payload: ", 0), 0u) << r.error().detail();
    EXPECT_NE(r.error().detail().find(fragment), std::string::npos) << payload << " -> " << r.error().detail();
  }
}

// The flag passed to collect_editorial_assets decides about a request that names nothing: with
// true the result is an empty list, with false an error. Given assets come first, then source
// paths, then clip ids.
TEST(EditorialPackageTest, CollectsAssetsSourcePathsOrClipIds) {
  // Entries that are not text are dropped before numbering: without the 5, the paths are numbered
  // 1 to 4. The first takes the given id "c1", and the others, having no id, become "clip-2" to
  // "clip-4". The empty path is text, so it stays and is named "clip".
  auto three = read_editorial_package_request(parse(R"({"card_id": "card-7", "clip_ids": ["c1"],
      "metadata": {"source_paths": ["/m/A001.mov", 5, "/m/A002.mov", "/m/archive.tar.gz", ""]}})"));
  ASSERT_TRUE(three);
  auto assets = collect_editorial_assets(*three, false);
  ASSERT_TRUE(assets);
  EXPECT_EQ(clip_ids(*assets), (std::vector<std::string>{"c1", "clip-2", "clip-3", "clip-4"}));
  ASSERT_EQ(assets->size(), 4u);
  EXPECT_EQ((*assets)[0].clip_name, "A001");
  EXPECT_EQ((*assets)[2].clip_name, "archive.tar");
  EXPECT_EQ((*assets)[3].clip_name, "clip");
  EXPECT_EQ((*assets)[3].source_path, "");
  for (const auto& a : *assets) EXPECT_EQ(a.card_id, "card-7");

  // Given assets win over paths; paths without a text fall through to the clip ids.
  auto both = read_editorial_package_request(
      parse(R"({"assets": [{"clip_id": ""}], "metadata": {"source_paths": ["/m/x.mov"]}})"));
  // The given asset is kept as it is, even with an empty id; the path does not fill it in.
  EXPECT_EQ(clip_ids(*collect_editorial_assets(*both, true)), (std::vector<std::string>{""}));
  // Three shapes that yield no path: a list without text, a bare string instead of a list, and
  // metadata that is itself a list. Each is passed over without an error, and the clip id then
  // serves as both name and source path.
  for (const char* payload : {R"({"clip_ids": ["A", "B"], "metadata": {"source_paths": [1, null]}})",
                              R"({"clip_ids": ["A", "B"], "metadata": {"source_paths": "/m/x.mov"}})",
                              R"({"clip_ids": ["A", "B"], "metadata": ["/m/x.mov"]})"}) {
    auto r = collect_editorial_assets(*read_editorial_package_request(parse(payload)), true);
    ASSERT_TRUE(r) << payload;
    ASSERT_EQ(r->size(), 2u) << payload;
    EXPECT_EQ((*r)[1].clip_name, "B");
    EXPECT_EQ((*r)[1].source_path, "B");
  }

  EXPECT_TRUE(collect_editorial_assets(EditorialPackageRequest{}, true)->empty());
  auto refused = collect_editorial_assets(EditorialPackageRequest{}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Workflow error: editorial export requires assets or metadata.source_paths");
}

TEST(EditorialPackageTest, MediaPathAndStem) {
  ResolvedClipAsset a;
  a.source_path = "/m/src.mov";
  EXPECT_EQ(media_path(a), "/m/src.mov");
  // An output path of blanks only counts as not given, and U+3000, the ideographic space, is a
  // blank here too. A path with other characters is used untrimmed, as the next case shows.
  a.output_path = " \t\u3000";
  EXPECT_EQ(media_path(a), "/m/src.mov");
  a.output_path = " x.mov";
  EXPECT_EQ(media_path(a), " x.mov");

  // Only the last extension is cut, and a leading dot does not start one. A path without a usable
  // last part gives "clip" so that a name is never empty.
  const std::pair<const char*, const char*> stems[] = {
      {"/m/A001C003.mov", "A001C003"},
      {"take.01.mxf", "take.01"},
      {".hidden", ".hidden"},
      {"/m/", "clip"},
      {"", "clip"},
      {"..", "clip"},
  };
  for (const auto& [path, stem] : stems) EXPECT_EQ(path_stem(path), stem) << path;

  // Picture unless the package says not, or the media is a sound file by its name.
  const std::tuple<const char*, std::optional<bool>, bool> pictures[] = {
      {"/m/A001.mov", std::nullopt, true}, {"/m/S01_T3.WAV", std::nullopt, false},
      {"/m/mix.aiff", std::nullopt, false}, {"/m/S01_T3.wav", true, true},
      {"/m/A001.mxf", false, false},       {"/m/wav", std::nullopt, true},
  };
  // The package's own flag beats the extension in both directions: a .wav marked true has a
  // picture, a .mxf marked false has none. The extension is compared without regard to case, and
  // "/m/wav" has no extension at all.
  for (const auto& [path, given, picture] : pictures) {
    ResolvedClipAsset p;
    p.source_path = path;
    p.has_video = given;
    EXPECT_EQ(has_picture(p), picture) << path;
  }
}

// A format is either its lower-case name or an object with that name as its single key and null as
// the value. A profile is an object or an array whose missing members take defaults, while a wrong
// type, a null flag or a sixth array item refuses the whole profile.
TEST(EditorialSettingsTest, ReadsFormatsAndProfiles) {
  EXPECT_EQ(*deserialize_editorial_export_format(json("ale")), EditorialExportFormat::Ale);
  EXPECT_EQ(*deserialize_editorial_export_format(parse(R"({"ale": null})")), EditorialExportFormat::Ale);
  for (const char* bad : {R"("ALE")", R"({"ale": null, "edl": null})", "1", R"({"ale": 1})", "{}"})
    EXPECT_FALSE(deserialize_editorial_export_format(parse(bad))) << bad;

  auto defaults = parse_editorial_profile(json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->format, EditorialExportFormat::Edl);
  EXPECT_TRUE(defaults->include_subclips && defaults->fallback_to_source && defaults->use_relink_outputs);
  EXPECT_FALSE(defaults->sequence_name);

  auto two = parse_editorial_profile(parse(R"(["resolve", false])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->format, EditorialExportFormat::Resolve);
  EXPECT_FALSE(two->include_subclips);
  EXPECT_TRUE(two->fallback_to_source);
  for (const char* bad : {R"({"include_subclips": "yes"})", R"({"fallback_to_source": null})",
                          R"(["edl", true, true, true, null, 1])", "true", "null", R"("edl")"})
    EXPECT_FALSE(parse_editorial_profile(parse(bad))) << bad;

  // This reader returns settings rather than an error, so a null pointer gives the defaults.
  EXPECT_FALSE(read_resolve_profile_settings(nullptr).include_lut_references);
  const json config = parse(R"({"include_lut_references": true, "color_space": "Rec.709", "output_dir": "/x"})");
  auto resolve = read_resolve_profile_settings(&config);
  EXPECT_TRUE(resolve.include_lut_references);
  EXPECT_EQ(resolve.color_space, "Rec.709");
  // One member of the wrong type discards the whole config: the project name "P" is valid by
  // itself and still comes back unset.
  const json bad = parse(R"({"include_lut_references": "true", "project_name": "P"})");
  EXPECT_FALSE(read_resolve_profile_settings(&bad).project_name);
  // This is a JSON value holding null at a real address, a different case from the null pointer
  // above.
  const json null_config = nullptr;
  EXPECT_FALSE(read_resolve_profile_settings(&null_config).include_lut_references);
}

// Hints and connector keys must match exactly, including case and blanks. They differ on a miss:
// an unknown hint gives no format, so a caller can try something else, while an unknown key falls
// back to Edl.
TEST(EditorialSettingsTest, InfersTheFormat) {
  using F = EditorialExportFormat;
  const std::pair<const char*, std::optional<F>> hints[] = {
      {"edl", F::Edl},
      {"ale", F::Ale},
      {"aaf", F::Aaf},
      {"fcpxml", F::Fcpxml},
      {"premiere", F::PremiereXml},
      {"premiere_xml", F::PremiereXml},
      {"resolve", F::Resolve},
      {"davinci", F::Resolve},
      {"davinci_resolve", F::Resolve},
      {"opatom", F::OpAtomMxf},
      {"op_atom", F::OpAtomMxf},
      {"opatom_mxf", F::OpAtomMxf},
      {"EDL", std::nullopt},
      {" edl", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [hint, format] : hints) EXPECT_EQ(format_from_profile_hint(hint), format) << hint;
  const std::pair<const char*, F> keys[] = {
      {"editorial.ale", F::Ale},         {"editorial.aaf", F::Aaf},
      {"editorial.fcpxml", F::Fcpxml},   {"editorial.premiere_xml", F::PremiereXml},
      {"editorial.resolve", F::Resolve}, {"editorial.opatom_mxf", F::OpAtomMxf},
      {"editorial.edl", F::Edl},         {"Editorial.ale", F::Edl},
      {"storage.nfs", F::Edl},
  };
  for (const auto& [key, format] : keys) EXPECT_EQ(format_from_connector_key(key), format) << key;
  // Resolve has no extension of its own, since its documents are FCPXML.
  EXPECT_EQ(format_extension(F::Resolve), "fcpxml");
  EXPECT_EQ(format_extension(F::PremiereXml), "xml");
}

}  // namespace
}  // namespace holvex::enterprise::editorial
