// Provider events end to end: a provider over a real store, reached by a raw requester over real
// endpoints in a namespace of its own, reporting to a consumer that the test scripts step by step
// (it answers, refuses, drops answers, reads or ignores update channels, or is gone).
#include "corvane_blobs/provider/events.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../api/real_store_fixture.h"
#include "corvane_blobs/provider/event_client.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/timeout.h"
#include "provider_lab.h"
#include "scripted_store.h"

namespace corvane_blobs::provider {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using protocol::GetManyRequest;
using protocol::GetRequest;
using protocol::ObserveRequest;
using protocol::PushRequest;
using testing::Answer;
using testing::Bytes;
using testing::Provider;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;
using Inbox = async::Receiver<ProviderEvent>;
using Updates = async::Receiver<RequestUpdate>;
using namespace std::chrono_literals;

ChildRangesSeq seq(std::vector<trellane::ChildRangesEntry> e) { return *ChildRangesSeq::from_entries(std::move(e)); }
ChildRangesSeq root_only() { return seq({{0, ChunkRangeSet::all()}, {1, {}}}); }

// The consumer's next message, or nullopt (and a failure) when none comes within 10 s.
asio::awaitable<std::optional<ProviderEvent>> next_event(Inbox& inbox) {
  auto op = async::timeout(async::Clock::real(), 10s, inbox.recv());
  auto got = co_await std::move(op);
  EXPECT_TRUE(got && *got) << "no event arrived";
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// Every update of a channel until it closes.
asio::awaitable<std::vector<RequestUpdate>> drain(Updates& updates) {
  std::vector<RequestUpdate> out;
  for (;;) {
    auto op = async::timeout(async::Clock::real(), 10s, updates.recv());
    auto got = co_await std::move(op);
    EXPECT_TRUE(got.has_value()) << "the update channel did not close";
    if (!got || !*got) co_return out;
    out.push_back(std::move(**got));
  }
}

asio::awaitable<std::optional<format::Hash>> import(const api::StoreClient& store, Bytes data) {
  auto op = api::testing::import_whole(store, std::move(data));
  auto tag = co_await std::move(op);
  if (!tag) co_return std::nullopt;
  const format::Hash h = tag->hash();
  tag->leak();  // kept for the store's life
  co_return h;
}

std::uint64_t connection_id_of(const ProviderMessage& m) {
  return std::visit([](const auto& p) { return p.connection_id; }, m.payload());
}

// Connection events: what reaches the consumer, and how the requester's connection ends.
TEST(ProviderEventsLab, ConnectionModesAndRefusals) {
  enum class Consumer { Proceeds, RefusesPermission, RefusesLimit, DropsAnswer, Gone };
  struct Case {
    const char* name;
    ConnectionEventMode mode;
    Consumer consumer;
    std::optional<std::pair<std::uint64_t, std::string>> closed;  // nullopt: served
  } cases[] = {
      {"intercept, proceed", ConnectionEventMode::Intercept, Consumer::Proceeds, std::nullopt},
      {"intercept, permission", ConnectionEventMode::Intercept, Consumer::RefusesPermission, {{1, "permission"}}},
      {"intercept, limit", ConnectionEventMode::Intercept, Consumer::RefusesLimit, {{2, "limit"}}},
      {"intercept, answer dropped", ConnectionEventMode::Intercept, Consumer::DropsAnswer, {{3, "internal"}}},
      {"notify, consumer gone", ConnectionEventMode::Notify, Consumer::Gone, {{3, "internal"}}},
      {"none: still ConnectionEnded", ConnectionEventMode::None, Consumer::Proceeds, std::nullopt},
      {"notify", ConnectionEventMode::Notify, Consumer::Proceeds, std::nullopt},
  };
  testing::in_namespace([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [client, inbox_rx] = EventClient::local();
      std::optional<Inbox> inbox(std::move(inbox_rx));
      if (c.consumer == Consumer::Gone) inbox.reset();
      EventMask mask;
      mask.connected = c.mode;
      auto start = Provider::start(EventSender(mask, client));
      auto p = co_await std::move(start);
      if (!p) co_return;
      const Bytes data = api::testing::content(3000, 1);
      auto imp = import(p->store(), data);
      const std::optional<format::Hash> h = co_await std::move(imp);
      // A consumer gone refuses every new connection, not just the first.
      for (int round = 0; round < (c.consumer == Consumer::Gone ? 2 : 1); ++round) {
        if (!h) break;
        auto connect = p->try_connect();
        auto conn = co_await std::move(connect);
        if (!conn) {
          // Refused at once, before the client's handshake was through: the close is the outcome.
          const auto* close = testing::connection_close_in(conn.error());
          EXPECT_TRUE(c.consumer == Consumer::Gone && close != nullptr) << conn.error().chain();
          if (close != nullptr && c.closed) {
            EXPECT_EQ(close->code(), c.closed->first);
            EXPECT_EQ(close->reason(), c.closed->second);
          }
          continue;
        }
        // The request is in flight before the consumer answers: it must not be served first.
        auto asking = async::spawn(testing::ask(*conn, GetRequest{*h, root_only()}.to_request_bytes()));
        std::uint64_t connection_id = 0;
        if (inbox && c.mode != ConnectionEventMode::None) {
          auto next = next_event(*inbox);
          auto ev = co_await std::move(next);
          if (!ev) break;
          EXPECT_EQ(ev->message.tag(), c.mode == ConnectionEventMode::Intercept ? ProviderProtoTag::ConnectedIntercept
                                                                               : ProviderProtoTag::ConnectedNotify);
          const auto& opened = std::get<ConnectionOpened>(ev->message.payload());
          EXPECT_EQ(opened.endpoint_id, std::optional(p->client_endpoint().id()));
          connection_id = opened.connection_id;
          EXPECT_EQ(ev->answer.has_value(), c.mode == ConnectionEventMode::Intercept);
          if (ev->answer) {
            std::optional<EventAnswer> answer;
            if (c.consumer == Consumer::Proceeds) answer = EventAnswer::proceed();
            if (c.consumer == Consumer::RefusesPermission) answer = EventAnswer::refuse(RefusalReason::Permission);
            if (c.consumer == Consumer::RefusesLimit) answer = EventAnswer::refuse(RefusalReason::Limit);
            if (answer) {
              EXPECT_TRUE(std::move(*ev->answer).send(*answer));
            } else {
              ev->answer.reset();
            }
          }
        }
        if (c.closed) {
          auto wait = conn->wait_closed();
          const auto reason = co_await std::move(wait);
          EXPECT_EQ(reason.code(), c.closed->first);
          EXPECT_EQ(reason.reason(), c.closed->second);
          auto asked = co_await asking.join();
          EXPECT_TRUE(asked.value().bytes.empty());
          if (inbox) {
            EXPECT_FALSE(inbox->try_recv().has_value()) << "a refused connection has no end event";
          }
          continue;
        }
        auto asked = co_await asking.join();
        EXPECT_TRUE(asked.value().bytes == testing::verified_stream(data, ChunkRangeSet::all()));
        conn->close(0, "done");
        auto next = next_event(*inbox);
        auto ended = co_await std::move(next);
        if (!ended) break;
        EXPECT_EQ(ended->message.tag(), ProviderProtoTag::ConnectionEnded);
        if (c.mode != ConnectionEventMode::None) {
          EXPECT_EQ(connection_id_of(ended->message), connection_id);
        }
      }
      auto stop = p->stop();
      co_await std::move(stop);
    }
  });
}

// Request events by mode: what the consumer gets, and what the requester sees.
TEST(ProviderEventsLab, RequestModes) {
  enum class Kind { Get, Push, Observe };
  struct Case {
    const char* name;
    bool consumer;
    EventMask mask;
    Kind kind;
    std::optional<ProviderProtoTag> tag;      // the request event, if any
    std::optional<EventAnswer> answer;        // for an intercept
    std::optional<std::uint64_t> reset;       // nullopt: served
  };
  EventMask push_disabled = EventMask::defaults();
  EventMask get_notify;
  get_notify.get = RequestEventMode::Notify;
  EventMask get_intercept;
  get_intercept.get = RequestEventMode::Intercept;
  EventMask observe_notify;
  observe_notify.observe = ConnectionEventMode::Notify;
  EventMask observe_intercept;
  observe_intercept.observe = ConnectionEventMode::Intercept;
  const Case cases[] = {
      {"default settings: push refused", false, EventMask::defaults(), Kind::Push, std::nullopt, std::nullopt, 1},
      {"default settings: get served", false, EventMask::defaults(), Kind::Get, std::nullopt, std::nullopt, std::nullopt},
      {"push disabled with a consumer", true, push_disabled, Kind::Push, std::nullopt, std::nullopt, 1},
      {"get notify", true, get_notify, Kind::Get, ProviderProtoTag::GetNotify, std::nullopt, std::nullopt},
      {"get intercept refused for a limit", true, get_intercept, Kind::Get, ProviderProtoTag::GetIntercept,
       EventAnswer::refuse(RefusalReason::Limit), 2},
      {"get intercept proceeds", true, get_intercept, Kind::Get, ProviderProtoTag::GetIntercept, EventAnswer::proceed(),
       std::nullopt},
      {"observe notify", true, observe_notify, Kind::Observe, ProviderProtoTag::ObserveNotify, std::nullopt, std::nullopt},
      {"observe intercept", true, observe_intercept, Kind::Observe, ProviderProtoTag::ObserveIntercept,
       EventAnswer::proceed(), std::nullopt},
  };
  testing::in_namespace([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [client, inbox] = EventClient::local();
      auto start = Provider::start(c.consumer ? EventSender(c.mask, client) : EventSender(c.mask));
      auto p = co_await std::move(start);
      if (!p) co_return;
      const Bytes data = api::testing::content(20000, 2);
      auto imp = import(p->store(), data);
      const std::optional<format::Hash> h = co_await std::move(imp);
      auto connect = p->connect();
      auto conn = co_await std::move(connect);
      if (!conn || !h) co_return;
      Bytes request;
      if (c.kind == Kind::Get) request = GetRequest{*h, root_only()}.to_request_bytes();
      if (c.kind == Kind::Push) {
        request = PushRequest{*h, root_only()}.to_request_bytes();
        const Bytes pushed = testing::verified_stream(data, ChunkRangeSet::all());
        request.insert(request.end(), pushed.begin(), pushed.end());
      }
      if (c.kind == Kind::Observe) request = ObserveRequest{*h, ChunkRangeSet::all()}.to_request_bytes();
      std::optional<async::JoinHandle<Answer>> asking;
      std::optional<platform::quic::driver::RecvStream> observed;
      if (c.kind == Kind::Observe) {
        auto open = conn->open_bi();
        auto opened = co_await std::move(open);
        if (!opened) co_return;
        auto write = util::send_stream_write_slice(opened->first, request);
        EXPECT_TRUE(co_await std::move(write));
        EXPECT_TRUE(opened->first.finish());
        observed.emplace(std::move(opened->second));
      } else {
        asking.emplace(async::spawn(testing::ask(*conn, request)));
      }
      std::optional<Updates> updates;
      if (c.tag) {
        auto next = next_event(inbox);
        auto ev = co_await std::move(next);
        if (!ev) co_return;
        EXPECT_EQ(ev->message.tag(), *c.tag);
        EXPECT_TRUE(ev->updates.has_value());
        EXPECT_EQ(ev->answer.has_value(), c.answer.has_value());
        if (ev->answer && c.answer) {
          EXPECT_TRUE(std::move(*ev->answer).send(*c.answer));
        }
        if (ev->updates) updates.emplace(std::move(*ev->updates));
      }
      if (observed) {
        // The whole state arrives; the observer then stops the stream, which ends the request.
        util::RecvStreamSource source(*observed);
        auto read = util::recv_stream_read_up_to(source, 1);
        auto first = co_await std::move(read);
        EXPECT_TRUE(first && first->size() == 1);
        EXPECT_TRUE(observed->stop(0));
      } else {
        auto asked = co_await asking->join();
        EXPECT_EQ(asked.value().reset, c.reset);
        if (!c.reset) {
          EXPECT_TRUE(asked.value().bytes == testing::verified_stream(data, ChunkRangeSet::all()));
        }
        if (c.reset) {
          EXPECT_TRUE(asked.value().bytes.empty());
        }
      }
      // Silent modes: the update channel stays empty and closes at the request's end; a refused
      // request sends none either.
      if (updates) {
        auto op = drain(*updates);
        auto got = co_await std::move(op);
        EXPECT_TRUE(got.empty());
      }
      conn->close(0, "done");
      if (c.consumer) {
        auto next = next_event(inbox);
        auto ev = co_await std::move(next);
        if (ev) {
          EXPECT_EQ(ev->message.tag(), ProviderProtoTag::ConnectionEnded);
        }
      }
      auto stop = p->stop();
      co_await std::move(stop);
    }
  });
}

