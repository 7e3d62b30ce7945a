#pragma once
// The blob store's whole command set: 23 request records in tag order (the tag is the variant's index
// in `Request` and the number the compact encoding writes first), each with the channels it travels
// with, and the values those channels carry.
//
// A request never travels alone: a store message (store/requests/store_message.h) pairs its record with a reply
// channel (a one-shot, or an item channel that ends when the store drops its end), an update channel
// from the requester for three of them, and the requester's log span. Each record states its channels
// as `Reply` (`Oneshot<T>` or `Items<T>`) and `Updates` (`NoUpdates` or `UpdateStream<U>`).
//
// A request that fails on the store's side is answered by dropping its reply sender, so the requester
// sees the channel closed.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/store/requests/content_item.h"
#include "corvane_blobs/store/requests/encoded_item.h"
#include "corvane_blobs/store/requests/export_path_item.h"
#include "corvane_blobs/store/requests/export_ranges_item.h"
#include "corvane_blobs/store/requests/import_progress_item.h"
#include "corvane_blobs/store/requests/update_items.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "corvane_blobs/util/bytes.h"
#include "corvane_blobs/util/temp_tag.h"
#include "platform/async/channel.h"
#include "platform/async/oneshot.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::api::blobs {

using format::ContentFormat;
using format::Hash;
using format::HashAndFormat;
using util::Bytes;
using util::Scope;
using util::TempTag;

// The name of a tag: any bytes. Ordered byte by byte, a proper prefix first.
struct Tag {
  std::vector<std::uint8_t> bytes;

  Tag() = default;
  explicit Tag(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  static Tag from(std::string_view text) { return Tag(std::vector<std::uint8_t>(text.begin(), text.end())); }
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }

  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag& a, const Tag& b) { return a.bytes <=> b.bytes; }
};

struct TagInfo {
  Tag name;
  Hash hash;
  ContentFormat format = ContentFormat::Raw;
  friend bool operator==(const TagInfo&, const TagInfo&) = default;
};

