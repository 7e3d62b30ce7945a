#pragma once
// A watchable value: a shared cell that any holder may set and any number of watchers follow.
//
//   Watchable<std::optional<Url>> home;             // one cell; copies of `home` share it
//   Watcher<std::optional<Url>> w = home.watch();   // has seen the current version
//   home.set(url);                                  // version + 1, watchers woken
//   home.set(url);                                  // equal value: nothing happens
//   auto next = co_await w.updated();               // the new value, or Disconnected
//
// The cell has a value and a version that grows by one per change. Setting a value equal
// (operator==) to the stored one changes nothing and wakes no one; readers always see the old or the
// new value whole. `update` compares and replaces as one step under the cell's lock.
//
// A `Watcher` remembers the last version it has seen. Watchers also come joined over several cells
// (`join`, whose value is the list of their values) or mapped (`map`, a function of another
// watcher's value); such a watcher reports an update whenever one of its sources changed, even when
// the mapped value came out equal. A watcher is disconnected once every `Watchable` handle of its
// cell is gone (for a joined watcher: once any source is); it can still read the last value.
//
// Thread-safe: handles may be copied and used on any thread; one watcher is used by one coroutine at a
// time. `updated()` resumes on the caller's executor; cancelling it marks nothing seen and throws
// operation_aborted. The lock is held only to copy, compare and store a value: T's copy and
// comparison must not call back into the cell.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/wakeup.h"
#include "platform/error/error.h"

namespace platform::async {

// The sources of a watcher are gone and it has seen their last value.
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

namespace detail {

// What a watcher follows: one cell, a join or a map. Versions only grow.
template <class T>
class WatchSource {
 public:
  virtual ~WatchSource() = default;
  virtual T get() const = 0;
  virtual std::uint64_t version() const = 0;
  // The value with the version it belongs to (as one step where the source can).
  virtual std::pair<T, std::uint64_t> get_versioned() const {
    const std::uint64_t v = version();
    return {get(), v};
  }
  // True once the sources are gone (and no further version can come).
  virtual bool disconnected() const = 0;
  // Ready when the version differs from `seen` or the source is disconnected; else registers `w`.
  virtual bool ready_or_watch(std::uint64_t seen, const std::shared_ptr<Wakeup>& w) = 0;
  virtual void unwatch(const Wakeup& w) = 0;
};

template <class T>
class Cell final : public WatchSource<T> {
 public:
  explicit Cell(T initial) : value_(std::move(initial)) {}

  T get() const override {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::uint64_t version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }
  std::pair<T, std::uint64_t> get_versioned() const override {
    std::lock_guard lock(mu_);
    return {value_, version_};
  }
  bool disconnected() const override {
    std::lock_guard lock(mu_);
    return owners_ == 0;
  }
  bool ready_or_watch(std::uint64_t seen, const std::shared_ptr<Wakeup>& w) override {
    std::lock_guard lock(mu_);
    if (version_ != seen || owners_ == 0) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const Wakeup& w) override {
    std::lock_guard lock(mu_);
    waiters_.remove(w);
  }

  // `f(current)` returns the value to store, or nullopt to keep the current one.
  template <class F>
  bool update(F&& f) {
    std::optional<T> old;  // destroyed after the lock is released
    Woken woken;
    std::lock_guard lock(mu_);
    std::optional<T> next = f(static_cast<const T&>(value_));
    if (!next || *next == value_) return false;
    old.emplace(std::exchange(value_, std::move(*next)));
    ++version_;
    waiters_.wake_all(woken);
    return true;
  }

  void add_owner() {
    std::lock_guard lock(mu_);
    ++owners_;
  }
  void drop_owner() {
    Woken woken;
    std::lock_guard lock(mu_);
    if (--owners_ == 0) waiters_.wake_all(woken);
  }

 private:
  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  std::size_t owners_ = 1;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class Watcher;

template <class T>
class Watchable {
 public:
  Watchable() : Watchable(T{}) {}
  explicit Watchable(T initial) : cell_(std::make_shared<detail::Cell<T>>(std::move(initial))) {}
  Watchable(const Watchable& o) : cell_(o.cell_) { cell_->add_owner(); }
  Watchable& operator=(const Watchable& o) {
    Watchable copy(o);
    std::swap(cell_, copy.cell_);
    return *this;
  }
  // A moved-from handle may only be destroyed or assigned to.
  Watchable(Watchable&& o) noexcept = default;
  Watchable& operator=(Watchable&& o) noexcept {
    Watchable dropped(std::move(*this));
    cell_ = std::move(o.cell_);
    return *this;
  }
  ~Watchable() {
    if (cell_) cell_->drop_owner();
  }

  // A copy of the current value.
  T get() const { return cell_->get(); }
  std::uint64_t version() const { return cell_->version(); }

  // Stores `value` when it differs from the current one (version + 1, watchers woken): true.
  bool set(T value) {
    return cell_->update([&](const T&) { return std::optional<T>(std::move(value)); });
  }
  // Compare and replace as one step: `f(const T& current)` returns the value to store or nullopt.
  // Stores only a value that differs; true when it did. `f` runs under the cell's lock.
  template <class F>
  bool update(F&& f) {
    return cell_->update(std::forward<F>(f));
  }

  // A watcher that has seen the current version.
  Watcher<T> watch() const;

  // Whether two handles share one cell.
  bool same_cell(const Watchable& o) const noexcept { return cell_ == o.cell_; }

