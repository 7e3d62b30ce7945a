#pragma once
// The fake gateway: browser download links, pulled from the sharing device with our own requester
// (`blob_peer fetch`, given by --blob-peer) as a real gateway would fetch, over the blob protocol.
//
//   POST /v1/weblink {"filename","size","ticket","ttl_days"} (token)   answers {"code": a fresh code,
//                       "url": "https://ADDR:PORT/w/{code}"} (ADDR:PORT as the request reached the
//                       service) and starts `blob_peer fetch TICKET FILE` as a child
//   GET /v1/weblink/{code}/status   {"status":"working"} while the child runs, then
//                       {"status":"ready","size":N} with the pulled size, or {"status":"error"} when it
//                       failed; an unknown code 404 {"message":"no such link"}
//   GET /w/{code}       once ready, the file (application/octet-stream) with "content-disposition:
//                       attachment" naming the registered filename (an ASCII fallback beside
//                       filename*=UTF-8''...); else 404
//
// `force(CODE, VALUE)` makes VALUE the status answered for CODE from then on (with the pulled size,
// when there is one); the download still waits for the real pull. When a pull ends the event line
// "weblink CODE pulled SIZE" (or "weblink CODE failed") is printed. An unknown or missing token answers
// 401, a body that is not the JSON the route needs 400. Pulled files live in a directory of the
// fake's own, removed by `close`.
//
// Used on the io_context's one thread; each child's exit is waited for on a thread of its own and
// reported back through the io_context.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace fake_service {

struct WebAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string disposition;  // "content-disposition", when not empty
};

class WebLinks {
 public:
  // `tokens` and `say` as for Accounts; `io` runs the routes and must outlive this.
  WebLinks(boost::asio::io_context& io, std::map<std::string, std::string>& tokens,
           std::function<void(const std::string&)> say);

  // The requester's path (--blob-peer). Without one a registration answers 500.
  void set_blob_peer(std::string path) { blob_peer_ = std::move(path); }

  // The answer to one of the routes above, or nothing when (method, path) is none of them. `reached`
  // is the local "ADDR:PORT" the request came in on (an IPv6 address in brackets).
  std::optional<WebAnswer> answer(const std::string& method, const std::string& path, const std::string& body,
                                  const std::string& authorization, const std::string& reached);

  // Makes `value` CODE's status answer from now on; false for an unknown code.
  bool force(const std::string& code, const std::string& value);

  // Kills the pulls still running (by pid) and removes the pulled files.
  void close();

 private:
  struct Link {
    std::string filename;
    std::filesystem::path file;
    pid_t pid = -1;
    bool running = true;
    bool pulled = false;
    std::uint64_t size = 0;
    std::optional<std::string> forced;
  };

  WebAnswer create(const std::string& body, const std::string& authorization, const std::string& reached);
  void finished(const std::string& code, int status);

  boost::asio::io_context& io_;
  std::map<std::string, std::string>& tokens_;
  std::function<void(const std::string&)> say_;
  std::string blob_peer_;
  std::filesystem::path dir_;
  std::map<std::string, Link> links_;
  unsigned next_ = 0;
};

}  // namespace fake_service
