#pragma once
// Spans: named scopes with fields that enclose the events emitted inside them.
//
//   platform::log::Span span("conn", {{"id", conn_id}});
//   KESTRUNE_DEBUG("corvane", "path chosen");   // printed as "conn{id=7}:corvane: path chosen"
//
// Each thread has its own stack of spans: a `Span` pushes itself on construction and pops on
// destruction, so spans must be destroyed in reverse order of creation on the thread that made them.
// Coroutines: a coroutine must not hold a `Span` across a `co_await` unless the runtime saves and
// restores the span context around each resumption (`current_span_context` / `SpanContextScope`);
// otherwise it could resume on another thread, or leave its span on the stack of the thread it left.
// Work that must run inside its caller's spans elsewhere (another task, another thread) takes an
// `OwnedSpan` copy of them (owned_span.h).
//
// A span created while logging is entirely off (no directive enables anything) records nothing and
// costs one relaxed atomic load; it does not appear in events even if logging is switched on later.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/log/field.h"

namespace platform::log {

class OwnedSpan;

class Span {
 public:
  // `name` and the fields' keys must outlive the span (string literals in practice); field values
  // are copied.
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  std::string_view name() const noexcept { return name_; }
  const std::vector<Field>& fields() const noexcept { return fields_; }
  // The span that enclosed this one when it was created, or null.
  const Span* parent() const noexcept { return parent_; }

 private:
  friend class OwnedSpan;
  struct Detached {};
  // A span that is on no thread's stack: its parent is given, and it is entered only through a
  // `SpanContextScope` (the links of an `OwnedSpan`'s chain).
  Span(Detached, std::string_view name, std::vector<Field> fields, const Span* parent)
      : name_(name), fields_(std::move(fields)), parent_(parent) {}

  std::string_view name_;
  std::vector<Field> fields_;
  const Span* parent_ = nullptr;
  bool active_ = false;
};

// The innermost span of the calling thread, or null.
const Span* current_span_context() noexcept;

// Makes `context` the calling thread's innermost span while alive and restores the previous one after.
// For runtimes that move work between threads; the spans in `context` must outlive the scope.
class SpanContextScope {
 public:
  explicit SpanContextScope(const Span* context) noexcept;
  ~SpanContextScope();
  SpanContextScope(const SpanContextScope&) = delete;
  SpanContextScope& operator=(const SpanContextScope&) = delete;

 private:
  const Span* previous_;
};

}  // namespace platform::log
