// The portal's reply to a push of the outbox, and the sync settings as the set command and the
// store hand them over; a settings text that reads writes out as a text that reads the same.
#include <cstdlib>

#include "portal_sync/engine.hpp"
#include "portal_sync/outbox.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  (void)portal_sync::parse_sync_ack(text);
  if (auto config = portal_sync::read_portal_sync_config_text(text)) {
    auto again = portal_sync::read_portal_sync_config_text(portal_sync::serialize_portal_sync_config(*config));
    if (!again || portal_sync::serialize_portal_sync_config(*again) != portal_sync::serialize_portal_sync_config(*config))
      std::abort();
  }
  return 0;
}
