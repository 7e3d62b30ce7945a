// The bulk-stream protocol the QUIC, socket and endpoint benchmarks speak, so that their figures differ only by
// the stack under it: the client opens a stream and writes the count of bytes it wants as 8 native-order bytes,
// the server answers with that many bytes in 1 MiB writes (shared, not copied) and finishes the stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/join_handle.h"
#include "platform/error/error.h"
#include "platform/quic/driver/recv_stream.h"
#include "platform/quic/driver/send_stream.h"

namespace bench {

inline boost::asio::awaitable<void> serve_stream(platform::quic::driver::SendStream send,
                                                 platform::quic::driver::RecvStream recv) {
  auto rd = recv.read_to_end(8);
  auto req = co_await std::move(rd);
  if (!req || req->size() != 8) co_return;
  std::uint64_t left = 0;
  std::memcpy(&left, req->data(), 8);
  // Handed to the stream without a copy, the way the provider writes the store's buffers. One block serves
  // every stream of the process: a block per stream would make thousands of concurrent requests cost
  // gigabytes of memset, which the silent-getters figure would then measure instead of the driver.
  static const auto block = std::make_shared<const platform::quic::Bytes>(1 << 20, 0x5a);
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block->size()));
    auto wr = send.write_all_shared(block, std::span(*block).first(n));
    if (!co_await std::move(wr)) co_return;
    left -= n;
  }
  (void)send.finish();
  auto st = send.stopped();
  co_await std::move(st);
}

// Serves one connection's streams until it closes; `Conn` is any connection with `accept_bi`.
template <typename Conn>
boost::asio::awaitable<void> serve_connection(Conn conn) {
  for (;;) {
    auto ab = conn.accept_bi();
    auto streams = co_await std::move(ab);
    if (!streams) break;
    platform::async::spawn(serve_stream(std::move(streams->first), std::move(streams->second)));
  }
}

// Fetches `bytes` on a new stream of `conn`; returns the bytes received, or why it stopped.
template <typename Conn>
boost::asio::awaitable<platform::error::Result<std::uint64_t, std::string>> fetch(Conn conn, std::uint64_t bytes) {
  auto ob = conn.open_bi();
  auto streams = co_await std::move(ob);
  if (!streams) co_return tl::unexpected(streams.error().message());
  platform::quic::Bytes req(8);
  std::memcpy(req.data(), &bytes, 8);
  auto wr = streams->first.write_all(req);
  co_await std::move(wr);
  (void)streams->first.finish();
  // Read into one buffer reused for every read, the way the requester's byte source reads. Left
  // uninitialised so that a fetch which never receives anything touches none of its pages.
  std::uint64_t got = 0;
  constexpr std::size_t kBuffer = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBuffer);
  for (;;) {
    auto rd = streams->second.read(std::span(buffer.get(), kBuffer));
    auto n = co_await std::move(rd);
    if (!n) co_return tl::unexpected(n.error().message());
    if (!*n) break;
    got += **n;
  }
  co_return got;
}

// Takes a joined fetch's result: adds the bytes it received to `got`, or says in `failure` why it
// stopped (the join failing or the fetch itself).
template <typename Joined>
void take_fetch_result(const Joined& joined, std::uint64_t& got, std::string& failure) {
  if (!joined) {
    failure = joined.error().message();
  } else if (!*joined) {
    failure = joined->error();
  } else {
    got += **joined;
  }
}

// Reads a leading "--workers N" (the runtime's worker threads) into `workers` and drops it from the
// arguments.
inline void take_workers_flag(int& argc, char**& argv, std::size_t& workers) {
  if (argc > 2 && std::string(argv[1]) == "--workers") {
    workers = std::stoul(argv[2]);
    argv += 2;
    argc -= 2;
  }
}

}  // namespace bench
