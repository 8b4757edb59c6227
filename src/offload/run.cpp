#include "offload/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "base/version.hpp"
#include "db/database.hpp"
#include "db/journal.hpp"
#include "mhl/ascmhl_history.hpp"
#include "model/listing.hpp"
#include "offload/marker.hpp"

namespace holvex::offload {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFailedFilesCap = 200;
constexpr const char* kNotVerifiedWarning = "Not verified: the copies were not read back (Verify was off)";
constexpr const char* kToolVersion = base::kVersion;

std::string text_of(const fs::path& p) { return base::path_to_utf8_lossy(p); }

// Path components without empty and "." ones, so "a/b/" and "a/./b" equal "a/b".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// `p` equals `prefix` or lies below it.
bool starts_with(const std::vector<fs::path>& p, const std::vector<fs::path>& prefix) {
  if (prefix.size() > p.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (p[i] != prefix[i]) return false;
  return true;
}

// Where a destination is on its disks, seen through bind mounts: the device and inode of its
// nearest existing folder and of every folder above that one, and the missing components
// below it.
struct Place {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chain;  // the nearest existing folder first
  std::vector<fs::path> tail;
};

std::optional<Place> place_of(const fs::path& destination) {
  const auto parts = components(resolve_nearest_existing(destination));
  for (std::size_t n = parts.size(); n > 0; --n) {
    fs::path existing;
    for (std::size_t i = 0; i < n; ++i) existing /= parts[i];
    struct stat st;
    if (::stat(existing.c_str(), &st) != 0) continue;
    Place place;
    place.tail.assign(parts.begin() + static_cast<std::ptrdiff_t>(n), parts.end());
    for (fs::path p = existing;; p = p.parent_path()) {
      if (::stat(p.c_str(), &st) != 0) return std::nullopt;
      place.chain.emplace_back(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
      if (!p.has_relative_path()) break;
    }
    return place;
  }
  return std::nullopt;
}

bool same_place(const Place& a, const Place& b) { return a.chain.front() == b.chain.front() && a.tail == b.tail; }

// `b` is `a` or lies inside it.
bool place_contains(const Place& a, const Place& b) {
  if (a.tail.empty() && std::ranges::find(b.chain, a.chain.front()) != b.chain.end()) return true;
  return a.chain.front() == b.chain.front() && starts_with(b.tail, a.tail);
}

std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

bool is_blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// Per-destination counts and the failed-file list (everything of the result but the ASC
// MHL and the markers).
void summarise(OffloadResult& r, const OffloadRequest& req, const std::vector<fs::path>& roots,
               const std::vector<RejectedSource>& rejected) {
  r.destinations.clear();
  for (std::size_t k = 0; k < roots.size(); ++k) {
    DestinationResult d;
    d.dest_dir = req.dest_dirs[k];
    d.root = text_of(roots[k]);
    for (const auto& f : r.file_results) {
      if (k >= f.destinations.size()) {
        ++d.files_failed;
        continue;
      }
      switch (f.destinations[k].status) {
        case CopyStatus::Copied: ++d.files_ok; break;
        case CopyStatus::Resumed:
          ++d.files_ok;
          ++d.files_resumed;
          break;
        case CopyStatus::Failed: ++d.files_failed; break;
      }
    }
    d.files_failed += rejected.size();
    d.ok = d.files_failed == 0;
    r.destinations.push_back(std::move(d));
  }

  r.failed_files.clear();
  r.failed_file_count = rejected.size();
  for (const auto& s : rejected) r.failed_files.push_back(FailedFile{s.source, s.reason, std::nullopt});
  for (const auto& f : r.file_results) {
    const bool any_failed = std::ranges::any_of(f.destinations, [](const auto& o) { return o.status == CopyStatus::Failed; });
    if (!f.error && !any_failed) continue;
    ++r.failed_file_count;
    if (r.failed_files.size() >= kFailedFilesCap) continue;
    if (f.error) r.failed_files.push_back(FailedFile{f.rel, *f.error, std::nullopt});
    for (const auto& o : f.destinations)
      if (o.status == CopyStatus::Failed) r.failed_files.push_back(FailedFile{f.rel, o.error.value_or(""), o.dest_root});
  }
}

}  // namespace

void OffloadProgress::emit() {
  last_emit = std::chrono::steady_clock::now();
  if (callback) callback(*this);
}

void OffloadProgress::emit_if_due() {
  if (std::chrono::steady_clock::now() - last_emit >= kInterval) emit();
}

void OffloadProgress::add_copied(std::uint64_t n) {
  bytes_copied += n;
  emit_if_due();
}

void OffloadProgress::add_verified(std::uint64_t n) {
  bytes_verified += n;
  emit_if_due();
}

SourcePlan plan_source_files(const std::vector<std::string>& sources, const std::optional<fs::path>& base) {
  SourcePlan plan;
  std::unordered_map<std::string, std::string> taken;  // lower-cased relative path -> source
  for (const auto& src : sources) {
    const fs::path path(src);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      plan.rejected.push_back({src, fmt::format("cannot read source: {}", base::os_error_text(errno))});
      continue;
    }
    struct stat lst{};
    if (!S_ISREG(st.st_mode) || (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))) {
      plan.rejected.push_back({src, "not a regular file"});
      continue;
    }
    std::string rel;
    fs::path rel_native;
    if (base && starts_with(components(path), components(*base)) &&
        components(path).size() > components(*base).size()) {
      rel_native = path.lexically_relative(*base);
      auto r = model::relative_path_string(rel_native);
      if (!r) {
        plan.rejected.push_back({src, r.error().message()});
        continue;
      }
      rel = std::move(*r);
    } else {
      rel_native = path.filename();
      if (rel_native.empty()) {
        plan.rejected.push_back({src, AppError::Processing("source has no file name").message()});
        continue;
      }
      rel = text_of(rel_native);
    }
    auto [it, inserted] = taken.emplace(base::lower_for_comparison(rel), src);
    if (!inserted) {
      plan.rejected.push_back({src, fmt::format("destination name collides with {}; refusing to overwrite", it->second)});
      continue;
    }
    model::CardFile f;
    f.path = path;
    f.relative_path = std::move(rel);
    f.relative_native = std::move(rel_native);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.modified = to_time_point(st.st_mtim);
    f.stamp = model::file_stamp(st);
    plan.files.push_back(std::move(f));
  }
  return plan;
}

