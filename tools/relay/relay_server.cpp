/*
 * Accepts plain and TLS websocket connections, authenticates each client by a key and forwards
 * datagram frames between clients by destination key. A socket goes from accept_loop() through
 * serve_http(), which answers probes and refusals, to a SessionImpl once an upgrade is admitted.
 * Server holds the maps from keys to sessions under its own mutex, and a session guards its
 * outgoing queue with another; a thread may take a session's mutex while holding the server's,
 * never the reverse. A session's reading, writing and timers run on its strand, and other threads
 * reach it by queueing and waking its writer. run_relay() builds all this, runs the io_context on
 * two threads and reads commands from standard input on another.
 */
#include "relay_server.h"

#include <openssl/ssl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "qad_server.h"

namespace relay_fixture {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// With this token a failed operation does not throw: the error code is the first element of the
// awaited tuple, so the code at each co_await has to look at it or drop it knowingly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Per connection, towards the client.
constexpr std::size_t kMaxQueuedFrames = 256;
// Whichever bound is met first refuses a datagram. 4194304 bytes over 256 frames is 16384 each, so
// the byte bound decides when frames average more than that.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// The keys remembered per key as having exchanged datagrams with it, and per connection the
// destinations whose EndpointGone rate is tracked.
constexpr std::size_t kMaxExchanged = 4096;
// Reaching this empties the whole table in handle(), which keeps its memory bounded.
constexpr std::size_t kMaxGoneTracked = 1024;
// Used both as the parser's header limit and as the capacity of the read buffer, so an oversized
// head can show up as either of two errors in serve_http().
constexpr std::size_t kMaxRequestHead = 8 * 1024;
// The second number of the Restarting notice sent on SIGTERM; the first comes from the options.
constexpr std::uint32_t kRestartTryForMs = 10'000;

// Keeps the text, its newline and the flush together, since both io threads, the command thread
// and the address discovery threads write events.
std::mutex g_out_mu;
void event(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Keeps text supplied by a client from starting a new line in the event output. The length stays
// the same: "a", CR, LF, "b" becomes "a", two spaces, "b".
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// The counters are separate atomics, so a stats line printed under traffic can mix values from
// slightly different moments.
struct Stats {
  std::atomic<std::uint64_t> received_frames{0}, received_bytes{0};  // datagram frames from clients
  std::atomic<std::uint64_t> sent_frames{0}, sent_bytes{0};          // datagram frames queued to clients
  std::atomic<std::uint64_t> drops{0};                               // datagram frames for a full queue
};

class Server;

// A relay connection after its upgrade. Frames for the client go through one bounded queue that
// a writer coroutine on the session's strand drains; every other thread only queues and wakes it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;

  // Queues a datagram frame; false (the frame dropped) when the queue is at its bound or closing.
  bool enqueue_datagram(std::vector<std::uint8_t> frame) {
    {
      std::lock_guard lock(mu_);
      // A sum exactly at the bound still passes. With 4194000 bytes queued, a frame of 304 fits
      // and one of 305 is refused, however few frames there are.
      if (closing_ || queue_.size() >= kMaxQueuedFrames || queued_bytes_ + frame.size() > kMaxQueuedBytes)
        return false;
      queued_bytes_ += frame.size();
      queue_.push_back(std::move(frame));
    }
    // Called after mu_ is released, because the writer may run at once on another thread and takes
    // mu_ first.
    wake();
    return true;
  }
  // Queues a control frame (a notice, a Pong, a Ping): past the bound too, but not once closing.
  void enqueue_control(std::vector<std::uint8_t> frame) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      // Control frames count towards both bounds although they are not held to them, so a burst of
      // them can make the next datagrams be refused.
      queued_bytes_ += frame.size();
      queue_.push_back(std::move(frame));
    }
    wake();
  }
  // Sends `before` (after what is queued), then the websocket close; later frames are refused.
  // Only the first request counts.
  void request_close(std::uint16_t code, std::string reason, std::vector<std::uint8_t> before = {}) {
    {
      std::lock_guard lock(mu_);
      // Keeps the first code and reason: an idle close followed by a shutdown is still reported as
      // the idle close.
      if (closing_) return;
      closing_ = true;
      // Pushed directly, since enqueue_control() would refuse it now that closing_ is set. Its
      // size is not counted, as nothing is checked against the bound any more.
      if (!before.empty()) queue_.push_back(std::move(before));
      close_ = Fault{code, std::move(reason)};
    }
    wake();
  }
  // May be called from any thread. Once true it stays true.
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  const Key& key() const { return key_; }
  bool authenticated() const { return authenticated_.load(); }
  bool v2() const { return v2_; }

 protected:
  // Called from any thread, without mu_ held, after the queue or the close request has changed.
  virtual void wake() = 0;

  // Guards the queue, its byte count, closing_ and close_, and reader_done_ in SessionImpl.
  std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> queue_;
  // Bytes queued since the writer last took the queue. The batch being sent is no longer counted,
  // so a slow client can hold one batch in flight plus a full queue.
  std::size_t queued_bytes_ = 0;
  // Can be set without close_: after a failed write, and in finish() when the connection just
  // ended.
  bool closing_ = false;
  std::optional<Fault> close_;

  Key key_{};
  // Set in confirm() once key_ holds its final value. Server::remove() uses it to tell whether the
  // session can be in the key map.
  std::atomic<bool> authenticated_{false};
  // Settled at the start of SessionImpl::run(), before the server learns of the session. It
  // selects which kind of notice the client is sent.
  bool v2_ = true;
};

class Server {
 public:
  Server(const Options& options, asio::io_context& ioc) : options_(options), ioc_(ioc) {}

  const Options& options() const { return options_; }
  Stats& stats() { return stats_; }
  asio::io_context& ioc() { return ioc_; }
  bool stopping() const { return stopping_.load(); }

