// The S3 client against a scripted loopback responder: the five failure categories, the
// service's own words kept out of every message, ListParts over three pages, a part reply
// without ETag, the client's own tries on 5xx, and what each request carries.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cloud/s3_client.hpp"
#include "cloud/sigv4.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/loopback.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"

namespace holvex::cloud {
namespace {

// Checks the S3 client by what it returns and by what it put on the wire. Each test gets a fresh
// responder script, which answers by bucket name and logs requests as JSON lines; the tests call
// the client, compare the result or error text, then read the log for paths, headers and the
// number of tries. Copies of the client carry changed limits where a test needs them, and peak
// memory is watched where replies are oversized. The bucket name rules come last and need no
// server.
class S3ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    log_ = (dir_.path() / "requests.jsonl").string();
    server_ = std::make_unique<test::ServerProcess>(std::vector<std::string>{
        "python3", (test::source_dir() / "tests/cloud/s3_responder.py").string(), log_});
    client_ = client_for("http://127.0.0.1:" + std::to_string(server_->port()));
  }
  S3Client client_for(std::string endpoint) {
    auto c = *build_s3_client(CloudCredentials{"AKID", "SECRET", "us-east-1", std::move(endpoint), true});
    // Pauses between tries become no-ops, so a test with several tries costs no waiting time while
    // their number is unchanged.
    c.transport.sleep = [](std::chrono::milliseconds) {};
    return c;
  }
  // Reads the log anew on each call, so a later call can see more; the abort test relies on this
  // to notice the request arriving.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Names are compared with their case and the first match wins. An absent header gives nullopt,
  // which the checks for unwanted headers use.
  static std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return std::nullopt;
  }

  test::TempDir dir_;
  std::string log_;
  std::unique_ptr<test::ServerProcess> server_;
  S3Client client_;
};

