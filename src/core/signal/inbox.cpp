/*
 * Runs the device's inbox: an endpoint whose router accepts offers and pairing requests, plus one
 * pass over the offers parked in the mailbox. The offer handler and that pass hold senders of the
 * same bounded channel, and the `InboxListener` owns its receiver. The endpoint is also published
 * in a process-wide slot, where `current_inbox_endpoint` finds it until the listener's destructor
 * withdraws it.
 */
#include "core/signal/inbox.h"

#include <mutex>
#include <utility>

#include "core/device_endpoint.h"
#include "core/pairing/pair_handler.h"
#include "core/pairing/pair_messages.h"
#include "core/signal/address_code.h"
#include "core/signal/offer_handler.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/spawn_blocking.h"
#include "platform/async/timeout.h"

namespace core::signal {
namespace {

namespace async = platform::async;
using platform::error::Result;
using platform::error::unexpected;

// INBOX_ENDPOINT. The lock is held only to swap, copy or compare, never across a wait.
struct InboxEndpointSlot {
  std::mutex mu;
  std::optional<corvane::Endpoint> endpoint;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
InboxEndpointSlot& inbox_endpoint_slot() {
  static InboxEndpointSlot slot;
  return slot;
}

void set_inbox_endpoint(corvane::Endpoint endpoint) {
  std::optional<corvane::Endpoint> before;
  {
    std::lock_guard lock(inbox_endpoint_slot().mu);
    before = std::exchange(inbox_endpoint_slot().endpoint, std::move(endpoint));
  }
  // `before` is released here, outside the lock.
}

}  // namespace

InboxListener::InboxListener(std::string id, std::string code, corvane::protocol::ProtocolRouter r,
                             async::Receiver<InboxEvent> rx)
    : endpoint_id(std::move(id)), address_code(std::move(code)), router(std::move(r)), events(std::move(rx)) {}

// Taking `live_` from the source leaves it false there, so the moved-from listener does not
// release the endpoint its successor still serves.
InboxListener::InboxListener(InboxListener&& o) noexcept
    : endpoint_id(std::move(o.endpoint_id)),
      address_code(std::move(o.address_code)),
      router(std::move(o.router)),
      events(std::move(o.events)),
      live_(std::exchange(o.live_, false)) {}

// The slot is emptied first, so the endpoint is no longer handed out by the time its router goes.
InboxListener::~InboxListener() {
  if (!live_) return;
  release_inbox_endpoint(endpoint_id);
  router.reset();
}

std::optional<corvane::Endpoint> current_inbox_endpoint() {
  std::lock_guard lock(inbox_endpoint_slot().mu);
  return inbox_endpoint_slot().endpoint;
}

void release_inbox_endpoint(std::string_view endpoint_id) {
  std::optional<corvane::Endpoint> released;
  {
    std::lock_guard lock(inbox_endpoint_slot().mu);
    auto& slot = inbox_endpoint_slot().endpoint;
    // A slot holding a different ID is left alone. The handle moves to `released`, which is
    // destroyed after the lock is gone.
    if (slot && slot->id().display() == endpoint_id) released = std::exchange(slot, std::nullopt);
  }
}

// Takes its arguments by value because it runs detached and outlives the call that starts it.
asio::awaitable<void> mailbox_pass(std::filesystem::path downloads_dir, async::Sender<InboxEvent> events,
                                   std::function<Result<std::vector<cloud::MailboxItem>>()> check,
                                   std::shared_ptr<InboxDownloads> downloads) {
  // `check` may block, so it runs off the async threads. If it fails, the pass ends quietly.
  auto check_op = async::spawn_blocking(std::move(check));
  auto items = co_await std::move(check_op);
  if (!items) co_return;
  // Offers are decided one at a time; the next waits until the previous one is settled.
  for (cloud::MailboxItem& item : *items) {
    auto decide = decide_offer(std::move(item.offer), events, downloads_dir, std::move(item.from_device), downloads);
    auto decided = co_await std::move(decide);
    (void)decided;  // nobody waits for a reply to a parked offer
  }
}

asio::awaitable<Result<InboxListener>> start_inbox_listener(std::filesystem::path downloads_dir, InboxOptions options) {
  auto bind_op = bind_endpoint(*async::Runtime::current());
  auto bound = co_await std::move(bind_op);
  if (!bound) co_return unexpected(std::move(bound.error()));
  corvane::Endpoint endpoint = std::move(*bound);
  {
    auto online = async::timeout(*options.clock, kInboxOnlineWait, endpoint.online());
    (void)co_await std::move(online);
  }

  auto [tx, rx] = async::channel<InboxEvent>(kInboxEventCapacity);
  // Copies `tx` and `downloads_dir`, since the mailbox pass below needs them too.
  OfferContext context{downloads_dir, tx, options.downloads, options.clock};
  corvane::protocol::ProtocolRouterBuilder builder(endpoint);
  builder.add_handler(std::string(kOfferAlpn), std::make_unique<OfferHandler>(std::move(context)));
  builder.add_handler(std::string(pairing::kPairAlpn), std::make_unique<pairing::PairHandler>());
  corvane::protocol::ProtocolRouter router = std::move(builder).spawn();

  // Published only once the router is running, so whoever picks the endpoint up finds it already
  // serving.
  set_inbox_endpoint(endpoint);

  auto pass = async::spawn(mailbox_pass(downloads_dir, std::move(tx), std::move(options.check), options.downloads));
  (void)pass;  // detached: nothing waits for it

  std::string id = endpoint.id().display();
  // Built after the wait above, so the code holds the addresses known by then, even if that wait
  // timed out.
  std::string code = make_address_code(endpoint.addr());
  co_return InboxListener(std::move(id), std::move(code), std::move(router), std::move(rx));
}

}  // namespace core::signal
