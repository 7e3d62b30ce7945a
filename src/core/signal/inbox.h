#pragma once
// The inbox listener: the device's endpoint serving the offer protocol (`OfferHandler`) and the
// pairing protocol (`PairHandler`) through one router, registered in the process-wide slot
// `INBOX_ENDPOINT` so that the pairing commands reuse it, and one pass over the offers parked for
// this device in the web service's mailbox. What happens to offers reaches the owner as `InboxEvent`
// values on one bounded channel (kInboxEventCapacity); offer handling waits at its event send while
// the channel is full.
//
// A parked offer is decided exactly as a live one, with the mailbox's `from_device` as its sender: it
// is trusted no further (offer_decision.h). The mailbox is never acknowledged.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/mailbox.h"
#include "core/signal/offer_decision.h"
#include "corvane/endpoint.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"
#include "platform/error/error.h"

namespace core::signal {

// How long a start waits for the endpoint to come online before it goes on all the same.
inline constexpr std::chrono::seconds kInboxOnlineWait{10};

// What a start may be given instead of the process's own. `clock` bounds the online wait and the
// offer handler's waits and must outlive the listener; `check` is the mailbox call (on the blocking
// pool).
struct InboxOptions {
  platform::async::Clock* clock = &platform::async::Clock::real();
  std::shared_ptr<InboxDownloads> downloads = InboxDownloads::process();
  std::function<platform::error::Result<std::vector<cloud::MailboxItem>>()> check = cloud::check_mailbox;
};

// A running inbox. Moved, never copied. Releasing it first empties `INBOX_ENDPOINT` when the slot
// holds an endpoint of `endpoint_id` (`release_inbox_endpoint`), then drops the router, which stops
// accepting. The channel ends once the handler, the mailbox pass and every download are gone.
class InboxListener {
 public:
  InboxListener(std::string endpoint_id, std::string address_code, corvane::protocol::ProtocolRouter router,
                platform::async::Receiver<InboxEvent> events);
  InboxListener(InboxListener&& o) noexcept;
  InboxListener& operator=(InboxListener&&) = delete;
  InboxListener(const InboxListener&) = delete;
  ~InboxListener();

  std::string endpoint_id;   // 64 lower-case hex digits
  std::string address_code;  // of the endpoint's address when the start returned
  std::optional<corvane::protocol::ProtocolRouter> router;
  platform::async::Receiver<InboxEvent> events;

 private:
  bool live_ = true;
};

// Binds the device's endpoint, waits at most 10 s (on the options' clock) for it to come online,
// starts the router, puts the endpoint into `INBOX_ENDPOINT` (replacing any), starts `mailbox_pass`
// detached and returns. `downloads_dir` must exist. Errors: `bind_endpoint`'s, after which nothing
// was started and the slot is unchanged. Must run on a runtime task.
platform::async::asio::awaitable<platform::error::Result<InboxListener>> start_inbox_listener(
    std::filesystem::path downloads_dir, InboxOptions options = {});

// The endpoint in `INBOX_ENDPOINT`, or nothing. Any thread.
std::optional<corvane::Endpoint> current_inbox_endpoint();

// Empties `INBOX_ENDPOINT` when it holds an endpoint whose display ID equals `endpoint_id`. Any thread.
void release_inbox_endpoint(std::string_view endpoint_id);

// The start's one pass over the mailbox: `check` on the blocking pool, then each item decided in turn
// (each decision awaited before the next; its reply or error dropped). A failed check ends the pass
// without a word.
platform::async::asio::awaitable<void> mailbox_pass(
    std::filesystem::path downloads_dir, platform::async::Sender<InboxEvent> events,
    std::function<platform::error::Result<std::vector<cloud::MailboxItem>>()> check,
    std::shared_ptr<InboxDownloads> downloads);

}  // namespace core::signal