TEST_F(S3ClientTest, EveryFailureIsItsPrefixAndOneCategory) {
  // A copy, so that client_ keeps its usual limits. The silent peer is given up after about one
  // second, and a single try keeps that wait from being repeated.
  auto slow = client_;
  slow.transport.low_speed_time = std::chrono::seconds(1);
  slow.transport.tries = 1;
  const auto closed = client_for("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  // The ftp scheme must be refused while the request is being built, which keeps this category
  // apart from a failed connection.
  const auto unusable = client_for("ftp://127.0.0.1/");
  const struct {
    const S3Client* client;
    const char* bucket;
    const char* want;
  } cases[] = {
      {&client_, "denied", "Cloud error: Failed to list objects: service error"},
      {&client_, "error200", "Cloud error: Failed to list objects: service error"},
      {&client_, "garbage", "Cloud error: Failed to list objects: response error"},
      {&slow, "silent", "Cloud error: Failed to list objects: request has timed out"},
      {&closed, "any", "Cloud error: Failed to list objects: dispatch failure"},
      {&unusable, "any", "Cloud error: Failed to list objects: failed to construct request"},
  };
  for (const auto& c : cases) {
    auto r = list_bucket_page(*c.client, c.bucket, "", 1000);
    ASSERT_FALSE(r) << c.bucket;
    EXPECT_EQ(r.error().message(), c.want) << c.bucket;
  }
  EXPECT_EQ(put_object(client_, "denied", "k", "x", "text/plain").error().message(),
            "Cloud error: Failed to put object: service error");
}

// The program's exit stops an upload: the request in flight ends at once and is not tried
// again.
TEST_F(S3ClientTest, AnAbortEndsTheRequestInFlightWithoutAnotherTry) {
  auto client = client_;
  // Three tries leave room for a repeat; with one, the single logged request below would prove
  // nothing.
  client.transport.tries = 3;
  client.transport.aborted = [this] { return !requests().empty(); };  // once the peer has it
  auto r = list_bucket_page(client, "silent", "", 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloud error: Failed to list objects: dispatch failure");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(S3ClientTest, ListPartsFollowsThePagesAndAPartReplyNeedsItsETag) {
  auto parts = list_parts(client_, "pages", "clip.mov", "mp-1");
  ASSERT_TRUE(parts) << parts.error().message();
  // Parts come back in reply order across the pages, with the gap at 3 left open and the entry
  // numbered 0 kept.
  EXPECT_EQ(*parts, (std::vector<CompletedPart>{{1, "\"e1\""}, {2, "\"e2\""}, {4, "\"e4\""}, {0, "\"e5\""}}));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["path"], "/pages/clip.mov?uploadId=mp-1");
  // The marker moves on with the pages: none at first, then 2, then 4. The order of the query
  // fields is compared too, with part-number-marker before uploadId.
  EXPECT_EQ(sent[1]["path"], "/pages/clip.mov?part-number-marker=2&uploadId=mp-1");
  EXPECT_EQ(sent[2]["path"], "/pages/clip.mov?part-number-marker=4&uploadId=mp-1");

  auto none = upload_part(client_, "noetag", "clip.mov", "mp-1", 7, "bytes", "md5==");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Cloud error: No ETag returned for part 7");
}

// A hostile storage's endless or huge replies are not kept: a listing answers at most the keys
// asked for, and a reply larger than such a page can be fails, in bounded time and memory.
TEST_F(S3ClientTest, ListingsKeepAtMostWhatWasAskedInBoundedMemory) {
  // The limit is applied to the answer as well as sent in the request, since a storage may ignore
  // it.
  auto over = list_bucket_page(client_, "overlist", "", 10);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->size(), 10u) << "50 answered, 10 asked";
  EXPECT_EQ(over->front().key, "hostile/0000000000.mov");
  auto keys = list_bucket_objects(client_, "overlist", "", 3, "after");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->size(), 3u);
  EXPECT_EQ(requests().back()["path"], "/overlist?list-type=2&max-keys=3&prefix=&start-after=after");
  ASSERT_TRUE(list_bucket_objects(client_, "overlist", "", 100000));
  EXPECT_EQ(requests().back()["path"], "/overlist?list-type=2&max-keys=1000&prefix=") << "S3's own page at most";

  // Started after the small listings, so the growth measured belongs to the oversized replies.
  // Asking for 10 and for 1000 keys shows that neither limit lets one through. The bound is 64 *
  // 2^20 = 67108864 bytes.
  const test::PeakMemoryWatch peak;
  for (const int asked : {10, 1000}) {
    auto big = list_bucket_page(client_, "biglist", "", asked);
    ASSERT_FALSE(big) << asked;
    EXPECT_EQ(big.error().message(), "Cloud error: Failed to list objects: response error") << asked;
    auto monitor = list_bucket_objects(client_, "biglist", "", asked, "");
    ASSERT_FALSE(monitor) << asked;
    EXPECT_EQ(monitor.error().message(), "Cloud error: Failed to list objects: response error") << asked;
  }
  EXPECT_LT(peak.growth_bytes(), std::uint64_t{64} << 20);
}

