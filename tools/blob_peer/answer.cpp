// `blob_peer answer`: a peer that serves one ALPN with a scripted answer, for the pairing and offer
// protocols' hostile-peer tests. Each connection's one bidirectional stream is read to its end (at
// most 64 KiB); then the reply file's bytes are written and the stream finished, or written and left
// unfinished, or nothing is written at all. The connection is kept until the other side closes it.
// Every "@ADDR@" in the reply file stands for the peer's own address code.

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blob_peer.h"
#include "core/signal/address_code.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"

namespace blob_peer {
namespace {

namespace async = platform::async;
namespace asio = platform::async::asio;
using namespace std::chrono_literals;

struct Script {
  std::optional<std::vector<std::uint8_t>> reply;  // nothing: never answer
  bool finish = true;
};

class ScriptedHandler final : public corvane::protocol::ProtocolHandler {
 public:
  explicit ScriptedHandler(std::shared_ptr<const Script> script) : script_(std::move(script)) {}
  std::string debug() const override { return "ScriptedHandler"; }
  asio::awaitable<platform::error::Result<void, corvane::AcceptError>> accept(corvane::Connection c) const override {
    return run(script_, std::move(c));
  }

 private:
  static asio::awaitable<platform::error::Result<void, corvane::AcceptError>> run(std::shared_ptr<const Script> script,
                                                                                 corvane::Connection c) {
    auto accept_op = c.accept_bi();
    auto streams = co_await std::move(accept_op);
    if (streams) {
      auto read_op = streams->second.read_to_end(64 * 1024);
      (void)co_await std::move(read_op);
      if (script->reply) {
        auto write_op = streams->first.write_all(*script->reply);
        (void)co_await std::move(write_op);
        if (script->finish) (void)streams->first.finish();
      }
    }
    auto closed = async::timeout(async::Clock::real(), 120s, c.wait_closed());
    (void)co_await std::move(closed);
    co_return platform::error::Result<void, corvane::AcceptError>{};
  }
  std::shared_ptr<const Script> script_;
};

}  // namespace

int run_answer(int argc, char** argv) {
  static constexpr const char* kUsage = "usage: blob_peer answer ALPN [--reply FILE [--unfinished]]";
  std::optional<std::string> alpn;
  auto script = std::make_shared<Script>();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--reply" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        complain(std::string(argv[i]) + ": cannot read");
        return 1;
      }
      script->reply.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (a == "--unfinished") {
      script->finish = false;
    } else if (!alpn && !a.starts_with("--")) {
      alpn = std::string(a);
    } else {
      complain(kUsage);
      return 2;
    }
  }
  if (!alpn) {
    complain(kUsage);
    return 2;
  }
  auto rt = std::move(*async::Runtime::create({.worker_threads = 2}));
  int code = 0;
  {
    corvane::EndpointBuilder builder_of_endpoint = peer_builder({});
    auto bound = rt->block_on(std::move(builder_of_endpoint).bind(*rt));
    if (!bound) {
      complain("bind failed: " + platform::error::error_report(bound.error()));
      rt->shutdown();
      return 1;
    }
    for (int i = 0; i < 200 && bound->addr().addrs.empty(); ++i) std::this_thread::sleep_for(10ms);
    const std::string own = core::signal::make_address_code(bound->addr());
    if (script->reply) {
      std::string text(script->reply->begin(), script->reply->end());
      for (auto at = text.find("@ADDR@"); at != std::string::npos; at = text.find("@ADDR@", at + own.size())) {
        text.replace(at, 6, own);
      }
      script->reply.emplace(text.begin(), text.end());
    }
    corvane::protocol::ProtocolRouterBuilder builder(*bound);
    builder.add_handler(*alpn, std::make_unique<ScriptedHandler>(script));
    auto router = rt->block_on([](corvane::protocol::ProtocolRouterBuilder b) -> asio::awaitable<corvane::protocol::ProtocolRouter> {
      co_return std::move(b).spawn();
    }(std::move(builder)));
    say(own);
    say(bound->id().display());
    (void)wait_for_stop_signal();
    rt->block_on(router.shutdown());
  }
  rt->shutdown();
  return code;
}

}  // namespace blob_peer
