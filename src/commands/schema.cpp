#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"

namespace holvex::commands {

void register_schema_commands(bridge::Dispatcher& d) {
  d.set_handler("get_available_templates", [](bridge::CallContext&) -> Result<ojson> {
    return ojson::array({"News", "Sports", "Drama"});
  });
}

}  // namespace holvex::commands
