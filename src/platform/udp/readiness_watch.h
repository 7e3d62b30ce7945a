#pragma once
// One wake-up when a UDP socket becomes readable (or writable): the readiness wait that receive loops arm before
// they drain a socket, so a datagram that arrives in between is not missed.
//
//   auto w = std::make_shared<ReadinessWatch>();
//   w->arm(ex, sock.native_handle(), wake);   // `wake` runs once, on `ex`, when readable
//   ... drain with try_recv ...
//   w->release();                              // before the executor or the socket goes
//
// `arm` keeps a wait that is still pending (only the callback is replaced) and follows a rebind: a
// changed descriptor drops the old wait and waits on the new one. The socket keeps owning its
// descriptor. Spurious wake-ups are allowed. Thread-safe; hold it in a shared_ptr (the pending wait
// shares it).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/executor.h"

namespace platform::udp {

class ReadinessWatch : public std::enable_shared_from_this<ReadinessWatch> {
 public:
  enum class Wait { Read, Write };
  // One watch waits for one kind of readiness: keep to one `wait` per watch.
  void arm(const async::Executor& ex, int fd, std::function<void()> wake, Wait wait = Wait::Read);
  // Drops the pending wait and the callback; nothing stays tied to the executor.
  void release();

 private:
  void drop_descriptor_locked();

  std::mutex mu_;
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
  int fd_ = -1;  // the socket's descriptor the wait is for
  bool owned_ = false;  // the descriptor waited on is our duplicate
  bool armed_ = false;
  std::function<void()> wake_;
};

}  // namespace platform::udp