  // Admission of one more connection past the upgrade; false at --max-clients.
  bool admit() {
    // A failed exchange reloads n, so the limit is tested again on the fresh value. With a limit
    // of 2 and two connections both reading 1, one stores 2; the other fails, sees 2 and is turned
    // away. A plain check followed by an increment would let both in.
    auto n = connections_.load();
    while (n < options_.max_clients)
      if (connections_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void release() { connections_.fetch_sub(1); }

  // Covers sessions that have not authenticated yet, so that shutdown() reaches them too. The set
  // shares ownership until remove().
  void track(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    all_.insert(s);
  }
  // Registers an authenticated session as its key's newest; the one it replaces hears why.
  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    // Ordered by arrival: back() is the active connection and the earlier ones stay connected
    // behind it. If s1 is followed by s2, s1 is notified and datagrams go to s2; when s2 leaves,
    // s1 takes over again.
    auto& v = by_key_[s->key()];
    if (!v.empty()) {
      const auto& prev = v.back();
      prev->enqueue_control(prev->v2() ? encode_status(kStatusSameEndpointIdConnected) : encode_health(kSameKeyHealth));
    }
    v.push_back(s);
  }
  // Forgets a session. The most recent remaining one of its key takes over; when none remains,
  // everyone that exchanged datagrams with the key hears EndpointGone.
  void remove(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    all_.erase(s);
    // A session that never authenticated was not added under a key, so there is nothing more to
    // undo.
    if (!s->authenticated()) return;
    auto it = by_key_.find(s->key());
    if (it == by_key_.end()) return;
    auto& v = it->second;
    // Taken before the erase, because afterwards back() is already the successor. Losing an older
    // connection must not tell the active one that it has just taken over.
    const bool was_active = !v.empty() && v.back() == s;
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
    if (v.empty()) {
      by_key_.erase(it);
      auto ex = exchanged_.find(s->key());
      if (ex == exchanged_.end()) return;
      const auto gone = encode_endpoint_gone(s->key());
      // Peers that have left in the meantime are skipped. The departed key stays in the peers' own
      // sets, where it is looked up again in the same way when they leave.
      for (const auto& peer : ex->second) {
        auto p = by_key_.find(peer);
        if (p != by_key_.end() && !p->second.empty()) p->second.back()->enqueue_control(gone);
      }
      exchanged_.erase(ex);
    } else if (was_active && v.back()->v2()) {
      v.back()->enqueue_control(encode_status(kStatusHealthy));
    }
  }
  // The connection datagrams for `key` go to, noting that `from` and `key` exchanged datagrams.
  std::shared_ptr<Session> route(const Key& from, const Key& key) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    // Returns before anything is noted, so datagrams for absent keys do not grow exchanged_.
    if (it == by_key_.end() || it->second.empty()) return nullptr;
    // The reference stays valid across the second lookup, which may insert, because std::map does
    // not move its elements. A container that relocates them would break this.
    auto& a = exchanged_[from];
    // A full set does not stop routing. The peers left out of it just get no EndpointGone from
    // remove().
    if (a.size() < kMaxExchanged) a.insert(key);
    auto& b = exchanged_[key];
    if (b.size() < kMaxExchanged) b.insert(from);
    // A shared pointer, so the caller can go on using the session after the lock is gone, even if
    // it is removed meanwhile.
    return it->second.back();
  }

  // Queues `frame` for `key`'s newest connection (the one its datagrams go to); false when none.
  bool send_to(const Key& key, std::vector<std::uint8_t> frame) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end() || it->second.empty()) return false;
    // Queued as a control frame and so not subject to the bounds. The result is true even if that
    // session is closing and refuses the frame.
    it->second.back()->enqueue_control(std::move(frame));
    return true;
  }

  void drop(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    // Closes all connections of the key, not just the active one. They stay in the maps until
    // their own run() calls remove(), so the vector does not change during the loop.
    for (const auto& s : it->second) s->request_close(kCloseNormal, "dropped");
  }

  std::string stats_line() {
    std::ostringstream os;
    os << "stats connections=" << connections_.load() << " received_frames=" << stats_.received_frames
       << " received_bytes=" << stats_.received_bytes << " sent_frames=" << stats_.sent_frames
       << " sent_bytes=" << stats_.sent_bytes << " drops=" << stats_.drops;
    return os.str();
  }

  // Takes no lock: run_relay() calls it during setup, before any thread runs the io_context.
  void add_acceptor(std::shared_ptr<tcp::acceptor> a) { acceptors_.push_back(std::move(a)); }

  // Stops accepting, closes every session (after `before`, with `code`) and exits 0 once all are
  // gone, or after 900 ms at the latest.
  void shutdown(std::uint16_t code, const std::string& reason, const std::vector<std::uint8_t>& before) {
    // A signal and the end of standard input can both ask for a stop; the first one decides the
    // code and reason.
    if (stopping_.exchange(true)) return;
    // Closing an acceptor completes its pending accept with operation_aborted, which ends its
    // accept_loop().
    for (auto& a : acceptors_) {
      boost::system::error_code ec;
      a->close(ec);
    }
    {
      std::lock_guard lock(mu_);
      // Done under mu_ without risk of deadlock because request_close() only posts the wake-up: no
      // session code that would want mu_ runs inside this call.
      for (const auto& s : all_) s->request_close(code, reason, before);
    }
    asio::co_spawn(ioc_, wait_and_exit(), asio::detached);
  }

 private:
  // Checks every 10 ms whether the sessions have removed themselves. The process ends here, so
  // run_relay() does not return after a shutdown.
  asio::awaitable<void> wait_and_exit() {
    asio::steady_timer t(ioc_);
    const auto stop = Clock::now() + std::chrono::milliseconds(900);
    while (Clock::now() < stop) {
      {
        std::lock_guard lock(mu_);
        // The lock covers just this test. Held across the wait, it would keep the sessions from
        // reaching remove().
        if (all_.empty()) break;
      }
      t.expires_after(std::chrono::milliseconds(10));
      auto op = t.async_wait(kTuple);
      co_await std::move(op);
    }
    // Not fflush(nullptr): that would wait for stdin's lock, held by the command thread's read.
    std::fflush(stdout);
    std::fflush(stderr);
    // Sessions and threads are abandoned, not unwound: the process is done.
    ::_exit(0);
  }

  // A reference, so the options have to outlive the server and its sessions.
  const Options& options_;
  asio::io_context& ioc_;
  Stats stats_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::mutex mu_;
  std::set<std::shared_ptr<Session>> all_;
  // A key is present only while it has at least one session; remove() erases the entry together
  // with the last one.
  std::map<Key, std::vector<std::shared_ptr<Session>>> by_key_;
  // Noted in both directions by route(), each side up to kMaxExchanged. The entry of a key goes
  // away with its last connection.
  std::map<Key, std::set<Key>> exchanged_;
};

using PlainStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// These overloads give the templates below the TCP stream, with its timeout and socket, under
// either kind of connection.
beast::tcp_stream& tcp_of(PlainStream& s) { return s; }
beast::tcp_stream& tcp_of(TlsStream& s) { return s.next_layer(); }

