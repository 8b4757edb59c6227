// The portal's runtime configuration: how a reply is read and how its switches are cached.
#include <gtest/gtest.h>

#include "portal_sync/portal_fixture.hpp"
#include "portal_sync/runtime_flags.hpp"

namespace holvex::portal_sync {
namespace {

using testing::Station;

// Each row pairs a reply body with the start of the error it must give, so a new case needs no
// code. The rows cover the object form, the same fields as a six-element array, unknown keys,
// missing and repeated fields, wrong types and deep nesting.
TEST(RuntimeConfigTest, ReplyTable) {
  // Used four times: read as it stands, with blanks after it, with a second value after it, and
  // after the loop to check the fields that were read.
  const std::string flags_only = R"({"org_id":"o1","feature_flags":{"desktop_pull_deployments":true},)"
                                 R"("retention_policy":null,"pii_policy":{}})";
  const struct {
    std::string body;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"({"org_id":"o1","feature_flags":{},"retention_policy":null,"pii_policy":{}})", nullptr},
      {flags_only, nullptr},
      {flags_only + " \r\n", nullptr},
      {flags_only + " {}", "trailing characters"},
      {R"({"org_id":"o1","site_id":"s","station_id":null,"feature_flags":{"p10_sso":false,"future_switch":[1]},)"
       R"("retention_policy":[1,{"a":2}],"pii_policy":"x","other":{}})",
       nullptr},
      {R"(["o1",null,"st",{},null,null])", nullptr},
      {R"(["o1",null,"st",{},null])", "invalid length 5, expected struct DesktopRuntimeConfig with 6 elements"},
      {R"({"org_id":"o1","feature_flags":{},"retention_policy":null})", "missing field `pii_policy`"},
      {R"({"org_id":"o1","feature_flags":{},"pii_policy":null})", "missing field `retention_policy`"},
      {R"({"org_id":"o1","retention_policy":null,"pii_policy":null})", "missing field `feature_flags`"},
      {R"({"feature_flags":{},"retention_policy":null,"pii_policy":null})", "missing field `org_id`"},
      {R"({"org_id":"o1","feature_flags":null,"retention_policy":null,"pii_policy":null})",
       "invalid type: null, expected struct RuntimeFeatureFlags"},
      {R"({"org_id":"o1","feature_flags":{"desktop_pull_deployments":null},"retention_policy":null,"pii_policy":{}})",
       "invalid type: null, expected a boolean"},
      {R"({"org_id":"o1","feature_flags":{"desktop_pull_deployments":1},"retention_policy":null,"pii_policy":{}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"org_id":"o1","feature_flags":{"p10_mam":"true"},"retention_policy":null,"pii_policy":{}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"org_id":"o1","org_id":"o2","feature_flags":{},"retention_policy":null,"pii_policy":{}})",
       "duplicate field `org_id`"},
      {R"({"org_id":"o1","feature_flags":{},"retention_policy":)" + std::string(127, '[') + std::string(127, ']') +
           R"(,"pii_policy":{}})",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_desktop_runtime_config(c.body);
    // The streamed r.error() is evaluated only when the expectation fails, so a result that holds
    // a value is not asked for its error.
    if (!c.error) {
      EXPECT_TRUE(r) << c.body << "\n" << r.error().message();
      continue;
    }
    // ASSERT ends the whole test here, because the next check reads r.error(), which exists only
    // on failure.
    ASSERT_FALSE(r) << c.body;
    // Only the start is compared, so the detail may go on after the listed text.
    EXPECT_TRUE(r.error().detail().starts_with(c.error)) << c.body << "\n" << r.error().detail();
  }
  auto read = parse_desktop_runtime_config(flags_only);
  ASSERT_TRUE(read);
  // The initializer names one switch and leaves the others at their defaults, so a reply that sets
  // one switch must not turn on another.
  EXPECT_EQ(read->feature_flags, (RuntimeFeatureFlags{.desktop_pull_deployments = true}));
  // Neither id is in the body. Unlike org_id, a missing site_id or station_id is no error and
  // reads as nullopt.
  EXPECT_EQ(read->site_id, std::nullopt);
  EXPECT_EQ(read->station_id, std::nullopt);
}

TEST(RuntimeConfigTest, SwitchesAreCachedAcrossARestart) {
  Station s;
  // Reads the table on each call, whereas engine->runtime_flags() gives what the engine holds. The
  // test checks both.
  const auto load = [&] { return s.db->with([](db::Connection& c) { return load_runtime_flags(c); }); };
  EXPECT_EQ(load(), RuntimeFeatureFlags{}) << "a fresh database: all off";
  EXPECT_EQ(s.engine->runtime_flags(), RuntimeFeatureFlags{});

  RuntimeFeatureFlags flags;
  flags.desktop_pull_deployments = true;
  flags.p10_sso = true;
  ASSERT_TRUE(s.db->with([&](db::Connection& c) { return save_runtime_flags(c, flags); }));
  // The second save meets the row left by the first and must replace it, not fail or add another.
  ASSERT_TRUE(s.db->with([&](db::Connection& c) { return save_runtime_flags(c, flags); }));
  auto row = s.db->query("SELECT id, flags_json, fetched_at FROM portal_runtime_flags");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 1u) << "one row, replaced";
  EXPECT_EQ(*(*row)[0].i64(0), 1);
  // Compared as text, so the key order is part of the check, and switches that are off are written
  // out as false.
  EXPECT_EQ(*(*row)[0].text(1),
            R"({"desktop_pull_deployments":true,"webhook_dispatch":false,"compliance_exports":false,)"
            R"("retention_enforcement":false,"p10_editorial":false,"p10_mam":false,"p10_storage":false,)"
            R"("p10_broadcast":false,"p10_sso":true})");
  EXPECT_TRUE((*row)[0].text(2)->ends_with("+00:00"));

  // A new engine over the same database starts with the cached switches.
  auto restarted = load_portal_sync_config(s.db, s.secrets);
  // These flags were saved straight to the database, so the new engine can only have them from the
  // cached row.
  EXPECT_EQ(restarted->runtime_flags(), flags);

  // A cached text that does not read gives all off, and the row stays as it is.
  for (const char* bad : {"not json", R"({"desktop_pull_deployments":"yes"})", R"({} {})"}) {
    // The three texts fail in different ways: no JSON at all, a string where a boolean belongs,
    // and a second value after a complete object.
    ASSERT_TRUE(s.db->execute("UPDATE portal_runtime_flags SET flags_json = ?1", {bad}));
    EXPECT_EQ(load_portal_sync_config(s.db, s.secrets)->runtime_flags(), RuntimeFeatureFlags{}) << bad;
    EXPECT_EQ(*s.db->query_one("SELECT flags_json FROM portal_runtime_flags")->text(0), bad);
  }
  // Without the table, loading still falls back to all off, but saving must report its failure,
  // since the switches were not stored.
  ASSERT_TRUE(s.db->execute("DROP TABLE portal_runtime_flags"));
  EXPECT_EQ(load(), RuntimeFeatureFlags{});
  EXPECT_FALSE(s.db->with([&](db::Connection& c) { return save_runtime_flags(c, flags); }));
}

}  // namespace
}  // namespace holvex::portal_sync
