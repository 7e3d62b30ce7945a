/*
 * Exercises the relay connection's client side: its handshake, reading, writing, splitting and
 * closing. Some tests run over a real Beast websocket on a local stream pair, where a server
 * coroutine and a client coroutine take turns on one thread and meet only through the messages
 * they exchange. Others feed the connection a scripted websocket, which records queued and written
 * frames separately so that buffering can be told from flushing. Received items are turned into
 * strings, so one comparison covers messages, errors with their causes, and the end of the stream.
 * Each connection must first receive a confirmation from the server, so the scripts send that
 * before anything else.
 */
#include "corvane_relay/client/relay_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corvane_relay/protos/beast_websocket.h"
#include "corvane_relay/run_coro.h"
#include "corvane_relay/scripted_websocket.h"
#include "support/log/captured_log.h"

namespace corvane_relay::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Bytes = std::vector<std::uint8_t>;
using Local = asio::local::stream_protocol::socket;
using protos::ClientToRelayMessage;
using protos::RelayMessage;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The function-local static makes one random key per process, so repeated calls agree with each
// other while no test can depend on a fixed key value.
const corvane::SecretKey& client_key() {
  static const corvane::SecretKey k = corvane::SecretKey::generate();
  return k;
}
const corvane::PublicKey& peer() {
  static const corvane::PublicKey k = corvane::SecretKey::generate().public_key();
  return k;
}

