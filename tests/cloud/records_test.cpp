// The cloud records: the strict credentials and parts readers, the JSON forms, the GCS
// defaults and the part size that keeps every upload within S3's part limit.
#include <gtest/gtest.h>

#include <regex>

#include "base/json.hpp"
#include "cloud/records.hpp"

namespace holvex::cloud {
namespace {

// Pins the text forms and small calculations of the cloud records by comparing exact strings and
// numbers, without a network. Credentials and completed parts are parsed from text and their
// errors inspected; uploads, throttles and progress are checked as written JSON. The provider test
// follows the secret key both ways: emptied on its way to the page, put back from the stored text
// when credentials are saved. The rest checks the GCS defaults and the part arithmetic at its
// boundaries.
TEST(CloudRecordsTest, CredentialsReaderTakesTheFiveFieldsStrictly) {
  const struct {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"access_key":"A","secret_key":"S","force_path_style":false})", nullptr},
      {R"({"access_key":"A","secret_key":"S","force_path_style":false,"region":null})", nullptr},
      {"{\"access_key\":\"A\",\"secret_key\":\"S\",\"force_path_style\":true,\"x\":[1,{\"a\":2}]}  \n", nullptr},
      {R"({"access_key":"A","secret_key":"S"})", "missing field `force_path_style`"},
      {R"({"access_key":"A"})", "missing field `secret_key`"},
      {R"({"access_key_id":"A","secret_access_key":"S","force_path_style":true})", "missing field `access_key`"},
      {"{}", "missing field `access_key`"},
      {R"({"access_key":"A","secret_key":"S","force_path_style":true,"region":"a","region":"b"})",
       "duplicate field `region`"},
      {R"({"access_key":"A","secret_key":"S","force_path_style":true} {})", "invalid JSON"},
      {R"({"access_key":"A","secret_key":"S","force_path_style":"s3cr3t-value"})", "expected a boolean"},
      {R"({"access_key":"A","secret_key":7,"force_path_style":true})", "expected a string"},
      {R"("s3cr3t-value")", "expected struct CloudCredentials"},
  };
  // The cases fix the reader's rules: an unknown key such as x is skipped, a null region is
  // accepted, a repeated key or text after the object fails. With several fields missing, the one
  // named follows the order access_key, secret_key, force_path_style, so {} reports access_key.
  for (const auto& c : cases) {
    auto r = parse_cloud_credentials(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().detail().find(c.error), std::string::npos) << c.text << " -> " << r.error().detail();
    // Two cases carry this marker as a value of the wrong type, once in a field and once as the
    // whole document; an error that quoted its input would show it here.
    EXPECT_EQ(r.error().detail().find("s3cr3t"), std::string::npos) << "a value never reaches the message";
  }
  auto plain = parse_cloud_credentials(R"({"access_key":"A","secret_key":"S","force_path_style":false})");
  EXPECT_FALSE(plain->region);
  EXPECT_FALSE(plain->endpoint_url);
}

TEST(CloudRecordsTest, CompletedPartsReadBackOnlyWhenEveryEntryIsSound) {
  EXPECT_TRUE(deserialize_completed_parts("[]")->empty());
  const std::vector<CompletedPart> parts{{1, "\"a\""}, {2, "\"b\""}};
  EXPECT_EQ(serialize_completed_parts(parts), R"([{"part_number":1,"e_tag":"\"a\""},{"part_number":2,"e_tag":"\"b\""}])");
  EXPECT_EQ(*deserialize_completed_parts(serialize_completed_parts(parts)), parts);
  // 2147483648 is 2^31, one past the largest signed 32-bit number, so it must be refused rather
  // than wrapped. The others are a number given as text, each field missing in turn, and an object
  // instead of an array.
  for (const char* bad : {R"([{"part_number":2147483648,"e_tag":"x"}])", R"([{"part_number":"1","e_tag":"x"}])",
                          R"([{"e_tag":"x"}])", R"([{"part_number":1}])", R"({})"})
    EXPECT_FALSE(deserialize_completed_parts(bad)) << bad;
  EXPECT_NE(deserialize_completed_parts(R"([{}])").error().detail().find("`part_number`"), std::string::npos);
}