 private:
  std::shared_ptr<detail::Cell<T>> cell_;
};

template <class T>
class Watcher final : public detail::SelectSource {
 public:
  explicit Watcher(std::shared_ptr<detail::WatchSource<T>> source)
      : source_(std::move(source)), seen_(source_->version()) {}
  Watcher(const Watcher&) = default;
  Watcher& operator=(const Watcher&) = default;
  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&&) noexcept = default;

  // The current value; marks nothing seen.
  T get() const { return source_->get(); }
  // The current value, marked seen.
  T get_and_mark_seen() {
    auto [value, version] = source_->get_versioned();
    seen_ = version;
    return value;
  }
  bool has_changed() const { return source_->version() != seen_; }
  bool is_connected() const { return !source_->disconnected(); }

  // Waits for a version newer than the last seen, marks it seen and returns the value then current.
  // Disconnected once the sources are gone and nothing newer is left.
  asio::awaitable<error::Result<T, Disconnected>> updated() {
    for (;;) {
      if (auto r = poll_updated()) co_return std::move(*r);
      co_await detail::wait_ready(*this);
    }
  }

  // For `select`: ready when updated() would not wait; taking gives what it would.
  detail::SelectSource& select_source() { return *this; }
  error::Result<T, Disconnected> select_take() {
    if (auto r = poll_updated()) return std::move(*r);
    // Only reachable when taken without being ready: report the current value.
    return source_->get();
  }

  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override { return source_->ready_or_watch(seen_, w); }
  void unwatch(const detail::Wakeup& w) override { source_->unwatch(w); }

  // The source, for joining and mapping.
  const std::shared_ptr<detail::WatchSource<T>>& source() const noexcept { return source_; }

 private:
  std::optional<error::Result<T, Disconnected>> poll_updated() {
    // The disconnect flag is read before the version: a cell that lost its last owner after the
    // final change still reports that change first.
    const bool gone = source_->disconnected();
    auto [value, version] = source_->get_versioned();
    if (version != seen_) {
      seen_ = version;
      return error::Result<T, Disconnected>(std::move(value));
    }
    if (gone) return error::Result<T, Disconnected>(tl::unexpected(Disconnected{}));
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchSource<T>> source_;
  std::uint64_t seen_;
};

template <class T>
Watcher<T> Watchable<T>::watch() const {
  return Watcher<T>(cell_);
}

namespace detail {

template <class T>
class JoinSource final : public WatchSource<std::vector<T>> {
 public:
  explicit JoinSource(std::vector<std::shared_ptr<WatchSource<T>>> parts) : parts_(std::move(parts)) {}
  std::vector<T> get() const override {
    std::vector<T> out;
    out.reserve(parts_.size());
    for (const auto& p : parts_) out.push_back(p->get());
    return out;
  }
  // The sum of the parts' versions grows by at least one whenever one of them changes.
  std::uint64_t version() const override {
    std::uint64_t v = 0;
    for (const auto& p : parts_) v += p->version();
    return v;
  }
  bool disconnected() const override {
    for (const auto& p : parts_)
      if (p->disconnected()) return true;
    return false;
  }
  bool ready_or_watch(std::uint64_t seen, const std::shared_ptr<Wakeup>& w) override {
    // Register with every part first, then look: a change in between fires `w`.
    for (const auto& p : parts_) {
      if (p->ready_or_watch(p->version(), w)) {  // gone, or changed just now
        unwatch(*w);
        return true;
      }
    }
    if (version() != seen) {
      unwatch(*w);
      return true;
    }
    return false;
  }
  void unwatch(const Wakeup& w) override {
    for (const auto& p : parts_) p->unwatch(w);
  }

 private:
  std::vector<std::shared_ptr<WatchSource<T>>> parts_;
};

template <class U, class T>
class MapSource final : public WatchSource<U> {
 public:
  MapSource(std::shared_ptr<WatchSource<T>> inner, std::function<U(const T&)> f)
      : inner_(std::move(inner)), f_(std::move(f)) {}
  U get() const override { return f_(inner_->get()); }
  std::pair<U, std::uint64_t> get_versioned() const override {
    auto [value, version] = inner_->get_versioned();
    return {f_(value), version};
  }
  std::uint64_t version() const override { return inner_->version(); }
  bool disconnected() const override { return inner_->disconnected(); }
  bool ready_or_watch(std::uint64_t seen, const std::shared_ptr<Wakeup>& w) override {
    return inner_->ready_or_watch(seen, w);
  }
  void unwatch(const Wakeup& w) override { inner_->unwatch(w); }

 private:
  std::shared_ptr<WatchSource<T>> inner_;
  std::function<U(const T&)> f_;
};

}  // namespace detail

// A watcher whose value is the list of the given watchers' values, in order. It has seen the current
// versions. Disconnected once any source is (an empty join never changes and never disconnects).
template <class T>
Watcher<std::vector<T>> join(const std::vector<Watcher<T>>& watchers) {
  std::vector<std::shared_ptr<detail::WatchSource<T>>> parts;
  parts.reserve(watchers.size());
  for (const auto& w : watchers) parts.push_back(w.source());
  return Watcher<std::vector<T>>(std::make_shared<detail::JoinSource<T>>(std::move(parts)));
}

// A watcher whose value is `f` of `w`'s value (computed on every read). It has seen the current version.
template <class T, class F>
auto map(const Watcher<T>& w, F f) -> Watcher<std::invoke_result_t<F, const T&>> {
  using U = std::invoke_result_t<F, const T&>;
  return Watcher<U>(std::make_shared<detail::MapSource<U, T>>(w.source(), std::function<U(const T&)>(std::move(f))));
}

}  // namespace platform::async
