#pragma once
// The pairing code on screen: the process-wide slot `SHOWN_PAIRING_CODE` between the command that
// shows a code (which stores it and holds a `PairingCodeGuard`) and the pairing handler (which reads
// it for every request and empties it once the code has expired).
//
// Lock rule: the slot's mutex is held only to store a record, to read-and-copy it (or empty an
// expired one) and for a guard's release; never across a wait. A record released by the slot (or a
// copy's sender dropped) is destroyed after the lock is let go. All calls are thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/channel.h"

namespace core::pairing {

// The wall clock that `expires_at` is on; injected by tests.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock real_wall_clock();

// How a pairing handler reports a device it paired to the showing command.
struct PairedDevice {
  std::string name;       // the request's name as received, or "Device" when that is blank
  std::string device_id;  // the device ID or address code stored for the requester
};

// Room the showing command gives its channel of `PairedDevice`.
inline constexpr std::size_t kPairedDeviceChannelCapacity = 8;

struct ShownPairingCode {
  std::string nonce;  // the shown code's nonce (20 lower-case hex digits)
  std::string name;   // the code's `n`
  std::string addr;   // the code's `a`
  platform::async::Sender<PairedDevice> paired_tx;
  std::chrono::system_clock::time_point expires_at;  // no pairing at or after it
};

class ShownPairingCodeSlot;

// Held by the command that shows a code. Releasing it (destruction, or release()) empties the slot
// when the slot still holds this guard's nonce, and leaves a later code alone. Move-only.
class PairingCodeGuard {
 public:
  PairingCodeGuard(ShownPairingCodeSlot& slot, std::string nonce) : slot_(&slot), nonce_(std::move(nonce)) {}
  PairingCodeGuard(PairingCodeGuard&& o) noexcept : slot_(o.slot_), nonce_(std::move(o.nonce_)) { o.slot_ = nullptr; }
  PairingCodeGuard& operator=(PairingCodeGuard&&) = delete;
  PairingCodeGuard(const PairingCodeGuard&) = delete;
  ~PairingCodeGuard() { release(); }

  const std::string& nonce() const noexcept { return nonce_; }
  void release();

 private:
  ShownPairingCodeSlot* slot_;
  std::string nonce_;
};

class ShownPairingCodeSlot {
 public:
  // What a handler copies out of a valid record.
  struct Copy {
    std::string nonce;
    std::string name;
    std::string addr;
    platform::async::Sender<PairedDevice> paired_tx;
  };

  // Puts `code` into the slot, releasing the record it held before (and with it that record's sender).
  PairingCodeGuard store(ShownPairingCode code);

  // The valid record's copy; nothing when the slot is empty, or when `now` is at or after its
  // `expires_at`, in which case the record is released and the slot emptied.
  std::optional<Copy> copy_if_valid(std::chrono::system_clock::time_point now);

  // Empties the slot when it holds a record with exactly this nonce (same length, same bytes);
  // returns whether it did. What a guard's release runs.
  bool clear_shown_code(std::string_view nonce);

  // The nonce of the record held now, if any.
  std::optional<std::string> shown_nonce() const;

 private:
  mutable std::mutex mu_;
  std::optional<ShownPairingCode> code_;
};

// The process's one slot; never destroyed (handlers may still run while the process exits).
extern ShownPairingCodeSlot& SHOWN_PAIRING_CODE;

}  // namespace core::pairing
