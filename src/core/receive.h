#pragma once
// `receive_ticket`: the receive road. Parses the ticket a sender printed, records the transfer, reaches
// the sender, fetches what the ticket names into the device's store with every chunk group verified,
// and writes it under the output path (`export_received`: nothing outside the output folder, nothing
// half-written where a file is expected).
//
// Order: parse (white space at both ends removed) -> history path -> "active" row (an insert failure
// is ignored and no row is finished) -> output made absolute (joined to the current directory, not
// normalised) -> bind the endpoint -> open the store -> at most 3 connection attempts of 15 s each on
// ALPN "/corvane-bytes/4", with 750 ms and 1,500 ms between them -> fetch -> the connection's path
// text noted (when "speed_hud" is on) -> export -> the row finished ("done" with the bytes read, or
// "failed" with the error's own message; a finish failure is ignored) -> after a success, warp.
//
// Errors, passed on as they come:
//   "that doesn't look like a Kestrune ticket" (cause: the parse error)   no row
//   the history path's error (no data directory)                          no row
//   the current directory's I/O error, the bind's, the store's            row "failed"
//   "could not reach the sender (are they still online?)", plus ": " and the connection error when
//     the last attempt failed rather than ran out of time                  row "failed"
//   the fetch's error (its I/O errors kept as causes: "No space left on device")
//   `export_received`'s errors
//
// The result is the number of content bytes the fetch read from the sender during this receive, not
// the size of what was written. Resumes on the caller's executor; the progress callback runs on the
// receive's own task, once per fetch progress item, never concurrently with itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "corvane/connection.h"
#include "corvane/endpoint.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "corvane_blobs/get/size_bound.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace core {

namespace asio = platform::async::asio;

// Content bytes so far and an optional total (a receive never knows the total).
using ReceiveProgress = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)>;

// What a receive uses of the rest of the program. Tests give their own; the process's are made by
// the caller that has them (the front end).
struct ReceiveServices {
  std::function<asio::awaitable<platform::error::Result<corvane::Endpoint>>()> bind_endpoint;
  std::function<asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient>>()> open_store;
  // Fetches `content` over the connection into the store, calling `progress` with the content bytes
  // received so far for each progress item; the result is the payload bytes read from the sender.
  // `bound` (may be null) is offered every blob's size header before its data (size_bound.h).
  std::function<asio::awaitable<platform::error::Result<std::uint64_t>>(
      corvane_blobs::api::StoreClient store, corvane::Connection connection,
      corvane_blobs::format::HashAndFormat content, std::function<void(std::uint64_t)> progress,
      std::shared_ptr<corvane_blobs::get::SizeBound> bound)>
      fetch;
  // A cap on what the sender may make this receive store (null: none, as for `receive`), and a check
  // of the content as the store holds it, run after the fetch and before the export (may be empty;
  // its error fails the receive). Together they hold content that was complete in the store already,
  // which the fetch never offers to the bound, to the same cap.
  std::shared_ptr<corvane_blobs::get::SizeBound> size_bound;
  std::function<asio::awaitable<platform::error::Result<void>>(corvane_blobs::api::StoreClient store,
                                                               corvane_blobs::format::HashAndFormat content)>
      check_stored;
  // Whether the connection-path text is recorded (the "speed_hud" flag).
  std::function<bool()> speed_hud;
  // Called after a success with the output as the caller passed it; may be empty.
  std::function<void(const std::filesystem::path&)> start_warp;
  // The clock of the connection attempts and the waits between them, and of the stall bound; must
  // outlive the receive.
  platform::async::Clock* clock = &platform::async::Clock::real();
  // A fetch that reports no new bytes for this long fails: the sender stopped sending.
  std::chrono::seconds stall_bound{60};
};

asio::awaitable<platform::error::Result<std::uint64_t>> receive_ticket(ReceiveServices services, std::string ticket,
                                                                       std::filesystem::path output,
                                                                       std::optional<ReceiveProgress> progress);

// The history row's file name: the output's last component ("." components and trailing separators
// aside), decoded lossily as UTF-8; "download" when there is none (a root, a path ending in "..").
std::string received_file_name(const std::filesystem::path& output);

}  // namespace core
