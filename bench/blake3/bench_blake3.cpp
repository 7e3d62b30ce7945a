// BLAKE3 speed on one thread.
//   kestrune_bench_blake3 hash-file FILE
//     maps FILE, hashes it once and prints the hex hash: timed from outside as a whole process, the
//     same way as b3sum, so both pay for starting up and faulting the file in.
//   kestrune_bench_blake3 hash FILE [ROUNDS]
//     prints "hash SECONDS HEX": the best of ROUNDS in-process runs over the pre-faulted mapping.
//   kestrune_bench_blake3 trellane FILE [ROUNDS]
//     prints "hash S", "outboard S" and "decode S": best in-process times of plain hashing, computing
//     the outboard, and decoding with verification the whole verified stream (made once, untimed).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/blake3/blake3.h"
#include "trellane/outboard.h"
#include "trellane/verified_decoder.h"
#include "trellane/verified_encoder.h"

namespace {

std::span<const std::uint8_t> map_file(const char* path, bool populate) {
  int fd = open(path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(path);
    std::exit(1);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  close(fd);
  return {static_cast<const std::uint8_t*>(map), size};
}

void print_hex(const platform::blake3::Digest& d) {
  for (auto b : d) std::printf("%02x", b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s hash-file|hash FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "hash-file") == 0) {
    print_hex(platform::blake3::hash(map_file(argv[2], false)));
    std::printf("\n");
    return 0;
  }
  if (std::strcmp(argv[1], "hash") == 0) {
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    auto data = map_file(argv[2], true);
    double best = 1e30;
    platform::blake3::Digest d{};
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      d = platform::blake3::hash(data);
      auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("hash %.6f ", best);
    print_hex(d);
    std::printf("\n");
    return 0;
  }
  if (std::strcmp(argv[1], "trellane") == 0) {
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    auto data = map_file(argv[2], true);
    auto best_of = [&](auto&& f) {
      double best = 1e30;
      for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
      }
      return best;
    };
    platform::blake3::Digest plain{};
    const double hash_s = best_of([&] { plain = platform::blake3::hash(data); });
    trellane::ComputedOutboard ob;
    const double outboard_s = best_of([&] { ob = trellane::compute_outboard(data); });
    if (ob.root != plain) {
      std::fprintf(stderr, "outboard root differs from the plain hash\n");
      return 1;
    }
    auto stream = trellane::encode_ranges(data, ob.outboard, ob.root, trellane::ChunkRangeSet::all());
    if (!stream) {
      std::fprintf(stderr, "encoding failed: %s\n", stream.error().message().c_str());
      return 1;
    }
    // A receiver reads into buffers of its own; place the stream so that the items after the 8-byte
    // size start on cache-line boundaries, as they would in a receive buffer.
    std::vector<std::uint8_t> storage(stream->size() + 128);
    auto* base = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 + 56;
    std::memcpy(base, stream->data(), stream->size());
    const std::span<const std::uint8_t> received(base, stream->size());
    std::uint64_t verified = 0;
    const double decode_s = best_of([&] {
      verified = 0;
      auto got = trellane::decode_ranges(received, ob.root, trellane::ChunkRangeSet::all(),
                                         [&](std::uint64_t, std::span<const std::uint8_t> b) { verified += b.size(); });
      if (!got) std::abort();
    });
    if (verified != data.size()) {
      std::fprintf(stderr, "decode verified %llu of %zu bytes\n", static_cast<unsigned long long>(verified), data.size());
      return 1;
    }
    std::printf("hash %.6f\noutboard %.6f\ndecode %.6f\n", hash_s, outboard_s, decode_s);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