// Up to four coroutines work on one session: run(), which also reads, the writer, the pinger and
// the deadline watch. They share the stream's strand, so the fields declared here need no lock,
// except reader_done_. Each spawned one holds a shared pointer, because the session must outlive
// its last suspended coroutine.
template <class Stream>
class SessionImpl final : public Session {
 public:
  // The timers take their executor from ws_, which has to be declared, and so initialised, before
  // them.
  SessionImpl(Server& server, Stream stream, bool tls)
      : server_(server), ws_(std::move(stream)), tls_(tls), wake_(ws_.get_executor()),
        deadline_(ws_.get_executor()) {}

  // Upgrades with `version`, authenticates, then relays until the connection ends. Runs on the
  // session's strand.
  asio::awaitable<void> run(http::request<http::empty_body> req, std::string version) {
    // Keeps the session alive to the end of this coroutine, even after the server has let go of
    // it.
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    v2_ = version == kVersionV2;
    server_.track(self);
    last_rx_ = Clock::now();
    const auto& opts = server_.options();
    // Beast does not pick a subprotocol itself, so the chosen version is put into the response
    // here. The fault options then alter or remove headers after the regular value is set.
    ws_.set_option(websocket::stream_base::decorator([version, &opts](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, version);
      if (opts.fault_version) {
        const std::string& f = *opts.fault_version;
        if (f == "missing") res.erase(http::field::sec_websocket_protocol);
        if (f == "list") res.set(http::field::sec_websocket_protocol, "corvane-relay-v2, corvane-relay-v1");
        if (f == "capital") res.set(http::field::sec_websocket_protocol, "Corvane-relay-v2");
        if (f == "non-ascii") res.set(http::field::sec_websocket_protocol, "corvane-relay-v2\xe9");
      }
      if (opts.fault_bad_accept) res.set(http::field::sec_websocket_accept, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    }));
    // Zero switches Beast's own limit off.
    ws_.read_message_max(0);  // read_message bounds a message
    // Each queued vector goes out as one unfragmented websocket frame.
    ws_.auto_fragment(false);
    ws_.binary(true);
    // Websocket-level control frames count as activity too, so a client that sends nothing but
    // those does not run into the idle limit.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_rx_ = Clock::now(); });
    tcp_of(ws_.next_layer()).expires_after(server_.options().handshake_timeout);
    auto accept = ws_.async_accept(req, kTuple);
    auto [aec] = co_await std::move(accept);
    if (aec) {
      server_.remove(self);
      co_return;
    }
    // The TCP stream's deadline would otherwise stay armed and end the relaying connection once
    // the handshake time had passed.
    tcp_of(ws_.next_layer()).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(5);  // bounds the close handshake
    // Beast's idle timer is off because ping_loop() does the idle check and the pings with the
    // relay's own frames.
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);

    // The handshake deadline also covers the authentication exchange.
    deadline_.expires_after(server_.options().handshake_timeout);
    asio::co_spawn(ws_.get_executor(), deadline_watch(self), asio::detached);
    if (server_.options().fault_close_before_frame) {
      auto c = send_close(kCloseNormal, "closed before any frame");
      co_await std::move(c);
      finish();
      server_.remove(self);
      co_return;
    }
    auto auth_op = authenticate(req);
    const bool ok = co_await std::move(auth_op);
    deadline_.cancel();
    // Registered (by confirm) before the client could see the confirmation. A close requested since,
    // by a stop, still goes after what was queued for the client (the Restarting notice).
    if (ok) {
      asio::co_spawn(ws_.get_executor(), ping_loop(self), asio::detached);
      // Set before the spawn, not just inside write_loop(): if reading ended before the writer
      // first ran, the wait below would see false and finish too early.
      writer_running_ = true;
      asio::co_spawn(ws_.get_executor(), write_loop(self), asio::detached);
      auto read_op = read_loop();
      co_await std::move(read_op);
      // Wait for the writer to send the close (bounded by the close handshake's timeout).
      asio::steady_timer poll(ws_.get_executor());
      // finish() reports from close_sent_, which the writer sets. Without this wait a close still
      // on its way would be logged as a lost connection.
      while (writer_running_) {
        poll.expires_after(std::chrono::milliseconds(20));
        auto op = poll.async_wait(kTuple);
        co_await std::move(op);
      }
    } else {
      std::optional<Fault> close;
      {
        // Copied under the lock, since shutdown() or a drop command may set it from another
        // thread.
        std::lock_guard lock(mu_);
        close = close_;
      }
      // After a deadline hit the socket is already closed, so there is no close handshake to
      // attempt.
      if (close && !close_sent_ && !deadline_hit_) {
        auto c = send_close(close->code, close->reason);
        co_await std::move(c);
      } else if (!close_sent_) {
        // Nobody asked for a close, which means a read or write failed, so the socket is closed
        // without a handshake.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      }
    }
    finish();
    server_.remove(self);
  }

 private:
  void wake() override {
    auto self = shared_from_this();
    // The timer is not safe to touch from other threads, hence the post to the strand. No wake-up
    // is lost: the writer does not suspend between finding the queue empty and starting its wait,
    // so a cancel posted in between runs after the wait began. One that comes while the writer is
    // busy does nothing, and the writer looks at the queue again anyway.
    asio::post(ws_.get_executor(), [self, this] {
      (void)self;  // the session lives until the wake-up ran
      wake_.cancel();
    });
  }

