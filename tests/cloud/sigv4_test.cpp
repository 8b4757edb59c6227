#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/sigv4.hpp"

namespace holvex::cloud {
namespace {

using namespace std::chrono;

// AWS's documented example credentials and time.
const SigningCredentials kAws{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
const sys_seconds kMay24 = sys_days{2013y / May / 24};
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The S3 GET Object example of AWS's SigV4 documentation, step by step.
TEST(SigV4Test, AwsGetObjectExample) {
  const SigV4Request request{"GET",
                             "/test.txt",
                             "",
                             {{"Host", "examplebucket.s3.amazonaws.com"},
                              {"Range", "bytes=0-9"},
                              {"x-amz-content-sha256", std::string(kEmptySha)},
                              {"x-amz-date", "20130524T000000Z"}},
                             std::string(kEmptySha)};
  const auto s = sign_v4(request, kAws, kMay24);
  EXPECT_EQ(s.canonical_request,
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  const std::string authorization =
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
      "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
      "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";
  EXPECT_EQ(s.authorization, authorization);

  // The same request as the client forms it: the bucket in the host name, an empty body.
  auto endpoint = s3_endpoint("https://s3.amazonaws.com", "us-east-1");
  ASSERT_TRUE(endpoint);
  const auto target = s3_target(*endpoint, false, "examplebucket", "test.txt");
  const auto signed_request = sign_s3_request(kAws, "GET", target, {}, {{"Range", "bytes=0-9"}}, "", kMay24);
  EXPECT_EQ(signed_request.url, "https://examplebucket.s3.amazonaws.com/test.txt");
  const HeaderList expected_headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                       {"Range", "bytes=0-9"},
                                       {"x-amz-content-sha256", std::string(kEmptySha)},
                                       {"x-amz-date", "20130524T000000Z"},
                                       {"Authorization", authorization}};
  EXPECT_EQ(signed_request.headers, expected_headers);
}

// The other S3 examples of the same documentation: a query with and without values, and a
// signed body under a key that needs encoding.
TEST(SigV4Test, AwsExamplesWithQueryAndBody) {
  auto endpoint = s3_endpoint("https://s3.amazonaws.com", "us-east-1");
  ASSERT_TRUE(endpoint);
  struct Case {
    const char* method;
    const char* key;
    QueryList query;
    HeaderList headers;
    std::string body;
    const char* url;
    const char* signature;
  };
  const Case cases[] = {
      {"GET", "", {{"prefix", "J"}, {"max-keys", "2"}}, {}, "", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"GET", "", {{"lifecycle", ""}}, {}, "", "https://examplebucket.s3.amazonaws.com/?lifecycle=",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"PUT", "test$file.text", {},
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.", "https://examplebucket.s3.amazonaws.com/test%24file.text",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
  for (const auto& c : cases) {
    const auto target = s3_target(*endpoint, false, "examplebucket", c.key);
    const auto r = sign_s3_request(kAws, c.method, target, c.query, c.headers, c.body, kMay24);
    EXPECT_EQ(r.url, c.url);
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers.back().first, "Authorization");
    EXPECT_TRUE(r.headers.back().second.ends_with(std::string(",Signature=") + c.signature)) << r.headers.back().second;
  }
  EXPECT_EQ(sha256_hex("Welcome to Amazon S3."), "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(sha256_hex(""), kEmptySha);
}

TEST(SigV4Test, EncodingAndCanonicalForms) {
  const std::tuple<const char*, bool, const char*> encodings[] = {
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a b/c", false, "a%20b/c"},
      {"a b/c", true, "a%20b%2Fc"},
      {"+*%=&?#:@,;$", true, "%2B%2A%25%3D%26%3F%23%3A%40%2C%3B%24"},
      {"\xC3\xA9t\xC3\xA9", true, "%C3%A9t%C3%A9"},
      {"\x7F\x01", true, "%7F%01"},
  };
  for (const auto& [in, slash, out] : encodings) EXPECT_EQ(uri_encode(in, slash), out) << in;

  const std::pair<QueryList, const char*> queries[] = {
      {{}, ""},
      {{{"uploads", ""}}, "uploads="},
      {{{"prefix", "media/A001 C"}, {"list-type", "2"}, {"max-keys", "1000"}}, "list-type=2&max-keys=1000&prefix=media%2FA001%20C"},
      {{{"uploadId", "x+y="}, {"partNumber", "7"}}, "partNumber=7&uploadId=x%2By%3D"},
      {{{"b", "2"}, {"B", "1"}, {"a", "z"}, {"a", "y"}}, "B=1&a=y&a=z&b=2"},  // by encoded bytes, then value
  };
  for (const auto& [q, out] : queries) EXPECT_EQ(canonical_query_string(q), out);

  EXPECT_EQ(amz_date(kMay24), "20130524T000000Z");
  EXPECT_EQ(amz_date(sys_days{2024y / December / 31} + 23h + 59min + 59s), "20241231T235959Z");

  // Header names lower-cased and sorted, values trimmed with inner runs of blanks as one,
  // a repeated name joined with ",".
  const SigV4Request request{"PUT",
                             "/b/k",
                             "",
                             {{"X-Amz-Meta-Note", "  two   words\t here "}, {"Host", "localhost:5000"},
                              {"x-amz-meta-note", "again"}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
                             std::string(kEmptySha)};
  const auto s = sign_v4(request, kAws, kMay24);
  EXPECT_EQ(s.canonical_request,
            "PUT\n/b/k\n\ncontent-md5:1B2M2Y8AsgTpgAmY7PhCfg==\nhost:localhost:5000\n"
            "x-amz-meta-note:two words here,again\n\ncontent-md5;host;x-amz-meta-note\n" +
                std::string(kEmptySha));
  EXPECT_EQ(s.signed_headers, "content-md5;host;x-amz-meta-note");
}

TEST(SigV4Test, AddressingByStyleAndEndpoint) {
  struct Case {
    std::optional<std::string> endpoint;
    const char* region;
    bool path_style;
    const char* bucket;
    const char* key;
    const char* base_url;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {std::nullopt, "us-east-1", false, "media", "A001/C001.mov", "https://media.s3.us-east-1.amazonaws.com",
       "media.s3.us-east-1.amazonaws.com", "/A001/C001.mov"},
      {std::nullopt, "eu-west-2", true, "media", "A001/C001.mov", "https://s3.eu-west-2.amazonaws.com",
       "s3.eu-west-2.amazonaws.com", "/media/A001/C001.mov"},
      {"http://localhost:5000", "us-east-1", false, "media", "k", "http://media.localhost:5000", "media.localhost:5000", "/k"},
      {"http://127.0.0.1:5000/", "auto", true, "media", "day 1/A001 #1+2.mov", "http://127.0.0.1:5000", "127.0.0.1:5000",
       "/media/day%201/A001%20%231%2B2.mov"},
      {"https://s3.example.com/base//", "", true, "media", "", "https://s3.example.com", "s3.example.com", "/base/media"},
      {"https://s3.example.com/base", "", false, "media", "", "https://media.s3.example.com", "media.s3.example.com", "/base/"},
      {"HTTP://Minio:9000", "us-east-1", true, "b", "\xC3\xA9/x", "http://Minio:9000", "Minio:9000", "/b/%C3%A9/x"},
  };
  for (const auto& c : cases) {
    auto e = s3_endpoint(c.endpoint, c.region);
    ASSERT_TRUE(e) << c.endpoint.value_or("none") << ": " << e.error().message();
    const auto t = s3_target(*e, c.path_style, c.bucket, c.key);
    EXPECT_EQ(t.base_url, c.base_url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.path, c.path);
  }

  const std::pair<std::optional<std::string>, const char*> refused[] = {
      {std::nullopt, ""},  // an empty region names no standard endpoint
      {std::nullopt, "us east/1"},
      {"ftp://files.example.com", "us-east-1"},
      {"localhost:5000", "us-east-1"},
      {"http://", "us-east-1"},
      {"http:///bucket", "us-east-1"},
      {"http://host:1/?x=1", "us-east-1"},
      {"http://user:secret@host", "us-east-1"},
  };
  for (const auto& [endpoint, region] : refused) {
    auto e = s3_endpoint(endpoint, region);
    ASSERT_FALSE(e) << endpoint.value_or("none") << " " << region;
    EXPECT_EQ(e.error().kind(), AppError::Kind::Cloud);
  }
  EXPECT_EQ(s3_endpoint(std::nullopt, "").error().message(), "Cloud error: No S3 endpoint for the region ''");
  EXPECT_EQ(s3_endpoint("ftp://x", "us-east-1").error().message(),
            "Cloud error: Unusable endpoint URL 'ftp://x': only http and https are supported");
}

TEST(SigV4Test, SignedRequestCarriesTheBodyHashAndQuery) {
  auto e = s3_endpoint("http://127.0.0.1:5000", "us-east-1");
  ASSERT_TRUE(e);
  const auto target = s3_target(*e, true, "media", "A001.mov");
  const auto r = sign_s3_request(kAws, "PUT", target, {{"uploadId", "abc"}, {"partNumber", "2"}},
                                 {{"Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="}}, "hello",
                                 sys_days{2024y / May / 1} + 10h + 20min + 30s);
  EXPECT_EQ(r.url, "http://127.0.0.1:5000/media/A001.mov?partNumber=2&uploadId=abc");
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:5000"}));
  EXPECT_EQ(r.headers[1].first, "Content-MD5");
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{
                              "x-amz-content-sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}));
  EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"x-amz-date", "20240501T102030Z"}));
  EXPECT_TRUE(r.headers[4].second.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240501/us-east-1/s3/aws4_request,"
      "SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date,Signature="))
      << r.headers[4].second;
  // The secret goes into the signature only.
  for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kAws.secret_key), std::string::npos) << name;

  // Any change to what is signed changes the signature.
  const auto signature = [&](const SigningCredentials& c, std::string_view body, std::string_view key) {
    return sign_s3_request(c, "PUT", s3_target(*e, true, "media", key), {}, {}, body, kMay24).headers.back().second;
  };
  const std::string base = signature(kAws, "hello", "A001.mov");
  SigningCredentials other_secret = kAws;
  other_secret.secret_key += "x";
  SigningCredentials other_region = kAws;
  other_region.region = "eu-west-1";
  EXPECT_NE(signature(other_secret, "hello", "A001.mov"), base);
  EXPECT_NE(signature(other_region, "hello", "A001.mov"), base);
  EXPECT_NE(signature(kAws, "hellO", "A001.mov"), base);
  EXPECT_NE(signature(kAws, "hello", "A002.mov"), base);
  EXPECT_EQ(signature(kAws, "hello", "A001.mov"), base);
}

}  // namespace
}  // namespace holvex::cloud
