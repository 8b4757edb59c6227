/*
 * Sends proxy, transcode and watermark jobs through the harness with the installed ffmpeg, then
 * checks the files made, the relink sidecars beside them and the relink rows returned by a
 * command. The jobs share one clip and one base payload, and later steps count on the rows left by
 * earlier ones, so their order matters. A second test follows watermark logo records through
 * import, listing, refusal and deletion, and checks that the image itself is left alone.
 */
#include <gtest/gtest.h>

#include <set>

#include "processing/fixture.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Sends the payload as JSON text and returns the new job's id, which finish() then polls with.
std::string submit(HarnessProcess& h, const std::string& type, const json& payload) {
  auto r = h.call("submit_job", {{"jobType", type}, {"payloadJson", payload.dump()}, {"priority", 0}});
  EXPECT_TRUE(is_ok(r)) << r.dump();
  return r["ok"].value("id", "");
}

// The job's end event, completed or failed.
json finish(HarnessProcess& h, const std::string& id) {
  // Polls the stored job instead of waiting for an event, and keeps the latest reply. If 120 s
  // pass, the job comes back in whatever state was last seen, so callers check the status
  // themselves.
  json job;
  h.call_until("get_job", {{"jobId", id}}, [&](const json& r) {
    job = r.value("ok", json());
    const std::string status = job.is_object() ? job.value("status", "") : "";
    return status == "completed" || status == "failed";
  }, 120s);
  return job;
}

