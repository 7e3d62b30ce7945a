#pragma once
// Errors of the command-line front end's own making (the services' errors pass through unchanged).

#include <string_view>

#include "platform/error/error.h"

namespace cli {

enum class CliErrorKind {
  NotAvailable,  // the subcommand parses but its services are not part of this build
};

class CliError : public platform::error::KindedError<CliErrorKind> {
 public:
  using KindedError::KindedError;
};

// "'NAME' is not available in this build yet"
CliError not_available(std::string_view command_name);

}  // namespace cli
