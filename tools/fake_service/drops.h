#pragma once
// The fake gateway's drop zone: drop codes with a browser page that takes uploads, and the uploads
// waiting for their device.
//
//   POST /v1/dropcode {"label","ttl_mins"} (token)   {"code", "url": "https://ADDR:PORT/d/{code}",
//                       "expires_in": 60 × ttl_mins, or what `dropcode-expires` forces}
//   DELETE /v1/dropcode/{code} (token)   revokes it: event "dropcode CODE revoked"
//   GET /d/{code}       a page with one form (post, multipart/form-data) holding one
//                       <input type=file name=file multiple> and a submit button
//   POST /d/{code}      that form: one drop per part with a filename, named as the browser sent it
//                       (the quotes removed, nothing decoded): event "drop ID uploaded SIZE NAME"
//   GET /v1/drops (token)   the caller's drops in upload order: [{"id","filename","size","created_at"}]
//   GET /v1/drops/{id}/blob (token)   200 with the whole file, or for "range: bytes=L-" with L below
//                       its size 206 and "content-range: bytes L-{size-1}/{size}"
//   DELETE /v1/drops/{id} (token)   removes it: event "drop ID deleted"
//
// A revoked, expired or unknown code answers 404 on its page and its upload; an unknown token 401.
// Drops added by `add` (no browser) belong to every device. The modifiers below each act once, on
// the next blob answer (`size` on the next listing) of that drop:
//
//   short ID BYTES       the body ends cleanly after BYTES bytes, no length announced
//   cut ID BYTES         the whole length announced, the connection closed after BYTES bytes
//   ignore-range ID      200 with the whole file whatever the range
//   range-from ID OFFSET 206 from OFFSET instead of the asked one
//   size ID N            listed with size N
//   status ID N          the blob answered with status N (and the whole file)
//
// Uploaded files live in a directory of the fake's own, removed by `close`. Used on the io_context's
// one thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace fake_service {

// A file answer the server writes itself, so it can break off as asked.
struct DropBlob {
  std::filesystem::path file;
  std::uint64_t from = 0;                   // first byte sent
  std::uint64_t length = 0;                 // bytes from there
  std::optional<std::string> content_range;
  std::optional<std::uint64_t> short_after;  // no length announced; a clean end after that many
  std::optional<std::uint64_t> cut_after;    // the length announced; the connection closed after that many
};

struct DropAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::optional<DropBlob> blob;
};

class Drops {
 public:
  // `tokens` and `say` as for Accounts.
  Drops(std::map<std::string, std::string>& tokens, std::function<void(const std::string&)> say);

  std::optional<DropAnswer> answer(const std::string& method, const std::string& path, const std::string& body,
                                   const std::string& authorization, const std::string& content_type,
                                   const std::string& range, const std::string& reached);

  // Commands; each false (with `error` set) on bad input.
  void force_expires(std::int64_t seconds) { forced_expires_ = seconds; }
  bool add(const std::string& name, const std::filesystem::path& file, std::string& error);
  bool modify(const std::string& what, std::uint64_t id, std::uint64_t value, std::string& error);

  void close();

 private:
  struct Code {
    std::string owner;  // device id
    std::string label;
    std::chrono::steady_clock::time_point expires;
    bool revoked = false;
  };
  struct Drop {
    std::string owner;  // device id, or "*" for every device
    std::string filename;
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::int64_t created_at = 0;
  };
  struct Once {
    std::optional<std::uint64_t> short_after, cut_after, range_from, size, status;
    bool ignore_range = false;
  };

  void ensure_dir();
  std::optional<std::string> device_of(const std::string& authorization) const;
  std::uint64_t store(const std::string& owner, const std::string& filename, const std::string& bytes);
  DropAnswer page(const std::string& code) const;
  DropAnswer upload(const std::string& code, const std::string& body, const std::string& content_type);
  DropAnswer blob(std::uint64_t id, const std::string& range);

  std::map<std::string, std::string>& tokens_;
  std::function<void(const std::string&)> say_;
  std::filesystem::path dir_;
  std::map<std::string, Code> codes_;
  std::map<std::uint64_t, Drop> drops_;  // ids rise with upload order
  std::map<std::uint64_t, Once> once_;
  std::optional<std::int64_t> forced_expires_;
  std::uint64_t next_id_ = 1;
  unsigned next_code_ = 0;
};

}  // namespace fake_service
