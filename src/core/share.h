#pragma once
// `share_path`: puts a file or folder into the device's blob store and serves it to whoever holds
// its ticket, until the returned `Share` goes.
//
// A file is shared as one raw blob, a folder as a collection of its regular files (walk order,
// directory order within a folder, links not followed and left out, names relative to the folder
// with '/' between components; a '\' in a name becomes '/' as well). The device's endpoint
// (`bind_endpoint`) serves the blob protocol through a router of its own, and serves only the
// share's root and the blobs its collection lists: no other blob of the store can be fetched
// through it. The share is recorded in the transfer history ("send", "active").
//
// Every import ends before the endpoint is bound, so a share whose import fails opens no socket. On a
// failure nothing the call started stays running and no history row exists; blobs and tags already
// imported stay in the store.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/protocol/protocol_router.h"
#include "corvane_blobs/util/temp_tag.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace core {

// A running share. Moved, never copied. Dropping it marks its history row "stopped" (failures
// ignored), then releases the ticket and hash texts, the endpoint handle, the temp tags and the
// router, in that order; the router stops at once and the endpoint is not closed gracefully.
class Share {
 public:
  Share() = default;
  Share(Share&& o) noexcept;
  Share& operator=(Share&&) = delete;
  Share(const Share&) = delete;
  ~Share();

  std::optional<std::int64_t> history_id;
  std::string ticket;  // "blob" + lower-case base32
  std::string hash;    // 64 lower-case hex digits
  std::optional<corvane::Endpoint> endpoint;
  std::vector<corvane_blobs::util::TempTag> temp_tags;  // a folder's hash sequence; empty for a file
  std::optional<corvane::protocol::ProtocolRouter> router;
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
  bool is_folder = false;

 private:
  bool live_ = true;
};

// The last component of a canonical path, decoded lossily as UTF-8; "file" when it has none ("/").
std::string shared_name(const std::filesystem::path& canonical);
// The last component of `typed` as the user typed it, decoded lossily as UTF-8: trailing separators
// and a trailing "." do not count; a path with no such component ("/", ".") or one ending in ".."
// gives the empty text. `send` shows it; a push offers it ("file" in its place when empty).
std::string typed_display_name(const std::filesystem::path& typed);
// The history's file_name: the shared name, or for a folder "{name}/ ({count} files)".
std::string history_file_name(const std::string& name, bool is_folder, std::uint32_t file_count);

// Runs as one task on the main runtime. Errors: "file or folder not found" (the I/O error as its
// cause) before anything started; the store's (`open_blob_store`); "folder contains no files"; an
// entry's metadata error; the blob API's import errors; the endpoint's (`bind_endpoint`); the data
// directory's (`history_db_path`). Not online within 10 s is no error: the ticket then holds the
// addresses known by then. A history row that cannot be written is no error either (`history_id`
// absent).
struct ShareOptions {
  // How long the share waits for the endpoint to come online. Tests shorten it.
  std::chrono::milliseconds online_bound{10'000};
};
platform::async::asio::awaitable<platform::error::Result<Share, platform::error::Error>> share_path(
    std::filesystem::path path, ShareOptions options = {});

}  // namespace core
