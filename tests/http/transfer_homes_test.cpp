// libcurl transfers are made in one place, the general HTTP client, and in the SMTP sender
// (mail is not HTTP): every limit, proxy rule and reply bound of the client then holds for
// every peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/folders.hpp"

namespace holvex::http {
namespace {

namespace fs = std::filesystem;

TEST(TransferHomesTest, OnlyTheHttpClientAndTheMailSenderMakeLibcurlTransfers) {
  const fs::path src = test::source_dir() / "src";
  const fs::path allowed_dir = src / "http";
  const fs::path mail_sender = src / "workflow" / "notification.cpp";
  std::vector<std::string> users;
  std::size_t looked_at = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c") continue;
    ++looked_at;
    const std::string text = test::read_file(e.path());
    const bool transfers = text.find("curl_easy_") != std::string::npos || text.find("curl_multi_") != std::string::npos;
    if (!transfers) continue;
    const bool in_http = e.path().parent_path() == allowed_dir;
    if (!in_http && e.path() != mail_sender) users.push_back(fs::relative(e.path(), src).string());
  }
  EXPECT_GT(looked_at, 100u) << "the sources were found";
  EXPECT_EQ(users, std::vector<std::string>{}) << "make the request through http::send instead";
}

}  // namespace
}  // namespace holvex::http
