/*
 * Reads S3's XML replies into plain structs and converts between S3's time text and an instant.
 * The list and upload-id readers each parse into a document of their own, check its root through
 * root_of, then pick direct children by local name. Missing fields stay empty, while a number,
 * time or truth value that is present but malformed fails the whole reply. Results hold copies of
 * the text, since the document ends with the call.
 */
#include "cloud/s3_xml.hpp"

#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "mhl/xml.hpp"

namespace holvex::cloud {

namespace {

using namespace std::chrono;

AppError unreadable(std::string_view what, std::string_view why) {
  return AppError::Cloud("Unreadable {} reply: {}", what, why);
}

// Parses the reply and checks its root element.
// `also` is a second root name some services write (moto answers ListParts with
// <ListPartsResponse>).
Result<pugi::xml_node> root_of(pugi::xml_document& doc, std::string_view xml, std::string_view root, std::string_view what,
                               std::string_view also = {}) {
  // The node returned below is only a handle into `doc`, so the caller must keep the document
  // alive for as long as it uses the node.
  if (auto parsed = mhl::parse_xml(doc, xml); !parsed) return fail(unreadable(what, parsed.error().detail()));
  const auto element = doc.document_element();
  const auto name = mhl::local_name(element);
  // The emptiness test keeps an empty element name from matching the default `also`.
  if (name != root && (also.empty() || name != also))
    return fail(unreadable(what, fmt::format("the root element is <{}>, not <{}>", element.name(), root)));
  return element;
}

// Looks at direct children only and returns the first match. With no match the node is null and
// tests false, which child_text turns into nullopt.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (auto c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && mhl::local_name(c) == name) return c;
  return {};
}

// The element's text; an element present but empty gives "", an absent one none.
std::optional<std::string> child_text(const pugi::xml_node& parent, std::string_view name) {
  const auto c = child_named(parent, name);
  if (!c) return std::nullopt;
  return mhl::first_text(c).value_or(std::string());
}

// An absent element gives an empty optional, not an error; one that is present must be a whole
// number that fits Int.
template <class Int>
Result<std::optional<Int>> child_int(const pugi::xml_node& parent, std::string_view name, std::string_view what) {
  const auto text = child_text(parent, name);
  if (!text) return std::optional<Int>();
  Int v{};
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is compared too:
  // "12a" yields 12 but is refused. Blanks and a leading "+" are refused as well, and a value too
  // large for Int sets ec.
  if (ec != std::errc() || ptr != text->data() + text->size() || text->empty())
    return fail(unreadable(what, fmt::format("<{}> is not a whole number", name)));
  return std::optional<Int>(v);
}

// Reads exactly `n` digits from `at` and checks the length itself, so a position near or past the
// end is fine. Signs and blanks are refused. After a failure `out` may hold a partial value.
bool read_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<S3Time> parse_s3_time(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must stay ahead of the single-character checks, which index without a bound;
  // the fixed part up to the seconds is 19 characters.
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !read_digits(s, 11, 2, h) || s[13] != ':' ||
      !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses a day the month lacks, such as 30 February. Second 60 is accepted and carries
  // over in the final sum, so 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000 =
    // 250,000,000.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  seconds offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!read_digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !read_digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The text is local time, so the offset is taken away to reach UTC: 10:20:30+02:00 becomes
  // 08:20:30.
  return S3Time{sys_days{ymd} + hours(h) + minutes(mi) + seconds(sec) - offset, nanos};
}

std::string format_bucket_time(const S3Time& t) {
  // Rounding down, not toward zero, keeps the time of day non-negative for instants before 1970.
  const auto day = floor<days>(t.seconds);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // `value` must not be zero, or the loop would strip every digit and call back() on an empty
  // string; both uses test for that. At width 6, 500000 gives ".5" and 1 gives ".000001".
  auto trimmed = [](std::uint32_t value, int width) {
    std::string digits = fmt::format("{:0{}}", value, width);
    while (digits.back() == '0') digits.pop_back();
    return "." + digits;
  };
  // An offset can carry a four-digit year out of range: 9999-12-31T23:30:00-01:00 falls in the
  // year 10000.
  if (y < 1 || y > 9999) {
    std::string out = std::to_string(t.seconds.time_since_epoch().count());
    if (t.nanos != 0) out += trimmed(t.nanos, 9);
    return out;
  }
  const hh_mm_ss tod{t.seconds - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (const std::uint32_t micros = t.nanos / 1000; micros != 0) out += trimmed(micros, 6);
  return out + "Z";
}

Result<std::vector<ListedObject>> read_list_objects_v2(std::string_view xml, std::size_t max_entries) {
  constexpr std::string_view kWhat = "ListObjectsV2";
  pugi::xml_document doc;
  HOLVEX_TRY(auto root, root_of(doc, xml, "ListBucketResult", kWhat));
  std::vector<ListedObject> out;
  // The walk ends once the cap is reached, so a malformed entry beyond it does not fail the reply.
  for (auto c = root.first_child(); c && out.size() < max_entries; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || mhl::local_name(c) != "Contents") continue;
    ListedObject o;
    o.key = child_text(c, "Key");
    HOLVEX_TRY(o.size, child_int<std::int64_t>(c, "Size", kWhat));
    if (auto text = child_text(c, "LastModified")) {
      o.last_modified = parse_s3_time(*text);
      if (!o.last_modified) return fail(unreadable(kWhat, "<LastModified> is not a time"));
    }
    o.e_tag = child_text(c, "ETag");
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::optional<std::string>> read_upload_id(std::string_view xml) {
  pugi::xml_document doc;
  HOLVEX_TRY(auto root, root_of(doc, xml, "InitiateMultipartUploadResult", "CreateMultipartUpload"));
  const auto id = child_text(root, "UploadId");
  // An empty id counts as missing, so a caller that gets an id can rely on it having text.
  if (!id || id->empty()) return std::optional<std::string>();
  return id;
}

Result<ListPartsPage> read_list_parts(std::string_view xml, std::size_t max_parts) {
  constexpr std::string_view kWhat = "ListParts";
  pugi::xml_document doc;
  HOLVEX_TRY(auto root, root_of(doc, xml, "ListPartsResult", kWhat, "ListPartsResponse"));
  ListPartsPage page;
  for (auto c = root.first_child(); c && page.parts.size() < max_parts; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || mhl::local_name(c) != "Part") continue;
    ListedPart p;
    HOLVEX_TRY(p.part_number, child_int<std::int32_t>(c, "PartNumber", kWhat));
    p.e_tag = child_text(c, "ETag");
    page.parts.push_back(std::move(p));
  }
  // Looked up from the root and not inside the loop, so it is found even when the cap ended the
  // loop early. An absent element leaves is_truncated false.
  if (auto truncated = child_text(root, "IsTruncated")) {
    if (*truncated == "true") page.is_truncated = true;
    else if (*truncated != "false") return fail(unreadable(kWhat, "<IsTruncated> is neither true nor false"));
  }
  HOLVEX_TRY(page.next_part_number_marker, child_int<std::int32_t>(root, "NextPartNumberMarker", kWhat));
  return page;
}

bool is_error_document(std::string_view xml) {
  pugi::xml_document doc;
  // Text that does not parse gives false, the same answer as a readable document with another
  // root.
  return mhl::parse_xml(doc, xml) && mhl::local_name(doc.document_element()) == "Error";
}

}  // namespace holvex::cloud
