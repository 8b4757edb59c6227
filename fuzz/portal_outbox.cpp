// The offline queue of portal events: a stored row's payload (a restored database may hold
// anything) read into the event and written into the envelope the portal receives.
#include <cstdlib>

#include "base/json_reader.hpp"
#include "portal_sync/outbox.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  portal_sync::OutboxRow row;
  row.id = "o1";
  row.event_type = "offload.completed";
  row.event_id = "e1";
  row.occurred_at = "2026-12-17T18:00:00Z";
  row.org_id = "org";
  row.site_id = "site";
  row.payload_json = std::string(fuzz::as_text(data, size));
  row.idempotency_key = "k1";
  const auto event = portal_sync::outbox_row_to_event(row);
  // The envelope is JSON, whatever the payload held (three levels deeper than the payload,
  // so read here without the reader's bound).
  const std::string envelope = portal_sync::write_sync_envelope("station", {row, row});
  const json back = json::parse(envelope, nullptr, false);
  if (back.is_discarded() || !back.is_object()) std::abort();
  const auto& events = back["events"];
  if (!events.is_array() || events.size() != 2) std::abort();
  // The payload is what the project's reader makes of the text, or an empty object.
  auto parsed = base::parse_json_text(row.payload_json, AppError::Kind::Cloud);
  if (parsed ? event.payload != parsed->value : event.payload != json::object()) std::abort();
  return 0;
}
