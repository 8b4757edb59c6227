#pragma once
// Clip thumbnails: the first video frame, 320 pixels wide, as a JPEG made by the ffmpeg program.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::player {

// The file's name without ".jpg": the clip name made safe as one folder entry (no separator,
// no leading or trailing dots), else the clip id made safe, else "clip"; cut at a whole
// character so that the file's name and its partial's keep within 255 bytes.
std::string thumbnail_stem(std::string_view clip_name, std::string_view clip_id);
// The stem of `clip` among the clips of its card: thumbnail_stem, followed by "_" and the
// start of the clip's id when another clip of the card has the same stem (DCIM/100CANON and
// DCIM/101CANON each holding MVI_0001.MP4), so that no clip shows another's picture.
std::string card_thumbnail_stem(const model::ClipInfo& clip, const std::vector<model::ClipInfo>& card_clips);

// How long one thumbnail may take: a first frame comes in well under a second, but a clip on a
// stalled card or one ffmpeg cannot decode would hold the command without end.
inline constexpr std::chrono::milliseconds kThumbnailTimeLimit{60000};

// Runs the ffmpeg program (beside the executable, else on PATH) on `media` and writes
// `folder`/`stem`.jpg through a hidden name of the run's own, renamed into place (whatever
// stood at that name, a link or a FIFO, is replaced, never followed; so is a link at
// `folder`'s own name). A partial of this name older than any run may last, left by a run
// Holvex did not live to finish, is removed. `clip_name` names the clip in errors. A run
// past `time_limit` (the look at the clip's colours and the picture together) is ended and
// fails.
Result<std::filesystem::path> render_thumbnail(const std::filesystem::path& media, const std::filesystem::path& folder,
                                               const std::string& stem, const std::string& clip_name,
                                               std::chrono::milliseconds time_limit = kThumbnailTimeLimit);

}  // namespace holvex::player
