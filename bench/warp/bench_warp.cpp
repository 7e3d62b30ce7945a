// The warp benchmark's program, timed from outside as a whole process by bench/warp/run:
//   kestrune_bench_warp chunk FILE       cut FILE with the stream chunker, print the chunk count
//   kestrune_bench_warp run FILE         warp_run on FILE (HOME decides the store), print the peak
//                                        resident memory above the program's start, in KiB
//   kestrune_bench_warp text FILE MIB    write MIB MiB of seeded text (byte entropy near 4 bits)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/warp.h"
#include "platform/fastcdc/stream_chunker.h"

namespace {

long peak_rss_kib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int chunk(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::perror(path), 1;
  platform::fastcdc::StreamChunker chunker(
      [fd](std::span<std::uint8_t> out) -> platform::error::Result<std::size_t> {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0) return tl::unexpected(platform::error::Error(std::strerror(errno)));
        return static_cast<std::size_t>(n);
      });
  std::size_t count = 0;
  for (;;) {
    auto c = chunker.next();
    if (!c) return std::fprintf(stderr, "%s\n", c.error().message().c_str()), 1;
    if (!*c) break;
    ++count;
  }
  std::printf("%zu\n", count);
  return 0;
}

int run(const char* path) {
  const long start = peak_rss_kib();
  core::warp_run(path);
  std::printf("%ld\n", peak_rss_kib() - start);
  return 0;
}

int text(const char* path, long mib) {
  static const char* const kWords[] = {"the ", "chunk ", "store ", "keeps ", "what ", "a ", "device ", "sends ",
                                       "and ", "receives, ", "cut ", "by ", "content.\n", "Warp ", "counts ", "bytes "};
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return std::perror(path), 1;
  std::mt19937_64 rng(93);
  std::string buf;
  const std::size_t total = static_cast<std::size_t>(mib) << 20;
  std::size_t written = 0;
  while (written < total) {
    buf.clear();
    while (buf.size() < (1u << 20)) buf += kWords[rng() % 16];
    const std::size_t n = std::min(buf.size(), total - written);
    if (std::fwrite(buf.data(), 1, n, f) != n) return std::perror(path), 1;
    written += n;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "chunk" && argc == 3) return chunk(argv[2]);
  if (mode == "run" && argc == 3) return run(argv[2]);
  if (mode == "text" && argc == 4) return text(argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: kestrune_bench_warp chunk FILE | run FILE | text FILE MIB\n");
  return 2;
}
