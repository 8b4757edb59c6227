// The clip-list reader (the JSON array of clips a card-format plug-in hands back).
#include "model/clip_json.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)holvex::model::parse_clip_list_json(holvex::fuzz::as_text(data, size));
  return 0;
}
