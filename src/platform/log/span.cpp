/*
 * Keeps each thread's spans as a list linked through their parent pointers, with a thread-local
 * pointer to the innermost that spans and context scopes move and put back.
 */
#include "platform/log/span.h"

#include "platform/log/log.h"

namespace platform::log {

namespace {
thread_local const Span* t_innermost = nullptr;
}

Span::Span(std::string_view name, std::initializer_list<Field> fields) : name_(name) {
  if (!detail::level_may_be_enabled(Level::Error)) return;  // logging is entirely off
  fields_.assign(fields.begin(), fields.end());
  parent_ = t_innermost;
  active_ = true;
  t_innermost = this;
}

Span::~Span() {
  // Inactive spans, detached ones included, were never on the list and so leave it untouched.
  if (active_ && t_innermost == this) t_innermost = parent_;
}

const Span* current_span_context() noexcept { return t_innermost; }

SpanContextScope::SpanContextScope(const Span* context) noexcept : previous_(t_innermost) { t_innermost = context; }
SpanContextScope::~SpanContextScope() { t_innermost = previous_; }

}  // namespace platform::log