std::string content_fingerprint(const std::vector<model::CardFile>& files) {
  base::MultiHasher h({base::HashAlgorithm::Sha256});
  auto le64 = [&](std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(b, 8));
  };
  for (const auto& f : files) {
    h.update(f.relative_path);
    h.update(std::string_view("\0", 1));
    le64(f.size);
    if (f.modified) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(f.modified->time_since_epoch()).count();
      if (f.modified->time_since_epoch().count() >= 0) le64(static_cast<std::uint64_t>(secs));
    }
  }
  return "content-" + std::move(h).finish().front().hex;
}

Result<base::HashAlgorithm> parse_hash_algorithm(std::string_view name) {
  if (name == "md5" || name == "MD5") return base::HashAlgorithm::Md5;
  if (name == "sha256" || name == "SHA256" || name == "sha-256") return base::HashAlgorithm::Sha256;
  if (name == "xxh128" || name == "XXH128" || name == "xxhash") return base::HashAlgorithm::Xxh128;
  return fail(AppError::Mhl("Unknown hash algorithm: {}", name));
}

std::vector<mhl::AscMhlFile> build_ascmhl_files(const std::vector<FileCopyResult>& results,
                                                const std::vector<model::CardFile>& files) {
  std::vector<mhl::AscMhlFile> out;
  const std::size_t n = std::min(results.size(), files.size());
  out.reserve(n);
  // The names as they are on the card: a name that a hash list cannot carry is refused by the
  // generation, never written as another name.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& native = files[i].relative_native.native();
    out.push_back(mhl::AscMhlFile{native.empty() ? results[i].rel : native, results[i].hashes, results[i].size,
                                  files[i].modified});
  }
  return out;
}

