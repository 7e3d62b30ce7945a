#pragma once
// Every item a receiver yields until its channel ends, in order.

#include <utility>
#include <vector>

#include "platform/async/channel.h"

namespace test_support::async {

template <class T>
boost::asio::awaitable<std::vector<T>> drain(platform::async::Receiver<T> rx) {
  std::vector<T> items;
  for (;;) {
    auto recv = rx.recv();
    auto next = co_await std::move(recv);
    if (!next) co_return items;
    items.push_back(std::move(*next));
  }
}

}  // namespace test_support::async
