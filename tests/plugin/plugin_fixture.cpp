#include "plugin/plugin_fixture.hpp"

#include <stdexcept>

#include "plugin/trust.hpp"
#include "support/folders.hpp"

namespace holvex::test {

namespace fs = std::filesystem;

fs::path test_plugin_library(const std::string& variant) {
  return binary_dir() / "test-plugins" / (variant + ".so");
}

const SigningKey& plugin_signing_key() {
  static const SigningKey* key = [] {
    auto* k = new SigningKey();  // lives for the test program: the trust mode keeps its key
    if (auto r = plugin::use_test_plugin_key(k->public_hex()); !r) throw std::runtime_error(r.error().message());
    return k;
  }();
  return *key;
}

PluginFolder::PluginFolder() {
  fs::create_directories(plugins);
  // One cache folder for the test program, gone when it ends.
  static TempDir cache("holvex-plugin-cache");
  plugin::set_plugin_cache_dir(cache.path());
}

fs::path PluginFolder::add_unsigned(const std::string& variant, const std::string& file_name) {
  const fs::path to = plugins / file_name;
  fs::copy_file(test_plugin_library(variant), to, fs::copy_options::overwrite_existing);
  return to;
}

fs::path PluginFolder::add(const std::string& variant, const std::string& file_name) {
  const fs::path to = add_unsigned(variant, file_name);
  plugin_signing_key().write_signature(to);
  return to;
}

}  // namespace holvex::test
