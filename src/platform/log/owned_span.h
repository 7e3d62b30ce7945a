#pragma once
// An owned copy of a thread's span chain, to carry the caller's spans along with work that runs later
// or elsewhere (a command sent to an actor, a task it starts).
//
//   OwnedSpan span = OwnedSpan::current();          // at the caller: names and fields are copied
//   ...on any thread, any time later...
//   { OwnedSpanScope in(span); KESTRUNE_DEBUG(...); }  // the event is inside the caller's spans
//
// Copies are cheap (the chain is reference counted and never changes once made) and may be used from
// several threads at once. For a coroutine whose every resumption must run inside the spans, see
// `platform::async::in_span` (span_executor.h).
//
// When logging is entirely off no span records anything, so `current()` is empty and allocates nothing.

#include <memory>

#include "platform/log/span.h"

namespace platform::log {

class OwnedSpan {
 public:
  // No spans.
  OwnedSpan() = default;

  // A copy of the calling thread's spans, innermost last; empty outside any span.
  static OwnedSpan current();

  bool empty() const noexcept { return chain_ == nullptr; }
  // The copy of the innermost span (its parents are the copies of the enclosing ones), or null when
  // empty. Valid while any copy of this `OwnedSpan` lives.
  const Span* innermost() const noexcept;

 private:
  struct Chain;
  std::shared_ptr<const Chain> chain_;
};

// Makes `span` the calling thread's span context while alive, restoring the previous one after.
// Destroy on the thread that made it, in reverse order of creation (like `Span`); `span` must outlive
// the scope. Spans created inside nest under the copied chain.
class OwnedSpanScope {
 public:
  explicit OwnedSpanScope(const OwnedSpan& span) noexcept : scope_(span.innermost()) {}
  OwnedSpanScope(const OwnedSpanScope&) = delete;
  OwnedSpanScope& operator=(const OwnedSpanScope&) = delete;

 private:
  SpanContextScope scope_;
};

}  // namespace platform::log
