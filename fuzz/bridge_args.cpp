// The command-argument conversion: one JSON object (parsed as the window's messages are)
// converted against every catalogue command's declared parameters. Conversion only: no
// command body runs.
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "bridge/convert.hpp"
#include "bridge/dispatch.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  auto parsed = base::parse_json_text(text, AppError::Kind::Internal);
  if (!parsed) return 0;
  const json& args = parsed->value;
  for (const auto& spec : bridge::Dispatcher::catalogue()) {
    for (const auto& p : spec.params) {
      if (p.kind != bridge::ParamSpec::Kind::Arg) continue;
      // The named key when the input is an object; the whole value otherwise, so that every
      // declared type meets every shape.
      const json* value = &args;
      if (args.is_object()) {
        auto it = args.find(p.key);
        if (it == args.end()) continue;
        value = &*it;
      }
      (void)bridge::convert_value(*p.type, *value);
    }
  }
  return 0;
}
