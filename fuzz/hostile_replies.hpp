#pragma once
// Replies no seed of a few kilobytes can be: nested 100 000 deep, and 64 MiB long. A target
// that reads a peer's replies feeds these to its reader once, before its first input
// (libFuzzer keeps its inputs far shorter), so that every run tries them too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scratch.hpp"

namespace holvex::fuzz {

inline constexpr std::size_t kHostileDepth = 100000;
inline constexpr std::size_t kHostileBytes = std::size_t{64} << 20;

// 100 000 nested arrays, 100 000 nested objects, one JSON text of 64 MiB (a string) and
// 64 MiB that are no JSON at all.
template <class F>
void with_hostile_json_replies(F&& read) {
  read(std::string(kHostileDepth, '[') + std::string(kHostileDepth, ']'));
  std::string objects;
  objects.reserve(kHostileDepth * 6 + 1);
  for (std::size_t i = 0; i < kHostileDepth; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(kHostileDepth, '}');
  read(objects);
  read("[\"" + std::string(kHostileBytes, 'x') + "\"]");
  read(std::string(kHostileBytes, 'x'));
}

// 100 000 nested elements, and a listing of 64 MiB.
template <class F>
void with_hostile_xml_replies(F&& read) {
  std::string deep;
  deep.reserve(kHostileDepth * 7);
  for (std::size_t i = 0; i < kHostileDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i < kHostileDepth; ++i) deep += "</a>";
  read(deep);
  std::string big = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
  const std::string entry = "<Contents><Key>day1/A001C001.mov</Key><Size>1</Size></Contents>";
  while (big.size() < kHostileBytes) big += entry;
  read(big + "</ListBucketResult>");
}

}  // namespace holvex::fuzz

// The two entry points of a target whose reader `feed(std::string_view)` takes replies: the
// hostile ones of `with_hostile` first, then libFuzzer's inputs.
#define HOLVEX_FUZZ_REPLY_READER(feed, with_hostile)                                       \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                     \
    holvex::fuzz::with_hostile([](const std::string& reply) { feed(reply); });             \
    return 0;                                                                              \
  }                                                                                        \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {      \
    feed(holvex::fuzz::as_text(data, size));                                               \
    return 0;                                                                              \
  }