TEST(CloudRecordsTest, RecordsAreWrittenWithEveryFieldInOrder) {
  auto u = new_cloud_upload("p", "/x/A001.mov", "media/A001.mov", "b", 5);
  EXPECT_TRUE(std::regex_match(u.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(u.created_at.ends_with("+00:00"));
  // The time and the id differ from run to run, so they are overwritten once their shape is
  // checked; otherwise the exact text below could not match.
  u.created_at = "T";
  u.id = "i";
  EXPECT_EQ(to_json_text(cloud_upload_to_json(u)),
            R"({"id":"i","provider_id":"p","local_path":"/x/A001.mov","s3_key":"media/A001.mov","bucket":"b",)"
            R"("file_size":5,"status":"pending","upload_id_s3":null,"parts_completed":0,"parts_total":0,)"
            R"("bytes_uploaded":0,"checksum_local":null,"checksum_remote":null,"checksum_verified":false,)"
            R"("error_message":null,"created_at":"T","started_at":null,"completed_at":null,"metadata_json":null,)"
            R"("mhl_path":null,"retry_count":0,"job_id":null,"session_id":null})");
  EXPECT_EQ(to_json_text(upload_throttle_to_json({})), R"({"enabled":false,"max_mbps":0.0})");
  EXPECT_EQ(to_json_text(upload_progress_to_json({"u", 1, 2, 3, 4, "uploading", 0.0})),
            R"({"upload_id":"u","bytes_uploaded":1,"bytes_total":2,"parts_completed":3,"parts_total":4,)"
            R"("status":"uploading","speed_bps":0.0})");
}

// The page never gets a secret key back: the credentials text comes with the key emptied and a
// flag saying one is stored; new credentials with the key left empty keep the stored key.
TEST(CloudRecordsTest, ThePageGetsTheCredentialsWithoutTheSecretKey) {
  const std::string full = R"({"access_key":"AK","secret_key":"S3CRET","region":null,"endpoint_url":"http://h:9000",)"
                           R"("force_path_style":true})";
  const struct {
    const char* name;
    std::string stored;
    std::string shown;
    bool secret_set;
  } cases[] = {
      {"readable credentials", full,
       R"({"access_key":"AK","secret_key":"","region":null,"endpoint_url":"http://h:9000","force_path_style":true})", true},
      {"an empty secret key", R"({"access_key":"AK","secret_key":"","force_path_style":false})",
       R"({"access_key":"AK","secret_key":"","region":null,"endpoint_url":null,"force_path_style":false})", false},
      {"credentials that no longer decrypt", "", "", false},
      {"the stand-in of an unreadable credential store entry", "keychain:p", "", false},
  };
  // Readable credentials are written out again in full for the page, so fields the stored text
  // lacked appear as null, as in the second case. Text that cannot be read gives an empty string,
  // not the raw text, and the flag is false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudProvider p{"p", "Lab", "MinIO", c.stored, "b", "", "t", "t"};
    const auto page = provider_for_page(p);
    EXPECT_EQ(page.credentials_json, c.shown);
    EXPECT_EQ(page.secret_set, c.secret_set);
    // This starts from the provider with its stored credentials, not from page, so
    // cloud_provider_to_json has to leave the secret out by itself.
    const auto text = to_json_text(cloud_provider_to_json(p));
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(R"("secret_set":)") + (c.secret_set ? "true" : "false")), std::string::npos) << text;
  }

  const std::string stored = full;
  const struct {
    const char* name;
    std::string given;
    std::string kept;  // empty: refused
  } saves[] = {
      {"secret left empty keeps the stored one",
       R"({"access_key":"AK2","secret_key":"","region":"eu","endpoint_url":null,"force_path_style":false})",
       R"({"access_key":"AK2","secret_key":"S3CRET","region":"eu","endpoint_url":null,"force_path_style":false})"},
      {"a new secret replaces it", R"({"access_key":"AK","secret_key":"NEW","force_path_style":false})",
       R"({"access_key":"AK","secret_key":"NEW","force_path_style":false})"},
  };
  // Only the secret comes from the stored text: in the first case region still changes from null
  // to eu. A given secret leaves the text as it was, so the second result gains no null region or
  // endpoint_url.
  for (const auto& c : saves) {
    SCOPED_TRACE(c.name);
    auto r = credentials_keeping_secret(c.given, stored);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.kept);
  }
  // None of these stored texts offers a secret: one is empty, one is not JSON and one holds an
  // empty key. Accepting the save would leave the provider without a usable key.
  for (const std::string unreadable : {"", "keychain:p", R"({"access_key":"AK","secret_key":"","force_path_style":false})"}) {
    SCOPED_TRACE(unreadable);
    auto r = credentials_keeping_secret(R"({"access_key":"AK","secret_key":"","force_path_style":false})", unreadable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cloud error: The secret key is empty and the provider has none stored");
  }
}

TEST(CloudRecordsTest, GcsDefaultsFillOnlyWhatIsAbsent) {
  CloudCredentials c{"A", "S", std::nullopt, std::nullopt, false};
  EXPECT_EQ(serialize_cloud_credentials(gcs_endpoint_url(c)),
            R"({"access_key":"A","secret_key":"S","region":"auto","endpoint_url":"https://storage.googleapis.com",)"
            R"("force_path_style":false})");
  // A region that is set but empty counts as present; only an empty optional is replaced by auto.
  c.region = "";
  EXPECT_EQ(*gcs_endpoint_url(c).region, "");
  EXPECT_EQ(serialize_cloud_credentials(CloudCredentials{"A", "S", {}, {}, true}),
            R"({"access_key":"A","secret_key":"S","region":null,"endpoint_url":null,"force_path_style":true})");
}

TEST(CloudRecordsTest, PartSizeKeepsEveryFileWithinTenThousandParts) {
  constexpr std::int64_t mib = 1024 * 1024;
  const struct {
    std::int64_t size, part, count;
  } cases[] = {
      {0, 8 * mib, 0},
      {1, 8 * mib, 1},
      {8 * mib + 1, 8 * mib, 2},
      {16 * mib, 8 * mib, 2},
      {10000 * 8 * mib, 8 * mib, 10000},
      {10000 * 8 * mib + 1, 9 * mib, 8889},
      {std::int64_t(5) << 40, 525 * mib, 9987},  // 5 TiB, the largest S3 object
  };
  // The part size stays at 8 MiB while 10000 parts suffice. One byte over 80000 MiB moves it to 9
  // MiB, and 80000 / 9 rounds up to 8889 parts. For 5 TiB, 5242880 MiB / 10000 is 524.288, so the
  // size is 525 MiB and the count 9987. An empty file has a part size but no parts.
  for (const auto& c : cases) {
    EXPECT_EQ(part_size_for(c.size), c.part) << c.size;
    EXPECT_EQ(part_count_for(c.size), c.count) << c.size;
    EXPECT_LE(part_count_for(c.size), 10000);
  }
}

}  // namespace
}  // namespace holvex::cloud
