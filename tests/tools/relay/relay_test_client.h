#pragma once
// A relay client for the fixture's tests, made of the relay protocol's client pieces over Beast: the
// upgrade (with the version offer, an optional bearer token and the TLS key-export header), the
// handshake and the relay connection. It runs on a thread of its own; what arrives is queued for
// the test to take with a time limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "corvane/secret_key.h"
#include "corvane_relay/protos/relay_message.h"

namespace relay_test {

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_pem;          // the CA the server's certificate is checked against (tls)
  std::string server_name = "relay.test";
  bool tls_max_12 = false;      // offer TLS 1.2 at most
  bool key_export_header = true;  // send the client-auth header when on TLS
  // Replaces the header's value (for a header of another session or a flipped bit); on ws its result
  // (given "") is sent as a header no plain connection may carry.
  std::function<std::string(std::string)> mangle_header;
  std::optional<std::string> token;
  std::string protocols = "corvane-relay-v2, corvane-relay-v1";
  std::string target = "/relay";
  bool start_reading = true;  // false: nothing is read until resume_reading
};

// What the connection yielded: a message, a receive error's text, or its end with the close the
// relay sent (code 1006 when none came).
struct Closed {
  std::uint16_t code = 0;
  std::string reason;
};
using Item = std::variant<corvane_relay::protos::RelayMessage, std::string, Closed>;

class RelayTestClient {
 public:
  // Connects and authenticates; the error's text (upgrade or handshake) when that fails.
  static std::variant<std::unique_ptr<RelayTestClient>, std::string> connect(const corvane::SecretKey& key,
                                                                            const ConnectOptions& options);
  ~RelayTestClient();
  RelayTestClient(const RelayTestClient&) = delete;
  RelayTestClient& operator=(const RelayTestClient&) = delete;

  // The version the relay named in its upgrade response.
  const std::string& version() const { return version_; }
  const corvane::SecretKey& key() const { return key_; }

  // Sends through the relay connection's checked writer (waits until it is written).
  bool send(const corvane_relay::protos::ClientToRelayMessage& msg);
  // Sends `bytes` as one binary (or text) websocket message, unchecked.
  bool send_raw(std::vector<std::uint8_t> bytes, bool text = false);
  // A datagram to `to` (a batch when `segment_size` is set).
  bool send_datagram(const corvane::PublicKey& to, std::vector<std::uint8_t> contents, std::uint8_t ecn = 0,
                     std::optional<std::uint16_t> segment_size = std::nullopt);

  // The next item within `limit`.
  std::optional<Item> next(std::chrono::milliseconds limit);
  // Skips items until one datagram arrives (Pings answered on the way); none past `limit` or at the end.
  std::optional<corvane_relay::protos::RelayMessage::Datagrams> next_datagram(std::chrono::milliseconds limit);
  // Items until the end, within `limit`; the end's close (none when it did not come).
  std::optional<Closed> wait_closed(std::chrono::milliseconds limit);

  void resume_reading();

  struct Impl;

 private:
  explicit RelayTestClient(corvane::SecretKey key);
  corvane::SecretKey key_;
  std::string version_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay_test
