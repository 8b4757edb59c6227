/*
 * Checks the helpers that the adapters share, from hashing, JSON and XML output, payload reading
 * and text trimming to finding and running external programs. Most tests walk a table of inputs
 * with the expected value or the exact error text. Hashes are also compared with the system's
 * sha256sum, and commands are run through a real shell, so both tools must be installed. The last
 * test adds a second thread, which raises the cancel flag while a program is running.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <tuple>
#include <thread>

#include "base/util.hpp"
#include "enterprise/builtins/common.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

// The output starts with the digest, 64 hex digits for 256 bits, followed by the file name. If the
// tool cannot be run the result is empty, which matches no digest, so the comparison fails.
std::string sha256sum(const fs::path& p) {
  auto out = platform::run_process("sha256sum", {p.string()});
  return out ? out->stdout_text.substr(0, 64) : std::string();
}

TEST(AdapterHelpersTest, HashesAgreeWithSha256sum) {
  test::TempDir dir;
  const std::string mib(std::size_t{1} << 20, 'm');
  struct Case {
    const char* name;
    std::string content;
  };
  // The sizes sit around one MiB: nothing, 6 bytes, exactly 1048576, and two MiB plus a 4-byte
  // tail (2097156). A hash that is built up block by block could go wrong at such edges while
  // small files still came out right.
  const Case cases[] = {{"empty", ""}, {"small", "hello\n"}, {"one-mib", mib}, {"over", mib + mib + "tail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / c.name;
    test::write_file(p, c.content);
    auto h = hash_file_sha256(p);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, sha256sum(p));
    EXPECT_EQ(*h, sha256_hex(c.content));
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = hash_file_sha256(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Workflow error: Failed to open file " + (dir.path() / "missing").string() + ": No such file or directory");
  // What is not a regular file is refused at the open, a FIFO without a writer included.
  const fs::path fifo = dir.path() / "A001C001.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // An ordinary open of a FIFO for reading blocks until a writer comes, and /dev/zero has no end,
  // so reading either like a file would not finish. The time limit below requires the refusal to
  // be prompt as well as correct.
  for (const fs::path& odd : {dir.path(), fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(odd.string());
    const auto start = std::chrono::steady_clock::now();
    auto r = hash_file_sha256(odd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Workflow error: Failed to open file " + odd.string() + ": not a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(AdapterHelpersTest, JsonPayloadAndXml) {
  test::TempDir dir;
  const fs::path p = dir.path() / "m.json";
  ASSERT_TRUE(serialize_json_payload(p, json::object()));
  EXPECT_EQ(test::read_file(p), "{}");
  ASSERT_TRUE(serialize_json_payload(p, json::parse(R"({"b":[],"a":{"y":"\u00e9","x":[1,true]}})")));
  // Keys come out sorted although the input has "b" first. The indent is two spaces, the escaped
  // letter is written as raw UTF-8, an empty array stays on one line, and no newline ends the
  // file.
  EXPECT_EQ(test::read_file(p), "{\n  \"a\": {\n    \"x\": [\n      1,\n      true\n    ],\n    \"y\": \"\xc3\xa9\"\n  },\n  \"b\": []\n}");
  // The parent directory is not created on the way: a missing one is a write error.
  auto nowhere = serialize_json_payload(dir.path() / "no" / "m.json", json::object());
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().detail().starts_with("Failed to write ")) << nowhere.error().detail();
  // A lone 0xFF byte is not valid UTF-8. The JSON writer reports it, unlike `xml_escape`, which
  // puts a replacement character in its place.
  auto bad = serialize_json_payload(p, json(std::string("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail().starts_with("Failed to serialize JSON payload: ")) << bad.error().detail();

  EXPECT_EQ(base::xml_escape("& < > \" '"), "&amp; &lt; &gt; &quot; &apos;");
  EXPECT_EQ(base::xml_escape("&amp;"), "&amp;amp;");
  // What XML 1.0 cannot hold becomes U+FFFD, so the document stays well-formed; TAB, LF and
  // CR are references, which a reader gives back as they were (raw, an attribute's read as
  // spaces and a CR as LF).
  const std::tuple<std::string, std::string, bool> replaced[] = {
      {"plain\x01text", "plain\uFFFDtext", false},
      {"bell\x07\x1b[0m", "bell\uFFFD\uFFFD[0m", false},
      {"keep\t\n\r\r\n", "keep&#9;&#10;&#13;&#13;&#10;", true},
      {"bad \xff utf", "bad \uFFFD utf", false},
      {"nonchar \uFFFE", "nonchar \uFFFD", false},
      {"Ünï 日本 🎬", "Ünï 日本 🎬", true},
  };
  for (const auto& [in, out, holds] : replaced) {
    EXPECT_EQ(base::xml_escape(in), out) << in;
    EXPECT_EQ(base::xml_can_hold(in), holds) << in;
  }
}

TEST(AdapterHelpersTest, PayloadPathsAndTransforms) {
  struct Case {
    const char* payload;
    std::vector<std::string> paths;
  };
  // Entries that are not strings are dropped. The assets are consulted when `source_paths` yields
  // no string, whether it is empty or holds just other types. Within an asset `output_path` comes
  // before `source_path`, but only if it is a string: the 3 in the third case gives way to "s".
  const Case cases[] = {
      {R"({"source_paths":["a",5,"b"]})", {"a", "b"}},
      {R"({"source_paths":[],"assets":[{"output_path":"x","source_path":"y"},{"source_path":"z"},7]})", {"x", "z"}},
      {R"({"source_paths":[1,null],"assets":[{"output_path":3,"source_path":"s"}]})", {"s"}},
      {R"({"source_paths":"a"})", {}},
      {R"([1,2])", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(payload_source_paths(json::parse(c.payload)), c.paths);
  }
  struct Transform {
    json value;
    std::vector<std::string> names;
    json expected;
  };
  // The rules run in the order given. `upper` changes ASCII letters alone, so the accented letter
  // stays as it is. Unknown names are skipped, "Upper" among them because case counts, and a value
  // that is not a string passes through unchanged.
  const Transform transforms[] = {
      {json("  a\xc3\xa9z \t"), {"upper", "trim"}, json("A\xc3\xa9Z")},
      {json("\xe2\x80\x83MiXed\xe2\x80\x83"), {"trim", "lower"}, json("mixed")},
      {json("abc"), {"Upper", "nope"}, json("abc")},
      {json(5), {"upper"}, json(5)},
      {json(nullptr), {"trim"}, json(nullptr)},
  };
  const std::pair<std::string, std::string> trimmed[] = {
      {"  a b \t\n", "a b"},
      {"\xE2\x80\x83\xC2\xA0X\xE3\x80\x80", "X"},  // em space, no-break space, ideographic space
      {"\x0B\xC2\x85y\x0B", "y"},                     // U+000B and U+0085 count too
      {"\xC3\x89 t\xC3\xA9", "\xC3\x89 t\xC3\xA9"},  // inner spaces and letters stay
      {" \xFF ", "\xEF\xBF\xBD"},                      // a bad byte is replaced, not trimmed
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                // a zero-width space is no white space
      {"   ", ""},
  };
  for (const auto& [in, out] : trimmed) {
    EXPECT_EQ(trim_white_space(in), out) << in;
    // `is_blank` has to agree with the trimming: a text is blank exactly when nothing is left of
    // it.
    EXPECT_EQ(is_blank(in), out.empty()) << in;
  }
  for (const auto& t : transforms) EXPECT_EQ(apply_transform_rules(t.value, t.names), t.expected) << t.value.dump();
  EXPECT_EQ(*path_to_utf8_string("/a/\xc3\xa9"), "/a/\xc3\xa9");
  EXPECT_EQ(path_to_utf8_string("/a/\xff").error().message(), "Workflow error: path contains invalid UTF-8 characters");
}

TEST(AdapterHelpersTest, CommandsAreLocatedAndRun) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path bin2 = dir.path() / "bin2";
  test::write_file(bin / "holvex-tool", "#!/bin/sh\necho first\n");
  test::write_file(bin2 / "holvex-tool", "#!/bin/sh\necho second\n");
  test::write_file(bin / "not-exec", "x");
  ::chmod((bin / "holvex-tool").c_str(), 0755);
  ::chmod((bin2 / "holvex-tool").c_str(), 0755);
  // Both directories hold a `holvex-tool`, and the one listed first must win. The system
  // directories stay at the end so that `sh` can still be found further down.
  test::EnvGuard path("PATH", bin.string() + ":" + bin2.string() + ":/usr/bin:/bin");

  struct Case {
    std::string text;
    std::string found;  // empty: the error below
    std::string error;
  };
  // Text with a slash or a backslash is taken as a path, and the search through PATH is skipped,
  // as the shorter error message shows. The file without execute permission is accepted when given
  // by its path but not found by its bare name.
  const Case cases[] = {
      {"  holvex-tool \n", (bin / "holvex-tool").string(), ""},
      {"   ", "", "Workflow error: command path is empty"},
      {"./no/such-tool", "", "Workflow error: command not found: ./no/such-tool"},
      {"a\\b", "", "Workflow error: command not found: a\\b"},
      {(bin / "not-exec").string(), (bin / "not-exec").string(), ""},
      {"not-exec", "", "Workflow error: command not found in PATH: not-exec"},
      {"holvex-missing", "", "Workflow error: command not found in PATH: holvex-missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = locate_command(c.text);
    if (c.found.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->string(), c.found);
    }
  }

  auto sh = locate_command("sh");
  ASSERT_TRUE(sh);
  // A non-zero exit is a result and not an error, so callers have to look at `exit_code`. White
  // space around the captured output is trimmed: both newlines go from stdout, and the blanks
  // around "err" go too.
  auto out = run_external_command(
      {*sh, {"-c", "printf 'out %s\\n\\n' \"$HOLVEX_ARCHIVE_ROOT\"; echo ' err ' >&2; exit 3"}, {{"HOLVEX_ARCHIVE_ROOT", "/archive root"}}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, "out /archive root");
  EXPECT_EQ(out->stderr_text, "err");
  EXPECT_EQ(out->exit_code, 3);
  // A program ended by a signal has no exit code, yet the call itself succeeds. Testing only for a
  // non-zero code would miss this case.
  auto killed = run_external_command({*sh, {"-c", "kill -9 $$"}, {}});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);
  auto lossy = run_external_command({*sh, {"-c", "printf 'a\\377b'"}, {}});
  // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
  // "b" is one.
  EXPECT_EQ(lossy->stdout_text, "a\xef\xbf\xbd" "b");
  auto missing = run_external_command({dir.path() / "nope", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Workflow error: Failed to execute " + (dir.path() / "nope").string() + ": No such file or directory");
}

// A cancel of the job, or the time limit, ends the program with what it started and removes
// what it was writing; each says so in its own words.
TEST(CommonHelpersTest, ACancelOrTheTimeLimitEndsTheProgramAndRemovesItsPartialOutput) {
  test::TempDir dir;
  auto sh = locate_command("sh");
  ASSERT_TRUE(sh);
  struct Case {
    const char* what;
    bool cancel;
    std::chrono::seconds limit;
    std::string error;
  };
  // A limit of zero seconds means no limit, so the first case can end only through the flag. The
  // second case leaves the flag alone and runs into its one-second limit.
  const Case cases[] = {
      {"cancelled", true, std::chrono::seconds(0), "Job cancelled"},
      {"out of time", false, std::chrono::seconds(1), "Workflow error: LTO hand-off stopped: the hand-off deadline of 1 s expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path partial = dir.path() / c.what / "tape.part";
    fs::create_directories(partial.parent_path());
    std::atomic<bool> flag{false};
    // The scope makes the flag the current one for this pass of the loop. It is declared after the
    // flag and so ends before it, which keeps the registered pointer from outliving its target.
    const ActionCancelScope scope(&flag);
    // With `sh -c`, the first argument after the script becomes `$0`, here the path of the partial
    // file. One sleep runs in the background and one in the foreground, so the shell has children
    // to be ended with it.
    CommandSpec spec{*sh, {"-c", "echo started > \"$0\"; sleep 60 & sleep 60", partial.string()}, {}};
    spec.time_limit = c.limit;
    spec.what = "LTO hand-off";
    spec.deadline_name = "the hand-off deadline";
    // The directory is listed and not the file inside it, so the whole directory has to be gone
    // afterwards.
    spec.partial_outputs = {partial.parent_path()};
    std::thread raiser;
    if (c.cancel)
      raiser = std::thread([&] {
        while (!fs::exists(partial)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        flag.store(true);
      });
    auto out = run_external_command(spec);
    // The thread is joined before the first assertion. A failing `ASSERT` returns from the test at
    // once, and destroying a thread that is still joinable would terminate the whole process.
    if (raiser.joinable()) raiser.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(out.error().is_cancelled(), c.cancel);
    EXPECT_FALSE(fs::exists(partial.parent_path()));
  }
  // Once the scopes have ended no flag is registered, so a later run cannot pick up a cancel that
  // was meant for an earlier one.
  EXPECT_EQ(action_cancel_flag(), nullptr);
}

}  // namespace
}  // namespace holvex::enterprise
