#include "corvane_relay/client/dial.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "platform/async/channel.h"
#include "platform/async/generator.h"
#include "platform/async/select.h"
#include "platform/async/span_executor.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"
#include "platform/log/span.h"

namespace corvane_relay::client {

namespace {

namespace asio = platform::async::asio;
using Tcp = asio::ip::tcp;
using platform::async::Clock;
using platform::error::Result;

constexpr const char* kDialTarget = "corvane_relay::client::tls";
constexpr auto kResolverTimeout = std::chrono::seconds(3);
constexpr auto kResolutionDelay = std::chrono::milliseconds(50);
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);
constexpr auto kConnectTimeout = std::chrono::milliseconds(1500);

using Attempt = Result<Tcp::socket, DialError>;
using HostItem = corvane_dns::dns::HostItem;

// The children of one dial (attempts and the lookup pump). Each child's completion handler keeps its
// own signal alive until the child has completed; the dial keeps them to cancel what is still running.
struct Children {
  std::list<std::weak_ptr<asio::cancellation_signal>> signals;

  template <class Body>
  void spawn(const platform::async::Executor& ex, Body body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals.push_back(signal);
    auto done = [keep = signal](std::exception_ptr) {};
    asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  }

  ~Children() {
    for (auto& weak : signals)
      if (auto signal = weak.lock()) signal->emit(asio::cancellation_type::terminal);
  }
};

platform::error::IoError io_error(const boost::system::error_code& ec, std::string_view what) {
  return platform::error::IoError::from_errno(ec.value(), what);
}

asio::awaitable<boost::system::error_code> connect_socket(Tcp::socket& socket, Tcp::endpoint target) {
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// One attempt: a fresh socket of the address's family, no bind.
// (Optional only because in_span needs a default-constructible value: always set.)
asio::awaitable<std::optional<Attempt>> attempt_body(Tcp::endpoint target, Clock& clock) {
  KESTRUNE_TRACE(kDialTarget, "connecting TCP stream");
  auto ex = co_await asio::this_coro::executor;
  Tcp::socket socket(ex);
  auto connected = co_await platform::async::timeout(clock, kConnectTimeout, connect_socket(socket, target));
  std::optional<DialError> failure;
  // The bound cancels the connect, which then reports operation_aborted (the dial itself cancels only
  // attempts whose outcome it no longer reads).
  if (!connected || *connected == asio::error::operation_aborted) {
    failure.emplace(DialError::timeout(platform::async::Elapsed()));
  } else if (*connected) {
    failure.emplace(DialError::io(io_error(*connected, "connecting TCP stream")));
  }
  if (failure) {
    KESTRUNE_DEBUG(kDialTarget, "failed to connect: " + platform::error::alternate_display(*failure));
    co_return Attempt(tl::unexpected(std::move(*failure)));
  }
  KESTRUNE_TRACE(kDialTarget, "TCP stream connected");
  boost::system::error_code ec;
  socket.set_option(Tcp::no_delay(true), ec);
  if (ec) co_return Attempt(tl::unexpected(DialError::io(io_error(ec, "setting TCP no-delay"))));
  co_return Attempt(std::move(socket));
}

asio::awaitable<void> run_attempt(platform::async::Sender<Attempt> results, Tcp::endpoint target, Clock& clock) {
  platform::log::OwnedSpan span;
  {
    std::string addr = target.address().is_v6() ? "[" + target.address().to_string() + "]:" + std::to_string(target.port())
                                                : target.address().to_string() + ":" + std::to_string(target.port());
    platform::log::Span connect("connect", {{"addr", addr}});
    span = platform::log::OwnedSpan::current();
  }
  auto outcome = co_await platform::async::in_span(std::move(span), attempt_body(target, clock));
  // Waits while the dial is behind (no outcome may be lost: the dial counts them). A dial that has
  // ended no longer reads: the stream comes back and is closed here.
  auto sent = results.send(std::move(*outcome));
  (void)co_await std::move(sent);
}

// Moves the resolver's stream into a channel the dial can select on; the channel ends with it.
asio::awaitable<void> pump_hosts(platform::async::Generator<HostItem> hosts, platform::async::Sender<HostItem> out) {
  while (auto item = co_await hosts.next()) {
    auto sent = co_await out.send(std::move(*item));
    if (!sent) co_return;
  }
}

std::optional<std::uint16_t> target_port(const boost::urls::url& url) {
  if (url.has_port()) return url.port_number();
  auto scheme = url.scheme();
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Step 9: the first queued address of the wanted family, else the front one; the family flips.
std::optional<asio::ip::address> take_next(std::deque<asio::ip::address>& queue, bool& want_v6) {
  if (queue.empty()) return std::nullopt;
  auto it = queue.begin();
  while (it != queue.end() && it->is_v6() != want_v6) ++it;
  if (it == queue.end()) it = queue.begin();
  asio::ip::address taken = *it;
  queue.erase(it);
  want_v6 = !want_v6;
  return taken;
}

}  // namespace

asio::awaitable<Result<Tcp::socket, DialError>> relay_dial_tcp(const corvane_dns::dns::DnsResolver& resolver,
                                                               boost::urls::url url, bool prefer_ipv6,
                                                               Clock& clock) {
  auto port = target_port(url);
  if (!port) co_return tl::unexpected(DialError::invalid_target_port());
  auto ex = co_await asio::this_coro::executor;

  // Declared before the children so that they are cancelled while the channels still exist.
  auto attempts = platform::async::channel<Attempt>(64);
  auto hosts = platform::async::channel<HostItem>(16);
  platform::async::Sender<Attempt>& attempt_tx = attempts.first;
  platform::async::Receiver<Attempt>& attempt_rx = attempts.second;
  platform::async::Receiver<HostItem>& host_rx = hosts.second;
  Children children;
  children.spawn(ex, pump_hosts(resolver.resolve_host(boost::urls::url_view(url), kResolverTimeout), std::move(hosts.first)));

  std::deque<asio::ip::address> queue;
  bool want_v6 = prefer_ipv6;
  std::size_t in_flight = 0;
  bool resolver_done = false;
  bool started = false;
  std::optional<DialError> last_error;
  platform::async::Deadline never(clock, Clock::TimePoint::max());
  std::optional<platform::async::Deadline> timer;

  for (;;) {
    if (resolver_done && queue.empty() && in_flight == 0) break;
    if (!timer) {
      if (auto addr = take_next(queue, want_v6)) {
        children.spawn(ex, run_attempt(attempt_tx, Tcp::endpoint(*addr, *port), clock));
        ++in_flight;
        started = true;
        timer.emplace(platform::async::Deadline::after(clock, kAttemptDelay));
      }
    }
    std::uint64_t disabled = 0;
    if (in_flight == 0) disabled |= 1;
    if (resolver_done) disabled |= 2;
    if (!timer) disabled |= 4;
    platform::async::Deadline& timer_source = timer ? *timer : never;
    std::vector<platform::async::detail::SelectSource*> sources{
        &attempt_rx.select_source(), &host_rx.select_source(), &timer_source.select_source()};
    auto winner = co_await platform::async::select_index(std::move(sources), disabled, 0);
    if (!winner) break;  // nothing left to wait for (cannot happen: the first check ends before)
    if (*winner == 0) {
      auto outcome = attempt_rx.select_take();
      --in_flight;
      if (outcome && outcome->has_value()) co_return std::move(**outcome);
      if (outcome) last_error.emplace(std::move(outcome->error()));
      if (in_flight == 0) timer.reset();
    } else if (*winner == 1) {
      auto item = host_rx.select_take();
      if (!item) {
        resolver_done = true;
        if (!started) timer.reset();
      } else if (!item->has_value()) {
        last_error.emplace(DialError::dns(std::move(item->error())));
      } else {
        asio::ip::address addr = **item;
        queue.push_back(addr);
        if (!started) {
          if (addr.is_v6() == prefer_ipv6) {
            timer.reset();
          } else if (!timer) {
            timer.emplace(platform::async::Deadline::after(clock, kResolutionDelay));
          }
        }
      }
    } else {
      timer.reset();
    }
  }
  if (last_error) co_return tl::unexpected(std::move(*last_error));
  co_return tl::unexpected(DialError::dns(corvane_dns::dns::DnsQueryError::no_response()));
}

}  // namespace corvane_relay::client
