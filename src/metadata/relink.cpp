/*
 * Stores and lists proxy-to-source link records, and renders the relink sidecar that sits beside
 * an output file. The record half binds and reads rows through the generic record helpers on a
 * connection the caller supplies. The sidecar half turns a RelinkInfo into JSON text, derives the
 * target path from the output path, and replaces the target atomically once the read-only check
 * has passed.
 */
#include "metadata/relink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/util.hpp"
#include "db/record.hpp"

namespace holvex::metadata {

namespace fs = std::filesystem;

namespace {

const std::string kSelect =
    db::select_sql<ProxyRelink>() + " WHERE source_card_id = ?1 AND source_clip_id = ?2 ORDER BY created_at DESC";

// A missing member and an explicit null both give nullopt. A member of the wrong type makes get
// throw, so it is not taken for an absent one.
template <class T>
std::optional<T> opt_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Read-only in the sense a DIT means: no write permission at all, even for a process that
// could override it.
bool is_read_only(const fs::path& p) {
  struct stat st{};
  // A sidecar that does not exist yet counts as writable, which lets the first write through.
  if (::stat(p.c_str(), &st) != 0) return false;
  // Both tests are needed: access succeeds for root even on mode 0444, which the mode bits catch,
  // while a file writable only by another user is caught by access.
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(p.c_str(), W_OK) != 0;
}

}  // namespace

ojson ProxyRelink::to_json() const { return base::write_fields(*this); }

Result<void> insert_proxy_relink(db::Connection& c, const ProxyRelink& r) {
  HOLVEX_TRY_VOID(c.execute(db::insert_sql<ProxyRelink>(), db::params_of(r)));
  return {};
}

Result<std::vector<ProxyRelink>> list_proxy_relinks(db::Connection& c, const std::string& source_card_id,
                                                    const std::string& source_clip_id) {
  HOLVEX_TRY(const auto rows, c.query(kSelect, {source_card_id, source_clip_id}));
  return db::read_rows<ProxyRelink>(rows);
}

ojson RelinkInfo::to_json() const {
  ojson src = ojson::object();
  src["path"] = source.path;
  src["filename"] = source.filename;
  src["checksum_xxh128"] = json_opt(source.checksum_xxh128);
  src["timecode_start"] = json_opt(source.timecode_start);
  src["timecode_end"] = json_opt(source.timecode_end);
  src["codec"] = json_opt(source.codec);
  src["resolution"] =
      source.resolution ? ojson::array({source.resolution->first, source.resolution->second}) : ojson(nullptr);
  src["frame_rate"] = json_opt(source.frame_rate);
  ojson px = ojson::object();
  px["filename"] = proxy.filename;
  px["profile"] = proxy.profile;
  px["created_at"] = proxy.created_at;
  ojson o = ojson::object();
  o["version"] = version;
  o["source"] = std::move(src);
  o["proxy"] = std::move(px);
  return o;
}

// Members read with at() are required, and a missing one throws. The optional ones go through
// opt_member.
RelinkInfo RelinkInfo::from_argument(const json& v) {
  RelinkInfo info;
  info.version = v.at("version").get<std::uint32_t>();
  const json& s = v.at("source");
  info.source.path = s.at("path").get<std::string>();
  info.source.filename = s.at("filename").get<std::string>();
  info.source.checksum_xxh128 = opt_member<std::string>(s, "checksum_xxh128");
  info.source.timecode_start = opt_member<std::string>(s, "timecode_start");
  info.source.timecode_end = opt_member<std::string>(s, "timecode_end");
  info.source.codec = opt_member<std::string>(s, "codec");
  // Only a two-element array is taken, as width-like first and second numbers: [1920, 1080]
  // becomes the pair (1920, 1080). Any other length leaves resolution unset.
  if (auto res = opt_member<std::vector<std::uint32_t>>(s, "resolution"); res && res->size() == 2)
    info.source.resolution = std::pair{(*res)[0], (*res)[1]};
  info.source.frame_rate = opt_member<double>(s, "frame_rate");
  const json& p = v.at("proxy");
  info.proxy.filename = p.at("filename").get<std::string>();
  info.proxy.profile = p.at("profile").get<std::string>();
  info.proxy.created_at = p.at("created_at").get<std::string>();
  return info;
}

std::string render_relink_sidecar(const RelinkInfo& info) {
  // nlohmann writes 25.0 for a whole double and the shortest round-trip text otherwise;
  // non-finite numbers come out as null.
  return info.to_json().dump(2, ' ', false, ojson::error_handler_t::replace);
}

Result<fs::path> relink_sidecar_path(const fs::path& output_path) {
  const fs::path name = output_path.filename();
  // A path ending in a slash, such as "out/", has an empty file name and is refused here.
  if (name.empty() || name == "." || name == "..") return fail(AppError::Io("Invalid output path"));
  const fs::path folder = output_path.parent_path().empty() ? fs::path(".") : output_path.parent_path();
  return folder / (name.native() + ".relink.json");
}

Result<void> write_relink_sidecar(const fs::path& output_path, const RelinkInfo& info) {
  HOLVEX_TRY(const auto target, relink_sidecar_path(output_path));
  // Must come before the write: a rename needs write permission on the folder, not on the file it
  // replaces, so it would overwrite a read-only sidecar.
  if (is_read_only(target)) return fail(AppError::Io(base::os_error_text(EACCES)));
  // The temporary file shares the target's folder, so the rename stays within one file system. The
  // random suffix keeps two writers of the same sidecar off each other's temporary file.
  const fs::path temp = target.parent_path() / (target.filename().native() + ".tmp-" + base::uuid_v4().substr(0, 8));
  if (auto w = base::write_file_atomically(target, temp, render_relink_sidecar(info)); !w)
    return fail(AppError::Io(w.error().code.message()));
  return {};
}

}  // namespace holvex::metadata
