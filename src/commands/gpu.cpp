#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "processing/gpu_encode.hpp"

namespace holvex::commands {

void register_gpu_commands(bridge::Dispatcher& d) {
  // Both run on the runtime: the first detection and every validation wait for ffmpeg.
  d.set_handler("get_gpu_capabilities",
                [](bridge::CallContext&) -> Result<ojson> { return processing::gpu_capabilities().to_json(); });
  d.set_handler("validate_gpu_encoder", [](bridge::CallContext& c) -> Result<ojson> {
    return ojson(processing::validate_encoder(c.get<std::string>("encoderName")));
  });
}

}  // namespace holvex::commands
