#include "qc/profile.hpp"

#include <cstdint>

namespace holvex::qc {

namespace {

struct Thresholds {
  double max_drift_ms;
  bool frame_analysis;
  std::uint64_t black_threshold_frames;
  double black_pix_threshold;
  double silence_noise_db;
  double silence_duration;
};

QcProfile make_profile(const char* id, const char* name, const char* description, const Thresholds& t) {
  const json empty = json::object();
  const json black = t.frame_analysis ? json{{"black_threshold_frames", t.black_threshold_frames},
                                             {"black_pix_threshold", t.black_pix_threshold}}
                                      : empty;
  const json silence = t.frame_analysis
                           ? json{{"silence_noise_db", t.silence_noise_db}, {"silence_duration", t.silence_duration}}
                           : empty;
  return QcProfile{id,
                   name,
                   description,
                   {
                       {"integrity", true, empty},
                       {"resolution", true, empty},
                       {"color", true, empty},
                       {"av_sync", true, json{{"max_drift_ms", t.max_drift_ms}}},
                       {"timecode", true, empty},
                       {"black_frame", t.frame_analysis, black},
                       {"silence", t.frame_analysis, silence},
                   }};
}

}  // namespace

std::vector<QcProfile> builtin_qc_profiles() {
  return {
      make_profile("quick", "Quick", "Fast checks: integrity, resolution, color, A/V sync, timecode. No frame analysis.",
                   {40.0, false, 0, 0, 0, 0}),
      make_profile("standard", "Standard", "All 7 checks with reasonable thresholds.",
                   {40.0, true, 3, 0.01, -60.0, 1.0}),
      make_profile("strict", "Strict",
                   "All checks with tighter thresholds. Warnings promoted to failures where applicable.",
                   {20.0, true, 1, 0.005, -50.0, 0.5}),
  };
}

}  // namespace holvex::qc
