/*
 * Checks the hash against three references: the published test vectors, the b3sum program when it
 * is installed, and its own pieces recombined by hand. The backend in use is a setting outside the
 * tests, so each test that switches it saves the active one first and puts it back at the end.
 * Inputs are generated from a fixed pattern or a fixed seed, which makes a failure repeatable from
 * the length shown in the trace.
 */
#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/blake3/hasher.h"

namespace platform::blake3 {
namespace {

// Emits the high four bits before the low four, two lowercase digits per byte: 0xaf becomes "af".
// The published vectors and b3sum use the same form, so plain string comparison works.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The input pattern the published vectors are defined on. Its period of 251 does not divide the
// chunk length, so neighbouring chunks differ: byte 0 is 0, but byte 1024 is 1024 % 251 = 20.
std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// The same length and seed give the same bytes on every run; each draw contributes its low 8 bits.
std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(len);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Runs the test body once per backend the CPU supports, restoring the default afterwards.
class EveryBackend : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Saved before switching, because TearDown() restores from it even when the assertion on the
    // next line ends the set-up early.
    saved_ = active_backend();
    ASSERT_TRUE(use_backend(GetParam()));
  }
  void TearDown() override { use_backend(saved_); }
  Backend saved_{};
};

// Finalizing takes the hasher by const reference, so one hasher can be read several times and at
// different offsets. The seek counts output bytes, not hex digits.
std::string xof_hex(const Hasher& h, std::size_t len, std::uint64_t seek = 0) {
  std::vector<std::uint8_t> out(len);
  h.finalize_xof(out, seek);
  return hex(out);
}

void check_published_vectors();

TEST(Blake3Vectors, MatchEveryPublishedVectorInAllModesOnEveryBackend) {
  const Backend saved = active_backend();
  for (Backend b : available_backends()) {
    SCOPED_TRACE(std::string("backend ") + std::string(backend_name(b)));
    ASSERT_TRUE(use_backend(b));
    check_published_vectors();
  }
  use_backend(saved);
}

// A void function, as the ASSERT macros require. A failed ASSERT returns from here only, and the
// caller goes on with the next backend.
void check_published_vectors() {
  std::error_code ec;
  // The vectors are expected beside the test binary, so the working directory does not matter.
  // With an error code passed, a failed lookup yields an empty path instead of throwing, and the
  // open is checked next.
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  std::ifstream in(exe_dir / "test_vectors.json");
  ASSERT_TRUE(in) << "test vectors not found";
  auto doc = nlohmann::json::parse(in);
  const std::string key_text = doc["key"];
  Key key;
  // The key is copied byte for byte from its text, so the sizes must agree first or the copy would
  // overrun the fixed-size key.
  ASSERT_EQ(key_text.size(), key.size());
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context = doc["context_string"];
  // Guards against a cut-down vector file, with which the loop would pass after checking little or
  // nothing.
  ASSERT_GE(doc["cases"].size(), 30u);
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    SCOPED_TRACE("input_len " + std::to_string(len));
    const auto input = vector_input(len);
    const std::string want_hash = c["hash"], want_keyed = c["keyed_hash"], want_derive = c["derive_key"];
    const std::size_t xof_len = want_hash.size() / 2;

    // The vectors hold extended output. Its first 32 bytes, 64 hex digits, are the ordinary digest
    // that the one-shot functions return.
    EXPECT_EQ(hex(hash(input)), want_hash.substr(0, 64));
    EXPECT_EQ(hex(keyed_hash(key, input)), want_keyed.substr(0, 64));
    EXPECT_EQ(hex(derive_key(context, input)), want_derive.substr(0, 64));

    Hasher plain, keyed = Hasher::new_keyed(key), derive = Hasher::new_derive_key(context);
    plain.update(input);
    keyed.update(input);
    derive.update(input);
    EXPECT_EQ(xof_hex(plain, xof_len), want_hash);
    EXPECT_EQ(xof_hex(keyed, xof_len), want_keyed);
    EXPECT_EQ(xof_hex(derive, xof_len), want_derive);
    // Reading the extended output from an offset gives the same bytes.
    EXPECT_EQ(xof_hex(plain, xof_len - 67, 67), want_hash.substr(2 * 67));

    // Splitting the input differently changes nothing.
    Hasher split;
    // Pieces of 1, 4, 13, 40, 121 and so on cut the input at 1, 5, 18, 58 and 179, off the block
    // and chunk boundaries. For empty input the loop makes no update at all.
    std::size_t pos = 0, step = 1;
    while (pos < len) {
      std::size_t take = std::min(step, len - pos);
      split.update({input.data() + pos, take});
      pos += take;
      step = step * 3 + 1;
    }
    EXPECT_EQ(xof_hex(split, xof_len), want_hash);
    // After reset() the used hasher must behave like a new one, with nothing left from the split
    // input.
    split.reset();
    split.update(input);
    EXPECT_EQ(hex(split.finalize()), want_hash.substr(0, 64));
  }
}