// A reporting get of a 20,000-byte blob: started, progress to 20,000, completed with the counts.
TEST(ProviderEventsLab, NotifyLogReportsTheTransfer) {
  testing::in_namespace([&]() -> asio::awaitable<void> {
    auto [client, inbox] = EventClient::local();
    EventMask mask;
    mask.get = RequestEventMode::NotifyLog;
    auto start = Provider::start(EventSender(mask, client));
    auto p = co_await std::move(start);
    if (!p) co_return;
    const Bytes data = api::testing::content(20000, 3);
    auto imp = import(p->store(), data);
    const std::optional<format::Hash> h = co_await std::move(imp);
    auto connect = p->connect();
    auto conn = co_await std::move(connect);
    if (!conn || !h) co_return;
    const GetRequest get{*h, root_only()};
    auto asking = async::spawn(testing::ask(*conn, get.to_request_bytes()));
    auto next = next_event(inbox);
    auto ev = co_await std::move(next);
    // An event without its update channel fails here, not silently in the checks below it.
    EXPECT_TRUE(!ev || ev->updates.has_value()) << "the request event came without its update channel";
    if (!ev || !ev->updates) co_return;
    EXPECT_EQ(ev->message.tag(), ProviderProtoTag::GetNotify);
    const auto& received = std::get<GetRequestReceived>(ev->message.payload());
    EXPECT_EQ(received.request, get);
    EXPECT_EQ(received.request_id, 0u);
    auto asked = co_await asking.join();
    EXPECT_TRUE(asked.value().bytes == testing::verified_stream(data, ChunkRangeSet::all()));
    auto op = drain(*ev->updates);
    const std::vector<RequestUpdate> updates = co_await std::move(op);
    EXPECT_GE(updates.size(), 3u);
    if (updates.size() < 3) co_return;
    EXPECT_EQ(std::get<TransferStarted>(updates.front()), (TransferStarted{0, *h, 20000}));
    std::uint64_t last = 0;
    for (std::size_t i = 1; i + 1 < updates.size(); ++i) {
      const auto& progress = std::get<TransferProgress>(updates[i]);
      EXPECT_GT(progress.end_offset, last);
      last = progress.end_offset;
    }
    EXPECT_EQ(last, 20000u);
    const auto& done = std::get<TransferCompleted>(updates.back());
    EXPECT_EQ(done.stats.payload_bytes_written, 20000u);
    EXPECT_EQ(done.stats.other_bytes_written, 8u + 64u);
    EXPECT_EQ(done.stats.other_bytes_read, get.to_request_bytes().size() - 1);  // the body, not the kind byte
    conn->close(0, "done");
    auto stop = p->stop();
    co_await std::move(stop);
  });
}

