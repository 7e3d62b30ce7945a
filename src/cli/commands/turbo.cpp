// `kestrune turbo TICKET [-o OUTPUT]`: one file fetched over two connections to the sender at once,
// behind the service's flag "turbo_mode". A size probe on connection A, then the first half of the
// blob over A and the second over B, both verified into the same store entry; a completeness check,
// the export and a report of what each connection carried. No progress bar, no history row.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cli/commands/commands.h"
#include "cli/commands/print.h"
#include "cli/download_path.h"
#include "core/blob_store.h"
#include "core/cloud/feature_flags.h"
#include "core/connection_path.h"
#include "core/device_endpoint.h"
#include "core/receive_export.h"
#include "core/text_util.h"
#include "core/turbo/stripes.h"
#include "core/turbo/turbo_connect.h"
#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/get/get_progress.h"
#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/async/spawn_blocking.h"
#include "platform/async/timeout.h"
#include "platform/error/io_error.h"
#include "platform/text/format_size.h"

namespace cli::commands {

namespace {

namespace asio = platform::async::asio;
using corvane_blobs::get::GetError;
using corvane_blobs::get::Stats;
using platform::error::Error;
using platform::error::unexpected;

constexpr std::chrono::seconds kCloseBound{2};

struct Carried {
  std::uint64_t size = 0;
  std::uint64_t by_a = 0;
  std::uint64_t by_b = 0;
  double seconds = 0;
};

asio::awaitable<platform::error::Result<Stats, GetError>> get(corvane_blobs::api::StoreClient store,
                                                              corvane::Connection connection,
                                                              corvane_blobs::protocol::GetRequest request) {
  auto progress = corvane_blobs::get::execute_get_with_progress(std::move(store), std::move(connection), std::move(request));
  auto done = std::move(progress).complete();
  co_return co_await std::move(done);
}

asio::awaitable<platform::error::Result<corvane_blobs::api::blobs::Bitfield>> current_bitfield(
    corvane_blobs::api::StoreClient store, corvane_blobs::format::Hash hash) {
  auto first = corvane_blobs::api::blobs::await_first_bitfield(store.observe(hash));
  auto bitfield = co_await std::move(first);
  if (!bitfield) co_return unexpected(Error(std::move(bitfield.error())));
  co_return std::move(*bitfield);
}

// Steps from the connections to the export, with the store and the endpoint held by the caller.
asio::awaitable<platform::error::Result<Carried>> striped_fetch(corvane_blobs::api::StoreClient store,
                                                                corvane::Endpoint endpoint,
                                                                corvane_blobs::format::Ticket ticket,
                                                                std::filesystem::path absolute) {
  auto reach_a = core::turbo::turbo_connect(endpoint, ticket.addr);
  auto a = co_await std::move(reach_a);
  if (!a) co_return unexpected(std::move(a.error()));
  auto reach_b = core::turbo::turbo_connect(endpoint, ticket.addr);
  auto b = co_await std::move(reach_b);
  if (!b) co_return unexpected(std::move(b.error()));
  const auto start = std::chrono::steady_clock::now();

  auto probe = get(store, *a, core::turbo::size_probe_request(ticket.hash));
  auto probed = co_await std::move(probe);
  if (!probed) co_return unexpected(Error("size probe failed: " + probed.error().display()));
  auto observe = current_bitfield(store, ticket.hash);
  auto known = co_await std::move(observe);
  if (!known) co_return unexpected(std::move(known.error()));
  Carried carried;
  carried.size = known->size();

  // Two children of this routine, not tasks: both run to their end whatever the other does (a get
  // reports its failure as a value, so neither cancels the other).
  using namespace boost::asio::experimental::awaitable_operators;
  auto stripes = core::turbo::stripe_requests(ticket.hash, carried.size);
  auto half_a = get(store, *a, std::move(stripes.half_a));
  auto half_b = get(store, *b, std::move(stripes.half_b));
  auto both = std::move(half_a) && std::move(half_b);
  auto halves = co_await std::move(both);
  auto& got_a = std::get<0>(halves);
  auto& got_b = std::get<1>(halves);
  if (!got_a) co_return unexpected(Error("stripe A failed: " + got_a.error().display()));
  if (!got_b) co_return unexpected(Error("stripe B failed: " + got_b.error().display()));
  carried.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  carried.by_a = probed->counters.payload_bytes_read + got_a->counters.payload_bytes_read;
  carried.by_b = got_b->counters.payload_bytes_read;

  if (core::cloud::is_feature_enabled("speed_hud")) {
    core::remember_connection_path(core::describe_connection_path(*a));
  }
  auto recheck = current_bitfield(store, ticket.hash);
  auto now_known = co_await std::move(recheck);
  if (!now_known) co_return unexpected(std::move(now_known.error()));
  if (!now_known->is_complete()) {
    co_return unexpected(
        Error("striped fetch finished but the blob is incomplete \u2014 please retry normally"));
  }
  // Written under a temporary name beside the output and renamed over it only once complete: a failed
  // export leaves a file the user named as it was.
  auto write = core::export_received(store, {ticket.hash, corvane_blobs::format::ContentFormat::Raw}, absolute);
  auto written = co_await std::move(write);
  if (!written) co_return unexpected(std::move(written.error()));
  co_return carried;
}

}  // namespace

asio::awaitable<Result<void>> run(CliCommand::Turbo args) {
  if (!core::cloud::is_feature_enabled("turbo_mode")) {
    auto refresh = platform::async::spawn_blocking([] { core::cloud::fetch_feature_flags(); });
    co_await std::move(refresh);
  }
  if (!core::cloud::is_feature_enabled("turbo_mode")) {
    print_to(stderr, "\u26a1 Turbo mode is not enabled yet.\n");
    print_to(stderr, "  It ships dark in every build; the operator lights it from the\n");
    print_to(stderr, "  control deck (turbo_mode flag). Until then, `receive` is the way.\n");
    co_return Result<void>{};
  }

  std::filesystem::path output;
  if (args.output) {
    output = *args.output;
  } else {
    auto chosen = default_download_path();
    if (!chosen) co_return unexpected(std::move(chosen.error()));
    output = std::move(*chosen);
  }
  print_to(stderr, "\u26a1 Kestrune TURBO \u2014 opening two connections to the sender...\n");
  std::fflush(stderr);

  auto ticket = corvane_blobs::format::parse_ticket(core::trim_white_space(args.ticket));
  if (!ticket) {
    co_return unexpected(platform::error::context("that doesn't look like a Kestrune ticket", std::move(ticket.error())));
  }
  if (ticket->format != corvane_blobs::format::ContentFormat::Raw) {
    co_return unexpected(Error("turbo works on single files \u2014 use the normal receive for folders"));
  }
  std::filesystem::path absolute = output;
  if (output.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) co_return unexpected(platform::error::IoError::from_errno(ec.value(), "reading the current directory"));
    absolute = cwd / output;
  }