bool destinations_overlap(const fs::path& a, const fs::path& b) {
  const auto pa = components(resolve_nearest_existing(a));
  const auto pb = components(resolve_nearest_existing(b));
  if (starts_with(pa, pb) || starts_with(pb, pa)) return true;
  const auto place_a = place_of(a), place_b = place_of(b);
  return place_a && place_b && (place_contains(*place_a, *place_b) || place_contains(*place_b, *place_a));
}

std::optional<std::string> request_fingerprint(const OffloadRequest& req) {
  std::string fp;
  if (req.card_fingerprint) fp = *req.card_fingerprint;
  else if (req.card_id) fp = *req.card_id;
  if (is_blank(fp)) return std::nullopt;
  return fp;
}

bool offloads_write_apart(const OffloadRequest& a, const OffloadRequest& b) {
  if (!a.source_root || !a.layout || !b.source_root || !b.layout) return false;
  const auto fa = request_fingerprint(a);
  const auto fb = request_fingerprint(b);
  if (!fa || !fb || *fa == *fb) return false;
  const auto folder_a = resolve_destination_layout(*a.layout, a.layout_context.value_or(LayoutContext{}));
  const auto folder_b = resolve_destination_layout(*b.layout, b.layout_context.value_or(LayoutContext{}));
  if (!folder_a || !folder_b) return false;
  // A suffix goes on the last segment only: folders of one depth are one folder or apart.
  if (components(fs::path(*folder_a)).size() != components(fs::path(*folder_b)).size()) return false;
  for (const auto& da : a.dest_dirs) {
    const auto pa = components(resolve_nearest_existing(fs::path(da)));
    for (const auto& db : b.dest_dirs) {
      const auto pb = components(resolve_nearest_existing(fs::path(db)));
      if (pa != pb && (starts_with(pa, pb) || starts_with(pb, pa))) return false;
    }
  }
  return true;
}

namespace {

// One offload, step by step: each step prepares what the next needs, or ends the run.
class OffloadRun {
public:
  OffloadRun(const OffloadRequest& req, std::shared_ptr<db::Database> journal, const ProgressCallback& progress,
             std::shared_ptr<std::atomic<bool>> cancel, const SpaceCheck& check_space)
      : req_(req), progress_(progress), check_space_(check_space), log_(base::log::logger("holvex_lib::offload")) {
    options_.journal = std::move(journal);
    options_.cancel = std::move(cancel);
    options_.verify = req.verify;
  }

  Result<OffloadResult> run(std::optional<OffloadResult>* partial) {
    HOLVEX_TRY_VOID(check_destinations());
    choose_algorithms();
    HOLVEX_TRY_VOID(plan_sources());
    choose_fingerprint();
    start_result();
    if (check_space_) HOLVEX_TRY_VOID(check_space_(result_.total_bytes));
    // From here an early end still tells the caller what was done.
    if (auto done = lay_out_and_copy(); !done) return end_early(done.error(), partial);
    uncount_what_is_not_there();
    summarise(result_, req_, roots_, plan_.rejected);
    for (std::size_t k = 0; k < lost_.size(); ++k)
      if (lost_[k]) result_.destinations[k].error = lost_[k];
    tell_passed_over();
    summarised_ = true;
    if (auto written = write_histories_and_clear_markers(); !written) return end_early(written.error(), partial);
    tell_replaced();
    result_.all_ok = result_.failed_file_count == 0 &&
                     std::ranges::all_of(result_.destinations, [](const auto& d) { return d.ok; });
    if (result_.all_ok && !req_.verify) result_.warnings.push_back(kNotVerifiedWarning);
    if (!result_.warnings.empty()) {
      prog_.warnings = result_.warnings;
      prog_.emit();
    }
    return std::move(result_);
  }

private:
  // None, the same one twice, one inside another.
  Result<void> check_destinations() {
    if (req_.dest_dirs.empty()) return fail(AppError::Processing("No destination directories specified"));
    for (const auto& d : req_.dest_dirs) {
      resolved_.push_back(resolve_nearest_existing(fs::path(d)));
      resolved_parts_.push_back(components(resolved_.back()));
    }
    // Compared by name, then by device and inode: two names of one folder (a bind mount) are
    // one destination.
    std::vector<std::optional<Place>> places;
    for (const auto& d : req_.dest_dirs) places.push_back(place_of(fs::path(d)));
    for (std::size_t a = 0; a < resolved_.size(); ++a) {
      for (std::size_t b = a + 1; b < resolved_.size(); ++b) {
        const bool known = places[a] && places[b];
        if (resolved_parts_[a] == resolved_parts_[b] || (known && same_place(*places[a], *places[b])))
          return fail(AppError::Processing("The same destination was added twice: {}", text_of(resolved_[a])));
        if (starts_with(resolved_parts_[a], resolved_parts_[b]) || starts_with(resolved_parts_[b], resolved_parts_[a]) ||
            (known && (place_contains(*places[a], *places[b]) || place_contains(*places[b], *places[a]))))
          return fail(AppError::Processing("Destinations must not be inside each other: {} and {}",
                                           text_of(resolved_[a]), text_of(resolved_[b])));
      }
    }
    return {};
  }

