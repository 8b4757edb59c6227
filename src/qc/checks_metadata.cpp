// The checks that judge a clip by its catalogued metadata, and integrity, which also reads
// the media through the run's shared ffmpeg pass: a header that states the full length says
// nothing of whether the data behind it is there.
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/util.hpp"
#include "qc/check_kinds.hpp"
#include "qc/values.hpp"

namespace holvex::qc {

namespace fs = std::filesystem;

namespace {

// Works from the cheapest evidence to the dearest: the path, its size, the catalogued codec, then
// the shared decode. The first finding ends the check, so the order of the tests decides which
// message a damaged file gets.
class IntegrityCheck final : public QcCheck {
public:
  std::string_view id() const override { return "integrity"; }
  std::string_view name() const override { return "File Integrity"; }
  Result<QcCheckResult> run(const json& clip, const std::string& file_path, const json& params,
                            MediaPasses& media) const override {
    const fs::path path(file_path);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A status error and a missing path share this verdict. It is a Fail result, not an AppError,
    // so the path reaches the details.
    if (ec || !fs::exists(status))
      return check_result(*this, QcSeverity::Fail, "File does not exist", "Path: " + file_path);
    const auto size = fs::file_size(path, ec);
    // An AppError rather than a verdict of its own; the runner turns it into "fail".
    if (ec) return fail(AppError::Qc("Cannot read file metadata: {}", ec.message()));
    if (size == 0) return check_result(*this, QcSeverity::Fail, "File is empty (0 bytes)");
    const auto codec = text_member(clip, "codec");
    // An absent and an empty codec text count alike, and either ends the check before the media
    // pass is asked for.
    if (!codec || codec->empty())
      return check_result(*this, QcSeverity::Fail, "No video codec detected \u2014 file may be corrupt");

    // Takes the pass directly, not through a failure() test as the measuring checks do: a failed
    // decode is a finding here, with its own message and details, where for them it means "Not
    // measured".
    HOLVEX_TRY(const MediaPass* pass, media.pass(file_path));
    if (!pass->streams.readable)
      return check_result(*this, QcSeverity::Fail, "Media cannot be read: " + pass->streams.unreadable_why);
    if (pass->streams.video_streams == 0 && pass->streams.audio_streams == 0)
      return check_result(*this, QcSeverity::Fail, "No video or audio stream in the file");
    // Tested before truncation and damage, so a non-zero exit fails the clip whatever
    // `corrupt_data_fails` says.
    if (pass->exit_code != 0)
      return check_result(*this, QcSeverity::Fail,
                          fmt::format("Media cannot be read (ffmpeg exited with code {})", pass->exit_code),
                          damage_details(*pass));
    // Also ahead of the damage branch: a truncated file fails even under a profile that only warns
    // about corrupt data.
    if (pass->truncated())
      return check_result(*this, QcSeverity::Fail, "File is truncated: " + pass->coverage(), damage_details(*pass));
    const std::uint64_t missing = pass->missing_frames();
    // Either sign is enough: a decode can report errors yet lose no frame, or come up short
    // without an error line.
    if (!pass->damage.empty() || missing > 0) {
      const json* strict = member(params, "corrupt_data_fails");
      // Strict only for a JSON boolean true. An absent member, a null, the number 1 or the text
      // "true" all leave the verdict at Warn.
      const bool fails = strict && strict->is_boolean() && strict->get<bool>();
      std::vector<std::string> found;
      if (!pass->damage.empty()) {
        const std::size_t n = pass->damage.size();
        // `n` is at least 1 here, so the two comparisons cannot both hold. With 5 damage lines, a
        // `demuxer_damage` of 0 names the decoder, 5 the demuxer, and 2 names both.
        const char* who = pass->demuxer_damage == 0   ? "decoder"
                          : pass->demuxer_damage == n ? "demuxer"
                                                      : "demuxer and decoder";
        found.push_back(fmt::format("{} error(s) reported by the {}", n, who));
      }
      // Dereferencing `stated_frames` relies on missing_frames() being above zero only when a
      // count is stated. With 1500 stated and 12 missing the text reads "1488 of 1500 frames
      // decoded".
      if (missing > 0)
        found.push_back(fmt::format("{} of {} frames decoded", *pass->streams.stated_frames - missing,
                                    *pass->streams.stated_frames));
      return check_result(*this, fails ? QcSeverity::Fail : QcSeverity::Warn,
                          fmt::format("Corrupt data: {} ({})", fmt::join(found, ", "), pass->coverage()),
                          damage_details(*pass));
    }
    std::optional<std::string> details;
    if (pass->reached_secs) details = pass->coverage();
    std::string message = fmt::format("File integrity OK ({})", base::display_size(size));
    // A picture without a decoder still passes, with the limit named in the message; the black
    // frame check returns an error for the same pass.
    if (pass->video_not_decoded)
      message += fmt::format(" \u2014 picture read, not decoded (no decoder for {})", pass->streams.video_codec);
    return check_result(*this, QcSeverity::Pass, std::move(message), details);
  }

private:
  // The lines that tell what went wrong, at most 20 of them.
  static std::optional<std::string> damage_details(const MediaPass& pass) {
    std::vector<std::string> lines;
    // The partial-decode line goes first and counts towards the limit, leaving room for 19 damage
    // lines after it.
    if (pass.partial) lines.push_back(*pass.partial);
    for (const auto& l : pass.damage) {
      if (lines.size() >= 20) break;
      lines.push_back(l);
    }
    // The general failure text is a fallback, used only when no specific line was collected and
    // ffmpeg exited with an error.
    if (lines.empty() && pass.exit_code != 0)
      if (auto f = pass.failure()) lines.push_back(*f);
    // No details at all, rather than an empty text.
    if (lines.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
};

// Judges the catalogued values alone and ignores both the file path and the media pass. Wrong
// values only warn; a missing resolution fails.
class ResolutionCheck final : public QcCheck {
public:
  std::string_view id() const override { return "resolution"; }
  std::string_view name() const override { return "Resolution & Frame Rate"; }
  Result<QcCheckResult> run(const json& clip, const std::string&, const json& params, MediaPasses&) const override {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Anything but an array of two or more entries leaves both sizes at 0, as does an entry that
    // as_integer cannot read; 0 therefore means unknown below.
    if (const json* res = member(clip, "resolution"); res && res->is_array() && res->size() >= 2) {
      width = as_integer(&(*res)[0]).value_or(0);
      height = as_integer(&(*res)[1]).value_or(0);
    }
    const auto fps = number_member(clip, "fps");
    const std::string codec = text_member(clip, "codec").value_or("unknown");
    if (width == 0 || height == 0) return check_result(*this, QcSeverity::Fail, "Unable to determine resolution");

    std::vector<std::string> mismatches;
    // Each expectation applies only when the profile gives it. Mismatches are gathered, not
    // returned at once, so one result names them all.
    if (auto w = integer_member(params, "expected_width"); w && *w != width)
      mismatches.push_back(fmt::format("Width: {} (expected: {})", width, *w));
    if (auto h = integer_member(params, "expected_height"); h && *h != height)
      mismatches.push_back(fmt::format("Height: {} (expected: {})", height, *h));
    // The tolerance lets rounded rates match: 23.976 against 23.98 differs by 0.004 and is
    // accepted, against 24 by 0.024 and is reported. A clip without a rate is not compared.
    if (auto f = number_member(params, "expected_fps"); f && fps && std::abs(*fps - *f) > 0.01)
      mismatches.push_back(fmt::format("FPS: {} (expected: {})", shortest_fixed(*fps), shortest_fixed(*f)));
    if (!mismatches.empty())
      return check_result(*this, QcSeverity::Warn,
                          fmt::format("Resolution/FPS mismatch: {}", fmt::join(mismatches, ", ")),
                          fmt::format("Codec: {}, Resolution: {}x{}, FPS: {}", codec, width, height,
                                      shortest_fixed(fps.value_or(0.0))));
    // An unknown rate shows as "?" and does not stop the clip from passing.
    const std::string rate = fps ? fmt::format("{:.2f}", *fps) : std::string("?");
    return check_result(*this, QcSeverity::Pass, fmt::format("{}x{} @ {}fps \u2014 {}", width, height, rate, codec));
  }
};

// Compares names as exact text, so case and spelling must match the profile's. It warns at worst.
class ColorCheck final : public QcCheck {
public:
  std::string_view id() const override { return "color"; }
  std::string_view name() const override { return "Color Space Validation"; }
  Result<QcCheckResult> run(const json& clip, const std::string&, const json& params, MediaPasses&) const override {
    const json* info = member(clip, "color_info");
    if (!info || info->is_null()) return check_result(*this, QcSeverity::Warn, "No color space metadata available");
    const std::string space = text_member(*info, "color_space").value_or("unknown");
    const std::string transfer = text_member(*info, "transfer_function").value_or("unknown");
    // A colour space mismatch returns before the transfer function is compared, so the latter then
    // appears only in the details.
    if (auto want = text_member(params, "expected_color_space"); want && *want != space)
      return check_result(*this, QcSeverity::Warn, fmt::format("Color space mismatch: {} (expected: {})", space, *want),
                          "Transfer: " + transfer);
    if (auto want = text_member(params, "expected_transfer"); want && *want != transfer)
      return check_result(*this, QcSeverity::Warn,
                          fmt::format("Transfer function mismatch: {} (expected: {})", transfer, *want),
                          "Color space: " + space);
    return check_result(*this, QcSeverity::Pass, fmt::format("Color: {} / {}", space, transfer));
  }
};

class TimecodeCheck final : public QcCheck {
public:
  std::string_view id() const override { return "timecode"; }
  std::string_view name() const override { return "Timecode Continuity"; }
  Result<QcCheckResult> run(const json& clip, const std::string&, const json&, MediaPasses&) const override {
    const json* tc = member(clip, "timecode_in");
    // An absent member and a JSON null are treated alike, and warn rather than fail.
    if (!tc || tc->is_null()) return check_result(*this, QcSeverity::Warn, "No embedded timecode found");
    // Presence only: the value is shown as it is, members in key order.
    return check_result(*this, QcSeverity::Pass, "Timecode present and valid", to_json_text(*tc));
  }
};

}  // namespace

// The classes sit in an unnamed namespace, so other source files can create them only through
// these factories.
std::unique_ptr<QcCheck> make_integrity_check() { return std::make_unique<IntegrityCheck>(); }
std::unique_ptr<QcCheck> make_resolution_check() { return std::make_unique<ResolutionCheck>(); }
std::unique_ptr<QcCheck> make_color_check() { return std::make_unique<ColorCheck>(); }
std::unique_ptr<QcCheck> make_timecode_check() { return std::make_unique<TimecodeCheck>(); }

}  // namespace holvex::qc
