/*
 * Picks the reader that matches the card's format and passes its result, clips, warnings or error,
 * on unchanged. The mount point is turned into an owned path for the readers that take one, and
 * nothing on the card is touched here.
 */
#include "parser/dispatch.hpp"

#include "parser/arri.hpp"
#include "parser/blackmagic.hpp"
#include "parser/canon.hpp"
#include "parser/generic.hpp"
#include "parser/p2.hpp"
#include "parser/red.hpp"
#include "parser/sony_xdcam.hpp"

namespace holvex::parser {

Result<model::CardParseResult> parse_card(const model::CardFormat& format, std::string_view mount_point) {
  using K = model::CardFormat::Kind;
  switch (format.kind) {
    case K::Unknown: return model::CardParseResult{};
    case K::Plugin:
      return fail(AppError::Internal("Plugin format {} has no built-in reader", format.plugin_format));
    case K::SonyXdcamFam:
    case K::SonyXdcamSam:
      return parse_sony_xdcam_card(std::filesystem::path(std::string(mount_point)));
    case K::PanasonicP2:
      return parse_p2_card(std::filesystem::path(std::string(mount_point)));
    case K::CanonXf:
      return parse_canon_card(std::filesystem::path(std::string(mount_point)));
    case K::Arri:
      return parse_arri_card(std::filesystem::path(std::string(mount_point)));
    case K::Red:
      return parse_red_card(std::filesystem::path(std::string(mount_point)));
    case K::Blackmagic:
      return parse_blackmagic_card(std::filesystem::path(std::string(mount_point)));
    case K::Generic:
      return parse_generic_card(mount_point);
  }
  // The switch has no default, so this is reached only when the kind holds a value without a case
  // above; such a card is read file by file like a generic one.
  return parse_generic_card(mount_point);
}

}  // namespace holvex::parser
