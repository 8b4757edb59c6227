#pragma once
// The seven QC checks. Each is stateless: its verdict depends on the clip value, the media
// file and the parameters only. Three read clip metadata; integrity reads the media through
// the run's one ffmpeg pass, which black and silence detection share; A/V sync compares the
// stream durations ffprobe reports.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "qc/media_pass.hpp"
#include "qc/records.hpp"

namespace holvex::qc {

class QcCheck {
public:
  virtual ~QcCheck() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view name() const = 0;
  // An AppError when the check cannot be carried out; the runner records it as "fail".
  // `media` is the run's shared read of the file.
  virtual Result<QcCheckResult> run(const json& clip, const std::string& file_path, const json& params,
                                    MediaPasses& media) const = 0;
};

// integrity, av_sync, timecode, black_frame, silence, color, resolution: the runner's order.
std::vector<std::unique_ptr<QcCheck>> make_qc_checks();

}  // namespace holvex::qc
