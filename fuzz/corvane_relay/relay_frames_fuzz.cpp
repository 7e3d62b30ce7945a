// Frames from a relay, an outside party: decoding never crashes or reads out of bounds in either
// protocol version, accepted datagram contents lie inside the message, and the handshake's payload
// decoders (challenge, denial reason) take any bytes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvane_relay/protos/handshake.h"
#include "corvane_relay/protos/relay_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_relay::protos;
  static const corvane_relay::KeyCache keys(corvane_relay::KeyCache::kConnectionCapacity);
  const platform::codec::SharedBytes message(std::vector<std::uint8_t>(data, data + size));
  for (auto version : {RelayProtocolVersion::V1, RelayProtocolVersion::V2}) {
    auto r = decode_relay_frame(message, version, keys);
    if (!r) continue;
    if (const auto* d = std::get_if<RelayMessage::Datagrams>(&r->value)) {
      const auto& c = d->datagrams.contents;
      if (c.size() > message.size() || (c.size() > 0 && (c.data() < message.data() ||
                                                         c.data() + c.size() > message.data() + message.size()))) {
        std::abort();
      }
      if (d->datagrams.ecn > 3 || (d->datagrams.segment_size && *d->datagrams.segment_size == 0)) std::abort();
    }
  }
  const std::span<const std::uint8_t> payload(data, size);
  if (decode_server_challenge(payload) && size < kChallengeSize) std::abort();
  if (auto reason = decode_server_denies_auth(payload); reason && reason->size() >= size) std::abort();
  return 0;
}
