#pragma once
// A card-format plug-in library: three C exports, each looked up again at every use.
//   const char* holvex_plugin_init(void)            the manifest as JSON, or null
//   const char* holvex_plugin_parse(const char* p)  the parse of the card at p, or null
//   void holvex_plugin_destroy(const char* text)    frees a text the other two returned
// The host copies each returned text and hands the same pointer back to destroy, once.
#include <filesystem>

#include "base/error.hpp"
#include "model/records.hpp"
#include "platform/dynlib.hpp"
#include "plugin/manifest.hpp"

namespace holvex::plugin {

struct LoadedPlugin {
  PluginManifest manifest;
  std::filesystem::path library_path;  // the file in the plug-ins folder, not the staged copy
  platform::DynamicLibrary library;    // dropping it unloads the library, calling nothing in it
};

// A library through the trust gate and opened, its init not yet called.
struct OpenedPlugin {
  std::filesystem::path library_path;
  platform::DynamicLibrary library;
};

// The trust gate (which reads the file from the plug-ins folder) and the open: the slow half
// of a load, which calls nothing in the library beyond its constructors.
Result<OpenedPlugin> open_plugin_library(const std::filesystem::path& library_path);
// The plug-in's init: copy, destroy, read the manifest. A call into plug-in code, so made
// with the registry's lock held.
Result<LoadedPlugin> init_plugin(OpenedPlugin opened);

// Both of the above. Every failure is a Plugin error and leaves the library closed.
Result<LoadedPlugin> load_plugin(const std::filesystem::path& library_path);

// The plug-in's parse of the card at `card_path`: its clips (read from its clip list) and
// camera facts, never warnings.
Result<model::CardParseResult> call_plugin_parse(const LoadedPlugin& plugin, const std::filesystem::path& card_path);

}  // namespace holvex::plugin
