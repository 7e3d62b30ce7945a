#pragma once
// Errors of the blob requester: decoding a verified answer (`DecodeError`), writing a request
// (`RequestWriteError`) and a whole get (`GetError`). Each records the place it was made only with
// location capture on (its meta); `debug()` gives the record form "Variant { .., source: .., meta: .. }"
// (util/error_debug.h), the plain form is report().

#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/error/location_capture.h"
#include "corvane_blobs/util/error_debug.h"
#include "trellane/chunk_num.h"
#include "trellane/tree_error.h"
#include "trellane/tree_node.h"

namespace corvane_blobs::get {

using platform::error::Error;
using platform::error::IoError;
using platform::error::KindedError;
using platform::error::Location;

enum class DecodeErrorKind { ChunkNotFound, ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Read, Write };

// Nodes and chunks appear in their debug forms: "parent not found TreeNode(15)",
// "leaf hash mismatch: ChunkNum(16)".
class DecodeError : public KindedError<DecodeErrorKind> {
 public:
  static DecodeError chunk_not_found(Location where = Location::current());
  static DecodeError parent_not_found(trellane::TreeNode node, Location where = Location::current());
  static DecodeError leaf_not_found(trellane::ChunkNum num, Location where = Location::current());
  static DecodeError parent_hash_mismatch(trellane::TreeNode node, Location where = Location::current());
  static DecodeError leaf_hash_mismatch(trellane::ChunkNum num, Location where = Location::current());
  // "read: " and the cause's message; the cause is the error's source.
  static DecodeError read(IoError cause, Location where = Location::current());
  static DecodeError write(IoError cause, Location where = Location::current());
  // One to one from the tree decoder's error (its I/O failure becomes Read).
  static DecodeError from_tree(const trellane::TreeDecodeError& e, Location where = Location::current());

  // The node (parent variants) or chunk number (leaf variants); 0 otherwise.
  std::uint64_t value() const noexcept { return value_; }
  const IoError* io_error() const noexcept;
  // "ParentNotFound { node: TreeNode(15), meta: None }", "Read { source: \"reset\", meta: None }".
  std::string debug() const;

 private:
  DecodeError(DecodeErrorKind kind, std::string message, std::uint64_t value, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)), value_(value) {}
  std::uint64_t value_ = 0;
};

// A decode failure as an I/O error, for readers that speak I/O errors:
//   ChunkNotFound / ParentNotFound / LeafNotFound  UnexpectedEof, the decode error's message;
//   ParentHashMismatch  InvalidData "parent hash mismatch (level L, block B)";
//   LeafHashMismatch    InvalidData "leaf hash mismatch (offset chunk × 1024)";
//   Read / Write        the I/O error itself.
IoError decode_error_to_io_error(const DecodeError& e);

enum class RequestWriteErrorKind { EncodeFailed, RequestTooBig, Write };

class RequestWriteError : public KindedError<RequestWriteErrorKind> {
 public:
  // "encoding request: " and the cause's message.
  template <class E>
  static RequestWriteError encode_failed(E cause, Location where = Location::current()) {
    RequestWriteError e(RequestWriteErrorKind::EncodeFailed, "encoding request: " + cause.message(), where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    return e;
  }
  // The encoded request is over 1,048,576 bytes; nothing was written.
  static RequestWriteError request_too_big(Location where = Location::current()) {
    return {RequestWriteErrorKind::RequestTooBig, "request too big", where};
  }
  static RequestWriteError write(IoError cause, Location where = Location::current());
  std::string debug() const;

 private:
  RequestWriteError(RequestWriteErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
  std::string source_debug_;
};

enum class AtClosingNextErrorKind { Read };

// The closing step of a get failed to read past the last blob. Shows its cause's text.
class AtClosingNextError : public KindedError<AtClosingNextErrorKind> {
 public:
  static AtClosingNextError read(IoError cause, Location where = Location::current()) {
    AtClosingNextError e(AtClosingNextErrorKind::Read, where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    e.set_transparent();
    return e;
  }
  std::string debug() const { return util::error_debug("Read", source_debug_, where()); }

 private:
  AtClosingNextError(AtClosingNextErrorKind kind, Location where)
      : KindedError(kind, "AtClosingNextError::Read", platform::error::captured(where)) {}
  std::string source_debug_;
};

// The steps of a get, in order, then the local and request failures.
enum class GetErrorKind { InitialNext, ConnectedNext, AtBlobHeaderNext, Decode, RpcSend, AtClosingNext, LocalFailure, BadRequest };

class GetError : public KindedError<GetErrorKind> {
 public:
  // Every variant but Decode takes any error as its source.
  template <class E>
  static GetError make(GetErrorKind kind, E cause, Location where = Location::current()) {
    GetError e(kind, where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    return e;
  }
  // A variant without a source (a step that ended without an error of its own).
  static GetError bare(GetErrorKind kind, Location where = Location::current()) { return GetError(kind, where); }
  static GetError decode(DecodeError cause, Location where = Location::current()) {
    return make(GetErrorKind::Decode, std::move(cause), where);
  }

  // The DecodeError behind a Decode failure.
  const DecodeError* decode_error() const noexcept;
  // "Decode { source: LeafHashMismatch { num: ChunkNum(0), meta: None }, meta: None }"; a variant
  // made without a source shows only its meta.
  std::string debug() const;

 private:
  GetError(GetErrorKind kind, Location where);
  std::string source_debug_;
};

}  // namespace corvane_blobs::get
