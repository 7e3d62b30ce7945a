#pragma once
// A store message: one request record with the channels the store answers on and the requester's log
// span. Messages travel through the store's inbox as they are (nothing is encoded in the process);
// the store handles each inside its `span`.
//
//   tx    the reply sender: a one-shot, or an item sender whose closing ends the reply stream
//   rx    the update receiver (`BatchRequest`, `ImportTrellaneRequest`, `ImportByteStreamRequest`),
//         `NoReceiver` for the others
//
// Channels of this process never lead to another one, so the store never has to give up a temp tag
// for a remote requester.

#include <string>
#include <variant>

#include "corvane_blobs/store/requests/requests.h"
#include "platform/log/owned_span.h"

namespace corvane_blobs::api {

template <class R>
struct Message {
  using Record = R;
  R request;
  typename R::Reply::Tx tx;
  typename R::Updates::Rx rx;
  platform::log::OwnedSpan span;
};

namespace detail {
template <class V>
struct MessagesOf;
template <class... R>
struct MessagesOf<std::variant<R...>> {
  using type = std::variant<Message<R>...>;
};
}  // namespace detail

// One message per request variant, in tag order: `StoreMessage::index()` is the request's tag.
using StoreMessage = detail::MessagesOf<blobs::Request>::type;

// The debug forms of the local channels: a one-shot reply "LocalOneshot", an item sender "LocalSender",
// an update receiver "LocalReceiver", an absent one "NoReceiver".
template <class T>
const char* channel_debug(const platform::async::OneshotSender<T>&) noexcept {
  return "LocalOneshot";
}
template <class T>
const char* channel_debug(const platform::async::Sender<T>&) noexcept {
  return "LocalSender";
}
template <class T>
const char* channel_debug(const platform::async::Receiver<T>&) noexcept {
  return "LocalReceiver";
}
inline const char* channel_debug(const blobs::NoReceiver&) noexcept { return "NoReceiver"; }

// "(" request ", " reply channel ", " update channel ")", e.g.
// "(ObserveRequest { hash: Hash(..) }, LocalSender, NoReceiver)".
template <class R>
std::string message_debug(const Message<R>& m) {
  return "(" + blobs::request_debug(m.request) + ", " + channel_debug(m.tx) + ", " + channel_debug(m.rx) + ")";
}
inline std::string message_debug(const StoreMessage& m) {
  return std::visit([](const auto& x) { return message_debug(x); }, m);
}

}  // namespace corvane_blobs::api
