#pragma once
// Forwarding of libcurl's per-handle debug output into log events on target "curl".
//
// Only curl's informational text is forwarded, at DEBUG: request and response headers and bodies are
// never logged, since they carry bearer tokens and user data.

#include <curl/curl.h>

#include <cstddef>

namespace platform::log {

// A CURLOPT_DEBUGFUNCTION callback; its user pointer is unused.
int curl_debug_callback(CURL* handle, curl_infotype type, char* data, std::size_t size, void* user) noexcept;

// Sets the callback on `handle` and turns curl's verbose output on when DEBUG is enabled for "curl";
// leaves the handle quiet otherwise. Call after the subscriber is installed, before performing.
void forward_curl_logs(CURL* handle) noexcept;

}  // namespace platform::log
