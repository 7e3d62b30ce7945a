/*
 * Reads the environment switches for location capture and formats a recorded place as text.
 */
#include "platform/error/location_capture.h"

#include <cstdlib>
#include <cstring>

namespace platform::error {

bool location_capture_on() noexcept {
  // Initialisation of a local static runs once even when several threads arrive together; changing
  // the environment afterwards has no effect.
  static const bool on = [] {
    const char* bt = std::getenv("KESTRUNE_BACKTRACE");
    if (bt != nullptr && (std::strcmp(bt, "1") == 0 || std::strcmp(bt, "full") == 0)) return true;
    const char* v = std::getenv("KESTRUNE_ERROR_LOCATIONS");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

std::string location_text(const Location& where) {
  if (where.line == 0) return {};
  return std::string(where.file) + ":" + std::to_string(where.line);
}

}  // namespace platform::error
