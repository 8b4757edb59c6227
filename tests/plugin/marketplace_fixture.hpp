#pragma once
// The test marketplace: tests/plugin/marketplace_server.py on 127.0.0.1 over HTTPS, with a
// certificate made for the test by `openssl req -x509`, trusted through SSL_CERT_FILE while
// the fixture lives.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {

class TestMarketplace {
public:
  TestMarketplace();
  // "https://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  std::string registry_url() const { return url("/holvex/plugins/v1/registry"); }
  void set_registry(const std::string& body);
  void set_registry_status(int code);
  // Serves `bytes` at /files/<name>; answers its address.
  std::string serve(const std::string& name, const std::string& bytes);
  // The request paths the server has seen, in order.
  std::vector<std::string> requests() const;

  TempDir dir{"holvex-market"};

private:
  std::unique_ptr<EnvGuard> ca_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace holvex::test
