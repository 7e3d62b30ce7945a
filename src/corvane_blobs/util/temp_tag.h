#pragma once
// Temp tags: in-memory handles that keep a blob or hash sequence alive in the store for as long as
// they exist, without writing anything to the store's tag table.
//
// The store counts every temp tag it hands out in the counters of the tag's scope (temp_tag_scope.h);
// the handle reaches those counters through a weak reference and releases its count when destroyed,
// on whatever thread destroys it, without a message to the store. Once the store has discarded the
// scope, destroying the handle does nothing. The garbage collector treats every counted value as a
// root.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane_blobs/format/hash_and_format.h"

namespace corvane_blobs::util {

inline constexpr const char* kTempTagLogTarget = "corvane_blobs::util::temp_tag";

// The id of a temp-tag scope. 0 is the global scope; every other value is the scope of one batch of
// the store, numbered from 1 in the order the batches were opened.
struct Scope {
  std::uint64_t id = 0;

  static constexpr Scope global() noexcept { return Scope{0}; }
  constexpr bool is_global() const noexcept { return id == 0; }
  // "Global", or "Scope(" id ")".
  std::string debug() const { return id == 0 ? "Global" : "Scope(" + std::to_string(id) + ")"; }

  friend constexpr bool operator==(Scope, Scope) = default;
  friend constexpr auto operator<=>(Scope, Scope) = default;
};

// What a temp tag calls when it goes: releases one count of `value`. Any thread.
class TagDropHandler {
 public:
  virtual ~TagDropHandler() = default;
  virtual std::string debug() const = 0;
  virtual void on_drop(const format::HashAndFormat& value) = 0;
};

// The handle. Single owner: moved, never copied. The handler is held weakly, so a tag does not keep
// its scope's counters alive.
class TempTag {
 public:
  // A tag that releases nothing when it goes (no handler).
  explicit TempTag(format::HashAndFormat value) : value_(value) {}
  TempTag(format::HashAndFormat value, std::weak_ptr<TagDropHandler> on_drop)
      : value_(value), on_drop_(std::move(on_drop)) {}
  TempTag(TempTag&& o) noexcept : value_(o.value_), on_drop_(std::move(o.on_drop_)) { o.on_drop_.reset(); }
  TempTag& operator=(TempTag&& o) noexcept {
    if (this != &o) {
      release();
      value_ = o.value_;
      on_drop_ = std::move(o.on_drop_);
      o.on_drop_.reset();
    }
    return *this;
  }
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  // Releases the count once, when the scope still exists.
  ~TempTag() { release(); }

  const format::HashAndFormat& value() const noexcept { return value_; }
  const format::Hash& hash() const noexcept { return value_.hash; }
  format::ContentFormat format() const noexcept { return value_.format; }

  // Gives up the release: the count stays until the scope ends.
  void leak() noexcept { on_drop_.reset(); }

  // "TempTag { hash: Hash(..), format: Raw }".
  std::string debug() const;

 private:
  void release() noexcept;

  format::HashAndFormat value_;
  std::weak_ptr<TagDropHandler> on_drop_;
};

}  // namespace corvane_blobs::util
