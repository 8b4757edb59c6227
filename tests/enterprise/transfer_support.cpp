#include "enterprise/transfer_support.hpp"

#include <fstream>

#include "base/utf8.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"

namespace holvex::test {

namespace {

// A file that does not exist yet reads as an empty list, so nothing recorded is no error. A line
// that is not valid JSON throws.
std::vector<json> json_lines(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

}  // namespace

Standin::Standin(const std::filesystem::path& dir, const std::string& name)
    : program_(dir / name), record_(dir / (name + ".runs.jsonl")) {
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(source_dir() / "tests/enterprise/standins" / name, program_);
  // Gives the program an answer file before its first run.
  answer("", "", 0);
}

void Standin::answer(const std::string& stdout_text, const std::string& stderr_text, int exit_code) const {
  write_file(program_.string() + ".json",
             json{{"record", record_.string()}, {"stdout", stdout_text}, {"stderr", stderr_text}, {"exit_code", exit_code}}
                 .dump());
}

// Replaces the whole file, so an earlier answer() is lost and a later one ends the delay.
void Standin::hold(int seconds) const {
  write_file(program_.string() + ".json",
             json{{"record", record_.string()}, {"stdout", ""}, {"stderr", ""}, {"exit_code", 0}, {"hold_s", seconds}}.dump());
}

std::vector<json> Standin::runs() const { return json_lines(record_); }

WebPeer::WebPeer(const std::filesystem::path& dir, const std::string& kind, const json& replies)
    : log_(dir / (kind + "-requests.jsonl")), script_(dir / (kind + "-script.json")) {
  std::filesystem::create_directories(dir);
  // The script must be on disk before the process that is given its path starts.
  script(replies);
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "python3", (source_dir() / "tests/enterprise/peers/web_peer.py").string(), kind, log_.string(), script_.string()});
}

// The peer may be reading the file while a test changes it, so it is replaced in one step.
void WebPeer::script(const json& replies) const { write_file_atomically(script_, replies.dump()); }

std::string WebPeer::base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<json> WebPeer::requests() const { return json_lines(log_); }

// The first match wins, ignoring ASCII case. An absent header and an empty one both give empty
// text; has_header tells them apart.
std::string header_of(const json& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (base::iequals_ascii(h.at(0).get<std::string>(), name)) return h.at(1).get<std::string>();
  return {};
}

bool has_header(const json& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (base::iequals_ascii(h.at(0).get<std::string>(), name)) return true;
  return false;
}

enterprise::IntegrationConnectorConfig connector_with(const std::string& key, json config) {
  enterprise::IntegrationConnectorConfig c;
  c.id = "conn-1";
  c.connector_key = key;
  c.config = std::move(config);
  return c;
}

enterprise::IntegrationProfileConfig profile_with(json payload) {
  enterprise::IntegrationProfileConfig p;
  p.id = "prof-1";
  p.payload = std::move(payload);
  return p;
}

}  // namespace holvex::test
