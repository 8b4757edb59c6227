/*
 * Keeps a folder's chain file by a load, change and rewrite cycle: appending reads the whole
 * chain, adds one entry in memory and replaces the file. The structs are described twice. Writing
 * goes through write_fields and the fields_of lists in the header, reading through the json_record
 * functions here, so a new field has to be added to both under the same key.
 */
#include "mhl/simple_chain.hpp"

#include "base/bounded_read.hpp"
#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/file_io.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;

// The file's records keep the names they had before the rename ("MhlChain").
static auto json_record(std::type_identity<SimpleMhlChainEntry>) {
  using E = SimpleMhlChainEntry;
  return base::json_record_desc("MhlChainEntry", base::json_field("mhl_path", &E::mhl_path),
                                base::json_field("created_at", &E::created_at),
                                base::json_field("file_count", &E::file_count),
                                base::json_field("hash_algorithm", &E::hash_algorithm));
}

static auto json_record(std::type_identity<SimpleMhlChain>) {
  return base::json_record_desc("MhlChain", base::json_field("chain_id", &SimpleMhlChain::chain_id),
                                base::json_field("mhl_files", &SimpleMhlChain::mhl_files));
}

ojson simple_mhl_chain_to_json(const SimpleMhlChain& chain) { return base::write_fields(chain); }

// Non-ASCII text is written as it is, and bytes that are not valid UTF-8 become U+FFFD, where the
// default error handler would make dump throw.
std::string render_simple_mhl_chain(const SimpleMhlChain& chain) {
  return simple_mhl_chain_to_json(chain).dump(2, ' ', false, ojson::error_handler_t::replace);
}

Result<SimpleMhlChain> parse_simple_mhl_chain(std::string_view text) {
  // A key given twice in one object is refused rather than silently resolved.
  HOLVEX_TRY(auto parsed, base::parse_json_text(text, AppError::Kind::Mhl));
  return base::read_json_value<SimpleMhlChain>(parsed, {AppError::Kind::Mhl, /*with_path=*/true});
}

Result<SimpleMhlChain> load_simple_mhl_chain(const fs::path& folder) {
  const fs::path file = folder / kSimpleMhlChainFile;
  // Only a file that is not there gives an empty chain. One that exists but cannot be read or
  // parsed is an error, so an append stops before it could replace the older entries with a chain
  // of one.
  if (!base::path_exists_no_follow(file)) return SimpleMhlChain{base::uuid_v4(), {}};
  auto bytes = base::read_bounded(file, {kMaxChainFileBytes});
  if (!bytes) return fail(AppError::Mhl("Failed to read chain file: {}", bytes.error().message()));
  if (!base::is_valid_utf8(*bytes)) return fail(AppError::Mhl("Failed to read chain file: stream did not contain valid UTF-8"));
  auto chain = parse_simple_mhl_chain(*bytes);
  if (!chain) return fail(AppError::Mhl("Failed to parse chain file: {}", chain.error().detail()));
  return std::move(*chain);
}

Result<SimpleMhlChain> append_simple_mhl_chain_entry(const fs::path& folder, const SimpleMhlChainEntry& entry) {
  HOLVEX_TRY(SimpleMhlChain chain, load_simple_mhl_chain(folder));
  chain.mhl_files.push_back(entry);
  if (auto w = write_file_atomically(folder / kSimpleMhlChainFile, render_simple_mhl_chain(chain)); !w)
    return fail(AppError::Mhl("Failed to write chain file: {}", w.error().detail()));
  return chain;
}

}  // namespace holvex::mhl
