// The stored watermark logos: a logo is recorded where it lies; nothing is copied, opened or
// deleted on disk.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"

namespace holvex::commands {

namespace {

struct WatermarkLogo {
  std::string id;
  std::string name;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string created_at;
};

ojson serialize_watermark_logo(const WatermarkLogo& l) {
  ojson o = ojson::object();
  o["id"] = l.id;
  o["name"] = l.name;
  o["file_path"] = l.file_path;
  o["file_size"] = l.file_size;
  o["width"] = l.width;
  o["height"] = l.height;
  o["created_at"] = l.created_at;
  return o;
}

Result<WatermarkLogo> logo_of(const db::Row& row) {
  WatermarkLogo l;
  HOLVEX_TRY(l.id, row.strict_text(0));
  HOLVEX_TRY(l.name, row.strict_text(1));
  HOLVEX_TRY(l.file_path, row.strict_text(2));
  HOLVEX_TRY(l.file_size, row.strict_i64(3));
  HOLVEX_TRY(l.width, row.strict_i32(4));
  HOLVEX_TRY(l.height, row.strict_i32(5));
  HOLVEX_TRY(l.created_at, row.strict_text(6));
  return l;
}

}  // namespace

void register_watermark_commands(bridge::Dispatcher& d) {
  d.set_handler("get_watermark_logos", [](bridge::CallContext& c) -> Result<ojson> {
    return c.service<db::Database>().with([](db::Connection& conn) -> Result<ojson> {
      auto rows = conn.query(
          "SELECT id, name, file_path, file_size, width, height, created_at FROM watermark_logos ORDER BY created_at "
          "DESC");
      if (!rows) return fail(AppError::Database("Failed to query logos: {}", rows.error().detail()));
      ojson out = ojson::array();
      for (const auto& row : *rows) {
        auto logo = logo_of(row);
        if (!logo) return fail(AppError::Database("Row mapping failed: {}", logo.error().detail()));
        out.push_back(serialize_watermark_logo(*logo));
      }
      return out;
    });
  });

  d.set_handler("import_watermark_logo", [](bridge::CallContext& c) -> Result<ojson> {
    const std::string name = c.get<std::string>("name");
    HOLVEX_TRY(const auto path, base::resolve_user_path(c.get<std::string>("filePath")));
    // Only the file's size is read: the logo is neither opened nor copied.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return fail(AppError::Io("Failed to read file: {}", std::generic_category().message(errno)));
    WatermarkLogo logo{base::uuid_v4(), name, base::path_to_utf8_lossy(path), static_cast<std::int64_t>(st.st_size), 0, 0,
                       base::now_utc_rfc3339()};
    auto inserted = c.service<db::Database>().with([&](db::Connection& conn) {
      return conn.execute(
          "INSERT INTO watermark_logos (id, name, file_path, file_size, width, height, created_at) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7)",
          {logo.id, logo.name, logo.file_path, logo.file_size, logo.width, logo.height, logo.created_at});
    });
    if (!inserted) return fail(AppError::Database("Failed to save logo: {}", inserted.error().detail()));
    return serialize_watermark_logo(logo);
  });

  d.set_handler("delete_watermark_logo", [](bridge::CallContext& c) -> Result<ojson> {
    const std::string id = c.get<std::string>("logoId");
    auto deleted = c.service<db::Database>().with(
        [&](db::Connection& conn) { return conn.execute("DELETE FROM watermark_logos WHERE id = ?1", {id}); });
    if (!deleted) return fail(AppError::Database("Failed to delete logo: {}", deleted.error().detail()));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
