#pragma once
// The seven QC checks. Each is stateless: its verdict depends on the clip value, the media
// file and the parameters only. Four read clip metadata (and, for integrity, the file's
// size); three measure the media with the ffmpeg and ffprobe programs found on PATH.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "qc/records.hpp"

namespace holvex::qc {

class QcCheck {
public:
  virtual ~QcCheck() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view name() const = 0;
  // An AppError when the check cannot be carried out; the runner records it as "fail".
  virtual Result<QcCheckResult> run(const json& clip, const std::string& file_path, const json& params) const = 0;
};

// integrity, av_sync, timecode, black_frame, silence, color, resolution: the runner's order.
std::vector<std::unique_ptr<QcCheck>> make_qc_checks();

// Runs `ffmpeg -i PATH -vf|-af FILTER -an|-vn -f null -` and answers its standard error
// (lossy UTF-8). A program that cannot start, or one that ends with a non-zero status, is
// an AppError of the QC kind.
Result<std::string> run_ffmpeg_analysis(const std::string& file_path, const std::string& filter, bool video_filter);

}  // namespace holvex::qc
