#pragma once
// What the delivery adapter tests share: a bridge stand-in installed in a test folder with
// its chosen answer, and a loopback web peer (MASV, MAM or BXF) with its script and the
// requests it recorded.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "support/loopback.hpp"

namespace holvex::test {

// tests/enterprise/standins/<name> linked into `dir`, answering as told.
class Standin {
public:
  Standin(const std::filesystem::path& dir, const std::string& name);
  // What the next runs print and exit with.
  void answer(const std::string& stdout_text, const std::string& stderr_text, int exit_code) const;
  // The next runs take `seconds` (with a child of their own) before they answer so.
  void hold(int seconds) const;
  const std::filesystem::path& program() const { return program_; }
  // One record per run: `argv`, `env` (HOLVEX_* and ASPERA_*), `files` (content of the named files).
  std::vector<json> runs() const;

private:
  std::filesystem::path program_;
  std::filesystem::path record_;
};

// tests/enterprise/peers/web_peer.py KIND, with a script of replies.
class WebPeer {
public:
  WebPeer(const std::filesystem::path& dir, const std::string& kind, const json& script = json::object());
  void script(const json& replies) const;
  std::string base() const;  // "http://127.0.0.1:<port>"
  std::vector<json> requests() const;
  int port() const { return server_->port(); }

private:
  std::filesystem::path log_;
  std::filesystem::path script_;
  std::unique_ptr<ServerProcess> server_;
};

// The header's value in a recorded request, empty when absent.
std::string header_of(const json& request, const std::string& name);
bool has_header(const json& request, const std::string& name);

enterprise::IntegrationConnectorConfig connector_with(const std::string& key, json config);
enterprise::IntegrationProfileConfig profile_with(json payload);

}  // namespace holvex::test
