// The HTTP client against the scripted server (plain and TLS, 127.0.0.1 and [::1]) and against
// gnutls-serv, in a network namespace of the test process's own with only `lo`. The TLS client's only
// root is the test CA. Needs root: without it `main` says so and every test fails.
#include "platform/http/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/http/tls_identity.h"
#include "support/async/virtual_clock.h"
#include "support/http/scripted_server.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
namespace asio = async::asio;
using test_support::http::Recorded;
using test_support::http::Reply;
using test_support::http::ScriptedServer;
using test_support::process::Leaf;

// Empty means that setup succeeded. `main` fills it before the tests run, and `SetUp` asserts on
// it, so a failed setup shows its reason in each test.
std::string g_setup_error;
Leaf g_leaf;        // localhost, 127.0.0.1, ::1
Leaf g_other_leaf;  // other.test only
// Holds the path of the CA file, not its PEM text: `load_verify_file` takes a file name.
std::string g_ca_pem;

// Builds a fresh context on each call, so clients share no TLS state through it.
// `load_verify_file` throws when the file can't be read. No verify mode is set here, so the
// certificate refusals expected below rest on what the client itself asks for.
std::shared_ptr<boost::asio::ssl::context> test_ca_context() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->load_verify_file(g_ca_pem);
  return ctx;
}

// A configuration with the given fields, the others at their defaults.
ClientConfig config(std::shared_ptr<boost::asio::ssl::context> tls, NameHook hook = {},
                    std::map<std::string, Addresses> pinned = {}, std::optional<async::Clock::Duration> deadline = {},
                    async::Clock* clock = nullptr) {
  ClientConfig c;
  c.tls = std::move(tls);
  c.resolve = std::move(hook);
  c.pinned = std::move(pinned);
  c.deadline = deadline;
  c.clock = clock;
  return c;
}

// `leaf` counts only when `tls` is true; a null one then means `g_leaf`. A failed start is
// recorded with ADD_FAILURE and gives a null pointer, because a fatal ASSERT can't be used in a
// function that returns a value. Callers therefore assert on the pointer before using it.
std::unique_ptr<ScriptedServer> serve(test_support::http::Script script, bool tls = false,
                                      std::string address = "127.0.0.1", const Leaf* leaf = nullptr) {
  test_support::http::ServerOptions o;
  o.address = std::move(address);
  if (tls) o.tls = leaf ? *leaf : g_leaf;
  auto s = ScriptedServer::start(std::move(o), std::move(script));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Each string in `body` is a piece of its own, which is what `pause` spaces out. The pieces count
// together for the length: {"got ", "GET"} gives a Content-Length of 7.
Reply answer(unsigned status, std::vector<std::string> body = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A URL that doesn't parse records a failure but doesn't stop the test: the request comes back
// with its default `url`. URLs meant to fail parsing go to `parse_url` directly.
Request request(const std::string& url, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed) << url;
  if (parsed) r.url = *parsed;
  return r;
}

class HttpClient : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs outside the private
  // network or without certificates.
  void SetUp() override { ASSERT_TRUE(g_setup_error.empty()) << g_setup_error; }
  // Blocks the test thread until the coroutine has finished on `rt_`. It returns once the head is
  // known; the body is read afterwards through the response.
  error::Result<Response, HttpError> send(const Client& c, Request r) { return rt_->block_on(c.send(std::move(r))); }
  // The default limit is 1 MiB (1 << 20), far above the bodies served here, so only tests that
  // pass their own limit exercise it.
  error::Result<std::string, HttpError> body(Response& r, std::size_t limit = 1 << 20) {
    return rt_->block_on(r.read_to_end(limit));
  }
  // gtest builds a new fixture object for each test, so tests don't share a runtime.
  std::unique_ptr<async::Runtime> rt_ = async::Runtime::create({.worker_threads = 1}).value();
};

