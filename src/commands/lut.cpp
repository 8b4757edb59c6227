/*
 * Serves the LUT commands: listing, importing a file, loading data and suggesting an id. The first
 * three work on the shared LutRegistry; the suggestion is given nothing but the optional camera
 * model and codec.
 */
#include "base/util.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "lut/mod.hpp"

namespace holvex::commands {

void register_lut_commands(bridge::Dispatcher& d) {
  d.set_handler("get_luts", [](bridge::CallContext& c) -> Result<ojson> {
    return base::write_field_value(lut::lut_entries(c.service<lut::LutRegistry>()));
  });
  d.set_handler("import_user_lut", [](bridge::CallContext& c) -> Result<ojson> {
    // The path is resolved first, and one that is refused never reaches the import.
    HOLVEX_TRY(const auto path, base::resolve_user_path(c.get<std::string>("path")));
    HOLVEX_TRY(const auto entry, lut::import_lut_file(c.service<lut::LutRegistry>(), path));
    return lut::lut_entry_to_json(entry);
  });
  d.set_handler("load_lut_data", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const auto data, lut::load_lut_data(c.service<lut::LutRegistry>(), c.get<std::string>("lutId")));
    return lut::lut_data_to_json(data);
  });
  d.set_handler("suggest_lut", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = lut::suggest_lut(c.opt<std::string>("cameraModel"), c.opt<std::string>("codec"));
    // No match is a valid answer and is sent as null.
    return id ? ojson(*id) : ojson(nullptr);
  });
}

}  // namespace holvex::commands
