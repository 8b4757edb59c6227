/*
 * Gives a test both ends of a sync: a station with its own database, key and engine, and a
 * separate process that answers as the portal. A test saves the station's settings in the engine,
 * writes the replies it wants, runs a step and then reads back the requests that arrived. Test and
 * process exchange two files in the directory passed in: the reply script, written here, and the
 * request log, read here. Both ends take their credentials from the same constants.
 */
#pragma once
// The loopback portal of this folder (fake_portal.py, run with Debian's Python) and a station
// whose settings point at it.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/util.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "portal_sync/engine.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::portal_sync::testing {

using nlohmann::json;

// The space and the slash make the id change when it is percent-encoded, so a query that carried
// it raw would show. The token's outer spaces likewise show whether it is sent untrimmed.
inline constexpr const char* kStation = "st 1/a";
inline constexpr const char* kSecret = "station-secret-42";
inline constexpr const char* kToken = " tok-9 ";

inline std::string fake_portal_script() {
  return (test::source_dir() / "tests" / "portal_sync" / "fake_portal.py").string();
}

// A log that does not exist yet means no request so far and gives an empty list. A line that is
// not JSON makes json::parse throw, which fails the test.
inline std::vector<json> json_lines(const std::filesystem::path& file) {
  std::vector<json> out;
  if (!std::filesystem::exists(file)) return out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Started and stopped with the object; every request recorded.
class FakePortal {
public:
  explicit FakePortal(const std::filesystem::path& dir, const std::string& token = kToken)
      : log_(dir / "portal-requests.jsonl"),
        script_(dir / "portal-script.json"),
        server_({"/usr/bin/python3", fake_portal_script(), "--log", log_.string(), "--script", script_.string(),
                 "--station", std::string(kStation) + "=" + kSecret, "--token", token}) {}

  // The path is appended as given, so a test can ask for a base address that ends in one or more
  // slashes.
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // The answers to the next requests (see fake_portal.py).
  void script(const json& reply) { test::write_file_atomically(script_, reply.dump()); }
  // The outbox pushes it received, in order.
  std::vector<json> requests() const { return requests_to("/api/v1/sync/events"); }
  // Every request, whatever its endpoint.
  std::vector<json> all_requests() const { return json_lines(log_); }
  // The requests whose path (before any query) ends with `suffix`.
  std::vector<json> requests_to(const std::string& suffix) const {
    std::vector<json> out;
    for (auto& r : json_lines(log_)) {
      std::string path = r["path"];
      // Without a query find gives npos and substr keeps the whole path.
      path = path.substr(0, path.find('?'));
      if (path.ends_with(suffix)) out.push_back(std::move(r));
    }
    return out;
  }

private:
  // Declared before server_, because members are initialised in this order and the server's
  // arguments read both paths.
  std::filesystem::path log_, script_;
  test::ServerProcess server_;
};

inline std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    std::string k = h[0];
    // tolower is undefined for negative values, hence the cast through unsigned char.
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (k == name) return h[1];
  }
  return "<none>";
}

// Keeps the recorded order and letter case, for tests that check either.
inline std::vector<std::string> header_names(const json& request) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) out.push_back(h[0]);
  return out;
}

inline std::shared_ptr<crypto::SecretStore> random_secret_store() {
  auto s = std::make_shared<crypto::SecretStore>();
  const auto bytes = base::random_bytes(32);
  std::copy(bytes.begin(), bytes.end(), s->key.begin());
  return s;
}

// A station database with a field key and an engine built from it.
struct Station {
  // The order of these members matters: the database opens inside dir, and the engine is built
  // from db and secrets. Destruction runs backwards, so this object's hold on the database ends
  // before the directory object goes.
  test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  std::shared_ptr<crypto::SecretStore> secrets = random_secret_store();
  std::shared_ptr<PortalSyncEngine> engine = load_portal_sync_config(db, secrets);

  // Returns settings without saving them; a test stores them in the engine or hands them to a step
  // itself.
  PortalSyncConfig config_for(const std::string& url) const {
    PortalSyncConfig c;
    c.enabled = true;
    c.admin_api_url = url;
    c.station_id = kStation;
    c.station_secret = kSecret;
    c.auth_token = kToken;
    c.org_id = "org-1";
    return c;
  }
  // Gives null when no row has the event id, and also when the query fails.
  json row(const std::string& event_id) const {
    auto r = db->query_one(
        "SELECT status, retry_count, last_error, next_attempt_at, updated_at FROM "
        "portal_sync_outbox WHERE event_id = ?1",
        {event_id});
    if (!r) return json(nullptr);
    return json{{"status", *r->text(0)},
                {"retry_count", *r->i64(1)},
                {"last_error", r->is_null(2) ? json(nullptr) : json(*r->text(2))},
                {"next_attempt_at", *r->text(3)},
                {"updated_at", *r->text(4)}};
  }
};

}  // namespace holvex::portal_sync::testing
