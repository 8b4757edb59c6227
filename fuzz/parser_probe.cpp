// The reduction of ffprobe's JSON report (what a damaged media file makes ffprobe print).
#include "parser/probe.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)holvex::parser::reduce_probe_report(holvex::fuzz::as_text(data, size));
  return 0;
}