TEST_F(HttpClient, GetAndPutCarryExactlyTheirHeadersAndBody) {
  struct Case {
    bool tls;
    std::string address;
  };
  for (const Case& c : {Case{false, "127.0.0.1"}, Case{true, "127.0.0.1"}, Case{false, "::1"}, Case{true, "::1"}}) {
    SCOPED_TRACE(c.address + (c.tls ? " tls" : " plain"));
    auto server = serve([](const Recorded& r) { return answer(201, {"got ", r.method}); }, c.tls, c.address);
    ASSERT_TRUE(server);
    Client client(config(test_ca_context()));
    // The path and query go to the server but the fragment must not: the target seen below is
    // "/a/b?x=1".
    Request get = request(server->base_url() + "/a/b?x=1#frag");
    get.headers = {{"X-Corvane-Challenge", "ts_host"}};
    auto got = send(client, get);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status(), 201u);
    EXPECT_EQ(got->header("content-length"), "7");
    EXPECT_EQ(got->header("x-missing"), std::nullopt);
    EXPECT_EQ(body(*got).value_or("?"), "got GET");

    Request put = request(server->base_url() + "/keyrec/id", "PUT");
    // The explicit length is needed because the first byte is zero: built from the bare literal,
    // the string would be empty. The six bytes are 00, 01, 'r', 'a', 'w' and ff.
    put.body = std::string("\x00\x01raw\xff", 6);
    auto put_reply = send(client, put);
    ASSERT_TRUE(put_reply) << put_reply.error().message();

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    // The Host header carries an IPv6 address in brackets, so that the colon before the port can
    // be told from those of the address.
    const std::string host = (c.address == "::1" ? "[::1]" : c.address) + ":" + std::to_string(server->port());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a/b?x=1");
    using H = std::vector<std::pair<std::string, std::string>>;
    // Compares the whole list in order, so a header the client added by itself, such as
    // User-Agent, would fail the test. A GET without a body must not send a Content-Length either.
    EXPECT_EQ(seen[0].headers, (H{{"Host", host}, {"X-Corvane-Challenge", "ts_host"}}));
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].headers, (H{{"Host", host}, {"Content-Length", "6"}}));
    EXPECT_EQ(seen[1].body, std::string("\x00\x01raw\xff", 6));
  }
}

// The head leaves after 200 ms and the second body piece about 200 ms after the first. `send`
// therefore returns near 200 ms and the body ends near 400 ms, which tells a time stamped at the
// head from one stamped at the end.
TEST_F(HttpClient, TheHeadInstantPrecedesTheBody) {
  auto server = serve([](const Recorded&) {
    Reply r = answer(200, {"first", "second"});
    r.head_delay = 200ms;
    r.pause = 200ms;
    return r;
  });
  ASSERT_TRUE(server);
  Client client(ClientConfig{});
  const auto before = async::Clock::real().now();
  auto r = send(client, request(server->base_url() + "/ping"));
  // Must be taken before the body is read, since it is the upper bound for `head_at`.
  const auto sent = async::Clock::real().now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(body(*r).value_or("?"), "firstsecond");
  EXPECT_GE(r->head_at() - before, 200ms);  // not before the head came
  EXPECT_LE(r->head_at(), sent);            // nor after: the body was still on its way
}

// Counts the hook's calls and answers with `addresses`.
struct Hook {
  // Shared between this object and the closures made by `hook`, so the test can still read the
  // count after the hook has moved into a client.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Addresses addresses;
  NameHook hook() const {
    // The closure copies both fields and doesn't need the `Hook` to stay alive. The coroutine does
    // reach its captures through the closure, so the closure itself must live until the lookup has
    // finished.
    return [calls = calls, addresses = addresses](std::string) -> asio::awaitable<error::Result<Addresses, std::shared_ptr<const error::Error>>> {
      ++*calls;
      co_return addresses;
    };
  }
};

asio::awaitable<error::Result<Addresses, std::shared_ptr<const error::Error>>> failing_hook(std::string) {
  co_return error::unexpected(std::make_shared<const error::Error>("both lookups failed"));
}