  auto bind = core::bind_endpoint(*platform::async::Runtime::current());
  auto endpoint = co_await std::move(bind);
  if (!endpoint) co_return unexpected(std::move(endpoint.error()));
  platform::error::Result<Carried> carried = unexpected(Error("not run"));
  {
    auto open = core::open_blob_store();
    auto store = co_await std::move(open);
    if (!store) {
      carried = unexpected(std::move(store.error()));
    } else {
      auto work = striped_fetch(std::move(*store), *endpoint, std::move(*ticket), absolute);
      carried = co_await std::move(work);
    }
  }
  // The connections and the store's client are gone by now; the sender learns at once that the
  // connections are done rather than waiting out their draining.
  auto close = platform::async::timeout(platform::async::Clock::real(), kCloseBound, endpoint->close_once_sent());
  (void)co_await std::move(close);
  if (!carried) co_return unexpected(std::move(carried.error()));

  print_to(stderr, "\u2714 Received {} in {:.1f}s ({}/s) \u2192 {}\n", platform::text::format_size(carried->size),
           carried->seconds, platform::text::format_size(core::turbo::transfer_rate(carried->size, carried->seconds)),
           output.string());
  print_to(stderr, "  Stripes: A carried {}, B carried {} \u2014 both BLAKE3-verified.\n",
           platform::text::format_size(carried->by_a), platform::text::format_size(carried->by_b));
  print_to(stderr, "  Benchmark honestly: on one network, two connections may not beat one.\n");
  if (auto path = core::last_connection_path()) print_to(stderr, "  Path: {}\n", *path);
  co_return Result<void>{};
}

}  // namespace cli::commands
