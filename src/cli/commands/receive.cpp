// `kestrune receive TICKET [-o OUTPUT]`: fetches what the ticket names with a progress bar on standard
// error and reports size, time, rate and the network path. The transfer itself is `receive_ticket`.

#include <chrono>
#include <cmath>
#include <limits>

#include "cli/commands/commands.h"
#include "cli/commands/print.h"
#include "cli/download_path.h"
#include "core/connection_path.h"
#include "core/receive.h"
#include "core/receive_services.h"
#include "platform/progress/progress_bar.h"
#include "platform/text/format_size.h"

namespace cli::commands {

namespace {

constexpr std::string_view kBarTemplate =
    "  {spinner} [{elapsed_precise}] {bytes}/{total_bytes} ({bytes_per_sec}) {wide_bar}";

// Bytes per second as a whole number, fraction dropped: 1000 bytes in 0.3 s gives 3333.
std::uint64_t rate_of(std::uint64_t size, double seconds) {
  // Written as a negated comparison so that NaN is caught along with zero and negative times,
  // which keeps the division below meaningful.
  if (!(seconds > 0)) return 0;
  double rate = static_cast<double>(size) / seconds;
  if (!(rate >= 0)) return 0;
  // The bound is 2^64, one above the largest 64-bit value. Casting a double that large would be
  // undefined behaviour, so the rate is capped first.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

platform::async::asio::awaitable<Result<void>> run(CliCommand::Receive args) {
  std::filesystem::path output;
  if (args.output) {
    output = *args.output;
  } else {
    auto chosen = default_download_path();
    // Ends the command before anything is printed or any connection is tried.
    if (!chosen) co_return tl::unexpected(std::move(chosen.error()));
    output = std::move(*chosen);
  }
  print_to(stderr, "\u26a1 Kestrune \u2014 connecting to sender (P2P, trying direct first)...\n");
  std::fflush(stderr);

  auto style = platform::progress::ProgressStyle::parse(kBarTemplate);
  style->progress_chars("\u2588\u2591");
  std::optional<platform::progress::ProgressBar> bar;
  // Starts at length zero, since the size is unknown until the transfer reports a total.
  bar.emplace(0, std::move(*style));
  // The clock starts before connecting, so the reported time and rate include the connection
  // setup. A steady clock keeps them unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();

  // Holds its own copy of the bar, so it does not refer to the optional that is reset below. A
  // report without a total moves the position and leaves the length as it was.
  core::ReceiveProgress callback = [shared = *bar](std::uint64_t bytes, std::optional<std::uint64_t> total) mutable {
    if (total) shared.set_length(*total);
    shared.set_position(bytes);
  };
  auto receive = core::receive_ticket(core::process_receive_services(), args.ticket, output, std::move(callback));
  auto received = co_await std::move(receive);
  if (!received) {
    bar.reset();  // left as it last stood; the report goes below it
    co_return tl::unexpected(std::move(received.error()));
  }
  // Cleared before the summary is printed, so the report takes the place of the bar.
  bar->finish_and_clear();
  bar.reset();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  print_to(stderr, "\u2714 Received {} in {:.1f}s ({}/s) \u2192 {}\n", platform::text::format_size(*received), seconds,
           platform::text::format_size(rate_of(*received, seconds)), output.string());
  print_to(stderr, "  Integrity: BLAKE3-verified during transfer \u2014 the file is bit-perfect.\n");
  if (auto path = core::last_connection_path()) print_to(stderr, "  Path: {}\n", *path);
  co_return Result<void>{};
}

}  // namespace cli::commands
