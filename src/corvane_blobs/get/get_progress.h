#pragma once
// `GetProgress`: a running get as its caller holds it: a bounded channel of 64 `GetProgressItem`s
// and the operation that fills it (any number of `Progress` items, then one `Done` or `Error`).
//
// The operation advances only while the holder reads: `into_stream` runs it beside the reader and
// hands out the items in order; `complete` reads on until the outcome. When 64 items wait unread the
// operation waits at its next send, so a reader that stops asking pauses the transfer; it goes on
// once the reader has taken 32 of them. Items the operation sent before it ended are all delivered
// before the stream ends. Dropping the handle, the stream or an unfinished `complete` abandons the
// operation where it is (what the store already imported stays).

#include <boost/asio/awaitable.hpp>

#include "corvane/connection.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/get/get_progress_item.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/async/channel.h"
#include "platform/async/generator.h"

namespace corvane_blobs::get {

class GetProgress {
 public:
  static constexpr std::size_t kCapacity = 64;

  // `operation` fills the channel whose receiving end is `items`; it holds every sender, so the
  // channel closes when it ends. Nothing runs until the handle is read.
  GetProgress(platform::async::Receiver<GetProgressItem> items, boost::asio::awaitable<void> operation)
      : items_(std::move(items)), operation_(std::move(operation)) {}
  GetProgress(GetProgress&&) = default;
  GetProgress& operator=(GetProgress&&) = default;

  // The items in the order they were sent; the stream ends once the operation has ended and every
  // queued item was taken.
  platform::async::Generator<GetProgressItem> into_stream() &&;

  // The outcome: the `Done` stats or the `Error`; `Progress` items are skipped. A stream that ends
  // without either: LocalFailure "stream closed without result".
  boost::asio::awaitable<platform::error::Result<Stats, GetError>> complete() &&;

 private:
  platform::async::Receiver<GetProgressItem> items_;
  boost::asio::awaitable<void> operation_;
};

// The operation behind a handle: runs `get` (which sends its Progress items on the sender it is
// given), then sends `Done` or `Error` as the last item; a receiver that is gone by then drops it.
using GetOperation = std::function<boost::asio::awaitable<platform::error::Result<Stats, GetError>>(
    platform::async::Sender<GetProgressItem> progress)>;
GetProgress make_get_progress(GetOperation get);

// One get of `request` over `connection` (ALPN "/corvane-bytes/4") into `store`, as a handle:
// `execute_get` (execute_get.h) behind a GetProgress. Returns at once; nothing is sent before the
// handle is read.
GetProgress execute_get_with_progress(api::StoreClient store, corvane::Connection connection,
                                      protocol::GetRequest request);

}  // namespace corvane_blobs::get