// The value of a subtree of input [a, b) (chunk-aligned a), hashed from scratch by the left-balanced
// split, so that subtree_chaining_value and parent_cv are checked against the plain hash.
Digest by_split(const std::vector<std::uint8_t>& data, std::size_t a, std::size_t b, bool root) {
  // Rounds up, so 1025 bytes make two chunks. Empty input gives 0 and takes the single-chunk path
  // below.
  const std::size_t chunks = (b - a + kChunkLen - 1) / kChunkLen;
  if (chunks <= 1) return subtree_chaining_value({data.data() + a, b - a}, a / kChunkLen, root);
  // Finds the largest power of two strictly below the chunk count: 3 chunks split 2 + 1, 4 split 2
  // + 2, and 5 split 4 + 1. The left side is therefore a full tree.
  std::size_t left = 1;
  while (left * 2 < chunks) left *= 2;
  const std::size_t mid = a + left * kChunkLen;
  // Only the topmost node may carry the root flag, as it changes the result; both halves are
  // computed as inner nodes.
  return parent_cv(by_split(data, a, mid, false), by_split(data, mid, b, false), root);
}

TEST_P(EveryBackend, SubtreesAndParentsComposeToThePlainHash) {
  // The lengths sit on and beside powers of two, where the shape of the tree changes, with a few
  // uneven sizes between them.
  for (std::size_t len : {1ul, 1023ul, 1024ul, 1025ul, 2048ul, 3073ul, 16384ul, 16385ul, 65536ul, 100000ul,
                          262144ul, 262145ul, 300000ul, 1048576ul + 17}) {
    SCOPED_TRACE("len " + std::to_string(len));
    const auto data = random_bytes(len, static_cast<std::uint32_t>(len));
    const Digest want = hash(data);
    // The whole input as one subtree starting at chunk 0 and marked as root is the same thing as
    // the plain hash.
    EXPECT_EQ(subtree_chaining_value(data, 0, true), want);
    EXPECT_EQ(by_split(data, 0, len, true), want);
  }
  EXPECT_EQ(hex(subtree_chaining_value({}, 0, true)),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_P(EveryBackend, BatchedSubtreeValuesEqualOneByOne) {
  // That is 84920 bytes, or 83 chunks with the last one short, so every subtree size tried here
  // ends in a partial subtree.
  const auto data = random_bytes(5 * 16384 + 3000, 7);
  for (unsigned log2 : {0u, 1u, 4u, 8u, 9u}) {
    SCOPED_TRACE("log2 " + std::to_string(log2));
    const std::size_t span_bytes = kChunkLen << log2;
    // A chunk's position enters its hash, so the same bytes are also tried far from zero. The
    // start counts subtrees; shifting it by log2 turns it into a chunk number.
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
      const std::size_t count = (data.size() + span_bytes - 1) / span_bytes;
      std::vector<Digest> got(count);
      subtree_chaining_values(data, start << log2, log2, got);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t a = i * span_bytes, len = std::min(span_bytes, data.size() - a);
        // Subtree i begins i * 2^log2 chunks after the start: with log2 4 and start 0, subtree 5
        // is at chunk 80 and covers the last 3000 bytes.
        EXPECT_EQ(got[i], subtree_chaining_value({data.data() + a, len}, (start << log2) + i * (1u << log2), false))
            << "subtree " << i;
      }
      if (log2 <= 8) {
        // The whole subtrees again, gathered from their addresses.
        const std::size_t whole = data.size() / span_bytes;
        std::vector<const std::uint8_t*> starts;
        for (std::size_t i = 0; i < whole; ++i) starts.push_back(data.data() + i * span_bytes);
        std::vector<Digest> gathered(whole);
        subtree_chaining_values_at(starts, start << log2, log2, gathered);
        for (std::size_t i = 0; i < whole; ++i) EXPECT_EQ(gathered[i], got[i]) << "gathered subtree " << i;
      }
    }
  }
}

std::string backend_label(const ::testing::TestParamInfo<Backend>& info) {
  std::string name(backend_name(info.param));
  // GoogleTest accepts only letters, digits and underscores in parameter names, so dots have to
  // go.
  std::erase(name, '.');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Backends, EveryBackend, ::testing::ValuesIn(available_backends()), backend_label);

TEST(Blake3Backends, AllAvailableBackendsAgreeOnLargeRandomInput) {
  const auto data = random_bytes(4 * 1048576 + 5555, 99);
  const Backend saved = active_backend();
  std::vector<Digest> results;
  for (Backend b : available_backends()) {
    ASSERT_TRUE(use_backend(b));
    results.push_back(hash(data));
  }
  use_backend(saved);
  // Shows agreement only: with a single backend it holds trivially, and correctness rests on the
  // vector tests.
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

// Debian's b3sum, an implementation we did not write, is the oracle for sizes around the boundaries
// where chunk, batch and tree shapes change.
TEST(Blake3Oracle, MatchesB3sumOnRandomFilesOfAwkwardSizes) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  // Other test processes share the temporary directory: the name is this process's own.
  const std::string path = ::testing::TempDir() + "blake3_oracle_input_" + std::to_string(getpid());
  for (std::size_t len : {0ul, 1ul, 63ul, 64ul, 65ul, 1023ul, 1025ul, 16383ul, 16385ul, 262143ul, 262145ul,
                          1048575ul, 3 * 1048576ul + 12345}) {
    SCOPED_TRACE("len " + std::to_string(len));
    const auto data = random_bytes(len, static_cast<std::uint32_t>(len * 31 + 1));
    {
      // The inner block closes the file, which flushes it, before b3sum opens it by name.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::string cmd = "b3sum --no-names '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    ASSERT_EQ(pclose(p), 0);
    // The digest is the first 64 characters of the line; the newline after it is dropped.
    EXPECT_EQ(hex(hash(data)), std::string(buf, 64));
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace platform::blake3
