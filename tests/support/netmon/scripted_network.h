#pragma once
// A network that a test scripts, for monitors under test: the monitor reads whatever state the test
// set last, and hears of a change only when the test says so.
//
//   auto net = std::make_shared<ScriptedNetwork>(first);
//   auto monitor = (co_await Monitor::create(rt, net, {.quiet_interval = 0ms})).value();
//   net->change(second);            // as a kernel notification: the monitor reads and publishes it
//   net->change_quietly(third);     // no notification: only a network-change request reveals it
//
// Thread-safe: the test sets states from its thread while the monitor reads on the blocking pool.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/netmon/network.h"

namespace test_support::netmon {

class ScriptedNetwork final : public platform::netmon::Network {
 public:
  explicit ScriptedNetwork(platform::netmon::State initial) : state_(std::move(initial)) {}

  // The network becomes `next` and the monitor is told it changed.
  void change(platform::netmon::State next);
  // The network becomes `next` without a notification.
  void change_quietly(platform::netmon::State next);
  // A notification with no change behind it (the monitor reads and finds the same state).
  void notify();
  // The next `n` reads fail (then reads succeed again).
  void fail_reads(std::size_t n);

  // Reads the monitor has made so far (failed ones included).
  std::size_t reads() const;
  // Whether watch() was called and stop() has not been since.
  bool watching() const;

  platform::error::Result<platform::netmon::State, platform::error::IoError> read() override;
  platform::error::Result<void, platform::error::IoError> watch(
      platform::async::Runtime& rt, platform::async::Sender<std::monostate> changed) override;
  void stop() override;

 private:
  mutable std::mutex mu_;
  platform::netmon::State state_;
  std::optional<platform::async::Sender<std::monostate>> changed_;
  std::size_t reads_ = 0;
  std::size_t failing_ = 0;
};

}  // namespace test_support::netmon