// A frame starts with its type byte. This one is the type alone, and receiving it is enough for
// the client to finish its handshake.
const Bytes kConnConfirm = {2};
// Type 9 followed by the eight payload bytes, which the decoded message prints back as Ping([1, 2,
// 3, 4, 5, 6, 7, 8]).
const Bytes kPing = {9, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kPong = {10, 8, 7, 6, 5, 4, 3, 2, 1};

// A Beast websocket pair over a local stream pair, upgraded: the client side wrapped for the relay
// connection, the server side played by the test. One thread runs both.
struct WsPair {
  WsPair() {
    Local a(io), b(io);
    asio::local::connect_pair(a, b);
    beast::websocket::stream<Local> client_ws(std::move(a));
    server = std::make_unique<beast::websocket::stream<Local>>(std::move(b));
    int done = 0;
    // Both handshake handlers write to the local counter by reference, which is sound because the
    // constructor runs the context to completion before it returns.
    client_ws.async_handshake("relay.invalid", "/relay", [&](beast::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      ++done;
    });
    // Neither side can finish alone: the client waits for the server's upgrade response, so both
    // operations must be started before the context runs.
    server->async_accept([&](beast::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      ++done;
    });
    io.run();
    // A context that has run out of work stays stopped, and a later run() would return at once
    // without this restart.
    io.restart();
    EXPECT_EQ(done, 2);
    server->binary(true);
    // The stream is wrapped only now because the upgrade has to be complete before the relay
    // connection exchanges messages over it.
    client = std::make_shared<protos::BeastWebsocket<Local>>(std::move(client_ws));
  }

  // Runs the server script and the client routine together until both end.
  void run(std::function<asio::awaitable<void>()> server_script, std::function<asio::awaitable<void>()> client_routine) {
    std::exception_ptr failure;
    // Serves as the completion handler of both coroutines. It keeps the first exception and lets
    // the other coroutine carry on; the exception is rethrown once the context has no work left.
    auto keep = [&failure](std::exception_ptr e) {
      if (e && !failure) failure = e;
    };
    // The coroutines refer to the captures stored inside these function objects, so the objects
    // must outlive them. As parameters of run they last until io.run() has returned.
    asio::co_spawn(io, server_script(), keep);
    asio::co_spawn(io, client_routine(), keep);
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  // Writes one message; a message the client refuses to read may meet a closed stream instead.
  asio::awaitable<void> send(Bytes message, bool text = false) {
    // The message type is a setting of the stream that persists between writes, so it is set on
    // each send; otherwise a binary message after a text one would go out as text.
    server->text(text);
    // The buffer only points at the bytes. Taking the message by value keeps them in this
    // coroutine's frame until the write completes.
    auto op = server->async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    EXPECT_TRUE(!ec || message.size() > protos::kMaxWebsocketMessageSize) << ec.message();
  }
  // Ends the client's lower stream, as dropping the connection would.
  void drop_client() {
    // Closes the socket beneath the websocket without a closing handshake. The error code overload
    // keeps a failed close from throwing.
    beast::error_code ignored;
    client->stream().next_layer().close(ignored);
  }
  // Reads until the client's close (answering it); returns the binary messages read before.
  asio::awaitable<std::vector<Bytes>> read_until_close() {
    std::vector<Bytes> got;
    for (;;) {
      // A fresh buffer for each message, since reads append and a shared one would run successive
      // messages together.
      beast::flat_buffer buf;
      auto op = server->async_read(buf, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      // Any read error ends the loop, so a dropped stream returns the messages collected so far
      // just as a proper close does.
      if (ec) co_return got;
      const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
      got.emplace_back(p, p + buf.size());
    }
  }
  asio::awaitable<void> close() {
    // Completes only after the peer's close frame has come back, so the client has to be reading
    // at this point.
    auto op = server->async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Declared first and therefore destroyed last, after the streams that depend on it.
  asio::io_context io;
  std::unique_ptr<beast::websocket::stream<Local>> server;
  std::shared_ptr<protos::BeastWebsocket<Local>> client;
};

asio::awaitable<RelayConn> connected(std::shared_ptr<protos::Websocket> ws) {
  auto op = RelayConn::create(std::move(ws), KeyCache(KeyCache::kConnectionCapacity), client_key(),
                              protos::RelayProtocolVersion::V2);
  auto conn = co_await std::move(op);
  // Throwing carries a failed handshake through the coroutine to WsPair::run, which rethrows it in
  // the test body.
  if (!conn) throw std::runtime_error(conn.error().message());
  co_return std::move(*conn);
}

// "end", the message's debug text, or "err " with the error's text and its source's.
std::string describe(const RelayRecvItem& item) {
  // The empty item has to be ruled out first, because the lines below dereference it.
  if (!item) return "end";
  if (**&item) return (**&item)->debug();
  const auto& e = (*item).error();
  return "err " + e.message() + " / " + (e.cause() != nullptr ? e.cause()->message() : "");
}

asio::awaitable<std::vector<std::string>> read_all(RelayConn& conn, std::size_t at_most) {
  std::vector<std::string> items;
  // Errors are recorded and reading goes on; only the end of the stream or the cap stops the loop.
  // The end itself is included as a last "end" entry.
  while (items.size() < at_most) {
    auto op = conn.next();
    auto item = co_await std::move(op);
    items.push_back(describe(item));
    if (!item) break;
  }
  co_return items;
}

TEST(RelayConn, SkipsTextAndControlMessagesAndEndsAtAClose) {
  test_support::CapturedLog log("corvane_relay=warn");
  WsPair pair;
  std::vector<std::string> items;
  pair.run(
      [&]() -> asio::awaitable<void> {
        auto op1 = pair.send(kConnConfirm);
        co_await std::move(op1);
        auto op2 = pair.send(kPing);
        co_await std::move(op2);
        // A ping at the websocket level, unlike kPing, which is a relay frame inside a binary
        // message. It must yield neither an item nor a warning.
        auto ping = pair.server->async_ping({}, asio::as_tuple(asio::use_awaitable));
        co_await std::move(ping);
        auto op3 = pair.send({'h', 'i'}, true);
        co_await std::move(op3);
        auto op4 = pair.send(kPong);
        co_await std::move(op4);
        auto op5 = pair.close();
        co_await std::move(op5);
      },
      [&]() -> asio::awaitable<void> {
        auto op6 = connected(pair.client);
        RelayConn conn = co_await std::move(op6);
        // The cap of 10 is above the three items expected, so the loop has to stop at the end of
        // the stream and not at the cap.
        auto op7 = read_all(conn, 10);
        items = co_await std::move(op7);
      });
  EXPECT_EQ(items, (std::vector<std::string>{"Ping([1, 2, 3, 4, 5, 6, 7, 8])", "Pong([8, 7, 6, 5, 4, 3, 2, 1])", "end"}));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Got websocket message of unsupported type, skipping.");
  EXPECT_EQ(events[0].field("msg"), "Text(\"hi\")");
}

TEST(RelayConn, MalformedFramesAreItemsAndTheStreamGoesOn) {
  WsPair pair;
  std::vector<std::string> items;
  pair.run(
      [&]() -> asio::awaitable<void> {
        auto op8 = pair.send(kConnConfirm);
        co_await std::move(op8);
        // A ping type with one payload byte in place of eight, which fails to decode.
        auto op9 = pair.send({9, 1});
        co_await std::move(op9);
        auto op10 = pair.send({1, 0});
        co_await std::move(op10);
        auto op11 = pair.send(kPing);
        co_await std::move(op11);
        // Exactly the websocket's limit passes it (and is then too large a frame).
        auto op12 = pair.send(cat({{9}, Bytes(protos::kMaxWebsocketMessageSize - 1, 0)}));
        co_await std::move(op12);
        auto op13 = pair.send(cat({{9}, Bytes(protos::kMaxWebsocketMessageSize, 0)}));
        co_await std::move(op13);
        // The client answers the message with a close (1009) and waits for the stream to end.
        auto rest = pair.read_until_close();
        co_await std::move(rest);
      },
      [&]() -> asio::awaitable<void> {
        auto op14 = connected(pair.client);
        RelayConn conn = co_await std::move(op14);
        auto op15 = read_all(conn, 10);
        items = co_await std::move(op15);
        // Dropping the socket after the last item lets a server read that still waits for the
        // stream to end complete, so that run can return.
        pair.drop_client();
      });
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], "err RecvError::Protocol / Invalid frame encoding");
  EXPECT_EQ(items[1], "err RecvError::Protocol / Invalid frame type: ClientAuth");
  EXPECT_EQ(items[2], "Ping([1, 2, 3, 4, 5, 6, 7, 8])");
  EXPECT_EQ(items[3], "err RecvError::Protocol / Frame is too large, has 1048575 bytes");
  // One byte over the limit fails the read; Beast reads no more after that.
  EXPECT_TRUE(items[4].starts_with("err Stream error / ")) << items[4];
  EXPECT_EQ(items[5], "end");
}

TEST(RelayConn, AMessageOverTheLimitDuringTheHandshakeIsAWebsocketError) {
  WsPair pair;
  std::optional<std::string> error;
  pair.run(
      [&]() -> asio::awaitable<void> {
        // Each byte is 2, so the message begins like a confirmation; it has to be refused for its
        // size before its content counts.
        auto op = pair.send(Bytes(protos::kMaxWebsocketMessageSize + 1, 2));
        co_await std::move(op);
        auto rest = pair.read_until_close();
        co_await std::move(rest);
      },
           [&]() -> asio::awaitable<void> {
             auto op = RelayConn::create(pair.client, KeyCache(0), client_key(), protos::RelayProtocolVersion::V1);
             auto conn = co_await std::move(op);
             if (!conn) error = conn.error().message();
             pair.drop_client();
           });
  EXPECT_EQ(error, "WebSocket error");
}

TEST(RelayConn, AReadStaysPendingWhileAWriteCompletes) {
  WsPair pair;
  std::vector<Bytes> server_got;
  std::string read_item;
  bool flushed_while_reading = false;
  const ClientToRelayMessage datagram{ClientToRelayMessage::Datagrams{
      peer(), protos::Datagrams{2, std::nullopt, platform::codec::SharedBytes(Bytes(1200, 0x33))}}};
  pair.run(
      [&]() -> asio::awaitable<void> {
        auto op16 = pair.send(kConnConfirm);
        co_await std::move(op16);
        beast::flat_buffer buf;
        auto op = pair.server->async_read(buf, asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(op);
        EXPECT_FALSE(ec);
        const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
        server_got.emplace_back(p, p + buf.size());
        // The pong goes out only after the datagram has arrived, so the client's read cannot
        // finish before its write has reached the server.
        auto op17 = pair.send(kPong);
        co_await std::move(op17);
        auto op18 = pair.read_until_close();
        auto rest = co_await std::move(op18);
        for (auto& m : rest) server_got.push_back(std::move(m));
      },
      [&]() -> asio::awaitable<void> {
        auto op19 = connected(pair.client);
        RelayConn conn = co_await std::move(op19);
        auto [reader, writer] = std::move(conn).split();
        bool read_done = false;
        auto executor = co_await asio::this_coro::executor;
        // The lambda captures nothing and takes its state as parameters, which are copied into the
        // coroutine frame; a capture would dangle once the temporary closure is gone. The two
        // pointers stay valid because the enclosing coroutine waits for read_done.
        asio::co_spawn(
            executor,
            [](RelayConnReader r, bool* done, std::string* out) -> asio::awaitable<void> {
              auto op = r.next();
              auto item = co_await std::move(op);
              *out = describe(item);
              *done = true;
            }(reader, &read_done, &read_item),
            asio::detached);
        EXPECT_TRUE(writer.start_send(datagram));
        auto flush = writer.flush();
        auto flushed = co_await std::move(flush);
        EXPECT_TRUE(flushed);
        flushed_while_reading = !read_done;
        // Close only once the reader has its item, so the pong is not lost to the close.
        while (!read_done) {
          // Posting gives the single thread back to the reader and the server script; a loop that
          // did not suspend would never see the flag change.
          auto yield = asio::post(executor, asio::use_awaitable);
          co_await std::move(yield);
        }
        auto close = writer.close();
        auto closed = co_await std::move(close);
        EXPECT_TRUE(closed);
        auto after = writer.start_send(datagram);
        EXPECT_FALSE(after);
        if (!after) {
          EXPECT_EQ(after.error().message(), "Stream error");
          EXPECT_EQ(after.error().cause()->message(), "Trying to work with closed connection");
        }
      });
  EXPECT_TRUE(flushed_while_reading);
  EXPECT_EQ(read_item, "Pong([8, 7, 6, 5, 4, 3, 2, 1])");
  // Later messages would have been appended too, so a count of one also shows that the datagram
  // refused after the close was never sent.
  ASSERT_EQ(server_got.size(), 1u);
  EXPECT_EQ(server_got[0], protos::encode_client_frame(datagram));
}

TEST(RelayConn, CreateLogsTheHandshakeAndFailsWithIt) {
  test_support::CapturedLog log("corvane_relay::client=trace");
  auto ok = test::run(RelayConn::create(std::make_shared<test::ScriptedWebsocket>(std::deque<protos::WsNext>{test::binary(kConnConfirm)}),
                                        KeyCache(0), client_key(), protos::RelayProtocolVersion::V1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version(), protos::RelayProtocolVersion::V1);
  // The scripted frame is a denial carrying the reason x, which shows up in the error text.
  auto denied = test::run(RelayConn::create(
      std::make_shared<test::ScriptedWebsocket>(std::deque<protos::WsNext>{test::binary({3, 1, 'x'})}), KeyCache(0),
      client_key(), protos::RelayProtocolVersion::V2));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "The relay denied our authentication (x)");
  std::vector<std::string> messages;
  for (const auto& e : log.events()) {
    // The capture filter takes in the whole client subtree, so events are narrowed to the
    // connection's own target. The denied attempt adds a "started" with no "done" after it.
    if (e.target == "corvane_relay::client::conn") messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"server_handshake: started", "server_handshake: done",
                                                "server_handshake: started"}));
}

TEST(RelayConn, SendChecksTheFrameSizeFirstAndRefusesEmptyContents) {
  auto ws = std::make_shared<test::ScriptedWebsocket>(std::deque<protos::WsNext>{test::binary(kConnConfirm)});
  auto conn = test::run(RelayConn::create(ws, KeyCache(0), client_key(), protos::RelayProtocolVersion::V2));
  ASSERT_TRUE(conn);
  auto datagrams = [](std::size_t len, std::optional<std::uint16_t> segment) {
    return ClientToRelayMessage{ClientToRelayMessage::Datagrams{
        peer(), protos::Datagrams{0, segment, platform::codec::SharedBytes(Bytes(len, 1))}}};
  };
  // Around its contents a datagram frame has 34 bytes, or 36 with a segment size. So 65502 + 34
  // and 65500 + 36 both give exactly 65536 and pass, while one more content byte gives 65537 and
  // is refused.
  struct Case {
    ClientToRelayMessage msg;
    std::string want;
  } cases[] = {
      {datagrams(65502, std::nullopt), "ok"},
      {datagrams(65503, std::nullopt), "Exceeds max packet size (65536): 65537"},
      {datagrams(65500, 1200), "ok"},
      {datagrams(65501, 1200), "Exceeds max packet size (65536): 65537"},
      {datagrams(0, std::nullopt), "Attempted to send empty packet"},
      {datagrams(0, 1200), "Attempted to send empty packet"},
      {{ClientToRelayMessage::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}}, "ok"},
      {{ClientToRelayMessage::Pong{{1, 2, 3, 4, 5, 6, 7, 8}}}, "ok"},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    // All cases share one connection, so a refusal must leave it usable for the cases that follow.
    auto r = conn->start_send(c.msg);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.msg.debug();
    if (r) {
      ++accepted;
      EXPECT_EQ(ws->queued.back().size(), protos::client_frame_size(c.msg));
    }
  }
  // Refused messages left nothing behind and nothing was flushed.
  EXPECT_EQ(ws->queued.size(), accepted);
  // Nothing reaches the written list before a flush, and the handshake wrote nothing of its own
  // either.
  EXPECT_TRUE(ws->written.empty());
  auto big = conn->start_send(datagrams(65503, std::nullopt));
  EXPECT_EQ(big.error().size(), 65537u);
  EXPECT_TRUE(platform::error::alternate_debug(big.error()).starts_with("ExceedsMaxPacketSize { size: 65537, meta: "));
  // One flush moves out all four accepted frames; the refusal just above must not have added a
  // fifth.
  EXPECT_TRUE(test::run(conn->flush()));
  EXPECT_EQ(ws->written.size(), accepted);
}

}  // namespace
}  // namespace corvane_relay::client
