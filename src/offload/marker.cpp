#include "offload/marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/detached.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_history.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload/run.hpp"

namespace holvex::offload {

namespace fs = std::filesystem;

static auto json_record(std::type_identity<MarkerFile>) {
  return base::json_record_desc("MarkerFile", base::json_field("card_fingerprint", &MarkerFile::card_fingerprint),
                                base::json_field("started_at", &MarkerFile::started_at));
}

namespace {

// A marker is a few lines; a FIFO, a device or a link in its place is no marker.
std::optional<std::string> read_small_text(const fs::path& p) {
  auto text = base::read_bounded(p, {64 << 10});
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether every entry of the folder is the marker or its temporary file; stops at the first
// other entry. Whatever stands at those names is the marker's to replace: the marker write
// takes it away, or says why it cannot (a folder there).
bool holds_only_marker_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (name != kMarkerFileName && name != kMarkerTempName) return false;
  }
  return !ec;
}

// Whether the folder is free for this card; when it is taken because its ASC MHL history is
// damaged, `damaged` gets the reason.
bool free_for_card(const fs::path& candidate, const std::string& fingerprint, std::optional<std::string>* damaged) {
  std::error_code ec;
  fs::directory_iterator it(candidate, ec);
  if (ec) {
    // Nothing there is free; anything else (a file, an unreadable folder, a link) is taken.
    std::error_code ec2;
    const auto st = fs::symlink_status(candidate, ec2);
    return ec2 || st.type() == fs::file_type::not_found;
  }
  if (it == fs::directory_iterator()) return true;
  if (auto text = read_small_text(candidate / kMarkerFileName)) {
    if (auto m = parse_marker_file(*text)) return m->card_fingerprint == fingerprint;
  }
  // A run cut before its marker reached the storage leaves the folder with the marker's
  // remains and nothing else: nothing was copied into it yet, so the card may take it.
  if (holds_only_marker_files(candidate)) return true;
  if (mhl::ascmhl_history_has_card(candidate, fingerprint)) return true;
  // A history that cannot be read whole may be this card's: the user hears why the folder
  // was passed over.
  if (damaged) {
    const fs::path history = candidate / mhl::kAscMhlFolder;
    if (auto intact = mhl::check_ascmhl_history(history, mhl::read_ascmhl_chain_checked(history)); !intact)
      *damaged = intact.error().detail();
  }
  return false;
}

}  // namespace

fs::path marker_temp_path(const fs::path& folder) { return folder / kMarkerTempName; }

std::string render_marker_file(const MarkerFile& marker) {
  ojson o = ojson::object();
  o["card_fingerprint"] = marker.card_fingerprint;
  o["started_at"] = marker.started_at;
  return o.dump(2);
}

Result<MarkerFile> parse_marker_file(std::string_view text) {
  return base::read_json_text<MarkerFile>(text, {AppError::Kind::Io});
}

Result<void> write_offload_marker(const fs::path& folder, const std::string& card_fingerprint,
                                  const base::OwnFileOptions& options) {
  const std::string text = render_marker_file(MarkerFile{card_fingerprint, base::now_utc_rfc3339()});
  // The folder and the marker reach the storage before the first copy goes in: after a
  // power cut a folder holding copies always names its card. The folder's making is part of
  // the step the cancel may end.
  using Outcome = std::pair<Result<void>, std::vector<base::ReplacedEntry>>;
  auto written = base::run_unless_cancelled(
      [folder, text]() -> Outcome {
        std::vector<base::ReplacedEntry> replaced;
        if (auto made = base::create_directories_synced(folder); !made)
          return {fail(AppError::Io("Cannot create {}: {}", base::path_to_utf8_lossy(folder), made.error().message())),
                  {}};
        auto w = base::write_file_atomically(folder / kMarkerFileName, marker_temp_path(folder), text, {nullptr, &replaced});
        if (!w)
          return {fail(AppError::Io("Cannot write offload marker: {}: {}", base::path_to_utf8_lossy(w.error().path),
                                    w.error().code.message())),
                  std::move(replaced)};
        return {Result<void>{}, std::move(replaced)};
      },
      options.cancel);
  if (!written) return fail(AppError::Cancelled(std::string(kCancelledMessage)));
  if (options.replaced)
    options.replaced->insert(options.replaced->end(), written->second.begin(), written->second.end());
  return std::move(written->first);
}

