// The card-format plug-in commands: list, rescan, the marketplace's update check, its entries
// and install.
#include "base/fields.hpp"
#include "base/json_reader.hpp"
#include "bridge/app.hpp"
#include "bridge/convert.hpp"
#include "bridge/dispatch.hpp"
#include "base/utf8.hpp"
#include "commands/registry.hpp"
#include "plugin/marketplace.hpp"
#include "plugin/registry.hpp"

namespace holvex::commands {

// Locking differs between these handlers: get_plugins takes the registry's mutex itself, while the
// rescan, the update check and the install pass the registry on without holding it.
void register_plugin_commands(bridge::Dispatcher& d) {
  // Read by the marketplace's own entry reader; the channel may be left out ("stable").
  bridge::TypeRegistry::instance().add_record("PluginRegistryEntry", {{"name", "string"},
                                                                      {"version", "string"},
                                                                      {"description", "string"},
                                                                      {"download_url", "string"},
                                                                      {"signature", "string"},
                                                                      {"channel", "Default<string>"}});

  d.set_handler("get_plugins", [](bridge::CallContext& c) -> Result<ojson> {
    auto& registry = c.service<plugin::PluginRegistry>();
    // Declared outside the block so that it outlives the lock: the JSON is written from this list
    // after the registry has been released.
    std::vector<plugin::PluginInfo> list;
    {
      std::lock_guard lock(registry.mutex());
      list = plugin::list_plugins(registry);
    }
    return base::write_field_value(list);
  });

  d.set_handler("reload_plugins", [](bridge::CallContext& c) -> Result<ojson> {
    auto& registry = c.service<plugin::PluginRegistry>();
    const auto& dir = c.service<plugin::PluginsDir>();
    // The scan's return value is the reply, so one call both rescans the folder and answers with
    // the outcome.
    return base::write_field_value(plugin::scan_plugins_dir(registry, dir.path));
  });

  d.set_handler("check_plugin_updates", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto updates, plugin::check_plugin_updates(c.service<plugin::PluginRegistry>(),
                                                          c.service<plugin::MarketplaceConfig>()));
    return base::write_field_value(updates);
  });

  d.set_handler("get_plugin_registry", [](bridge::CallContext& c) -> Result<ojson> {
    // Needs only the marketplace settings; the registry of installed plug-ins plays no part in
    // this answer.
    HOLVEX_TRY(auto entries, plugin::offered_plugins(c.service<plugin::MarketplaceConfig>()));
    return base::write_field_value(entries);
  });

  d.set_handler("install_plugin", [](bridge::CallContext& c) -> Result<ojson> {
    // The caller sends the whole entry, not a name to look up. One that cannot be read ends the
    // call here, before install_plugin is reached.
    HOLVEX_TRY(auto entry, base::read_json_value<plugin::PluginRegistryEntry>(c.arg("entry"), {AppError::Kind::Plugin}));
    // Filled through the pointer passed below: install_plugin returns one path as its result and
    // reports further files here.
    std::vector<std::filesystem::path> others;
    HOLVEX_TRY(auto path, plugin::install_plugin(entry, c.service<plugin::MarketplaceConfig>(),
                                                 c.service<plugin::PluginsDir>().path,
                                                 c.service<plugin::PluginRegistry>(), &others));
    // Paths are turned into UTF-8 text for the JSON reply. The empty braces start other_files as
    // an empty list, and the loop adds to it in the order install_plugin gave, so an install with
    // no further files answers with an empty list.
    plugin::PluginInstallResult reply{base::path_to_utf8_lossy(path), {}};
    for (const auto& o : others) reply.other_files.push_back(base::path_to_utf8_lossy(o));
    return base::write_field_value(reply);
  });
}

}  // namespace holvex::commands
