#include <gtest/gtest.h>

#include <string>

#include "cloud/s3_xml.hpp"

namespace holvex::cloud {
namespace {

using namespace std::chrono;

TEST(S3XmlTest, ListObjectsV2KeepsWhatTheListingGives) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>media</Name><Prefix>day1/</Prefix><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>
  <Contents>
    <Key>day1/A001 &amp; B.mov</Key><LastModified>2024-05-01T10:20:30.120Z</LastModified>
    <ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>20000000</Size><StorageClass>STANDARD</StorageClass>
  </Contents>
  <Contents></Contents>
  <Contents><Key>  </Key><Size>0</Size><ETag></ETag></Contents>
</ListBucketResult>)";
  auto r = read_list_objects_v2(xml);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.key, "day1/A001 & B.mov");
  EXPECT_EQ(a.size, 20000000);
  ASSERT_TRUE(a.last_modified);
  EXPECT_EQ(format_bucket_time(*a.last_modified), "2024-05-01T10:20:30.12Z");
  EXPECT_EQ(a.e_tag, "\"fba9dede5f27731c9771645a39863328\"");
  const auto& empty = (*r)[1];
  EXPECT_FALSE(empty.key);
  EXPECT_FALSE(empty.size);
  EXPECT_FALSE(empty.last_modified);
  EXPECT_FALSE(empty.e_tag);
  EXPECT_EQ((*r)[2].key, "  ");  // white space is a key like any other
  EXPECT_EQ((*r)[2].size, 0);
  EXPECT_EQ((*r)[2].e_tag, "");

  auto none = read_list_objects_v2("<ListBucketResult><Name>media</Name><KeyCount>0</KeyCount></ListBucketResult>");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(S3XmlTest, UploadIdAndListParts) {
  auto id = read_upload_id(
      "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><Key>k</Key>"
      "<UploadId>VXBsb2FkIElE-1</UploadId></InitiateMultipartUploadResult>");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "VXBsb2FkIElE-1");
  for (const char* without : {"<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>",
                              "<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>"}) {
    auto r = read_upload_id(without);
    ASSERT_TRUE(r) << without;
    EXPECT_FALSE(*r) << without;
  }

  auto page = read_list_parts(R"(<ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
    <Bucket>b</Bucket><Key>k</Key><UploadId>u</UploadId><PartNumberMarker>0</PartNumberMarker>
    <NextPartNumberMarker>3</NextPartNumberMarker><MaxParts>3</MaxParts><IsTruncated>true</IsTruncated>
    <Part><PartNumber>1</PartNumber><ETag>"e1"</ETag><Size>8388608</Size></Part>
    <Part><PartNumber>2</PartNumber><Size>8388608</Size></Part>
    <Part><ETag>"e3"</ETag></Part>
  </ListPartsResult>)");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->parts.size(), 3u);
  EXPECT_EQ(page->parts[0].part_number, 1);
  EXPECT_EQ(page->parts[0].e_tag, "\"e1\"");
  EXPECT_EQ(page->parts[1].part_number, 2);
  EXPECT_FALSE(page->parts[1].e_tag);
  EXPECT_FALSE(page->parts[2].part_number);
  EXPECT_EQ(page->parts[2].e_tag, "\"e3\"");
  EXPECT_TRUE(page->is_truncated);
  EXPECT_EQ(page->next_part_number_marker, 3);

  auto last = read_list_parts("<ListPartsResult><IsTruncated>false</IsTruncated></ListPartsResult>");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->parts.empty());
  EXPECT_FALSE(last->is_truncated);
  EXPECT_FALSE(last->next_part_number_marker);
  // moto names the root <ListPartsResponse>.
  auto moto = read_list_parts("<ListPartsResponse><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag></Part></ListPartsResponse>");
  ASSERT_TRUE(moto);
  EXPECT_EQ(moto->parts.size(), 1u);
}