// ListParts of an upload stops past the parts the caller can use, whatever the storage says.
TEST_F(S3ClientTest, ListPartsStopsPastThePartsAskedFor) {
  const test::PeakMemoryWatch peak;
  auto paged = list_open_parts(client_, "manyparts", "clip.mov", "mp-1", 2);
  // There are two layers to check: the outer result says whether the call failed, and the inner
  // optional is empty when the upload is gone.
  ASSERT_TRUE(paged && *paged) << (paged ? "gone" : paged.error().message());
  EXPECT_EQ((*paged)->size(), 3u) << "two asked, one more to say there are more";
  EXPECT_EQ(requests().size(), 1u) << "no page after the first";
  auto most = list_open_parts(client_, "manyparts", "clip.mov", "mp-1", 100000000);
  ASSERT_TRUE(most && *most);
  EXPECT_EQ((*most)->size(), 10000u) << "no upload has more than 10000 parts";
  // The 12 includes the one request of the first listing, so 10000 parts may take at most 11 pages
  // here.
  EXPECT_LE(requests().size(), 12u);
  const auto asked = requests().size();
  // Following such a page could go on without end, as it lists no part to move the marker forward.
  auto empty = list_open_parts(client_, "emptyparts", "clip.mov", "mp-1", 10000);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Cloud error: Failed to list parts: response error");
  EXPECT_EQ(requests().size(), asked + 1) << "a page that lists none and says more follow is not followed";
  auto huge = list_open_parts(client_, "hugeparts", "clip.mov", "mp-1", 2);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "Cloud error: Failed to list parts: response error");
  EXPECT_LT(peak.growth_bytes(), std::uint64_t{64} << 20);
}

TEST_F(S3ClientTest, AServerErrorIsTriedThreeTimesAndEachRequestCarriesOnlyItsFields) {
  const std::string body(1000, 'p');
  // The space and plus in the key become %20 and %2B, and the slash in the upload id becomes %2F,
  // since there it is part of a value and not a path separator.
  auto etag = upload_part(client_, "flaky", "a b+c.mov", "mp/1", 3, body, "bWQ1");
  ASSERT_TRUE(etag) << etag.error().message();
  EXPECT_EQ(*etag, "\"ok\"");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u) << "two 503 replies, then success";
  const auto& part = sent.back();
  EXPECT_EQ(part["method"], "PUT");
  EXPECT_EQ(part["path"], "/flaky/a%20b%2Bc.mov?partNumber=3&uploadId=mp%2F1");
  // The header is what the client states and body_sha256 what the log recorded, so the third try
  // must have carried the full 1000 bytes again.
  EXPECT_EQ(header(part, "x-amz-content-sha256"), sha256_hex(body));
  EXPECT_EQ(part["body_sha256"], sha256_hex(body));
  EXPECT_EQ(header(part, "Content-MD5"), "bWQ1");
  for (const char* absent : {"Content-Type", "Expect", "x-amz-checksum-crc32", "Content-Encoding"})
    EXPECT_FALSE(header(part, absent)) << absent;
  ASSERT_TRUE(header(part, "Authorization"));
  EXPECT_TRUE(header(part, "Authorization")->starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));

  ASSERT_FALSE(complete_multipart_upload(client_, "denied", "k", "mp", {{1, "\"e1\""}}));
  const auto complete = requests().back();
  EXPECT_EQ(complete["method"], "POST");
  EXPECT_FALSE(header(complete, "Content-Type")) << "no form encoding of our own XML body";
}

// Bucket names as S3 services name them: what any of them (or an older AWS bucket) may hold
// passes; anything else, ".." first, is refused before a request is made.
TEST(BucketNameTest, TheNamingRulesOfS3Services) {
  // The edges of the length are 3 and 255: both pass, while 2 and 256 do not. 192.168.5.x passes
  // because its last label is no number, whereas the full IPv4 address is refused. An empty name
  // passes here too.
  for (const std::string name : {std::string("holvex-test"), std::string("Holvex_Test"), std::string("a.b-c_d"),
                                 std::string("abc"), std::string(255, 'b'), std::string("192.168.5.x"), std::string()})
    EXPECT_TRUE(check_bucket_name(name)) << name;
  for (const std::string name :
       {std::string(".."), std::string("."), std::string("a..b"), std::string(".abc"), std::string("abc."),
        std::string("-abc"), std::string("abc-"), std::string("ab"), std::string(256, 'b'), std::string("192.168.5.4"),
        std::string("a/b"), std::string("a b"), std::string("a:9000"), std::string("caf\xc3\xa9")}) {
    const auto r = check_bucket_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Cloud error: Invalid bucket name: " + name);
  }
}

}  // namespace
}  // namespace holvex::cloud
