#include "platform/quic/driver/send_batch.h"

#include <pthread.h>
#include <sched.h>

#include "platform/log/log.h"
#include "platform/quic/driver/datagram_socket.h"

namespace platform::quic::driver::detail {
namespace {

constexpr const char* kSendBatchTarget = "platform::quic::driver";
}  // namespace

void send_batch(DatagramSender& sender, SendBatch& b) {
  // The seals stay in the batch: the thread that made them drops them (and their references to the
  // keys) when it reuses the batch, so the keys' reference count never moves between cores.
  for (DeferredSeal& seal : b.seals) seal.apply(b.data);
  const std::optional<std::uint8_t> ecn =
      b.ecn == Ecn::NotEct ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(b.ecn));
  Transmit t{to_udp_endpoint(b.destination), ecn, b.data,
             b.count > 1 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(b.segment)) : std::nullopt,
             b.src_ip ? std::optional<udp::IpAddress>(boost::asio::ip::address_v6(*b.src_ip)) : std::nullopt};
  if (auto r = sender.send(t); !r) KESTRUNE_DEBUG(kSendBatchTarget, "send failed", {"error", r.error().message()});
}

bool OffThreadSender::pays_off() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

OffThreadSender::OffThreadSender(DatagramSender& sender) : sender_(sender), thread_([this] { run(); }) {}

OffThreadSender::~OffThreadSender() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void OffThreadSender::submit(SendBatch& batch) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    if (waiting_.size() >= kSealOnCallerFrom && !batch.seals.empty()) {
      // The thread is behind: this batch is sealed here, and the thread only sends it. Its seals are
      // dropped by the thread that made them, this one.
      lock.unlock();
      for (DeferredSeal& seal : batch.seals) seal.apply_as_owner(batch.data);
      batch.seals.clear();
      lock.lock();
    }
    if (waiting_.size() >= kMaxWaiting) {
      full_wait_ = true;
      room_.wait(lock, [this] { return waiting_.size() < kMaxWaiting; });
      full_wait_ = false;
    }
    waiting_.push_back(std::move(batch));
    wake = idle_;
    if (!spare_.empty()) {
      batch = std::move(spare_.back());
      spare_.pop_back();
    } else {
      batch = SendBatch{};
    }
  }
  if (wake) work_.notify_one();
  batch.data.clear();
  batch.seals.clear();
}

void OffThreadSender::run() {
  pthread_setname_np(pthread_self(), "kestrune-send");
  std::unique_lock lock(mu_);
  for (;;) {
    if (waiting_.empty()) {
      if (ending_) return;
      idle_ = true;
      work_.wait(lock, [this] { return !waiting_.empty() || ending_; });
      idle_ = false;
      continue;
    }
    SendBatch b = std::move(waiting_.front());
    waiting_.pop_front();
    const bool notify = full_wait_;
    lock.unlock();
    if (notify) room_.notify_one();
    send_batch(sender_, b);
    lock.lock();
    if (spare_.size() < kMaxWaiting + 1) spare_.push_back(std::move(b));
  }
}

}  // namespace platform::quic::driver::detail
