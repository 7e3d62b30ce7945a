#include "corvane_blobs/get/import_verified_stream.h"

#include <array>
#include <cstring>
#include <optional>
#include <variant>

#include "corvane_blobs/get/response_decoder.h"
#include "platform/async/race.h"

namespace corvane_blobs::get {

namespace {

namespace asio = boost::asio;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

using ImportResult = platform::error::Result<void, api::BlobApiError>;

// The reads report an end inside an item as InvalidData with no text, an end before it as
// UnexpectedEof; both are the end of the stream to whoever pushed.
IoError read_failure(IoError e) {
  const bool short_read =
      e.kind() == IoKind::UnexpectedEof || (e.kind() == IoKind::InvalidData && e.message().empty());
  if (short_read) return IoError(IoKind::UnexpectedEof, "unexpected end of stream");
  return e;
}

IoError decode_failure(const get::DecodeError& e) {
  switch (e.kind()) {
    case get::DecodeErrorKind::ChunkNotFound:
    case get::DecodeErrorKind::ParentNotFound:
    case get::DecodeErrorKind::LeafNotFound: return IoError(IoKind::UnexpectedEof, "unexpected end of stream");
    case get::DecodeErrorKind::Read: return read_failure(get::decode_error_to_io_error(e));
    default: return get::decode_error_to_io_error(e);
  }
}

api::blobs::ContentItem pushed_content(get::DecodeItem item) {
  if (auto* parent = std::get_if<get::DecodedParent>(&item)) {
    api::blobs::ParentItem out;
    out.node = parent->node.value;
    std::memcpy(out.pair.data(), parent->left.data(), 32);
    std::memcpy(out.pair.data() + 32, parent->right.data(), 32);
    return out;
  }
  auto& leaf = std::get<get::DecodedLeaf>(item);
  return api::blobs::LeafItem{leaf.offset, std::move(leaf.data)};
}

// What the two activities share; it lives in the operation's frame, which outlives both.
struct PushFeed {
  get::ResponseDecoder* decoder;
  std::optional<platform::async::Sender<api::blobs::ContentItem>> items;  // dropped at the blob's end or a failure
  std::optional<IoError> failure;
  bool done = false;
};

// Reads and verifies every item and hands it on; dropping the sender afterwards tells the store the
// blob's items are complete.
asio::awaitable<void> feed_pushed_items(PushFeed& f) {
  get::RequestCounters counters;
  for (;;) {
    auto op = get::decode_blob_response(*f.decoder, counters);
    auto step = co_await std::move(op);
    if (!step) {
      f.items.reset();
      f.failure = decode_failure(step.error());
      co_return;
    }
    if (std::holds_alternative<get::DecodedEnd>(*step)) break;
    api::blobs::ContentItem content = pushed_content(std::move(*step));
    auto hand = f.items->send(std::move(content));
    if (!co_await std::move(hand)) {
      f.items.reset();
      f.failure = IoError(IoKind::BrokenPipe, "the store ended the import");
      co_return;
    }
  }
  f.items.reset();
  f.done = true;
}

api::BlobApiError import_failure(std::optional<api::blobs::IoResult<void>> outcome) {
  if (!outcome) return api::BlobApiError::inner(IoError(IoKind::Other, "the store dropped the import's result"));
  return api::BlobApiError::inner(std::move(outcome->error()));
}

}  // namespace

asio::awaitable<ImportResult> import_verified_stream(api::StoreClient store, format::Hash hash,
                                                     trellane::ChunkRangeSet ranges, util::ByteSource& source) {
  std::array<std::uint8_t, 8> header{};
  auto head = util::recv_stream_read_exact(source, header);
  auto got = co_await std::move(head);
  if (!got) co_return unexpected(api::BlobApiError::inner(read_failure(std::move(got.error()))));
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < header.size(); ++i) size |= std::uint64_t{header[i]} << (8 * i);

  if (size == 0) {
    if (hash != format::Hash::empty()) {
      co_return unexpected(api::BlobApiError::inner(IoError(IoKind::InvalidData, "invalid size for hash")));
    }
    co_return ImportResult{};
  }

  get::ResponseDecoder decoder(hash.as_bytes(), ranges, size, source);
  auto open = store.import_trellane(api::blobs::ImportTrellaneRequest{hash, size}, kVerifiedImportBuffer);
  auto opened = co_await std::move(open);
  if (!opened) co_return unexpected(api::BlobApiError::rpc(std::move(opened.error())));

  PushFeed f{&decoder, std::move(opened->items), std::nullopt, false};
  platform::async::OneshotReceiver<api::blobs::IoResult<void>> result = std::move(opened->result);
  // Feeding ends with the blob, a failure, or the store answering first: only a failed or an
  // abandoned import answers before its items end, and its answer is the outcome.
  auto feeding = feed_pushed_items(f);
  auto raced = platform::async::detail::race(std::move(feeding), result.select_source());
  co_await std::move(raced);
  if (!f.done && !f.failure) {
    auto early = result.try_recv();
    if (early && *early) {
      co_return unexpected(api::BlobApiError::inner(IoError(IoKind::BrokenPipe, "the store ended the import early")));
    }
    co_return unexpected(import_failure(early ? std::optional(std::move(*early)) : std::nullopt));
  }
  auto wait = result.recv();
  auto outcome = co_await std::move(wait);
  if (!outcome || !*outcome) co_return unexpected(import_failure(std::move(outcome)));
  if (f.failure) co_return unexpected(api::BlobApiError::inner(std::move(*f.failure)));
  co_return ImportResult{};
}

}  // namespace corvane_blobs::get