  asio::awaitable<void> deadline_watch(std::shared_ptr<SessionImpl> self) {
    (void)self;  // kept alive while the deadline runs
    auto op = deadline_.async_wait(kTuple);
    auto [ec] = co_await std::move(op);
    // The timer may expire just as authentication completes, so the flag is tested as well as the
    // error. Closing the socket makes the pending read or write in authenticate() fail, which is
    // how that coroutine ends.
    if (!ec && !authenticated_) {
      deadline_hit_ = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

  // Takes the frame by value so that it lives in this coroutine until the write completes; the
  // asio buffer only points into it. Two writes must not overlap, which holds because
  // authenticate() finishes before write_loop() starts.
  asio::awaitable<bool> write_frame(std::vector<std::uint8_t> frame) {
    auto op = ws_.async_write(asio::buffer(frame), kTuple);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    co_return !ec;
  }

  // Denies with `reason`; the caller closes (1008, the same reason). The writer is not running yet.
  asio::awaitable<bool> deny(std::string reason) {
    event("denied " + reason);
    auto w = write_frame(encode_denies_auth(reason));
    // The result is dropped: the close is requested whether or not the denial could be delivered,
    // and run() then sends it.
    co_await std::move(w);
    request_close(kClosePolicy, std::move(reason));
    co_return false;
  }

  // Proves the client's key in one of two ways. With the client-auth header the proof is bound to
  // this TLS session through exported keying material and takes no extra round trip; without it
  // the client answers a random challenge. True means that confirm() registered the session and
  // sent the confirmation; after false, run() closes.
  asio::awaitable<bool> authenticate(const http::request<http::empty_body>& req) {
    if (server_.options().fault_deny) {
      auto d = deny(*server_.options().fault_deny);
      co_return co_await std::move(d);
    }
    const auto header = req.find(std::string(kClientAuthHeader));
    if (header != req.end() && !server_.options().fault_always_challenge) {
      // Denied instead of falling back to the challenge: without TLS there is no session to export
      // material from.
      if (!tls_) {
        auto d = deny("client-auth header on a plain connection");
        co_return co_await std::move(d);
      }
      auto parsed = parse_client_auth_header(std::string_view(header->value().data(), header->value().size()));
      if (auto* reason = std::get_if<std::string>(&parsed)) {
        auto d = deny(*reason);
        co_return co_await std::move(d);
      }
      const auto& auth = std::get<HeaderAuth>(parsed);
      std::array<std::uint8_t, 32> exported{};
      if (!export_material(auth.key, exported)) {
        auto d = deny("keying material cannot be exported from this session");
        co_return co_await std::move(d);
      }
      // A returned string is the reason for refusal; an empty optional means the proof was
      // accepted.
      if (auto reason = check_header_auth(auth, exported)) {
        auto d = deny(*reason);
        co_return co_await std::move(d);
      }
      auto done = confirm(auth.key, "header");
      co_return co_await std::move(done);
    }

    std::array<std::uint8_t, 16> challenge{};
    // Drawn anew for each connection, so an answer recorded on another one does not match.
    randombytes_buf(challenge.data(), challenge.size());
    auto w = write_frame(encode_challenge(challenge));
    if (!co_await std::move(w)) co_return false;
    beast::flat_buffer buffer;
    bool too_big = false;
    auto r = read_message(buffer, too_big);
    const auto ec = co_await std::move(r);
    if (ec) {
      note_read_end(ec);
      co_return false;
    }
    last_rx_ = Clock::now();
    if (too_big) {
      request_close(kCloseTooBig, "message too big");
      co_return false;
    }
    if (ws_.got_text()) {
      // Text is a policy violation here but an unsupported type in read_loop(), so the two phases
      // close with different codes.
      request_close(kClosePolicy, "text message during authentication");
      co_return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    auto answer = parse_challenge_answer(std::span<const std::uint8_t>(p, buffer.size()));
    // This result brings its own close code and sends no denial frame, while a plain reason below
    // goes through deny().
    if (auto* other = std::get_if<NotClientAuth>(&answer)) {
      request_close(other->fault.code, other->fault.reason);
      co_return false;
    }
    if (auto* reason = std::get_if<std::string>(&answer)) {
      auto d = deny(*reason);
      co_return co_await std::move(d);
    }
    const auto& a = std::get<ChallengeAnswer>(answer);
    if (auto reason = check_challenge_answer(a, challenge)) {
      auto d = deny(*reason);
      co_return co_await std::move(d);
    }
    auto done = confirm(a.key, "challenge");
    co_return co_await std::move(done);
  }

  asio::awaitable<bool> confirm(const Key& key, const char* path) {
    // Stored before the allow list is checked, so that the closing event can name the key of a
    // client that is not allowed. Server::add() also reads it.
    key_ = key;
    const auto& allow = server_.options().allow;
    // An empty list admits every key.
    if (!allow.empty() && std::find(allow.begin(), allow.end(), key) == allow.end()) {
      auto d = deny("endpoint id not allowed");
      co_return co_await std::move(d);
    }
    // Registered first: once the client holds the confirmation, commands and datagrams for its key
    // find it. What is queued meanwhile goes out after the confirmation, when the writer starts.
    authenticated_ = true;
    server_.add(shared_from_this());
    auto w = write_frame(encode_confirms_auth());
    // If this fails the session is already registered; run() still reaches remove(), which takes
    // it out again because authenticated_ is set.
    if (!co_await std::move(w)) co_return false;
    event("auth " + key_hex(key) + " " + path);
    co_return true;
  }

  bool export_material(const Key& key, std::array<std::uint8_t, 32>& out) {
    // Decided at compile time, since the plain stream has no SSL handle to ask for.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The client's key is passed as the exporter's context, and the final 1 says that the
      // context is used. Two keys claimed on the same TLS session therefore give different
      // material.
      SSL* ssl = ws_.next_layer().native_handle();
      return SSL_export_keying_material(ssl, out.data(), out.size(), kExportLabel.data(), kExportLabel.size(),
                                        key.data(), key.size(), 1) == 1;
    } else {
      (void)key;
      (void)out;
      return false;
    }
  }

  void note_read_end(const boost::system::error_code& ec) {
    // Once this side has begun the close, the same error merely marks the end of its own handshake
    // and must not be reported as the client's close.
    if (ec == websocket::error::closed && !close_sent_)
      peer_close_ = Fault{ws_.reason().code, std::string(ws_.reason().reason.c_str())};
  }

  // Reads one websocket message into `buffer`, in pieces, and sets `too_big` (the rest of the
  // message still unread) once it exceeds the message limit. Beast's own limit would fail the
  // connection inside the read: it sends 1009 and closes the socket with the rest of the message
  // unread, so the kernel resets the connection and the client may lose the close frame. Here the
  // caller asks for the close instead, and the close handshake reads and discards the remainder.
  asio::awaitable<boost::system::error_code> read_message(beast::flat_buffer& buffer, bool& too_big) {
    too_big = false;
    for (;;) {
      // Asks for one byte beyond the limit, so a message of exactly kMaxMessage passes while one
      // more byte proves it too long.
      auto r = ws_.async_read_some(buffer, kMaxMessage + 1 - buffer.size(), kTuple);
      auto [ec, n] = co_await std::move(r);
      (void)n;
      if (ec) co_return ec;
      if (buffer.size() > kMaxMessage) {
        too_big = true;
        // The error code is success here, so callers have to test too_big as well.
        co_return ec;
      }
      if (ws_.is_message_done()) co_return ec;
    }
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      bool too_big = false;
      auto r = read_message(buffer, too_big);
      const auto ec = co_await std::move(r);
      if (ec) {
        note_read_end(ec);
        break;
      }
      last_rx_ = Clock::now();
      // Reading goes on after a close was requested, and what arrives is dropped, including the
      // rest of an oversized message. The loop ends when a read fails, normally because the
      // connection has closed.
      if (closing()) continue;
      if (too_big) {
        request_close(kCloseTooBig, "message too big");
        continue;
      }
      if (ws_.got_text()) {
        request_close(kCloseUnsupported, "text message");
        continue;
      }
      const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
      auto decoded = decode_client_frame(std::span<const std::uint8_t>(p, buffer.size()));
      if (auto* fault = std::get_if<Fault>(&decoded)) {
        request_close(fault->code, fault->reason);
        continue;
      }
      handle(std::get<ClientFrame>(decoded), buffer.size());
    }
    // The writer ends once it has nothing more to send.
    {
      // Set under the lock because the writer reads it together with the queue. The timer can then
      // be cancelled directly, as this already runs on the strand.
      std::lock_guard lock(mu_);
      reader_done_ = true;
    }
    wake_.cancel();
  }

  void handle(const ClientFrame& f, std::size_t message_size) {
    switch (f.kind) {
      case ClientFrame::Kind::Ping:
        if (server_.options().fault_no_pong) return;
        if (server_.options().fault_drop_after_pong) {
          // The Pong travels with the close request, so it is queued in the same step and goes out
          // before the close.
          request_close(kCloseNormal, "dropped after pong", encode_pong(f.data));
          return;
        }
        enqueue_control(encode_pong(f.data));
        return;
      case ClientFrame::Kind::Pong:
        return;
      case ClientFrame::Kind::Datagrams:
        break;
    }
    auto& stats = server_.stats();
    // Counted before routing, so frames for absent destinations are included. The byte count is
    // that of the whole message, not just its contents.
    stats.received_frames.fetch_add(1);
    stats.received_bytes.fetch_add(message_size);
    auto dest = server_.route(key_, f.destination);
    if (!dest) {
      // EndpointGone at most once a second per destination.
      const auto now = Clock::now();
      auto it = gone_sent_.find(f.destination);
      // With datagrams for an absent key at 0.0, 0.4 and 1.1 seconds, notices go out at 0.0 and
      // 1.1; the middle one is swallowed without moving the recorded time.
      if (it != gone_sent_.end() && now - it->second < std::chrono::seconds(1)) return;
      // Forgets all destinations at once, so some may be notified again within their second.
      if (gone_sent_.size() >= kMaxGoneTracked) gone_sent_.clear();
      gone_sent_[f.destination] = now;
      enqueue_control(encode_endpoint_gone(f.destination));
      return;
    }
    // The outgoing frame carries the sender's key in place of the destination, so the receiver
    // knows whom to answer.
    auto frame = encode_relay_datagrams(key_, f.ecn, f.segment_size, f.contents);
    const auto size = frame.size();
    if (dest->enqueue_datagram(std::move(frame))) {
      stats.sent_frames.fetch_add(1);
      stats.sent_bytes.fetch_add(size);
    } else {
      // The sender is not told. A destination that is closing counts as a drop as well.
      stats.drops.fetch_add(1);
    }
  }

  asio::awaitable<void> ping_loop(std::shared_ptr<SessionImpl> self) {
    (void)self;  // kept alive while it runs
    const auto interval = server_.options().ping_interval;
    const auto idle = server_.options().idle_limit;
    // Ticks often enough to notice the idle limit about a quarter of it late at worst. An interval
    // of 200 ms and a limit of 400 give min(200, 100, 1000) = 100 ms; a limit of 12 gives 3,
    // raised to 5 below so that the loop does not spin.
    auto tick = std::min<std::chrono::milliseconds>({interval, idle / 4, std::chrono::milliseconds(1000)});
    if (tick < std::chrono::milliseconds(5)) tick = std::chrono::milliseconds(5);
    asio::steady_timer t(ws_.get_executor());
    auto next_ping = Clock::now() + interval;
    while (!closing()) {
      t.expires_after(tick);
      auto op = t.async_wait(kTuple);
      co_await std::move(op);
      if (closing()) break;
      const auto now = Clock::now();
      // Any message or control frame renews last_rx_. An unanswered Ping is not a failure in
      // itself; only silence beyond the limit is.
      if (now - last_rx_ > idle) {
        request_close(kCloseNormal, "idle limit");
        break;
      }
      if (now >= next_ping) {
        PingData data{};
        // The bytes are not kept, because handle() does not compare a Pong with them: its arrival
        // is what counts.
        randombytes_buf(data.data(), data.size());
        enqueue_control(encode_ping(data));
        // Counted from now and not from the planned time, so a late tick does not cause several
        // Pings in a row.
        next_ping = now + interval;
      }
    }
  }

  asio::awaitable<void> send_close(std::uint16_t code, std::string reason) {
    // Set before the handshake starts, so that a read failing during it is not taken for the
    // client's own close.
    close_sent_ = true;
    writer_running_ = true;
    auto op = ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), kTuple);
    co_await std::move(op);
    writer_running_ = false;
  }

  asio::awaitable<void> write_loop(std::shared_ptr<SessionImpl> self) {
    (void)self;  // kept alive while it runs
    writer_running_ = true;
    for (;;) {
      std::deque<std::vector<std::uint8_t>> batch;
      std::optional<Fault> close;
      bool reader_done = false;
      {
        std::lock_guard lock(mu_);
        // Takes the whole queue at once, so the lock is not held while sending and other threads
        // can keep queueing.
        batch.swap(queue_);
        queued_bytes_ = 0;
        // A close is looked at only when nothing was queued. Frames accepted before the request,
        // and its `before` frame, therefore go out first, on an earlier pass.
        if (batch.empty()) close = close_;
        reader_done = reader_done_;
      }
      if (batch.empty() && close) {
        // Once the reader has finished the connection has ended, and a close could no longer be
        // delivered.
        if (!close_sent_ && !reader_done) {
          auto c = send_close(close->code, close->reason);
          co_await std::move(c);
        }
        break;
      }
      if (batch.empty() && reader_done) break;
      if (batch.empty()) {
        // An expiry that never comes: the wait ends when wake_ is cancelled. Its result is
        // ignored, since the next pass checks the queue in any case.
        wake_.expires_at(Clock::time_point::max());
        auto op = wake_.async_wait(kTuple);
        co_await std::move(op);
        continue;
      }
      bool failed = false;
      for (auto& m : batch) {
        auto w = write_frame(std::move(m));
        if (!co_await std::move(w)) {
          failed = true;
          break;
        }
      }
      if (failed) {
        std::lock_guard lock(mu_);
        // Refuses further frames for a connection that can no longer send, and stops ping_loop()
        // at its next tick.
        closing_ = true;
        queue_.clear();
        break;
      }
    }
    writer_running_ = false;
  }

  void finish() {
    // 1006 is the websocket code for an end without a close frame; it is reported locally and not
    // sent.
    std::string code = "1006", reason = deadline_hit_ ? "handshake timeout" : "connection lost";
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      // Requires that the close was really begun: one that was requested but never started falls
      // through to the client's close or to 1006.
      if (close_sent_ && close_) {
        code = std::to_string(close_->code);
        reason = close_->reason;
      } else if (peer_close_) {
        code = std::to_string(peer_close_->code);
        reason = peer_close_->reason.empty() ? "closed by the client" : peer_close_->reason;
      }
    }
    // A key stored by confirm() is printed even if the client was then denied; a session that
    // never got that far shows "-".
    event("closed " + (authenticated_ || key_ != Key{} ? key_hex(key_) : std::string("-")) + " " + code + " " +
          one_line(reason));
    server_.release();
  }

  Server& server_;
  websocket::stream<Stream> ws_;
  bool tls_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  Clock::time_point last_rx_;
  bool writer_running_ = false;
  // True from the start of the close handshake, not from its completion.
  bool close_sent_ = false;
  bool deadline_hit_ = false;
  // Unlike the flags around it, guarded by mu_.
  bool reader_done_ = false;
  std::optional<Fault> peer_close_;
  std::map<Key, Clock::time_point> gone_sent_;
};

