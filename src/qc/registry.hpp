#pragma once
// The QC service: the built-in and added profiles and the latest result of each clip
// since start or the last clear, in memory only. One plain mutex; no run holds it while
// its checks work.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qc/records.hpp"

namespace holvex::qc {

struct QcRegistryData {
  std::vector<QcProfile> builtin_profiles;
  std::vector<QcProfile> custom_profiles;  // in the order they were added; ids unchecked
  // Keyed by card id, ":" and clip id.
  std::map<std::string, QcResult, std::less<>> results;
};

class QcRegistry {
public:
  static constexpr const char* service_name = "QcRegistry";

  // The built-in profiles and no results.
  QcRegistry();

  // Runs fn(QcRegistryData&) under the registry's lock.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<QcRegistryData&>())) {
    std::lock_guard lock(mu_);
    return fn(data_);
  }

private:
  std::mutex mu_;
  QcRegistryData data_;
};

// The operations below run under the lock their caller holds (QcRegistry::with).

std::string qc_result_key(std::string_view card_id, std::string_view clip_id);
// The first built-in profile with that id, else the first added one.
std::optional<QcProfile> find_qc_profile(const QcRegistryData& r, std::string_view profile_id);
std::optional<QcResult> find_qc_result(const QcRegistryData& r, std::string_view card_id, std::string_view clip_id);
void store_qc_result(QcRegistryData& r, std::string_view card_id, std::string_view clip_id, QcResult result);
// Built-in profiles first, then the added ones.
std::vector<QcProfile> list_qc_profiles(const QcRegistryData& r);

}  // namespace holvex::qc
