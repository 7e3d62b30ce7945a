/*
 * Copies the calling thread's span chain by gathering it from the innermost span outwards and then
 * rebuilding it from the outermost inwards, so that each copy can point to a parent already made.
 */
#include "platform/log/owned_span.h"

#include <deque>
#include <string>
#include <vector>

namespace platform::log {

// Owns the text that the copied spans view; a deque keeps every string where it was put.
struct OwnedSpan::Chain {
  std::deque<std::string> text;
  std::vector<std::unique_ptr<const Span>> spans;  // outermost first

  std::string_view keep(std::string_view s) { return text.emplace_back(s); }
};

OwnedSpan OwnedSpan::current() {
  const Span* innermost = current_span_context();
  if (innermost == nullptr) return {};
  std::vector<const Span*> path;
  for (const Span* s = innermost; s != nullptr; s = s->parent()) path.push_back(s);
  auto chain = std::make_shared<Chain>();
  chain->spans.reserve(path.size());
  const Span* parent = nullptr;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    std::vector<Field> fields((*it)->fields());
    // The detached span merely views its name and keys, so the text of both goes into the chain,
    // which lives as long as the copied spans do.
    for (Field& f : fields) f.key = chain->keep(f.key);
    auto copy = std::unique_ptr<const Span>(new Span(Span::Detached{}, chain->keep((*it)->name()), std::move(fields), parent));
    parent = copy.get();
    chain->spans.push_back(std::move(copy));
  }
  OwnedSpan out;
  out.chain_ = std::move(chain);
  return out;
}

const Span* OwnedSpan::innermost() const noexcept {
  return chain_ == nullptr || chain_->spans.empty() ? nullptr : chain_->spans.back().get();
}

}  // namespace platform::log