struct BlobStatusReply {
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Partial {
    std::optional<std::uint64_t> size;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Complete {
    std::uint64_t size = 0;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  std::variant<NotFound, Partial, Complete> value;
  friend bool operator==(const BlobStatusReply&, const BlobStatusReply&) = default;
};

template <class T>
using IoResult = platform::error::Result<T, platform::error::IoError>;
template <class T>
using Reply = platform::async::OneshotSender<T>;

// The channel kinds of a request.
template <class T>
struct Oneshot {
  using Value = T;
  using Tx = platform::async::OneshotSender<T>;
  using Rx = platform::async::OneshotReceiver<T>;
};
template <class T>
struct Items {
  using Value = T;
  using Tx = platform::async::Sender<T>;
  using Rx = platform::async::Receiver<T>;
};
// The store's end of an absent update channel.
struct NoReceiver {};
struct NoUpdates {
  using Rx = NoReceiver;
};
template <class U>
struct UpdateStream {
  using Value = U;
  using Tx = platform::async::Sender<U>;
  using Rx = platform::async::Receiver<U>;
};

// A set of byte ranges, in the boundary form of `ChunkRangeSet` with byte offsets for boundaries.
struct ByteRangeSet {
  ChunkRangeSet ranges;
  friend bool operator==(const ByteRangeSet&, const ByteRangeSet&) = default;
};

using TagListItem = IoResult<TagInfo>;

// 0: the hashes of every stored blob.
struct ListRequest {
  static constexpr std::uint8_t kTag = 0;
  using Reply = Items<IoResult<Hash>>;
  using Updates = NoUpdates;
};
// 1: opens a batch, a temp-tag scope that lives while the requester keeps the update channel open.
struct BatchRequest {
  static constexpr std::uint8_t kTag = 1;
  using Reply = Oneshot<Scope>;
  using Updates = UpdateStream<BatchUpdate>;
};
// 2: deletes the listed blobs; without `force` the protected ones are skipped.
struct BlobDeleteRequest {
  static constexpr std::uint8_t kTag = 2;
  using Reply = Oneshot<IoResult<void>>;
  using Updates = NoUpdates;
  std::vector<Hash> hashes;
  bool force = false;
};
// 3: imports verified content of blob `hash` of `size` bytes, which arrives on the update channel.
struct ImportTrellaneRequest {
  static constexpr std::uint8_t kTag = 3;
  using Reply = Oneshot<IoResult<void>>;
  using Updates = UpdateStream<ContentItem>;
  Hash hash;
  std::uint64_t size = 0;
};
// 4: the verified encoding (size, parents, chunk groups) of the given chunks.
struct ExportTrellaneRequest {
  static constexpr std::uint8_t kTag = 4;
  using Reply = Items<EncodedItem>;
  using Updates = NoUpdates;
  Hash hash;
  ChunkRangeSet ranges;
};
// 5: the plain bytes of the given byte ranges.
struct ExportRangesRequest {
  static constexpr std::uint8_t kTag = 5;
  using Reply = Items<ExportRangesItem>;
  using Updates = NoUpdates;
  Hash hash;
  ByteRangeSet ranges;
};
// 6: the blob's present chunks now, and again whenever they change.
struct ObserveRequest {
  static constexpr std::uint8_t kTag = 6;
  using Reply = Items<Bitfield>;
  using Updates = NoUpdates;
  Hash hash;
};
// 7: the blob's state in the store.
struct BlobStatusRequest {
  static constexpr std::uint8_t kTag = 7;
  using Reply = Oneshot<BlobStatusReply>;
  using Updates = NoUpdates;
  Hash hash;
};
// 8: imports a buffer held in memory.
struct ImportBytes {
  static constexpr std::uint8_t kTag = 8;
  using Reply = Items<ImportProgressItem>;
  using Updates = NoUpdates;
  Bytes data;
  ContentFormat format = ContentFormat::Raw;
  Scope scope;
};
// 9: imports the bytes that the requester sends on the update channel.
struct ImportByteStreamRequest {
  static constexpr std::uint8_t kTag = 9;
  using Reply = Items<ImportProgressItem>;
  using Updates = UpdateStream<ByteStreamItem>;
  ContentFormat format = ContentFormat::Raw;
  Scope scope;
};
// 10: imports the file at an absolute path.
struct ImportPathRequest {
  static constexpr std::uint8_t kTag = 10;
  using Reply = Items<ImportProgressItem>;
  using Updates = NoUpdates;
  std::filesystem::path path;
  ImportMode mode = ImportMode::Copy;
  ContentFormat format = ContentFormat::Raw;
  Scope scope;
};
// 11: writes a complete blob to the file at an absolute path.
struct ExportPathRequest {
  static constexpr std::uint8_t kTag = 11;
  using Reply = Items<ExportPathItem>;
  using Updates = NoUpdates;
  Hash hash;
  ExportMode mode = ExportMode::Copy;
  std::filesystem::path target;
};
// 12: the tags from `from` (included) up to `to` (excluded), absent bounds open, of the formats asked
// for.
struct ListTagsRequest {
  static constexpr std::uint8_t kTag = 12;
  using Reply = Oneshot<std::vector<TagListItem>>;
  using Updates = NoUpdates;
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;
  std::optional<Tag> to;
};
// 13
struct SetTagRequest {
  static constexpr std::uint8_t kTag = 13;
  using Reply = Oneshot<IoResult<void>>;
  using Updates = NoUpdates;
  Tag name;
  HashAndFormat value;
};
// 14: deletes the tags in a name range; replies with how many went.
struct DeleteTagsRequest {
  static constexpr std::uint8_t kTag = 14;
  using Reply = Oneshot<IoResult<std::uint64_t>>;
  using Updates = NoUpdates;
  std::optional<Tag> from;
  std::optional<Tag> to;
};
// 15
struct RenameTagRequest {
  static constexpr std::uint8_t kTag = 15;
  using Reply = Oneshot<IoResult<void>>;
  using Updates = NoUpdates;
  Tag from;
  Tag to;
};
// 16: a tag with a name that the store chooses.
struct CreateTagRequest {
  static constexpr std::uint8_t kTag = 16;
  using Reply = Oneshot<IoResult<Tag>>;
  using Updates = NoUpdates;
  HashAndFormat value;
};
// 17: every value that a live temp tag protects.
struct ListTempTagsRequest {
  static constexpr std::uint8_t kTag = 17;
  using Reply = Oneshot<std::vector<HashAndFormat>>;
  using Updates = NoUpdates;
};
// 18: a temp tag of `value` in scope `scope`.
struct CreateTempTagRequest {
  static constexpr std::uint8_t kTag = 18;
  using Reply = Oneshot<TempTag>;
  using Updates = NoUpdates;
  Scope scope;
  HashAndFormat value;
};
// 19: flushes the metadata database.
struct SyncDbRequest {
  static constexpr std::uint8_t kTag = 19;
  using Reply = Oneshot<IoResult<void>>;
  using Updates = NoUpdates;
};
// 20: answered once no per-blob actor or store task is busy.
struct WaitIdleRequest {
  static constexpr std::uint8_t kTag = 20;
  using Reply = Oneshot<std::monostate>;
  using Updates = NoUpdates;
};
// 21: shuts the store down; answered once the store has handled it.
struct ShutdownRequest {
  static constexpr std::uint8_t kTag = 21;
  using Reply = Oneshot<std::monostate>;
  using Updates = NoUpdates;
};
// 22: empties the set of hashes the garbage collector protects.
struct ClearProtectedRequest {
  static constexpr std::uint8_t kTag = 22;
  using Reply = Oneshot<IoResult<void>>;
  using Updates = NoUpdates;
};

// Every request record, in tag order: `Request::index()` is the tag.
using Request = std::variant<ListRequest, BatchRequest, BlobDeleteRequest, ImportTrellaneRequest, ExportTrellaneRequest,
                             ExportRangesRequest, ObserveRequest, BlobStatusRequest, ImportBytes,
                             ImportByteStreamRequest, ImportPathRequest, ExportPathRequest, ListTagsRequest,
                             SetTagRequest, DeleteTagsRequest, RenameTagRequest, CreateTagRequest, ListTempTagsRequest,
                             CreateTempTagRequest, SyncDbRequest, WaitIdleRequest, ShutdownRequest,
                             ClearProtectedRequest>;
inline constexpr std::size_t kRequestVariants = 23;

// The variant's name ("ListRequest", ...) and its debug form: the name alone for a record without
// fields, else the name and its fields in order, "ObserveRequest { hash: Hash(<hex>) }"; `ImportBytes`
// shows the length of its data instead of the bytes.
// Defined for the 23 records.
template <class R>
const char* request_name() noexcept;
template <class R>
std::string request_debug(const R& record);
std::string request_debug(const Request& request);

// The name of the variant with tag `tag`, or "" for a tag past the last.
const char* request_name(std::size_t tag) noexcept;

// The text form of a tag's name: valid UTF-8 between double quotes (as it is, nothing escaped), any
// other bytes as lowercase hex, two digits a byte, without quotes.
std::string tag_display(const Tag& tag);
// Debug forms of the values requests carry: "Tag(" text form ")", e.g. "Tag(\"name\")" or
// "Tag(ff00)"; a range set as "RangeSet{0..16, 32..}" (boundaries as given: chunks or bytes).
std::string tag_debug(const Tag& tag);
std::string range_set_debug(std::span<const std::uint64_t> boundaries);

}  // namespace corvane_blobs::api::blobs