// Port 0 because only the address matters: the tests reach the server on the port given in the
// URL.
boost::asio::ip::tcp::endpoint at(const char* ip) { return {boost::asio::ip::make_address(ip), 0}; }

TEST_F(HttpClient, PinnedNamesNeverReachTheHookAndTheHooksAddressesGoInOrder) {
  auto server = serve([](const Recorded&) { return answer(204); }, true);
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  Hook hook{.addresses = {at("127.0.0.2"), at("127.0.0.1")}};  // nothing listens on 127.0.0.2: refused
  // The pinned key is lower case and the URL says "LocalHost.", so the match has to ignore case.
  Client client(config(test_ca_context(), hook.hook(), {{"localhost.", {at("127.0.0.1")}}}));
  // A host with one trailing dot: pinned as written, the certificate's name checked without the dot.
  auto pinned = send(client, request("https://LocalHost.:" + port + "/"));
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->status(), 204u);
  EXPECT_EQ(*hook.calls, 0);
  // Without the dot the name isn't pinned, so the hook is asked, once for the whole list. Its
  // first address refuses, and success shows that the client went on to the second.
  auto hooked = send(client, request("https://localhost:" + port + "/"));
  ASSERT_TRUE(hooked) << hooked.error().message();
  EXPECT_EQ(*hook.calls, 1);
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  // The Host header keeps the URL's spelling, capitals and trailing dot included, although the pin
  // lookup and the certificate check treat the name more loosely.
  EXPECT_EQ(seen[0].headers.at(0).second, "LocalHost.:" + port);

  // A failing hook is the cause of a Resolve error.
  Client failing(config(nullptr, failing_hook));
  auto failed = send(failing, request("http://nowhere.test/"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_resolve());
  // Asserted before the next line dereferences it.
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "both lookups failed");
}

TEST_F(HttpClient, ARedirectIsAnAnswerNotFollowed) {
  auto server = serve([](const Recorded&) {
    Reply r = answer(302);
    r.headers = {{"Location", "/elsewhere"}};
    return r;
  });
  ASSERT_TRUE(server);
  Client client(ClientConfig{});
  auto r = send(client, request(server->base_url() + "/generate_204"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 302u);
  EXPECT_EQ(r->header("location"), "/elsewhere");
  // The server would have seen a second request, for "/elsewhere", had the redirect been followed.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(HttpClient, RequestsRefusedBeforeAnythingIsSent) {
  auto server = serve([](const Recorded&) { return answer(200); });
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::string value;
    std::string url;
    HttpErrorKind kind;
  };
  const std::string base = server->base_url();
  // CR, LF and NUL in a value and a space in a name are each refused. The NUL row gives its
  // length, 3, since the literal would otherwise end after "a". The ftp URL passes `parse_url`,
  // which `request` expects, so it is `send` that refuses the scheme. The last row points https at
  // a live port with no TLS context.
  for (const Case& c : {Case{"X-Challenge", "a\rb", base, HttpErrorKind::InvalidHeader},
                        Case{"X-Challenge", "a\nb", base, HttpErrorKind::InvalidHeader},
                        Case{"X-Challenge", std::string("a\0b", 3), base, HttpErrorKind::InvalidHeader},
                        Case{"Bad Name", "v", base, HttpErrorKind::InvalidHeader},
                        Case{"X", "v", "ftp://127.0.0.1/", HttpErrorKind::InvalidUrl},
                        Case{"X", "v", "https://127.0.0.1:" + std::to_string(server->port()) + "/",
                             HttpErrorKind::NoTlsConfiguration}}) {
    Client client(ClientConfig{});
    Request r = request(c.url);
    r.headers = {{c.name, c.value}};
    auto out = send(client, r);
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.error().kind(), c.kind) << out.error().message();
    // A refusal made before connecting must not look like an unreachable server to callers that
    // tell the two apart.
    EXPECT_FALSE(out.error().is_connect_failure());
  }
  // No connection was even opened, so all of these checks come before the connect, the missing TLS
  // configuration included.
  EXPECT_EQ(server->accepted(), 0);
  EXPECT_FALSE(parse_url("not a url"));
}

