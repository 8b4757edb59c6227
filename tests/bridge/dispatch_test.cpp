/*
 * Checks how a call travels through the Dispatcher: its name is looked up in the catalogue, its
 * services and arguments are resolved, and the handler's value or error comes back as JSON text
 * through the call's reply function. The catalogue itself is pinned by size, name shape, parameter
 * types and the set of asynchronous commands. The fixture owns a private App, in which a test
 * registers services and installs handlers before it calls. The deadline tests hold a handler
 * inside a pipe read and watch what its caller is told. The remaining tests look at reply encoding
 * and record conversion without a dispatcher.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/deadlines.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/convert.hpp"
#include "bridge/dispatch.hpp"
#include "support/env_guard.hpp"

namespace holvex::bridge {
namespace {

TEST(CatalogueTest, NamesModesAndTypes) {
  const auto& cat = Dispatcher::catalogue();
  // The size is pinned, so adding or removing a command means changing this number too.
  ASSERT_EQ(cat.size(), 219u);
  EXPECT_NE(Dispatcher::find("list_deployed_records"), nullptr);
  std::set<std::string> names;
  std::set<std::string> async;
  // Lower-case words and digits joined by single underscores; a leading, trailing or doubled
  // underscore does not match.
  const std::regex shape("[a-z0-9]+(_[a-z0-9]+)*");
  for (const auto& c : cat) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
    EXPECT_GE(c.name.size(), 7u) << c.name;
    EXPECT_LE(c.name.size(), 30u) << c.name;
    EXPECT_TRUE(std::regex_match(c.name, shape)) << c.name;
    if (c.is_async) async.insert(c.name);
    // Addresses are compared: find has to return the catalogue's own entry, not a copy or another
    // entry of the same name.
    EXPECT_EQ(Dispatcher::find(c.name), &c);
    for (const auto& p : c.params) {
      // A service parameter names its service by text, so a misspelt name would otherwise show
      // only when the command is called.
      if (p.kind == ParamSpec::Kind::Service) EXPECT_TRUE(service_names().contains(p.type_text)) << p.type_text;
      if (p.kind != ParamSpec::Kind::Arg) continue;
      // Every named argument type is known to the converter.
      const TypeDesc* t = p.type.get();
      while (t->kind == TypeDesc::Kind::List || t->kind == TypeDesc::Kind::Optional) t = t->elem.get();
      // The Record kind stands for enumerations as well as structs at this point, so a name found
      // in either table is enough.
      if (t->kind == TypeDesc::Kind::Record)
        EXPECT_TRUE(TypeRegistry::instance().record(t->name) || TypeRegistry::instance().enumeration(t->name))
            << c.name << " " << t->name;
    }
  }
  // The comparison is exact in both directions: a command that becomes asynchronous, or stops
  // being so, has to be changed here too. These commands are answered from the runtime, so the
  // calling thread is not held while they wait.
  const std::set<std::string> expected_async = {"get_clips",
                                                "preflight_offload",
                                                "start_drive_watcher",
                                                "delete_watermark_logo",
                                                "get_gpu_capabilities",
                                                "get_watermark_logos",
                                                "import_watermark_logo",
                                                "validate_gpu_encoder",
                                                "extract_audio_waveform",
                                                "generate_thumbnail",
                                                "open_clip",
                                                "download_from_bucket",
                                                "list_bucket_contents",
                                                "test_cloud_connection",
                                                "acquire_ingest_lock",
                                                "check_ingest_lock",
                                                "disable_render_farm",
                                                "enable_render_farm",
                                                "get_cluster_overview",
                                                "get_farm_config",
                                                "get_farm_status",
                                                "get_farm_workers",
                                                "get_lan_instances",
                                                "release_ingest_lock",
                                                "remove_worker",
                                                "renew_ingest_lock",
                                                "route_job_to_instance",
                                                "set_farm_config",
                                                "run_portal_sync_now",
                                                "submit_feedback",
                                                "check_plugin_updates",
                                                "install_plugin",
                                                // Each waits on a peer, a child program, a user-named
                                                // file or long media work.
                                                "test_notification_channel",
                                                "import_user_lut",
                                                "run_qc_batch",
                                                "run_qc_clip",
                                                "generate_report",
                                                "export_report",
                                                "verify_mhl",
                                                "generate_mhl",
                                                "get_mhl_chain",
                                                "get_plugin_registry",
                                                "execute_integration_action",
                                                "run_integration_health_check",
                                                "validate_integration_connector",
                                                "identify_card",
                                                "write_relink_sidecar_cmd",
                                                "set_report_branding",
                                                "eject_drive",
                                                "set_card_write_protection",
                                                // A stalled card or mount, or a plug-ins folder on one.
                                                "get_drives",
                                                "get_card_write_protection",
                                                "reload_plugins",
                                                // A file to upload, looked at on a mount that may stall.
                                                "start_cloud_upload",
                                                // Each asks the system keyring, which may be slow to answer.
                                                "add_cloud_provider",
                                                "update_cloud_provider",
                                                "delete_cloud_provider",
                                                "get_cloud_providers",
                                                // Each may abort parts left in the bucket or probe it.
                                                "resume_cloud_upload",
                                                "cancel_cloud_upload",
                                                "clear_completed_uploads"};
  EXPECT_EQ(async, expected_async);
  EXPECT_TRUE(names.contains("get_job"));
  EXPECT_TRUE(names.contains("validate_integration_connector"));

  // Near misses, such as a trailing space, other letter case, a prefix of a real name or one
  // letter too many. The lookup is exact and does no trimming or folding.
  for (const char* miss : {"", "get_cards ", "GET_CARDS", "get_card", "validate_integration_connectors", "get_jo"})
    EXPECT_EQ(Dispatcher::find(miss), nullptr) << miss;
}

// A dispatcher over a private App, so service registration can be controlled.
class DispatcherTest : public ::testing::Test {
protected:
  // The value 42 comes back in a reply, which proves that the handler was given the registered
  // object.
  struct Db {
    static constexpr const char* service_name = "Database";
    int value = 42;
  };

  DispatcherTest()
      : runtime_(std::make_shared<base::Runtime>(2, 2)),
        app_(base::AppPaths::under("/nonexistent"), runtime_),
        d_(app_) {}

  // Sends one call and blocks until its reply arrives, on whichever thread that happens. The reply
  // function may refer to the local promise because f.get() keeps this frame alive until the value
  // is set. The name has to be in the catalogue: a call that is not matched gets no reply, and the
  // wait would not end.
  Reply call(const std::string& name, std::variant<json, RawBytes> body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    PendingCall c{name, std::move(body), [&p](Reply r) { p.set_value(std::move(r)); }};
    EXPECT_TRUE(d_.dispatch(c)) << name;
    return f.get();
  }
  // Lets the tables give arguments as JSON text. The text has to be valid, since json::parse
  // throws on a syntax error.
  Reply call(const std::string& name, const char* args) { return call(name, json::parse(args)); }

  // The order of these members matters. They are built from top to bottom and each later one uses
  // the one before it: the App takes the runtime and the Dispatcher takes the App. Destruction
  // runs the other way, so the Dispatcher goes first.
  std::shared_ptr<base::Runtime> runtime_;
  App app_;
  Dispatcher d_;
};

TEST_F(DispatcherTest, ArgumentConversionMessages) {
  struct Case {
    const char* cmd;
    const char* args;
    std::string reply;
  };
  // The rows also fix which fault wins. The priority 2147483648 is one past the signed 32-bit
  // maximum, yet the reply is about the missing `queue` service, so that is reported first. With
  // both `a` and `b` wrong, the reply names `a` although the text gives `b` first. A body that is
  // an array has no keys and reads as a missing key. The index 4294967296 is 2^32, one past u32,
  // and is an invalid value, while 1.5 is an invalid type.
  const Case cases[] = {
      {"pause_job", "{}",
       "state not managed for field `queue` on command `pause_job`. You must call `.manage()` before using this "
       "command"},
      {"get_mhl_chain", "{}",
       "invalid args `mhlDir` for command `get_mhl_chain`: command get_mhl_chain missing required key mhlDir"},
      {"get_mhl_chain", "[1,2]",
       "invalid args `mhlDir` for command `get_mhl_chain`: command get_mhl_chain missing required key mhlDir"},
      {"get_mhl_chain", R"({"mhlDir":null})",
       "invalid args `mhlDir` for command `get_mhl_chain`: invalid type: null, expected a string"},
      {"get_mhl_chain", R"({"mhlDir":7})",
       "invalid args `mhlDir` for command `get_mhl_chain`: invalid type: integer `7`, expected a string"},
      {"suggest_lut", R"({"cameraModel":true})",
       "invalid args `cameraModel` for command `suggest_lut`: invalid type: boolean `true`, expected a string"},
      {"e2e_files_identical", R"({"a":"x"})",
       "invalid args `b` for command `e2e_files_identical`: command e2e_files_identical missing required key b"},
      {"e2e_files_identical", R"({"b":1,"a":2})",
       "invalid args `a` for command `e2e_files_identical`: invalid type: integer `2`, expected a string"},
      {"player_seek", R"({"frame":-1})",
       "invalid args `frame` for command `player_seek`: invalid value: integer `-1`, expected u64"},
      {"player_seek", R"({"frame":1.5})",
       "invalid args `frame` for command `player_seek`: invalid type: floating point `1.5`, expected u64"},
      {"set_audio_channel_state", R"({"index":4294967296})",
       "invalid args `index` for command `set_audio_channel_state`: invalid value: integer `4294967296`, expected u32"},
      {"set_job_priority", R"({"jobId":"j","priority":2147483648})",
       "state not managed for field `queue` on command `set_job_priority`. You must call `.manage()` before using this "
       "command"},
      {"player_set_speed", R"({"speed":"fast"})",
       "invalid args `speed` for command `player_set_speed`: invalid type: string \"fast\", expected f64"},
      {"bulk_add_tags", R"({"clipRefs":{},"tags":[]})",
       "invalid args `clipRefs` for command `bulk_add_tags`: invalid type: map, expected a sequence"},
      {"bulk_add_tags", R"({"clipRefs":[["c"]],"tags":[]})",
       "invalid args `clipRefs` for command `bulk_add_tags`: invalid length 1, expected struct ClipRef with 2 "
       "elements"},
      {"bulk_add_tags", R"({"clipRefs":[{"card_id":"c"}],"tags":[]})",
       "invalid args `clipRefs` for command `bulk_add_tags`: missing field `clip_id`"},
      {"bulk_add_tags", R"({"clipRefs":[["c","d"]],"tags":[1]})",
       "invalid args `tags` for command `bulk_add_tags`: invalid type: integer `1`, expected a string"},
      {"set_farm_config", R"({"config":"x"})",
       "invalid args `config` for command `set_farm_config`: invalid type: string \"x\", expected struct "
       "RenderFarmConfig"},
      {"enable_render_farm", R"({"mode":"Boss"})",
       "invalid args `mode` for command `enable_render_farm`: unknown variant `Boss`, expected one of `Standalone`, "
       "`Coordinator`, `Worker`"},
      {"e2e_seed_workflow", R"({"input":{"sourceFiles":[]}})",
       "invalid args `input` for command `e2e_seed_workflow`: missing field `backupDestDir`"},
      {"e2e_seed_card", R"({"input":5})",
       "invalid args `input` for command `e2e_seed_card`: invalid type: integer `5`, expected struct SeedCardInput"},
      {"list_ingest_sessions", R"({"filter":3})",
       "state not managed for field `dbState` on command `list_ingest_sessions`. You must call `.manage()` before "
       "using this command"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd;
    // An error travels as a JSON string, so the expected text is encoded in the same way. That
    // adds the outer quotes and escapes the inner ones, as in the row with "fast".
    EXPECT_EQ(r.json_text, to_json_text(json(c.reply))) << c.cmd << " " << c.args;
  }
  // A raw body has no keys to search, and the message says so instead of reporting a key as
  // missing.
  Reply raw = call("get_mhl_chain", RawBytes{"abc"});
  EXPECT_EQ(raw.json_text, to_json_text(json("invalid args `mhlDir` for command `get_mhl_chain`: command get_mhl_chain "
                                             "expected a value for key mhlDir but the IPC call used a bytes payload")));
}

TEST_F(DispatcherTest, ServicesOptionalsAndBodies) {
  // Service not registered, then registered: the same call succeeds.
  d_.set_handler("get_all_workflows", [](CallContext& c) -> Result<ojson> { return c.service<Db>().value; });
  // The handler is already installed here, so the failure comes from the missing service alone.
  EXPECT_FALSE(call("get_all_workflows", "{}").ok);
  app_.services().manage(std::make_shared<Db>());
  EXPECT_EQ(call("get_all_workflows", "{}").json_text, "42");

  // Optional absent or null are none; extra keys are ignored; the reply of a null body is null.
  d_.set_handler("eject_drive", [](CallContext& c) -> Result<ojson> {
    // opt gives an empty optional for an absent or null key, while get is for a key the command
    // requires. The reply writes the empty case as null, which makes it visible in the text.
    auto force = c.opt<bool>("force");
    return ojson{{"card", c.get<std::string>("cardId")}, {"force", force ? ojson(*force) : ojson(nullptr)}};
  });
  // The command's services have to be registered before its handler is reached. This handler uses
  // neither of them, so a plain int under the right name is enough.
  app_.services().manage_named("AppState", std::make_shared<int>(0), typeid(int));
  app_.services().manage_named("RuntimeCapabilities", std::make_shared<int>(0), typeid(int));
  EXPECT_EQ(call("eject_drive", R"({"cardId":"c","extra":[1]})").json_text, R"({"card":"c","force":null})");
  EXPECT_EQ(call("eject_drive", R"({"cardId":"c","force":null})").json_text, R"({"card":"c","force":null})");
  EXPECT_EQ(call("eject_drive", R"({"cardId":"c","force":true})").json_text, R"({"card":"c","force":true})");

  // Records arrive normalised: the array form becomes the object form.
  d_.set_handler("add_to_group", [](CallContext& c) -> Result<ojson> { return to_ordered(c.arg("clipRef")); });
  app_.services().manage_named("GroupRegistry", std::make_shared<int>(0), typeid(int));
  EXPECT_EQ(call("add_to_group", R"({"groupId":"g","clipRef":["c","k"]})").json_text,
            R"({"card_id":"c","clip_id":"k"})");

  // Bodies not installed answer honestly; a body's error is its display text; a throwing
  // body still gets exactly one reply.
  EXPECT_EQ(call("get_mhl_chain", R"({"mhlDir":"/x"})").json_text,
            "\"Internal error: not implemented yet: get_mhl_chain\"");
  // Setting a handler again replaces the one before it. The error's kind adds the `MHL error: `
  // prefix to its display text.
  d_.set_handler("get_mhl_chain", [](CallContext&) -> Result<ojson> { return fail(AppError::Mhl("bad chain")); });
  EXPECT_EQ(call("get_mhl_chain", R"({"mhlDir":"/x"})").json_text, "\"MHL error: bad chain\"");
  // An exception is caught on the way out and reported as an internal error with its what() text.
  d_.set_handler("get_mhl_chain", [](CallContext&) -> Result<ojson> { throw std::runtime_error("boom"); });
  EXPECT_EQ(call("get_mhl_chain", R"({"mhlDir":"/x"})").json_text, "\"Internal error: boom\"");

  // Asynchronous commands answer from the runtime, not the calling thread.
  const auto caller = std::this_thread::get_id();
  // Written on a pool thread and read here without a lock. That is in order because call() returns
  // only after the reply, which is sent after the handler has run.
  std::thread::id ran_on;
  d_.set_handler("get_gpu_capabilities", [&](CallContext&) -> Result<ojson> {
    ran_on = std::this_thread::get_id();
    return ojson::array();
  });
  EXPECT_EQ(call("get_gpu_capabilities", "{}").json_text, "[]");
  EXPECT_NE(ran_on, caller);

  PendingCall unknown{"get_cards ", json::object(), [](Reply) { FAIL() << "an unmatched call is not answered"; }};
  // A refused call is left with its owner: dispatch returns false, does not use the reply function
  // and does not move the name away, as the next line checks.
  EXPECT_FALSE(d_.dispatch(unknown));
  EXPECT_EQ(unknown.name, "get_cards ");
}

// A long read of a path the user named (a clip's sound drawn) has no total deadline: its caller
// waits while its bytes move, however slowly, and is answered once none moved for the window
// (the test kit's, here), while the body itself stays in its read and its late answer is dropped
// (it can tell, and save nothing).
TEST(PathDeadlineTest, ALongReadIsEndedByNoProgressNotByItsLength) {
  using namespace std::chrono_literals;
  // Sets the no-progress window to 600 ms, which the timings below and the text of the error both
  // depend on.
  test::EnvGuard window("HOLVEX_TEST_STALLED_FILE_MS", "600");
  struct Case {
    const char* name;
    // The bytes written to the body's pipe, one every 100 ms, before it is left silent.
    int bytes;
    // Closing the write end gives the body an end of file, so it finishes by itself. Left open,
    // the pipe keeps the body blocked in its read.
    bool closed_after;
    std::string reply;
  };
  // The text names the path from the call's arguments and the window in force, so it has to agree
  // with `clipPath` and with the 600 set above.
  const std::string stalled =
      "IO error: /mnt/share/A001C001.mov stopped answering: nothing was read or written for 600 ms; its disk or network "
      "share may have stopped responding";
  // 24 bytes at 100 ms each take 2400 ms, four windows of 600 ms, and the call still succeeds
  // because no gap between bytes reaches the window. With 3 bytes the silence starts after about
  // 300 ms.
  const Case cases[] = {
      {"moving for four windows", 24, true, "24"},
      {"moving, then silent", 3, false, to_json_text(json(stalled))},
      {"silent from the start", 0, false, to_json_text(json(stalled))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runtime, since the case ends by shutting it down.
    auto runtime = std::make_shared<base::Runtime>(2, 2);
    App app(base::AppPaths::under("/nonexistent"), runtime);
    Dispatcher d(app);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<bool> body_ended{false};
    // What the body, once its read ended, learns of its caller: answered already or not.
    std::atomic<bool> saw_answered{false};
    // The read end is copied into the handler. The loop counts bytes until read returns something
    // other than 1, which happens once the write end is closed. The count is the reply, so 24
    // bytes answer "24".
    d.set_handler("extract_audio_waveform", [&, in = fds[0]](CallContext& ctx) -> Result<ojson> {
      int n = 0;
      char byte;
      while (::read(in, &byte, 1) == 1) ++n;
      // Asked only after the read has ended, and stored before `body_ended` is set.
      saw_answered = ctx.caller_answered();
      body_ended = true;
      return ojson(n);
    });
    std::atomic<int> replies{0};
    std::promise<Reply> first;
    PendingCall call{"extract_audio_waveform", json{{"clipPath", "/mnt/share/A001C001.mov"}, {"samplesCount", 100}},
                     [&](Reply r) {
                       // Only the first reply fills the promise, because a second set_value would
                       // throw. Later ones are still counted, so that a duplicate shows up in the
                       // check at the end.
                       if (replies.fetch_add(1) == 0) first.set_value(std::move(r));
                     }};
    // Taken before the dispatch, so that the measured time covers the whole wait of the caller.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.dispatch(call));
    for (int i = 0; i < c.bytes; ++i) {
      std::this_thread::sleep_for(100ms);  // the pace of a slow read, not a wait for a state
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    }
    if (c.closed_after) ::close(fds[1]);
    // The future may be taken after the reply has come; the promise keeps the value until then.
    auto answer = first.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(answer.get().json_text, c.reply);
    // Lower bounds only, since a busy machine may take longer: 2400 ms for the first case, 300 +
    // 600 = 900 ms for the second and 600 ms for the third.
    EXPECT_GE(took, std::chrono::milliseconds(100 * c.bytes + (c.closed_after ? 0 : 600)));
    if (!c.closed_after) {
      // The write end is still open here, so the body must be blocked in its read although its
      // caller already has an answer. Closing the pipe afterwards lets the body finish; it has to
      // come before the shutdown, which waits for the body.
      EXPECT_FALSE(body_ended) << "answered only once its body ended";
      ::close(fds[1]);
    }
    // Once this returns, the body has ended and its late answer has been dealt with, so the checks
    // below see final values. It also keeps the body from touching the locals of this case after
    // they are gone.
    runtime->shutdown();
    EXPECT_TRUE(body_ended);
    EXPECT_EQ(replies, 1) << "the body's late answer reached the caller too";
    // A body that reached the end of its input finished before any reply was sent and sees an
    // unanswered caller. A stalled one finds that the error has already gone out.
    EXPECT_EQ(saw_answered, !c.closed_after) << "a late body saves nothing its caller was told had failed";
    ::close(fds[0]);
  }
}

// The test kit's window only ever shortens the program's: a value that is no plain count of
// milliseconds, or one past the download's two minutes (which counted in nanoseconds would
// overflow and end every long read at once), leaves the program's own.
TEST(PathDeadlineTest, TheTestWindowIsAPlainCountWithinTheProgramsOwn) {
  using std::chrono::milliseconds;
  // The upper bound is inclusive: 120000 is accepted and 120001 is not. The row of twenty nines
  // does not fit in 64 bits, and the last row is the largest signed 64-bit value, so neither a
  // failed nor a merely huge number may pass. Signs, spaces and trailing letters are refused as
  // well.
  const std::pair<const char*, std::optional<milliseconds>> cases[] = {
      {"3000", milliseconds(3000)}, {"1", milliseconds(1)}, {"120000", milliseconds(120000)},
      {"120001", std::nullopt},     {"0", std::nullopt},    {"-5", std::nullopt},
      {"+5", std::nullopt},         {"", std::nullopt},     {"3000abc", std::nullopt},
      {" 3000", std::nullopt},      {"abc", std::nullopt},  {"99999999999999999999", std::nullopt},
      {"9223372036854775807", std::nullopt},
  };
  for (const auto& [text, window] : cases) EXPECT_EQ(base::deadlines::test_stalled_file_window(text), window) << text;
}

TEST(ReplyTest, Forms) {
  EXPECT_EQ(make_reply(ojson(nullptr)).json_text, "null");
  EXPECT_EQ(make_reply(ojson::array()).json_text, "[]");
  // The largest unsigned 64-bit value, which has to be printed without turning negative or into a
  // floating point number.
  EXPECT_EQ(make_reply(ojson(18446744073709551615ULL)).json_text, "18446744073709551615");
  // This is 2^53 + 1, the first whole number a double cannot hold; passing through one would print
  // 9007199254740992.
  EXPECT_EQ(make_reply(ojson(9007199254740993ULL)).json_text, "9007199254740993");
  // The keys keep the order in which they were written. A sorted object would put `a` first.
  EXPECT_EQ(make_reply(ojson{{"latency_ms", nullptr}, {"a", 1.5}}).json_text, R"({"latency_ms":null,"a":1.5})");
  EXPECT_EQ(make_reply(ojson("Coordinator")).json_text, "\"Coordinator\"");
  // A cancellation shows its text alone, without the kind prefix that an MHL error carries.
  const Reply e = make_reply(fail(AppError::Cancelled("Offload cancelled")));
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.json_text, "\"Offload cancelled\"");
}

TEST(ConvertTest, DefaultedRecordFieldsMayBeLeftOutButNotNull) {
  // The owner's reader fills in a field left out; the bridge passes it on absent.
  TypeRegistry::instance().add_record("DefaultedRecordTest", {{"a", "string"}, {"b", "Default<string>"}});
  const auto t = TypeDesc::parse("DefaultedRecordTest");
  EXPECT_EQ(t->to_string(), "DefaultedRecordTest");
  EXPECT_EQ(TypeDesc::parse("Default<string>")->to_string(), "Default<string>");
  // A key the record does not declare is dropped, as `c` is here. The array form is matched by
  // position, and it may stop early when the fields left over have defaults: `["x"]` fills `a` and
  // leaves `b` absent.
  const std::pair<const char*, const char*> ok[] = {
      {R"({"a":"x"})", R"({"a":"x"})"},
      {R"({"a":"x","b":"y","c":1})", R"({"a":"x","b":"y"})"},
      {R"(["x"])", R"({"a":"x"})"},
      {R"(["x","y"])", R"({"a":"x","b":"y"})"},
  };
  for (const auto& [in, out] : ok) {
    auto r = convert_value(*t, json::parse(in));
    ASSERT_TRUE(r) << in << ": " << r.error().detail();
    EXPECT_EQ(*r, json::parse(out)) << in;
  }
  // A default covers only absence, so null is still checked against the string type. `a` has no
  // default, which is why an empty array is refused; the message counts both declared fields.
  // Three values for two fields are refused too, and not cut down to fit.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"a":"x","b":null})", "invalid type: null, expected a string"},
      {R"({"b":"y"})", "missing field `a`"},
      {R"([])", "invalid length 0, expected struct DefaultedRecordTest with 2 elements"},
      {R"(["x","y","z"])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [in, why] : bad) {
    auto r = convert_value(*t, json::parse(in));
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().detail(), why) << in;
  }
}

}  // namespace
}  // namespace holvex::bridge