  // Unknown names are dropped, xxh128 is always there.
  void choose_algorithms() {
    for (const auto& name : req_.hash_algorithms)
      if (auto a = parse_hash_algorithm(name)) options_.algorithms.push_back(*a);
    if (std::ranges::find(options_.algorithms, base::HashAlgorithm::Xxh128) == options_.algorithms.end())
      options_.algorithms.push_back(base::HashAlgorithm::Xxh128);
  }

  Result<void> plan_sources() {
    if (!req_.source_root) {
      if (req_.source_files.empty()) return fail(AppError::Processing("Nothing to offload"));
      plan_explicit_files();
    } else {
      source_parts_ = components(resolve_nearest_existing(fs::path(*req_.source_root)));
      card_place_ = place_of(fs::path(*req_.source_root));
      for (std::size_t k = 0; k < resolved_.size(); ++k)
        if (starts_with(resolved_parts_[k], *source_parts_) || on_card(fs::path(req_.dest_dirs[k])))
          return fail(AppError::Processing("Destination {} is on the card being offloaded", text_of(resolved_[k])));
      HOLVEX_TRY(auto files, model::list_card_files(fs::path(*req_.source_root)));
      plan_.files = std::move(files);
    }
    if (plan_.files.empty() && plan_.rejected.empty())
      return fail(AppError::Processing("The card contains no files to offload"));
    return {};
  }

  void plan_explicit_files() {
    plan_ = plan_source_files(req_.source_files);
    // A file whose place on a destination is the file itself would count as its own copy.
    std::erase_if(plan_.files, [&](const model::CardFile& f) {
      std::error_code ec;
      const fs::path self = fs::canonical(f.path, ec);
      if (ec) return false;
      for (const auto& d : req_.dest_dirs) {
        const fs::path rel = f.relative_native.empty() ? fs::path(f.relative_path) : f.relative_native;
        if (components(resolve_nearest_existing(fs::path(d) / rel)) == components(self) ||
            same_file(f.path, fs::path(d) / rel)) {
          plan_.rejected.push_back({text_of(f.path), fmt::format("the source is its own destination in {}", d)});
          return true;
        }
      }
      return false;
    });
  }

  // The card's fingerprint, else its id, else one made from the planned files.
  void choose_fingerprint() {
    if (auto fp = request_fingerprint(req_)) fingerprint_ = std::move(*fp);
    else fingerprint_ = content_fingerprint(plan_.files);
  }

  void start_result() {
    for (const auto& d : req_.dest_dirs) dest_paths_.emplace_back(d);
    roots_ = dest_paths_;
    result_.source_root = req_.source_root;
    result_.verified = req_.verify;
    result_.file_count = plan_.files.size();
    for (const auto& f : plan_.files) result_.total_bytes += f.size;
  }

  Result<void> lay_out_and_copy() {
    if (req_.source_root && req_.layout) {
      HOLVEX_TRY_VOID(choose_folder_and_mark());
    } else {
      HOLVEX_TRY_VOID(check_roots_off_card());
    }
    return copy_files();
  }

