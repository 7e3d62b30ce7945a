#include "corvane_blobs/get/get_progress.h"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane_blobs/get/execute_get.h"

namespace corvane_blobs::get {

namespace {

namespace asio = boost::asio;
using platform::async::Generator;
using platform::async::Receiver;
using platform::async::Sender;

// Hands every item to the reader until the channel has closed and is empty, or the reader is gone.
asio::awaitable<void> forward(Receiver<GetProgressItem>& items, Generator<GetProgressItem>::Yielder& out) {
  for (;;) {
    // A queued item is taken at once; only an empty channel is waited on.
    auto queued = items.try_recv();
    std::optional<GetProgressItem> item;
    if (queued) {
      item.emplace(std::move(*queued));
    } else if (queued.error() == platform::async::TryRecvError::Closed) {
      co_return;
    } else {
      auto next = items.recv();
      item = co_await std::move(next);
      if (!item) co_return;
    }
    auto give = out.yield(std::move(*item));
    if (!co_await std::move(give)) co_return;
  }
}

asio::awaitable<void> run_operation(GetOperation get, Sender<GetProgressItem> progress, Sender<GetProgressItem> last) {
  auto op = get(std::move(progress));
  auto outcome = co_await std::move(op);
  GetProgressItem item = outcome ? GetProgressItem{GetProgressItem::Done{std::move(*outcome)}}
                                 : GetProgressItem{GetProgressItem::Error{std::move(outcome.error())}};
  auto send = last.send(std::move(item));
  (void)co_await std::move(send);
}

}  // namespace

Generator<GetProgressItem> GetProgress::into_stream() && {
  return Generator<GetProgressItem>(
      [items = std::move(items_), operation = std::move(operation_)](
          Generator<GetProgressItem>::Yielder out) mutable -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto reading = forward(items, out);
        // Both run until both end; the reader going away ends the body, which cancels the operation.
        auto both = std::move(operation) && std::move(reading);
        co_await std::move(both);
      });
}

namespace {
// Owns the handle, so the awaitable `complete` returns outlives the object it was called on.
asio::awaitable<platform::error::Result<Stats, GetError>> complete_progress(GetProgress progress) {
  auto stream = std::move(progress).into_stream();
  for (;;) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item) break;
    if (auto* done = std::get_if<GetProgressItem::Done>(&item->value)) co_return std::move(done->stats);
    if (auto* failed = std::get_if<GetProgressItem::Error>(&item->value)) {
      co_return platform::error::unexpected(std::move(failed->error));
    }
  }
  co_return platform::error::unexpected(
      GetError::make(GetErrorKind::LocalFailure, platform::error::Error("stream closed without result")));
}
}  // namespace

asio::awaitable<platform::error::Result<Stats, GetError>> GetProgress::complete() && {
  return complete_progress(std::move(*this));
}

GetProgress make_get_progress(GetOperation get) {
  auto [tx, rx] = platform::async::channel<GetProgressItem>(GetProgress::kCapacity);
  // An operation that filled the channel resumes once half of it was read, not after every item: the
  // reader sees the same items, and the operation is woken once per 32 of them.
  rx.wake_senders_at(GetProgress::kCapacity / 2);
  Sender<GetProgressItem> last = tx;
  return GetProgress(std::move(rx), run_operation(std::move(get), std::move(tx), std::move(last)));
}

GetProgress execute_get_with_progress(api::StoreClient store, corvane::Connection connection,
                                      protocol::GetRequest request) {
  return make_get_progress([store = std::move(store), connection = std::move(connection),
                            request = std::move(request)](Sender<GetProgressItem> progress) {
    return execute_get(store, connection, request, std::move(progress));
  });
}

}  // namespace corvane_blobs::get
