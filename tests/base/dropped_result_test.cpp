// Every result the sources drop with a (void) cast says why, in a comment on its line or the
// line above: a failure nobody reads must be one that cannot matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/folders.hpp"

namespace holvex::base {
namespace {

namespace fs = std::filesystem;

// A function whose declaration answers a Result (or std::expected): its name.
const std::regex kResultDeclaration(R"((?:\bResult<|std::expected<)[^;(){}]*>\s+(?:\w+::)*(\w+)\s*\()");
// A (void) cast of a call: the chain of names before its first parenthesis.
const std::regex kVoidCall(R"(\(void\)\s*((?:[A-Za-z_]\w*|::|\.|->)+)\s*[(<])");
const std::regex kName(R"([A-Za-z_]\w*)");

std::string last_name(const std::string& chain) {
  std::string last;
  for (std::sregex_iterator it(chain.begin(), chain.end(), kName), end; it != end; ++it) last = it->str();
  return last;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_comment_line(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  return first != std::string::npos && line.compare(first, 2, "//") == 0;
}

// The (void) drops of results in `lines` that no comment explains: a comment on the line, or
// on the line above, or a line above that is itself such an explained drop (a run of them).
std::vector<std::size_t> unexplained(const std::vector<std::string>& lines, const std::set<std::string>& results) {
  std::vector<std::size_t> out;
  bool above_explained = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto comment = line.find("//");
    const std::string code = line.substr(0, comment);
    bool drops = false;
    for (std::sregex_iterator it(code.begin(), code.end(), kVoidCall), end; it != end; ++it)
      if (results.contains(last_name((*it)[1].str()))) drops = true;
    const bool explained = comment != std::string::npos || (i > 0 && is_comment_line(lines[i - 1])) || above_explained;
    if (drops && !explained) out.push_back(i + 1);
    above_explained = drops && explained;
  }
  return out;
}

TEST(DroppedResultTest, EveryResultDroppedInTheSourcesSaysWhy) {
  // The forms it was found in before, and what passes.
  const std::set<std::string> sample_results = {"append_simple_mhl_chain_entry", "with", "cancel_job", "sync_folder"};
  const std::vector<std::string> caught = {
      "  (void)append_simple_mhl_chain_entry(dest, {path, date, n, algorithm});",
      "  (void)core.services.db->with([&](db::Connection& c) { return save(c, se); });",
      "    if (auto queue = app.services().get<JobQueue>()) (void)queue->cancel_job(id);",
      "  (void)base::sync_folder(history);",
  };
  for (const auto& line : caught)
    EXPECT_EQ(unexplained({"  int x = 1;", line}, sample_results), std::vector<std::size_t>{2}) << line;
  EXPECT_TRUE(unexplained({"  // The list stands on its own.", caught[0]}, sample_results).empty());
  EXPECT_TRUE(unexplained({caught[3] + "  // a hint only"}, sample_results).empty());
  EXPECT_TRUE(unexplained({"  // Both are settled at the next start.", caught[1], caught[1]}, sample_results).empty());
  EXPECT_EQ(unexplained({"  // One.", caught[1], "  x();", caught[1]}, sample_results), std::vector<std::size_t>{4});
  EXPECT_TRUE(unexplained({"  (void)connector_key;", "  (void)fs::status(p, ec);", "int f(void);"}, sample_results)
                  .empty());

  const fs::path root = test::source_dir();
  std::vector<std::pair<std::string, std::vector<std::string>>> sources;
  std::set<std::string> results;
  for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string text = test::read_file(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kResultDeclaration), end; it != end; ++it)
      results.insert((*it)[1].str());
    sources.emplace_back(e.path().lexically_relative(root).generic_string(), lines_of(text));
  }
  // The database's lambdas answer what their body answers: a Result, wherever one is dropped.
  results.insert({"with", "transaction"});
  EXPECT_GT(sources.size(), 100u) << "the sources were found";
  EXPECT_TRUE(results.contains("append_simple_mhl_chain_entry") && results.contains("cancel_job"))
      << "the declarations were read";

  std::string shown;
  for (const auto& [rel, lines] : sources)
    for (const auto n : unexplained(lines, results)) shown += rel + ":" + std::to_string(n) + ": " + lines[n - 1] + "\n";
  EXPECT_TRUE(shown.empty()) << "a dropped result reaches the user (a warning or a failure) or says why it cannot "
                                "matter, in a comment on its line or the line above:\n"
                             << shown;
}

}  // namespace
}  // namespace holvex::base
