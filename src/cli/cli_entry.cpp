#include "cli/cli_entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_main.h"
#include "cli/standard_output.h"
#include "core/blob_store.h"
#include "corvane_blobs/store/fs/store_runtime.h"
#include "platform/async/allocator_tuning.h"
#include "platform/async/runtime.h"
#include "platform/error/panic.h"

namespace cli {

namespace {

void write_report(const platform::error::Error& error) {
  std::string text = error.report();
  if (text.empty() || text.back() != '\n') text += '\n';
  // Standard error may be closed; the status is 1 all the same.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int cli_entry(int argc, const char* const* argv) {
  platform::async::tune_allocator_for_transfers();
  claim_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto runtime = platform::async::Runtime::create();
    if (!runtime) platform::error::panic("Failed building the Runtime: " + runtime.error().message());
    platform::error::Result<void> outcome = (*runtime)->block_on(cli_main(argc, argv));
    if (core::process_blob_store().abandoned() || corvane_blobs::store::fs::running_detached_stores() != 0) {
      // A store thread may still run (a load given up at its bound, a store that did not stop in
      // time): no static destructor may run beside it, so the process ends here, output flushed.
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
    if (outcome) return 0;
    write_report(outcome.error());
    return 1;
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
