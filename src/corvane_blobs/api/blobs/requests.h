#pragma once
// The blob API's requests that the metadata side of the store answers, with the values they carry and
// their reply channels. Each request travels together with its one-shot reply sender; a request that
// fails is answered by dropping that sender, so the requester sees the channel closed.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_blobs/format/hash_and_format.h"
#include "platform/async/oneshot.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::api::blobs {

using format::ContentFormat;
using format::Hash;
using format::HashAndFormat;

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

struct BlobStatusRequest {
  Hash hash;
};
// From (included) up to to (excluded); absent bounds are open. Keeps tags whose format is asked for.
struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct ClearProtectedRequest {};
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
};
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
};
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct RenameTagRequest {
  Tag from;
  Tag to;
};
struct CreateTagRequest {
  HashAndFormat value;
};
struct SyncDbRequest {};
struct ShutdownRequest {};

using TagListItem = IoResult<TagInfo>;

// Reply types of the requests above.
using BlobStatusReplyTx = Reply<BlobStatusReply>;
using ListTagsReplyTx = Reply<std::vector<TagListItem>>;
using ClearProtectedReplyTx = Reply<IoResult<void>>;
using BlobDeleteReplyTx = Reply<IoResult<void>>;
using SetTagReplyTx = Reply<IoResult<void>>;
using DeleteTagsReplyTx = Reply<IoResult<std::uint64_t>>;
using RenameTagReplyTx = Reply<IoResult<void>>;
using CreateTagReplyTx = Reply<IoResult<Tag>>;
using SyncDbReplyTx = Reply<IoResult<void>>;
using ShutdownReplyTx = Reply<std::monostate>;

}  // namespace corvane_blobs::api::blobs
