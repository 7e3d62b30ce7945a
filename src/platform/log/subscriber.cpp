/*
 * Holds the current subscriber behind one atomic pointer, which each event and level query loads
 * afresh. Installing or swapping first stores the new filter and sink for good, then publishes the
 * pointer and, beside it, the filter's highest level. A scoped swap remembers the pointer it
 * replaced and publishes that again at its end.
 */
#include "platform/log/subscriber.h"

#include <mutex>
#include <vector>

#include "platform/log/log.h"

namespace platform::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}

namespace {

struct Subscriber {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

std::atomic<const Subscriber*> g_current{nullptr};
std::atomic<bool> g_global_installed{false};

// Subscribers are never freed while the process runs: a thread may still be inside one that a test
// has just swapped out. They stay reachable here, so leak checkers stay quiet.
std::mutex g_all_mutex;
std::vector<std::unique_ptr<Subscriber>>& all_subscribers() {
  static std::vector<std::unique_ptr<Subscriber>> all;
  return all;
}

const Subscriber* keep(Filter filter, std::shared_ptr<Sink> sink) {
  auto s = std::make_unique<Subscriber>(Subscriber{std::move(filter), std::move(sink)});
  const Subscriber* raw = s.get();
  std::lock_guard lock(g_all_mutex);
  all_subscribers().push_back(std::move(s));
  return raw;
}

void make_current(const Subscriber* s) {
  // Pairs with the acquire loads in the readers: a thread that sees the pointer also sees the
  // finished filter and sink behind it.
  g_current.store(s, std::memory_order_release);
  const Level max = s == nullptr ? Level::Off : s->filter.max_level();
  detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  const Subscriber* s = g_current.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(level, target, current_span_context());
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          error::Location where) {
  // The filter is not asked here; whether the event is wanted is for the caller to decide
  // beforehand.
  const Subscriber* s = g_current.load(std::memory_order_acquire);
  if (s == nullptr || !s->sink) return;
  s->sink->write(Event{level, target, message, fields, current_span_context(), std::chrono::system_clock::now(), where});
}

Level max_level_for(std::string_view target) noexcept {
  const Subscriber* s = g_current.load(std::memory_order_acquire);
  return s == nullptr ? Level::Off : s->filter.max_level_for(target);
}

error::Result<void> install_global_subscriber(Filter filter, std::shared_ptr<Sink> sink) {
  // The flag is claimed before anything is stored, so a second install fails without touching the
  // current subscriber. Scoped swaps do not set it.
  if (g_global_installed.exchange(true)) {
    return error::unexpected(error::Error("a global default subscriber has already been set"));
  }
  make_current(keep(std::move(filter), std::move(sink)));
  return {};
}

ScopedSubscriber::ScopedSubscriber(Filter filter, std::shared_ptr<Sink> sink)
    : previous_(g_current.load(std::memory_order_acquire)) {
  make_current(keep(std::move(filter), std::move(sink)));
}

// When nothing was current before, previous_ is null and make_current sets the highest level back
// to Off.
ScopedSubscriber::~ScopedSubscriber() { make_current(static_cast<const Subscriber*>(previous_)); }

}  // namespace platform::log
