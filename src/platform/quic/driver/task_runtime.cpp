/*
 * Supplies a runtime that hands tasks, clock and sockets straight to the platform's asynchronous
 * layer, with no tracking or cancelling of its own.
 */
#include "platform/quic/driver/task_runtime.h"

#include "platform/async/join_handle.h"

namespace platform::quic::driver {

namespace {

class DirectRuntime final : public TaskRuntime {
 public:
  DirectRuntime(async::Runtime& rt, async::Clock& clock) : rt_(rt), clock_(clock) {}
  std::string debug_text(bool) const override { return "DirectRuntime"; }
  async::Runtime& async_runtime() const override { return rt_; }
  async::Clock& clock() const override { return clock_; }
  void spawn(async::asio::awaitable<void> task, async::Placement where) override {
    async::spawn(rt_, std::move(task), where);
  }

 private:
  // Both are references, so holding this object's shared_ptr keeps neither of them alive.
  async::Runtime& rt_;
  async::Clock& clock_;
};

}  // namespace

// The default adoption, which DirectRuntime inherits unchanged.
error::Result<std::unique_ptr<udp::UdpSocket>, error::IoError> TaskRuntime::wrap_udp_socket(int fd) {
  return udp::UdpSocket::adopt(fd);
}

std::shared_ptr<TaskRuntime> direct_runtime(async::Runtime& rt, async::Clock* clock) {
  return std::make_shared<DirectRuntime>(rt, clock ? *clock : async::Clock::real());
}

}  // namespace platform::quic::driver
