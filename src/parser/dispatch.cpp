#include "parser/dispatch.hpp"

#include "parser/generic.hpp"

namespace holvex::parser {

Result<card::CardParseResult> parse_card(const card::CardFormat& format, std::string_view mount_point) {
  using K = card::CardFormat::Kind;
  switch (format.kind) {
    case K::Unknown:
      return card::CardParseResult{};
    case K::Plugin:
      return fail(AppError::Internal("Plugin format {} has no built-in reader", format.plugin_format));
    // The camera readers take their formats here as they land; until then the generic
    // reader lists the media files of every card.
    case K::SonyXdcamFam:
    case K::SonyXdcamSam:
    case K::PanasonicP2:
    case K::CanonXf:
    case K::Arri:
    case K::Red:
    case K::Blackmagic:
    case K::Generic:
      return parse_generic_card(mount_point);
  }
  return parse_generic_card(mount_point);
}

}  // namespace holvex::parser
