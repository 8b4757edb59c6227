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
#include "db/record.hpp"
#include "processing/logos.hpp"

namespace holvex::commands {

using processing::WatermarkLogo;

// Each handler wraps the database's error detail in a message of its own, so the caller can tell
// which step failed.
void register_watermark_commands(bridge::Dispatcher& d) {
  d.set_handler("get_watermark_logos", [](bridge::CallContext& c) -> Result<ojson> {
    return c.service<db::Database>().with([](db::Connection& conn) -> Result<ojson> {
      // Newest first, by creation time.
      auto rows = conn.query(db::select_sql<WatermarkLogo>() + " ORDER BY created_at DESC");
      if (!rows) return fail(AppError::Database("Failed to query logos: {}", rows.error().detail()));
      // Reading the rows can fail after the query has succeeded, hence a second check with its own
      // message.
      auto logos = db::read_rows<WatermarkLogo>(*rows);
      if (!logos) return fail(AppError::Database("Row mapping failed: {}", logos.error().detail()));
      return base::write_field_value(*logos);
    });
  });

  d.set_handler("import_watermark_logo", [](bridge::CallContext& c) -> Result<ojson> {
    const std::string name = c.get<std::string>("name");
    HOLVEX_TRY(const auto path, base::resolve_user_path(c.get<std::string>("filePath")));
    // Only the file's size is read: the logo is neither opened nor copied.
    struct stat st {};
    // stat also serves as the existence check: a missing or unreachable path ends the import
    // before a row is written. errno is read at once, before another call can overwrite it.
    if (::stat(path.c_str(), &st) != 0)
      return fail(AppError::Io("Failed to read file: {}", std::generic_category().message(errno)));
    // stat may block for long on a slow volume. If the caller has been answered in the meantime,
    // saving now would leave a logo that the caller does not know was added.
    if (c.caller_answered()) return fail(AppError::Io("The logo was not saved: its file answered too late"));
    // The size is the one found at import; the handlers here do not refresh it later.
    WatermarkLogo logo{base::uuid_v4(), name, base::path_to_utf8_lossy(path), static_cast<std::int64_t>(st.st_size), 0, 0,
                       base::now_utc_rfc3339()};
    auto inserted = c.service<db::Database>().with(
        [&](db::Connection& conn) { return conn.execute(db::insert_sql<WatermarkLogo>(), db::params_of(logo)); });
    if (!inserted) return fail(AppError::Database("Failed to save logo: {}", inserted.error().detail()));
    return base::write_fields(logo);
  });

  d.set_handler("delete_watermark_logo", [](bridge::CallContext& c) -> Result<ojson> {
    const std::string id = c.get<std::string>("logoId");
    // The id is bound as a parameter, not pasted into the SQL. An id that matches no row deletes
    // nothing and still answers null.
    auto deleted = c.service<db::Database>().with(
        [&](db::Connection& conn) { return conn.execute("DELETE FROM watermark_logos WHERE id = ?1", {id}); });
    if (!deleted) return fail(AppError::Database("Failed to delete logo: {}", deleted.error().detail()));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
