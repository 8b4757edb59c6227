/*
 * Runs the write protection calls against an in-memory disk and checks both what they return and
 * what they did to it. A test sets the fields of a FakeDisk, passes the callbacks from ops() to
 * the probe, enable or disable call, then looks at the result, the flag and the count of changes.
 * The callbacks hold the disk's address, so fields changed after ops() still take effect and the
 * disk must outlive them.
 */
#include <gtest/gtest.h>

#include "card/write_protect.hpp"

namespace holvex::card {
namespace {

// A disk whose read-only flag the test controls, and a record of what was asked.
struct FakeDisk {
  bool elevated = true;
  std::string probe_output = "0\n";  // empty: echo the flag
  bool follow_flag = true;           // the probe reports what was set
  bool flag = false;
  int set_calls = 0;
  Result<void> set_result{};

  WriteProtectOps ops() {
    WriteProtectOps o;
    o.elevated = [this]() -> Result<bool> { return elevated; };
    o.find_volume = [](std::string_view mp) -> Result<platform::Volume> {
      // Only "/gone" is unknown here. An empty mount point would get a volume, so its refusal in
      // the tests has to come from the code under test.
      if (mp == "/gone") return fail(AppError::NotFound("No volume is mounted at /gone"));
      platform::Volume v;
      v.mount_point = std::string(mp);
      v.disk = "sdz";
      return v;
    };
    o.probe_text = [this](const platform::Volume&) -> Result<std::string> {
      // probe_output counts only when follow_flag is false, and is then returned as it stands,
      // even when empty.
      if (follow_flag) return std::string(flag ? "1\n" : "0\n");
      return probe_output;
    };
    o.set_read_only = [this](const platform::Volume&, bool ro) -> Result<void> {
      // The call is counted before a configured failure is returned, and a failed call leaves the
      // flag alone.
      ++set_calls;
      if (!set_result) return set_result;
      flag = ro;
      return {};
    };
    return o;
  }
};

TEST(WriteProtectTest, ProbeOutputIsReadStrictly) {
  const std::pair<const char*, Result<bool>> cases[] = {
      {"1\n", true},
      {"0\n", false},
      {"  True\r\n", true},
      {"false", false},
      {"", fail(AppError::WriteProtect("Unexpected IsReadOnly probe output: "))},
      {"YES\n", fail(AppError::WriteProtect("Unexpected IsReadOnly probe output: yes"))},
  };
  // Outer whitespace and letter case don't matter: "  True\r\n" reads as true, and "YES\n" is
  // refused but quoted as "yes".
  for (const auto& [out, want] : cases) {
    FakeDisk d;
    d.follow_flag = false;
    d.probe_output = out;
    EXPECT_EQ(probe_read_only("/media/card", d.ops()), want) << out;
  }
  FakeDisk d;
  d.follow_flag = false;
  d.probe_output = "";
  EXPECT_EQ(probe_read_only("/media/card", d.ops()).error().message(),
            "Write protect error: Unexpected IsReadOnly probe output: ");
}

TEST(WriteProtectTest, RightsAreCheckedBeforeAnythingIsChanged) {
  FakeDisk d;
  d.elevated = false;
  for (auto op : {enable_write_protection, disable_write_protection}) {
    auto r = op("/media/card", d.ops());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Administrator rights required: Write protection needs administrator rights on Windows. The card is "
              "still offloaded safely (Holvex only reads from it); to also lock it, start Holvex with \"Run as "
              "administrator\".");
  }
  EXPECT_EQ(d.set_calls, 0);
  // Reading the state needs no rights.
  EXPECT_EQ(probe_read_only("/media/card", d.ops()), false);
  // An empty mount point is refused after the rights check.
  auto empty = enable_write_protection("", d.ops());
  EXPECT_EQ(empty.error().kind(), AppError::Kind::AdminRequired);
  d.elevated = true;
  EXPECT_EQ(enable_write_protection("", d.ops()).error().message(), "Write protect error: Invalid mount point");
  EXPECT_EQ(probe_read_only("", d.ops()).error().message(), "Write protect error: Invalid mount point");
}

TEST(WriteProtectTest, ChangeIsVerifiedByTheProbe) {
  FakeDisk d;
  ASSERT_TRUE(enable_write_protection("/media/card", d.ops()));
  EXPECT_TRUE(d.flag);
  ASSERT_TRUE(disable_write_protection("/media/card", d.ops()));
  EXPECT_FALSE(d.flag);
  EXPECT_EQ(d.set_calls, 2);

  // The probe is pinned to "0", so the set call succeeds while the read back still says writable;
  // enabling must then fail.
  FakeDisk stuck;  // the change "succeeds" but the disk stays writable
  stuck.follow_flag = false;
  stuck.probe_output = "0\n";
  auto r = enable_write_protection("/media/card", stuck.ops());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Write protect error: Read-only state verification failed for /media/card: expected true, got false");

  FakeDisk refusing;
  refusing.set_result = fail(AppError::WriteProtect("BLKROSET on /dev/sdz failed: Permission denied"));
  EXPECT_EQ(enable_write_protection("/media/card", refusing.ops()).error().detail(),
            "BLKROSET on /dev/sdz failed: Permission denied");

  // The volume lookup fails with NotFound, yet the caller sees the WriteProtect kind, and no
  // change is attempted.
  FakeDisk d2;
  auto missing = enable_write_protection("/gone", d2.ops());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::WriteProtect);
  EXPECT_EQ(d2.set_calls, 0);
}

}  // namespace
}  // namespace holvex::card
