#include <gtest/gtest.h>

#include <chrono>

#include "base/json.hpp"
#include "http/client.hpp"
#include "support/folders.hpp"
#include "support/loopback.hpp"

namespace holvex::http {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);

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
  injected.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  auto refused_header = send(injected);
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(refused_header.error(), "invalid header X-A");
}

}  // namespace
}  // namespace holvex::http
