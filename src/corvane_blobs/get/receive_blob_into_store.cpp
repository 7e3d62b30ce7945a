#include "corvane_blobs/get/receive_blob_into_store.h"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "corvane_blobs/get/response_decoder.h"
#include "platform/async/race.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"

namespace corvane_blobs::get {

namespace {

namespace asio = boost::asio;
using api::blobs::ContentItem;
using api::blobs::LeafItem;
using api::blobs::ParentItem;
using platform::error::Error;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

constexpr const char* kReceiveBlobIntoStoreTarget = "corvane_blobs::get";

template <class T>
using GetResult = platform::error::Result<T, GetError>;

ContentItem to_content(DecodeItem item) {
  if (auto* parent = std::get_if<DecodedParent>(&item)) {
    ParentItem out;
    out.node = parent->node.value;
    std::memcpy(out.pair.data(), parent->left.data(), 32);
    std::memcpy(out.pair.data() + 32, parent->right.data(), 32);
    return out;
  }
  auto& leaf = std::get<DecodedLeaf>(item);
  return LeafItem{leaf.offset, std::move(leaf.data)};
}

// Verified items go to the store in groups: a burst of sends wakes the store's import (on another
// thread) once, where item-by-item sends wake it for nearly every item, and a cross-thread wake-up
// costs more than writing a chunk group. A group ends after `kGroupLeaves` chunk groups, at the item
// channel's capacity, at the blob's end and before any failure is reported, so every item that
// verified still reaches the store. Counts go out at once, each before its item.
constexpr std::size_t kGroupLeaves = 8;

// A store that ends an import for a reason (a full disk) closes its item channel before its answer
// arrives; the get waits this long for that answer so the reason, not the closed channel, is reported.
constexpr auto kStoreAnswerWait = std::chrono::seconds(2);

// The state both activities of one blob share; it lives in the step's frame, which outlives them.
struct Feed {
  ResponseDecoder* decoder;
  RequestCounters* counters;
  std::optional<platform::async::Sender<ContentItem>> items;  // dropped at the blob's end or a failure
  platform::async::Sender<GetProgressItem>* progress;
  std::size_t capacity;  // of the item channel
  std::optional<GetError> failure;
  bool done = false;
  bool store_ended = false;  // the store closed the item channel: its answer holds the reason
  std::vector<ContentItem> group;  // verified, counted, not yet handed to the store; in stream order
  std::size_t group_leaves = 0;
};

// Hands the group to the store in order: what fits goes at once, the rest waits for room item by
// item. False once the store ended the import.
asio::awaitable<bool> hand_over(Feed& f) {
  bool ok = true;
  for (auto& item : f.group) {
    auto tried = f.items->try_send(std::move(item));
    if (tried) continue;
    if (tried.error().kind == platform::async::TrySendErrorKind::Closed) {
      ok = false;
      break;
    }
    auto wait = f.items->send(std::move(tried.error().value));
    if (!co_await std::move(wait)) {
      ok = false;
      break;
    }
  }
  f.group.clear();
  f.group_leaves = 0;
  if (!ok) f.store_ended = true;
  co_return ok;
}

// Reads, verifies and hands on every item of the blob, then drops the item sender so the store knows
// the blob is complete.
asio::awaitable<void> feed(Feed& f) {
  const auto store_ended = [] {
    return GetError::make(GetErrorKind::RpcSend, Error("sending to the import failed: the store ended it"));
  };
  // What verified before a failure is the store's to keep.
  const auto fail = [&f](GetError error) -> asio::awaitable<void> {
    auto flush = hand_over(f);
    (void)co_await std::move(flush);
    f.items.reset();
    f.failure = std::move(error);
  };
  for (;;) {
    // Items whose bytes the read-ahead holds are decoded on the spot; only a step that has to wait
    // for the stream suspends.
    auto step = try_decode_blob_response(*f.decoder, *f.counters);
    if (!step) {
      auto op = decode_blob_response(*f.decoder, *f.counters);
      step.emplace(co_await std::move(op));
    }
    if (!*step) {
      auto failing = fail(GetError::decode(std::move(step->error())));
      co_await std::move(failing);
      co_return;
    }
    if (std::holds_alternative<DecodedEnd>(**step)) break;
    // As Sender::send does, but without a suspension point while the channel has room.
    auto counted = f.progress->try_send(GetProgressItem{GetProgressItem::Progress{f.counters->payload_bytes_read}});
    bool reported = counted.has_value();
    if (!counted && counted.error().kind == platform::async::TrySendErrorKind::Full) {
      auto report = f.progress->send(std::move(counted.error().value));
      auto sent = co_await std::move(report);
      reported = sent.has_value();
    }
    if (!reported) {
      auto failing =
          fail(GetError::make(GetErrorKind::LocalFailure, Error("sending progress failed: the receiver is gone")));
      co_await std::move(failing);
      co_return;
    }
    if (std::holds_alternative<DecodedLeaf>(**step)) ++f.group_leaves;
    f.group.push_back(to_content(std::move(**step)));
    if (f.group_leaves >= kGroupLeaves || f.group.size() >= f.capacity) {
      auto hand = hand_over(f);
      if (!co_await std::move(hand)) {
        f.items.reset();
        f.failure = store_ended();
        co_return;
      }
    }
  }
  auto hand = hand_over(f);
  const bool handed = co_await std::move(hand);
  f.items.reset();
  if (!handed) {
    f.failure = store_ended();
    co_return;
  }
  f.done = true;
}

GetError import_outcome_error(std::optional<api::blobs::IoResult<void>> outcome) {
  if (!outcome) {
    return GetError::make(GetErrorKind::LocalFailure,
                          Error("error reading from import stream: the store dropped the result channel"));
  }
  return GetError::make(GetErrorKind::LocalFailure, std::move(outcome->error()));
}

}  // namespace

asio::awaitable<GetResult<std::unique_ptr<GetReader>>> receive_blob_into_store(
    std::unique_ptr<GetReader> reader, format::Hash hash, trellane::ChunkRangeSet ranges, api::StoreClient store,
    platform::async::Sender<GetProgressItem> progress, std::function<bool(std::uint64_t size)> admit) {
  auto head = util::recv_stream_read_up_to(*reader->source, 8);
  auto header = co_await std::move(head);
  if (!header) co_return unexpected(GetError::make(GetErrorKind::AtBlobHeaderNext, std::move(header.error())));
  if (header->size() < 8) co_return unexpected(GetError::bare(GetErrorKind::AtBlobHeaderNext));
  reader->counters.other_bytes_read += 8;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{(*header)[i]} << (8 * i);
  if (admit && !admit(size)) {
    co_return unexpected(GetError::make(GetErrorKind::AtBlobHeaderNext, Error("blob larger than the fetch allows")));
  }

  ResponseDecoder decoder(hash.as_bytes(), ranges, size, *reader->source);
  if (size == 0) {
    if (hash != format::Hash::empty()) {
      co_return unexpected(GetError::decode(DecodeError::leaf_hash_mismatch(trellane::ChunkNum{0})));
    }
    for (;;) {
      auto op = decode_blob_response(decoder, reader->counters);
      auto step = co_await std::move(op);
      if (!step) co_return unexpected(GetError::decode(std::move(step.error())));
      if (std::holds_alternative<DecodedEnd>(*step)) co_return std::move(reader);
    }
  }

  const std::size_t buffer_size = import_buffer_size(size);
  KESTRUNE_TRACE(kReceiveBlobIntoStoreTarget, "get blob", {"size", size}, {"buffer_size", static_cast<std::uint64_t>(buffer_size)});
  auto open = store.import_trellane(api::blobs::ImportTrellaneRequest{hash, size}, buffer_size);
  auto opened = co_await std::move(open);
  if (!opened) co_return unexpected(GetError::make(GetErrorKind::LocalFailure, std::move(opened.error())));

  Feed f{&decoder, &reader->counters, std::move(opened->items), &progress, buffer_size, std::nullopt, false, false, {}, 0};
  platform::async::OneshotReceiver<api::blobs::IoResult<void>> result = std::move(opened->result);
  // Feeding runs until the blob ends or fails, or until the store answers first (only a failed or an
  // abandoned import answers before its items end).
  auto feeding = feed(f);
  auto raced = platform::async::detail::race(std::move(feeding), result.select_source());
  co_await std::move(raced);
  if (f.failure && f.store_ended) {
    // The store ended the import; its answer, when it comes, says why.
    auto answer = platform::async::timeout(platform::async::Clock::real(), kStoreAnswerWait, result.recv());
    auto answered = co_await std::move(answer);
    if (answered && *answered && !**answered) co_return unexpected(import_outcome_error(std::move(*answered)));
  }
  if (f.failure) co_return unexpected(std::move(*f.failure));
  if (!f.done) {
    auto early = result.try_recv();
    if (early && *early) {
      co_return unexpected(GetError::make(GetErrorKind::LocalFailure,
                                          Error("the store ended the import before the blob's last item")));
    }
    co_return unexpected(import_outcome_error(early ? std::optional(std::move(*early)) : std::nullopt));
  }
  auto wait = result.recv();
  auto outcome = co_await std::move(wait);
  if (!outcome || !*outcome) co_return unexpected(import_outcome_error(std::move(outcome)));
  co_return std::move(reader);
}

}  // namespace corvane_blobs::get
