// The portal's replies: the deployment bundle, the runtime configuration and the push's
// acknowledgement, each read whole; what reads is written back the way the station stores it.
#include <cstdint>

#include "portal_sync/deployments.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/runtime_flags.hpp"
#include "hostile_replies.hpp"
#include "scratch.hpp"

namespace {

void feed(std::string_view text) {
  using namespace holvex;
  if (auto bundle = portal_sync::parse_deployment_bundle(text)) {
    for (const auto& item : bundle->bundle.config_deployments) {
      (void)portal_sync::config_payload_shape_accepted(item.deployment_type, item.payload);
      (void)portal_sync::canonical_json(item.payload);
    }
    for (const auto& item : bundle->bundle.workflow_deployments) (void)portal_sync::canonical_json(item.schema);
  }
  if (auto runtime = portal_sync::parse_desktop_runtime_config(text))
    (void)portal_sync::serialize_runtime_feature_flags(runtime->feature_flags);
  (void)portal_sync::parse_sync_ack(text);
}

}  // namespace

HOLVEX_FUZZ_REPLY_READER(feed, with_hostile_json_replies)
