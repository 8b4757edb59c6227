/*
 * Checks that several digests computed in one pass over the data match known values, stay the same
 * however the input is cut, and come out in a fixed order. The in-memory tests go through hash_of,
 * which feeds a MultiHasher and finishes it once. The file tests write into a temporary folder,
 * call hash_file and compare its digests with the system's command-line tools or with hash_of.
 * They also check the progress callback and the error texts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "base/hash.hpp"
#include "support/temp_dir.hpp"

namespace holvex::base {
namespace {

using A = HashAlgorithm;
// Listed in the order in which results come out, so the tests can take index 0 as MD5, 1 as
// SHA-256 and 2 as XXH128.
const std::vector<A> kAll = {A::Md5, A::Sha256, A::Xxh128};

// The standard fixes the sequence mt19937 yields for a seed, so each run hashes the same bytes.
// The cast keeps the low 8 bits of each 32-bit draw, so zero bytes occur too.
std::string random_bytes_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// finish is called on an rvalue, so a hasher serves one input; each call here makes a new one.
std::vector<FileHash> hash_of(std::string_view data, const std::vector<A>& algs = kAll) {
  MultiHasher h(algs);
  h.update(data);
  return std::move(h).finish();
}

// Runs a shell command and returns the first whitespace-separated word it prints.
std::string first_word_of(const std::string& cmd) {
  // A failed popen, or a command that prints nothing, gives an empty string, which then fails the
  // digest comparison instead of passing unnoticed.
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  // The checksum tools print the digest, a blank and then the file name. Cutting at the first
  // blank leaves the digest; with no blank, find_first_of gives npos and the whole text is kept.
  return out.substr(0, out.find_first_of(" \t\n"));
}

TEST(MultiHasherTest, KnownVectors) {
  struct Case {
    std::string input;
    const char* md5;
    const char* sha256;
    const char* xxh128;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "99aa06d3014798d86001c324468d497f"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "06b05ab6733a618578af5f94892f3950"},
  };
  for (const auto& c : cases) {
    const std::vector<FileHash> expected = {{A::Md5, c.md5}, {A::Sha256, c.sha256}, {A::Xxh128, c.xxh128}};
    EXPECT_EQ(hash_of(c.input), expected) << "input '" << c.input << "'";
  }
}

TEST(MultiHasherTest, ResultDoesNotDependOnHowInputIsCut) {
  // The extra 777 bytes are 12 blocks of 64 and 9 bytes more, so the data ends in a partial block.
  const std::string data = random_bytes_text(4 * 1024 * 1024 + 777, 7);
  const auto whole = hash_of(data);
  // MD5 and SHA-256 work on 64-byte blocks, so 63, 64 and 65 fall just short of, on and just past
  // a block; the hasher must carry the remainder between updates.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4095},
                            std::size_t{4 * 1024 * 1024}}) {
    if (piece == 1 && data.size() > 300000) {
      // One-byte feeding over the whole 4 MiB is slow under sanitizers; a prefix shows it.
      const std::string_view prefix(data.data(), 300000);
      MultiHasher h(kAll);
      for (char c : prefix) h.update(std::string_view(&c, 1));
      EXPECT_EQ(std::move(h).finish(), hash_of(prefix)) << "one-byte pieces";
      continue;
    }
    MultiHasher h(kAll);
    // substr shortens the last piece: with 4 MiB pieces the second one holds only 777 bytes.
    for (std::size_t off = 0; off < data.size(); off += piece) h.update(std::string_view(data).substr(off, piece));
    h.update(std::string_view());  // empty updates are harmless
    EXPECT_EQ(std::move(h).finish(), whole) << "pieces of " << piece;
  }
}

TEST(MultiHasherTest, AlgorithmListOrderAndRepeats) {
  struct Case {
    std::vector<A> requested;
    std::vector<A> produced;
  };
  // The request decides which digests are made, not their order, and a repeat counts once. An
  // empty request gives an empty result.
  const Case cases[] = {
      {{}, {}},
      {{A::Xxh128, A::Md5}, {A::Md5, A::Xxh128}},
      {{A::Xxh128, A::Xxh128}, {A::Xxh128}},
      {{A::Sha256, A::Xxh128, A::Md5, A::Sha256}, {A::Md5, A::Sha256, A::Xxh128}},
  };
  for (const auto& c : cases) {
    std::vector<A> got;
    for (const auto& h : hash_of("data", c.requested)) got.push_back(h.algorithm);
    EXPECT_EQ(got, c.produced);
  }
  EXPECT_EQ(hash_algorithm_name(A::Md5), "md5");
  EXPECT_EQ(hash_algorithm_name(A::Sha256), "sha256");
  EXPECT_EQ(hash_algorithm_name(A::Xxh128), "xxh128");
}

TEST(MultiHasherTest, Xxh128KeepsLeadingZeros) {
  // About one digest in 16 starts with the hex digit 0, so 200 inputs should give around 12. The
  // count proves that the length check met digests that need padding.
  int with_leading_zero = 0;
  for (int i = 0; i < 200; ++i) {
    const auto h = hash_of(std::to_string(i), {A::Xxh128});
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].hex.size(), 32u);
    if (h[0].hex[0] == '0') ++with_leading_zero;
  }
  EXPECT_GT(with_leading_zero, 0) << "no sample exercised the padding";
}

TEST(HashFileTest, AgreesWithSystemToolsAndReportsProgress) {
  test::TempDir dir;
  const auto path = dir.path() / "clip.mov";
  const std::string data = random_bytes_text(3 * 1024 * 1024 + 5, 3);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(path, std::ios::binary) << data;

  std::vector<std::uint64_t> progress;
  auto hashes = hash_file(path, kAll, [&](std::uint64_t n) { progress.push_back(n); });
  ASSERT_TRUE(hashes) << hashes.error().message();
  ASSERT_EQ(hashes->size(), 3u);
  const std::string p = path.string();
  EXPECT_EQ((*hashes)[0].hex, first_word_of("md5sum '" + p + "'"));
  EXPECT_EQ((*hashes)[1].hex, first_word_of("sha256sum '" + p + "'"));
  EXPECT_EQ((*hashes)[2].hex, first_word_of("xxhsum -H2 '" + p + "'"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), data.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // 3 MiB and 5 bytes need at least four reads of 1 MiB or less, with one progress call for each.
  EXPECT_GE(progress.size(), 4u) << "reads are at most 1 MiB each";
}

TEST(HashFileTest, EmptyAndMissingFiles) {
  test::TempDir dir;
  const auto empty = dir.path() / "empty.bin";
  std::ofstream(empty, std::ios::binary).close();
  int calls = 0;
  auto hashes = hash_file(empty, kAll, [&](std::uint64_t) { ++calls; });
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, hash_of(""));
  EXPECT_EQ(calls, 0);

  const auto missing = dir.path() / "missing.bin";
  auto err = hash_file(missing, kAll);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "MHL error: Failed to open " + missing.string() + ": No such file or directory");

  // A folder gets past the open and fails at the first read, hence the other message. The system's
  // reason at the end is not compared.
  auto folder = hash_file(dir.path(), kAll);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("MHL error: Read error on " + dir.path().string() + ": "));
}

}  // namespace
}  // namespace holvex::base
