// The readers of S3's XML replies: the input is one reply body, read as every reply the S3
// client reads (a listing, a new upload's id, a page of parts, an error document), and its
// text also as a listing's time.
#include <cstdlib>

#include "cloud/s3_xml.hpp"
#include "hostile_replies.hpp"
#include "scratch.hpp"

namespace {

using namespace holvex;

// A time that reads must write out as a text that reads back as the same instant (to the
// microsecond the written form keeps) while its year is within 1 to 9999.
void check_time(const cloud::S3Time& t) {
  const std::string text = cloud::format_bucket_time(t);
  if (text.empty() || text.back() != 'Z') return;  // the seconds form, for years outside the range
  const auto again = cloud::parse_s3_time(text);
  if (!again || again->seconds != t.seconds || again->nanos != t.nanos / 1000 * 1000) std::abort();
}

void feed(std::string_view xml) {
  const bool error_document = cloud::is_error_document(xml);

  auto listed = cloud::read_list_objects_v2(xml);
  if (listed) {
    for (const auto& o : *listed)
      if (o.last_modified) check_time(*o.last_modified);
  } else if (listed.error().kind() != AppError::Kind::Cloud) {
    std::abort();
  }
  auto id = cloud::read_upload_id(xml);
  if (!id && id.error().kind() != AppError::Kind::Cloud) std::abort();
  auto parts = cloud::read_list_parts(xml);
  if (!parts && parts.error().kind() != AppError::Kind::Cloud) std::abort();
  // An <Error> reply is never read as any of the others.
  if (error_document && (listed || id || parts)) std::abort();

  if (const auto t = cloud::parse_s3_time(xml)) check_time(*t);
}

}  // namespace

HOLVEX_FUZZ_REPLY_READER(feed, with_hostile_xml_replies)
