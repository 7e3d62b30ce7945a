// Relay frame codec speed on one thread, in-process.
//   kestrune_bench_relay [SECONDS_PER_GROUP]
// Prints one line per figure, "name OPS_PER_SECOND":
//   decode-N   decode_relay_frame of a RelayToClientDatagram frame with N content bytes from one known
//              peer (one key-cache hit and a slice of the message)
//   encode-N   encode_client_frame of a ClientToRelayDatagram with N content bytes
//   copy-N     the anchor: the same N bytes copied into a new buffer (the copy a slice avoids)
//   key-hit    KeyCache::key_from_slice of a cached key
//   key-check  PublicKey::try_from_slice of the same bytes (the full validation a hit saves)
// The operations of a group take turns for SECONDS_PER_GROUP (default 2); each figure is its best round.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvane/secret_key.h"
#include "corvane_relay/key_cache.h"
#include "corvane_relay/protos/relay_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane_relay;

// Keeps the optimizer from dropping a result.
template <class T>
void keep(T&& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

// Operations per second of `op` over about `seconds`.
double rate(double seconds, const std::function<void()>& op) {
  std::size_t n = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 256; ++i) op();
    n += 256;
    now = Clock::now();
  } while (now < until);
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

// The best rate of each operation over ten rounds in which they take turns, so that a change in the
// machine's load meets them alike.
std::vector<double> best_rates(double seconds, const std::vector<std::function<void()>>& ops) {
  std::vector<double> best(ops.size(), 0);
  for (int round = 0; round < 10; ++round) {
    for (std::size_t i = 0; i < ops.size(); ++i) best[i] = std::max(best[i], rate(seconds / 10 / ops.size(), ops[i]));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const auto peer = corvane::SecretKey::generate().public_key();
  const KeyCache keys(KeyCache::kConnectionCapacity);
  for (std::size_t size : {std::size_t{1200}, std::size_t{65000}}) {
    std::vector<std::uint8_t> frame{6};
    frame.insert(frame.end(), peer.as_bytes().begin(), peer.as_bytes().end());
    frame.push_back(2);
    frame.resize(frame.size() + size, 0x5a);
    const platform::codec::SharedBytes message(frame);
    const std::span<const std::uint8_t> contents(frame.data() + 34, size);
    const protos::ClientToRelayMessage msg{protos::ClientToRelayMessage::Datagrams{
        peer, protos::Datagrams{2, std::nullopt, platform::codec::SharedBytes::copy_from(contents)}}};
    const auto r = best_rates(seconds, {
                                           [&] {
                                             auto d = protos::decode_relay_frame(message, protos::RelayProtocolVersion::V2, keys);
                                             if (!d) std::abort();
                                             keep(d);
                                           },
                                           [&] {
                                             auto out = protos::encode_client_frame(msg);
                                             keep(out);
                                           },
                                           [&] {
                                             std::vector<std::uint8_t> out(contents.begin(), contents.end());
                                             keep(out);
                                           },
                                       });
    std::printf("decode-%zu %.0f\nencode-%zu %.0f\ncopy-%zu %.0f\n", size, r[0], size, r[1], size, r[2]);
  }
  const std::vector<std::uint8_t> key_bytes(peer.as_bytes().begin(), peer.as_bytes().end());
  const auto k = best_rates(seconds, {
                                         [&] {
                                           auto key = keys.key_from_slice(key_bytes);
                                           keep(key);
                                         },
                                         [&] {
                                           auto key = corvane::PublicKey::try_from_slice(key_bytes);
                                           keep(key);
                                         },
                                     });
  std::printf("key-hit %.0f\nkey-check %.0f\n", k[0], k[1]);
  return 0;
}
