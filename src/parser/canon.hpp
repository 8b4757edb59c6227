#pragma once
// Canon cards: the XF layout (CONTENTS/CLIPS001 clip folders with XML metadata) and the
// EOS layout (DCIM/nnnCANON media files read through the media probe).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "model/records.hpp"
#include "parser/probe.hpp"

namespace holvex::parser {

struct CanonXfScan {
  std::vector<model::ClipInfo> clips;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
};

Result<CanonXfScan> parse_canon_xf_clips(const std::filesystem::path& root);
std::optional<std::string> find_element_attribute(const pugi::xml_document& doc, std::string_view element,
                                                  std::string_view attribute);
std::optional<model::TransferFunction> canon_transfer_function(std::string_view gamma_text);

// A DCIM folder an EOS camera records into by its DCF name (three digits, then five letters or
// digits) naming Canon or EOS, in either case ("100CANON", "101EOS5D", "100canon"): card
// detection calls such a card Canon, so the reader reads these besides its folders ending in
// "CANON".
bool is_eos_dcim_folder(std::string_view name);

Result<model::CardParseResult> parse_canon_card(const std::filesystem::path& root);
// The same with the media probe run by `runner` (EOS cards only).
Result<model::CardParseResult> parse_canon_card(const std::filesystem::path& root, const ProbeRunner& runner);

}  // namespace holvex::parser
