#pragma once
// `Response`: the answer to one request of the HTTP client (client.h): its status, the instant its
// head arrived, its header values and its body, read piece by piece or to its end under a limit.
//
// The response owns the request's connection, and with it the request's deadline: reading the body
// after the deadline fails with Timeout. Dropping the response closes the connection (the rest of the
// body is never read). A response is used by one task at a time, on the executor that sent the
// request; it must outlive each read it starts.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/http/http_error.h"

namespace platform::http {

class Connection;
class Response;

namespace detail {
// Reads the head of the response to the request just written on `conn` (head limit kHeadLimit of
// client.h) and stamps its arrival on `clock`. `head_request`: the response has no body.
async::asio::awaitable<error::Result<Response, HttpError>> read_response(std::shared_ptr<Connection> conn,
                                                                         async::Clock& clock, bool head_request);
}  // namespace detail

// The most one `read_piece` returns.
inline constexpr std::size_t kBodyPieceSize = 16 * 1024;

class Response {
 public:
  class State;
  explicit Response(std::unique_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const noexcept;
  // When the whole head had arrived, on the client's clock.
  async::Clock::TimePoint head_at() const noexcept;
  // The value of the first header field named `name` (compared without case), its bytes as they came
  // (surrounding blanks removed); nullopt when there is none.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body: what one read of the connection gave (never empty, at most
  // kBodyPieceSize bytes); nullopt once the body has ended. Chunked bodies come decoded. Errors: Io
  // (the connection failed or closed inside the body), BadResponse, Timeout.
  async::asio::awaitable<error::Result<std::optional<std::string>, HttpError>> read_piece();

  // The rest of the body. Errors: BodyTooLarge once more than `limit` bytes came (no more than
  // `limit` bytes are ever kept), and those of read_piece.
  async::asio::awaitable<error::Result<std::string, HttpError>> read_to_end(std::size_t limit);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::http
