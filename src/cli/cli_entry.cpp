#include "cli/cli_entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_main.h"
#include "cli/standard_output.h"
#include "core/blob_store.h"
#include "core/cloud/feature_flags.h"
#include "core/cloud/https_client.h"
#include "core/warp.h"
#include "platform/async/allocator_tuning.h"
#include "platform/async/runtime.h"
#include "platform/error/panic.h"
#include "platform/text/terminal_safe.h"

namespace cli {

// The report with every line made terminal safe: messages and causes come from servers and peers too,
// and a control character among them must not reach the terminal; the report's own line structure is
// kept.
std::string safe_report(const platform::error::Error& error) {
  const std::string raw = error.report();
  std::string text;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = raw.find('\n', start);
    text += platform::text::terminal_safe(std::string_view(raw).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    text += '\n';
    start = end + 1;
  }
  return text;
}

namespace {

void write_report(const platform::error::Error& error) {
  std::string text = safe_report(error);
  if (text.empty() || text.back() != '\n') text += '\n';
  // Standard error may be closed; the status is 1 all the same.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int cli_entry(int argc, const char* const* argv) { return cli_entry(argc, argv, &cli_main); }

int cli_entry(int argc, const char* const* argv, MainRoutine routine) {
  platform::async::tune_allocator_for_transfers();
  claim_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: libcurl's global set-up is not safe beside other threads.
  core::cloud::init_https_client();
  try {
    auto runtime = platform::async::Runtime::create();
    if (!runtime) platform::error::panic("Failed building the Runtime: " + runtime.error().message());
    platform::error::Result<void> outcome = (*runtime)->block_on(routine(argc, argv));
    if (core::blob_stores_may_be_running() || core::warp_may_be_running()) {
      // A store thread may still run (a load given up at its bound, a store that did not stop in
      // time), or a warp run: no static destructor may run beside it, so the process ends here,
      // output flushed.
      std::optional<std::string> lost = finish_standard_output();
      if (outcome && lost) outcome = tl::unexpected(platform::error::Error(*lost));
      if (!outcome) write_report(outcome.error());
      std::fflush(stderr);
      ::_exit(outcome ? 0 : 1);
    }
    (*runtime)->shutdown();
    runtime->reset();
    // A value on standard output that did not get out fails a command that otherwise succeeded.
    std::optional<std::string> lost = finish_standard_output();
    if (outcome && lost) outcome = tl::unexpected(platform::error::Error(*lost));
    if (!outcome) write_report(outcome.error());
    if (core::cloud::refresh_thread_started()) {
      // A feature refresh may be inside a request: static destructors and the TLS library's exit
      // clean-up must not run under it.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(outcome ? 0 : 1);
    }
    return outcome ? 0 : 1;
  } catch (const platform::error::Panic& p) {
    platform::error::report_panic_and_exit(p.message(), p.where());
  } catch (const std::exception& e) {
    platform::error::report_panic_and_exit(std::string("unexpected exception: ") + e.what(),
                                           platform::error::Location::current());
  } catch (...) {
    platform::error::report_panic_and_exit("unexpected exception of unknown type", platform::error::Location::current());
  }
}

}  // namespace cli
