#include "commands/registry.hpp"

namespace holvex::commands {

void register_schema_commands(core::Dispatcher& d) {
  d.set_handler("get_available_templates", [](core::CallContext&) -> Result<ojson> {
    return ojson::array({"News", "Sports", "Drama"});
  });
}

}  // namespace holvex::commands
