#include "cloud/moto_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/folders.hpp"

namespace holvex::test {

namespace {

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

bool MotoS3::available() { return std::system("command -v moto_server >/dev/null 2>&1") == 0; }

MotoS3::MotoS3(std::vector<std::string> buckets, bool check_signatures, int given_port) {
  // Set-up takes three IAM calls and one per bucket; every later request must be signed.
  const auto free_actions = std::to_string(3 + buckets.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A free port can be taken by another test's server before ours binds it: ours then exits,
  // and the set-up must not go to the other one (its free actions are spent), so it waits
  // until this very process listens, and picks another port when it has ended.
  for (;;) {
    const int port = given_port != 0 ? given_port : closed_loopback_port();
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "sh", "-c",
        "echo " + std::to_string(port) + "; " +
            (check_signatures ? "INITIAL_NO_AUTH_ACTION_COUNT=" + free_actions : "") + " exec moto_server -H 127.0.0.1 -p " +
            std::to_string(port) + " >/dev/null 2>&1"});
    while (server_->running() && !server_->listening()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("moto_server did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (server_->running() && accepts(port)) break;
    if (given_port != 0) throw std::runtime_error("moto_server could not listen on port " + std::to_string(port));
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("moto_server did not come up");
  }
  std::string cmd = "python3 '" + (source_dir() / "tests/cloud/moto_setup.py").string() + "' " + endpoint();
  for (const auto& b : buckets) cmd += " " + b;
  const auto out = run(cmd + " 2>&1");
  try {
    const auto j = nlohmann::json::parse(out);
    access_key = j.at("access_key").get<std::string>();
    secret_key = j.at("secret_key").get<std::string>();
  } catch (const std::exception&) {
    throw std::runtime_error("moto set-up failed: " + out);
  }
}

cloud::CloudCredentials MotoS3::credentials(bool path_style) const {
  cloud::CloudCredentials c;
  c.access_key = access_key;
  c.secret_key = secret_key;
  c.region = "us-east-1";
  c.endpoint_url = path_style ? endpoint() : "http://localhost:" + std::to_string(port());
  c.force_path_style = path_style;
  return c;
}

std::string MotoS3::credentials_json(bool path_style) const {
  return cloud::serialize_cloud_credentials(credentials(path_style));
}

}  // namespace holvex::test
