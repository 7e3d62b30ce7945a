#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "h3_connection.h"
#include "interop.h"
#include "platform/quic/crypto/tls_config.h"
#include "udp_loop.h"

namespace quic_interop {
namespace {

using platform::quic::Connection;
using platform::quic::ConnectionState;
namespace crypto = platform::quic::crypto;

int fail(const std::string& message) {
  std::cerr << "quic_interop client: " << message << "\n";
  return 1;
}

std::string close_text(const platform::quic::CloseReason& r) {
  std::ostringstream s;
  s << "connection closed (kind " << static_cast<int>(r.kind) << ", code 0x" << std::hex << r.code << std::dec
    << (r.reason.empty() ? "" : ", ") << r.reason << ")";
  return s.str();
}

}  // namespace

platform::quic::ConnectionConfig interop_connection_config() {
  platform::quic::ConnectionConfig c;
  c.stream_receive_window = 16 * 1024 * 1024;
  return c;
}

int run_client(const ClientOptions& o) {
  boost::system::error_code ec;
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

  const platform::udp::Endpoint remote(ip, o.port);
  auto socket = platform::udp::UdpSocket::bind(platform::udp::Endpoint(
      ip.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                 : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
      0));
  if (!socket) return fail(socket.error().chain());

  platform::quic::Endpoint endpoint(interop_connection_config());
  UdpLoop loop(endpoint, std::move(*socket));
  const auto handle = endpoint.connect(*tls, o.server_name.empty() ? o.host : o.server_name, to_peer(remote),
                                       UdpLoop::now());
  std::FILE* out = std::fopen(o.output.c_str(), "wb");
  if (out == nullptr) return fail("cannot create " + o.output.string());

  H3Connection h3(platform::quic::Side::Client);
  MessageReader response(MessageReader::Kind::Response);
  std::optional<std::uint64_t> request;
  bool write_failed = false;
  std::optional<std::string> error;
  bool done = false;
  platform::quic::Bytes buffer;
  const auto give_up = UdpLoop::now() + o.timeout;
  auto on_body = [&](platform::quic::ByteSpan b) {
    if (std::fwrite(b.data(), 1, b.size(), out) != b.size()) write_failed = true;
  };
  auto close_with = [&](Connection& c, H3ErrorCode code, const std::string& why) {
    if (!error) error = why;
    c.close(static_cast<std::uint64_t>(code), why, UdpLoop::now());
  };

  for (;;) {
    Connection* c = endpoint.connection(handle);
    if (c == nullptr) {  // closed and reaped: the endpoint kept why
      if (!done && !error) {
        error = "connection ended before the response";
        for (const auto& [h, reason] : endpoint.take_reaped())
          if (h == handle) error = close_text(reason);
      }
      break;
    }
    if (c->state() == ConnectionState::Closing || c->state() == ConnectionState::Draining ||
        c->state() == ConnectionState::Closed) {
      if (!done && !error) error = close_text(c->close_reason().value_or(platform::quic::CloseReason{}));
      // Our close went out in the last turn's flush; nothing more to wait for.
      if (c->state() != ConnectionState::Closed) {
        auto r = loop.turn(std::chrono::milliseconds(0));
        (void)r;
      }
      break;
    }
    if (UdpLoop::now() > give_up) {
      close_with(*c, H3ErrorCode::RequestCancelled, "timed out");
      continue;
    }
    if (c->is_established()) {
      if (auto r = h3.poll(*c); !r) {
        close_with(*c, r.error().code, r.error().reason);
        continue;
      }
      if (!request) {
        request = c->open_stream(true);
        if (request) {
          const std::string authority = o.server_name.empty() ? o.host : o.server_name;
          const auto headers = encode_headers_frame({{":method", "GET"},
                                                     {":scheme", "https"},
                                                     {":authority", authority},
                                                     {":path", o.path},
                                                     {"user-agent", "kestrune-quic-interop"}});
          c->write(*request, headers);
          c->finish(*request);
        }
      }
      if (request) {
        for (;;) {
          buffer.clear();
          const std::size_t n = c->read(*request, buffer, 1 << 20);
          if (auto r = response.feed(buffer, on_body); !r) {
            close_with(*c, r.error().code, r.error().reason);
            break;
          }
          if (c->read_finished(*request)) {
            if (auto r = response.finish(); !r) {
              close_with(*c, r.error().code, r.error().reason);
            } else {
              done = true;
              c->close(static_cast<std::uint64_t>(H3ErrorCode::NoError), "", UdpLoop::now());
            }
            break;
          }
          if (n == 0) break;
        }
      }
    }
    if (auto r = loop.turn(std::chrono::milliseconds(100)); !r) {
      error = r.error().chain();
      break;
    }
  }
  if (std::fclose(out) != 0) write_failed = true;
  if (error) return fail(*error);
  if (!done) return fail("connection ended before the response");
  if (write_failed) return fail("writing " + o.output.string() + " failed");
  const auto status = response.header(":status");
  if (status != "200") return fail("server answered status " + status.value_or("?"));
  return 0;
}

}  // namespace quic_interop
