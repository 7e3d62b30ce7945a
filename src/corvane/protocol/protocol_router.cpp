#include "corvane/protocol/protocol_router.h"

#include <cstddef>
#include <utility>
#include <variant>

#include "corvane/protocol/connection_task.h"
#include "platform/async/drop_guard.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "platform/async/span_executor.h"
#include "platform/async/task_set.h"
#include "platform/error/assert.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"

namespace corvane::protocol {

namespace {

namespace async = platform::async;
using async::CancellationToken;
using async::JoinError;
using detail::ConnectionTaskEnd;

constexpr const char* kProtocolRouterTarget = "corvane::protocol";
// The loop gives its worker back after this many turns in a row, so a burst of attempts and endings
// cannot keep other tasks of the worker waiting.
constexpr std::uint64_t kTurnsPerYield = 32;

using ConnectionTasks = async::TaskSet<ConnectionTaskEnd>;

struct RouterState {
  CancellationToken router_token;
  Endpoint endpoint;
  std::shared_ptr<const ProtocolTable> table;
  IncomingFilter filter;
};

// The next attempt, in a task of its own so the loop can watch it beside its other sources without
// cancelling an accept that may just have taken an attempt.
asio::awaitable<std::optional<Incoming>> next_attempt(Endpoint endpoint) {
  auto op = endpoint.accept();
  co_return co_await std::move(op);
}

// A handler's shutdown; the table share keeps the handler alive while the frame lives.
asio::awaitable<void> run_shutdown([[maybe_unused]] std::shared_ptr<const ProtocolTable> table, const ProtocolHandler* handler) {
  auto op = handler->shutdown();
  co_await std::move(op);
}

// The outcome of a connection task, logged as the loop sees it. True: a panic (the loop ends).
bool report(const ConnectionTasks::Outcome& outcome) {
  if (outcome) {
    if (*outcome == ConnectionTaskEnd::Finished)
      KESTRUNE_TRACE(kProtocolRouterTarget, "Task finished");
    else
      KESTRUNE_TRACE(kProtocolRouterTarget, "Task cancelled");
    return false;
  }
  if (outcome.error().is_cancelled()) {
    KESTRUNE_TRACE(kProtocolRouterTarget, "Task cancelled: " + outcome.error().message());
    return false;
  }
  // Failed or Panicked: an exception escaped the task either way.
  KESTRUNE_ERROR(kProtocolRouterTarget, "Task panicked: " + outcome.error().message());
  return true;
}

class RouterTask {
 public:
  explicit RouterTask(RouterState state)
      : s_(std::move(state)),
        me_(s_.endpoint.id().short_text()),
        parent_(platform::log::OwnedSpan::current()),
        where_(s_.endpoint.socket_handle()->quic().placement()) {}

  asio::awaitable<void> accept_loop() {
    std::optional<async::JoinHandle<std::optional<Incoming>>> next;
    // Leaving the loop (or the frame going) ends a pending accept; an attempt it took is refused.
    struct AbortPending {
      std::optional<async::JoinHandle<std::optional<Incoming>>>& next;
      ~AbortPending() {
        if (next) next->abort();
      }
    } abort_pending{next};

    for (std::uint64_t turn = 1;; ++turn) {
      if (!next) next.emplace(async::spawn(next_attempt(s_.endpoint)));
      auto wait = async::select(s_.router_token, tasks_, *next);
      auto ready = co_await std::move(wait);
      switch (ready.index()) {
        case 0:
          co_return;
        case 1:
          if (auto& outcome = std::get<1>(ready); outcome && report(*outcome)) co_return;
          break;
        case 2: {
          auto attempt = std::move(std::get<2>(ready));
          next.reset();
          if (!attempt || !*attempt) co_return;  // the endpoint is closed (or the runtime stops)
          start(std::move(**attempt));
          break;
        }
      }
      if (turn % kTurnsPerYield == 0) {
        auto yield = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await std::move(yield);
      }
    }
  }

