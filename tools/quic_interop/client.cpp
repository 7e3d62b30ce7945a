/*
 * Fetches one path over HTTP/3 and saves the body to a file. `run_client` prepares TLS, the
 * socket, a runtime and the output file, then blocks on `fetch` under a timeout. `fetch` connects,
 * starts `serve_peer_streams` beside itself, sends SETTINGS and a GET, and passes response bytes
 * through a `MessageReader` into the file. The outcome travels back as an `Outcome`, which
 * `run_client` turns into an exit code once the endpoint and runtime are down.
 */
#include <array>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iostream>
#include <sstream>

#include "h3_stream.h"
#include "interop.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/quic/crypto/tls_config.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "platform/quic/wire.h"

namespace quic_interop {
namespace {

namespace asio = boost::asio;
namespace crypto = platform::quic::crypto;
namespace driver = platform::quic::driver;

// Returns 1 so that callers can print and leave with the exit code in one statement.
int fail(const std::string& message) {
  std::cerr << "quic_interop client: " << message << "\n";
  return 1;
}

// Connection closes take a plain integer, and a scoped enum does not convert to one by itself.
constexpr auto code(H3ErrorCode c) { return static_cast<std::uint64_t>(c); }

// Reads the server's unidirectional streams until the connection ends: its control stream is
// checked, header-compression and unknown streams are drained. A violation closes the connection.
asio::awaitable<void> serve_peer_streams(driver::Connection conn) {
  // Which critical stream types the server opened (shared with the stream tasks, which may outlive
  // this loop by a moment).
  auto seen = std::make_shared<std::array<bool, 4>>();
  for (;;) {
    auto op = conn.accept_uni();
    auto stream = co_await std::move(op);
    // Accepting fails once the connection has ended, which is how this loop stops.
    if (!stream) co_return;
    // The lambda captures nothing and takes its state as parameters: those are kept in the
    // coroutine frame, while captures would die with the temporary closure as soon as `spawn`
    // returned.
    platform::async::spawn([](driver::Connection conn, driver::RecvStream recv,
                                   std::shared_ptr<std::array<bool, 4>> seen) -> asio::awaitable<void> {
      // Both readers belong to one stream and keep partial input between chunks, so a type or
      // frame may be split anywhere.
      StreamTypeReader type;
      ControlStreamReader control;
      std::optional<std::uint64_t> kind;
      for (;;) {
        auto rd = recv.read_chunk(65536);
        auto chunk = co_await std::move(rd);
        if (!chunk) co_return;  // the connection ended or the stream was reset
        // An empty optional is the clean end of the stream. That is fatal for types 0, 2 and 3,
        // which have to last as long as the connection; a stream of another type may end freely.
        if (!*chunk) {
          if (kind && *kind <= 3 && *kind != static_cast<std::uint64_t>(StreamType::Push))
            conn.close(code(H3ErrorCode::ClosedCriticalStream), "critical stream ended");
          co_return;
        }
        ByteSpan input(**chunk);
        if (!kind) {
          // `feed` moves `input` past the type, so what remains in the same chunk is already
          // stream content and falls through to the control reader below.
          kind = type.feed(input);
          if (kind) {
            // This client never allows pushes, so any push stream names an id beyond what was
            // granted.
            if (*kind == static_cast<std::uint64_t>(StreamType::Push)) {
              conn.close(code(H3ErrorCode::IdError), "push stream");
              co_return;
            }
            // The bound also keeps the index inside the four entries of `seen`; larger types are
            // unknown and may occur repeatedly.
            if (*kind <= 3) {
              if ((*seen)[*kind]) {
                conn.close(code(H3ErrorCode::StreamCreationError), "second critical stream of a type");
                co_return;
              }
              (*seen)[*kind] = true;
            }
          }
        }
        if (kind == static_cast<std::uint64_t>(StreamType::Control) && !input.empty()) {
          if (auto r = control.feed(input); !r) {
            conn.close(code(r.error().code), r.error().reason);
            co_return;
          }
        }
      }
    }(conn, std::move(*stream), seen));
  }
}

// An empty `error` means the exchange completed. Both fields can be set, as when a body breaks off
// after valid headers, and the error then takes precedence over the status.
struct Outcome {
  std::optional<std::string> error;
  std::optional<std::string> status;
};

asio::awaitable<Outcome> fetch(driver::Endpoint& ep, const crypto::TlsClientConfig& tls, const ClientOptions& o,
                               const platform::udp::Endpoint& remote, std::FILE* out) {
  // The same name goes to `connect` and into `:authority`, so a server reached by address can
  // still be asked for by its host name.
  const std::string name = o.server_name.empty() ? o.host : o.server_name;
  auto connecting = ep.connect(tls, remote, name);
  if (!connecting) co_return Outcome{connecting.error().chain(), {}};
  auto est = connecting->established();
  auto conn = co_await std::move(est);
  if (!conn) co_return Outcome{"connection closed: " + conn.error().chain(), {}};
  // The peer's streams are watched for as long as the connection lives.
  auto peer = platform::async::spawn(serve_peer_streams(*conn));

  // Our control stream with our settings (no dynamic table), kept open.
  auto ou = conn->open_uni();
  auto control = co_await std::move(ou);
  if (!control) co_return Outcome{"opening the control stream: " + control.error().chain(), {}};
  Bytes head;
  // The stream type has to be the very first bytes of a unidirectional stream, ahead of the
  // SETTINGS frame.
  platform::quic::WireWriter(head).varint(static_cast<std::uint64_t>(StreamType::Control));
  const Bytes settings = encode_settings_frame(Settings{{{static_cast<std::uint64_t>(SettingId::QpackMaxTableCapacity), 0},
                                                         {static_cast<std::uint64_t>(SettingId::QpackBlockedStreams), 0}}});
  head.insert(head.end(), settings.begin(), settings.end());
  auto wc = control->write_all(head);
  if (auto r = co_await std::move(wc); !r) co_return Outcome{"writing settings: " + r.error().chain(), {}};

  auto ob = conn->open_bi();
  auto streams = co_await std::move(ob);
  if (!streams) co_return Outcome{"opening the request stream: " + streams.error().chain(), {}};
  auto& [send, recv] = *streams;
  const Bytes request = encode_headers_frame({{":method", "GET"},
                                              {":scheme", "https"},
                                              {":authority", name},
                                              {":path", o.path},
                                              {"user-agent", "kestrune-quic-interop"}});
  auto wr = send.write_all(request);
  if (auto r = co_await std::move(wr); !r) co_return Outcome{"sending the request: " + r.error().chain(), {}};
  // Ending our sending side tells the server that the request has no body and is complete.
  if (auto r = send.finish(); !r) co_return Outcome{"sending the request: " + r.error().chain(), {}};

  MessageReader response(MessageReader::Kind::Response);
  bool write_failed = false;
  // A failed write only sets a flag, as the callback has no way to return an error to `feed`; the
  // flag is looked at after the loop.
  auto on_body = [&](ByteSpan b) {
    if (std::fwrite(b.data(), 1, b.size(), out) != b.size()) write_failed = true;
  };
  Outcome outcome;
  for (;;) {
    auto rd = recv.read_chunk(1 << 20);
    auto chunk = co_await std::move(rd);
    if (!chunk) {
      outcome.error = "reading the response: " + chunk.error().chain();
      break;
    }
    // A present chunk is fed to the reader, an absent one marks the end of the stream. `finish`
    // has to run on that end, since it alone notices a cut frame, missing headers or a short body.
    auto r = *chunk ? response.feed(**chunk, on_body) : response.finish();
    if (!r) {
      outcome.error = r.error().reason;
      conn->close(code(r.error().code), r.error().reason);
      break;
    }
    if (!*chunk) break;
  }
  if (!outcome.error && write_failed) outcome.error = "writing " + o.output.string() + " failed";
  outcome.status = response.header(":status");
  // Closing comes before the join because `serve_peer_streams` returns only when the connection
  // ends; joining first would leave each waiting for the other.
  if (!outcome.error) conn->close(code(H3ErrorCode::NoError), "");
  auto pj = peer.join();
  co_await std::move(pj);
  co_return outcome;
}

}  // namespace

platform::quic::ConnectionConfig interop_connection_config() {
  platform::quic::ConnectionConfig c;
  // Flow control lets the server have at most this much unread data outstanding on a stream, so it
  // caps throughput at one window per round trip: 16777216 bytes at 50 ms is about 335 MB/s.
  c.stream_receive_window = 16 * 1024 * 1024;
  return c;
}

int run_client(const ClientOptions& o) {
  boost::system::error_code ec;
  // Takes literal IPv4 or IPv6 addresses only; no name lookup is done.
  const auto ip = boost::asio::ip::make_address(o.host, ec);
  if (ec) return fail("not an IP address: " + o.host);
  std::string anchors;
  if (!o.trust_anchor.empty()) {
    std::ifstream in(o.trust_anchor);
    if (!in) return fail("cannot read " + o.trust_anchor.string());
    std::stringstream ss;
    ss << in.rdbuf();
    anchors = ss.str();
  }
  auto tls = crypto::make_x509_client_tls_config(crypto::default_crypto_provider(), anchors);
  if (!tls) return fail(tls.error().chain());
  tls->alpn_protocols = {"h3"};
  // The wildcard address must be of the same family as the remote one for the socket to reach it.
  // Port 0 lets the system choose.
  auto socket = driver::UdpDatagramSocket::bind({platform::udp::Endpoint(
      ip.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                 : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
      0)});
  if (!socket) return fail(socket.error().chain());
  auto rt = platform::async::Runtime::create({.worker_threads = 1});
  if (!rt) return fail(rt.error().chain());
  driver::EndpointConfig config;
  config.transport = interop_connection_config();
  auto ep = driver::Endpoint::create(config, std::nullopt, std::move(*socket), **rt);
  if (!ep) return fail(ep.error().chain());
  // Opened after the setup steps, so a bad address or unreadable anchor leaves an existing file
  // alone. From here on it is truncated, even if the exchange then fails.
  std::FILE* out = std::fopen(o.output.c_str(), "wb");
  if (out == nullptr) return fail("cannot create " + o.output.string());

  const platform::udp::Endpoint remote(ip, o.port);
  // The closure captures by reference, which holds because `block_on` does not return before the
  // coroutine is done and the temporary lives until then.
  Outcome outcome = (*rt)->block_on([&]() -> asio::awaitable<Outcome> {
    auto op = platform::async::timeout(platform::async::Clock::real(), o.timeout, fetch(*ep, *tls, o, remote, out));
    auto r = co_await std::move(op);
    // An empty result here means the time limit passed before `fetch` returned.
    if (!r) co_return Outcome{"timed out", {}};
    co_return std::move(*r);
  }());
  // Let our close reach the server before the endpoint goes.
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    ep->close(static_cast<std::uint64_t>(H3ErrorCode::NoError), "");
    auto w = ep->wait_idle();
    co_await std::move(w);
  }());
  (*rt)->shutdown();
  // Buffered bytes may reach the disk only now, so a full disk can first show here. An earlier
  // error is kept, being nearer the cause.
  if (std::fclose(out) != 0 && !outcome.error) outcome.error = "writing " + o.output.string() + " failed";
  if (outcome.error) return fail(*outcome.error);
  // A missing status also compares unequal to "200". The body of any other answer has been written
  // to the file by this point.
  if (outcome.status != "200") return fail("server answered status " + outcome.status.value_or("?"));
  return 0;
}

}  // namespace quic_interop
