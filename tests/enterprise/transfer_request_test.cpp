// The transfer request read from an action's payload, and the check of its source files.
#include <gtest/gtest.h>

#include "enterprise/builtins/transfer/request.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

using Paths = std::vector<std::string>;

TEST(TransferRequestTest, ReadsObjectsArraysAndTheAssetRule) {
  struct Case {
    const char* name;
    const char* payload;
    Paths sources;
    std::optional<std::string> package_label;
    json metadata;
  };
  // A non-empty source_paths wins by its length alone, so even two empty texts keep assets from
  // being read. Asset entries without a usable path, such as the number 7, are skipped silently.
  // In the array form index 4 holds the sources and index 5 the package label, with null standing
  // for a default. Unknown keys such as other are ignored, and metadata that was not given is JSON
  // null, not an empty object.
  const Case cases[] = {
      {"object by name", R"({"source_paths":["/a","/b"],"package_label":"P","metadata":{"k":1},"other":5})",
       {"/a", "/b"}, "P", json{{"k", 1}}},
      {"labels may be null", R"({"source_paths":["/a"],"package_label":null,"archive_label":null})", {"/a"},
       std::nullopt, nullptr},
      {"assets: output_path first, then source_path, else skipped",
       R"({"assets":[{"output_path":"/o","source_path":"/s"},{"source_path":"/s2"},{"x":1},7]})", {"/o", "/s2"},
       std::nullopt, nullptr},
      {"an empty source_paths gives way to assets", R"({"source_paths":[],"assets":[{"source_path":"/s"}]})",
       {"/s"}, std::nullopt, nullptr},
      {"source_paths used unchanged, empty texts too", R"({"source_paths":["",""],"assets":[{"source_path":"/s"}]})",
       {"", ""}, std::nullopt, nullptr},
      {"array by position, trailing values default", R"(["c1", null, null, null, ["/a"], "pkg"])", {"/a"}, "pkg",
       nullptr},
      {"neither object nor array: defaults", R"("text")", {}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_transfer_job_request(json::parse(c.payload));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->source_paths, c.sources);
    EXPECT_EQ(r->package_label, c.package_label);
    EXPECT_EQ(r->metadata, c.metadata);
  }
  // A short array is accepted and the fields beyond its end keep their defaults. Index 0 is the
  // connector id and index 3 the mapping id.
  auto ids = parse_transfer_job_request(json::parse(R"(["c1","k","p","m"])"));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->connector_id, "c1");
  EXPECT_EQ(ids->mapping_id, "m");
}

// A request that does not read is refused: running it would drop its label and metadata.
TEST(TransferRequestTest, RefusesAMistypedRequestInsteadOfDefaultingIt) {
  // The message names the field, with the index for a list element: the 5 at index 1 is reported
  // as source_paths[1]. Unlike a bad asset entry, a bad source path is never skipped. The last row
  // has valid elements up to the eighth and is refused for its length alone.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"source_paths":["/a"],"package_label":7})",
       "Workflow error: Invalid transfer request: package_label: invalid type: integer `7`, expected a string"},
      {R"({"source_paths":["/a"],"archive_label":["x"]})",
       "Workflow error: Invalid transfer request: archive_label: invalid type: sequence, expected a string"},
      {R"({"source_paths":["/a",5],"archive_label":"A"})",
       "Workflow error: Invalid transfer request: source_paths[1]: invalid type: integer `5`, expected a string"},
      {R"([null,null,null,null,[],null,null,null,"ninth"])",
       "Workflow error: Invalid transfer request: invalid length 9, expected fewer elements in array"},
  };
  for (const auto& [payload, message] : cases) {
    auto r = parse_transfer_job_request(json::parse(payload));
    ASSERT_FALSE(r.has_value()) << payload;
    EXPECT_EQ(r.error().message(), message);
  }
}

// These checks look at the disk, so they need a real file, a folder and a path that was never
// created.
TEST(TransferRequestTest, ChecksEverySourceInOrder) {
  test::TempDir dir;
  const auto a = (dir.path() / "a.mov").string();
  test::write_file(a, "x");
  const auto folder = (dir.path() / "sub").string();
  std::filesystem::create_directory(folder);
  const auto missing = (dir.path() / "gone.mov").string();

  const auto check = [](Paths sources) {
    TransferJobRequest r;
    r.source_paths = std::move(sources);
    return require_sources_or_assets(r);
  };
  // The list comes back as given, with order and repeats kept.
  auto ok = check({a, a});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Paths{a, a}));  // duplicates stay

  // The first bad source in list order decides the message: in the second row the folder at index
  // 1 is reported and the missing file after it is not. An empty path is not singled out; it fails
  // when its status is read, which leaves nothing between the word path and the colon.
  const std::pair<Paths, std::string> failures[] = {
      {{}, "Workflow error: transfer/archive job requires source_paths or assets"},
      {{a, folder, missing}, "Workflow error: Source path is not a file: " + folder},
      {{a, missing}, "Workflow error: Failed to stat source path " + missing + ": No such file or directory"},
      {{""}, "Workflow error: Failed to stat source path : No such file or directory"},
  };
  for (const auto& [sources, message] : failures) {
    auto r = check(sources);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
  }
}

}  // namespace
}  // namespace holvex::enterprise
