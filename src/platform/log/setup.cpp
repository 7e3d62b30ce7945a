/*
 * Turns the environment's settings into the program's logging: filter and colour are read first,
 * the subscriber is installed with them, and GnuTLS's callback is routed in last. The order
 * counts, because the level handed to GnuTLS is worked out from the installed filter. From then on
 * GnuTLS's messages reach the log as events on target "gnutls".
 */
#include "platform/log/setup.h"

#include <gnutls/gnutls.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/error/panic.h"
#include "platform/log/fd_sink.h"
#include "platform/log/log.h"
#include "platform/log/subscriber.h"
#include "platform/text/utf8.h"

namespace platform::log {

namespace {

std::atomic<bool> g_gnutls_forwarded{false};

Level gnutls_event_level(int gnutls_level) noexcept {
  if (gnutls_level <= 1) return Level::Error;
  if (gnutls_level == 2) return Level::Warn;
  if (gnutls_level == 3) return Level::Info;
  if (gnutls_level <= 6) return Level::Debug;
  return Level::Trace;
}

// Counterpart of gnutls_event_level, and to be changed along with it: Debug gives 6 because levels
// 4 to 6 become Debug events, while 7 would already become Trace.
int gnutls_threshold(Level most_verbose) noexcept {
  switch (most_verbose) {
    case Level::Error:
      return 1;
    case Level::Warn:
      return 2;
    case Level::Info:
      return 3;
    case Level::Debug:
      return 6;
    case Level::Trace:
      return 99;
    case Level::Off:
      break;
  }
  return 0;
}

void gnutls_log(int gnutls_level, const char* text) {
  if (text == nullptr) return;
  const Level level = gnutls_event_level(gnutls_level);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  try {
    KESTRUNE_LOG_EVENT(level, "gnutls", message, {"level", gnutls_level});
  } catch (...) {
    // Logging must never unwind through GnuTLS.
  }
}

}  // namespace

EnvironmentSettings read_environment(const char* filter_var_name) {
  // Holds the answer for unusable variables from the start, so a missing or unparsable filter
  // leaves logging off.
  EnvironmentSettings out{Filter::off(), true};
  if (const char* no_colour = std::getenv("NO_COLOR"); no_colour != nullptr && *no_colour != '\0') {
    out.colour = !text::is_valid_utf8(std::string_view(no_colour));
  }
  if (const char* value = std::getenv(filter_var_name); value != nullptr && text::is_valid_utf8(std::string_view(value))) {
    if (auto parsed = Filter::parse(value)) out.filter = std::move(*parsed);
  }
  return out;
}

error::Result<void> forward_gnutls_logs() {
  // Sets the flag and learns its old value in one step, so just one of two concurrent callers gets
  // past.
  if (g_gnutls_forwarded.exchange(true)) {
    return error::unexpected(error::Error("the GnuTLS log callback is already forwarded"));
  }
  gnutls_global_set_log_function(&gnutls_log);
  // Worked out once: a subscriber swapped in later does not by itself move GnuTLS's level.
  gnutls_global_set_log_level(gnutls_threshold(max_level_for("gnutls")));
  return {};
}

void init_from_environment(const char* filter_var_name) {
  EnvironmentSettings settings = read_environment(filter_var_name);
  auto sink = std::make_shared<FdSink>(STDOUT_FILENO, settings.colour);
  if (auto installed = install_global_subscriber(std::move(settings.filter), std::move(sink)); !installed) {
    error::panic("Unable to install global subscriber: " + installed.error().chain());
  }
  if (auto forwarded = forward_gnutls_logs(); !forwarded) {
    error::panic("Unable to install global subscriber: " + forwarded.error().chain());
  }
}

}  // namespace platform::log
