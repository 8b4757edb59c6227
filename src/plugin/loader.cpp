/*
 * Opens a plug-in library and carries strings across its C boundary. Loading runs in two steps:
 * open_plugin_library stages the file and opens the staged path, then init_plugin calls into it
 * and turns its text into a manifest. call_plugin_parse later works through the library kept in
 * the LoadedPlugin. A returned text is copied before destroy gets its pointer, and the JSON is
 * read from the copy alone.
 */
#include "plugin/loader.hpp"

#include <cstring>

#include "base/utf8.hpp"
#include "plugin/trust.hpp"

namespace holvex::plugin {

namespace {

using TextFn = const char*();
using ParseFn = const char*(const char*);
using DestroyFn = void(const char*);

}  // namespace

Result<OpenedPlugin> open_plugin_library(const std::filesystem::path& library_path) {
  HOLVEX_TRY(const auto open_path, stage_plugin_library(library_path));
  auto lib = platform::DynamicLibrary::open(open_path);
  // The message names the library the caller asked for, not the staged path that failed to open.
  if (!lib) return fail(AppError::Plugin("Failed to load {}: {}", base::path_to_utf8_lossy(library_path), lib.error()));
  return OpenedPlugin{library_path, std::move(*lib)};
}

Result<LoadedPlugin> load_plugin(const std::filesystem::path& library_path) {
  HOLVEX_TRY(auto opened, open_plugin_library(library_path));
  return init_plugin(std::move(opened));
}

Result<LoadedPlugin> init_plugin(OpenedPlugin opened) {
  auto* lib = &opened.library;
  auto init = lib->function<TextFn>("holvex_plugin_init");
  if (!init) return fail(AppError::Plugin("Missing holvex_plugin_init: {}", init.error()));
  const char* text = (*init)();
  if (!text) return fail(AppError::Plugin("Plugin init returned null"));
  // Must come before destroy, after which text may point to freed memory.
  std::string copy = base::utf8_lossy(std::string_view(text, std::strlen(text)));
  auto destroy = lib->function<DestroyFn>("holvex_plugin_destroy");
  // The text cannot be handed back: it stays the plug-in's, unfreed.
  if (!destroy) return fail(AppError::Plugin("Missing holvex_plugin_destroy: {}", destroy.error()));
  (*destroy)(text);
  auto manifest = read_plugin_manifest(copy);
  if (!manifest) return fail(AppError::Plugin("Invalid manifest JSON: {}", manifest.error().detail()));
  // opened is held by value, so any earlier return closes the library; lib points into it and must
  // not be used after this move.
  return LoadedPlugin{std::move(*manifest), std::move(opened.library_path), std::move(opened.library)};
}

Result<model::CardParseResult> call_plugin_parse(const LoadedPlugin& plugin, const std::filesystem::path& card_path) {
  auto parse = plugin.library.function<ParseFn>("holvex_plugin_parse");
  if (!parse) return fail(AppError::Plugin("Missing holvex_plugin_parse: {}", parse.error()));
  const std::string path = base::path_to_utf8_lossy(card_path);
  // c_str() is read up to its first nul, so a path of "/a", a nul and "b" would reach the plug-in
  // as "/a"; it is refused here with position 2.
  if (const auto nul = path.find('\0'); nul != std::string::npos)
    return fail(AppError::Plugin("Invalid path: nul byte found in provided data at position: {}", nul));
  const char* text = (*parse)(path.c_str());
  if (!text) return fail(AppError::Plugin("Plugin parse returned null"));
  std::string copy = base::utf8_lossy(std::string_view(text, std::strlen(text)));
  auto destroy = plugin.library.function<DestroyFn>("holvex_plugin_destroy");
  if (!destroy) return fail(AppError::Plugin("Missing holvex_plugin_destroy: {}", destroy.error()));
  (*destroy)(text);
  return read_plugin_parse_result(copy);
}

}  // namespace holvex::plugin