TEST(DailiesJobs, ProxyTranscodeAndWatermarkThroughTheQueue) {
  TempDir dir;
  const fs::path clip = copy_clip(clip_with_pcm_mov(), dir.path() / "card" / "A001C003.mov");
  // A single half-transparent red frame, which gives the watermark step a logo with an alpha
  // channel.
  const fs::path logo = test_media("logo-64x32.png", {"-f", "lavfi", "-i", "color=c=red@0.5:size=64x32,format=rgba",
                                                      "-frames:v", "1"});
  // Not created by the test, so the jobs have to make the nested folders themselves.
  const fs::path out = dir.path() / "Proxies" / "A001";
  HarnessProcess h(dir.path() / "data");
  // Common to the job payloads below. The card and clip ids are what the outputs are later looked
  // up by.
  const json source = {{"source_file", clip.string()},
                       {"dest_dir", out.string()},
                       {"source_card_id", "card-1"},
                       {"source_clip_id", "clip-7"},
                       {"source_timecode_start", "01:00:00:00"},
                       {"source_frame_rate", 25},
                       {"source_resolution", {320, 180}},
                       {"source_codec", "mpeg2video"}};

  json proxy = source;
  // Height -2 lets ffmpeg keep the aspect ratio and round to an even number: 320x180 at width 160
  // becomes 160x90. Software encoding keeps the result independent of the machine's GPU.
  proxy["config"] = {{"codec", "h264"}, {"width", 160}, {"height", -2}, {"crf", 28}, {"audio_codec", "aac"},
                     {"audio_bitrate", "128k"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"}};
  const std::string proxy_id = submit(h, "proxy", proxy);
  json job = finish(h, proxy_id);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  // The output name is the clip's stem, the job's suffix and the container as extension; the
  // sidecar adds .relink.json after the full name.
  const fs::path proxy_file = out / "A001C003_proxy.mp4";
  EXPECT_EQ(probe_entry(proxy_file, {"-select_streams", "v:0", "-show_entries", "stream=codec_name"}), "h264");
  EXPECT_EQ(probe_entry(proxy_file, {"-select_streams", "v:0", "-show_entries", "stream=width"}), "160");
  const json sidecar = json::parse(read_file(out / "A001C003_proxy.mp4.relink.json"));
  EXPECT_EQ(sidecar["version"], 1);
  EXPECT_EQ(sidecar["source"]["path"], clip.string());
  EXPECT_EQ(sidecar["source"]["filename"], "A001C003.mov");
  EXPECT_EQ(sidecar["source"]["resolution"], json({320, 180}));
  // The payload carries no checksum, and the sidecar keeps the key with a null value.
  EXPECT_EQ(sidecar["source"]["checksum_xxh128"], nullptr);
  EXPECT_EQ(sidecar["proxy"]["filename"], "A001C003_proxy.mp4");
  EXPECT_EQ(sidecar["proxy"]["profile"], "h264 proxy");
  // Searched as text because parsed JSON would compare 25 and 25.0 as equal. The payload gave the
  // integer 25, and the sidecar must have it as a decimal number.
  EXPECT_NE(read_file(out / "A001C003_proxy.mp4.relink.json").find("\"frame_rate\": 25.0"), std::string::npos);

  json transcode = source;
  transcode["config"] = {{"codec", "prores_ks"}, {"profile", "0"}, {"audio_codec", "pcm_s24le"},
                         {"container", "mov"}, {"extra_args", json::array()}, {"gpu_encode", "SoftwareOnly"}};
  const std::string transcode_id = submit(h, "transcode", transcode);
  job = finish(h, transcode_id);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const fs::path transcoded = out / "A001C003_transcode.mov";
  // ffprobe reports the codec, prores, while the sidecar's profile text is built from the encoder
  // name, prores_ks.
  EXPECT_EQ(probe_entry(transcoded, {"-select_streams", "v:0", "-show_entries", "stream=codec_name"}), "prores");
  EXPECT_EQ(json::parse(read_file(out / "A001C003_transcode.mov.relink.json"))["proxy"]["profile"],
            "prores_ks proxy");

  // Both outputs are linked to the clip, newest first, each with its job.
  const json relinks = h.call("get_relink_info", {{"cardId", "card-1"}, {"clipId", "clip-7"}});
  ASSERT_TRUE(is_ok(relinks)) << relinks;
  ASSERT_EQ(relinks["ok"].size(), 2u) << relinks;
  // Sets leave the order of the rows out of the comparison, while still showing that the two rows
  // come from different jobs and files.
  std::set<std::string> jobs, outputs;
  for (const auto& r : relinks["ok"]) {
    jobs.insert(r["job_id"]);
    outputs.insert(r["output_filename"]);
    // Here the source is split into folder and file name, unlike the sidecar, whose path is the
    // full one.
    EXPECT_EQ(r["source_path"], clip.parent_path().string());
    EXPECT_EQ(r["source_filename"], "A001C003.mov");
    EXPECT_EQ(r["source_timecode"], "01:00:00:00");
  }
  EXPECT_EQ(jobs, (std::set<std::string>{proxy_id, transcode_id}));
  EXPECT_EQ(outputs, (std::set<std::string>{"A001C003_proxy.mp4", "A001C003_transcode.mov"}));

  json watermark = source;
  // For this job the container and codec stand beside config, not inside it; config holds only the
  // three overlays.
  watermark["container"] = "mov";
  watermark["output_codec"] = "mpeg4";
  // Logo, text and timecode are burned in together, each at its own position. The text holds a
  // colon, the character that separates options in an ffmpeg filter.
  watermark["config"] = {
      {"logo", {{"file_path", logo.string()}, {"position", "TopRight"}, {"scale_width", 32}, {"opacity", 1}}},
      {"text", {{"text", "DAILIES: day 1"}, {"position", "BottomCenter"}, {"font_size", 16}, {"font_color", "ffffff"},
                {"opacity", 0.8}, {"background_box", true}, {"background_opacity", 0.5}}},
      {"timecode", {{"source", "SourceTimecode"}, {"position", "TopLeft"}, {"font_size", 14}, {"font_color", "ffff00"},
                    {"background_box", false}, {"background_opacity", 0}}}};
  job = finish(h, submit(h, "watermark", watermark));
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_TRUE(fs::exists(out / "A001C003_watermark.mov"));
  // A watermark job leaves no sidecar, although its payload has the same card and clip ids as the
  // two jobs before.
  EXPECT_FALSE(fs::exists(out / "A001C003_watermark.mov.relink.json"));

  // Without the card: no sidecar, no row.
  json anonymous = proxy;
  // Only the card id is removed; the clip id stays, so the card alone is enough to decide. The
  // separate folder matters, because the first proxy's sidecar under the same name would otherwise
  // be found.
  anonymous.erase("source_card_id");
  anonymous["dest_dir"] = (dir.path() / "anon").string();
  job = finish(h, submit(h, "proxy", anonymous));
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_TRUE(fs::exists(dir.path() / "anon" / "A001C003_proxy.mp4"));
  EXPECT_FALSE(fs::exists(dir.path() / "anon" / "A001C003_proxy.mp4.relink.json"));
  // Still the two rows from the first two jobs: neither the watermark nor the proxy without a card
  // added one.
  EXPECT_EQ(h.call("get_relink_info", {{"cardId", "card-1"}, {"clipId", "clip-7"}})["ok"].size(), 2u);

  // A step left at the program's default settings gives no config: the default proxy is made.
  json no_config = source;
  // Its own folder again, so the file found below can only come from this job. The expected name
  // shows that the default container is mp4.
  no_config["dest_dir"] = (dir.path() / "defaults").string();
  job = finish(h, submit(h, "proxy", no_config));
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_TRUE(fs::exists(dir.path() / "defaults" / "A001C003_proxy.mp4"));
  EXPECT_EQ(h.finish(), 0);
}

TEST(WatermarkLogos, ImportListDelete) {
  TempDir dir;
  const fs::path png = dir.path() / "logos" / "studio.png";
  // The bytes are not a real PNG. The import accepts them and reports the size, with width and
  // height 0.
  write_file(png, std::string(2048, 'p'));
  HarnessProcess h(dir.path() / "data");
  EXPECT_EQ(h.call_text("get_watermark_logos"), "[]");

  const json first = h.call("import_watermark_logo", {{"name", "Studio logo"}, {"filePath", png.string()}});
  ASSERT_TRUE(is_ok(first)) << first;
  const json& logo = first["ok"];
  EXPECT_EQ(logo["name"], "Studio logo");
  EXPECT_EQ(logo["file_path"], png.string());
  EXPECT_EQ(logo["file_size"], 2048);
  EXPECT_EQ(logo["width"], 0);
  EXPECT_EQ(logo["height"], 0);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(logo["id"].get<std::string>().size(), 36u);
  // The offset shows that the time is given in UTC.
  EXPECT_TRUE(logo["created_at"].get<std::string>().ends_with("+00:00")) << logo;
  std::vector<std::string> keys;
  for (auto it = logo.begin(); it != logo.end(); ++it) keys.push_back(it.key());

  // The same name and file again: duplicates are allowed, and each import gets a record with its
  // own id.
  const json second = h.call("import_watermark_logo", {{"name", "Studio logo"}, {"filePath", png.string()}});
  ASSERT_TRUE(is_ok(second));
  const json listed = h.call("get_watermark_logos");
  ASSERT_EQ(listed["ok"].size(), 2u);
  EXPECT_EQ(listed["ok"][0]["id"], second["ok"]["id"]) << "newest first";
  EXPECT_EQ(listed["ok"][1]["id"], logo["id"]);

  // Leads to the same existing file, so the refusal is due to the ".." in the path and not to a
  // missing image.
  const std::string through = (dir.path() / "logos" / ".." / "logos" / "studio.png").string();
  const std::string refused =
      err_of(h.call("import_watermark_logo", {{"name", "x"}, {"filePath", through}}));
  EXPECT_TRUE(refused.starts_with("IO error: Path traversal not allowed: ")) << refused;
  EXPECT_TRUE(err_of(h.call("import_watermark_logo", {{"name", "x"}, {"filePath", (dir.path() / "none.png").string()}}))
                  .starts_with("IO error: "));

  // An id that does not exist is no error and gets the same null reply as a real deletion, so the
  // listing afterwards is what shows which record went.
  EXPECT_EQ(h.call("delete_watermark_logo", {{"logoId", "no-such-id"}})["ok"], nullptr);
  EXPECT_EQ(h.call("delete_watermark_logo", {{"logoId", logo["id"]}})["ok"], nullptr);
  const json after = h.call("get_watermark_logos");
  ASSERT_EQ(after["ok"].size(), 1u);
  EXPECT_EQ(after["ok"][0]["id"], second["ok"]["id"]);
  // The record pointed at the user's own file, so deleting it must leave that file in place with
  // its 2048 bytes.
  EXPECT_TRUE(fs::exists(png)) << "the image stays";
  EXPECT_EQ(fs::file_size(png), 2048u);
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::test
