/*
 * Builds the errors of fetching a blob and renders them as a message, a debug form or an I/O
 * error. Tree decoding errors enter through `from_tree`, which keeps the kind and number of a
 * missing or mismatched item; `decode_error_to_io_error` reduces them to what an I/O caller
 * understands. The number is stored bare, and the kind decides whether it is read as a `TreeNode`
 * or a `ChunkNum`. Read and Write errors carry an `IoError` as their cause instead.
 */
#include "corvane_blobs/get/error.h"

namespace corvane_blobs::get {

using platform::error::IoKind;
using trellane::ChunkNum;
using trellane::TreeDecodeKind;
using trellane::TreeNode;

DecodeError DecodeError::chunk_not_found(Location where) { return {DecodeErrorKind::ChunkNotFound, "not found", 0, where}; }

DecodeError DecodeError::parent_not_found(TreeNode node, Location where) {
  return {DecodeErrorKind::ParentNotFound, "parent not found " + node.debug(), node.value, where};
}

DecodeError DecodeError::leaf_not_found(ChunkNum num, Location where) {
  return {DecodeErrorKind::LeafNotFound, "chunk not found " + num.debug(), num.value, where};
}

DecodeError DecodeError::parent_hash_mismatch(TreeNode node, Location where) {
  return {DecodeErrorKind::ParentHashMismatch, "parent hash mismatch: " + node.debug(), node.value, where};
}

DecodeError DecodeError::leaf_hash_mismatch(ChunkNum num, Location where) {
  return {DecodeErrorKind::LeafHashMismatch, "leaf hash mismatch: " + num.debug(), num.value, where};
}

DecodeError DecodeError::read(IoError cause, Location where) {
  // The text is built before the cause is moved away below. A cause reading "timed out" gives
  // "read: timed out".
  DecodeError e(DecodeErrorKind::Read, "read: " + cause.message(), 0, where);
  e.set_cause(std::move(cause));
  return e;
}

DecodeError DecodeError::write(IoError cause, Location where) {
  DecodeError e(DecodeErrorKind::Write, "io: " + cause.message(), 0, where);
  e.set_cause(std::move(cause));
  return e;
}

DecodeError DecodeError::from_tree(const trellane::TreeDecodeError& e, Location where) {
  switch (e.kind()) {
    case TreeDecodeKind::ParentNotFound: return parent_not_found(TreeNode{e.value()}, where);
    case TreeDecodeKind::LeafNotFound: return leaf_not_found(ChunkNum{e.value()}, where);
    case TreeDecodeKind::ParentHashMismatch: return parent_hash_mismatch(TreeNode{e.value()}, where);
    case TreeDecodeKind::LeafHashMismatch: return leaf_hash_mismatch(ChunkNum{e.value()}, where);
    case TreeDecodeKind::Io: break;
  }
  // What remains is the Io kind, reported as Read here and never as Write. Without an `IoError`
  // inside, the message is wrapped in one of kind Other, so the result still has an `IoError` as
  // its cause.
  if (const IoError* io = e.io_error()) return read(*io, where);
  return read(IoError(IoKind::Other, e.message()), where);
}

const IoError* DecodeError::io_error() const noexcept {
  // Beyond this kind test, the cast gives null when there is no cause or it has another type, so
  // callers must check the pointer.
  if (kind() != DecodeErrorKind::Read && kind() != DecodeErrorKind::Write) return nullptr;
  return dynamic_cast<const IoError*>(cause());
}

IoError decode_error_to_io_error(const DecodeError& e) {
  switch (e.kind()) {
    // The three not-found kinds become UnexpectedEof, with this error's own text kept as the
    // message.
    case DecodeErrorKind::ChunkNotFound:
    case DecodeErrorKind::ParentNotFound:
    case DecodeErrorKind::LeafNotFound: return IoError(IoKind::UnexpectedEof, e.message());
    // A mismatch is rebuilt as a tree error, so its I/O form is the one `trellane` gives to the
    // same failure.
    case DecodeErrorKind::ParentHashMismatch:
      return trellane::decode_error_to_io_error(trellane::TreeDecodeError::parent_hash_mismatch(TreeNode{e.value()}));
    case DecodeErrorKind::LeafHashMismatch:
      return trellane::decode_error_to_io_error(trellane::TreeDecodeError::leaf_hash_mismatch(ChunkNum{e.value()}));
    case DecodeErrorKind::Read:
    case DecodeErrorKind::Write: break;
  }
  // Hands back a copy of the underlying I/O error, so the "read: " or "io: " prefix added to this
  // error's text is not in the result.
  if (const IoError* io = e.io_error()) return *io;
  return IoError(IoKind::Other, e.message());
}

std::string DecodeError::debug() const {
  switch (kind()) {
    case DecodeErrorKind::ChunkNotFound: return util::error_debug("ChunkNotFound", {}, where());
    case DecodeErrorKind::ParentNotFound:
      return util::error_debug("ParentNotFound", {}, where(), {{"node", TreeNode{value_}.debug()}});
    case DecodeErrorKind::LeafNotFound:
      return util::error_debug("LeafNotFound", {}, where(), {{"num", ChunkNum{value_}.debug()}});
    case DecodeErrorKind::ParentHashMismatch:
      return util::error_debug("ParentHashMismatch", {}, where(), {{"node", TreeNode{value_}.debug()}});
    case DecodeErrorKind::LeafHashMismatch:
      return util::error_debug("LeafHashMismatch", {}, where(), {{"num", ChunkNum{value_}.debug()}});
    case DecodeErrorKind::Read:
    case DecodeErrorKind::Write: break;
  }
  const std::string source = cause() != nullptr ? util::source_debug(*cause()) : std::string();
  return util::error_debug(kind() == DecodeErrorKind::Read ? "Read" : "Write", source, where());
}

RequestWriteError RequestWriteError::write(IoError cause, Location where) {
  RequestWriteError e(RequestWriteErrorKind::Write, "write: " + cause.message(), where);
  // Rendered while `cause` still holds its value; the next line moves it away.
  e.source_debug_ = util::source_debug(cause);
  e.set_cause(std::move(cause));
  return e;
}

std::string RequestWriteError::debug() const {
  switch (kind()) {
    case RequestWriteErrorKind::EncodeFailed: return util::error_debug("EncodeFailed", source_debug_, where());
    case RequestWriteErrorKind::RequestTooBig: return util::error_debug("RequestTooBig", {}, where());
    case RequestWriteErrorKind::Write: break;
  }
  return util::error_debug("Write", source_debug_, where());
}

namespace {
// The switch has no default, so a compiler can warn when a kind is added without a text; the last
// return serves values outside the enum.
const char* get_error_message(GetErrorKind kind) {
  switch (kind) {
    case GetErrorKind::InitialNext: return "GetError::InitialNext";
    case GetErrorKind::ConnectedNext: return "GetError::ConnectedNext";
    case GetErrorKind::AtBlobHeaderNext: return "GetError::AtBlobHeaderNext";
    case GetErrorKind::Decode: return "GetError::Decode";
    case GetErrorKind::RpcSend: return "GetError::RpcSend";
    case GetErrorKind::AtClosingNext: return "GetError::AtClosingNext";
    case GetErrorKind::LocalFailure: return "local failure";
    case GetErrorKind::BadRequest: return "bad request";
  }
  return "GetError";
}

// Gives the bare name that `debug` prints, where the message table adds "GetError::" or uses plain
// words such as "bad request".
const char* get_error_variant(GetErrorKind kind) {
  switch (kind) {
    case GetErrorKind::InitialNext: return "InitialNext";
    case GetErrorKind::ConnectedNext: return "ConnectedNext";
    case GetErrorKind::AtBlobHeaderNext: return "AtBlobHeaderNext";
    case GetErrorKind::Decode: return "Decode";
    case GetErrorKind::RpcSend: return "RpcSend";
    case GetErrorKind::AtClosingNext: return "AtClosingNext";
    case GetErrorKind::LocalFailure: return "LocalFailure";
    case GetErrorKind::BadRequest: return "BadRequest";
  }
  return "GetError";
}
}  // namespace

GetError::GetError(GetErrorKind kind, Location where)
    : KindedError(kind, get_error_message(kind), platform::error::captured(where)) {}

std::string GetError::debug() const { return util::error_debug(get_error_variant(kind()), source_debug_, where()); }

// Gives null for other kinds even when they have a cause. The pointer refers to this error's
// cause, so keep the `GetError` alive while using it.
const DecodeError* GetError::decode_error() const noexcept {
  return kind() == GetErrorKind::Decode ? dynamic_cast<const DecodeError*>(cause()) : nullptr;
}

}  // namespace corvane_blobs::get
