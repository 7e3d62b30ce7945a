/*
 * Carries out one HTTPS request on a fresh libcurl easy handle and turns the outcome into a reply
 * or a kinded error. `perform` turns away .invalid hosts, sets the options, then blocks in
 * curl_easy_perform, during which libcurl calls `on_header` and `on_body` on the same thread.
 * Those callbacks can only tell libcurl to go on or stop, so they leave the reason in a
 * `BodyTarget` on `perform`'s stack, and `perform` reads those marks before libcurl's own result
 * code.
 */
#include "core/cloud/https_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/dns/invalid_name.h"
#include "platform/log/curl_logs.h"

namespace core::cloud {
namespace {

using platform::error::unexpected;

constexpr const char* kUserAgent = "kestrune/1.3.2";

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// State shared by `perform` and its callbacks for one transfer. `request` and `handle` are
// borrowed; `too_large` and `sink_refused` tell why `on_body` stopped.
struct BodyTarget {
  const HttpsRequest* request;
  CURL* handle;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest reply
  bool head_given = false;
  bool too_large = false;
  bool sink_refused = false;
};

// Hands the reply's status and headers to `on_head` once; whether the transfer may go on.
bool give_head(BodyTarget& target) {
  if (!target.request->on_head || target.head_given) return true;
  // Marked before the call, so later body pieces and the check after the transfer do not call
  // `on_head` again.
  target.head_given = true;
  long status = 0;
  curl_easy_getinfo(target.handle, CURLINFO_RESPONSE_CODE, &status);
  return target.request->on_head(status, target.headers);
}

// Receives one header line at a time: "Content-Type: text/html\r\n" is kept as "content-type" and
// "text/html". Lines without a colon, such as the blank one ending the headers, are skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* target = static_cast<BodyTarget*>(user);
  const std::size_t n = size * count;
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      target->headers.clear();  // an interim reply's headers are not the final one's
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    target->headers.emplace_back(std::move(name), std::string(value));
    return n;
  } catch (...) {
    // An exception must not unwind through libcurl's C frames. A count other than `n` aborts the
    // transfer; no mark is set here, so `perform` reports Transport.
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* target = static_cast<BodyTarget*>(user);
  const std::size_t n = size * count;
  try {
    // The head goes out before the first piece of body, so `on_head` can still refuse while `sink`
    // has seen nothing.
    if (!give_head(*target)) {
      target->sink_refused = true;
      return 0;
    }
    if (target->request->sink) {
      if (!target->request->sink(std::span<const char>(data, n))) {
        target->sink_refused = true;
        return 0;
      }
      return n;
    }
    // Checked before appending, so memory never holds more than the cap: with 10,485,700 bytes
    // kept, 60 more fit and 61 stop the transfer.
    if (target->body.size() + n > kReplyBodyCap) {
      target->too_large = true;
      return 0;
    }
    target->body.append(data, n);
    return n;
  } catch (...) {
    // Covers a throwing `sink` or `on_head` as well as a failed allocation; all of them end as a
    // Sink error.
    target->sink_refused = true;
    return 0;
  }
}

// The host of `url` as libcurl's own parser sees it (nothing is resolved), or nothing when it has
// none; a URL that does not parse is left for the transfer to refuse with libcurl's message.
std::optional<std::string> host_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // Guessing the scheme lets a URL written without one still yield its host for the .invalid
  // check.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  std::string out(host);
  curl_free(host);
  return out;
}

HttpsError transport(CURLcode code, const char* detail) {
  // libcurl may leave the error buffer empty; the generic text for the code then stands in.
  std::string text = detail != nullptr && detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return HttpsError(HttpsErrorKind::Transport, std::move(text));
}

}  // namespace

void init_https_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

platform::error::Result<HttpsReply, HttpsError> perform(const HttpsRequest& request, const ConnectionLimits& limits) {
  // Must stay ahead of the transfer, which would hand the name to a resolver or proxy.
  if (auto host = host_of(request.url); host && platform::dns::is_invalid_name(*host)) {
    return unexpected(HttpsError(HttpsErrorKind::InvalidName,
                                 "no such name: the .invalid domain is never resolved (RFC 6761)"));
  }
  init_https_client();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return unexpected(HttpsError(HttpsErrorKind::Transport, "could not create an HTTPS client"));
  CURL* h = easy.get();
  char detail[CURL_ERROR_SIZE] = {};
  BodyTarget target{&request, h, {}, {}};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // Without this libcurl may use SIGALRM to time out name lookups, and signals are process-wide,
  // which does not suit calls from several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // HTTPS alone, and no redirect: a bearer token must never travel in the clear or to another host.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // The two low-speed options work as a pair: by default, under 1 byte a second for 60 seconds
  // ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  if (request.time_limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
  if (request.statuses == StatusTreatment::FailTheCall) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Refuses a reply whose announced length is over the cap before its body is read; `on_body` does
  // the counting when no length is announced.
  if (!request.sink) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kReplyBodyCap));

  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
    // `request.body` must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // No "Expect: 100-continue" round trip before a body.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    if (list == nullptr) break;
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    // A failed append returns null and leaves the old list alone, so it is freed here by hand;
    // `headers` takes ownership only once the list is complete.
    if (next == nullptr) {
      curl_slist_free_all(list);
      list = nullptr;
      break;
    }
    list = next;
  }
  if (list == nullptr) return unexpected(HttpsError(HttpsErrorKind::Transport, "out of memory building the request"));
  headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
  if (request.read_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.read_size));
  if (request.on_head) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &target);
  }
  platform::log::forward_curl_logs(h);

  const CURLcode rc = curl_easy_perform(h);
  // The marks come first because a stop by `on_body` reaches `rc` only as a general write error,
  // which would otherwise be reported as Transport.
  if (target.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return unexpected(HttpsError(HttpsErrorKind::TooLarge, "the reply is larger than 10485760 bytes"));
  }
  if (target.sink_refused) return unexpected(HttpsError(HttpsErrorKind::Sink, "the reply's body could not be kept"));
  if (rc == CURLE_HTTP_RETURNED_ERROR) return unexpected(HttpsError(HttpsErrorKind::Status, transport(rc, detail).message()));
  if (rc != CURLE_OK) return unexpected(transport(rc, detail));
  // With an empty body `on_body` never ran, so the head is handed over here; if it already ran,
  // this does nothing.
  if (!give_head(target)) return unexpected(HttpsError(HttpsErrorKind::Sink, "the reply's body could not be kept"));
  HttpsReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(target.body);
  return reply;
}

}  // namespace core::cloud
