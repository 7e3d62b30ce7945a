#pragma once
// The browser drop zone: a short-lived drop code whose page anyone may upload files to, the files
// waiting at the gateway, and their download into a folder of this device, resumed from a partial
// file after an interruption and recorded in the transfer history.
//
// Every call is blocking, makes its requests on clients of their own on the caller's thread and
// retries nothing; resuming happens on the next call for the same drop. Each needs the account
// token and sends nothing without it.
//
// A download writes "{cleaned name}.{id}.kspart" in the folder, so only the same drop ever resumes a
// partial file, and renames it to the destination once it holds exactly the listed size. Two
// processes fetching one drop into one folder are not kept apart.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/service_client.h"
#include "platform/error/error.h"

namespace core::drops {

struct DropCode {
  std::string code;         // names the code to the gateway; empty when the reply holds no text
  std::string url;          // the page to open in a browser; empty when the reply holds no text
  std::int64_t expires_in;  // seconds the gateway granted; 0 when missing or not a signed integer
  bool operator==(const DropCode&) const = default;
};

// One file waiting at the gateway, as listed.
struct DropItem {
  std::int64_t id = 0;            // 0 when missing or not a signed 64-bit integer
  std::string filename = "file";  // as the uploader gave it; "file" when missing or not a text
  std::uint64_t size = 0;         // 0 when missing, negative or not an integer (no size known)
  std::int64_t created_at = 0;    // as sent, not interpreted
  bool operator==(const DropItem&) const = default;
};

// The size of the one buffer a download streams through.
inline constexpr std::size_t kDownloadBuffer = 262'144;

// POST /v1/dropcode {"label","ttl_mins"}, the label being this device's friendly name ("my device"
// when it cannot be read). Errors: NotEnrolled; NoReply "could not reach the gateway" with the
// cause; Refused with the error reply's message.
cloud::CloudResult<DropCode> create_drop_code(std::uint32_t ttl_mins);

// DELETE /v1/dropcode/{code}. Errors: NotEnrolled; NoReply "could not reach the gateway" with the
// cause, also for a status of 400 or above. The body is not read.
cloud::CloudResult<void> revoke_drop_code(std::string_view code);

// GET /v1/drops: the waiting files in the reply's order (an element that is no object reads as all
// defaults). Errors: NotEnrolled; NoReply as for the revoke; BadReply when the body is not a JSON
// array.
cloud::CloudResult<std::vector<DropItem>> list_drops();

// Downloads `item` into `folder` (made with its parents when missing) under the first free name for
// its cleaned file name and returns that path; records a "receive" row, "done" or "failed"; on
// success asks the gateway to delete its copy, whatever comes of that. A failure keeps the partial
// file for the next call, except when the gateway sent more than the listed size or another range
// than asked for. Errors: NotEnrolled; "cannot create the destination folder"; the free-name error;
// "the gateway refused the download" with the cause; "gateway returned HTTP {}"; "the gateway
// answered another range — starting over on the next try"; "the gateway sent more than the listed
// {} bytes"; "download incomplete ({} of {} bytes) — will resume on the next try"; "could not move
// the file into place"; a read error of the reply and the operating system's errors unchanged.
platform::error::Result<std::filesystem::path> download_drop(const DropItem& item, const std::filesystem::path& folder);

// Lists the waiting files and downloads each in order into `folder`; a failed one writes
// "  ! could not fetch {name}: {error chain}" to standard error (both terminal-safe) and the next is
// tried. Returns the saved paths in order; fails only when the listing does.
cloud::CloudResult<std::vector<std::filesystem::path>> drain_drops(const std::filesystem::path& folder);

}  // namespace core::drops