  // For a card with a layout: the folder free on every destination, the roots in it and
  // their markers; the folder stays this run's until it ends, so that an offload running
  // beside it into the same destination takes another.
  Result<void> choose_folder_and_mark() {
    const LayoutContext ctx = req_.layout_context.value_or(LayoutContext{});
    HOLVEX_TRY(auto rel, resolve_destination_layout(*req_.layout, ctx));
    HOLVEX_TRY(claim_, claim_free_destination_folder(
                           dest_paths_, rel, fingerprint_,
                           [&](const std::string& chosen) -> Result<void> {
                             result_.folder = chosen;
                             for (std::size_t k = 0; k < roots_.size(); ++k)
                               roots_[k] = model::join_relative_folder(dest_paths_[k], chosen);
                             HOLVEX_TRY_VOID(check_roots_off_card());
                             return write_markers();
                           },
                           &passed_over_));
    return {};
  }

  // A root on the card, or the card inside a root (an earlier copy offloaded onto itself),
  // would make the "copy" the source itself.
  Result<void> check_roots_off_card() {
    if (!source_parts_) return {};
    for (const auto& root : roots_) {
      const fs::path r = resolve_nearest_existing(root);
      const auto parts = components(r);
      const auto place = card_place_ ? place_of(root) : std::nullopt;
      if (starts_with(parts, *source_parts_) || (place && place_contains(*card_place_, *place)))
        return fail(AppError::Processing("Destination {} is on the card being offloaded", text_of(r)));
      if (starts_with(*source_parts_, parts) || (place && place_contains(*place, *card_place_)))
        return fail(AppError::Processing("The card being offloaded lies inside destination {}", text_of(r)));
    }
    return {};
  }

  // Seen through a second mount of the card's file system (a bind mount, the card mounted
  // twice), a destination on the card has another name: its device and inode tell.
  bool on_card(const fs::path& destination) const {
    if (!card_place_) return false;
    const auto place = place_of(destination);
    return place && place_contains(*card_place_, *place);
  }

  static bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  // Each folder is held open from its marker on: the copies go into the folder the marker
  // is in, whatever becomes of its path.
  Result<void> write_markers() {
    if (!result_.folder) return {};
    folders_.clear();
    for (std::size_t k = 0; k < roots_.size(); ++k) {
      const fs::path& root = roots_[k];
      HOLVEX_TRY_VOID(write_offload_marker(root, fingerprint_, {options_.cancel.get(), &replaced_}, dest_paths_[k]));
      folders_.push_back(DestinationFolder::open(root, false));
      struct stat st;
      if (!folders_.back().usable() || ::fstatat(folders_.back().fd(), std::string(kMarkerFileName).c_str(), &st,
                                                 AT_SYMLINK_NOFOLLOW) != 0)
        return fail(AppError::Io("Cannot write offload marker: {}",
                                 folders_.back().lost().value_or("the folder changed while it was marked")));
    }
    return {};
  }

  Result<void> copy_files() {
    OffloadProgress& prog = prog_;
    prog.copy_total = result_.total_bytes;
    prog.verify_total = result_.total_bytes * roots_.size();
    prog.files_total = plan_.files.size();
    prog.callback = progress_;
    prog.emit();

    result_.file_results.reserve(plan_.files.size());
    CopyCallbacks callbacks;
    callbacks.starting = [&](std::size_t i) {
      prog.current_file = plan_.files[i].relative_path;
      prog.emit_if_due();
    };
    callbacks.finished = [&](std::size_t i, FileCopyResult copied) {
      const auto failed =
          std::ranges::count_if(copied.destinations, [](const auto& o) { return o.status == CopyStatus::Failed; });
      if (copied.error || failed > 0)
        log_->warn("Offload: {} failed on {} destination(s)", plan_.files[i].relative_path, failed);
      result_.file_results.push_back(std::move(copied));
      ++prog.files_done;
    };
    if (folders_.empty())
      for (const auto& root : roots_) folders_.push_back(DestinationFolder::open(root, true));
    HOLVEX_TRY_VOID(copy_files_verified(plan_.files, folders_, options_, prog, callbacks));
    prog.current_file.reset();
    prog.emit();
    return {};
  }

