/*
 * Keeps at most one pairing code for the process: `store` hands its caller a guard, request
 * handlers take copies until the expiry, and the guard's release or a lookup after the expiry
 * empties the slot.
 */
#include "core/pairing/shown_pairing_code.h"

namespace core::pairing {

ShownPairingCodeSlot& SHOWN_PAIRING_CODE = *new ShownPairingCodeSlot();

WallClock real_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

void PairingCodeGuard::release() {
  // A moved-from or already released guard has a null slot, so releasing twice does nothing.
  if (slot_ == nullptr) return;
  slot_->clear_shown_code(nonce_);
  slot_ = nullptr;
}

PairingCodeGuard ShownPairingCodeSlot::store(ShownPairingCode code) {
  // Copied first, since `code` is moved into the slot below and the guard needs the nonce to
  // recognise its own record.
  std::string nonce = code.nonce;
  std::optional<ShownPairingCode> earlier;
  {
    std::lock_guard lock(mu_);
    earlier = std::move(code_);
    code_ = std::move(code);
  }
  return PairingCodeGuard(*this, std::move(nonce));
}

std::optional<ShownPairingCodeSlot::Copy> ShownPairingCodeSlot::copy_if_valid(std::chrono::system_clock::time_point now) {
  std::optional<ShownPairingCode> expired;
  std::lock_guard lock(mu_);
  if (!code_) return std::nullopt;
  if (now >= code_->expires_at) {
    expired = std::move(code_);
    code_.reset();
    return std::nullopt;  // `expired` goes after the lock (declared first)
  }
  return Copy{code_->nonce, code_->name, code_->addr, code_->paired_tx};
}

bool ShownPairingCodeSlot::clear_shown_code(std::string_view nonce) {
  std::optional<ShownPairingCode> cleared;
  std::lock_guard lock(mu_);
  if (!code_ || code_->nonce != nonce) return false;
  cleared = std::move(code_);
  code_.reset();
  return true;
}

std::optional<std::string> ShownPairingCodeSlot::shown_nonce() const {
  std::lock_guard lock(mu_);
  if (!code_) return std::nullopt;
  return code_->nonce;
}

}  // namespace core::pairing
