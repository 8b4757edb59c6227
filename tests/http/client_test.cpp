/*
 * Runs the HTTP client against real sockets on this machine: a Python peer shared by the fixture's
 * tests, listeners that accept a caller and stay silent, and ports with nothing behind them. A
 * request is filled in field by field and sent; what comes back is either a reply, whatever its
 * status, or an error text. The tests cover what reaches the peer, how limits, cancellation and
 * program exit end a request, and how much of a body is kept. Proxy variables and the exit state
 * belong to the whole process, so the tests that change them do so only for their own duration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <chrono>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "http/client.hpp"
#include "support/folders.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"

namespace holvex::http {
namespace {

using namespace std::chrono_literals;

// The peer process is started once and shared by the tests of this fixture. It exists only between
// suite set-up and tear-down, so url() must not be called outside them, for example from a static
// initialiser.
class HttpClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    peer_ = new test::ServerProcess({"python3", (test::source_dir() / "tests" / "http" / "http_peer.py").string()});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static std::string url(const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", peer_->port(), path); }
  static test::ServerProcess* peer_;
};
test::ServerProcess* HttpClientTest::peer_ = nullptr;

TEST_F(HttpClientTest, MethodHeadersAndBodyReachThePeerAndTheAnswerComesBack) {
  struct Case {
    const char* method;
    const char* body;
  };
  // The peer's /echo answers with JSON describing the request it received, so the checks below
  // look at what went over the wire and not at the request object.
  for (const Case& c : {Case{"GET", ""}, Case{"POST", "{\"a\":1}"}, Case{"PUT", "put body"}, Case{"DELETE", ""},
                        Case{"PATCH", "p"}}) {
    SCOPED_TRACE(c.method);
    Request r;
    r.method = c.method;
    r.url = url("/echo?x=1");
    r.headers = {{"X-One", "1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}};
    r.body = c.body;
    auto reply = send(r);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->ok());
    EXPECT_EQ(reply->header("x-peer"), "holvex-test");
    const json seen = json::parse(reply->body);
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["path"], "/echo?x=1");
    EXPECT_EQ(seen["body"], c.body);
    // Expect is the header with which a client waits for the peer's go-ahead before sending a
    // body; no method may add it.
    bool has_one = false, has_expect = false, has_empty = false;
    for (const auto& h : seen["headers"]) {
      has_one = has_one || (h[0] == "X-One" && h[1] == "1");
      has_empty = has_empty || (h[0] == "X-Empty" && h[1] == "");
      has_expect = has_expect || h[0] == "Expect";
    }
    EXPECT_TRUE(has_one);
    EXPECT_TRUE(has_empty) << "a header with an empty value is sent, not left out";
    EXPECT_FALSE(has_expect);
  }
}

// A 404 or 503 is still an answer, so send() succeeds and ok() tells the statuses apart. An error
// is kept for requests that got no usable reply.
TEST_F(HttpClientTest, StatusCodesAndTheirTexts) {
  struct Case {
    long code;
    const char* text;
  };
  for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{503, "503 Service Unavailable"},
                        Case{599, "599 <unknown status code>"}}) {
    Request r;
    r.url = url(fmt::format("/status/{}", c.code));
    auto reply = send(r);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.code);
    EXPECT_EQ(reply->ok(), c.code == 200);
    EXPECT_EQ(reply->body, fmt::format("status {}", c.code));
    EXPECT_EQ(status_text(c.code), c.text);
  }
  // Only the head is wanted: the status without the body.
  Request head_only;
  head_only.url = url("/big/1000000");
  // The body would be a million bytes. Leaving it unread is not a failure, and the reply simply
  // has an empty body.
  head_only.read_body = false;
  auto reply = send(head_only);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.empty());
}

TEST_F(HttpClientTest, LimitsAndRefusalsAreErrorsNotHangs) {
  // A peer that never answers: the total limit ends the request.
  Request silent;
  silent.url = url("/silent");
  silent.total_timeout = 1000ms;
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = send(silent);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
  // The lower bound shows that the limit ended the request and not some earlier failure; it leaves
  // 100 ms of slack below the 1000 ms asked for.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);

  // The same peer, no limit, and a cancel: the request ends when asked, as "aborted".
  Request cancelled;
  cancelled.url = url("/silent");
  // Zero means no limit at all, so only the cancel can end this request.
  cancelled.total_timeout = 0ms;
  std::atomic<bool> cancel{false};
  // The callback is polled while the request runs and reads a flag another thread sets, which is
  // why the flag is atomic and has to outlive send().
  cancelled.aborted = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.store(true);
  });
  auto aborted = send(cancelled);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "aborted");

  Request refused;
  refused.url = fmt::format("http://127.0.0.1:{}/", test::closed_loopback_port());
  auto no_peer = send(refused);
  ASSERT_FALSE(no_peer);
  EXPECT_FALSE(no_peer.error().empty());

  Request big;
  big.url = url("/big/5000");
  big.max_body_bytes = 1000;
  auto too_long = send(big);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "reply body longer than 1000 bytes");

  // A body that breaks off: a failure, or, when asked, the status with the reason.
  Request cut;
  cut.url = url("/cut/4000");
  ASSERT_FALSE(send(cut));
  // The same request now succeeds, with the reason in body_error. The part that did arrive is
  // dropped, because keep_body_start is not set.
  cut.answer_broken_body = true;
  auto broken = send(cut);
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_EQ(broken->status, 200);
  EXPECT_TRUE(broken->body.empty());
  EXPECT_FALSE(broken->body_error.empty());
  big.answer_broken_body = true;
  auto long_answer = send(big);
  ASSERT_TRUE(long_answer) << long_answer.error();
  EXPECT_EQ(long_answer->status, 200);
  EXPECT_TRUE(long_answer->body.empty());
  EXPECT_EQ(long_answer->body_error, "reply body longer than 1000 bytes");

  for (const char* bad_url : {"file:///etc/passwd", "not a url", "ftp://127.0.0.1/x"}) {
    Request r;
    r.url = bad_url;
    EXPECT_FALSE(send(r)) << bad_url;
  }
  // A header cannot smuggle another line into the request.
  Request injected;
  injected.url = url("/echo");
  // The line break would end X-A and start a second header. The error names the header but does
  // not repeat its value.
  injected.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  auto refused_header = send(injected);
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(refused_header.error(), "invalid header X-A");
}


// The stream callback copies at most `cap` bytes and returns how many it wrote. It keeps its place
// in `at`, so it can be read through only once, and its captures are references that must outlive
// send().
TEST_F(HttpClientTest, AStreamedBodyIsSentWithItsLength) {
  // Larger than one read: the stream is asked several times.
  const std::string content(3 * 1024 * 1024 + 17, 'z');
  std::size_t at = 0, calls = 0;
  Request r;
  r.method = "PUT";
  r.url = url("/echo");
  r.body_stream = BodyStream{content.size(), [&](char* buf, std::size_t cap) -> std::expected<std::size_t, std::string> {
                               ++calls;
                               const std::size_t n = std::min(cap, content.size() - at);
                               std::copy_n(content.data() + at, n, buf);
                               at += n;
                               return n;
                             }};
  auto reply = send(r);
  ASSERT_TRUE(reply) << reply.error();
  const json seen = json::parse(reply->body);
  EXPECT_EQ(seen["method"], "PUT");
  EXPECT_EQ(seen["body"].get<std::string>().size(), content.size());
  EXPECT_EQ(seen["body"], content);
  EXPECT_GT(calls, 1u);
  bool has_length = false;
  // The length comes from the size declared with the stream, so the peer sees a Content-Length
  // although the body is never held in the request.
  for (const auto& h : seen["headers"]) has_length = has_length || (h[0] == "Content-Length" && h[1] == std::to_string(content.size()));
  EXPECT_TRUE(has_length);

  // A stream that fails ends the request with its own words.
  r.body_stream = BodyStream{10, [](char*, std::size_t) -> std::expected<std::size_t, std::string> {
                               return std::unexpected(std::string("Input/output error"));
                             }};
  auto broken = send(r);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Input/output error");
}

// A quit waits for no peer: every request in flight ends once the exit has begun.
TEST_F(HttpClientTest, TheProgramsExitEndsARequestInFlight) {
  test::SilentListener peer;
  Request r;
  r.url = peer.url("/hook");
  // Far longer than the ten seconds waited below, so the request's own limit cannot be what ends
  // it.
  r.total_timeout = 60s;
  // send_request() reports a failure with its kind as well as its text, where send() gives only
  // the text.
  auto sent = std::async(std::launch::async, [&] { return send_request(r); });
  // The exit must not begin before the connection is made, or the test would not cover a request
  // in flight.
  ASSERT_TRUE(test::eventually([&] { return peer.has_caller(); }));
  base::begin_program_exit();
  const bool ended = sent.wait_for(10s) == std::future_status::ready;
  // The exit state is global to the process. It is reset before the assertion, since a failed
  // ASSERT would leave it set and end the requests of later tests.
  base::reset_program_exit();
  ASSERT_TRUE(ended) << "the request held the exit";
  const auto reply = sent.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, FailureKind::Aborted);
  EXPECT_EQ(reply.error().text, "aborted");
}

TEST_F(HttpClientTest, ANamedDeadlineEndsAPeerThatNeverAnswersOrTrickles) {
  // 4 bytes a second is fast enough for any stall guard; only the whole request's deadline ends it.
  for (const char* path : {"/silent", "/trickle/100000"}) {
    SCOPED_TRACE(path);
    Request r;
    r.url = url(path);
    r.total_timeout = 1500ms;
    // A stall would need 120 s below one byte a second, which cannot happen within 1.5 s, so the
    // deadline alone is tested. Its name replaces the general wording in the error.
    r.stall_bytes_per_sec = 1;
    r.stall_time = 120s;
    r.deadline_name = "the test deadline";
    auto reply = send(r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "the test deadline of 1500 ms expired");
  }
}

// With these three flags a caller that only needs the reason for a failure pays nothing for a
// success: a 2xx body is skipped and leaves body_error empty, while a failed answer's body is
// read.
TEST_F(HttpClientTest, OnlyAFailedAnswersBodyIsReadAndItsStartKept) {
  struct Case {
    std::string path;
    long status;
    std::string body;  // what `body` holds
    std::string body_error;
  } cases[] = {
      // A 2xx answer's body is left unread, however long.
      {"/big/5000000", 200, "", ""},
      {"/status/500", 500, "status 500", ""},
      {"/status/404", 404, "status 404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.url = url(c.path);
    r.skip_success_body = true;
    r.answer_broken_body = true;
    r.keep_body_start = true;
    auto reply = send(r);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->body_error, c.body_error);
  }
  // Longer than the limit: its start is kept, and why it stops is said.
  Request big;
  big.url = url("/big/5000");
  big.max_body_bytes = 1000;
  big.answer_broken_body = true;
  big.keep_body_start = true;
  auto start_kept = send(big);
  ASSERT_TRUE(start_kept) << start_kept.error();
  // Of 5000 bytes exactly the first 1000 stay. Without keep_body_start the same limit gives an
  // empty body.
  EXPECT_EQ(start_kept->body, std::string(1000, 'x'));
  EXPECT_EQ(start_kept->body_error, "reply body longer than 1000 bytes");
}

// The limit is 4096 bytes. After 4095 letters a two-byte character would end at 4097, so it is
// dropped; after 4094 it ends at 4096 and stays. An invalid byte becomes U+FFFD, which takes three
// bytes, so the limit has to hold for the result and not just for the input.
TEST(HttpErrorBodyTest, AtMost4KiBOfValidTextCutBetweenCharacters) {
  const std::string e_acute = "\xC3\xA9";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"short", "short"},
      {std::string(10000, 'a'), std::string(4096, 'a')},
      // A two-byte character that would straddle the cut is left out whole.
      {std::string(4095, 'a') + e_acute + "tail", std::string(4095, 'a')},
      {std::string(4094, 'a') + e_acute + "tail", std::string(4094, 'a') + e_acute},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto got = error_body_text(c.body);
    EXPECT_EQ(got, c.want) << c.body.substr(0, 40);
    EXPECT_LE(got.size(), kErrorBodyBytes);
  }
}

TEST_F(HttpClientTest, LoopbackNeverGoesThroughAProxy) {
  // Stands in for the proxy and counts callers. It never answers, so a request sent through it can
  // only time out.
  test::SilentListener proxy;
  const std::string at = fmt::format("http://127.0.0.1:{}", proxy.port());
  // Both spellings of each variable are set, and no_proxy is removed so that an exception already
  // in the environment cannot hide a proxied request.
  test::EnvGuard a("http_proxy", at), b("HTTP_PROXY", at), c("ALL_PROXY", at), d("all_proxy", at),
      e("no_proxy", std::nullopt), f("NO_PROXY", std::nullopt);
  // The variables are in force: a request to another host goes to the proxy.
  Request elsewhere;
  elsewhere.url = "http://portal.holvex-test.invalid/v1/sync";
  elsewhere.total_timeout = 1000ms;
  EXPECT_FALSE(send(elsewhere));
  // Taking the count also resets it, so each later check sees only the connections made since the
  // one before.
  EXPECT_EQ(proxy.take_arrived(), 1);

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Request r;
    r.url = fmt::format("http://{}:{}/echo", host, peer_->port());
    r.headers = {{"Authorization", "Bearer portal-t0ken"}};
    auto reply = send(r);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(proxy.take_arrived(), 0);
  }
  // Elsewhere on loopback nothing listens: the request fails on its own, still past no proxy.
  for (const char* host : {"[::1]", "127.8.9.10"}) {
    SCOPED_TRACE(host);
    Request r;
    r.url = fmt::format("http://{}:{}/", host, test::closed_loopback_port());
    r.total_timeout = 1000ms;
    EXPECT_FALSE(send(r));
    EXPECT_EQ(proxy.take_arrived(), 0);
  }
  // The user's own exceptions still hold beside loopback's.
  test::EnvGuard own("no_proxy", "portal.holvex-test.invalid");
  EXPECT_FALSE(send(elsewhere));
  EXPECT_EQ(proxy.take_arrived(), 0);
}

// Path and query do not count. Host names compare without regard to case, and a missing port
// equals the scheme's default, so https with :443 matches https without it. The whole host must be
// equal, not just its beginning, and text that is no URL matches nothing here.
TEST(HttpOriginTest, SchemeHostAndPortMustAllMatch) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://api.example/v1", "https://api.example/other?x", true},
      {"https://api.example/v1", "https://API.example:443/status", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"https://api.example/v1", "http://api.example/v1", false},
      {"https://api.example/v1", "https://api.example.evil/v1", false},
      {"https://api.example/v1", "not a url", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_origin(a, b), same) << a << " / " << b;
}

}  // namespace
}  // namespace holvex::http
