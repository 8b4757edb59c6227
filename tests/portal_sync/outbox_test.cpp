/*
 * Checks the outbox that holds portal events until they are pushed, and the helpers around it:
 * keys, retry delays, reply parsing, signatures and address rules. An event enters through the
 * enqueue call, which drops a repeated key, and leaves through the batch selection, which takes
 * due rows oldest first. The outbox cases run on a real station database and change rows with
 * plain SQL, to build states that an enqueue alone does not produce. The other cases are mostly
 * tables of input and expected result. No case here sends a request.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "portal_sync/client.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/portal_fixture.hpp"
#include "portal_sync/signing.hpp"

namespace holvex::portal_sync {
namespace {

using testing::Station;

TEST(PortalOutboxTest, AnEventIsQueuedOnceUnderItsKey) {
  // The colon after the third part stays although nothing follows it. Changing the joined text
  // would change the keys, and events already queued would no longer be recognised as duplicates.
  EXPECT_EQ(portal_idempotency_key("a", "b", "c", std::nullopt),
            "1e9965354977afcfd660b5d3988648af7c0f64f87eef904d5b1d59b863b8a7aa");  // SHA-256 of "a:b:c:"
  // A missing last part and an empty one give the same key, which is why the second enqueue below,
  // with "" for the site, still counts as a duplicate.
  EXPECT_EQ(portal_idempotency_key("a", "b", "c", ""), portal_idempotency_key("a", "b", "c", std::nullopt));
  Station s;
  // True means a row was inserted. The payload's keys are given out of order at both levels, so
  // the stored text further down shows that they are written sorted.
  EXPECT_EQ(enqueue_portal_event(*s.db, "t", "e1", "2025-01-01T00:00:00+00:00", "o", std::nullopt,
                                 json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}),
            true);
  // Moves the row out of its first state, so that a duplicate which reset it to pending would be
  // noticed.
  ASSERT_TRUE(s.db->execute("UPDATE portal_sync_outbox SET status = 'sent'"));
  // Time, payload and the spelling of the missing site all differ from the first call, yet the
  // result is false: none of them makes a new event, and a duplicate is no error.
  EXPECT_EQ(enqueue_portal_event(*s.db, "t", "e1", "later", "o", "", json::object()), false);
  auto row = *s.db->query_one(
      "SELECT status, retry_count, last_error, next_attempt_at, created_at, updated_at, "
      "payload_json, occurred_at, site_id FROM portal_sync_outbox");
  EXPECT_EQ(*row.text(0), "sent") << "a duplicate leaves the row as it was";
  EXPECT_EQ(*row.text(6), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(*row.text(7), "2025-01-01T00:00:00+00:00");
  EXPECT_TRUE(row.is_null(8));
  // On a held connection, inside a transaction of the caller's.
  auto held = s.db->transaction([&](db::Connection& c) -> Result<std::pair<bool, bool>> {
    // The second call sees the row of the first although the transaction has not committed yet.
    // HOLVEX_TRY hands an error out of the lambda as its result.
    HOLVEX_TRY(bool one, enqueue_portal_event(c, "t", "e2", "x", "o", "s", json(nullptr)));
    HOLVEX_TRY(bool two, enqueue_portal_event(c, "t", "e2", "y", "o", "s", json(nullptr)));
    return std::pair{one, two};
  });
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, std::pair(true, false));
  auto fresh = *s.db->query_one(
      "SELECT status, retry_count, last_error, next_attempt_at, created_at, updated_at "
      "FROM portal_sync_outbox WHERE event_id = 'e2'");
  EXPECT_EQ(*fresh.text(0), "pending");
  EXPECT_EQ(*fresh.i64(1), 0);
  EXPECT_TRUE(fresh.is_null(2));
  // Next attempt, creation and update carry the same time, so a new row is due at once.
  EXPECT_EQ(*fresh.text(3), *fresh.text(4));
  EXPECT_EQ(*fresh.text(4), *fresh.text(5));
  EXPECT_TRUE(fresh.text(3)->ends_with("+00:00")) << *fresh.text(3);
}

// Selection takes pending and failed rows whose next attempt has come, orders them by creation
// time and then applies the limit.
TEST(PortalOutboxTest, TheBatchIsTheOldestDueRows) {
  Station s;
  // The id also serves as event id and idempotency key, so it must differ from row to row. A
  // failing ASSERT_TRUE returns from this lambda only; the test itself would go on without the
  // row.
  const auto put = [&](const char* id, const char* status, const char* created, const char* next) {
    ASSERT_TRUE(s.db->execute(
        "INSERT INTO portal_sync_outbox (id, event_type, event_id, occurred_at, org_id, payload_json, idempotency_key, "
        "status, retry_count, next_attempt_at, created_at, updated_at) VALUES (?1, 't', ?1, 'x', 'o', '{}', ?1, ?2, 0, "
        "?3, ?4, ?4)",
        {id, status, next, created}));
  };
  // Rows go in out of creation order, so reading them back in insertion order would fail the
  // comparison.
  put("p3", "pending", "2025-01-01T00:00:03+00:00", "2025-01-01T00:00:03+00:00");
  put("p1", "pending", "2025-01-01T00:00:01+00:00", "2025-01-01T00:00:01+00:00");
  // Created between p1 and p3 but with a later next attempt than p3 and p5. It is expected second,
  // which shows that creation time sets the order, not the next attempt.
  put("f-due", "failed", "2025-01-01T00:00:02+00:00", "2025-01-01T00:10:00+00:00");
  // The oldest row of the table, left out because its next attempt lies far ahead.
  put("f-later", "failed", "2025-01-01T00:00:00+00:00", "2999-01-01T00:00:00+00:00");
  put("p5", "pending", "2025-01-01T00:00:05+00:00", "2025-01-01T00:00:05+00:00");
  // This row and the sent one are long past their next attempt, so their status alone keeps them
  // out.
  put("syncing", "syncing", "2025-01-01T00:00:00.500+00:00", "2025-01-01T00:00:00+00:00");
  put("sent", "sent", "2025-01-01T00:00:00.250+00:00", "2025-01-01T00:00:00+00:00");
  const std::string now = base::now_utc_rfc3339();
  // The limits include 0, which gives an empty batch, and the largest unsigned 64-bit number,
  // which does not fit a signed 64-bit integer and must still act as a very high limit.
  const struct {
    std::uint64_t limit;
    std::vector<std::string> ids;
  } cases[] = {
      {0, {}},
      {2, {"p1", "f-due"}},
      {100, {"p1", "f-due", "p3", "p5"}},
      {18446744073709551615ull, {"p1", "f-due", "p3", "p5"}},
  };
  for (const auto& c : cases) {
    auto batch = s.db->with([&](db::Connection& conn) { return fetch_outbox_batch(conn, now, c.limit); });
    ASSERT_TRUE(batch) << batch.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *batch) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.limit;
  }
  // A stored retry count out of its range fails the selection instead of wrapping.
  ASSERT_TRUE(s.db->execute("UPDATE portal_sync_outbox SET retry_count = 4294967296 WHERE id = 'p1'"));
  // 4294967296 is 2^32, which a cast to 32 bits would turn into 0. One such row fails the whole
  // batch, although the other due rows could be read.
  EXPECT_FALSE(s.db->with([&](db::Connection& conn) { return fetch_outbox_batch(conn, now, 10); }));
}

// The delay is the initial one doubled once per earlier retry and cut at the cap. With the
// defaults, count 5 gives 5 * 32 = 160, and count 6 gives 320, cut to 300.
TEST(PortalOutboxTest, RetryDelaysDoubleUpToTheCap) {
  PortalSyncConfig d;
  std::vector<std::uint64_t> delays;
  for (std::int32_t n = 0; n < 8; ++n) delays.push_back(retry_delay_secs(n, d));
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  // A negative count acts as 0, and a cap below the initial delay gives way to it (5 with cap 2
  // stays 5). Counts of 64 and more must not become an oversized shift. The last row is 3 * 2^63,
  // which would wrap to 2^63 in 64 bits; it ends at the cap instead.
  const struct {
    std::uint64_t initial, max;
    std::int32_t count;
    std::uint64_t delay;
  } cases[] = {
      {5, 300, -3, 5},
      {5, 2, 0, 5},
      {5, 2, 9, 5},
      {0, 300, 10, 0},
      {5, 300, 64, 300},
      {5, 300, 2147483647, 300},
      {18446744073709551615ull, 18446744073709551615ull, 3, 18446744073709551615ull},
      {3, 18446744073709551615ull, 63, 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    PortalSyncConfig cfg;
    cfg.backoff_initial_secs = c.initial;
    cfg.backoff_max_secs = c.max;
    EXPECT_EQ(retry_delay_secs(c.count, cfg), c.delay) << c.initial << " " << c.max << " " << c.count;
  }
  // A delay past the clock's end becomes a time near that end, never an error or a wrap.
  PortalSyncConfig far;
  far.backoff_initial_secs = far.backoff_max_secs = 18446744073709551615ull;
  const std::string at = compute_next_attempt(5, far);
  EXPECT_GT(at, base::now_utc_rfc3339());
  // A signed 64-bit count of nanoseconds since 1970 runs out in the year 2262, hence a year
  // beginning with 22.
  EXPECT_TRUE(at.starts_with("22")) << at;
  PortalSyncConfig zero;
  // Doubling zero leaves zero, so the result must fall between two clock readings taken around the
  // call. The bounds are inclusive because the readings may be equal.
  zero.backoff_initial_secs = 0;
  const std::string before = base::now_utc_rfc3339();
  const std::string due = compute_next_attempt(3, zero);
  const std::string after = base::now_utc_rfc3339();
  EXPECT_GE(due, before);
  EXPECT_LE(due, after);
}

// A reply may be an object or the same fields as an array in order. Unknown fields and surrounding
// whitespace are accepted; missing, repeated or wrongly typed fields and text after the value are
// not.
TEST(PortalOutboxTest, AcknowledgementsAreReadStrictly) {
  const struct {
    const char* body;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"accepted":["k1","k2"],"rejected":[{"idempotency_key":"k3","reason":"bad"}]})", nullptr},
      {" {\"rejected\":[],\"accepted\":[],\"extra\":{\"x\":[1]}} \r\n\t", nullptr},
      {R"([["k1"],[["k3","bad"]]])", nullptr},
      {R"({"accepted":[]})", "missing field `rejected`"},
      {R"({"accepted":[],"rejected":[{"idempotency_key":"k"}]})", "missing field `reason`"},
      {R"({"accepted":[],"accepted":[],"rejected":[]})", "duplicate field `accepted`"},
      {R"({"accepted":[],"rejected":[]} {})", "trailing characters"},
      {R"({"accepted":null,"rejected":[]})", "invalid type: null"},
      {R"({"accepted":[null],"rejected":[]})", "invalid type: null"},
      {R"({"accepted":"k1","rejected":[]})", "invalid type: string"},
      {R"([["k1"]])", "invalid length"},
      {R"([["k1"],[],3])", "trailing characters"},
      {"", "EOF"},
      {"not json", "expected"},
  };
  for (const auto& c : cases) {
    auto ack = parse_sync_ack(c.body);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a valid reply.
      EXPECT_TRUE(ack) << c.body << ": " << ack.error().message();
      continue;
    }
    ASSERT_FALSE(ack) << c.body;
    EXPECT_NE(ack.error().detail().find(c.error), std::string::npos) << c.body << ": " << ack.error().detail();
  }
  // In array form the position names the field: accepted keys first, then rejected entries,
  // themselves pairs of key and reason.
  auto arr = *parse_sync_ack(R"([["k1"],[["k3","bad"]]])");
  EXPECT_EQ(arr.accepted, std::vector<std::string>{"k1"});
  ASSERT_EQ(arr.rejected.size(), 1u);
  EXPECT_EQ(arr.rejected[0].reason, "bad");
  // 127 levels of nesting are read; 128 are refused.
  const auto nested = [](int depth) {
    // The outer object is one level and the arrays make up the rest: depth 127 is the object plus
    // 126 arrays. They sit under an unknown field, so skipped values count towards the limit too.
    std::string v(depth - 1, '[');
    v += std::string(depth - 1, ']');
    return R"({"accepted":[],"rejected":[],"x":)" + v + "}";
  };
  EXPECT_TRUE(parse_sync_ack(nested(127)));
  auto deep = parse_sync_ack(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().detail().find("recursion limit exceeded"), std::string::npos) << deep.error().detail();
}

TEST(PortalRequestTest, SignaturesAreHmacSha256OverStationColonBody) {
  // Secrets of 64 and 65 bytes lie on either side of the SHA-256 block size; HMAC hashes a longer
  // key first. The last row has spaces around station and secret.
  const struct {
    std::string station, body, secret, hex;
  } cases[] = {
      {"st", R"({"a":1})", std::string(64, 'k'), "093ae24683fd17b396146efa7a26ed650626c120dc68501ee8ac0420d826db80"},
      {"st", R"({"a":1})", std::string(65, 'k'), "661aeb7b4a7624fb3f7ad525ecc819df4d69cd4a14019e97c60444e3801cfe63"},
      {"st", "", "secret", "8f0db2a76f9303d8cb29f4aac257651ea527f9349b5fe4ebcac90545c14e68d6"},
      {" st ", "{}", " secret ", "974f0c66b4a357a54770ead85ea13dee79c56592aacc5952746f23204693877b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_portal_request(c.station, c.body, c.secret), c.hex) << c.secret.size();
  EXPECT_NE(sign_portal_request("st", R"({"a":2})", std::string(64, 'k')), cases[0].hex);
  // An empty body and secret still give a full signature: 32 bytes as 64 hex digits.
  EXPECT_EQ(sign_portal_request("st", "", "").size(), 64u);
}

TEST(PortalRequestTest, AddressesQueriesAndStatusTexts) {
  EXPECT_EQ(portal_base_url("https://p.example/base//"), "https://p.example/base");
  EXPECT_EQ(portal_base_url("///"), "");
  EXPECT_EQ(portal_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(portal_status_text(404), "404 Not Found");
  EXPECT_EQ(portal_status_text(599), "599 <unknown status code>");
  const struct {
    const char* url;
    bool allowed;
  } urls[] = {
      {"https://portal.example/api", true},
      {"HTTPS://portal.example", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.200.3.4/", true},
      {"http://[::1]:9/", true},
      {"http://localhost:1/", true},
      {"http://LocalHost/", true},
      {"http://portal.example/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"portal.example", false},
      {"", false},
  };
  for (const auto& u : urls) {
    // An empty text means the address is allowed; otherwise it is the message to report, with the
    // address as given.
    const std::string refused = refuse_insecure_url(u.url);
    EXPECT_EQ(refused.empty(), u.allowed) << u.url;
    if (!u.allowed) EXPECT_EQ(refused, std::string("Portal URL must use https: ") + u.url);
  }
}

}  // namespace
}  // namespace holvex::portal_sync