template <class Body>
void finish_response(http::response<Body>& res, bool keep_alive) {
  res.set(http::field::server, "relay-fixture");
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, which is 0 for the empty ones used here; reply() removes it
  // again for a 204.
  res.prepare_payload();
}

// The request's header names as sent, in order, comma-separated.
std::string header_names(const http::request<http::empty_body>& req) {
  std::string out;
  for (const auto& f : req) out += (out.empty() ? "" : ",") + one_line(std::string(f.name_string()));
  return out;
}

// Serves one TCP connection: HTTP requests until an upgrade to the relay protocol (or an error).
template <class Stream>
asio::awaitable<void> serve_http(Server& server, Stream stream, bool tls) {
  if (server.options().fault_silent) {
    // Holds the connection, reading nothing, until the client goes or the relay stops.
    asio::steady_timer hold(tcp_of(stream).get_executor());
    while (!server.stopping()) {
      hold.expires_after(std::chrono::milliseconds(100));
      auto w = hold.async_wait(kTuple);
      co_await std::move(w);
    }
    co_return;
  }
  // Kept across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer(kMaxRequestHead);
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(0);
    // Renewed per request, so a kept-alive connection that stays quiet for this long is ended as
    // well.
    tcp_of(stream).expires_after(server.options().handshake_timeout);
    auto r = http::async_read(stream, buffer, parser, kTuple);
    auto [ec, n] = co_await std::move(r);
    (void)n;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        http::response<http::empty_body> res{http::status::request_header_fields_too_large, 11};
        finish_response(res, false);
        auto w = http::async_write(stream, res, kTuple);
        co_await std::move(w);
        // Closing with the rest of the head unread would reset the connection under the answer:
        // take what the client still sends, for a short while.
        boost::system::error_code ignored;
        // Ends the sending side alone: the client sees the answer complete while its remaining
        // bytes can still be read.
        tcp_of(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once before the loop, so it allows one second in total however often the client
        // sends.
        tcp_of(stream).expires_after(std::chrono::seconds(1));
        std::array<char, 4096> sink{};
        for (;;) {
          auto d = tcp_of(stream).async_read_some(asio::buffer(sink), kTuple);
          auto [dec, dn] = co_await std::move(d);
          (void)dn;
          if (dec) break;
        }
      }
      co_return;
    }
    auto req = parser.release();
    const std::string target(req.target());
    // Drops the query: "/ping?x=1" becomes "/ping". Without a '?' find() gives npos and the whole
    // target is kept.
    const std::string path = target.substr(0, target.find('?'));
    auto header = [&req](std::string_view name) -> std::optional<std::string> {
      auto it = req.find(std::string(name));
      if (it == req.end()) return std::nullopt;
      return std::string(it->value());
    };
    const auto auth = header("authorization");
    const auto client_auth = header(kClientAuthHeader);
    std::string protocols = header("sec-websocket-protocol").value_or("none");
    // Spaces would split the list into several fields of the event line.
    protocols.erase(std::remove(protocols.begin(), protocols.end(), ' '), protocols.end());
    // Just the lengths of the two credentials are printed, never their content.
    event("request " + std::string(req.method_string()) + " " + one_line(target) + " host=" +
          one_line(header("host").value_or("none")) + " protocols=" + one_line(protocols) +
          " authorization=" + (auth ? std::to_string(auth->size()) : std::string("none")) +
          " client-auth=" + (client_auth ? std::to_string(client_auth->size()) : std::string("none")) +
          " headers=" + header_names(req));

    const bool known = path == "/relay" || path == "/ping" || path == "/generate_204";
    // Returns true when the caller may read another request from this connection, which takes both
    // a successful write and `keep`.
    auto reply = [&](http::status status, bool keep) -> asio::awaitable<bool> {
      http::response<http::empty_body> res{status, 11};
      if (status == http::status::no_content) {
        if (auto c = header("x-corvane-challenge")) res.set("x-corvane-response", "response " + *c);
      }
      finish_response(res, keep);
      // A 204 response must not carry a Content-Length.
      if (status == http::status::no_content) res.erase(http::field::content_length);
      auto w = http::async_write(stream, res, kTuple);
      auto [wec, wn] = co_await std::move(w);
      (void)wn;
      co_return !wec && keep;
    };
    // Tested before the method, so a POST to an unknown path gets 404 and not 405.
    if (!known) {
      auto op = reply(http::status::not_found, req.keep_alive());
      if (co_await std::move(op)) continue;
      co_return;
    }
    if (req.method() != http::verb::get) {
      auto op = reply(http::status::method_not_allowed, false);
      co_await std::move(op);
      co_return;
    }
    if (path == "/ping" || path == "/generate_204") {
      event(std::string("probe ") + (path == "/ping" ? "ping" : "generate_204"));
      auto op = reply(path == "/ping" ? http::status::ok : http::status::no_content, req.keep_alive());
      if (co_await std::move(op)) continue;
      co_return;
    }
    // The upgrade.
    std::optional<http::status> refused;
    std::string version;
    // The first reason found decides the answer: not an upgrade, then a wrong token, then no
    // version in common.
    if (!websocket::is_upgrade(req)) {
      refused = http::status::bad_request;
    } else if (server.options().token && auth != "Bearer " + *server.options().token) {
      // A missing authorization header compares unequal to the expected value too.
      refused = http::status::unauthorized;
    } else {
      bool v1 = false, v2 = false;
      std::string offered = header("sec-websocket-protocol").value_or("");
      std::istringstream in(offered);
      for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(" \t"));
        // For a blank item the previous line has erased everything, the search gives npos, and
        // npos + 1 wraps to 0, so the item simply stays empty.
        item.erase(item.find_last_not_of(" \t") + 1);
        v1 = v1 || item == kVersionV1;
        v2 = v2 || item == kVersionV2;
      }
      // With both versions offered the newer one wins unless prefer_v1 is set; a client that
      // offers version 1 alone gets it either way.
      if (v1 && (server.options().prefer_v1 || !v2)) {
        version = std::string(kVersionV1);
      } else if (v2) {
        version = std::string(kVersionV2);
      } else {
        refused = http::status::bad_request;
      }
    }
    // Answered before admit(), so it takes none of the client slots.
    if (!refused && server.options().fault_status_200) {
      http::response<http::empty_body> res{http::status::ok, 11};
      res.set(http::field::sec_websocket_protocol, version);
      finish_response(res, false);
      auto w = http::async_write(stream, res, kTuple);
      co_await std::move(w);
      co_return;
    }
    // admit() stands last because it takes a slot: the short circuit keeps refused requests from
    // using one up.
    if (!refused && (server.stopping() || !server.admit())) refused = http::status::service_unavailable;
    // Applied after the negotiation, so it can force a version the client never offered. The
    // session then runs as that version too, not just its response header.
    if (server.options().fault_version == "v1") version = std::string(kVersionV1);
    if (server.options().fault_version == "v2") version = std::string(kVersionV2);
    if (refused) {
      auto op = reply(*refused, false);
      co_await std::move(op);
      co_return;
    }
    auto session = std::make_shared<SessionImpl<Stream>>(server, std::move(stream), tls);
    auto run = session->run(std::move(req), version);
    co_await std::move(run);
    co_return;
  }
}

