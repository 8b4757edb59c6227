// The Sony XDCAM reader: the input is a clip's non-real-time metadata file and, after a
// line "--MEDIAPRO--", the card's MEDIAPRO.XML.
#include "parser/sony_xdcam.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto [nrt, mediapro] = fuzz::split_once(fuzz::as_text(data, size), "\n--MEDIAPRO--\n");
  const auto card = fuzz::fresh_dir("card");
  fuzz::put_file(card / "XDROOT/Clip/C000101.MXF", "1");
  fuzz::put_file(card / "XDROOT/Clip/C000101M01.XML", nrt);
  fuzz::put_file(card / "XDROOT/Clip/C000102.MXF", "22");
  if (!mediapro.empty()) fuzz::put_file(card / "MEDIAPRO.XML", mediapro);
  (void)parser::parse_sony_xdcam_card(card);
  return 0;
}
