// The log filter comes from the environment: any text either parses or is refused, and a parsed
// filter answers for any target without fault.
#include <cstdint>
#include <string_view>

#include "platform/log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::log;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filter = Filter::parse(text);
  if (!filter) return 0;
  Span span("conn", {{"id", 7}});
  for (std::string_view target : {std::string_view("cli"), std::string_view("corvane::socket"), text}) {
    for (Level level : {Level::Trace, Level::Info, Level::Error}) {
      if (filter->enabled(level, target, &span) && level < filter->max_level()) __builtin_trap();
    }
    (void)filter->max_level_for(target);
  }
  return 0;
}
