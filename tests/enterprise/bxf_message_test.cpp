// The BXF document: timecodes, the three body forms against golden documents that xmllint
// reads, escaping, and the id found in a receiver's answer.
#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "enterprise/builtins/transfer/bxf_message.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

// The time and the message id are the parts of a document that change from run to run. Supplying
// both as callables with constant answers makes the output reproducible, which the byte-for-byte
// comparison with the golden files depends on.
BxfStamps fixed_stamps() {
  return {[] { return *base::parse_rfc3339("2025-03-14T10:15:00Z"); },
          [] { return std::string("0f8e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b"); }};
}

// The path starts at the source directory, so the result does not depend on where the test is
// started.
std::string golden(const char* name) { return test::read_file(test::source_dir() / "tests/enterprise/golden" / name); }

// xmllint's complaint about the document, empty when it reads it.
std::string xmllint_errors(const std::string& document) {
  test::TempDir dir;
  const auto file = dir.path() / "message.xml";
  test::write_file(file, document);
  auto run = platform::run_process("xmllint", {"--noout", "--nonet", file.string()});
  // When xmllint cannot be started, the error text is returned. It is not empty, so a missing tool
  // shows up as a failure and not as a well-formed document.
  if (!run) return run.error().message();
  return run->exit_code == 0 ? "" : run->stderr_text + " (exit " + std::to_string(run->exit_code) + ")";
}

// A request that cannot be read is recorded as a failure and a default one is returned. `EXPECT`
// is needed because the fatal `ASSERT` macros work only in functions that return void.
BxfDispatchRequest read_request(const char* text) {
  auto r = base::read_json_text<BxfDispatchRequest>(text, {AppError::Kind::Workflow});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(BxfDispatchRequest{});
}

TEST(BxfMessageTest, DurationTimecodes) {
  // The count is in 25ths of a second, with halves rounded away from zero: 0.02 s is 0.5 frame and
  // gives 1, 0.06 s is 1.5 and gives 2. Hours grow past two digits. For -1.2 s the -30 frames
  // split into -1 s and -5 frames. NaN counts as zero, and 1e300 is held at the largest signed
  // 64-bit frame count, 9223372036854775807.
  const std::pair<double, const char*> cases[] = {
      {0.0, "00:00:00:00"},        {0.02, "00:00:00:01"},      {0.06, "00:00:00:02"},
      {3725.5, "01:02:05:13"},     {360000, "100:00:00:00"},   {-1.2, "00:00:-1:-5"},
      {std::nan(""), "00:00:00:00"}, {1e300, "102481911520608:37:12:07"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(bxf_duration_timecode(seconds), text) << seconds;
}

TEST(BxfMessageTest, TheThreeFormsMatchTheirGoldenDocuments) {
  BxfProfileSettings playout;
  playout.bxf_destination_id = "PLAYOUT-1";
  BxfProfileSettings station;
  station.bxf_origin_id = "STATION&7";
  station.content_id_prefix = "HN";
  // Values marked "ignored" sit in fields that the chosen form does not use. The second schedule
  // entry is an array, whose values are taken by position. "Schedule" with a capital letter is not
  // the schedule form and is expected to give the content document.
  const std::tuple<const char*, BxfProfileSettings, const char*> cases[] = {
      {"bxf_schedule.xml", playout,
       R"({"message_type":"schedule","asset_id":"ignored","title":"ignored","schedule_entries":[
            {"event_id":"EV-1","start_time":"2025-03-14T18:00:00Z","duration_seconds":30,
             "title":"Tom & Jerry <promo>","content_id":"A001C003"},
            ["EV-2","18:00:30 \"local\"",3725.5,"","A001C004"]]})"},
      {"bxf_as_run.xml", playout,
       R"({"message_type":"as_run","asset_id":"A001C003","title":"Scene 12 'take 3'","duration_seconds":12.5,
           "description":"ignored","schedule_entries":[{"event_id":"ignored"}]})"},
      {"bxf_content.xml", station,
       R"({"message_type":"Schedule","asset_id":"A001C003","title":"A001C003","description":"Day 3, \"exterior\"",
           "media_location":"/media/A001C003.mxf","duration_seconds":360000})"},
  };
  for (const auto& [file, settings, request] : cases) {
    SCOPED_TRACE(file);
    const std::string doc = build_bxf_message(read_request(request), settings, fixed_stamps());
    // The comparison is exact, white space included. As the document equals the golden file, the
    // xmllint check that follows vouches for both.
    EXPECT_EQ(doc, golden(file));
    EXPECT_EQ(xmllint_errors(doc), "");
  }
}

