/*
 * Keeps a folder's JSON chain of simple hash lists: loading, parsing, rendering and appending.
 * append_mhl_chain_entry loads the whole chain, adds one entry and rewrites the file. Inside the
 * parser, shape errors travel as ShapeError exceptions and are turned into an error value before
 * it returns, so callers see only results.
 */
#include "mhl/chain.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "base/util.hpp"
#include "mhl/file_io.hpp"

namespace holvex::mhl {

namespace fs = std::filesystem;

namespace {

struct ShapeError {
  std::string message;
};

// Accepts a record either as an object, looked up by key, or as an array, looked up by position:
// ["x", []] reads as a chain with chain_id "x" and no lists. An array must have exactly count
// elements, while extra keys in an object are ignored. The reference returned points into record.
const json& field(const json& record, const char* key, std::size_t index, std::size_t count, const char* what) {
  if (record.is_array()) {
    if (record.size() != count)
      throw ShapeError{fmt::format("invalid length {}, expected struct {} with {} elements", record.size(), what, count)};
    return record[index];
  }
  if (!record.is_object()) throw ShapeError{fmt::format("invalid type, expected struct {}", what)};
  auto it = record.find(key);
  if (it == record.end()) throw ShapeError{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string string_field(const json& record, const char* key, std::size_t index, std::size_t count, const char* what) {
  const json& v = field(record, key, index, count, what);
  if (!v.is_string()) throw ShapeError{fmt::format("invalid type for `{}`, expected a string", key)};
  return v.get<std::string>();
}

}  // namespace

ojson mhl_chain_to_json(const MhlChain& chain) {
  ojson files = ojson::array();
  for (const auto& e : chain.mhl_files) {
    ojson o = ojson::object();
    o["mhl_path"] = e.mhl_path;
    o["created_at"] = e.created_at;
    o["file_count"] = e.file_count;
    o["hash_algorithm"] = e.hash_algorithm;
    files.push_back(std::move(o));
  }
  ojson root = ojson::object();
  root["chain_id"] = chain.chain_id;
  root["mhl_files"] = std::move(files);
  return root;
}

std::string render_mhl_chain_file(const MhlChain& chain) {
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw instead.
  return mhl_chain_to_json(chain).dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::expected<MhlChain, std::string> parse_mhl_chain_text(std::string_view text) {
  // A key given twice in one object is refused rather than silently resolved.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  // Keeps one key set for each open object, so {"a": {"a": 1}} passes and {"a": 1, "a": 2} is
  // caught. This has to happen during parsing, because the finished object holds a key only once.
  // Returning true keeps every value, and the first duplicate is reported after the parse.
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    else if (event == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      const auto k = parsed.get<std::string>();
      if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  try {
    MhlChain chain;
    chain.chain_id = string_field(doc, "chain_id", 0, 2, "MhlChain");
    const json& files = field(doc, "mhl_files", 1, 2, "MhlChain");
    if (!files.is_array()) throw ShapeError{"invalid type for `mhl_files`, expected a sequence"};
    for (const json& e : files) {
      MhlChainEntry entry;
      entry.mhl_path = string_field(e, "mhl_path", 0, 4, "MhlChainEntry");
      entry.created_at = string_field(e, "created_at", 1, 4, "MhlChainEntry");
      const json& count = field(e, "file_count", 2, 4, "MhlChainEntry");
      // Zero and positive integers pass in either integer representation; -1, 2.0 and "2" are
      // refused.
      if (!count.is_number_unsigned() && !(count.is_number_integer() && count.get<std::int64_t>() >= 0))
        throw ShapeError{"invalid type for `file_count`, expected u64"};
      entry.file_count = count.get<std::uint64_t>();
      entry.hash_algorithm = string_field(e, "hash_algorithm", 3, 4, "MhlChainEntry");
      chain.mhl_files.push_back(std::move(entry));
    }
    return chain;
  } catch (const ShapeError& e) {
    return std::unexpected(e.message);
  }
}

Result<MhlChain> load_mhl_chain(const fs::path& folder) {
  const fs::path file = folder / kMhlChainFile;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present and goes on to the read
  // instead of passing for a folder without a chain.
  if (!fs::exists(fs::symlink_status(file, ec))) return MhlChain{base::uuid_v4(), {}};
  auto bytes = read_whole_file(file);
  if (!bytes) return fail(AppError::Mhl("Failed to read chain file: {}", bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail(AppError::Mhl("Failed to read chain file: stream did not contain valid UTF-8"));
  auto chain = parse_mhl_chain_text(*bytes);
  if (!chain) return fail(AppError::Mhl("Failed to parse chain file: {}", chain.error()));
  return std::move(*chain);
}

Result<MhlChain> append_mhl_chain_entry(const fs::path& folder, const MhlChainEntry& entry) {
  // A chain that cannot be read or parsed ends the call here, so the existing file is not
  // overwritten with a shorter one.
  HOLVEX_TRY(MhlChain chain, load_mhl_chain(folder));
  chain.mhl_files.push_back(entry);
  if (auto w = write_file_atomically(folder / kMhlChainFile, render_mhl_chain_file(chain)); !w)
    return fail(AppError::Mhl("Failed to write chain file: {}", w.error().detail()));
  return chain;
}

}  // namespace holvex::mhl