  // A copy counted must be there: a destination whose folder was lost counts none of its
  // copies, and a copy that is gone from its folder by the end (removed beside the copy) is
  // not counted either.
  void uncount_what_is_not_there() {
    lost_.assign(folders_.size(), std::nullopt);
    for (std::size_t k = 0; k < folders_.size(); ++k) {
      const auto lost = lost_[k] = folders_[k].lost();
      for (std::size_t i = 0; i < result_.file_results.size(); ++i) {
        auto& f = result_.file_results[i];
        if (k >= f.destinations.size()) continue;
        auto& o = f.destinations[k];
        if (o.status == CopyStatus::Failed) continue;
        if (!lost && copy_is_in_place(folders_[k], plan_.files[i])) continue;
        o.status = CopyStatus::Failed;
        o.verified = false;
        o.error = lost ? *lost : fmt::format("{} was removed from the destination during the offload", o.dest_path);
        log_->warn("Offload: {} not counted: {}", f.rel, *o.error);
      }
    }
  }

  // ASC MHL where every file arrived, then the marker goes; where the history could not be
  // written it stays, so that the next offload of the card resumes in this folder instead of
  // taking it for a stranger's (a folder with neither is nobody's). A cancel that ends the
  // wait for a history write ends the run; the destinations not done yet keep their markers.
  // The destinations' histories are written side by side (each on its own storage, each
  // flushed by its own write), and every one is on the storage before the run ends.
  Result<void> write_histories_and_clear_markers() {
    const bool write_mhl = req_.write_mhl.value_or(req_.source_root.has_value());
    std::vector<std::size_t> due;
    for (std::size_t k = 0; k < roots_.size(); ++k) {
      auto& d = result_.destinations[k];
      if (!d.ok) continue;
      // The history is written by path: never into whatever the path names now.
      if (auto lost = folders_[k].lost()) {
        d.ok = false;
        d.error = *lost;
        continue;
      }
      due.push_back(k);
    }
    if (!write_mhl) {
      if (result_.folder)
        for (const std::size_t k : due) remove_offload_marker_in(folders_[k].fd());
      return {};
    }
    std::vector<HistoryWrite> writes;
    for (const std::size_t k : due) writes.push_back(begin_history(k));
    if (!writes.empty()) write_histories(writes);
    bool cancelled = false;
    for (auto& w : writes) {
      if (!finish_history(w)) cancelled = true;
      else if (result_.folder && w.written) remove_offload_marker_in(folders_[w.destination].fd());
    }
    if (cancelled) return fail(AppError::Cancelled(std::string(kCancelledMessage)));
    return {};
  }

  struct HistoryWrite {
    std::size_t destination = 0;
    std::optional<std::int64_t> entry;  // its journal entry
    Result<fs::path> written = fs::path();
    std::vector<base::ReplacedEntry> replaced;
    std::exception_ptr thrown;
  };

  // Journaled, so that a cut between the generation's rename and the chain's is finished at
  // the next start.
  HistoryWrite begin_history(std::size_t k) {
    HistoryWrite w;
    w.destination = k;
    if (options_.journal) {
      const fs::path history = roots_[k] / mhl::kAscMhlFolder;
      auto id = db::journal_begin(*options_.journal, mhl::kHistoryWriteJournalOp, roots_[k].native(), history.native());
      if (id) w.entry = *id;
      else log_->warn("Journal begin failed for {}: {}", text_of(history), id.error().message());
    }
    return w;
  }

  // The first on this thread, the others on threads of their own; each write ends its wait
  // when the cancel is raised, so the joins end with them.
  void write_histories(std::vector<HistoryWrite>& writes) {
    mhl::AscMhlCreator creator;
    creator.tool_version = kToolVersion;
    creator.author = req_.operator_name;
    creator.card_identity = fingerprint_;
    if (req_.layout_context && !req_.layout_context->card.empty()) creator.comment = "card " + req_.layout_context->card;
    const auto files =
        std::make_shared<const std::vector<mhl::AscMhlFile>>(build_ascmhl_files(result_.file_results, plan_.files));
    auto write = [&](HistoryWrite& w) {
      try {
        w.written = mhl::write_ascmhl_generation(roots_[w.destination], files, "transfer", creator,
                                                 mhl::AscMhlWrite{std::nullopt, options_.cancel.get(), &w.replaced});
      } catch (...) {
        w.thrown = std::current_exception();
      }
    };
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < writes.size(); ++i) {
      try {
        others.emplace_back(write, std::ref(writes[i]));
      } catch (const std::system_error&) {
        write(writes[i]);
      }
    }
    write(writes.front());
    for (auto& t : others) t.join();
    for (const auto& w : writes)
      if (w.thrown) std::rethrow_exception(w.thrown);
  }

