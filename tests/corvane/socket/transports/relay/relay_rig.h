#pragma once
// A real relay transport (its channels and its relay actor) whose per-relay actors are stand-ins that
// hand the test their inboxes: each one records its setup, then waits for its stop token, ends at
// once, panics, or ignores its stop, as the test scripted for that start. The test reads and answers
// the stand-ins' inboxes from its own thread. The relay actor's timers run on a virtual clock.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/secret_key.h"
#include "corvane/socket/transports/relay/actor/relay_actor.h"
#include "corvane/socket/transports/relay_transport.h"
#include "platform/async/runtime.h"
#include "platform/error/panic.h"
#include "support/async/virtual_clock.h"
#include "support/netmon/scripted_network.h"

namespace corvane::socket::transports::relay::rig {

namespace async = platform::async;

enum class Standin { WaitForStop, EndAtOnce, Panic, IgnoreStop };

struct Standins {
  std::mutex mu;
  std::deque<Standin> script;  // one per start; WaitForStop once empty
  std::vector<std::weak_ptr<actor::ActiveRelaySetup>> started;
  std::vector<std::string> urls;

  Standin next(std::shared_ptr<actor::ActiveRelaySetup> setup) {
    std::lock_guard lock(mu);
    started.push_back(setup);
    urls.push_back(setup->url.text());
    if (script.empty()) return Standin::WaitForStop;
    Standin s = script.front();
    script.pop_front();
    return s;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return started.size();
  }
  // The setup of start `i` while that stand-in runs.
  std::shared_ptr<actor::ActiveRelaySetup> setup(std::size_t i) {
    std::lock_guard lock(mu);
    return i < started.size() ? started[i].lock() : nullptr;
  }
};

inline boost::asio::awaitable<void> run_standin(std::shared_ptr<Standins> standins, actor::ActiveRelaySetup given) {
  auto setup = std::make_shared<actor::ActiveRelaySetup>(std::move(given));
  const Standin mode = standins->next(setup);
  if (mode == Standin::EndAtOnce || mode == Standin::Panic) {
    // Once the relay actor is back in its loop, as a real actor's end is never before its first wait.
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  if (mode == Standin::EndAtOnce) co_return;
  if (mode == Standin::Panic) platform::error::panic("scripted relay actor failure");
  if (mode == Standin::IgnoreStop) {
    auto [tx, rx] = async::channel<int>(1);
    auto never = rx.recv();
    co_await std::move(never);
    co_return;
  }
  auto stop = setup->cancel_token.cancelled();
  co_await std::move(stop);
}

// Polls `done` (real time, 1 ms apart) for at most 10 s; true once it holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

inline RelayUrl relay_url(std::string_view text) { return *RelayUrl::parse(text); }

inline EndpointId device(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  seed[1] = 0x71;
  return SecretKey::from_bytes(seed).public_key();
}

inline platform::netmon::State one_interface_state() {
  platform::netmon::State s;
  platform::netmon::Interface lo;
  lo.name = "lo";
  lo.index = 1;
  lo.up = true;
  lo.loopback = true;
  lo.addresses = {{boost::asio::ip::make_address("::1"), platform::netmon::Ipv6Flags{}},
                  {boost::asio::ip::make_address("127.0.0.1"), std::nullopt}};
  platform::netmon::Interface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.up = true;
  eth.addresses = {{boost::asio::ip::make_address("fd00::2"), platform::netmon::Ipv6Flags{}},
                   {boost::asio::ip::make_address("10.0.0.2"), std::nullopt}};
  s.interfaces = {lo, eth};
  return s;
}

struct RelayRig {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 1}).value();
  async::testing::VirtualClock clock;
  std::shared_ptr<test_support::netmon::ScriptedNetwork> network =
      std::make_shared<test_support::netmon::ScriptedNetwork>(one_interface_state());
  std::shared_ptr<Standins> standins = std::make_shared<Standins>();
  RelaySettings settings;
  async::CancellationToken token;
  std::unique_ptr<RelayTransport> transport;

  RelayRig() {
    settings.secret_key = SecretKey::from_bytes(std::array<std::uint8_t, 32>{9});
    settings.clock = &clock;
    settings.network = network;
    auto hooks = std::make_shared<actor::RelayActorHooks>();
    hooks->run = [s = standins](actor::ActiveRelaySetup setup) { return run_standin(s, std::move(setup)); };
    settings.actor_hooks = hooks;
    transport = rt->block_on([this]() -> boost::asio::awaitable<std::unique_ptr<RelayTransport>> {
      co_return RelayTransport::create(settings, token);
    }());
  }
  // Dropping the transport aborts the relay actor and its stand-ins; the runtime ends once they are gone.
  ~RelayRig() {
    if (transport) {
      auto inbox = transport->actor_sender();
      transport.reset();
      (void)eventually([&] { return inbox.is_closed(); });
    }
    (void)eventually([&] {
      for (std::size_t i = 0; i < standins->count(); ++i)
        if (standins->setup(i)) return false;
      return true;
    });
    rt->shutdown();
  }

  // Sends one datagram through a fresh sender; true when the channel took it.
  bool send(const RelayUrl& url, const EndpointId& to, std::size_t len = 100) {
    auto sender = transport->create_sender();
    std::vector<std::uint8_t> bytes(len, 0x42);
    platform::udp::Transmit t;
    t.contents = bytes;
    auto r = sender->poll_send(nullptr, url, to, t);
    return r && *r;
  }
};

}  // namespace corvane::socket::transports::relay::rig
