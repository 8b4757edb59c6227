#pragma once
// The test plug-ins (C libraries built from tests/plugin/libs/test_plugin.c) and a plug-ins
// folder whose copies of them are signed by a key made for the test, the process's trust
// mode requiring that key.
#include <filesystem>
#include <string>

#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {

// <build>/test-plugins/<variant>.so: barcam, init_null, no_destroy, no_sdk, no_parse,
// fail_bare, r3d, market, clone, anything, barcam_v2, market_v2.
std::filesystem::path test_plugin_library(const std::string& variant);

// The key of every signed test plug-in in this test program; the process's trust mode
// requires it from the first use on.
const SigningKey& plugin_signing_key();

class PluginFolder {
public:
  PluginFolder();
  // Copies the variant into the folder as `file_name` and signs it; answers its path.
  std::filesystem::path add(const std::string& variant, const std::string& file_name);
  // The same, unsigned.
  std::filesystem::path add_unsigned(const std::string& variant, const std::string& file_name);

  TempDir dir{"holvex-plugins"};
  const std::filesystem::path plugins = dir.path() / "plugins";
};

}  // namespace holvex::test
