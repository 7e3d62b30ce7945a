#pragma once
// The path selector: the replaceable component that decides which of a remote's paths its
// remote-state actor uses, and the default one, `BiasedRttPathSelector`, which ranks paths by a class
// (`Primary` before `Backup`) and by round-trip time corrected by a per-kind bias.
//
// Least form: the interface with its debug text, the selector's bias table and the default table.
// `select_best_path` comes with the remote state.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace corvane::socket::remote_map {

// The kind of transport a path runs over.
struct TransportKind {
  enum class Tag : std::uint8_t { IpV4, IpV6, Relay, Custom };
  Tag tag = Tag::IpV4;
  std::uint64_t custom_id = 0;  // for Custom only

  static TransportKind ipv4() { return {Tag::IpV4, 0}; }
  static TransportKind ipv6() { return {Tag::IpV6, 0}; }
  static TransportKind relay() { return {Tag::Relay, 0}; }
  static TransportKind custom(std::uint64_t id) { return {Tag::Custom, id}; }

  // "IpV4", "IpV6", "Relay" or "Custom(<id in decimal>)".
  std::string debug() const;
  friend bool operator==(const TransportKind&, const TransportKind&) = default;
};

struct TransportKindHash {
  std::size_t operator()(const TransportKind& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.custom_id * 8 + static_cast<std::uint64_t>(k.tag));
  }
};

// The class of a kind, in rank order.
enum class TransportType : std::uint8_t { Primary = 0, Backup = 1 };

struct TransportBias {
  __int128 rtt_bias = 0;  // nanoseconds added to the measured RTT; negative favours the kind
  TransportType transport_type = TransportType::Primary;

  // "TransportBias { transport_type: Primary, rtt_bias: -3000000 }".
  std::string debug() const;
  friend bool operator==(const TransportBias&, const TransportBias&) = default;
};

using TransportBiases = std::unordered_map<TransportKind, TransportBias, TransportKindHash>;

// IpV4: 0 ns, Primary; IpV6: -3,000,000 ns (IPv6 paths count 3 ms faster), Primary; Relay: 0 ns,
// Backup. No Custom entry (a kind without entry ranks with bias 0 as Primary).
TransportBiases default_transport_biases();

class PathSelector {
 public:
  virtual ~PathSelector() = default;
  virtual std::string debug() const = 0;
};

class BiasedRttPathSelector final : public PathSelector {
 public:
  explicit BiasedRttPathSelector(TransportBiases biases)
      : biases_(std::make_shared<const TransportBiases>(std::move(biases))) {}

  const TransportBiases& biases() const noexcept { return *biases_; }

  // "BiasedRttPathSelector { biases: {IpV4: TransportBias { .. }, ..} }" in the table's order.
  std::string debug() const override;

 private:
  std::shared_ptr<const TransportBiases> biases_;
};

// A signed 128-bit value in decimal.
std::string int128_text(__int128 v);

}  // namespace corvane::socket::remote_map
