#include "corvane_blobs/get/execute_get.h"

#include <optional>

#include "corvane_blobs/api/local_hash_seq.h"
#include "corvane_blobs/get/receive_blob_into_store.h"
#include "platform/async/join_handle.h"
#include "platform/log/log.h"

namespace corvane_blobs::get {

namespace {

namespace asio = boost::asio;
using platform::error::Error;
using platform::error::unexpected;

constexpr const char* kFsm = "corvane_blobs::get::fsm";
constexpr const char* kRemote = "corvane_blobs::api::remote";

// What one read of the answer takes at most: the bytes that piled up while the get was verifying.
// Near the stream's receive window, so one lock of the connection takes most of what arrived: the
// connection's worker and the verifier then meet several times less often.
constexpr std::size_t kReadAhead = 1024 * 1024;

template <class T>
using GetResult = platform::error::Result<T, GetError>;

// Streams the provider opens are none of the protocol's: each is accepted and dropped at once.
asio::awaitable<void> drop_bi_streams(corvane::Connection connection) {
  for (;;) {
    auto op = connection.accept_bi();
    auto pair = co_await std::move(op);
    if (!pair) co_return;
  }
}
asio::awaitable<void> drop_uni_streams(corvane::Connection connection) {
  for (;;) {
    auto op = connection.accept_uni();
    auto stream = co_await std::move(op);
    if (!stream) co_return;
  }
}

struct AbortOnExit {
  platform::async::JoinHandle<void> bi;
  platform::async::JoinHandle<void> uni;
  ~AbortOnExit() {
    bi.abort();
    uni.abort();
  }
};

GetError local_hash_seq_error(api::LocalHashSeqError e) {
  if (e.kind() == api::LocalHashSeqErrorKind::InvalidHashSeq) {
    return GetError::make(GetErrorKind::BadRequest, Error("invalid hash sequence"));
  }
  return GetError::make(GetErrorKind::LocalFailure, std::move(e));
}

asio::awaitable<GetResult<Stats>> run_get(api::StoreClient store, corvane::Connection connection,
                                          protocol::GetRequest request,
                                          platform::async::Sender<GetProgressItem> progress,
                                          std::shared_ptr<SizeBound> bound) {
  auto open = connection.open_bi();
  auto opened = co_await std::move(open);
  if (!opened) {
    co_return unexpected(GetError::make(GetErrorKind::LocalFailure,
                                        Error("failed to open stream pair: " + opened.error().message())));
  }
  auto reader = std::make_unique<GetReader>();
  reader->start = std::chrono::steady_clock::now();
  KESTRUNE_TRACE(kRemote, "Getting header");
  KESTRUNE_DEBUG(kFsm, "sending request");
  {
    util::SendStream send = std::move(opened->first);
    std::vector<std::uint8_t> bytes = request.to_request_bytes();
    if (bytes.size() > protocol::kMaxMessageSize) {
      (void)send.reset(0);  // nothing of it goes out, not even an empty finished stream
      co_return unexpected(GetError::make(GetErrorKind::ConnectedNext, RequestWriteError::request_too_big()));
    }
    const std::size_t len = bytes.size();
    auto write = util::send_stream_write(send, std::move(bytes));
    auto written = co_await std::move(write);
    if (!written) {
      co_return unexpected(
          GetError::make(GetErrorKind::ConnectedNext, RequestWriteError::write(std::move(written.error()))));
    }
    reader->counters.other_bytes_written += len;
    // Leaving this block drops the send half, which finishes it.
  }
  reader->source =
      std::make_unique<util::ReadAheadSource>(std::make_unique<OwnedRecvSource>(std::move(opened->second)), kReadAhead);

  trellane::ChildRangesSeqIter children(request.ranges);
  std::optional<api::LocalHashSeq> seq;
  bool end_check = true;
  for (auto next = children.next(); next; next = children.next()) {
    const std::uint64_t child = next->first;
    format::Hash hash = request.hash;
    if (child > 0) {
      if (!seq) {
        auto load = api::LocalHashSeq::open(store, request.hash);
        auto loaded = co_await std::move(load);
        if (!loaded) co_return unexpected(local_hash_seq_error(std::move(loaded.error())));
        seq.emplace(std::move(*loaded));
      }
      auto lookup = seq->get(child - 1);
      auto found = co_await std::move(lookup);
      if (!found) co_return unexpected(local_hash_seq_error(std::move(found.error())));
      if (!*found) {
        end_check = false;
        break;
      }
      hash = **found;
      KESTRUNE_TRACE(kRemote, "getting child " + std::to_string(child - 1) + " " + hash.short_text());
    }
    std::function<bool(std::uint64_t)> admit;
    if (bound) admit = [&bound, child](std::uint64_t size) { return bound->admit(child, size); };
    auto step = receive_blob_into_store(std::move(reader), hash, *next->second, store, progress, std::move(admit));
    auto received = co_await std::move(step);
    if (!received) co_return unexpected(std::move(received.error()));
    reader = std::move(*received);
  }

  if (end_check) {
    auto tail = util::recv_stream_read_up_to(*reader->source, 1);
    auto extra = co_await std::move(tail);
    if (!extra) {
      co_return unexpected(
          GetError::make(GetErrorKind::AtClosingNext, AtClosingNextError::read(std::move(extra.error()))));
    }
    if (!extra->empty()) KESTRUNE_ERROR(kFsm, "Unexpected extra data at the end of the stream");
  }
  const Stats stats{reader->counters, std::chrono::steady_clock::now() - reader->start};
  reader.reset();
  KESTRUNE_TRACE(kRemote, "get hash seq done", {"stats", stats.debug()});
  co_return stats;
}

}  // namespace

asio::awaitable<GetResult<Stats>> execute_get(api::StoreClient store, corvane::Connection connection,
                                              protocol::GetRequest request,
                                              platform::async::Sender<GetProgressItem> progress,
                                              std::shared_ptr<SizeBound> bound) {
  AbortOnExit dropping{platform::async::spawn(drop_bi_streams(connection)),
                       platform::async::spawn(drop_uni_streams(connection))};
  // The get verifies on the caller's thread, beside the connection's worker: the answer reaches it
  // in bursts (a read-ahead of kReadAhead), and its progress reaches the caller without a wake-up.
  auto get = run_get(std::move(store), std::move(connection), std::move(request), std::move(progress), std::move(bound));
  co_return co_await std::move(get);
}

}  // namespace corvane_blobs::get
