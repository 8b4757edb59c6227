#pragma once
// The factories of the seven checks (checks_metadata.cpp, checks_measured.cpp), and the
// one way a check builds its result.
#include <memory>
#include <optional>
#include <string>

#include "qc/checks.hpp"

namespace holvex::qc {

std::unique_ptr<QcCheck> make_integrity_check();
std::unique_ptr<QcCheck> make_resolution_check();
std::unique_ptr<QcCheck> make_color_check();
std::unique_ptr<QcCheck> make_timecode_check();
std::unique_ptr<QcCheck> make_av_sync_check();
std::unique_ptr<QcCheck> make_black_frame_check();
std::unique_ptr<QcCheck> make_silence_check();

inline QcCheckResult check_result(const QcCheck& check, QcSeverity severity, std::string message,
                                  std::optional<std::string> details = std::nullopt) {
  return QcCheckResult{std::string(check.id()), std::string(check.name()), severity, std::move(message),
                       std::move(details)};
}

}  // namespace holvex::qc
