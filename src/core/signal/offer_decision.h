#pragma once
// The inbox's accept policy and its downloads. `decide_offer` accepts an `Offer` (offer.h) without
// asking the user when its sender is a contact (either kind) and its size is within the preference
// "ui.max_auto_accept_mb" (MiB; a value that does not read as a positive whole number, or 2^44 and
// more, means no limit); every decision is recorded in the `offers` table and reported as an
// `InboxEvent`. An accepted offer is downloaded by its ticket on a task of its own.
//
// The sender is a peer, so the policy also holds for what the download fetches:
// - a ticket that names a device other than the sender matches no contact (the download would fetch
//   from anyone a contact's offer, or a mailbox item put under a contact's ID, points at);
// - the download is capped by its offer: a raw blob at most `size` bytes; a collection's files
//   together at most `size`, its hash sequence at most 32 x (`file_count` + 1) bytes and its names
//   at most 23 + 4,106 x `file_count` bytes. Each blob's size header is checked before its data, and
//   content already complete in the store is checked before its export;
// - the destination is reserved when it is chosen (an empty file, or an empty folder for a
//   collection), so two offers of one name land side by side; the reservation goes again when its
//   download fails or is dropped while it is still empty;
// - at most 4 downloads of one inbox run at once; the rest wait in the order they were accepted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/receive.h"
#include "core/signal/offer.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace core::signal {

namespace asio = platform::async::asio;

struct InboxEvent {
  // Accepted; sent before the download starts.
  struct Incoming {
    std::string peer;  // the sender's ID text as the decision received it
    std::string from;  // the matching contact's name
    std::string name;  // the offer's name as sent
    std::optional<std::string> note;  // after clean_note
    std::uint64_t size = 0;
    bool operator==(const Incoming&) const = default;
  };
  struct RejectedUnknown {
    std::string peer;
    std::string name;
    bool operator==(const RejectedUnknown&) const = default;
  };
  struct RejectedTooLarge {
    std::string from;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t limit_mb = 0;
    bool operator==(const RejectedTooLarge&) const = default;
  };
  struct Saved {
    std::string from;
    std::string name;
    std::string path;        // the destination's display text
    std::uint64_t size = 0;  // the bytes the receive reports
    bool operator==(const Saved&) const = default;
  };
  struct Failed {
    std::string name;
    std::string error;  // the failure's own message, without its causes
    bool operator==(const Failed&) const = default;
  };
  std::variant<Incoming, RejectedUnknown, RejectedTooLarge, Saved, Failed> value;
  bool operator==(const InboxEvent&) const = default;
};

// The inbox's events channel holds this many undelivered events; a send waits while it is full.
inline constexpr std::size_t kInboxEventCapacity = 64;
// Downloads of one inbox that run at once.
inline constexpr std::size_t kInboxDownloadLimit = 4;

inline constexpr std::string_view kContentLargerThanOffer = "the sender's content is larger than its offer";

// Makes the services of one download's receive; called on the download's task.
using ReceiveServicesFactory = std::function<ReceiveServices()>;

// What the decisions of one inbox (its live offers and its mailbox pass) share: the receive services
// and the limit on downloads that run at once. Thread-safe; shared by handle.
class InboxDownloads {
 public:
  explicit InboxDownloads(ReceiveServicesFactory services, std::size_t limit = kInboxDownloadLimit);
  static std::shared_ptr<InboxDownloads> process();  // process_receive_services

  // A slot among the `limit`; waiters get one in the order they asked. Dropping the slot frees it.
  class Slot;
  asio::awaitable<std::shared_ptr<Slot>> acquire();
  ReceiveServices services() const { return services_(); }
  // Downloads now holding a slot.
  std::size_t running() const;

 private:
  struct State;
  ReceiveServicesFactory services_;
  std::shared_ptr<State> state_;
};

// The decision on one offer. `sender_id`: the connection's remote ID in display form, or a mailbox
// item's `from_device` as given (possibly empty). Result: nothing when accepted (the row is written,
// `Incoming` queued and the download task started), else the refusal text ("rejected: not in
// contacts", rejected_too_large_text). Errors, after which no event was sent and no download started:
// the data directory's, reading the contacts, writing the row. Database work runs on the blocking
// pool; each event send waits while the channel is full, and is dropped when its receiver is gone.
// Must run on a runtime task (it spawns the download). Cancelled, it stops at its wait; a row
// already written stays.
asio::awaitable<platform::error::Result<std::optional<std::string>>> decide_offer(
    Offer offer, platform::async::Sender<InboxEvent> events, std::filesystem::path downloads_dir,
    std::string sender_id, std::shared_ptr<InboxDownloads> downloads);

// The size limit "ui.max_auto_accept_mb" holds, in MiB: trimmed, an optional "+" and digits, fitting
// 64 bits; 0 for anything else.
std::uint64_t read_limit_mb(std::string_view value);

}  // namespace core::signal
