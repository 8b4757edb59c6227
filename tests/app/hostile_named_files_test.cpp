#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "lut/mod.hpp"
#include "parser/common.hpp"
#include "plugin/trust.hpp"
#include "report/engine.hpp"
#include "support/files.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace holvex {
namespace {

namespace fs = std::filesystem;

// Every reader that takes a whole file a user or a card names, against what may stand at
// that name instead: each a clear error at once, nothing read into memory.
TEST(HostileNamedFilesTest, EveryWholeFileReaderRefusesFifosDevicesFoldersAndHugeFiles) {
  struct Reader {
    const char* name;
    std::uint64_t bound;
    std::function<std::string(const fs::path&)> error_of;
    // The error for a file of another type, and for one over the bound ({path} the path).
    std::string not_regular, too_large;
  };
  test::TempDir tmp;
  lut::LutRegistry luts;
  const auto text_of = [](const auto& r) { return r ? std::string("read") : r.error().message(); };
  const plugin::TrustMode signed_only = plugin::TrustMode::require_signature(plugin::Ed25519PublicKey{});
  const Reader readers[] = {
      {"LUT import", lut::kMaxLutFileBytes, [&](const fs::path& p) { return text_of(lut::import_lut_file(luts, p)); },
       "IO error: {path} is not a regular file", "IO error: {path} is larger than 64 MiB"},
      {"card sidecar", parser::kMaxSidecarBytes, [&](const fs::path& p) { return text_of(parser::read_utf8_file(p)); },
       "IO error: not a regular file", "IO error: metadata file is larger than 16 MiB"},
      {"plug-in library, signatures required", plugin::kMaxLibraryBytes,
       [&](const fs::path& p) { return text_of(plugin::verify_and_stage_library(p, tmp.path() / "cache", signed_only)); },
       "Plugin error: Cannot read {path}: not a regular file", "Plugin error: Cannot read {path}: larger than 512 MiB"},
      {"plug-in library, opened where it lies", 0,
       [&](const fs::path& p) {
         return text_of(plugin::verify_and_stage_library(p, tmp.path() / "cache", plugin::TrustMode::allow_unsigned()));
       },
       "Plugin error: Cannot read {path}: not a regular file", ""},
      {"report logo", report::kMaxLogoBytes,
       [&](const fs::path& p) { return text_of(report::make_report_branding(std::nullopt, p.string())); },
       "Report error: Failed to read logo: not a regular file", "Report error: Logo image is too large (max 2MB)."},
  };
  ASSERT_TRUE(test::make_special_file(tmp.path() / "fifo.cube", test::SpecialFile::Fifo));
  fs::create_directory(tmp.path() / "folder.cube");
  const fs::path others[] = {tmp.path() / "fifo.cube", "/dev/zero", tmp.path() / "folder.cube"};
  const auto with_path = [](std::string text, const fs::path& p) {
    if (const auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, p.string());
    return text;
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    for (const auto& p : others) EXPECT_EQ(r.error_of(p), with_path(r.not_regular, p)) << p;
    if (r.bound == 0) continue;
    // Sparse: one byte over the bound costs no disk, and is refused from its size alone.
    const fs::path huge = tmp.path() / "huge.bin";
    test::write_file(huge);
    fs::resize_file(huge, r.bound + 1);
    EXPECT_EQ(r.error_of(huge), with_path(r.too_large, huge));
  }
}

}  // namespace
}  // namespace holvex
