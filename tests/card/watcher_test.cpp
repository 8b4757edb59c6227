/*
 * Runs the card watcher's scan loop against temporary folders that play mounted volumes, and
 * checks the events, card list, ingest blocks and lock rows it leaves behind. The fixture owns the
 * runtime, application, shared state and database, and its hooks replace drive listing,
 * fingerprinting, write protection, locking and workflow triggering with versions that read or
 * record fixture members. A test fills `drives`, builds a loop over those hooks and calls scan()
 * once per simulated poll; changing `drives` between scans is how a volume appears or goes.
 * Results are read back from the recording sink and from copies of the shared state. Tests that
 * loop over cases reuse one state and database, so they unmount or replace the volume before the
 * next case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "base/events.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "card/detect.hpp"
#include "card/fingerprint.hpp"
#include "card/watcher.hpp"
#include "db/database.hpp"
#include "plugin/plugin_fixture.hpp"
#include "plugin/registry.hpp"
#include "render_farm/ingest_lock.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace holvex::card {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Puts the real lock service behind the watcher's port, so scans write rows into the fixture's
// database that lock_rows() and direct queries can inspect.
class StoreLocks : public IngestLockPort {
public:
  explicit StoreLocks(render_farm::IngestLockService s) : s_(std::move(s)) {}
  Result<bool> try_acquire(const std::string& fp, const std::string& name) override { return s_.try_acquire_ingest_lock(fp, name); }
  // No row is a successful answer holding an empty optional, which keeps "nobody holds it" apart
  // from a failed read.
  Result<std::optional<IngestLockHolder>> holder(const std::string& fp) override {
    HOLVEX_TRY(auto row, s_.get_ingest_lock(fp));
    if (!row) return std::optional<IngestLockHolder>{};
    return std::optional<IngestLockHolder>{IngestLockHolder{row->hostname, row->instance_id}};
  }
  Result<void> release(const std::string& fp) override { return s_.delete_ingest_lock(fp); }

private:
  render_farm::IngestLockService s_;
};

// Another station's row exists but cannot be read back.
class UnreadableHolderLocks : public IngestLockPort {
public:
  // A successful false means another station has the lock, as opposed to an error. It sends the
  // watcher on to ask for the holder, and that is the call that fails here.
  Result<bool> try_acquire(const std::string&, const std::string&) override { return false; }
  Result<std::optional<IngestLockHolder>> holder(const std::string&) override { return fail(AppError::Database("malformed")); }
  Result<void> release(const std::string&) override { return {}; }
};

// Here the attempt to take the lock is itself an error, so the watcher cannot tell whether another
// station has the card. It blocks ingest without sending a duplicate warning.
class FailingLocks : public IngestLockPort {
public:
  Result<bool> try_acquire(const std::string&, const std::string&) override { return fail(AppError::Database("disk I/O error")); }
  Result<std::optional<IngestLockHolder>> holder(const std::string&) override { return fail(AppError::Database("x")); }
  Result<void> release(const std::string&) override { return fail(AppError::Database("x")); }
};

struct WatcherTest : ::testing::Test {
  // Declared first because later members build their paths from it and members are initialised in
  // declaration order. For the same reason it is destroyed last, after the application and
  // database that use those paths.
  TempDir dir;
  std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>(2, 2);
  bridge::App app{base::AppPaths::under(dir.path() / "data"), runtime};
  std::shared_ptr<base::RecordingSink> sink = std::make_shared<base::RecordingSink>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");

  // Taken by the hooks that read or record the members below, since a scan can run a card's steps
  // on threads other than the test's.
  std::mutex mu;
  std::vector<model::DriveInfo> drives;
  std::vector<std::string> protected_mounts, triggered;
  // Success unless a test puts an error here; the default write_protect hook returns it for each
  // volume.
  Result<void> protect_result{};
  // Both flags are looked at when the watcher asks for a lock store, so a test sets them before
  // scanning. If both are set, this one wins.
  bool locks_fail = false;
  bool holder_unreadable = false;
  // Numbers the volume folders, so two volumes of the same name still get different mount points.
  int volumes_made = 0;

  WatcherTest() { app.events().attach(sink); }
  // A destructor's body runs before the members are destroyed, so the runtime is shut down while
  // the state, database and lists its tasks may use still exist.
  ~WatcherTest() override { runtime->shutdown(); }

  WatcherHooks hooks() {
    WatcherHooks h;
    h.list_drives = [this] {
      std::lock_guard l(mu);
      return drives;
    };
    // Depends on name and capacity only, not on contents or mount point. A test can therefore
    // compute the expected value itself, and two volumes with equal name and size share a
    // fingerprint.
    h.fingerprint = [](const model::DriveInfo& d) { return sha256_parts("test:", d.name, d.total_bytes); };
    h.write_protect = [this](const std::string& mp) {
      std::lock_guard l(mu);
      // Recorded before the result is returned, so a refused attempt is listed as well as a
      // successful one.
      protected_mounts.push_back(mp);
      return protect_result;
    };
    h.instance_id = [] { return std::string("me-instance"); };
    h.lock_store = [this](const std::string& id) -> std::unique_ptr<IngestLockPort> {
      if (locks_fail) return std::make_unique<FailingLocks>();
      if (holder_unreadable) return std::make_unique<UnreadableHolderLocks>();
      // The id comes from the instance_id hook above, which is why the row for a card locked here
      // carries "me-instance".
      return std::make_unique<StoreLocks>(render_farm::IngestLockService(db, id, "THIS-HOST"));
    };
    h.auto_trigger = [this](const std::string& id) {
      std::lock_guard l(mu);
      triggered.push_back(id);
    };
    return h;
  }

  // Makes a folder to serve as the volume and describes it as a drive. An entry ending in "/"
  // becomes a folder and any other a one-byte file, so {"BARCAM.XML", "XDROOT/Clip/"} gives one
  // file and one nested folder. The first volume made, if named A001, is mounted at "vol-A001-1".
  model::DriveInfo volume(const std::string& name, const std::vector<std::string>& dirs,
                          std::uint64_t total = 1000) {
    const auto mp = dir.path() / ("vol-" + name + "-" + std::to_string(++volumes_made));
    fs::create_directories(mp);
    for (const auto& d : dirs) {
      // An ofstream does not create missing folders, so the parent has to exist first: for
      // "x/A001_C001.R3D" this makes "x".
      fs::create_directories((mp / d).parent_path());
      if (d.ends_with("/")) fs::create_directories(mp / d);
      else std::ofstream(mp / d) << "x";
    }
    return model::DriveInfo{name, mp.string(), total, 10, true};
  }

  // Keeps the order in which the sink recorded the events; tests rely on it when they take index 1
  // as the card identified second.
  std::vector<json> payloads(const std::string& event) {
    std::vector<json> out;
    for (const auto& e : sink->named(event)) out.push_back(json::parse(e.payload));
    return out;
  }
  // Returns a copy, so the state's lock is let go before the test scans again.
  std::map<std::string, model::Card> cards() { return (*state->lock().value()).cards; }

  // With B001 stalled (on `stalled_mount`) and A001 answering: the first scan lists A001 and
  // marks B001 not answering (the 300 ms deadline), the next one neither waits for the stuck
  // step again nor announces B001 a second time; once B001 answers (`answer`) a later scan
  // identifies it (into `card`).
  void expect_stalled_then_identified(DriveWatcherLoop& loop, const std::string& stalled_mount,
                                      const std::function<void()>& answer, json& card) {
    loop.scan();
    auto identified = payloads("card-identified");
    ASSERT_EQ(identified.size(), 1u);
    EXPECT_EQ(identified[0]["drive"]["name"], "A001");
    // Comparing the whole map also shows that A001, which answered, is not in it. The value is the
    // 300 ms deadline the calling test set.
    EXPECT_EQ((*state->lock().value()).not_answering, (std::map<std::string, std::uint64_t>{{stalled_mount, 300}}));

    const auto asked = std::chrono::steady_clock::now();
    loop.scan();
    // A scan that waited for the stuck step again would spend at least the full 300 ms deadline
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300)) << "the scan waited again";
    EXPECT_EQ(payloads("card-identified").size(), 1u);
    // One event for A001 and one for B001, both from the first scan; a third would mean B001 was
    // announced again.
    EXPECT_EQ(payloads("drive-mounted").size(), 2u) << "announced once";

    answer();
    // The freed step finishes on another thread, so the first scan after the answer may still find
    // it unfinished. Scanning repeatedly avoids depending on that timing.
    ASSERT_TRUE(test::eventually([&] {
      loop.scan();
      return payloads("card-identified").size() == 2u;
    })) << "the card was not identified once it answered";
    // Index 0 is A001, identified by the first scan, so index 1 is the card that stalled.
    card = payloads("card-identified")[1];
    EXPECT_TRUE((*state->lock().value()).not_answering.empty());
  }
  std::map<std::string, std::string> blocks() { return (*state->lock().value()).ingest_blocks; }
  // Counts rows of every station, not just this one, so a test can also see that another station's
  // row was left alone.
  std::int64_t lock_rows() { return db->query_one("SELECT COUNT(*) FROM ingest_locks").value().i64(0).value(); }
};

TEST_F(WatcherTest, NewCardIsLockedProtectedListedAndTriggered) {
  drives = {volume("A001", {"XDROOT/Clip/"})};
  // The last argument is the loop's generation, which OnlyTheNewestLoopRuns tests with 1 and 2.
  // Tests that call scan() by hand pass 0.
  DriveWatcherLoop loop(*runtime, app.events(), state, hooks(), 0);
  loop.scan();
  ASSERT_EQ(payloads("drive-mounted").size(), 1u);
  auto identified = payloads("card-identified");
  ASSERT_EQ(identified.size(), 1u);
  const auto& card = identified[0];
  // The fixture hook's formula with volume()'s default capacity of 1000.
  const std::string fp = sha256_parts("test:", "A001", 1000);
  EXPECT_EQ(card["id"], card_id_from_fingerprint(fp));
  EXPECT_EQ(card["fingerprint"], fp);
  EXPECT_EQ(card["format"], "SonyXdcamFam");
  EXPECT_EQ(card["status"], "Identified");
  EXPECT_EQ(card["write_protected"], true);
  EXPECT_EQ(protected_mounts, std::vector<std::string>{drives[0].mount_point});
  EXPECT_EQ(triggered, std::vector<std::string>{card["id"].get<std::string>()});
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_TRUE(blocks().empty());
  auto row = db->query_one("SELECT instance_id, card_name, locked_at, expires_at FROM ingest_locks WHERE card_fingerprint = ?1", {fp});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->text(0).value(), "me-instance");
  EXPECT_EQ(row->text(1).value(), "A001");
  // strptime stops after the seconds, so anything that follows them in the stored text is ignored,
  // and timegm reads the fields as UTC whatever the machine's time zone.
  const auto parse_time = [](const std::string& t) {
    std::tm tm{};
    strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return timegm(&tm);
  };
  // The lock is expected to expire 7200 seconds, two hours, after it was taken. The tolerance
  // leaves room for fractions lost by parsing whole seconds.
  EXPECT_NEAR(static_cast<double>(parse_time(row->text(3).value()) - parse_time(row->text(2).value())), 7200.0, 2.0);

  // The volume goes: the card and the lock go with it; the event names the mount point.
  const std::string mp = drives[0].mount_point;
  // The mount point is copied above because this removes the entry it came from.
  drives.clear();
  loop.scan();
  auto gone = payloads("drive-unmounted");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], json(mp));
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(lock_rows(), 0);
}

// Covers the ways of not getting the lock. In each one the card is still announced, but with an
// error status and an ingest block, and it is neither write-protected nor handed to workflows.
TEST_F(WatcherTest, LockOutcomesDecideStatusBlocksAndEvents) {
  const struct {
    const char* name;
    std::optional<std::string> other_holder_host;  // a row of another station exists
    bool other_row_unreadable;
    bool locks_fail;
    std::string want_status;
    std::string want_block;
  } cases[] = {
      {"held by EDIT-02", "EDIT-02", false, false, "Ingest locked by another instance: EDIT-02 (4be1d2c0-other)",
       "EDIT-02 (4be1d2c0-other)"},
      {"holder unreadable", std::nullopt, true, false, "Ingest locked by another instance: another instance",
       "another instance"},
      {"lock service down", std::nullopt, false, true,
       "Ingest lock unavailable; ingest blocked to avoid duplicate processing.", "lock service unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    protected_mounts.clear();
    triggered.clear();
    drives = {volume("B002", {"BPAV/CLPR/"})};
    const std::string fp = sha256_parts("test:", "B002", 1000);
    // The EDIT-02 case leaves its row behind, as checked further down, so each case starts by
    // emptying the table.
    db->execute("DELETE FROM ingest_locks").value();
    if (c.other_holder_host) {
      // The other station takes the lock first, under the same fingerprint the hook will compute
      // for the volume; with a different one there would be no conflict.
      render_farm::IngestLockService other(db, "4be1d2c0-other", *c.other_holder_host);
      ASSERT_TRUE(other.try_acquire_ingest_lock(fp, "B002").value());
    }
    locks_fail = c.locks_fail;
    holder_unreadable = c.other_row_unreadable;
    DriveWatcherLoop loop(*runtime, app.events(), state, hooks(), 0);
    loop.scan();
    auto identified = payloads("card-identified");
    ASSERT_EQ(identified.size(), 1u);
    const std::string id = identified[0]["id"];
    // A status that carries a message is serialised as an object with one key, unlike the plain
    // string "Identified" of a locked card.
    EXPECT_EQ(identified[0]["status"], (json{{"Error", c.want_status}}));
    EXPECT_EQ(blocks().at(id), c.want_block);
    EXPECT_TRUE(protected_mounts.empty());
    EXPECT_TRUE(triggered.empty());
    auto dup = payloads("ingest-duplicate-warning");
    if (c.other_row_unreadable) {
      ASSERT_EQ(dup.size(), 1u);
      EXPECT_EQ(dup[0]["locked_by"], "another instance");
    } else if (c.other_holder_host) {
      ASSERT_EQ(dup.size(), 1u);
      // Compared as raw text rather than parsed JSON, so the order of the keys and the spacing are
      // checked too.
      EXPECT_EQ(sink->named("ingest-duplicate-warning")[0].payload,
                "{\"card_id\":\"" + id + "\",\"locked_by\":\"" + c.want_block + "\"}");
      EXPECT_EQ(lock_rows(), 1);  // another station's row is never taken or removed
    } else {
      EXPECT_TRUE(dup.empty());
    }
    // The lock flags are still set during this scan, so the block has to go at unmount even while
    // the lock store keeps failing. They are reset only afterwards.
    drives.clear();
    loop.scan();
    EXPECT_TRUE(blocks().empty());
    if (c.other_holder_host) EXPECT_EQ(lock_rows(), 1);
    locks_fail = false;
    holder_unreadable = false;
  }
}

// The volume is announced when it comes and when it goes, but since no camera format fits it, it
// gets no card and no lock row.
TEST_F(WatcherTest, UnknownVolumeIsMountedButNeverACard) {
  drives = {volume("USB", {"docs/readme.txt"})};
  DriveWatcherLoop loop(*runtime, app.events(), state, hooks(), 0);
  loop.scan();
  EXPECT_EQ(payloads("drive-mounted").size(), 1u);
  EXPECT_TRUE(payloads("card-identified").empty());
  EXPECT_EQ(lock_rows(), 0);
  // Camera folders written later are not looked at while it stays mounted.
  fs::create_directories(fs::path(drives[0].mount_point) / "XDROOT/Clip");
  loop.scan();
  EXPECT_TRUE(payloads("card-identified").empty());
  drives.clear();
  loop.scan();
  EXPECT_EQ(payloads("drive-unmounted").size(), 1u);
}

// A volume no built-in signature fits is asked of the loaded plug-ins, passing over formats
// that require nothing of a volume, and never for an offload destination.
TEST_F(WatcherTest, PluginOnlyCardsAreCardsOfThePluginsFormat) {
  test::PluginFolder folder;
  auto registry = std::make_shared<plugin::PluginRegistry>();
  {
    // Registration is done under the registry's mutex, and the scope ends before the scans below
    // start asking the registry for formats.
    std::lock_guard lock(registry->mutex());
    ASSERT_TRUE(plugin::register_plugin(*registry, folder.add("barcam", "barcam.dll")));
    ASSERT_TRUE(plugin::register_plugin(*registry, folder.add("anything", "anything.dll")));
  }
  struct Case {
    const char* name;
    std::vector<std::string> files;
    json format;  // null: no card
  };
  const std::vector<Case> cases = {
      {"only the plug-in knows it", {"BARCAM.XML", "CLIPS/A001C001.BRC"}, json{{"Plugin", "barcam"}}},
      {"a built-in signature comes first", {"BARCAM.XML", "XDROOT/Clip/"}, "SonyXdcamFam"},
      {"a drive that only a format requiring nothing fits", {"docs/readme.txt"}, nullptr},
      {"an empty drive", {}, nullptr},
      {"an offload destination", {"BARCAM.XML", "_Holvex/"}, nullptr},
      {"an offload destination marked by its hash lists", {"BARCAM.XML", "Day1/A001/ascmhl/ascmhl_chain.xml"}, nullptr},
  };
  auto h = hooks();
  // hooks() leaves this hook unset; here it is tied to the real search over the two plug-ins
  // registered above.
  h.plugin_format = [registry](const std::string& mp) { return plugin_format_of_new_volume(mp, *registry); };
  // One loop serves all the cases, so each scan sees the previous volume gone and the new one
  // arrived at once. That is why at most one card is listed at a time.
  DriveWatcherLoop loop(*runtime, app.events(), state, h, 0);
  // Gathered across all cases and compared once at the end, because the recorded lists are not
  // cleared between cases as the sink is.
  std::vector<std::string> expected_protected, expected_triggered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // The growing capacity gives each case its own fingerprint although the name is the same: the
    // first volume is made with 1000, the second with 1001.
    drives = {volume("V", c.files, 1000 + volumes_made)};
    loop.scan();
    EXPECT_EQ(payloads("drive-mounted").size(), 1u);
    const auto identified = payloads("card-identified");
    if (c.format.is_null()) {
      EXPECT_TRUE(identified.empty()) << identified.front().dump();
      continue;
    }
    ASSERT_EQ(identified.size(), 1u);
    EXPECT_EQ(identified[0]["format"], c.format);
    EXPECT_EQ(identified[0]["write_protected"], true);
    expected_protected.push_back(drives[0].mount_point);
    expected_triggered.push_back(identified[0]["id"]);
    const auto listed = cards();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, identified[0]["id"]);
    // A plug-in format is serialised as an object and a built-in one as a string, so is_object()
    // tells which kind the stored card should have.
    EXPECT_EQ(listed.begin()->second.format.kind == model::CardFormat::Kind::Plugin, c.format.is_object());
  }
  EXPECT_EQ(protected_mounts, expected_protected) << "only cards are write-protected";
  EXPECT_EQ(triggered, expected_triggered) << "only cards start workflows";
  // The identify command still offers every plug-in format, as before.
  EXPECT_EQ(registry->match_format(fs::path(drives[0].mount_point)), "anything");
}

// A loose media file with no camera folder gives the Generic format. Protection is not even
// attempted, and that does not stop workflows, whereas an attempted protection that fails does.
TEST_F(WatcherTest, GenericCardWithoutCameraFoldersIsNotProtectedButTriggers) {
  drives = {volume("GOPRO", {"clip.mp4"})};
  DriveWatcherLoop loop(*runtime, app.events(), state, hooks(), 0);
  loop.scan();
  auto identified = payloads("card-identified");
  ASSERT_EQ(identified.size(), 1u);
  EXPECT_EQ(identified[0]["format"], "Generic");
  EXPECT_EQ(identified[0]["write_protected"], false);
  EXPECT_TRUE(protected_mounts.empty());
  EXPECT_EQ(triggered.size(), 1u);
}

TEST_F(WatcherTest, FailedProtectionReportsAndSkipsWorkflows) {
  // Protection can fail by returning an error or by throwing. Both must end in one failure event
  // and an unprotected card that starts no workflow, and only the wording of the error differs.
  const struct {
    const char* name;
    bool task_throws;
    std::string want_error;
  } cases[] = {
      {"protection refused", false, "Administrator rights required: no rights"},
      {"protection task failed", true, "Write protection task failed: ioctl exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    triggered.clear();
    protect_result = fail(AppError::AdminRequired("no rights"));
    auto h = hooks();
    // Replaces the hook that returns protect_result, so the refusal set above plays no part in
    // this case.
    if (c.task_throws) h.write_protect = [](const std::string&) -> Result<void> { throw std::runtime_error("ioctl exploded"); };
    drives = {volume("C003", {"DCIM/100CANON/"})};
    DriveWatcherLoop loop(*runtime, app.events(), state, h, 0);
    loop.scan();
    auto failed = sink->named("card-write-protect-failed");
    ASSERT_EQ(failed.size(), 1u);
    const std::string id = payloads("card-identified")[0]["id"];
    EXPECT_EQ(failed[0].payload, json({{"card_id", id}, {"error", c.want_error}}).dump());
    EXPECT_FALSE(cards().at(id).write_protected);
    EXPECT_TRUE(triggered.empty());
    // Both cases use the same name and capacity, hence the same card id. Unmounting here lets the
    // next case meet a new card instead of a known one.
    drives.clear();
    loop.scan();
  }
}

// An exception from the fingerprint hook must not lose the card: the watcher hashes the name and
// capacity itself. The result lacks the hook's "test:" prefix, so a match shows that the fallback
// was used.
TEST_F(WatcherTest, FailedFingerprintTaskFallsBackToNameAndCapacity) {
  auto h = hooks();
  h.fingerprint = [](const model::DriveInfo&) -> std::string { throw std::runtime_error("walk failed"); };
  drives = {volume("R1", {"x/A001_C001.R3D"}, 4242)};
  DriveWatcherLoop loop(*runtime, app.events(), state, h, 0);
  loop.scan();
  auto identified = payloads("card-identified");
  ASSERT_EQ(identified.size(), 1u);
  EXPECT_EQ(identified[0]["format"], "Red");
  EXPECT_EQ(identified[0]["fingerprint"], sha256_parts("", "R1", 4242));
}

// A fingerprint read that waits as one on a stalled card does, until the test opens it.
struct StalledRead {
  std::mutex mu;
  std::condition_variable opened;
  // Kept as a flag under the mutex so that a read which starts waiting after release() returns at
  // once, and a spurious wake-up goes back to waiting.
  bool open = false;
  // Counts reads started, including one still waiting, so a repeated attempt on the stuck card
  // would show up as 2.
  int reads = 0;
  void release() {
    std::lock_guard l(mu);
    open = true;
    opened.notify_all();
  }
};

// A card whose fingerprint read stalls holds the scan only up to the read's deadline: the
// other cards are identified meanwhile, it is listed as not answering, the next scans neither
// wait for it nor start another read, and once the read answers the card is identified.
TEST_F(WatcherTest, ACardWhoseFingerprintReadStallsIsRetriedWithoutHoldingTheOthers) {
  // Shared with the hook, which copies the pointer, so a read still running on another thread
  // keeps the object alive even if the test ends early.
  auto stalled = std::make_shared<StalledRead>();
  auto h = hooks();
  h.read_deadline = std::chrono::milliseconds(300);
  h.fingerprint = [stalled](const model::DriveInfo& d) {
    if (d.name == "B001") {
      std::unique_lock l(stalled->mu);
      ++stalled->reads;
      stalled->opened.wait(l, [&] { return stalled->open; });
    }
    return sha256_parts("test:", d.name, d.total_bytes);
  };
  // The card that stalls is listed first, so a scan that simply worked through the list and waited
  // would never reach A001.
  drives = {volume("B001", {"XDROOT/Clip/"}), volume("A001", {"XDROOT/Clip/"})};
  const std::string stalled_mount = drives[0].mount_point;
  DriveWatcherLoop loop(*runtime, app.events(), state, h, 0);
  // Opens the stalled read on every way out, including a failed assertion, so that no thread is
  // left blocked when the fixture shuts the runtime down. Opening it a second time changes
  // nothing.
  struct Released {
    std::shared_ptr<StalledRead> s;
    ~Released() { s->release(); }
  } released{stalled};

  json card;
  expect_stalled_then_identified(loop, stalled_mount, [&] { stalled->release(); }, card);
  // A fatal assertion in the helper returns only from the helper, so the test has to stop itself
  // here; otherwise it would go on to read a card that was never filled in.
  if (HasFatalFailure()) return;
  EXPECT_EQ(card["drive"]["name"], "B001");
  EXPECT_EQ(card["fingerprint"], sha256_parts("test:", "B001", 1000));
  EXPECT_EQ(stalled->reads, 1) << "the stuck read was started again";
  EXPECT_EQ(cards().size(), 2u);
}

// The plug-ins' format search and the write protection are steps on the card under deadlines
// of their own, as its reads are: one that stalls leaves the card not answering without holding
// the other cards, the next scans neither wait for it nor start it again, and its answer, when it
// comes, identifies the card.
TEST_F(WatcherTest, AStalledPluginSearchOrWriteProtectionIsRetriedLikeAStalledRead) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // Makes the hook named by the case wait on `stalled`.
    std::function<void(WatcherHooks&, std::shared_ptr<StalledRead>)> stall;
    json format;
    bool write_protected;
  };
  // Only B001's step waits.
  auto wait_on = [](const std::shared_ptr<StalledRead>& stalled, const std::string& mp) {
    // These hooks are given only the mount path, so the stalled card is recognised by the folder
    // name volume() builds, such as "vol-B001-1".
    if (mp.find("vol-B001-") == std::string::npos) return;
    std::unique_lock l(stalled->mu);
    ++stalled->reads;
    stalled->opened.wait(l, [&] { return stalled->open; });
  };
  const Case cases[] = {
      {"plug-in format search", {"BARCAM.XML"},
       [&](WatcherHooks& h, std::shared_ptr<StalledRead> stalled) {
         // The plug-in search falls under the read deadline, while write protection in the next
         // case has its own. Each case shortens just the one its step is held to.
         h.read_deadline = std::chrono::milliseconds(300);
         h.plugin_format = [wait_on, stalled](const std::string& mp) -> std::optional<std::string> {
           wait_on(stalled, mp);
           return "barcam";
         };
       },
       json{{"Plugin", "barcam"}}, true},
      {"write protection", {"XDROOT/Clip/"},
       [&](WatcherHooks& h, std::shared_ptr<StalledRead> stalled) {
         h.protect_deadline = std::chrono::milliseconds(300);
         h.write_protect = [wait_on, stalled](const std::string& mp) -> Result<void> {
           wait_on(stalled, mp);
           return {};
         };
       },
       "SonyXdcamFam", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    auto stalled = std::make_shared<StalledRead>();
    struct Released {
      std::shared_ptr<StalledRead> s;
      ~Released() { s->release(); }
    } released{stalled};
    auto h = hooks();
    c.stall(h, stalled);
    // A001 carries a built-in camera folder in both cases, so it can be identified without
    // depending on the step that stalls for B001.
    drives = {volume("B001", c.files), volume("A001", {"ARRI/"})};
    const std::string stalled_mount = drives[0].mount_point;
    DriveWatcherLoop loop(*runtime, app.events(), state, h, 0);

    json card;
    expect_stalled_then_identified(loop, stalled_mount, [&] { stalled->release(); }, card);
    if (HasFatalFailure()) return;
    EXPECT_EQ(card["drive"]["name"], "B001");
    EXPECT_EQ(card["format"], c.format);
    EXPECT_EQ(card["write_protected"], c.write_protected);
    EXPECT_EQ(stalled->reads, 1) << "the stuck step was started again";
    // The next case makes volumes with the same names and capacities, and so the same
    // fingerprints. Removing these first makes the next ones new cards.
    drives.clear();
    loop.scan();
  }
}

// The format's signature is read under the same deadline: a card whose listings stall while
// its format is looked for (a RED card's clips are searched for) is not answering too, and is
// identified once its folders answer.
TEST_F(WatcherTest, ACardWhoseFormatSearchStallsIsRetriedLikeAStalledFingerprint) {
  test::CutFs stalled(dir.path() / "red");
  // Skips instead of failing where the test file system cannot be mounted, and gives the reason in
  // the output.
  if (!stalled.mounted()) GTEST_SKIP() << stalled.why();
  fs::create_directories(stalled.mount() / "RDM" / "A001.RDC");
  std::ofstream(stalled.mount() / "RDM" / "A001.RDC" / "A001_C001.R3D") << "r";
  auto h = hooks();
  h.read_deadline = std::chrono::milliseconds(300);
  drives = {model::DriveInfo{"R001", stalled.mount().string(), 1000, 10, true}};
  DriveWatcherLoop loop(*runtime, app.events(), state, h, 0);
  // Switched on only after the folders and the clip are written, so the scan is the first to meet
  // the stall.
  stalled.stall_listings(true);
  loop.scan();
  EXPECT_TRUE(payloads("card-identified").empty());
  EXPECT_EQ((*state->lock().value()).not_answering.count(stalled.mount().string()), 1u);
  // Shows that the scan really reached a stalled listing, so the card is not answering for the
  // reason under test.
  EXPECT_GT(stalled.stalled_listings(), 0u);
  stalled.stall_listings(false);
  ASSERT_TRUE(test::eventually([&] {
    loop.scan();
    return payloads("card-identified").size() == 1u;
  }));
  EXPECT_EQ(payloads("card-identified")[0]["format"], "Red");
  EXPECT_TRUE((*state->lock().value()).not_answering.empty());
}

// A volume the listing found not answering is not read; a card already known whose volume
// stops answering keeps its card and lock; either is seen normally once it answers.
TEST_F(WatcherTest, VolumesThatDoNotAnswerAreNotReadAndKnownCardsStay) {
  drives = {volume("A001", {"XDROOT/Clip/"}), volume("B001", {"ARRI/"})};
  // Set by the drive listing itself, before any step on the card. The watcher must then leave the
  // volume alone: no fingerprint read and no mount event.
  drives[1].not_answering_ms = 5000;
  int reads = 0;
  auto h = hooks();
  h.fingerprint = [&reads](const model::DriveInfo& d) {
    ++reads;
    return sha256_parts("test:", d.name, d.total_bytes);
  };
  DriveWatcherLoop loop(*runtime, app.events(), state, h, 0);
  loop.scan();
  ASSERT_EQ(payloads("card-identified").size(), 1u);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(payloads("drive-mounted").size(), 1u);

  drives[0].not_answering_ms = 5000;
  loop.scan();
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_TRUE(payloads("drive-unmounted").empty());
  EXPECT_EQ(lock_rows(), 1);

  drives[0].not_answering_ms.reset();
  drives[1].not_answering_ms.reset();
  loop.scan();
  ASSERT_EQ(payloads("card-identified").size(), 2u);
  EXPECT_EQ(payloads("card-identified")[1]["drive"]["name"], "B001");
  // One read for A001 in the first scan and one for B001 now; A001 is not read again when its
  // volume answers once more.
  EXPECT_EQ(reads, 2);
}

// Equal names and capacities give both volumes one fingerprint, and so one lock row, while their
// mount points differ. Each still needs a card of its own, so the second id is the first plus nine
// characters, a hyphen and eight more.
TEST_F(WatcherTest, SameFingerprintTwiceGetsSuffixedIdAndSharesTheLock) {
  drives = {volume("TWIN", {"ARRI/"}), volume("TWIN", {"ARRI/"})};
  DriveWatcherLoop loop(*runtime, app.events(), state, hooks(), 0);
  loop.scan();
  auto ids = payloads("card-identified");
  ASSERT_EQ(ids.size(), 2u);
  const std::string first = ids[0]["id"], second = ids[1]["id"];
  EXPECT_EQ(first, card_id_from_fingerprint(sha256_parts("test:", "TWIN", 1000)));
  ASSERT_EQ(second.size(), first.size() + 9);
  EXPECT_TRUE(second.starts_with(first + "-"));
  EXPECT_EQ(cards().size(), 2u);
  EXPECT_EQ(lock_rows(), 1);
  drives.pop_back();
  loop.scan();
  EXPECT_EQ(lock_rows(), 0);  // the shared row goes with either volume
  EXPECT_EQ(cards().size(), 1u);
}

TEST_F(WatcherTest, RestartKeepsAKnownCardAndTriggersOncePerMount) {
  drives = {volume("A001", {"XDROOT/Clip/"})};
  {
    DriveWatcherLoop first(*runtime, app.events(), state, hooks(), 0);
    first.scan();
  }
  const std::string id = payloads("card-identified").at(0)["id"];
  {
    // Changes the stored card as later work on it would, so a record rebuilt by the next loop
    // would show. The guard lives only in this scope, because the scan below needs the state's
    // lock.
    auto g = state->lock().value();
    model::Card& c = g->cards.at(id);
    c.clips.push_back(model::ClipInfo{.id = "clip-1", .name = "C0001", .file_path = "/x/C0001.MXF"});
    c.status = model::CardStatus::of(model::CardStatus::Kind::Ready);
    c.has_active_ingest = true;
    // The volume itself is still called A001, so finding this name afterwards shows that the old
    // record was kept.
    c.drive.name = "Renamed";
  }
  // A new loop (the page reloaded): same mount point, same fingerprint.
  DriveWatcherLoop second(*runtime, app.events(), state, hooks(), 0);
  second.scan();
  // One from each loop: a new loop does not know what the earlier one announced, so the volume is
  // reported again although its card is kept.
  EXPECT_EQ(payloads("drive-mounted").size(), 2u);
  auto identified = payloads("card-identified");
  ASSERT_EQ(identified.size(), 2u);
  EXPECT_EQ(identified[1]["id"], id);
  const model::Card kept = cards().at(id);
  EXPECT_EQ(kept.clips.size(), 1u);
  EXPECT_TRUE(kept.has_active_ingest);
  EXPECT_TRUE(kept.write_protected);
  EXPECT_EQ(kept.status.kind, model::CardStatus::Kind::Ready);
  EXPECT_EQ(kept.drive.name, "Renamed");
  EXPECT_EQ(protected_mounts.size(), 1u);  // not protected again
  // The second loop is a new object, so the fact that this mount has already triggered must
  // outlive the first loop.
  EXPECT_EQ(triggered.size(), 1u);         // workflows once per mount
  EXPECT_EQ(second.mount_fingerprints().size(), 1u);

  // Gone and back: a new mount, so a fresh record and one more trigger.
  const auto saved = drives;
  drives.clear();
  second.scan();
  drives = saved;
  second.scan();
  EXPECT_EQ(triggered.size(), 2u);
  EXPECT_TRUE(cards().at(id).clips.empty());
}

TEST_F(WatcherTest, OnlyTheNewestLoopRuns) {
  base::RuntimeCapabilities caps;
  ASSERT_TRUE(start_drive_watcher(*runtime, app.events(), state, caps, hooks()));
  ASSERT_TRUE(start_drive_watcher(*runtime, app.events(), state, caps, hooks()));  // already running: nothing new
  // The second start succeeded without moving the generation on, so it did not displace the
  // running loop.
  EXPECT_EQ(state->lock().value()->watcher_generation, 1u);
  ASSERT_TRUE(stop_drive_watcher(*state));
  ASSERT_TRUE(start_drive_watcher(*runtime, app.events(), state, caps, hooks()));
  // Built by hand with the generations of the first and second start, so iterate() can be checked
  // directly: it returns false for a loop whose generation is out of date.
  DriveWatcherLoop old_loop(*runtime, app.events(), state, hooks(), 1),
      new_loop(*runtime, app.events(), state, hooks(), 2);
  EXPECT_FALSE(old_loop.iterate());
  EXPECT_TRUE(new_loop.iterate());
  ASSERT_TRUE(stop_drive_watcher(*state));
  // Stopping ends even the loop of the latest generation, without a newer one having to start.
  EXPECT_FALSE(new_loop.iterate());

  caps.removable_media_enabled = false;
  auto refused = start_drive_watcher(*runtime, app.events(), state, caps, hooks());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::AdminRequired);
}

// Once the state's lock is poisoned, the loop ends and both commands return an error instead of
// working on state that a failed task may have left half changed.
TEST_F(WatcherTest, PoisonedStateStopsTheLoopAndFailsCommands) {
  state->poison_for_test();
  DriveWatcherLoop loop(*runtime, app.events(), state, hooks(), 0);
  EXPECT_FALSE(loop.iterate());
  base::RuntimeCapabilities caps;
  auto r = start_drive_watcher(*runtime, app.events(), state, caps, hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Internal error: poisoned lock: another task failed inside");
  EXPECT_FALSE(stop_drive_watcher(*state));
}

}  // namespace
}  // namespace holvex::card
