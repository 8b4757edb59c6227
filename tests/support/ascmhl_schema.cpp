/*
 * Finds an ASC MHL schema on disk and runs xmllint with it, giving one string in which empty means
 * valid. The lookup uses either the environment's folder or a walk up the folder tree, never both,
 * and the check words its message by the one that applied.
 */
#include "support/ascmhl_schema.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "support/folders.hpp"

namespace holvex::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnv = "HOLVEX_ASCMHL_XSD_DIR";
constexpr const char* kBeside = "shared/formats/ascmhl";

}  // namespace

std::optional<fs::path> ascmhl_schema(const std::string& xsd) {
  std::error_code ec;
  // A variable set to an empty string counts as unset.
  if (const char* env = std::getenv(kEnv); env && *env) {
    const fs::path p = fs::path(env) / xsd;
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;  // a folder named on purpose is not second-guessed
  }
  // From /work/repo this tries /work and then /. The root is its own parent, which ends the walk
  // after the root was tried.
  for (fs::path dir = source_dir().parent_path();; dir = dir.parent_path()) {
    const fs::path p = dir / kBeside / xsd;
    if (fs::is_regular_file(p, ec)) return p;
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

std::string schema_errors(const fs::path& file, const std::string& xsd) {
  const auto schema = ascmhl_schema(xsd);
  if (!schema) {
    if (const char* env = std::getenv(kEnv); env && *env)
      return fmt::format("schema not found: {} is not in {} (named by {})", xsd, env, kEnv);
    return fmt::format("schema not found: {} is in no {} beside {} or a folder above it; set {} to the folder "
                       "holding the ASC MHL schemas",
                       xsd, kBeside, source_dir().string(), kEnv);
  }
  const std::string cmd =
      fmt::format("xmllint --noout --nonet --schema '{}' '{}' 2>&1", schema->string(), file.string());
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = ::pclose(p);
    if (rc == 0) return {};
    // A failure without output still needs a text, since an empty string would read as valid.
    return out.empty() ? "xmllint failed" : out;
  }
  return "cannot run xmllint";
}

}  // namespace holvex::test