void remove_offload_marker(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kMarkerFileName, ec);
  fs::remove(marker_temp_path(folder), ec);
}

void remove_offload_marker_in(int folder_fd) {
  ::unlinkat(folder_fd, std::string(kMarkerFileName).c_str(), 0);
  ::unlinkat(folder_fd, std::string(kMarkerTempName).c_str(), 0);
}

namespace {

// The folders the offloads still going have claimed, each resolved, by claim.
struct Claims {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::vector<fs::path>> folders;
};

Claims& claims() {
  static Claims c;
  return c;
}

bool overlaps_a_claim(const Claims& c, const fs::path& path) {
  for (const auto& [id, folders] : c.folders)
    for (const auto& f : folders)
      if (destinations_overlap(path, f)) return true;
  return false;
}

bool claimed_by_a_run(const fs::path& path) {
  auto& c = claims();
  std::lock_guard lock(c.mu);
  return overlaps_a_claim(c, path);
}

bool free_on_every_destination(std::span<const fs::path> destinations, const std::string& candidate,
                               const std::string& card_fingerprint, std::vector<PassedOverFolder>* passed_over,
                               bool skip_claimed) {
  for (std::size_t k = 0; k < destinations.size(); ++k) {
    const fs::path path = model::join_relative_folder(destinations[k], candidate);
    if (skip_claimed && claimed_by_a_run(path)) return false;
    std::optional<std::string> damaged;
    if (!free_for_card(path, card_fingerprint, passed_over ? &damaged : nullptr)) {
      if (damaged) passed_over->push_back({k, path, std::move(*damaged)});
      return false;
    }
  }
  return true;
}

Result<std::string> choose_folder(std::span<const fs::path> destinations, const std::string& folder,
                                  const std::string& card_fingerprint, std::vector<PassedOverFolder>* passed_over,
                                  bool skip_claimed) {
  for (int n = 1; n <= kMaxFolderCandidates; ++n) {
    const std::string candidate = n == 1 ? folder : fmt::format("{}_{}", folder, n);
    if (free_on_every_destination(destinations, candidate, card_fingerprint, passed_over, skip_claimed))
      return candidate;
  }
  return fail(AppError::Processing("Could not find a free destination folder for {}", folder));
}

}  // namespace

Result<std::string> choose_free_destination_folder(std::span<const fs::path> destinations, const std::string& folder,
                                                   const std::string& card_fingerprint,
                                                   std::vector<PassedOverFolder>* passed_over) {
  return choose_folder(destinations, folder, card_fingerprint, passed_over, false);
}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void FolderClaim::release() {
  if (id_ == 0) return;
  auto& c = claims();
  std::lock_guard lock(c.mu);
  c.folders.erase(std::exchange(id_, 0));
}

Result<FolderClaim> claim_free_destination_folder(std::span<const fs::path> destinations, const std::string& folder,
                                                  const std::string& card_fingerprint,
                                                  const std::function<Result<void>(const std::string&)>& mark,
                                                  std::vector<PassedOverFolder>* passed_over) {
  // No lock is held over the disk: the choice is made, then claimed if no other run claimed
  // it meanwhile, then looked at again (a run that took it and ended between the two left its
  // marker or its files there); a lost race tries again, passing over what others hold.
  auto& c = claims();
  for (int attempt = 0; attempt < kMaxFolderCandidates; ++attempt) {
    std::vector<PassedOverFolder> passed;
    HOLVEX_TRY(auto chosen, choose_folder(destinations, folder, card_fingerprint, &passed, true));
    std::vector<fs::path> held;
    for (const auto& d : destinations) held.push_back(resolve_nearest_existing(model::join_relative_folder(d, chosen)));
    FolderClaim claim;
    {
      std::lock_guard lock(c.mu);
      if (std::ranges::any_of(held, [&](const fs::path& p) { return overlaps_a_claim(c, p); })) continue;
      claim.id_ = c.next_id++;
      c.folders.emplace(claim.id_, std::move(held));
    }
    if (!free_on_every_destination(destinations, chosen, card_fingerprint, nullptr, false)) continue;
    if (passed_over) *passed_over = std::move(passed);
    HOLVEX_TRY_VOID(mark(chosen));
    return claim;
  }
  return fail(AppError::Processing("Could not find a free destination folder for {}", folder));
}

}  // namespace holvex::offload
