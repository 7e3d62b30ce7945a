/*
 * Reads a response in two stages with one Beast parser. `detail::read_response` reads the head
 * into a `Response::State` and wraps it in a `Response`; `read_piece` then takes the body from the
 * same state a piece at a time, and `read_to_end` gathers the pieces under a limit. The state
 * holds the connection, the parser and the buffer together, because bytes that arrive behind the
 * head wait in that buffer for the body reads. Failed reads are turned into an `HttpError` by
 * `State::failure`.
 */
#include "platform/http/response.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/client.h"
#include "platform/http/connection.h"

namespace platform::http {

namespace asio = async::asio;
namespace beast_http = boost::beast::http;
using error::unexpected;

class Response::State {
 public:
  explicit State(std::shared_ptr<Connection> c) : conn(std::move(c)) {
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(boost::none);  // the caller's limit applies, in read_to_end
    // Beast reads at most the buffer's free room at a time (512 bytes at least): with room for a whole
    // piece, one read of the connection makes one piece.
    buffer.reserve(kBodyPieceSize);
  }

  // The error for a failed read: Timeout once the deadline closed the connection.
  HttpError failure(const boost::system::error_code& ec, bool in_head) const {
    // Comes first because a close by the deadline shows up as some other error, or as none:
    // callers also pass a clear `ec` once the connection has expired.
    if (conn->expired()) return HttpError(HttpErrorKind::Timeout, "the request's deadline passed");
    // This code shares Beast's category with the parse errors, so it must be picked out before the
    // category test below.
    if (ec == beast_http::error::header_limit) return HttpError(HttpErrorKind::HeadTooLarge, "the response head is over 16 KiB");
    // The ways a peer's close can appear: before any byte of a message, on the plain socket, on
    // TLS without a proper shutdown, or in the middle of a message.
    const bool ended = ec == beast_http::error::end_of_stream || ec == asio::error::eof ||
                       ec == boost::asio::ssl::error::stream_truncated || ec == beast_http::error::partial_message;
    // `bad_version` only serves to name Beast's HTTP error category; any code of it counts as
    // malformed input, except the two that mean the connection ended.
    if (ec.category() == beast_http::make_error_code(beast_http::error::bad_version).category() && !ended) {
      return HttpError(HttpErrorKind::BadResponse,
                       std::string(in_head ? "malformed response head: " : "malformed response body: ") + ec.message());
    }
    if (ended) {
      return HttpError(HttpErrorKind::Io, in_head ? "the connection closed before the response head"
                                                  : "the connection closed inside the response body");
    }
    return HttpError(HttpErrorKind::Io, std::string(in_head ? "reading the response head failed: "
                                                            : "reading the response body failed: ") + ec.message());
  }

  std::shared_ptr<Connection> conn;
  boost::beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::buffer_body> parser;
  async::Clock::TimePoint head_at{};
};

// A moved-from `Response` has a null `state_`, so its accessors and reads must not be called.
Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
// Defaulted here, where `State` is a complete type, as the deletion by `unique_ptr` requires.
Response::~Response() = default;

unsigned Response::status() const noexcept { return state_->parser.get().result_int(); }

async::Clock::TimePoint Response::head_at() const noexcept { return state_->head_at; }

std::optional<std::string> Response::header(std::string_view name) const {
  const auto& fields = state_->parser.get();
  // The lookup ignores case, and of a repeated header it finds the first.
  auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

// Gives the next non-empty piece of the body, or an empty optional at its end. Once the parser is
// done, further calls give the empty optional again without touching the connection.
asio::awaitable<error::Result<std::optional<std::string>, HttpError>> Response::read_piece() {
  State& st = *state_;
  std::shared_ptr<Connection> conn = st.conn;
  std::string piece(kBodyPieceSize, '\0');
  while (!st.parser.is_done()) {
    auto& body = st.parser.get().body();
    // The body is only a pointer and a size that the parser writes through, so it is aimed at
    // `piece` afresh before each read.
    body.data = piece.data();
    body.size = piece.size();
    body.more = true;
    auto op = beast_http::async_read_some(*conn, st.buffer, st.parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    (void)n;
    // Means that the space given was used up, which is the normal end of a full piece and not a
    // failure.
    if (ec == beast_http::error::need_buffer) ec = {};
    // The parser lowers `size` by what it wrote: with room for 1000 bytes and 700 left over, 300
    // arrived.
    const std::size_t got = piece.size() - st.parser.get().body().size;
    if (ec) co_return unexpected(st.failure(ec, false));
    if (conn->expired()) co_return unexpected(st.failure(ec, false));
    // A read may take in only framing, such as a chunk header, and yield no body bytes; the loop
    // then reads on, so an empty piece is not mistaken for the end.
    if (got > 0) {
      piece.resize(got);
      co_return std::optional<std::string>(std::move(piece));
    }
  }
  co_return std::optional<std::string>();
}

asio::awaitable<error::Result<std::string, HttpError>> Response::read_to_end(std::size_t limit) {
  std::string out;
  while (true) {
    auto op = read_piece();
    auto piece = co_await std::move(op);
    if (!piece) co_return unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    // `out` never grows past `limit`, so the subtraction cannot wrap. With a limit of 10 and 6
    // bytes held, a piece of 4 still fits and one of 5 fails before it is added.
    if ((*piece)->size() > limit - out.size()) {
      co_return unexpected(HttpError(HttpErrorKind::BodyTooLarge,
                                     "the response body is over the limit of " + std::to_string(limit) + " bytes"));
    }
    out += **piece;
  }
}

namespace detail {

asio::awaitable<error::Result<Response, HttpError>> read_response(std::shared_ptr<Connection> conn,
                                                                  async::Clock& clock, bool head_request) {
  auto st = std::make_unique<Response::State>(conn);
  // Makes the message complete at the end of its head, so `read_piece` does not wait for the bytes
  // a Content-Length announces. It has to be set before the head is read.
  if (head_request) st->parser.skip(true);
  auto op = beast_http::async_read_header(*conn, st->buffer, st->parser, asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  (void)n;
  if (ec) co_return unexpected(st->failure(ec, true));
  // The head may have arrived just as the deadline closed the socket; that counts as Timeout too,
  // since the body could no longer be read.
  if (conn->expired()) co_return unexpected(st->failure(ec, true));
  // Taken once the whole head is parsed, not at its first byte.
  st->head_at = clock.now();
  co_return Response(std::move(st));
}

}  // namespace detail

}  // namespace platform::http
