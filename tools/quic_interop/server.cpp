/*
 * Serves the regular files of one directory over HTTP/3 from a single-threaded loop. Each round
 * accepts new connections, lets every established session read its requests and queue more of its
 * responses, then gives the UDP loop a turn to move packets. A session holds the HTTP/3 state of
 * one connection and one exchange per request stream; an exchange goes from parsing the request,
 * through respond(), to repeated pump() calls. Protocol and file errors close only the connection
 * concerned, while setup errors, a failed loop turn and the timeout end the server with status 1.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "h3_connection.h"
#include "interop.h"
#include "platform/quic/crypto/tls_config.h"
#include "udp_loop.h"

namespace quic_interop {
namespace {

using platform::quic::Connection;
using platform::quic::ConnectionHandle;
using platform::quic::ConnectionState;
namespace crypto = platform::quic::crypto;

// The limit is tested before a chunk is added, so a stream can hold just under 8 MiB plus one 1
// MiB chunk.
constexpr std::uint64_t kSendAhead = 8 * 1024 * 1024;  // bytes of a body queued beyond what is sent
constexpr std::size_t kChunk = 1 << 20;

// A signal handler may do very little, so it only sets this flag, which the main loop tests once
// per round.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int fail_serving(const std::string& message) {
  std::cerr << "quic_interop server: " << message << "\n";
  return 1;
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One request stream: the request as it arrives, then the response as it goes out.
struct Exchange {
  MessageReader request{MessageReader::Kind::Request};
  bool responded = false;
  std::unique_ptr<Fd> file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool finished = false;       // the response is all queued
  bool request_ended = false;  // the request stream was read to its end
};

struct Session {
  H3Connection h3{platform::quic::Side::Server};
  std::map<std::uint64_t, Exchange> exchanges;
};

// Opens `path` ("/name") inside `root`: one plain name, no directories, no "." or "..", and never
// through a symbolic link, so a request cannot reach outside the served directory.
std::unique_ptr<Fd> open_served(int root, const std::string& path, std::uint64_t& size) {
  // Refuses "/" too, since no name is left after the slash.
  if (path.size() < 2 || path[0] != '/') return nullptr;
  const std::string name = path.substr(1);
  // The NUL test matters because openat() sees a C string: "a\0b" would otherwise open "a".
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return nullptr;
  auto f = std::make_unique<Fd>(::openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f->fd < 0) return nullptr;
  // Asks the open descriptor, not the name, so the type and size belong to the very file that will
  // be read.
  struct stat st {};
  if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

void respond(Connection& c, std::uint64_t id, Exchange& x, int root) {
  x.responded = true;
  const auto method = x.request.header(":method");
  const auto path = x.request.header(":path");
  if (method == "GET" && path) x.file = open_served(root, *path, x.size);
  // No file means the answer is complete here: 404 for a GET, 405 for any other method, HEAD
  // included.
  if (!x.file) {
    c.write(id, encode_headers_frame({{":status", method == "GET" ? "404" : "405"}, {"content-length", "0"}}));
    c.finish(id);
    x.finished = true;
    return;
  }
  platform::quic::Bytes head = encode_headers_frame(
      {{":status", "200"}, {"content-length", std::to_string(x.size)}, {"server", "kestrune-quic-interop"}});
  // The whole body as one DATA frame: one header, then the file's bytes as they are read.
  write_frame_header(head, static_cast<std::uint64_t>(FrameType::Data), x.size);
  c.write(id, head);
}

// Queues more of the body while the stream has room; false on a read error.
bool pump(Connection& c, std::uint64_t id, Exchange& x, platform::quic::Bytes& chunk) {
  // A 2.5 MiB file goes out as chunks of 1, 1 and 0.5 MiB, then one more pass finds offset equal
  // to size and finishes the stream. An empty file finishes on the first pass.
  while (!x.finished && c.send_buffered(id) < kSendAhead) {
    if (x.offset == x.size) {
      c.finish(id);
      x.finished = true;
      break;
    }
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, x.size - x.offset)));
    const ssize_t n = ::pread(x.file->fd, chunk.data(), chunk.size(), static_cast<off_t>(x.offset));
    // The headers and the DATA frame have already promised `size` bytes, so no error status can be
    // sent any more.
    if (n <= 0) return false;  // the file shrank or failed: the body cannot be completed
    c.write(id, platform::quic::ByteSpan(chunk.data(), static_cast<std::size_t>(n)));
    x.offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

int run_server(const ServerOptions& o) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(o.host, ec);
  if (ec) return fail_serving("not an IP address: " + o.host);
  const auto cert = read_file(o.cert);
  const auto key = read_file(o.key);
  if (!cert || !key) return fail_serving("cannot read the certificate or its key");
  auto tls = crypto::make_x509_server_tls_config(crypto::default_crypto_provider(), *cert, *key);
  if (!tls) return fail_serving(tls.error().chain());
  tls->alpn_protocols = {"h3"};
  Fd root(::open(o.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return fail_serving("cannot open the directory " + o.root.string());

  auto socket = platform::udp::UdpSocket::bind(platform::udp::Endpoint(ip, o.port));
  if (!socket) return fail_serving(socket.error().chain());
  auto local = (*socket)->local_addr();
  if (!local) return fail_serving(local.error().chain());
  platform::quic::Endpoint endpoint(interop_connection_config());
  endpoint.set_server_config(*tls);
  UdpLoop loop(endpoint, std::move(*socket));
  // Printed after the bind, so port 0 shows the real port, and flushed at once for a program
  // waiting on the line.
  std::cout << "listening on " << local->port() << std::endl;

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::map<ConnectionHandle, Session> sessions;
  bool served_one = false;
  platform::quic::Bytes buffer;
  const auto give_up = UdpLoop::now() + o.timeout;
  while (g_stop == 0) {
    if (o.timeout.count() > 0 && UdpLoop::now() > give_up) return fail_serving("timed out");
    while (auto h = endpoint.accept()) {
      sessions.emplace(*h, Session{});
      served_one = true;
    }
    for (auto it = sessions.begin(); it != sessions.end();) {
      Connection* c = endpoint.connection(it->first);
      if (c == nullptr || c->state() == ConnectionState::Draining || c->state() == ConnectionState::Closed) {
        it = sessions.erase(it);
        continue;
      }
      Session& s = it->second;
      // Advanced before the work below, so each `continue` moves on to the next session.
      ++it;
      if (!c->is_established()) continue;
      // Leaves the session in the map; a later round erases it once the connection is draining,
      // closed or gone.
      auto close_with = [&](H3ErrorCode code, const std::string& why) {
        std::cerr << "quic_interop server: closing a connection: " << why << "\n";
        c->close(static_cast<std::uint64_t>(code), why, UdpLoop::now());
      };
      if (auto r = s.h3.poll(*c); !r) {
        close_with(r.error().code, r.error().reason);
        continue;
      }
      while (auto id = c->accept_stream(true)) s.exchanges.emplace(*id, Exchange{});
      for (auto& [id, x] : s.exchanges) {
        if (!x.request_ended) {
          buffer.clear();
          c->read(id, buffer, 65536);
          // The body is thrown away but still parsed, so its framing and content-length are
          // checked.
          auto r = x.request.feed(buffer, [](platform::quic::ByteSpan) {});
          if (r && c->read_finished(id)) {
            x.request_ended = true;
            r = x.request.finish();
          }
          if (!r) {
            close_with(r.error().code, r.error().reason);
            break;
          }
          // The response starts as soon as the headers are in, even if the request body is still
          // arriving.
          if (!x.responded && x.request.headers()) respond(*c, id, x, root.fd);
        }
        if (x.file && !x.finished && !pump(*c, id, x, buffer)) {
          close_with(H3ErrorCode::InternalError, "reading the served file failed");
          break;
        }
      }
      // Done after the loop, as erasing inside it would invalidate its iterator. An exchange that
      // has queued its response stays until its request has been read to the end.
      std::erase_if(s.exchanges, [&](const auto& e) { return e.second.finished && e.second.request_ended; });
    }
    endpoint.take_reaped();  // why each ended is only the clients' business; keeps the list short
    // Needs `served_one`, because the map is also empty before the first client arrives.
    if (o.once && served_one && sessions.empty()) break;
    if (auto r = loop.turn(std::chrono::milliseconds(100)); !r) return fail_serving(r.error().chain());
  }
  return 0;
}

}  // namespace quic_interop
