/*
 * Builds the built-in QC profiles, each listing the same seven checks with their parameters as
 * JSON. Every row of thresholds goes through one builder, so the profiles differ only in values
 * and flags. Black and silence detection stay listed when switched off, as disabled entries.
 */
#include "qc/profile.hpp"

#include <cstdint>

namespace holvex::qc {

namespace {

// Filled by position in the rows below: swapping two double fields here still compiles but changes
// what the rows mean.
struct Thresholds {
  double max_drift_ms;
  bool frame_analysis;
  std::uint64_t black_threshold_frames;
  double black_pix_threshold;
  double silence_noise_db;
  double silence_duration;
  double max_total_ratio;   // black and silence alike
  double max_segment_secs;
  bool corrupt_data_fails;
};

QcProfile make_profile(const char* id, const char* name, const char* description, const Thresholds& t) {
  const json empty = json::object();
  json black = {{"max_total_ratio", t.max_total_ratio}, {"max_segment_secs", t.max_segment_secs}};
  // Copied before the detection keys go in, so each check gets the shared limits without the
  // other's keys.
  json silence = black;
  // Without frame analysis these keys are left out, so the placeholder zeros of the quick row
  // never reach a profile.
  if (t.frame_analysis) {
    black["black_threshold_frames"] = t.black_threshold_frames;
    black["black_pix_threshold"] = t.black_pix_threshold;
    silence["silence_noise_db"] = t.silence_noise_db;
    silence["silence_duration"] = t.silence_duration;
  }
  const json integrity = t.corrupt_data_fails ? json{{"corrupt_data_fails", true}} : empty;
  return QcProfile{id,
                   name,
                   description,
                   {
                       {"integrity", true, integrity},
                       {"resolution", true, empty},
                       {"color", true, empty},
                       {"av_sync", true, json{{"max_drift_ms", t.max_drift_ms}}},
                       {"timecode", true, empty},
                       {"black_frame", t.frame_analysis, black},
                       {"silence", t.frame_analysis, silence},
                   }};
}

}  // namespace

// A media pass under quick still decodes picture and sound, because integrity and av_sync are
// enabled; only the two detection filters drop out.
std::vector<QcProfile> builtin_qc_profiles() {
  return {
      make_profile("quick", "Quick", "Fast checks: integrity, resolution, color, A/V sync, timecode. No frame analysis.",
                   {40.0, false, 0, 0, 0, 0, 0.5, 5.0, false}),
      make_profile("standard", "Standard", "All 7 checks with reasonable thresholds.",
                   {40.0, true, 3, 0.01, -60.0, 1.0, 0.5, 2.0, false}),
      make_profile("strict", "Strict",
                   "All checks with tighter thresholds. Warnings promoted to failures where applicable.",
                   {20.0, true, 1, 0.005, -50.0, 0.5, 0.2, 1.0, true}),
  };
}

}  // namespace holvex::qc
