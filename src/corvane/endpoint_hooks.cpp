/*
 * Renders the hook list as text by asking each hook, in list order, for its own debug string.
 */
#include "corvane/endpoint_hooks.h"

#include "platform/text/debug_text.h"

namespace corvane {

std::string EndpointHooksList::debug() const {
  platform::text::DebugList list;
  for (const auto& h : inner) list.entry(h->debug());
  return platform::text::DebugStruct("EndpointHooksList").field("inner", list.finish()).finish();
}

}  // namespace corvane
