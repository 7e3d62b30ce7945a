/*
 * Provides the default bias for each kind of transport and the debug texts of the path selector
 * and its parts. The selector's text is built from the inside out: each map entry uses the texts
 * of its kind and its bias, and the bias prints its 128-bit number through a decimal converter of
 * its own.
 */
#include "corvane/socket/remote_map/path_selector.h"

#include <algorithm>

#include "platform/text/debug_text.h"

namespace corvane::socket::remote_map {

std::string TransportKind::debug() const {
  switch (tag) {
    case Tag::IpV4: return "IpV4";
    case Tag::IpV6: return "IpV6";
    case Tag::Relay: return "Relay";
    case Tag::Custom: return "Custom(" + std::to_string(custom_id) + ")";
  }
  return "?";
}

std::string int128_text(__int128 v) {
  // The digit loop yields nothing for zero.
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Adding 1 before negating keeps the most negative value from overflowing: -5 becomes -4, then
  // 4, and the final 1 gives 5.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  // Digits come out lowest first, so the sign goes last and the reversal puts it in front: -120 is
  // collected as "021-".
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string TransportBias::debug() const {
  return platform::text::DebugStruct("TransportBias")
      .field("transport_type", transport_type == TransportType::Primary ? "Primary" : "Backup")
      .field("rtt_bias", int128_text(rtt_bias))
      .finish();
}

TransportBiases default_transport_biases() {
  TransportBiases b;
  b.emplace(TransportKind::ipv4(), TransportBias{0, TransportType::Primary});
  b.emplace(TransportKind::ipv6(), TransportBias{-3'000'000, TransportType::Primary});
  b.emplace(TransportKind::relay(), TransportBias{0, TransportType::Backup});
  return b;
}

std::string BiasedRttPathSelector::debug() const {
  platform::text::DebugMap m;
  for (const auto& [kind, bias] : *biases_) m.entry(kind.debug(), bias.debug());
  return platform::text::DebugStruct("BiasedRttPathSelector").field("biases", m.finish()).finish();
}

}  // namespace corvane::socket::remote_map
