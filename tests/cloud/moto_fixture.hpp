#pragma once
// A real moto_server on 127.0.0.1 for the S3 tests, started and stopped by PID. After its
// set-up (an IAM user with an access key, the buckets) it checks every signature.
#include <memory>
#include <string>
#include <vector>

#include "cloud/records.hpp"
#include "support/loopback.hpp"

namespace holvex::test {

class MotoS3 {
public:
  // Throws when moto_server is not installed or does not come up.
  // Without `check_signatures` moto takes any request (for what it wrongly refuses signed:
  // a "/" or non-ASCII query value, a "+" in a key).
  // `port` 0 picks a free one; a given port is where a test's provider waited for it.
  explicit MotoS3(std::vector<std::string> buckets = {"holvex-test", "empty-bucket"}, bool check_signatures = true,
                  int port = 0);
  static bool available();

  int port() const { return server_->port(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
  cloud::CloudCredentials credentials(bool path_style = true) const;
  std::string credentials_json(bool path_style = true) const;

  std::string access_key;
  std::string secret_key;

private:
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace holvex::test
