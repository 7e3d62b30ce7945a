/*
 * Talks to the gateway about drop codes and waiting files, and saves those files to disk. Replies
 * are read leniently field by field, so a missing or mistyped field becomes a default instead of
 * an error. A download streams through two callbacks that share local state: the head callback
 * decides between appending and starting over, and the body callback counts bytes and feeds a
 * buffered partial file. Only after that file is closed and its length checked is it renamed,
 * recorded as done and deleted at the gateway. The drain runs this path once for each listed item
 * and carries on past failures.
 */
#include "core/drops/drops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/cloud/account_token.h"
#include "core/data_dir.h"
#include "core/offers.h"
#include "core/received_names.h"
#include "core/settings.h"
#include "core/transfer_history.h"
#include "platform/error/io_error.h"
#include "platform/log/log.h"
#include "platform/text/terminal_safe.h"

namespace core::drops {
namespace {

namespace fs = std::filesystem;
using cloud::CloudError;
using cloud::CloudErrorKind;
using cloud::Json;
using platform::error::Error;
using platform::error::IoError;
using platform::error::unexpected;

constexpr std::string_view kNeedEnrollment = "drop links need enrollment (run enroll/verify first)";

std::string text_or(const Json& value, const char* key, std::string fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A signed 64-bit integer, 0 when missing, not an integer or above the signed range.
std::int64_t signed_or_zero(const Json& value, const char* key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  if (it == value.end()) return 0;
  // The JSON library stores a parsed non-negative integer as unsigned and also counts it as an
  // integer, so this test must come before the signed one. 9223372036854775808, one above
  // INT64_MAX, gives 0 here instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : 0;
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// An unsigned 64-bit integer, 0 when missing, negative or not an integer.
std::uint64_t unsigned_or_zero(const Json& value, const char* key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  // Parsed negative numbers are stored as signed and 5.0 as floating point, so neither passes this
  // test.
  return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

DropItem read_item(const Json& value) {
  return DropItem{signed_or_zero(value, "id"), text_or(value, "filename", "file"), unsigned_or_zero(value, "size"),
                  signed_or_zero(value, "created_at")};
}

bool has_token() {
  // A failed read and a read that finds no token both count as having none.
  auto token = cloud::read_account_token();
  return token && *token;
}

// Whether `content-range` reads exactly "bytes {from}-{size-1}/{size}".
bool range_continues(const std::vector<std::pair<std::string, std::string>>& headers, std::uint64_t from,
                     std::uint64_t size) {
  for (const auto& [name, value] : headers) {
    if (name != "content-range") continue;
    // The caller asks only when 0 < from < size, so size - 1 cannot wrap. With from 1000 and size
    // 5000 the header must read "bytes 1000-4999/5000".
    const std::string expected =
        "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
    // The first matching header decides. Without one the answer is false, since nothing then shows
    // where the body starts.
    return value == expected;
  }
  return false;
}

// The partial file, written through one buffer; the descriptor is closed on every way out.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)), buffer_(kDownloadBuffer, '\0') {}
  // Closes without flushing, so bytes still in the buffer are dropped. The file is then a shorter
  // prefix of the drop, which a later call can continue from its real length.
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens it (created when missing, never truncated on open), then appends or starts it afresh.
  platform::error::Result<void> open(bool append) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return unexpected(Error(IoError::from_errno(errno, "opening " + path_.string())));
    if (append) {
      // A newly opened descriptor writes from offset 0, so without this seek a resumed body would
      // overwrite the bytes already saved.
      if (::lseek(fd_, 0, SEEK_END) < 0) return unexpected(Error(IoError::from_errno(errno, "seeking " + path_.string())));
    } else if (::ftruncate(fd_, 0) != 0) {
      return unexpected(Error(IoError::from_errno(errno, "truncating " + path_.string())));
    }
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

  // Buffers `bytes`, writing the buffer whenever it is full.
  platform::error::Result<void> add(std::span<const char> bytes) {
    while (!bytes.empty()) {
      // At least one byte fits on each pass, because a full buffer is flushed before the loop
      // comes round. With 262,000 bytes held and 1,000 arriving, 144 are copied, the buffer is
      // written out, and the other 856 start the next fill.
      const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
      std::copy_n(bytes.data(), n, buffer_.data() + used_);
      used_ += n;
      bytes = bytes.subspan(n);
      if (used_ == buffer_.size()) {
        if (auto written = flush(); !written) return written;
      }
    }
    return {};
  }

  // Writes what the buffer holds, each byte of it.
  platform::error::Result<void> flush() {
    std::size_t at = 0;
    while (at < used_) {
      const ssize_t n = ::write(fd_, buffer_.data() + at, used_ - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unexpected(Error(IoError::from_errno(errno, "writing " + path_.string())));
      // Without this case a write that reports no progress would keep the loop running forever.
      if (n == 0) return unexpected(Error(IoError(platform::error::IoKind::Other, "writing " + path_.string() + ": no byte written")));
      at += static_cast<std::size_t>(n);
    }
    // Reached only when the whole buffer is written. After an error used_ keeps its old value, so
    // flushing again would write from the start of the buffer once more.
    used_ = 0;
    return {};
  }

  platform::error::Result<void> close() {
    auto flushed = flush();
    // The member is cleared before the descriptor is closed, so the destructor cannot close the
    // same number a second time.
    const int fd = std::exchange(fd_, -1);
    // The descriptor is closed even when the flush failed, and the flush error, being the earlier
    // one, is then the one returned.
    if (::close(fd) != 0 && flushed) return unexpected(Error(IoError::from_errno(errno, "closing " + path_.string())));
    return flushed;
  }

 private:
  fs::path path_;
  std::string buffer_;  // allocated once, zero-filled
  std::size_t used_ = 0;
  int fd_ = -1;
};

}  // namespace

cloud::CloudResult<DropCode> create_drop_code(std::uint32_t ttl_mins) {
  if (!has_token()) return unexpected(CloudError(CloudErrorKind::NotEnrolled, std::string(kNeedEnrollment)));
  auto name = device_friendly_name();
  Json body;
  body["label"] = name ? *name : std::string("my device");
  body["ttl_mins"] = ttl_mins;
  auto reply = cloud::call_service(cloud::ServiceCall::CreateDropCode, "/v1/dropcode", body);
  if (!reply) return unexpected(std::move(reply.error()));
  auto value = cloud::read_server_reply(std::move(*reply));
  if (!value) return unexpected(std::move(value.error()));
  // Missing fields do not make the call fail: the texts become empty and the lifetime 0.
  return DropCode{text_or(*value, "code", ""), text_or(*value, "url", ""), signed_or_zero(*value, "expires_in")};
}

cloud::CloudResult<void> revoke_drop_code(std::string_view code) {
  auto reply = cloud::call_service(cloud::ServiceCall::RevokeDropCode, "/v1/dropcode/" + cloud::path_parameter(code));
  if (!reply) return unexpected(std::move(reply.error()));
  return {};
}

cloud::CloudResult<std::vector<DropItem>> list_drops() {
  auto reply = cloud::call_service(cloud::ServiceCall::ListDrops, "/v1/drops");
  if (!reply) return unexpected(std::move(reply.error()));
  auto value = cloud::parse_reply_json(reply->body);
  if (!value) return unexpected(CloudError(CloudErrorKind::BadReply, "the reply is not valid JSON"));
  // Iterating a JSON object yields its values, so without this check a reply such as {"error":"x"}
  // would turn into one drop made of defaults.
  if (!value->is_array()) return unexpected(CloudError(CloudErrorKind::BadReply, "the reply is not a JSON array"));
  std::vector<DropItem> items;
  items.reserve(value->size());
  for (const Json& element : *value) items.push_back(read_item(element));
  return items;
}

platform::error::Result<fs::path> download_drop(const DropItem& item, const fs::path& folder) {
  // Checked before anything is created, so a device that is not enrolled gets neither a folder nor
  // a history row.
  if (!has_token()) return unexpected(Error(CloudError(CloudErrorKind::NotEnrolled, std::string(kNeedEnrollment))));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return unexpected(platform::error::context("cannot create the destination folder",
                                               IoError::from_errno(ec.value(), folder.string())));
  }
  const std::string name = sanitize_file_name(item.filename);
  auto destination = unique_destination(folder, name);
  if (!destination) return unexpected(std::move(destination.error()));
  const fs::path dest = std::move(*destination);
  // Named after the drop as well as its name: another upload of the same name never continues it.
  const fs::path partial = folder / (name + "." + std::to_string(item.id) + ".kspart");
  std::uint64_t resume_at = 0;
  if (const auto length = fs::file_size(partial, ec); !ec) resume_at = length;
  // For a listed size of 5000, a partial file of 1000 bytes asks for "bytes=1000-", while one of
  // 5000 or more is fetched afresh. A listed size of 0 never resumes, as there is no end to check
  // the range against.
  const bool ranged = resume_at > 0 && resume_at < item.size;

  cloud::ReplyStream stream;
  stream.read_size = kDownloadBuffer;
  if (ranged) stream.headers.emplace_back("range", "bytes=" + std::to_string(resume_at) + "-");

  std::optional<std::int64_t> row;
  std::optional<fs::path> db;
  // History is best effort: without a database path or an inserted row, row stays empty and the
  // download goes on unrecorded.
  if (auto path = history_db_path()) {
    db = std::move(*path);
    if (auto id = insert_transfer(*db, "receive", name, dest.string(), "", item.size)) row = *id;
  }
  // Failures after this point return through here, so that the row does not stay unfinished. The
  // row gets the error's own message and the log gets the whole chain.
  const auto failed = [&](Error error) -> platform::error::Result<fs::path> {
    if (row) (void)finish_transfer(*db, *row, "failed", std::nullopt, error.message());
    KESTRUNE_DEBUG("core::drops", "download failed", {"id", item.id}, {"error", error.chain()});
    return unexpected(std::move(error));
  };

  PartialFile file(partial);
  std::uint64_t total = 0;
  std::optional<Error> stopped;  // why the transfer was stopped from here
  bool remove_partial = false;
  stream.on_head = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    bool append = false;
    if (status == 206 && ranged) {
      if (!range_continues(headers, resume_at, item.size)) {
        stopped = Error("the gateway answered another range \xE2\x80\x94 starting over on the next try");
        std::error_code cut;
        // Emptying the file makes the next call find length 0 and request the whole drop, instead
        // of asking for the same range again.
        fs::resize_file(partial, 0, cut);
        return false;
      }
      append = true;
    } else if (status != 200 && status != 206) {
      stopped = Error("gateway returned HTTP " + std::to_string(status));
      return false;
    }
    // A 200 reply to a ranged request carries the whole file. append is still false then, so
    // opening discards the old partial bytes.
    if (auto opened = file.open(append); !opened) {
      stopped = std::move(opened.error());
      return false;
    }
    // Bytes kept from an earlier try count too, so total can be compared directly with the listed
    // size.
    total = append ? resume_at : 0;
    return true;
  };
  stream.sink = [&](std::span<const char> bytes) {
    total += bytes.size();
    // Checked before the bytes are buffered. Resuming at 1000 of 5000, a total of 4001 further
    // bytes gives 5001 and stops the transfer. The partial file is then removed so that the next
    // try starts from the first byte.
    if (item.size != 0 && total > item.size) {
      stopped = Error("the gateway sent more than the listed " + std::to_string(item.size) + " bytes");
      remove_partial = true;
      return false;
    }
    if (auto added = file.add(bytes); !added) {
      stopped = std::move(added.error());
      return false;
    }
    return true;
  };

  // The callbacks hold references to file, total, stopped and remove_partial, so those locals must
  // stay alive throughout this call.
  auto reply = cloud::call_service(cloud::ServiceCall::DownloadDrop, "/v1/drops/" + std::to_string(item.id) + "/blob",
                                   std::nullopt, {}, std::move(stream));
  // Looked at before the reply, because a callback that returned false has already recorded the
  // precise reason for stopping.
  if (stopped) {
    if (remove_partial) {
      std::error_code gone;
      fs::remove(partial, gone);
    }
    return failed(std::move(*stopped));
  }
  if (!reply) {
    // With no file open, no body was accepted and the call's own error is reported whole.
    // Otherwise the close below flushes the buffered bytes for resuming, and the underlying cause
    // is preferred as the message.
    if (!file.is_open()) return failed(std::move(reply.error()));
    // The body broke off: what arrived stays for the next try.
    (void)file.close();
    const Error* cause = reply.error().cause();
    return failed(cause != nullptr ? *cause : Error(std::move(reply.error())));
  }
  // Closing before the rename brings out late write errors while the file still has its partial
  // name.
  if (auto closed = file.close(); !closed) return failed(std::move(closed.error()));
  // The body callback already rejects a surplus, so a mismatch here means too few bytes. With 4000
  // of 5000 saved, the next call asks for "bytes=4000-".
  if (item.size != 0 && total != item.size) {
    return failed(Error("download incomplete (" + std::to_string(total) + " of " + std::to_string(item.size) +
                        " bytes) \xE2\x80\x94 will resume on the next try"));
  }
  // Both names are in the same folder, so this is a rename within one directory and the final name
  // never shows a half-written file.
  fs::rename(partial, dest, ec);
  if (ec) {
    return failed(platform::error::context("could not move the file into place",
                                           IoError::from_errno(ec.value(), dest.string())));
  }
  // total includes resumed bytes, so the row records the full file length and not just what this
  // call received.
  if (row) (void)finish_transfer(*db, *row, "done", total, std::nullopt);
  // The gateway keeps its copy when this fails; the drop is then listed and saved once more.
  (void)cloud::call_service(cloud::ServiceCall::DeleteDrop, "/v1/drops/" + std::to_string(item.id));
  return dest;
}

cloud::CloudResult<std::vector<fs::path>> drain_drops(const fs::path& folder) {
  auto items = list_drops();
  if (!items) return unexpected(std::move(items.error()));
  std::vector<fs::path> saved;
  for (const DropItem& item : *items) {
    auto path = download_drop(item, folder);
    if (path) {
      saved.push_back(std::move(*path));
      continue;
    }
    const std::string line = "  ! could not fetch " + platform::text::terminal_safe(item.filename) + ": " +
                             platform::text::terminal_safe(path.error().chain()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return saved;
}

}  // namespace core::drops