// An update channel nobody reads: progress beyond its 32 places is dropped and the blob still goes
// out whole, but the next blob's start waits for room, and with it the next blob's bytes.
TEST(ProviderEventsLab, AnUnreadUpdateChannelHoldsTheNextBlobNotThisOne) {
  testing::in_namespace([&]() -> asio::awaitable<void> {
    auto [client, inbox] = EventClient::local();
    EventMask mask;
    mask.get_many = RequestEventMode::NotifyLog;
    auto start = Provider::start(EventSender(mask, client));
    auto p = co_await std::move(start);
    if (!p) co_return;
    const Bytes big = api::testing::content(40 * 16384, 4);  // 40 groups: more progress than places
    const Bytes small = api::testing::content(5000, 5);
    auto imp_big = import(p->store(), big);
    const std::optional<format::Hash> hb = co_await std::move(imp_big);
    auto imp_small = import(p->store(), small);
    const std::optional<format::Hash> hs = co_await std::move(imp_small);
    auto connect = p->connect();
    auto conn = co_await std::move(connect);
    if (!conn || !hb || !hs) co_return;
    auto open = conn->open_bi();
    auto opened = co_await std::move(open);
    if (!opened) co_return;
    const Bytes request = GetManyRequest{{*hb, *hs}, seq({{0, ChunkRangeSet::all()}})}.to_request_bytes();
    auto write = util::send_stream_write_slice(opened->first, request);
    EXPECT_TRUE(co_await std::move(write));
    EXPECT_TRUE(opened->first.finish());
    auto next = next_event(inbox);
    auto ev = co_await std::move(next);
    // An event without its update channel fails here, not silently in the checks below it.
    EXPECT_TRUE(!ev || ev->updates.has_value()) << "the request event came without its update channel";
    if (!ev || !ev->updates) co_return;
    const Bytes first = testing::verified_stream(big, ChunkRangeSet::all());
    Bytes got(first.size());
    util::RecvStreamSource source(opened->second);
    auto read = util::recv_stream_read_exact(source, got);
    EXPECT_TRUE(co_await std::move(read));
    EXPECT_TRUE(got == first);
    // The rest is read by a task of its own; it must not start while the channel is full.
    std::atomic<bool> more{false};
    auto rest = async::spawn([](platform::quic::driver::RecvStream& recv, std::atomic<bool>& more) -> asio::awaitable<Bytes> {
      util::RecvStreamSource s(recv);
      Bytes out;
      std::vector<std::uint8_t> buf(16384);
      for (;;) {
        auto op = s.read_some(buf);
        auto n = co_await std::move(op);
        if (!n || *n == 0) co_return out;
        more = true;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }(opened->second, more));
    co_await async::sleep_for(async::Clock::real(), 200ms);
    EXPECT_FALSE(more.load());
    EXPECT_EQ(ev->updates->len(), kRequestUpdateCapacity);
    auto op = drain(*ev->updates);
    const std::vector<RequestUpdate> updates = co_await std::move(op);
    auto tail = co_await rest.join();
    EXPECT_TRUE(tail.value() == testing::verified_stream(small, ChunkRangeSet::all()));
    // The first 32: blob 0's start and 31 of its 40 progress updates; then blob 1's start, its one
    // progress (dropped if it found the channel full again) and the completion.
    EXPECT_GE(updates.size(), 32u + 2u);
    EXPECT_LE(updates.size(), 32u + 3u);
    if (updates.size() < 34 || updates.size() > 35) co_return;
    EXPECT_EQ(std::get<TransferStarted>(updates[0]).index, 0u);
    for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(std::get<TransferProgress>(updates[i]).end_offset, 16384 * i);
    EXPECT_EQ(std::get<TransferStarted>(updates[32]), (TransferStarted{1, *hs, 5000}));
    if (updates.size() == 35) {
      EXPECT_EQ(std::get<TransferProgress>(updates[33]).end_offset, 5000u);
    }
    EXPECT_EQ(std::get<TransferCompleted>(updates.back()).stats.payload_bytes_written, big.size() + small.size());
    conn->close(0, "done");
    auto stop = p->stop();
    co_await std::move(stop);
  });
}

// Throttling: with `get` None the consumer hears nothing of the request but is asked once per chunk
// group; a refusal for a limit after the first group leaves exactly that group written, then resets
// with 2. A closed update channel fails the transfer after the first group (code 3).
TEST(ProviderEventsLab, ThrottleAndAClosedUpdateChannel) {
  enum class Script { ProceedAll, LimitFirst, CloseUpdates };
  struct Case {
    const char* name;
    Script script;
  } cases[] = {{"proceed every group", Script::ProceedAll},
               {"refuse the first group for a limit", Script::LimitFirst},
               {"updates closed", Script::CloseUpdates}};
  testing::in_namespace([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [client, inbox] = EventClient::local();
      EventMask mask;
      if (c.script == Script::CloseUpdates) {
        // Intercepted, so the transfer waits until the channel is closed, whatever the machine's load.
        mask.get = RequestEventMode::InterceptLog;
      } else {
        mask.throttle = ThrottleEventMode::Intercept;
      }
      auto start = Provider::start(EventSender(mask, client));
      auto p = co_await std::move(start);
      if (!p) co_return;
      const Bytes data = api::testing::content(20000, 6);
      auto imp = import(p->store(), data);
      const std::optional<format::Hash> h = co_await std::move(imp);
      auto connect = p->connect();
      auto conn = co_await std::move(connect);
      if (!conn || !h) co_return;
      const Bytes whole = testing::verified_stream(data, ChunkRangeSet::all());
      const std::size_t first_group = 8 + 64 + 16384;
      auto open = conn->open_bi();
      auto opened = co_await std::move(open);
      if (!opened) co_return;
      const Bytes request = GetRequest{*h, root_only()}.to_request_bytes();
      auto write = util::send_stream_write_slice(opened->first, request);
      EXPECT_TRUE(co_await std::move(write));
      EXPECT_TRUE(opened->first.finish());
      Answer answer;
      if (c.script == Script::CloseUpdates) {
        auto next = next_event(inbox);
        auto ev = co_await std::move(next);
        if (!ev) co_return;
        ev->updates.reset();
        EXPECT_TRUE(ev->answer.has_value());
        if (ev->answer) {
          EXPECT_TRUE(std::move(*ev->answer).send(EventAnswer::proceed()));
        }
        auto read = testing::read_answer(opened->second);
        answer = co_await std::move(read);
        EXPECT_EQ(answer.reset, std::optional<std::uint64_t>(3));
        EXPECT_LE(answer.bytes.size(), first_group);
        EXPECT_TRUE(std::equal(answer.bytes.begin(), answer.bytes.end(), whole.begin()));
      } else {
        std::vector<std::uint64_t> sizes;
        std::size_t read_so_far = 0;
        util::RecvStreamSource source(opened->second);
        for (int group = 0; group < 2; ++group) {
          auto next = next_event(inbox);
          auto ev = co_await std::move(next);
          EXPECT_TRUE(!ev || ev->answer.has_value()) << "the throttle event came without its answer";
          if (!ev || !ev->answer) co_return;
          EXPECT_EQ(ev->message.tag(), ProviderProtoTag::ThrottleIntercept);
          const auto& t = std::get<Throttle>(ev->message.payload());
          sizes.push_back(t.size);
          // The group asked about is already on the stream.
          const std::size_t upto = group == 0 ? first_group : whole.size();
          Bytes got(upto - read_so_far);
          auto read = util::recv_stream_read_exact(source, got);
          EXPECT_TRUE(co_await std::move(read));
          EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(read_so_far)));
          read_so_far = upto;
          const bool refuse = c.script == Script::LimitFirst;
          EXPECT_TRUE(std::move(*ev->answer).send(refuse ? EventAnswer::refuse(RefusalReason::Limit) : EventAnswer::proceed()));
          if (refuse) break;
        }
        auto read = testing::read_answer(opened->second);
        answer = co_await std::move(read);
        if (c.script == Script::LimitFirst) {
          EXPECT_EQ(sizes, std::vector<std::uint64_t>{16384});
          EXPECT_EQ(answer.reset, std::optional<std::uint64_t>(2));
        } else {
          EXPECT_EQ(sizes, (std::vector<std::uint64_t>{16384, 3616}));
          EXPECT_EQ(answer.reset, std::nullopt);
        }
        EXPECT_TRUE(answer.bytes.empty());
      }
      conn->close(0, "done");
      // Nothing but the connection's end follows: no request event in mode None.
      auto next = next_event(inbox);
      auto ev = co_await std::move(next);
      if (ev) {
        EXPECT_EQ(ev->message.tag(), ProviderProtoTag::ConnectionEnded);
      }
      auto stop = p->stop();
      co_await std::move(stop);
    }
  });
}

}  // namespace
}  // namespace corvane_blobs::provider