  asio::awaitable<void> shutdown() {
    // 1. Every handler's shutdown, all at once, in table order.
    {
      async::TaskSet<void> shutdowns;
      for (const auto& [alpn, handler] : *s_.table) shutdowns.spawn(run_shutdown(s_.table, handler.get()));
      for (;;) {
        auto next = shutdowns.join_next();
        auto outcome = co_await std::move(next);
        if (!outcome) break;
        if (!*outcome && !outcome->error().is_cancelled())
          KESTRUNE_ERROR(kProtocolRouterTarget, "Task panicked: " + outcome->error().message());
      }
    }
    // 2. Connection tasks end at their next wake.
    handler_token_.cancel();
    // 3.
    {
      auto close = s_.endpoint.close();
      co_await std::move(close);
    }
    KESTRUNE_DEBUG(kProtocolRouterTarget, "Shutting down remaining tasks");
    // 5 and 6: the rest aborted, then every outcome collected; only panics are logged.
    tasks_.abort();
    for (;;) {
      auto next = tasks_.join_next();
      auto outcome = co_await std::move(next);
      if (!outcome) break;
      if (!*outcome && !outcome->error().is_cancelled())
        KESTRUNE_ERROR(kProtocolRouterTarget, "Task panicked: " + outcome->error().message());
    }
  }

 private:
  void start(Incoming incoming) {
    if (s_.filter) {
      switch (s_.filter(incoming)) {
        case IncomingFilterOutcome::Accept:
          break;
        case IncomingFilterOutcome::Retry: {
          if (incoming.remote_address_validated())
            KESTRUNE_DEBUG(kProtocolRouterTarget, "filter returned Retry for an already validated connection");
          auto retried = std::move(incoming).retry();
          if (!retried) retried.error().into_incoming().refuse();
          return;
        }
        case IncomingFilterOutcome::Reject:
          std::move(incoming).refuse();
          return;
        case IncomingFilterOutcome::Ignore:
          std::move(incoming).ignore();
          return;
      }
    }
    tasks_.spawn(detail::connection_task(std::move(incoming), s_.table, handler_token_.child(), parent_, me_), where_);
  }

  RouterState s_;
  std::string me_;
  platform::log::OwnedSpan parent_;  // the spans the router task runs in
  async::Placement where_;
  CancellationToken handler_token_;  // not linked to the router token
  ConnectionTasks tasks_;            // destroyed (aborting every member) with the task's state
};

asio::awaitable<void> run_router(RouterState state) {
  async::DropGuard stopped(state.router_token);
  RouterTask task(std::move(state));
  {
    auto loop = task.accept_loop();
    co_await std::move(loop);
  }
  auto shutdown = task.shutdown();
  co_await std::move(shutdown);
}

}  // namespace

ProtocolRouterBuilder& ProtocolRouterBuilder::add_handler(std::string alpn, std::unique_ptr<ProtocolHandler> handler) {
  table_.insert_or_assign(std::move(alpn), std::move(handler));
  return *this;
}

ProtocolRouterBuilder& ProtocolRouterBuilder::incoming_filter(IncomingFilter filter) {
  filter_ = std::move(filter);
  return *this;
}

std::vector<std::string> ProtocolRouterBuilder::alpns() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [alpn, handler] : table_) out.push_back(alpn);
  return out;
}

ProtocolRouter ProtocolRouterBuilder::spawn() && {
  KESTRUNE_ASSERT(async::Runtime::current() != nullptr, "a protocol router is spawned on a runtime");
  std::vector<std::string> list = alpns();
  auto table = std::make_shared<const ProtocolTable>(std::move(table_));
  if (!endpoint_.set_alpns(std::move(list)))
    KESTRUNE_WARN("corvane::endpoint", "Attempting to set ALPNs for a closed endpoint. Ignoring.");
  CancellationToken token;
  RouterState state{token, endpoint_, std::move(table), std::move(filter_)};
  auto body = async::in_span(platform::log::OwnedSpan::current(), run_router(std::move(state)));
  auto slot = std::make_shared<ProtocolRouter::TaskSlot>();
  slot->task.emplace(async::spawn(std::move(body)));
  return ProtocolRouter(std::move(endpoint_), std::move(slot), std::move(token));
}

ProtocolRouter::TaskSlot::~TaskSlot() {
  std::lock_guard lock(mu);
  if (task) task->abort();
}

asio::awaitable<void> ProtocolRouter::shutdown() const {
  token_.cancel();
  std::optional<async::JoinHandle<void>> task;
  {
    std::lock_guard lock(slot_->mu);
    task = std::exchange(slot_->task, std::nullopt);
  }
  if (!task) co_return;
  auto join = task->join();
  (void)co_await std::move(join);
}

}  // namespace corvane::protocol