TEST(S3XmlTest, UnreadableRepliesAreRefused) {
  struct Case {
    const char* xml;
    const char* message;
  };
  const Case lists[] = {
      {"<!DOCTYPE ListBucketResult [<!ENTITY boom \"boom\">]><ListBucketResult><Contents><Key>&boom;</Key></Contents></ListBucketResult>",
       "Cloud error: Unreadable ListObjectsV2 reply: document type declarations are not accepted"},
      {"<ListBucketResult><Contents>", nullptr},
      {"", nullptr},
      {"not xml at all", nullptr},
      {"<Error><Code>NoSuchBucket</Code></Error>",
       "Cloud error: Unreadable ListObjectsV2 reply: the root element is <Error>, not <ListBucketResult>"},
      {"<ListBucketResult><Contents><Size>12 MB</Size></Contents></ListBucketResult>",
       "Cloud error: Unreadable ListObjectsV2 reply: <Size> is not a whole number"},
      {"<ListBucketResult><Contents><Size>99999999999999999999</Size></Contents></ListBucketResult>",
       "Cloud error: Unreadable ListObjectsV2 reply: <Size> is not a whole number"},
      {"<ListBucketResult><Contents><LastModified>yesterday</LastModified></Contents></ListBucketResult>",
       "Cloud error: Unreadable ListObjectsV2 reply: <LastModified> is not a time"},
  };
  for (const auto& c : lists) {
    auto r = read_list_objects_v2(c.xml);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Cloud);
    if (c.message) EXPECT_EQ(r.error().message(), c.message);
    else EXPECT_TRUE(r.error().message().starts_with("Cloud error: Unreadable ListObjectsV2 reply: ")) << r.error().message();
  }
  const Case parts[] = {
      {"<ListPartsResult><IsTruncated>maybe</IsTruncated></ListPartsResult>",
       "Cloud error: Unreadable ListParts reply: <IsTruncated> is neither true nor false"},
      {"<ListPartsResult><Part><PartNumber>one</PartNumber></Part></ListPartsResult>",
       "Cloud error: Unreadable ListParts reply: <PartNumber> is not a whole number"},
      {"<ListPartsResult><Part><PartNumber>2147483648</PartNumber></Part></ListPartsResult>",
       "Cloud error: Unreadable ListParts reply: <PartNumber> is not a whole number"},
      {"<ListPartsResult><NextPartNumberMarker></NextPartNumberMarker></ListPartsResult>",
       "Cloud error: Unreadable ListParts reply: <NextPartNumberMarker> is not a whole number"},
  };
  for (const auto& c : parts) {
    auto r = read_list_parts(c.xml);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(read_upload_id("<ListPartsResult/>"));
}

TEST(S3XmlTest, ErrorDocuments) {
  const std::pair<const char*, bool> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message></Error>", true},
      {"<Error/>", true},
      {"<ListBucketResult/>", false},
      {"<!DOCTYPE Error><Error/>", false},
      {"Internal Server Error", false},
      {"", false},
  };
  for (const auto& [xml, is_error] : cases) EXPECT_EQ(is_error_document(xml), is_error) << xml;
}

TEST(S3XmlTest, TimesAsTheListingWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.000Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.5Z"},
      {"2024-05-01T10:20:30.120Z", "2024-05-01T10:20:30.12Z"},
      {"2024-05-01T10:20:30.000001Z", "2024-05-01T10:20:30.000001Z"},
      {"2024-05-01T10:20:30.0000005Z", "2024-05-01T10:20:30Z"},  // below a microsecond
      {"2024-05-01T10:20:30.1234567891234Z", "2024-05-01T10:20:30.123456Z"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01T00:20:30-01:30", "2024-05-01T01:50:30Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
      {"0000-01-01T00:00:00Z", "-62167219200"},  // outside the years 1 to 9999: seconds since 1970
      {"0000-01-01T00:00:00.5Z", "-62167219200.5"},
      {"0000-12-31T23:59:59.000000001Z", "-62135596801.000000001"},
  };
  for (const auto& [in, out] : cases) {
    const auto t = parse_s3_time(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(format_bucket_time(*t), out) << in;
  }
  EXPECT_EQ(format_bucket_time(S3Time{sys_days{10000y / January / 1}, 0}), "253402300800");

  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z",
                          "2024-05-01T10:20:30Zjunk", "2024-05-01T10:20:30+0200", "24-05-01T10:20:30Z"})
    EXPECT_FALSE(parse_s3_time(bad)) << bad;
}

}  // namespace
}  // namespace holvex::cloud
