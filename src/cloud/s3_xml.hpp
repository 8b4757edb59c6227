#pragma once
// Readers of the few fields the station uses from S3's XML replies. Documents are parsed
// from memory and one with a document type declaration is refused, so no entity is ever
// expanded or fetched. A reply that cannot be read is a Cloud error (the S3 client reports
// it as "response error"); check `is_error_document` first, since an <Error> body is a
// service error even under HTTP 200.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::cloud {

// An instant with nanoseconds, over any year a reply can write.
struct S3Time {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanos = 0;
  bool operator==(const S3Time&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction]" with "Z" or a "+hh:mm"/"-hh:mm" offset.
std::optional<S3Time> parse_s3_time(std::string_view text);

// The listing's text form: "2024-05-01T10:20:30Z", microseconds when there are any
// (".5", ".000001"; less than a microsecond is dropped); outside the years 1 to 9999 the
// whole seconds since 1970 (rounded down) and, when there are any, the nanoseconds.
std::string format_bucket_time(const S3Time& t);

// One <Contents> of a ListObjectsV2 reply; every field may be missing.
struct ListedObject {
  std::optional<std::string> key;
  std::optional<std::int64_t> size;
  std::optional<S3Time> last_modified;
  std::optional<std::string> e_tag;  // as given, quotes included
};
// At most `max_entries` are read; the rest of the reply is passed over.
Result<std::vector<ListedObject>> read_list_objects_v2(std::string_view xml,
                                                       std::size_t max_entries = static_cast<std::size_t>(-1));

// The UploadId of an InitiateMultipartUploadResult; none when the reply has none.
Result<std::optional<std::string>> read_upload_id(std::string_view xml);

// One page of a ListParts reply.
struct ListedPart {
  std::optional<std::int32_t> part_number;
  std::optional<std::string> e_tag;
};
struct ListPartsPage {
  std::vector<ListedPart> parts;
  bool is_truncated = false;
  std::optional<std::int32_t> next_part_number_marker;
};
// At most `max_parts` parts are read; the rest of the reply is passed over.
Result<ListPartsPage> read_list_parts(std::string_view xml, std::size_t max_parts = static_cast<std::size_t>(-1));

// True for a readable document whose root element is <Error>.
bool is_error_document(std::string_view xml);

}  // namespace holvex::cloud
