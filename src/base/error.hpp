/*
 * Carries failures as values: a function returns Result<T>, builds its error with a factory named
 * after the kind, and hands it back through fail(). Callers pass it upward with the HOLVEX_TRY
 * macros, which return from the enclosing function at the first error. The text is put together
 * only when message() is called, so the kind stays available for decisions on the way.
 */
#pragma once
// The program-wide error value and the Result type every fallible operation returns.
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace holvex {

class AppError {
public:
  enum class Kind : int {
    Io,
    Xml,
    Ffmpeg,
    Eject,
    NotFound,
    Internal,
    Decoder,
    HwAccel,
    Player,
    Lut,
    Audio,
    Subclip,
    Group,
    Metadata,
    Plugin,
    Database,
    JobQueue,
    Processing,
    Mhl,
    Qc,
    Report,
    RenderFarm,
    WriteProtect,
    AdminRequired,
    Workflow,
    Cloud,
    Cancelled,
  };
  // Must equal the number of enumerators above. A new kind also needs a factory line below and a
  // case in prefix().
  static constexpr int kKindCount = 27;

  AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }

  // The display text: the kind's prefix followed by the detail (the detail alone for Cancelled).
  std::string message() const;

  static std::string_view prefix(Kind kind);

// Makes two factories per kind. A lone string literal picks the plain one, as a non-template wins
// the tie, so braces in it stay as written; with arguments, the text is a format string.
#define HOLVEX_ERROR_CTOR(Name)                                                                \
  static AppError Name(std::string detail) { return AppError(Kind::Name, std::move(detail)); } \
  template <class... A>                                                                        \
  static AppError Name(fmt::format_string<A...> f, A&&... a) {                                 \
    return AppError(Kind::Name, fmt::format(f, std::forward<A>(a)...));                        \
  }
  HOLVEX_ERROR_CTOR(Io)
  HOLVEX_ERROR_CTOR(Xml)
  HOLVEX_ERROR_CTOR(Ffmpeg)
  HOLVEX_ERROR_CTOR(Eject)
  HOLVEX_ERROR_CTOR(NotFound)
  HOLVEX_ERROR_CTOR(Internal)
  HOLVEX_ERROR_CTOR(Decoder)
  HOLVEX_ERROR_CTOR(HwAccel)
  HOLVEX_ERROR_CTOR(Player)
  HOLVEX_ERROR_CTOR(Lut)
  HOLVEX_ERROR_CTOR(Audio)
  HOLVEX_ERROR_CTOR(Subclip)
  HOLVEX_ERROR_CTOR(Group)
  HOLVEX_ERROR_CTOR(Metadata)
  HOLVEX_ERROR_CTOR(Plugin)
  HOLVEX_ERROR_CTOR(Database)
  HOLVEX_ERROR_CTOR(JobQueue)
  HOLVEX_ERROR_CTOR(Processing)
  HOLVEX_ERROR_CTOR(Mhl)
  HOLVEX_ERROR_CTOR(Qc)
  HOLVEX_ERROR_CTOR(Report)
  HOLVEX_ERROR_CTOR(RenderFarm)
  HOLVEX_ERROR_CTOR(WriteProtect)
  HOLVEX_ERROR_CTOR(AdminRequired)
  HOLVEX_ERROR_CTOR(Workflow)
  HOLVEX_ERROR_CTOR(Cloud)
  HOLVEX_ERROR_CTOR(Cancelled)
#undef HOLVEX_ERROR_CTOR

  bool operator==(const AppError&) const = default;

private:
  Kind kind_;
  std::string detail_;
};

std::string format_app_error(const AppError& e);

// The what() of a caught std::exception, "unknown failure" for anything else.
std::string exception_text(std::exception_ptr e);

// Result<void> serves operations that have nothing to return but may fail.
template <class T>
using Result = std::expected<T, AppError>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace holvex

// Propagate an error: `HOLVEX_TRY(auto x, f());` or `HOLVEX_TRY_VOID(g());`.
#define HOLVEX_CONCAT_(a, b) a##b
// The extra level lets __LINE__ expand before the pasting; pasted directly, the name would end in
// the word __LINE__ itself.
#define HOLVEX_CONCAT(a, b) HOLVEX_CONCAT_(a, b)
// Expands to several statements without a block, so that a variable declared in decl stays visible
// afterwards. It therefore cannot be the body of an if without braces, and two uses on the same
// line of one scope would clash over the temporary's name.
#define HOLVEX_TRY_IMPL(tmp, decl, expr)                    \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define HOLVEX_TRY(decl, expr) HOLVEX_TRY_IMPL(HOLVEX_CONCAT(_holvex_try_, __LINE__), decl, expr)
// The block hides its temporary, so the fixed name can be used repeatedly, and the whole acts as
// one statement, even under an if without braces.
#define HOLVEX_TRY_VOID(expr)                                             \
  do {                                                                    \
    auto _holvex_r = (expr);                                              \
    if (!_holvex_r) return std::unexpected(std::move(_holvex_r).error()); \
  } while (0)