  // The journal entry closed and the destination's result told; false for a cancel.
  bool finish_history(HistoryWrite& w) {
    replaced_.insert(replaced_.end(), w.replaced.begin(), w.replaced.end());
    if (w.entry) {
      // An entry left open is finished or undone by the next start, from the chain's files.
      if (w.written) (void)db::journal_complete(*options_.journal, *w.entry);
      else (void)db::journal_set_state(*options_.journal, *w.entry, w.written.error().message());
    }
    if (!w.written && w.written.error().is_cancelled()) return false;
    auto& d = result_.destinations[w.destination];
    if (w.written) {
      d.mhl_path = text_of(*w.written);
    } else {
      log_->error("ASC MHL write failed for {}: {}", d.root, w.written.error().message());
      d.error = "ASC MHL could not be written: " + w.written.error().message();
      // The copies are there, but the hash list that proves them is not: never a clean offload.
      result_.warnings.push_back(fmt::format("{}: every file arrived, but no ASC MHL generation was written: {}",
                                             d.dest_dir, w.written.error().message()));
    }
    return true;
  }

  // What stood at a name of ours (the marker, the history's files) and was taken away is
  // never taken in silence.
  void tell_replaced() {
    for (const auto& r : replaced_) {
      const std::string text = base::replaced_entry_text(r);
      log_->warn("Offload: {}", text);
      result_.warnings.push_back(text);
    }
  }

  // A folder that may hold this card but was passed over is never passed over in silence.
  void tell_passed_over() {
    for (const auto& p : passed_over_) {
      auto& d = result_.destinations.at(p.destination);
      if (d.passed_over) continue;  // the first candidate passed over is the card's own folder
      d.passed_over = text_of(p.path);
      d.passed_over_reason = p.reason;
      log_->warn("Offload: {}", passed_over_text(d));
      result_.warnings.push_back(fmt::format("{}: {}", d.dest_dir, passed_over_text(d)));
    }
  }

  Result<OffloadResult> end_early(AppError e, std::optional<OffloadResult>* partial) {
    if (partial) {
      if (!summarised_) {
        summarise(result_, req_, roots_, plan_.rejected);
        tell_passed_over();
      }
      tell_replaced();
      for (auto& d : result_.destinations) d.ok = false;
      result_.all_ok = false;
      *partial = std::move(result_);
    }
    return fail(std::move(e));
  }

  const OffloadRequest& req_;
  const ProgressCallback& progress_;
  const SpaceCheck& check_space_;
  std::shared_ptr<spdlog::logger> log_;
  CopyOptions options_;
  std::vector<fs::path> resolved_;
  std::vector<std::vector<fs::path>> resolved_parts_;
  SourcePlan plan_;
  std::optional<std::vector<fs::path>> source_parts_;
  std::optional<Place> card_place_;  // the card's folder by device and inode
  std::string fingerprint_;
  std::vector<fs::path> dest_paths_;
  std::vector<fs::path> roots_;
  std::vector<DestinationFolder> folders_;  // one per root once its marker is written (or the copy starts)
  std::vector<std::optional<std::string>> lost_;  // per root: why its folder was lost, at the copy's end
  OffloadProgress prog_;
  OffloadResult result_;
  std::vector<PassedOverFolder> passed_over_;
  std::vector<base::ReplacedEntry> replaced_;
  bool summarised_ = false;  // the destinations and failed files are in the result
  FolderClaim claim_;
};

}  // namespace

Result<OffloadResult> run_offload(const OffloadRequest& req, std::shared_ptr<db::Database> journal,
                                  const ProgressCallback& progress, std::shared_ptr<std::atomic<bool>> cancel,
                                  std::optional<OffloadResult>* partial, const SpaceCheck& check_space) {
  OffloadRun run(req, std::move(journal), progress, std::move(cancel), check_space);
  return run.run(partial);
}

}  // namespace holvex::offload