TEST_F(HttpClient, AHeadOver16KiBFails) {
  // The limit applies to the whole head, so the sizes leave room for the status line and other
  // headers: 15 KiB of filler stays below 16384 bytes, and 17 KiB is over it by itself.
  for (std::size_t size : {std::size_t{15 * 1024}, std::size_t{17 * 1024}}) {
    auto server = serve([size](const Recorded&) {
      Reply r = answer(200);
      r.headers = {{"X-Fill", std::string(size, 'h')}};
      return r;
    });
    ASSERT_TRUE(server);
    Client client(ClientConfig{});
    auto r = send(client, request(server->base_url() + "/"));
    if (size < 16 * 1024) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), HttpErrorKind::HeadTooLarge);
    }
  }
}

// The sizes of the pieces of the body of `r`, read one by one.
std::vector<std::size_t> piece_sizes(async::Runtime& rt, Response& r) {
  std::vector<std::size_t> pieces;
  while (true) {
    auto p = rt.block_on(r.read_piece());
    EXPECT_TRUE(p) << p.error().message();
    // There are two ways out: an error, already recorded above, and an empty optional, which marks
    // the end of the body. Only after both checks may the piece be dereferenced.
    if (!p || !*p) return pieces;
    pieces.push_back((*p)->size());
  }
}

TEST_F(HttpClient, TheBodyComesPieceByPieceAndReadToEndKeepsToItsLimit) {
  auto server = serve([](const Recorded& req) {
    // 20 KiB in 4 KiB pieces with pauses, or in one write.
    Reply r = answer(200, std::vector<std::string>(5, std::string(4096, 'p')));
    r.pause = 100ms;
    // Replaces the whole reply, so the pause set above is gone too and the 20480 bytes go out
    // together.
    if (req.target == "/at-once") r = answer(200, {std::string(20480, 'p')});
    return r;
  });
  ASSERT_TRUE(server);
  Client client(ClientConfig{});
  auto r = send(client, request(server->base_url() + "/"));
  ASSERT_TRUE(r) << r.error().message();
  const auto pieces = piece_sizes(*rt_, *r);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), 4096u);  // what had come, without waiting for the rest
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}), 20480u);
  auto at_once = send(client, request(server->base_url() + "/at-once"));
  ASSERT_TRUE(at_once);
  const auto capped = piece_sizes(*rt_, *at_once);
  // The body came in one write but must still be handed out in pieces of at most `kBodyPieceSize`,
  // so there are at least two.
  EXPECT_GE(capped.size(), 2u);
  for (std::size_t n : capped) EXPECT_LE(n, kBodyPieceSize);
  EXPECT_EQ(std::accumulate(capped.begin(), capped.end(), std::size_t{0}), 20480u);

  auto again = send(client, request(server->base_url() + "/"));
  ASSERT_TRUE(again);
  // Two pieces of 4096 bytes fill the limit of 8192 exactly and the third exceeds it. The result
  // is an error, not a shortened body.
  auto over = body(*again, 8192);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), HttpErrorKind::BodyTooLarge);
  auto whole = send(client, request(server->base_url() + "/at-once"));
  ASSERT_TRUE(whole);
  // A body exactly as long as the limit is accepted.
  EXPECT_EQ(body(*whole, 20480).value_or("").size(), 20480u);
}

TEST_F(HttpClient, ABodyEndedByTheConnectionOrCutShort) {
  auto server = serve([](const Recorded& req) {
    Reply r = answer(200, {"until", " close"});
    // With no length in the head, only the closing of the connection marks the end, so the close
    // counts as a normal end here.
    r.content_length = false;
    // Promises 100 bytes while the pieces hold 11, so the same close now cuts the body short.
    if (req.target == "/short") r.raw_head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    return r;
  });
  ASSERT_TRUE(server);
  Client client(ClientConfig{});
  auto r = send(client, request(server->base_url() + "/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(body(*r).value_or("?"), "until close");
  auto cut = send(client, request(server->base_url() + "/short"));
  // The head arrived whole, so `send` succeeds; the missing bytes come to light only when the body
  // is read.
  ASSERT_TRUE(cut) << cut.error().message();
  auto b = body(*cut);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), HttpErrorKind::Io);
}