asio::awaitable<void> serve_plain(Server& server, tcp::socket socket) {
  auto op = serve_http(server, PlainStream(std::move(socket)), false);
  co_await std::move(op);
}

asio::awaitable<void> serve_tls(Server& server, asio::ssl::context& ctx, tcp::socket socket) {
  TlsStream stream(beast::tcp_stream(std::move(socket)), ctx);
  // Skips the TLS handshake as well, so the client's first message already goes unanswered.
  if (server.options().fault_silent) {
    auto op = serve_http(server, std::move(stream), true);
    co_await std::move(op);
    co_return;
  }
  // Bounds the TLS handshake; serve_http() sets the deadline anew for the requests.
  stream.next_layer().expires_after(server.options().handshake_timeout);
  auto hs = stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  auto [ec] = co_await std::move(hs);
  if (ec) co_return;
  auto op = serve_http(server, std::move(stream), true);
  co_await std::move(op);
}

asio::awaitable<void> accept_loop(Server& server, std::shared_ptr<tcp::acceptor> acceptor, asio::ssl::context* ctx) {
  for (;;) {
    // Gives each connection its own strand as the socket's executor. Two threads run the
    // io_context, and this is what keeps the coroutines of one connection from running at the same
    // time.
    auto op = acceptor->async_accept(asio::make_strand(server.ioc()), kTuple);
    auto [ec, socket] = co_await std::move(op);
    if (ec) {
      if (server.stopping() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Sends small frames at once instead of letting the kernel gather them.
    socket.set_option(tcp::no_delay(true), ignored);
    auto exec = socket.get_executor();
    // A null context marks a plain listener.
    if (ctx) {
      asio::co_spawn(exec, serve_tls(server, *ctx, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(exec, serve_plain(server, std::move(socket)), asio::detached);
    }
  }
}

std::string host_text(const asio::ip::address& a) { return a.to_string(); }

std::optional<std::uint32_t> parse_u32(const std::string& s) {
  // 4294967295 has ten digits, so the length check keeps stoull from overflowing. "9999999999"
  // passes it and fails the range check below; eleven digits are refused even with leading zeros.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long long v = std::stoull(s);
  if (v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::vector<std::uint8_t>> bytes_from_hex(const std::string& hex) {
  // Checks all digits first, so the conversions below cannot throw. "0aFF" yields the bytes 10 and
  // 255.
  if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A standard-input command towards one client: "health KEY TEXT", "status KEY BYTE", "restarting
// KEY MS MS", "gone KEY ID" or "raw KEY HEX" (one binary message of exactly those bytes). None when
// the line is no such command; the key none (a complaint written) when its arguments are wrong.
std::optional<std::pair<std::optional<Key>, std::vector<std::uint8_t>>> client_command(const std::string& line) {
  const auto sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  if (verb != "health" && verb != "status" && verb != "restarting" && verb != "gone" && verb != "raw")
    return std::nullopt;
  const std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  const auto key_end = rest.find(' ');
  const auto key = key_from_hex(rest.substr(0, key_end));
  const std::string args = key_end == std::string::npos ? std::string() : rest.substr(key_end + 1);
  std::vector<std::string> words;
  {
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
  }
  // The pair is returned inside an engaged optional, so the command loop does not also complain
  // about an unknown command.
  auto bad = [&](const char* usage) {
    std::cerr << "relay: " << usage << "\n";
    return std::make_pair(std::optional<Key>(), std::vector<std::uint8_t>());
  };
  if (!key) return bad("a client command needs a key in hex: health|status|restarting|gone|raw KEY ...");
  // Takes the text as typed, with its inner spaces, and it may be empty; the commands below want
  // an exact number of words.
  if (verb == "health") return std::make_pair(key, encode_health(args));
  if (verb == "status") {
    const auto b = words.size() == 1 ? parse_u32(words[0]) : std::nullopt;
    // Checked before the cast, which would turn 256 into 0.
    if (!b || *b > 255) return bad("status KEY BYTE");
    return std::make_pair(key, encode_status(static_cast<std::uint8_t>(*b)));
  }
  if (verb == "restarting") {
    const auto a = words.size() == 2 ? parse_u32(words[0]) : std::nullopt;
    const auto b = words.size() == 2 ? parse_u32(words[1]) : std::nullopt;
    if (!a || !b) return bad("restarting KEY MS MS");
    return std::make_pair(key, encode_restarting(*a, *b));
  }
  if (verb == "gone") {
    const auto id = words.size() == 1 ? key_from_hex(words[0]) : std::nullopt;
    if (!id) return bad("gone KEY ID (an endpoint id in hex)");
    return std::make_pair(key, encode_endpoint_gone(*id));
  }
  auto bytes = words.size() == 1 ? bytes_from_hex(words[0]) : std::nullopt;
  if (!bytes) return bad("raw KEY HEX (an even number of hex digits)");
  return std::make_pair(key, std::move(*bytes));
}

}  // namespace

// Sets up listeners, address discovery, signals and the command thread in that order, then runs
// the io_context. Coroutines spawned during setup do not start before that. A requested stop ends
// the process inside the server's wait and does not come back here.
int run_relay(const Options& options) {
  // A result of 1 means it was already initialised, so only negative values are failures.
  if (sodium_init() < 0) {
    std::cerr << "relay: libsodium cannot start\n";
    return 1;
  }
  // The hint matches the two threads that call run() at the end.
  asio::io_context ioc(2);
  Server server(options, ioc);

  std::optional<asio::ssl::context> ctx;
  if (!options.listen_tls.empty()) {
    ctx.emplace(asio::ssl::context::tls_server);
    // Leaves TLS 1.2 and later; tls_max_12 then caps it at 1.2.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(options.chain_pem, ec);
    if (!ec) ctx->use_private_key_file(options.key_pem, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "relay: cannot load the certificate or its key: " << ec.message() << "\n";
      return 1;
    }
    if (options.tls_max_12) SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  }

  std::vector<asio::ip::address> addresses;  // every listen address, once, for --qad
  auto bind = [&](const ListenAddr& l, asio::ssl::context* c) -> bool {
    boost::system::error_code ec;
    // Accepts literal addresses only: a host name such as "localhost" is refused, not resolved.
    const auto addr = asio::ip::make_address(l.host, ec);
    if (ec) {
      std::cerr << "relay: not an address: " << l.host << "\n";
      return false;
    }
    auto acceptor = std::make_shared<tcp::acceptor>(ioc);
    const tcp::endpoint ep(addr, l.port);
    acceptor->open(ep.protocol(), ec);
    // Each step runs only if those before it succeeded, so ec still holds the first failure when
    // it is reported. Address reuse lets a restarted relay bind while old connections linger in
    // the kernel.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && addr.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "relay: cannot listen on " << l.host << " port " << l.port << ": " << ec.message() << "\n";
      return false;
    }
    // Prints the port really bound, which matters when port 0 lets the kernel choose one.
    event(std::string("listening ") + (c ? "wss " : "ws ") + host_text(addr) + " " +
          std::to_string(acceptor->local_endpoint().port()));
    // Two listeners on one address would otherwise start two discovery servers on the same address
    // and port.
    if (std::find(addresses.begin(), addresses.end(), addr) == addresses.end()) addresses.push_back(addr);
    server.add_acceptor(acceptor);
    asio::co_spawn(ioc, accept_loop(server, acceptor, c), asio::detached);
    return true;
  };
  for (const auto& l : options.listen)
    if (!bind(l, nullptr)) return 1;
  // A non-empty list means the context was created above, so dereferencing it is valid here.
  for (const auto& l : options.listen_tls)
    if (!bind(l, &*ctx)) return 1;

  std::atomic<bool> qad_stop{false};
  std::vector<std::thread> qad_threads;
  if (options.qad_port) {
    std::string chain, key;
    {
      std::ifstream a(options.chain_pem), b(options.key_pem);
      std::stringstream sa, sb;
      sa << a.rdbuf();
      sb << b.rdbuf();
      chain = sa.str();
      key = sb.str();
    }
    for (const auto& addr : addresses) {
      auto qad = qad_server::QadServer::create(chain, key, platform::udp::Endpoint(addr, *options.qad_port));
      if (!qad) {
        std::cerr << "relay: address discovery on " << addr.to_string() << ": " << qad.error().chain() << "\n";
        return 1;
      }
      event("listening qad " + addr.to_string() + " " + std::to_string((*qad)->local().port()));
      qad_threads.emplace_back([q = std::shared_ptr<qad_server::QadServer>(std::move(*qad)), &qad_stop] {
        auto r = q->run(qad_stop, [](const platform::udp::Endpoint& seen) {
          const auto a = seen.address();
          // Brackets keep an IPv6 address apart from its port, as in "[::1]:4433".
          const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
          event("qad " + host + ":" + std::to_string(seen.port()) + " observed");
        });
        if (!r) std::cerr << "relay: address discovery stopped: " << r.error().chain() << "\n";
      });
    }
  }

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  // A named function object lets the handler arm itself again. It is captured by reference, so it
  // has to outlive the running io_context.
  std::function<void()> await_signal;
  await_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (sig == SIGTERM) {
        event("restarting");
        // SIGTERM sends a Restarting notice before the close, while SIGINT closes without one.
        server.shutdown(kCloseRestart, "restarting", encode_restarting(options.restart_ms, kRestartTryForMs));
      } else {
        server.shutdown(kCloseGoingAway, "going away", {});
      }
      // One async_wait delivers one signal. Later ones are still taken, and shutdown() ignores the
      // repeats.
      await_signal();
    });
  };
  await_signal();

  // Standard input: commands, and its end stops the server like SIGINT.
  std::thread commands([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "stats") {
        event(server.stats_line());
      } else if (line.rfind("drop ", 0) == 0) {
        // A key without connections is passed over silently here, unlike in the client commands
        // below.
        if (auto k = key_from_hex(line.substr(5))) {
          server.drop(*k);
        } else {
          std::cerr << "relay: drop needs a key in hex\n";
        }
      } else if (auto frame = client_command(line)) {
        // Without a key the complaint has already been written, so nothing is sent or reported.
        if (frame->first && !server.send_to(*frame->first, std::move(frame->second)))
          std::cerr << "relay: no client with that key: " << line << "\n";
      } else if (!line.empty()) {
        std::cerr << "relay: unknown command: " << line << "\n";
      }
    }
    // Posted so that the shutdown runs on an io thread, like the one started by a signal.
    asio::post(ioc, [&] { server.shutdown(kCloseGoingAway, "going away", {}); });
  });
  // Detached because it may block in getline for as long as standard input stays open, so joining
  // it could hang.
  commands.detach();

  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  return 0;
}

}  // namespace relay_fixture
