/*
 * Runs an HTTPS server as a child process and steers it through files in one temporary folder. The
 * constructor makes the certificate, sets SSL_CERT_FILE and starts the server; the setters and
 * serve() then write into that folder, and requests() reads the log back from it.
 */
#include "plugin/marketplace_fixture.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"

namespace holvex::test {

namespace fs = std::filesystem;

TestMarketplace::TestMarketplace() {
  const fs::path cert = dir.path() / "cert.pem";
  const fs::path key = dir.path() / "key.pem";
  // The tests connect by IP address, so the certificate has to name that address in
  // subjectAltName; -nodes leaves the key without a passphrase.
  auto made = platform::run_process(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"});
  if (!made || made->exit_code != 0) throw std::runtime_error("openssl req failed");
  fs::create_directories(dir.path() / "files");
  ca_ = std::make_unique<EnvGuard>("SSL_CERT_FILE", cert.string());
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "python3", (source_dir() / "tests/plugin/marketplace_server.py").string(), cert.string(), key.string(),
      dir.path().string()});
}

std::string TestMarketplace::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
}

void TestMarketplace::set_registry(const std::string& body) { write_file_atomically(dir.path() / "registry.json", body); }

void TestMarketplace::set_registry_status(int code) {
  write_file_atomically(dir.path() / "registry.status", std::to_string(code));
}

std::string TestMarketplace::serve(const std::string& name, const std::string& bytes) {
  write_file_atomically(dir.path() / "files" / name, bytes);
  return url("/files/" + name);
}

std::vector<std::string> TestMarketplace::requests() const {
  // The log is read afresh and covers the fixture's whole life, so a caller compares counts before
  // and after a step.
  std::vector<std::string> out;
  std::istringstream in(read_file(dir.path() / "requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace holvex::test