// Stores the result of a send that nobody awaits. `client` and `out` are plain pointers and must
// outlive this coroutine. An empty `*out` means that the send is still running.
asio::awaitable<void> send_into(const Client* client, Request r, std::optional<error::Result<Response, HttpError>>* out) {
  auto op = client->send(std::move(r));
  auto got = co_await std::move(op);
  out->emplace(std::move(got));
}

// Waits in real time, independent of the virtual clock, and suspends instead of blocking, so the
// send can progress on the single worker meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Accept and never answer, and close before the head: the deadline (virtual clock) ends the first.
asio::awaitable<void> never_answered(ScriptedServer* server, async::testing::VirtualClock* clock, bool tls) {
  // The two-second deadline is measured on `clock`, so it passes only when the test advances that
  // clock.
  Client client(config(test_ca_context(), {}, {}, 2s, clock));
  std::optional<error::Result<Response, HttpError>> out;
  Request r = request(server->base_url() + "/");
  // Spawned rather than awaited, because this coroutine has to move the clock while the send is
  // pending.
  boost::asio::co_spawn(co_await asio::this_coro::executor, send_into(&client, r, &out), boost::asio::detached);
  // Waits up to 500 × 10 ms, about five seconds, for the server to have the request. Advancing the
  // clock earlier could end the send while it is still connecting.
  for (int i = 0; i < 500 && server->requests().empty(); ++i) co_await pause(10ms);
  EXPECT_EQ(server->requests().size(), 1u) << (tls ? "tls" : "plain");
  // One millisecond short of the deadline. The real pause that follows gives a timer that fires
  // too early the time to show itself; the last millisecond then makes exactly 2000.
  clock->advance(1999ms);
  co_await pause(50ms);
  EXPECT_FALSE(out.has_value());
  clock->advance(1ms);
  for (int i = 0; i < 500 && !out; ++i) co_await pause(10ms);
  EXPECT_TRUE(out.has_value() && !*out);
  // Leaves before `error()` is called on a missing or successful result.
  if (!out.has_value() || *out) co_return;
  EXPECT_TRUE(out->error().is_timeout()) << out->error().message();
  EXPECT_FALSE(out->error().is_connect_failure());
}

TEST_F(HttpClient, AServerThatNeverAnswersEndsAtTheDeadline) {
  for (bool tls : {false, true}) {
    auto server = serve([](const Recorded&) {
      Reply r;
      r.mode = Reply::Mode::NeverAnswer;
      return r;
    }, tls);
    ASSERT_TRUE(server);
    // A new clock for each round, so the time advanced in the plain round doesn't count against
    // the TLS one.
    async::testing::VirtualClock clock;
    rt_->block_on(never_answered(server.get(), &clock, tls));
  }
  auto closing = serve([](const Recorded&) {
    Reply r;
    r.mode = Reply::Mode::CloseBeforeHead;
    return r;
  });
  ASSERT_TRUE(closing);
  // No deadline is set here: the server's close has to end the request by itself, as an Io error
  // rather than a timeout.
  Client client(ClientConfig{});
  auto r = send(client, request(closing->base_url() + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpErrorKind::Io);
}

TEST_F(HttpClient, ARefusedPortIsAConnectFailureAndATlsFailureIsNot) {
  // Borrowed from a server that is destroyed at the end of the block below, which leaves a port
  // number with no listener.
  std::uint16_t free_port = 0;
  {
    auto s = serve([](const Recorded&) { return answer(200); });
    ASSERT_TRUE(s);
    free_port = s->port();
  }
  Client client(config(test_ca_context()));
  // The https URL also has to count as a connect failure, because the connection is refused before
  // any handshake starts.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(free_port) + "/",
                                 "https://[::1]:" + std::to_string(free_port) + "/"}) {
    auto r = send(client, request(url));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is_connect_failure()) << r.error().message();
  }
  auto plain = serve([](const Recorded&) { return answer(200); });  // TLS spoken to a plain server
  auto other = serve([](const Recorded&) { return answer(200); }, true, "127.0.0.1", &g_other_leaf);
  ASSERT_TRUE(plain && other);
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(plain->port()) + "/",
                                 other->base_url() + "/"}) {
    auto r = send(client, request(url));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is_tls()) << r.error().message();
    EXPECT_FALSE(r.error().is_connect_failure());
  }
  // The same certificate is good for the name it holds.
  Client named(config(test_ca_context(), {}, {{"other.test", {at("127.0.0.1")}}}));
  auto good = send(named, request("https://other.test:" + std::to_string(other->port()) + "/"));
  EXPECT_TRUE(good) << good.error().message();
}

