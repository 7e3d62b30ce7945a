/*
 * Keeps drop codes and dropped files, and answers the browser page and the device routes over
 * them. A device creates a code; a form posted to that code's page is split into parts, and each
 * file part becomes a drop owned by the code's creator, with its bytes on disk and its record in a
 * map. Blob answers carry no bytes: they name the file and the span to send, and the caller does
 * the writing. One-shot modifiers wait in a map of their own under the drop's id until a listing
 * or blob answer uses them up. `close` deletes the files, so it belongs after the last answer.
 */
#include "drops.h"

#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace fake_service {
namespace {

using nlohmann::json;

DropAnswer drop_message(unsigned status, const std::string& text) { return DropAnswer{status, json{{"message", text}}.dump(), "application/json", {}}; }

// Works one input character at a time, so the ampersands it writes are not escaped again.
std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

DropAnswer html(unsigned status, const std::string& body) { return DropAnswer{status, body, "text/html; charset=utf-8", {}}; }

// The value of `key=` in a header's parameters, its quotes removed.
std::string parameter(const std::string& header, const std::string& key) {
  std::size_t at = 0;
  while ((at = header.find(key + "=", at)) != std::string::npos) {
    // Takes a match only at the start or after a space or semicolon. Looking for "name" in
    // `form-data; filename="a"; name="file"` first hits the tail of "filename", preceded by "e",
    // and moves on to the real one.
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') break;
    at += key.size();
  }
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  // A quoted value runs to the next quote, so it may hold semicolons; with no closing quote it
  // takes the rest of the header.
  if (at < header.size() && header[at] == '"') {
    const auto end = header.find('"', at + 1);
    return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  const auto end = header.find(';', at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

Drops::Drops(std::map<std::string, std::string>& tokens, std::function<void(const std::string&)> say)
    : tokens_(tokens), say_(std::move(say)) {}

std::optional<std::string> Drops::device_of(const std::string& authorization) const {
  if (authorization.rfind("Bearer ", 0) != 0) return std::nullopt;
  const auto it = tokens_.find(authorization.substr(7));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void Drops::ensure_dir() {
  if (!dir_.empty()) return;
  // mkdtemp replaces the X's inside this string, so it needs a writable buffer, and `tmpl` holds
  // the real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-drops-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

std::uint64_t Drops::store(const std::string& owner, const std::string& filename, const std::string& bytes) {
  ensure_dir();
  const std::uint64_t id = next_id_++;
  // The file on disk is named by the id, not by what the browser sent, so odd or repeated
  // filenames have no effect on the path.
  Drop drop{owner, filename, dir_ / std::to_string(id), bytes.size(), static_cast<std::int64_t>(std::time(nullptr))};
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the event line announces the drop.
  std::ofstream(drop.file, std::ios::binary) << bytes;
  say_("drop " + std::to_string(id) + " uploaded " + std::to_string(bytes.size()) + " " + filename);
  drops_[id] = std::move(drop);
  return id;
}

// Works on a copy, so deleting the drop later leaves the given file alone. The record and the
// event come after the copy has succeeded; a failed copy uses up an id and lists nothing.
bool Drops::add(const std::string& name, const std::filesystem::path& file, std::string& error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    error = "cannot read " + file.string();
    return false;
  }
  ensure_dir();
  const std::uint64_t id = next_id_++;
  Drop drop{"*", name, dir_ / std::to_string(id), size, static_cast<std::int64_t>(std::time(nullptr))};
  std::filesystem::copy_file(file, drop.file, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy " + file.string();
    return false;
  }
  say_("drop " + std::to_string(id) + " added " + std::to_string(size) + " " + name);
  drops_[id] = std::move(drop);
  return true;
}

bool Drops::modify(const std::string& what, std::uint64_t id, std::uint64_t value, std::string& error) {
  if (!drops_.contains(id)) {
    error = "no such drop " + std::to_string(id);
    return false;
  }
  // Modifiers for one drop gather in one entry, so several can act on the same answer; giving the
  // same one again replaces its value.
  Once& once = once_[id];
  if (what == "drop-short") once.short_after = value;
  else if (what == "drop-cut") once.cut_after = value;
  else if (what == "drop-ignore-range") once.ignore_range = true;
  else if (what == "drop-range-from") once.range_from = value;
  else if (what == "drop-size") once.size = value;
  else if (what == "drop-status") once.status = value;
  else {
    error = "unknown modifier " + what;
    return false;
  }
  return true;
}

std::optional<DropAnswer> Drops::answer(const std::string& method, const std::string& path, const std::string& body,
                                        const std::string& authorization, const std::string& content_type,
                                        const std::string& range, const std::string& reached) {
  if (path.rfind("/d/", 0) == 0) {
    const std::string code = path.substr(3);
    if (method == "GET") return page(code);
    if (method == "POST") return upload(code, body, content_type);
    return std::nullopt;
  }
  // The prefix is tested with its slash, so a path such as /v1/dropsy is left to other handlers.
  const bool dropcode = path == "/v1/dropcode" || path.rfind("/v1/dropcode/", 0) == 0;
  const bool drops = path == "/v1/drops" || path.rfind("/v1/drops/", 0) == 0;
  if (!dropcode && !drops) return std::nullopt;
  // Deleting a code that is not in the table answers 404 whatever the token; a code that is there
  // goes on to the token check and then the owner check. 13 is the length of "/v1/dropcode/".
  if (method == "DELETE" && path.rfind("/v1/dropcode/", 0) == 0 && !codes_.contains(path.substr(13))) {
    return drop_message(404, "no such drop code");
  }
  const auto device = device_of(authorization);
  if (!device) return drop_message(401, "unknown token");

  if (method == "POST" && path == "/v1/dropcode") {
    const json request = json::parse(body, nullptr, false);
    // Negative and fractional minutes are refused too, since the parser does not class them as
    // unsigned.
    if (!request.is_object() || !request.contains("label") || !request["label"].is_string() ||
        !request.contains("ttl_mins") || !request["ttl_mins"].is_number_unsigned()) {
      return drop_message(400, "bad request");
    }
    // The forced value is in seconds and replaces the request's own: ttl_mins 10 gives 600 unless
    // forced. Forcing 0 or less makes a code that is expired from the start.
    const std::int64_t expires_in =
        forced_expires_ ? *forced_expires_ : 60 * static_cast<std::int64_t>(request["ttl_mins"].get<std::uint64_t>());
    // The counter alone keeps codes distinct within a run: the first is "dz1q7", the next "dz2q7".
    const std::string code = "dz" + std::to_string(++next_code_) + "q7";
    codes_[code] = Code{*device, request["label"].get<std::string>(),
                        std::chrono::steady_clock::now() + std::chrono::seconds(expires_in), false};
    say_("dropcode " + code + " created " + std::to_string(expires_in));
    return DropAnswer{200, json{{"code", code}, {"url", "https://" + reached + "/d/" + code}, {"expires_in", expires_in}}.dump(), "application/json", {}};
  }
  if (method == "DELETE" && path.rfind("/v1/dropcode/", 0) == 0) {
    const auto it = codes_.find(path.substr(13));
    // Another device's code gets the same answer as an unknown one. A revoked code stays in the
    // table, so revoking it again still succeeds.
    if (it == codes_.end() || it->second.owner != *device) return drop_message(404, "no such drop code");
    it->second.revoked = true;
    say_("dropcode " + it->first + " revoked");
    return DropAnswer{200, "{}", "application/json", {}};
  }
  if (method == "GET" && path == "/v1/drops") {
    json list = json::array();
    for (const auto& [id, drop] : drops_) {
      if (drop.owner != "*" && drop.owner != *device) continue;
      std::uint64_t size = drop.size;
      // The first listing that shows the drop uses up the forced size. The other modifiers stay
      // for the next blob answer.
      if (auto once = once_.find(id); once != once_.end() && once->second.size) {
        size = *once->second.size;
        once->second.size.reset();
      }
      list.push_back(json{{"id", id}, {"filename", drop.filename}, {"size", size}, {"created_at", drop.created_at}});
    }
    // Filenames are kept as the browser sent them and may not be valid UTF-8. The default dump
    // would throw on such bytes; this one writes replacement characters.
    return DropAnswer{200, list.dump(-1, ' ', false, json::error_handler_t::replace), "application/json", {}};
  }
  if (path.rfind("/v1/drops/", 0) == 0) {
    std::string rest = path.substr(10);
    // For "7/blob" the suffix is cut off and "7" is left to parse. A bare "/blob" has no id before
    // it and fails the number check below.
    const bool is_blob = rest.size() > 5 && rest.compare(rest.size() - 5, 5, "/blob") == 0;
    if (is_blob) rest.resize(rest.size() - 5);
    std::uint64_t id = 0;
    try {
      std::size_t used = 0;
      id = std::stoull(rest, &used);
      // stoull stops at the first character that is not a digit, so "7x" would pass as 7 without
      // this comparison. Empty and overflowing ids throw and get the same 404.
      if (used != rest.size()) return drop_message(404, "no such drop");
    } catch (const std::exception&) {
      return drop_message(404, "no such drop");
    }
    const auto it = drops_.find(id);
    if (it == drops_.end() || (it->second.owner != "*" && it->second.owner != *device)) return drop_message(404, "no such drop");
    if (method == "GET" && is_blob) return blob(id, range);
    // A drop for every device can be deleted by any one of them, and is then gone for all. A file
    // that cannot be removed does not stop the record from going, and its id is not given out
    // again.
    if (method == "DELETE" && !is_blob) {
      std::error_code ec;
      std::filesystem::remove(it->second.file, ec);
      drops_.erase(it);
      once_.erase(id);
      say_("drop " + std::to_string(id) + " deleted");
      return DropAnswer{200, "{}", "application/json", {}};
    }
  }
  // Paths under the two prefixes end here when the method does not fit, so they do not fall
  // through to other handlers.
  return drop_message(404, "no such route");
}

DropAnswer Drops::page(const std::string& code) const {
  const auto it = codes_.find(code);
  if (it == codes_.end() || it->second.revoked || std::chrono::steady_clock::now() >= it->second.expires) {
    return html(404, "<!doctype html><title>Gone</title><p>This drop link is no longer open.</p>\n");
  }
  // The form has no action, so the browser posts it back to this same address, where `upload`
  // takes it. The label is text from the device's request, hence the escaping in both places.
  return html(200, "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Send files to " +
                       html_escaped(it->second.label) +
                       "</title></head>\n<body><h1>Send files to " + html_escaped(it->second.label) +
                       "</h1>\n<form method=\"post\" enctype=\"multipart/form-data\">\n"
                       "<input type=\"file\" name=\"file\" multiple>\n<button type=\"submit\">Send</button>\n"
                       "</form></body></html>\n");
}

// Walks the multipart body from delimiter to delimiter. At the top of each round `at` stands on a
// delimiter; two dashes after it mark the end of the form. A part cut off before its next
// delimiter is not stored, while those before it are kept and counted.
DropAnswer Drops::upload(const std::string& code, const std::string& body, const std::string& content_type) {
  const auto it = codes_.find(code);
  if (it == codes_.end() || it->second.revoked || std::chrono::steady_clock::now() >= it->second.expires) {
    return html(404, "<!doctype html><title>Gone</title><p>This drop link is no longer open.</p>\n");
  }
  const std::string boundary = parameter(content_type, "boundary");
  if (content_type.rfind("multipart/form-data", 0) != 0 || boundary.empty()) return html(400, "<p>not a form</p>\n");
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  unsigned stored = 0;
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    if (body.compare(at, 2, "\r\n") == 0) at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(at, head_end - at);
    const std::size_t data = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the file's bytes.
    const std::size_t next = body.find("\r\n" + delimiter, data);
    if (next == std::string::npos) break;
    std::string disposition;
    for (std::size_t line = 0; line < head.size();) {
      // The last header line has no line break after it; `min` turns the failed search into the
      // end of the head, and the step of 2 below then ends the loop.
      const std::size_t end = std::min(head.find("\r\n", line), head.size());
      std::string h = head.substr(line, end - line);
      std::string lower = h;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // The header name is matched in lowercase, but the value is cut from the untouched line so
      // that the filename keeps its case. 20 is the length of the matched name with its colon.
      if (lower.rfind("content-disposition:", 0) == 0) disposition = h.substr(20);
      line = end + 2;
    }
    const std::string filename = parameter(disposition, "filename");
    // A browser sends an empty filename when no file was chosen; that part is passed over.
    if (parameter(disposition, "name") == "file" && !filename.empty()) {
      (void)store(it->second.owner, filename, body.substr(data, next - data));
      ++stored;
    }
    // Skips the line break, so `at` is on the next delimiter again.
    at = next + 2;
  }
  return html(200, "<!doctype html><title>Sent</title><p>" + std::to_string(stored) + " file(s) sent.</p>\n");
}

// The id must exist, which `answer` has checked; `at` would throw otherwise.
DropAnswer Drops::blob(std::uint64_t id, const std::string& range) {
  const Drop& drop = drops_.at(id);
  Once once;
  if (auto it = once_.find(id); it != once_.end()) {
    // Takes the modifiers and clears them in one step, so they act on this answer and the
    // following one is normal. A pending `size` is put back for the listing.
    once = it->second;
    Once fresh;  // the listing's modifier is its own
    fresh.size = it->second.size;
    it->second = fresh;
  }
  DropAnswer answer{once.status ? static_cast<unsigned>(*once.status) : 200u, "", "application/octet-stream", DropBlob{}};
  DropBlob& b = *answer.blob;
  b.file = drop.file;
  b.length = drop.size;
  std::optional<std::uint64_t> from;
  // Only the open form "bytes=L-" counts; "bytes=2-5" or a bad number gets the whole file with
  // 200. The 7 is the six characters of "bytes=" plus the final dash.
  if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && !once.ignore_range && !once.status) {
    try {
      from = std::stoull(range.substr(6, range.size() - 7));
    } catch (const std::exception&) {
    }
  }
  // Set after the header is read, so it applies even when the request asked for no range.
  if (once.range_from) from = once.range_from;
  // With 10 bytes and an offset of 4, the answer is 206 with length 6 and "bytes 4-9/10". An
  // offset equal to the size is already past the last byte and gets 416, so an empty file has no
  // valid range.
  if (from && *from < drop.size) {
    answer.status = 206;
    b.from = *from;
    b.length = drop.size - *from;
    b.content_range = "bytes " + std::to_string(*from) + "-" + std::to_string(drop.size - 1) + "/" + std::to_string(drop.size);
  } else if (from) {
    answer.status = 416;
    b.length = 0;
    b.content_range = "bytes */" + std::to_string(drop.size);
  }
  b.short_after = once.short_after;
  b.cut_after = once.cut_after;
  return answer;
}

// The records still name the deleted files afterwards, so no blob may be served after this.
void Drops::close() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace fake_service
