// Upload benchmark: a file through launch_cloud_upload into a local moto_server, against, in
// the same run, curl sending the same 8 MiB parts one by one (cut beforehand, `curl -T` with
// the uploadId, then Complete) and curl's single PUT of the whole file. Also the resident
// memory an upload adds, for 256 MiB and for the full size: it must not grow with the file.
//   scripts/bench upload [--size-mib 1024]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support.hpp"

#include "base/log.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using bench::Clock;
using bench::die;
using bench::seconds_since;

namespace {

// Collects the command's standard output to its end before pclose reaps the child, so a long reply
// cannot leave the child stuck on a full pipe. A non-zero status goes to die; curl called with -f
// returns one for an HTTP error, so a refused request is not timed as a quick one.
std::string run(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) die("command failed: " + cmd + "\n" + out);
  }
  return out;
}

// Holds nothing: reads and writes fail, removal succeeds. The benchmark passes the credentials
// inside the provider itself, serialized together with the endpoint.
class NoStore : public platform::CredentialStore {
public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

// Resident memory in KiB, or 0 if the line is absent. substr(6) drops the six characters of the
// label; stol then skips the blanks and stops at the unit.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Writes one 1 MiB pseudo-random block again and again, cutting the last write to what is left:
// 2.5 MiB goes out as 1, 1 and 0.5. The fixed seed gives the same bytes on every run.
void make_file(const fs::path& p, std::int64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : block) {
    // A xorshift step; the state must start non-zero, because zero would only ever produce zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size()))
    out.write(block.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t size_mib = 1024;
  // Stops one short of the end so that argv[i + 1] exists. Other arguments are ignored, and a
  // repeated option takes its last value.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--size-mib") size_mib = std::stoll(argv[i + 1]);
  base::log::set_source_level("holvex_lib", spdlog::level::warn);
  for (const char* s : {"holvex_lib::cloud::upload", "holvex_lib::cloud::engine", "holvex_lib::cloud::db",
                        "holvex_lib::db::migrations"})
    base::log::set_source_level(s, spdlog::level::warn);

  const fs::path dir = fs::temp_directory_path() / fmt::format("holvex-bench-upload-{}", ::getpid());
  fs::create_directories(dir);
  // Ports 20000 to 39999, picked by process id so that runs side by side seldom meet: pid 54321
  // gives 34321.
  const int port = 20000 + ::getpid() % 20000;
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
  const pid_t moto = fork();
  if (moto == 0) {
    execlp("moto_server", "moto_server", "-H", "127.0.0.1", "-p", std::to_string(port).c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit ends the child without running the exit handlers or
    // flushing the stdio buffers it inherited from the parent.
    _exit(127);
  }
  const auto stop_moto = [&] {
    ::kill(moto, SIGTERM);
    fs::remove_all(dir);
  };
  // Up to 300 tries, 100 ms apart. There is no -f here, so any HTTP answer counts as the server
  // being up; if none comes, creating the bucket below fails and ends the run.
  for (int i = 0; i < 300 && std::system(fmt::format("curl -s -o /dev/null {}", endpoint).c_str()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run(fmt::format("curl -sf -X PUT {}/bench", endpoint));

  auto db = *db::Database::open(dir / "holvex.db");
  crypto::FieldKey key{};
  NoStore store;
  cloud::CloudProvider provider{"bench", "bench", "MinIO",
                                cloud::serialize_cloud_credentials({"AK", "SK", "us-east-1", endpoint, true}), "bench", "",
                                "t", "t"};
  (void)cloud::insert_cloud_provider(*db, {key, store}, provider);
  auto engine = cloud::new_cloud_engine(db, key, std::make_shared<NoStore>());

  // Uploads one file and returns the seconds taken and the MiB by which resident memory rose at
  // its peak. The baseline is read before the launch, so what the launch itself allocates counts
  // too.
  const auto upload_once = [&](const fs::path& file, const std::string& object) {
    const long before = rss_kib();
    long peak = before;
    const auto t0 = Clock::now();
    auto r = cloud::launch_cloud_upload(*engine, provider, file.string(), object, std::nullopt, std::nullopt, nullptr);
    if (!r) die(r.error().message());
    std::atomic<bool> done = false;
    // Only this thread writes peak while it runs, and the main thread reads it after join, so peak
    // needs no lock; done is atomic because both threads use it at once.
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    engine->wait_idle();
    // Read before the sampler is stopped, as join can wait out a 20 ms sleep that is no part of
    // the upload.
    const double s = seconds_since(t0);
    done = true;
    sampler.join();
    // A successful launch does not show how the upload ended; the stored row does.
    auto row = *db->with([&](db::Connection& c) { return cloud::find_cloud_upload(c, r->id); });
    if (!row || row->status != "completed") die("the upload did not complete");
    return std::pair{s, (peak - before) / 1024.0};
  };

  const fs::path small = dir / "small.bin";
  // The small file goes first, so memory kept from the larger upload cannot raise its baseline.
  make_file(small, 256LL << 20);
  const auto [small_s, small_rss] = upload_once(small, "small.bin");
  fs::remove(small);

  const fs::path file = dir / "clip.bin";
  make_file(file, size_mib << 20);
  const auto [holvex_s, big_rss] = upload_once(file, "holvex.bin");

  // curl, part by part, with the parts cut beforehand (not timed).
  const fs::path parts = dir / "parts";
  fs::create_directories(parts);
  // Five-digit numeric suffixes make name order the same as part order: p00000, p00001 and so on.
  // 1024 MiB gives 128 pieces of 8 MiB.
  run(fmt::format("split -b 8388608 -d -a 5 '{}' '{}/p'", file.string(), parts.string()));
  std::vector<fs::path> pieces;
  for (const auto& e : fs::directory_iterator(parts)) pieces.push_back(e.path());
  // directory_iterator promises no order; after sorting, piece i is part i + 1.
  std::sort(pieces.begin(), pieces.end());
  auto t0 = Clock::now();
  const std::string created = run(fmt::format("curl -sf -X POST '{}/bench/curl-parts.bin?uploads='", endpoint));
  std::smatch m;
  if (!std::regex_search(created, m, std::regex("<UploadId>([^<]+)</UploadId>"))) die("no upload id: " + created);
  const std::string upload_id = m[1];
  std::string complete = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // -D - sends the response headers to standard output, where run picks them up, while the body
    // is dropped. Part numbers start at 1.
    const std::string headers = run(fmt::format("curl -sf -D - -o /dev/null -T '{}' '{}/bench/curl-parts.bin?partNumber={}&uploadId={}'",
                                                pieces[i].string(), endpoint, i + 1, upload_id));
    std::smatch e;
    // The capture keeps the quotes, since the ETag goes back in the Complete body as the server
    // gave it.
    if (!std::regex_search(headers, e, std::regex("[Ee][Tt]ag: *(\"[^\"]+\")"))) die("no ETag: " + headers);
    complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, e[1].str());
  }
  complete += "</CompleteMultipartUpload>";
  const fs::path body = dir / "complete.xml";
  // The temporary stream closes at the end of this statement, so the whole body is on disk before
  // curl reads it.
  std::ofstream(body) << complete;
  run(fmt::format("curl -sf -o /dev/null -X POST -H 'Content-Type: application/xml' --data-binary '@{}' '{}/bench/curl-parts.bin?uploadId={}'", body.string(),
                  endpoint, upload_id));
  const double curl_parts_s = seconds_since(t0);
  fs::remove_all(parts);

  t0 = Clock::now();
  run(fmt::format("curl -sf -o /dev/null -T '{}' '{}/bench/curl-put.bin'", file.string(), endpoint));
  const double curl_put_s = seconds_since(t0);

  std::printf("size_mib %lld\n", static_cast<long long>(size_mib));
  std::printf("holvex_s %.2f\ncurl_parts_s %.2f\ncurl_put_s %.2f\n", holvex_s, curl_parts_s, curl_put_s);
  // Below 1 the engine was faster than curl: 12 s against 10 s prints 1.200.
  std::printf("upload_vs_curl_parts %.3f (target <= 1.2)\n", holvex_s / curl_parts_s);
  std::printf("upload_vs_curl_put %.3f (reported only)\n", holvex_s / curl_put_s);
  std::printf("rss_growth_mib 256MiB %.1f, %lldMiB %.1f (target <= 48 each, within 8 of each other)\n", small_rss,
              static_cast<long long>(size_mib), big_rss);
  stop_moto();
  return 0;
}
