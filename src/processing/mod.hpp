#pragma once
// The processing job runner: the five processing kinds read from their payloads and run,
// and the bodies of the small kinds, audio extract and rewrap. Logs as holvex_lib::processing.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "metadata/relink.hpp"
#include "processing/proxy.hpp"

namespace holvex::processing {

enum class AudioOutputFormat { Wav24, Bwf24 };

struct AudioExtractConfig {
  AudioOutputFormat format = AudioOutputFormat::Wav24;
};

// The job payload's `config`; the error is the JSON reader's message.
std::expected<AudioExtractConfig, std::string> parse_audio_extract_config(const json& value);

// The file name of the source without its last extension; "output" when it has no name.
std::string output_stem(const std::filesystem::path& source);

// ffmpeg's muxer for a container named by its file extension ("mkv" is "matroska").
std::string muxer_for_container(std::string_view container);

// Creates the output folder with its parents: "Failed to create output dir: ...".
Result<void> create_output_dir(const std::filesystem::path& out_dir);

// Refuses an output that is the source itself (the same file by device and inode).
Result<void> refuse_source_as_output(const std::filesystem::path& source, const std::filesystem::path& output);

// DIR/STEM.wav, 24-bit PCM; Bwf24 adds the bext chunk.
Result<ProcessingResult> run_audio_extract(const std::filesystem::path& source, const std::filesystem::path& out_dir,
                                           AudioOutputFormat format, const ProgressCallback& progress,
                                           const std::atomic<bool>* cancel = nullptr);
// DIR/STEM.CONTAINER with every stream copied.
Result<ProcessingResult> run_rewrap(const std::filesystem::path& source, const std::filesystem::path& out_dir,
                                    std::string_view container, const ProgressCallback& progress,
                                    const std::atomic<bool>* cancel = nullptr);

// One processing job: "proxy", "transcode", "rewrap", "audio_extract" or "watermark".
// Answers the ProcessingResult as JSON.
Result<ojson> run_processing_job(std::string_view job_type, const json& payload, const ProgressCallback& progress,
                                 const std::atomic<bool>* cancel = nullptr);

// The sidecar record a proxy or transcode job gets: the payload's source keys (a key of the
// wrong type gives "" or null), the output's name, the codec with " proxy".
metadata::RelinkInfo relink_info_for(const json& payload, const std::string& output_path, std::string_view codec);
// Writes OUTPUT.relink.json when the payload names both source_card_id and source_clip_id as
// texts; a failed write is a warning, never an error.
void write_proxy_relink_sidecar(const json& payload, const std::string& output_path, std::string_view codec);

// True for the five kinds run_processing_job runs.
bool is_processing_job_type(std::string_view job_type);

}  // namespace holvex::processing
