// Multicam proposals: the time line of clips and its runs, on fixture Sony cards.
#include <gtest/gtest.h>

#include "group/timecode.hpp"
#include "metadata/catalogue_app.hpp"

namespace holvex::catalogue_test {
namespace {

json ref(const std::string& card, const std::string& clip) { return json{{"card_id", card}, {"clip_id", clip}}; }

// Each case writes its cards to disk, mounts them and compares the whole answer, so the order of
// proposals, the order of refs within them, the names and the overlaps all count.
TEST(MulticamDetection, ProposalsFromFixtureCards) {
  using Cards = std::vector<std::pair<std::string, std::vector<SonyClip>>>;
  // The overlap runs from the latest start in a run to its earliest end, and is never below zero.
  // In the chain, A covers 0 to 10 s, B 8 to 18 and C 15 to 25: neighbours overlap, but C starts
  // after A ends, so the result is 0.0. Clips that merely touch do not join, and a run on a single
  // card gets neither a proposal nor a number.
  struct Case {
    const char* name;
    // A clip is its number and start timecode, then optionally its length in frames and its rate.
    // The expected overlaps fit a default length of ten seconds.
    Cards cards;
    // Expected: per proposal its name, its refs as (card, clip number) and its overlap.
    std::vector<std::tuple<std::string, std::vector<std::pair<std::string, int>>, double>> want;
  } cases[] = {
      {"two cards five seconds apart",
       {{"B", {{1, "01:00:05:00"}}}, {"A", {{1, "01:00:00:00"}}}},
       {{"Group 1", {{"A", 1}, {"B", 1}}, 5.0}}},
      {"B starts where A ends", {{"A", {{1, "01:00:00:00"}}}, {"B", {{1, "01:00:10:00"}}}}, {}},
      {"one card only", {{"A", {{1, "01:00:00:00"}, {2, "01:00:02:00"}, {3, "01:00:04:00"}}}}, {}},
      {"a chain over three cards",
       {{"A", {{1, "01:00:00:00"}}}, {"B", {{1, "01:00:08:00"}}}, {"C", {{1, "01:00:15:00"}}}},
       {{"Group 1", {{"A", 1}, {"B", 1}, {"C", 1}}, 0.0}}},
      {"two runs around a one-card run",
       {{"A", {{1, "01:00:00:00"}, {2, "01:00:20:00"}, {3, "01:00:25:00"}, {4, "01:00:40:00"}}},
        {"B", {{1, "01:00:05:00"}, {2, "01:00:42:00"}}}},
       {{"Group 1", {{"A", 1}, {"B", 1}}, 5.0}, {"Group 2", {{"A", 4}, {"B", 2}}, 8.0}}},
      {"two clips of one card and one of another",
       {{"A", {{1, "01:00:00:00"}, {2, "01:00:03:00"}}}, {"B", {{1, "01:00:01:00"}}}},
       {{"Group 1", {{"A", 1}, {"B", 1}, {"A", 2}}, 7.0}}},
      // Ten hours of drop-frame timecode are ten hours of clock; counted as plain frames they
      // would be 36 s later.
      {"drop frame beside 25p",
       {{"A", {{1, "10:00:00;00", 120, 29.97}}}, {"B", {{1, "10:00:00:00", 100, 25}}}},
       {{"Group 1", {{"A", 1}, {"B", 1}}, 4.0}}},
      {"across midnight",
       {{"A", {{1, "23:59:58:00", 100}}}, {"B", {{1, "00:00:00:00", 100}, {2, "12:00:00:00", 100}}}},
       {{"Group 1", {{"A", 1}, {"B", 1}}, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    CatalogueApp app(dir.path() / "data");
    json card_ids = json::array();
    // Clip ids are known only after mounting, so the expectations name clips by card and number
    // and are translated through this map.
    std::map<std::pair<std::string, int>, std::string> ids;
    for (const auto& [card, clips] : c.cards) {
      write_sony_card(dir.path() / card, clips);
      auto read = app.mount_sony(card, dir.path() / card);
      ASSERT_EQ(read.size(), clips.size());
      // Pairs by position, so the mount has to return clips in the order the case lists them.
      for (std::size_t i = 0; i < clips.size(); ++i) ids[{card, clips[i].number}] = read[i].id;
      card_ids.push_back(card);
    }
    // A card that is not mounted must be passed over without an error and without changing the
    // proposals.
    card_ids.push_back("not-mounted");
    std::sort(card_ids.begin(), card_ids.end());
    json want = json::array();
    for (const auto& [name, refs, overlap] : c.want) {
      json r = json::array();
      for (const auto& [card, n] : refs) r.push_back(ref(card, ids.at({card, n})));
      want.push_back({{"name", name}, {"clip_refs", r}, {"overlap_seconds", overlap}});
    }
    EXPECT_EQ(app.ok("detect_multicam_groups", {{"cardIds", card_ids}}), want);
  }
}

TEST(MulticamDetection, TimeLinePlacement) {
  model::ClipInfo clip;
  clip.id = "c";
  clip.duration_frames = 48;
  // One second of timecode counts 24 frames, because the rate is rounded for counting. At 23.976
  // frames a second those last about 1.001 s, and 48 more frames put the end near 3.003 s.
  clip.timecode_in = model::Timecode{0, 0, 1, 0, 23.976};
  clip.fps = 23.976;
  auto r = group::clip_time_range("A", clip);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->start_seconds, 24 / 23.976) << "the timecode's rate counts frames, the clip's rate seconds";
  EXPECT_DOUBLE_EQ(r->end_seconds, 24 / 23.976 + 48 / 23.976);

  // Without a usable rate, frames cannot be turned into seconds, so a missing, zero or NaN rate
  // gives no range.
  for (std::optional<double> fps : {std::optional<double>(), std::optional<double>(0.0),
                                    std::optional<double>(std::nan(""))}) {
    clip.fps = fps;
    EXPECT_FALSE(group::clip_time_range("A", clip));
  }
  // The rate is valid again, so the missing timecode is the only reason left for having no range.
  clip.fps = 25;
  clip.timecode_in.reset();
  EXPECT_FALSE(group::clip_time_range("A", clip));

  // The count does not wrap at 2^32: hours past a day fold back into it.
  clip.timecode_in = model::Timecode{255, 0, 0, 7, 1e12};
  // 255 hours fold to 15, since 255 - 10 x 24 = 15, and the rate of 1e12 is held at 4294967295.
  // The clip's own 25 then divides both the start and the length of the day.
  r = group::clip_time_range("A", clip);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->start_seconds, (15.0 * 3600 * 4294967295.0 + 7) / 25.0);
  EXPECT_DOUBLE_EQ(r->day_seconds, 86400.0 * 4294967295.0 / 25.0);
  clip.timecode_in = model::Timecode{10, 0, 0, 0, 29.97, true};
  clip.fps = 29.97;
  // Ten hours of labels are 1080000 frames, less 108 dropped each hour: 1078920 / 29.97 = 36000 s.
  EXPECT_DOUBLE_EQ(group::clip_time_range("A", clip)->start_seconds, 36000.0);
  clip.timecode_in->drop_frame.reset();  // plain counting at 29.97 runs behind the clock
  EXPECT_DOUBLE_EQ(group::clip_time_range("A", clip)->start_seconds, 1080000 / 29.97);

  EXPECT_TRUE(group::find_multicam_groups({}).empty());
}

}  // namespace
}  // namespace holvex::catalogue_test
