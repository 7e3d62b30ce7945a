/*
 * Joins curl's debug output to the program's log: one function equips a handle when the log would
 * show the text, and curl then calls the other with each piece of output.
 */
#include "platform/log/curl_logs.h"

#include <string_view>

#include "platform/log/log.h"

namespace platform::log {

int curl_debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void*) noexcept {
  if (type != CURLINFO_TEXT || data == nullptr) return 0;
  // curl gives a length and no terminating zero, so the view must be built from `size`.
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  try {
    KESTRUNE_DEBUG("curl", text);
  } catch (...) {
    // Logging must never unwind through curl.
  }
  return 0;
}

void forward_curl_logs(CURL* handle) noexcept {
  if (handle == nullptr) return;
  if (!(detail::level_may_be_enabled(Level::Debug) && enabled(Level::Debug, "curl"))) return;
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &curl_debug_callback);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace platform::log
