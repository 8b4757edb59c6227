/*
 * Turns a request into a written hash list. generate_mhl_list resolves the folders, hashes every
 * requested file, and only then renders and writes the list, so one bad file leaves nothing
 * written. write_mhl_list picks a free name, and the path it returns goes into the folder's chain.
 * The chain comes last and its failure is only logged.
 */
#include "mhl/simple.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include <system_error>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/simple_chain.hpp"
#include "mhl/file_io.hpp"
#include "mhl/xml.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;

// Compares against the canonical names with exact case; a name outside these three gives nothing.
std::optional<base::HashAlgorithm> hash_algorithm_from_text(std::string_view name) {
  for (auto a : {base::HashAlgorithm::Md5, base::HashAlgorithm::Sha256, base::HashAlgorithm::Xxh128})
    if (base::hash_algorithm_name(a) == name) return a;
  return std::nullopt;
}

// A missing key or a value of the wrong type throws from the JSON library. Unknown algorithm names
// are dropped, so the list may end up empty, and any version text other than "V1" selects V2.
MhlGenerateRequest mhl_generate_request_from_json(const json& v) {
  MhlGenerateRequest r;
  r.session_id = v.at("session_id").get<std::string>();
  r.base_dir = v.at("base_dir").get<std::string>();
  r.file_paths = v.at("file_paths").get<std::vector<std::string>>();
  for (const auto& a : v.at("algorithms")) {
    if (auto alg = hash_algorithm_from_text(a.get<std::string>())) r.algorithms.push_back(*alg);
  }
  r.version = v.at("version").get<std::string>() == "V1" ? MhlVersion::V1 : MhlVersion::V2;
  r.dest_dir = v.at("dest_dir").get<std::string>();
  return r;
}

// The two versions differ in the root element and in the <hashes> wrapper, which V2 alone has; the
// extra indent keeps V2 entries nested inside it. File names and creator fields are escaped
// because they may hold characters such as & or <.
std::string render_mhl_xml(const MhlList& list) {
  const bool v2 = list.version == MhlVersion::V2;
  const std::string in = v2 ? "  " : "";  // extra indent of entries inside <hashes>
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += v2 ? "<mhl version=\"2.0\">\n" : "<hashlist version=\"1.1\">\n";
  out += "  <creatorinfo>\n";
  out += fmt::format("    <name>{}</name>\n", escape_xml_text(list.creator_name));
  out += fmt::format("    <creationdate>{}</creationdate>\n", escape_xml_text(list.creation_date));
  out += "  </creatorinfo>\n";
  if (v2) out += "  <hashes>\n";
  for (const auto& e : list.entries) {
    out += in + "  <hash>\n";
    out += in + fmt::format("    <file>{}</file>\n", escape_xml_text(e.file));
    out += in + fmt::format("    <size>{}</size>\n", e.size);
    for (const auto& d : e.digests) {
      const auto name = base::hash_algorithm_name(d.algorithm);
      out += in + fmt::format("    <{0}>{1}</{0}>\n", name, d.hex);
    }
    out += in + "  </hash>\n";
  }
  if (v2) out += "  </hashes>\n";
  out += v2 ? "</mhl>\n" : "</hashlist>\n";
  return out;
}

Result<std::string> write_mhl_list(const MhlList& list, const fs::path& folder) {
  // Taken once, so all the names tried below share the same stamp.
  const std::string stamp = base::format_utc(base::Clock::now(), "%Y%m%d_%H%M%S");
  if (auto made = base::create_directories_synced(folder); !made)
    return fail(AppError::Mhl("Failed to create MHL dir: {}", made.error().message()));
  const std::string text = render_mhl_xml(list);
  // Never replace a list: a second list in the same second takes the next free suffix.
  for (unsigned n = 1; n < 10000; ++n) {
    // For a stamp S the names tried are holvex_S.mhl, holvex_S_2.mhl and so on up to
    // holvex_S_9999.mhl.
    const std::string name = n == 1 ? fmt::format("holvex_{}.mhl", stamp) : fmt::format("holvex_{}_{}.mhl", stamp, n);
    const fs::path path = folder / name;
    auto created = write_new_file(path, text);
    if (!created) return fail(AppError::Mhl("Failed to write MHL file: {}", created.error().message()));
    // False means the name was taken and moves on to the next suffix; a real write error has
    // already ended the call above.
    if (*created) return base::path_to_utf8_lossy(path);
  }
  return fail(AppError::Mhl("Failed to write MHL file: no free name for holvex_{} in {}", stamp,
                            base::path_to_utf8_lossy(folder)));
}

Result<std::string> generate_mhl_list(const MhlGenerateRequest& request) {
  HOLVEX_TRY(const fs::path base, base::resolve_user_path(request.base_dir));
  HOLVEX_TRY(const fs::path dest, base::resolve_user_path(request.dest_dir));

  MhlList list;
  for (const auto& file : request.file_paths) {
    // A path XML 1.0 cannot carry would leave a list no reader accepts.
    if (auto bad = first_non_xml_char(file))
      return fail(AppError::Mhl("Cannot list {}: character U+{:04X} cannot be written in XML", xml_safe_text(file),
                                static_cast<std::uint32_t>(*bad)));
    const fs::path joined = base / fs::path(file);
    struct stat st{};
    if (::stat(joined.c_str(), &st) != 0)
      return fail(AppError::Mhl("File not found: {}", base::path_to_utf8_lossy(joined)));
    if (::stat(joined.c_str(), &st) != 0) {
      const int err = errno;
      return fail(AppError::Mhl("Cannot read file metadata: {}", base::os_error_text(err)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    HOLVEX_TRY(auto digests, base::hash_file(joined, request.algorithms, [](std::uint64_t) {}));
    // The entry keeps the path as requested, not the joined one, so the list stays relative to the
    // base folder when the request was.
    list.entries.push_back({file, std::move(digests), size});
  }
  // Set after all hashing is done; the same text goes into the list and its chain entry, so the
  // two agree.
  list.creation_date = base::now_utc_rfc3339();
  list.creator_name = kMhlCreatorName;
  list.version = request.version;
  HOLVEX_TRY(std::string path, write_mhl_list(list, dest));

  // A chain entry holds a single algorithm name, so a list made with md5 and then sha256 is
  // recorded as md5. With no algorithm requested, xxh128 is recorded.
  const std::string algorithm = request.algorithms.empty()
                                    ? std::string("xxh128")
                                    : std::string(base::hash_algorithm_name(request.algorithms.front()));
  // The list stands on its own; a chain that cannot be updated does not undo it, but is said.
  if (auto chained = append_simple_mhl_chain_entry(dest, {path, list.creation_date, list.entries.size(), algorithm}); !chained)
    base::log::logger("holvex_lib::mhl")->warn("The MHL list {} was written, but its chain could not be updated: {}", path,
                                              chained.error().message());
  return path;
}

}  // namespace holvex::mhl
