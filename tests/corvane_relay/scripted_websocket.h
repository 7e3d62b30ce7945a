/*
 * Small builders turn bytes, text, a bare kind or an error into the items a test queues, and
 * reading hands them out in order. Writing takes two steps: a message is first queued and moves to
 * the flushed list only on a successful flush, so a test can tell a message that was written from
 * one that was sent. Closing refuses further writes but leaves reading and flushing as they were.
 */
#pragma once
// A websocket that plays a script of incoming items and records what is written, for handshake and
// connection tests without any stream below.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "corvane_relay/protos/websocket.h"

namespace corvane_relay::test {

using protos::WsMessage;

inline protos::WsNext binary(std::vector<std::uint8_t> bytes) {
  return WsMessage{WsMessage::Kind::Binary, platform::codec::SharedBytes(std::move(bytes))};
}
inline protos::WsNext text(std::string s) {
  return WsMessage{WsMessage::Kind::Text, platform::codec::SharedBytes(std::vector<std::uint8_t>(s.begin(), s.end()))};
}
inline protos::WsNext of_kind(WsMessage::Kind kind) { return WsMessage{kind, {}}; }
inline protos::WsNext ws_error(std::string message) {
  return platform::error::unexpected(protos::WebsocketError(std::move(message)));
}

class ScriptedWebsocket final : public protos::Websocket {
 public:
  explicit ScriptedWebsocket(std::deque<protos::WsNext> script) : script_(std::move(script)) {}

  boost::asio::awaitable<protos::WsNext> next() override {
    // A script that has run out reads as an ended stream, on this call and each later one, so a
    // test needn't add the end itself.
    if (script_.empty()) co_return WsMessage{WsMessage::Kind::End, {}};
    protos::WsNext item = std::move(script_.front());
    script_.pop_front();
    co_return item;
  }
  protos::WsResult write_binary(std::vector<std::uint8_t> message) override {
    if (closed) return platform::error::unexpected(protos::WebsocketError::already_closed());
    queued.push_back(std::move(message));
    return {};
  }
  boost::asio::awaitable<protos::WsResult> flush() override {
    ++flushes;
    // Fails before touching the queue, so the messages stay in `queued` and go out with the next
    // flush once the field is reset.
    if (fail_flush) co_return platform::error::unexpected(protos::WebsocketError(*fail_flush));
    for (auto& m : queued) written.push_back(std::move(m));
    queued.clear();
    co_return protos::WsResult{};
  }
  boost::asio::awaitable<protos::WsResult> close() override {
    closed = true;
    co_return protos::WsResult{};
  }

  std::vector<std::vector<std::uint8_t>> queued;   // written, not flushed yet
  std::vector<std::vector<std::uint8_t>> written;  // flushed, in order
  int flushes = 0;
  bool closed = false;
  std::optional<std::string> fail_flush;

 private:
  std::deque<protos::WsNext> script_;
};

}  // namespace corvane_relay::test
