#pragma once
// A scripted HTTP and HTTPS server on loopback, in the test process: each request is answered by what
// the script makes of it, and every request head and body is recorded.
//
// A reply can be: a status with headers (raw bytes allowed) and a body in pieces with pauses between
// them, after a delay before the head; a head written verbatim; accept and never answer; close before
// the head. The server's own thread runs it; destroying it stops the thread and closes every
// connection. One request per connection (the connection closes after the reply).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "support/process/test_ca.h"

namespace test_support::http {

struct Reply {
  enum class Mode { Answer, NeverAnswer, CloseBeforeHead };
  Mode mode = Mode::Answer;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written as "name: value", bytes as given
  std::vector<std::string> body;                             // pieces, each one write
  std::chrono::milliseconds pause{0};                        // between two pieces
  std::chrono::milliseconds head_delay{0};                   // before the head
  bool content_length = true;  // false: no Content-Length, the body ends with the connection
  std::optional<std::string> raw_head;  // written instead of the status line and headers (with its blank line)
};

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;
};

using Script = std::function<Reply(const Recorded&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";          // or "::1"
  std::optional<test_support::process::Leaf> tls;  // HTTPS with this certificate and key
};

class ScriptedServer {
 public:
  // Listens on an ephemeral port of `options.address`. Errors: cannot listen, or the TLS files are bad.
  static platform::error::Result<std::unique_ptr<ScriptedServer>> start(ServerOptions options, Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://[::1]:PORT".
  std::string base_url() const;
  std::vector<Recorded> requests() const;
  // Connections accepted so far (whether or not a request came).
  int accepted() const;

  class Impl;

 private:
  explicit ScriptedServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses a script from words, for the fixture program: "status N", "header NAME VALUE", "piece TEXT",
// "piece-bytes N" (N bytes of 'x'), "pause-ms N", "head-delay-ms N", "no-length", "never-answer",
// "close-before-head". Errors: an unknown or incomplete word.
platform::error::Result<Reply> parse_reply(const std::vector<std::string>& words);

}  // namespace test_support::http