TEST(BxfMessageTest, FormChoiceAndEmptyValues) {
  const BxfStamps stamps = fixed_stamps();
  BxfProfileSettings s;
  // The settings are captured by reference, so the change of the prefix further down applies to
  // the calls after it.
  const auto doc = [&](const char* request) { return build_bxf_message(read_request(request), s, stamps); };

  EXPECT_NE(doc(R"({"message_type":"asavrun"})").find("<AsRun>"), std::string::npos);
  // Message types are compared with case: "AS_RUN" is not recognised and falls through to the
  // content form.
  EXPECT_NE(doc(R"({"message_type":"AS_RUN"})").find("    <Content>\n"), std::string::npos);
  // A schedule without entries still writes its element, just with nothing inside.
  EXPECT_NE(doc(R"({"message_type":"schedule"})").find("  <BxfData>\n    <Schedule>\n    </Schedule>\n  </BxfData>\n"),
            std::string::npos);
  // An empty content type is kept as given; the default "Primary" applies only when the key is
  // absent.
  EXPECT_NE(doc(R"({"content_type":""})").find("<ContentType></ContentType>"), std::string::npos);
  EXPECT_NE(doc("{}").find("<ContentType>Primary</ContentType>"), std::string::npos);
  // Text that looks escaped already is escaped once more, so the receiver reads back precisely
  // what the request held.
  EXPECT_NE(doc(R"({"title":"a &amp; b"})").find("<Name>a &amp;amp; b</Name>"), std::string::npos);

  // An empty prefix still brings its colon in the content form, hence ":X". The as-run form writes
  // the house number without prefix and colon, and uses the asset id as event id as well.
  s.content_id_prefix = "";
  EXPECT_NE(doc(R"({"asset_id":"X"})").find("<HouseNumber>:X</HouseNumber>"), std::string::npos);
  const std::string as_run = doc(R"({"message_type":"as_run","asset_id":"X"})");
  EXPECT_NE(as_run.find("<EventId>X</EventId>"), std::string::npos);
  EXPECT_NE(as_run.find("<HouseNumber>X</HouseNumber>"), std::string::npos);

  // Two documents of the same inputs differ in their message ids.
  const auto a = build_bxf_message({}, s);
  const auto b = build_bxf_message({}, s);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with("  </BxfData>\n</BxfMessage>"));
}

TEST(BxfMessageTest, ReadsSettingsAndRequests) {
  auto defaults = base::read_json_text<BxfProfileSettings>("{}", {AppError::Kind::Workflow});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->bxf_origin_id, "HOLVEX");
  // An array fills the fields by position, endpoint first and origin second. Fields beyond its end
  // keep their defaults, so the destination is empty.
  auto pair = base::read_json_text<BxfProfileSettings>(R"(["http://h/bxf","ORIGIN"])", {AppError::Kind::Workflow});
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->endpoint_url, "http://h/bxf");
  EXPECT_EQ(pair->bxf_origin_id, "ORIGIN");
  EXPECT_EQ(pair->bxf_destination_id, "");

  const char* refused[] = {
      R"({"title":5})",
      R"({"message_type":"schedule","schedule_entries":[{"duration_seconds":null}]})",
      R"({"asset_id":null})",
      R"([null,null,null,"","","",null,null,null,null,[],null,"extra"])",
  };
  for (const char* text : refused)
    EXPECT_FALSE((base::read_json_text<BxfDispatchRequest>(text, {AppError::Kind::Workflow}).has_value())) << text;
  // A whole number is accepted for a floating-point field. Null is fine for the optional
  // description, while the list above shows it refused for `asset_id`.
  auto r = read_request(R"({"duration_seconds":3,"description":null})");
  EXPECT_EQ(r.duration_seconds, 3.0);
  EXPECT_EQ(r.description, std::nullopt);
}

TEST(BxfMessageTest, FindsTheExternalIdInTheAnswer) {
  // MessageId is tried first, then ContentId, then HouseNumber; a blank one is skipped. The answer
  // is searched as text and not parsed: nested markup comes back as it stands, tag names are
  // matched with case, and a tag without its closing partner gives no id.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<Ack><MessageId> M-1 </MessageId><ContentId>C</ContentId></Ack>", "M-1"},
      {"<MessageId>  </MessageId><ContentId>\n C-2 \n</ContentId>", "C-2"},
      {"<MessageId>open only", std::nullopt},
      {"<ContentId><HouseNumber>H-1</HouseNumber></ContentId>", "<HouseNumber>H-1</HouseNumber>"},
      {"<HouseNumber>H-9</HouseNumber>", "H-9"},
      {"<messageid>x</messageid>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, id] : cases) EXPECT_EQ(find_bxf_external_id(body), id) << body;
}

}  // namespace
}  // namespace holvex::enterprise
