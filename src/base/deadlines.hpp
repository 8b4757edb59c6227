#pragma once
// The one home of the deadlines Holvex gives a wait on something outside itself. Each is
// the longest the whole exchange may take, start to end; the error that ends a wait names
// it. No screen edits them.
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace holvex::base::deadlines {

using namespace std::chrono_literals;

// One webhook, Slack or Teams post, reply included.
inline constexpr std::chrono::seconds kWebhook = 30s;
// A whole SMTP exchange, greeting to QUIT.
inline constexpr std::chrono::seconds kSmtpExchange = 3min;
// One step of it: the connection, the greeting, each command's answer (whole seconds).
inline constexpr std::chrono::seconds kSmtpStep = 1min;
// One call to a web connector's peer (transfer, asset management, broadcast receivers).
inline constexpr std::chrono::seconds kWebConnectorCall = 10min;
// A plug-in download from the marketplace.
inline constexpr std::chrono::seconds kPluginDownload = 30min;
// A tape, transfer or AAF hand-off program.
inline constexpr std::chrono::seconds kHandOff = 12h;
// One question to a program about what it has: an interpreter's module (the AAF bridge's
// aaf2), ffmpeg's list of formats.
inline constexpr std::chrono::seconds kModuleProbe = 15s;
// Opening a clip for the player: the file's first read, then the decoder's answer.
inline constexpr std::chrono::seconds kClipOpen = 30s;
// One report's HTML turned into PDF by wkhtmltopdf.
inline constexpr std::chrono::seconds kReportPdf = 5min;
// One ffprobe reading of a media file's first video stream, before a burn-in.
inline constexpr std::chrono::seconds kMediaProbe = 30s;
// One reachability probe of one cloud provider's bucket (a listing of one key).
inline constexpr std::chrono::seconds kCloudProbe = 15s;
// One S3 request a cloud command waits for on the user's behalf (an abort of the parts an
// upload left in the bucket).
inline constexpr std::chrono::seconds kCloudCommandRequest = 30s;
// One look at a volume's space (statvfs): a stalled mount answers none, and is then unreachable.
inline constexpr std::chrono::seconds kVolumeProbe = 5s;
// The reads that make a new volume a card: its format's signature folders and files, then its
// fingerprint (its serial, else a bounded listing of its files). A stalled card answers none,
// and is looked at again at a later scan.
inline constexpr std::chrono::seconds kCardRead = 30s;
// A card's reader finding its clips, when an offload starts before any screen asked for them.
// Past it the offload goes on, and its session knows the files but not their clips.
inline constexpr std::chrono::seconds kCardClips = 2min;
// One flush (syncfs) of a card's file system before it is locked against writing.
inline constexpr std::chrono::seconds kCardFlush = 1min;
// One question to the system keyring (a secret read, written or removed).
inline constexpr std::chrono::seconds kKeyring = 10s;
// A command's short look at a file or folder the user named (its lookups, its size, a small
// file read whole): a path on a mount that stopped answering gives none, and its caller is told.
inline constexpr std::chrono::seconds kPathLook = 10s;
// A command's long read or copy of a file the user named (a hash list verified, a clip's sound
// drawn, a report copied out) has no total: its caller is told once nothing moved for this long.
// (HOLVEX_TEST_STALLED_FILE_MS sets this window and the download's for the test kit's stalled
// mounts.)
inline constexpr std::chrono::seconds kStalledFile = 30s;
// The same for a download into a folder the user named: longer than the S3 transfer's own stall
// limit (a minute below 1 KiB/s), so a slow peer is ended by that, in its words, and this ends
// only a destination that stopped answering.
inline constexpr std::chrono::seconds kStalledDownload = 2min;
// ffmpeg jobs have none: a long transcode is legitimate, and the user cancels it instead.

// The test kit's shorter window for the long reads (HOLVEX_TEST_STALLED_FILE_MS): a whole
// number of milliseconds above zero and not past the download's; anything else (text, zero,
// a sign, a number too large to count in) leaves the program's own.
inline std::optional<std::chrono::milliseconds> test_stalled_file_window(std::string_view text) {
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0 ||
      ms > std::chrono::milliseconds(kStalledDownload).count())
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// "30 s", "3 min", "12 h", "250 ms": a deadline as its error writes it.
inline std::string deadline_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms != 0 && ms % 3'600'000 == 0) return fmt::format("{} h", ms / 3'600'000);
  if (ms != 0 && ms % 60'000 == 0) return fmt::format("{} min", ms / 60'000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// Whether a wait that timed out after `took` ran into `limit` (not an earlier limit of a step):
// the timer that ended it may have counted from a moment just after ours.
inline bool reached(std::chrono::steady_clock::duration took, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  return limit.count() > 0 && took + 100ms >= limit;
}

// What an error says when a deadline ends a wait: "the webhook deadline of 30 s expired".
inline std::string expired(std::string_view name, std::chrono::milliseconds limit) {
  return fmt::format("{} of {} expired", name, deadline_text(limit));
}

// What a command says when the path its user named gave no answer within `limit`.
inline std::string path_not_answering(std::string_view path, std::chrono::milliseconds limit) {
  return fmt::format("{} did not answer within {}: its disk or network share may have stopped responding", path,
                     deadline_text(limit));
}

// What it says when a long read or copy of that path moved no byte for `limit`.
inline std::string path_stopped_answering(std::string_view path, std::chrono::milliseconds limit) {
  return fmt::format("{} stopped answering: nothing was read or written for {}; its disk or network share may have "
                     "stopped responding",
                     path, deadline_text(limit));
}

}  // namespace holvex::base::deadlines