// gnutls-serv on loopback with the test certificate, TLS 1.3 or (by its priority string) 1.2 only.
class GnutlsServ {
 public:
  GnutlsServ(std::uint16_t port, const std::string& priority) : port_(port) {
    // Together with the process id it keeps the output files of several servers apart.
    static int n = 0;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string tag = "kestrune-gnutls-serv-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    std::vector<std::string> argv{"gnutls-serv", "--http", "-p", std::to_string(port), "--x509certfile",
                                  g_leaf.chain.string(), "--x509keyfile", g_leaf.key.string()};
    // An empty priority leaves the program's default in place. "NORMAL:-VERS-TLS1.3" takes 1.3 out
    // of the normal set, so 1.2 is the best version left.
    if (!priority.empty()) argv.push_back("--priority=" + priority);
    child_ = std::make_unique<test_support::process::Child>(argv, dir / (tag + ".out"), dir / (tag + ".err"));
  }
  // Polls by connecting, up to 500 times with 10 ms between tries, so about five seconds. Each try
  // uses a new socket, because the state of a socket after a failed connect isn't specified. The
  // caller must wait for true before sending.
  bool ready() const {
    for (int i = 0; i < 500; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string report() const { return child_->report(); }

 private:
  std::uint16_t port_;
  std::unique_ptr<test_support::process::Child> child_;
};

TEST_F(HttpClient, AnIndependentTlsServerOverTls13And12) {
  struct Case {
    std::uint16_t port;
    std::string priority;
    const char* version;
  };
  // Fixed ports are possible because the private network namespace has no other listeners on them.
  for (const Case& c : {Case{44301, "", "TLS1.3"}, Case{44302, "NORMAL:-VERS-TLS1.3", "TLS1.2"}}) {
    SCOPED_TRACE(c.version);
    GnutlsServ server(c.port, c.priority);
    ASSERT_TRUE(server.ready()) << server.report();
    Client client(config(test_ca_context()));
    auto r = send(client, request("https://127.0.0.1:" + std::to_string(c.port) + "/"));
    ASSERT_TRUE(r) << r.error().message() << "\n" << server.report();
    EXPECT_EQ(r->status(), 200u);
    auto page = body(*r);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_NE(page->find("<HTML>"), std::string::npos) << *page;
    // The server's page reports the negotiated version, so this shows which protocol was really
    // used, not just that some handshake worked.
    EXPECT_NE(page->find(c.version), std::string::npos) << *page;

    // The certificate doesn't hold other.test, so a trusted chain alone must not be enough.
    Client wrong(config(test_ca_context(), {}, {{"other.test", {at("127.0.0.1")}}}));
    auto refused = send(wrong, request("https://other.test:" + std::to_string(c.port) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_tls()) << refused.error().message();
  }
}

// Returns true when the time ran out or the send ended with an error, and false only when a
// response came, which this server doesn't give.
asio::awaitable<bool> cancelled_send(const Client* client, Request r) {
  auto op = client->send(std::move(r));
  auto bounded = async::timeout(async::Clock::real(), 200ms, std::move(op));
  auto out = co_await std::move(bounded);
  // The cancelled send ends at once, with an error of its own (kept by timeout) or none.
  co_return !out || !*out;
}

// The client has no deadline, so only the 200 ms timeout around the send can end the wait.
TEST_F(HttpClient, ACancelledRequestEndsWithoutItsOwnDeadline) {
  for (bool tls : {false, true}) {
    auto server = serve([](const Recorded&) {
      Reply r;
      r.mode = Reply::Mode::NeverAnswer;
      return r;
    }, tls);
    ASSERT_TRUE(server);
    Client client(config(test_ca_context()));
    EXPECT_TRUE(rt_->block_on(cancelled_send(&client, request(server->base_url() + "/")))) << tls;
  }
}

TEST_F(HttpClient, TheFixtureProgramAnswersByItsScriptAndEndsOnSigterm) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = "kestrune-http-fixture-" + std::to_string(::getpid());
  test_support::process::Child fixture(
      {test_support::binary_dir() + "/tools/http_fixture/http_fixture", "--listen", "::1", "--tls", g_leaf.chain.string(),
       g_leaf.key.string(), "status", "204", "header", "x-corvane-response", "response ts_[::1]"},
      dir / (tag + ".out"), dir / (tag + ".err"));
  // Waits for the newline, not just for some output, so the port can't be read half written.
  ASSERT_TRUE(fixture.wait_for_output("\n", 10s)) << fixture.report();
  const std::string out = fixture.out();
  ASSERT_EQ(out.rfind("listening ", 0), 0u) << out;
  // "listening " is 10 characters long. For "listening 4433\n" the newline is at 14, so 14 - 10 =
  // 4 characters are taken: "4433".
  const std::string port = out.substr(10, out.find('\n') - 10);
  Client client(config(test_ca_context()));
  auto r = send(client, request("https://[::1]:" + port + "/generate_204"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 204u);
  // The fixture was given the name in lower case, so this lookup also shows that case doesn't
  // matter.
  EXPECT_EQ(r->header("X-Corvane-Response"), "response ts_[::1]");
  EXPECT_TRUE(fixture.wait_for_output("request GET /generate_204\n", 5s)) << fixture.report();
  fixture.signal(SIGTERM);
  // A result of 0 means that the program ended in an orderly way within five seconds of the
  // signal.
  EXPECT_EQ(fixture.wait(5s), 0) << fixture.report();
}

}  // namespace
}  // namespace platform::http

// Prepares certificates and network once for all tests. A failure is stored rather than ending the
// program, so each test is still reported, with the reason.
int main(int argc, char** argv) {
  bool listing = false;
  // Looked for before InitGoogleTest, which removes the flags it knows from `argv`. Listing skips
  // the setup and so works without root.
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  auto setup = [&]() -> std::string {
    if (::geteuid() != 0) return "these tests need root (a network namespace of their own)";
    auto ca = test_support::process::TestCa::shared();
    if (!ca) return ca.error().chain();
    auto leaf = (*ca)->leaf("http-server", {"localhost"}, {"127.0.0.1", "::1"});
    if (!leaf) return leaf.error().chain();
    platform::http::g_leaf = *leaf;
    auto other = (*ca)->leaf("other-name", {"other.test"}, {});
    if (!other) return other.error().chain();
    platform::http::g_other_leaf = *other;
    platform::http::g_ca_pem = (*ca)->ca_pem().string();
    // Has to precede the tests: a new thread takes the network namespace of the thread that
    // creates it, so runtimes and servers started later land in this one.
    if (auto net = test_support::net::enter_private_network(); !net) return net.error().chain();
    return {};
  };
  platform::http::g_setup_error = setup();
  return RUN_ALL_TESTS();
}
