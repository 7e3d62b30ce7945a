#pragma once
// What the lookup tests share: a backend that answers as scripted on a virtual clock, and `drive`,
// which runs an operation on the test's own thread and moves the clock a step at a time whenever
// nothing else is ready to run, so every timer fires at its own instant.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_dns/dns/resolver_backend.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/clock.h"
#include "support/async/virtual_clock.h"

namespace corvane_dns::dns::testing {

namespace async = platform::async;
namespace asio = platform::async::asio;
using namespace std::chrono_literals;

// One query's script: answer after `after` (virtual) with `addrs` (A or AAAA text forms) or fail;
// Hang answers when `gate` is cancelled (never, unless the test does).
struct Answer {
  enum class Kind { Addrs, Fail, Hang };
  Kind kind = Kind::Addrs;
  std::vector<std::string> addrs = {};
  async::Clock::Duration after = {};
};
inline Answer addrs(std::vector<std::string> a, async::Clock::Duration after = {}) {
  return {Answer::Kind::Addrs, std::move(a), after};
}
inline Answer fail(async::Clock::Duration after = {}) { return {Answer::Kind::Fail, {}, after}; }
inline Answer hang() { return {Answer::Kind::Hang}; }

// Answers the k-th A (AAAA) query with a[k] (aaaa[k]), the last entry repeating; TXT fails. Its reset
// returns `next` when set (else a copy of itself with fresh counters).
class ScriptedBackend final : public ResolverBackend {
 public:
  ScriptedBackend(async::Clock& clock, std::vector<Answer> a, std::vector<Answer> aaaa)
      : clock_(clock), a_(std::move(a)), aaaa_(std::move(aaaa)) {}

  std::string debug() const override { return "ScriptedBackend"; }
  asio::awaitable<Ipv4Result> lookup_ipv4(std::string) override {
    return answer<boost::asio::ip::address_v4>(pick(a_, a_calls++));
  }
  asio::awaitable<Ipv6Result> lookup_ipv6(std::string) override {
    return answer<boost::asio::ip::address_v6>(pick(aaaa_, aaaa_calls++));
  }
  asio::awaitable<TxtResult> lookup_txt(std::string) override {
    ++txt_calls;
    co_return tl::unexpected(DnsQueryError::no_response());
  }
  void clear_cache() override {}
  std::shared_ptr<ResolverBackend> reset() const override {
    if (next) return next;
    return std::make_shared<ScriptedBackend>(clock_, a_, aaaa_);
  }

  std::atomic<int> a_calls{0}, aaaa_calls{0}, txt_calls{0};
  // Queries that ended (answered, failed or cancelled).
  std::atomic<int> ended{0};
  std::shared_ptr<ResolverBackend> next;
  async::CancellationToken gate;

 private:
  static Answer pick(const std::vector<Answer>& script, int k) {
    return script.empty() ? fail() : script[std::min<std::size_t>(k, script.size() - 1)];
  }
  template <class Addr>
  asio::awaitable<DnsResult<std::vector<Addr>>> answer(Answer s) {
    struct Ended {
      std::atomic<int>& n;
      ~Ended() { ++n; }
    } ended_guard{ended};
    if (s.kind == Answer::Kind::Hang) {
      auto wait = gate.cancelled();
      co_await std::move(wait);
    } else if (s.after > async::Clock::Duration::zero()) {
      auto wait = async::sleep_for(clock_, s.after);
      co_await std::move(wait);
    }
    if (s.kind == Answer::Kind::Fail) co_return tl::unexpected(DnsQueryError::resolve(platform::error::Error("no such name")));
    std::vector<Addr> out;
    for (const auto& t : s.addrs) {
      if constexpr (std::is_same_v<Addr, boost::asio::ip::address_v4>) {
        out.push_back(boost::asio::ip::make_address_v4(t));
      } else {
        out.push_back(boost::asio::ip::make_address_v6(t));
      }
    }
    co_return out;
  }

  async::Clock& clock_;
  std::vector<Answer> a_, aaaa_;
};

// Runs `op` on the calling coroutine's executor. Whenever the handlers ready to run are done, calls
// `tick` (which normally advances the clock by a step), at most `max_ticks` times. Nullopt when `op`
// had not finished by then.
template <class T>
asio::awaitable<std::optional<T>> drive(asio::awaitable<T> op, std::function<void()> tick, int max_ticks = 20000) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<std::optional<T>>();
  auto store = [](asio::awaitable<T> o, std::shared_ptr<std::optional<T>> into) -> asio::awaitable<void> {
    T v = co_await std::move(o);
    into->emplace(std::move(v));
  };
  asio::co_spawn(ex, store(std::move(op), out), asio::detached);
  for (int i = 0; i <= max_ticks; ++i) {
    for (int k = 0; k < 16; ++k) {
      auto settle = asio::post(ex, asio::use_awaitable);
      co_await std::move(settle);
    }
    if (out->has_value() || i == max_ticks) break;
    tick();
  }
  co_return std::move(*out);
}

// Lets time pass on `clock` by steps of 1 ms, running what becomes ready at each instant.
inline asio::awaitable<void> pass_time(async::testing::VirtualClock* clock, async::Clock::Duration total) {
  auto ex = co_await asio::this_coro::executor;
  for (auto passed = async::Clock::Duration::zero(); passed <= total; passed += 1ms) {
    for (int k = 0; k < 16; ++k) {
      auto settle = asio::post(ex, asio::use_awaitable);
      co_await std::move(settle);
    }
    clock->advance(1ms);
  }
}

}  // namespace corvane_dns::dns::testing
