#include "platform/udp/readiness_watch.h"

#include <fcntl.h>

#include <boost/asio/post.hpp>

namespace platform::udp {

void ReadinessWatch::drop_descriptor_locked() {
  if (!descriptor_) return;
  boost::system::error_code ec;
  descriptor_->cancel(ec);
  if (owned_)
    descriptor_->close(ec);  // our duplicate
  else
    descriptor_->release();  // the socket owns the descriptor
  descriptor_.reset();
  armed_ = false;
}

void ReadinessWatch::release() {
  std::lock_guard lock(mu_);
  wake_ = nullptr;
  drop_descriptor_locked();
}

void ReadinessWatch::arm(const async::Executor& ex, int fd, std::function<void()> wake, Wait wait) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  if (descriptor_ && fd_ != fd) drop_descriptor_locked();  // rebound: wait on the new descriptor
  if (!descriptor_) {
    // A descriptor is registered with the reactor once: a write wait beside the receive loop's read
    // wait on the same socket waits on a duplicate.
    owned_ = wait == Wait::Write;
    const int watched = owned_ ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
    if (watched < 0) {
      // Out of descriptors: wake at once, the caller finds out by trying again.
      boost::asio::post(ex, wake_);
      return;
    }
    descriptor_.emplace(ex, watched);
    fd_ = fd;
  }
  if (armed_) return;
  armed_ = true;
  descriptor_->async_wait(wait == Wait::Read ? boost::asio::posix::descriptor_base::wait_read
                                                : boost::asio::posix::descriptor_base::wait_write,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            std::function<void()> wake;
                            {
                              std::lock_guard lock(self->mu_);
                              self->armed_ = false;
                              if (ec) return;
                              wake = self->wake_;
                            }
                            if (wake) wake();
                          });
}

}  // namespace platform::udp
