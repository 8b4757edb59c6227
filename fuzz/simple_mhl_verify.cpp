// The simple MHL reader and verifier: the input is a hash list checked against a small base
// folder. A listed file is read only when it resolves inside that folder.
#include <cstdlib>

#include "mhl/verify.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  namespace fs = std::filesystem;
  const auto top = fuzz::fresh_dir("verify");
  const auto base_dir = top / "base";
  fuzz::put_file(base_dir / "a.mov", "abc");
  fuzz::put_file(base_dir / "Clips/b.mov", "hello");
  fuzz::put_file(top / "outside.txt", "abc");
  fs::create_symlink("../outside.txt", base_dir / "link.mov");
  const auto list = top / "list.mhl";
  fuzz::put_file(list, fuzz::as_text(data, size));
  auto r = mhl::verify_mhl_file(list, base_dir);
  if (!r) return 0;
  // Whatever was hashed (passed or failed) must lie inside the base folder.
  const auto inside = fs::weakly_canonical(base_dir);
  for (const auto& f : r->file_results) {
    if (f.status != mhl::MhlFileStatus::Pass && f.status != mhl::MhlFileStatus::Fail) continue;
    std::error_code ec;
    const auto where = fs::weakly_canonical(base_dir / f.file_path, ec);
    const auto rel = where.lexically_relative(inside);
    if (ec || rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
