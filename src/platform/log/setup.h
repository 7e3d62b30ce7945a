#pragma once
// Set-up of the program's log output from the environment, and forwarding of the log callbacks of the
// C libraries it uses into the same filter and output.

#include "platform/error/error.h"
#include "platform/log/filter.h"

namespace platform::log {

// What the environment asks for: the filter from the variable `filter_var_name` and the colour choice.
struct EnvironmentSettings {
  Filter filter;  // "off" when the variable is absent, not valid UTF-8 or not a valid filter
  bool colour;    // false only when NO_COLOR is set to a non-empty, valid UTF-8 value
};
EnvironmentSettings read_environment(const char* filter_var_name);

// The set-up steps, in order: decide on colour (NO_COLOR), read and parse the filter from
// `filter_var_name` strictly (any failure means "off"; an invalid value is not reported), install the
// global subscriber writing to standard output, then forward GnuTLS's log callback at the level the
// filter allows for target "gnutls". Call once, first thing in the main routine: when a subscriber
// or a forwarder is already installed the process stops with the internal failure
// "Unable to install global subscriber: " and the reason.
void init_from_environment(const char* filter_var_name);

// Routes GnuTLS's global log callback into events on target "gnutls" and sets GnuTLS's log level from
// the installed filter (0, nothing, when "gnutls" is off). GnuTLS levels 1, 2 and 3 become ERROR, WARN
// and INFO events, 4 to 6 DEBUG, higher TRACE. Errors: an Error when it is already forwarded (GnuTLS
// has a single process-wide callback).
error::Result<void> forward_gnutls_logs();

}  // namespace platform::log
