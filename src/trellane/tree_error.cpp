/*
 * Builds the tree errors with their texts and converts decode failures to I/O errors. An error
 * stores one number, and its kind alone decides whether that is read as a node or as a chunk;
 * is_node_kind holds this choice for both enums. The value constructors compose the message up
 * front, mostly through debug_text, while the I/O constructors embed the wrapped error's text and
 * keep the error itself as the cause. io_error gets it back for the pretty form and the
 * conversion.
 */
#include "trellane/tree_error.h"

namespace trellane {

using platform::error::IoError;
using platform::error::IoKind;

namespace {

const char* decode_name(TreeDecodeKind k) {
  switch (k) {
    case TreeDecodeKind::ParentNotFound: return "ParentNotFound";
    case TreeDecodeKind::LeafNotFound: return "LeafNotFound";
    case TreeDecodeKind::ParentHashMismatch: return "ParentHashMismatch";
    case TreeDecodeKind::LeafHashMismatch: return "LeafHashMismatch";
    case TreeDecodeKind::Io: return "Io";
  }
  return "?";
}

const char* encode_name(TreeEncodeKind k) {
  switch (k) {
    case TreeEncodeKind::ParentHashMismatch: return "ParentHashMismatch";
    case TreeEncodeKind::LeafHashMismatch: return "LeafHashMismatch";
    case TreeEncodeKind::ParentWrite: return "ParentWrite";
    case TreeEncodeKind::LeafWrite: return "LeafWrite";
    case TreeEncodeKind::SizeMismatch: return "SizeMismatch";
    case TreeEncodeKind::Io: return "Io";
  }
  return "?";
}

// A kind not listed here has its value printed as a chunk number, so a new kind that carries a
// node must be added or its text will name the wrong thing.
bool is_node_kind(TreeDecodeKind k) {
  return k == TreeDecodeKind::ParentNotFound || k == TreeDecodeKind::ParentHashMismatch;
}
bool is_node_kind(TreeEncodeKind k) {
  return k == TreeEncodeKind::ParentHashMismatch || k == TreeEncodeKind::ParentWrite;
}

// Overload resolution on Kind picks the matching is_node_kind, so one template serves both enums.
template <class Kind>
std::string debug_text(Kind k, const char* name, std::uint64_t v) {
  std::string field = is_node_kind(k) ? TreeNode{v}.debug() : ChunkNum{v}.debug();
  return std::string(name) + "(" + field + ")";
}

const char* io_kind_name(IoKind k) {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::OutOfSpace: return "OutOfSpace";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::NetworkDown: return "NetworkDown";
    case IoKind::ResourceBusy: return "ResourceBusy";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

}  // namespace

std::string io_error_debug(const IoError& e) {
  return std::string("Custom { kind: ") + io_kind_name(e.kind()) + ", error: \"" + e.message() + "\" }";
}

TreeDecodeError::TreeDecodeError(TreeDecodeKind kind, std::uint64_t value)
    : KindedError(kind, debug_text(kind, decode_name(kind), value)), value_(value) {}

// The base is built before the body runs, so the text is taken from e while it is still intact;
// only then is e moved into the cause.
TreeDecodeError::TreeDecodeError(IoError e) : KindedError(TreeDecodeKind::Io, "Io(" + io_error_debug(e) + ")") {
  set_cause(std::move(e));
}

TreeDecodeError TreeDecodeError::io(IoError e) { return TreeDecodeError(std::move(e)); }

// With no cause set this is null, since dynamic_cast of a null pointer yields null; a cause of
// another type gives null too.
const IoError* TreeDecodeError::io_error() const { return dynamic_cast<const IoError*>(cause()); }

// For ParentHashMismatch at node 3 the indented field is "TreeNode::Branch(3, level=2)". Chunks
// use the same text here as in the plain form.
std::string TreeDecodeError::debug_alternate() const {
  std::string field;
  if (kind() == TreeDecodeKind::Io) {
    field = io_error() ? io_error_debug(*io_error()) : "";
  } else if (is_node_kind(kind())) {
    field = TreeNode{value_}.debug_alternate();
  } else {
    field = ChunkNum{value_}.debug();
  }
  return std::string(decode_name(kind())) + "(\n    " + field + ",\n)";
}

// SizeMismatch carries no number, so its text has no parentheses and the 0 passed by its factory
// goes unprinted.
TreeEncodeError::TreeEncodeError(TreeEncodeKind kind, std::uint64_t value)
    : KindedError(kind, kind == TreeEncodeKind::SizeMismatch ? std::string("SizeMismatch")
                                                             : debug_text(kind, encode_name(kind), value)),
      value_(value) {}

TreeEncodeError::TreeEncodeError(IoError e) : KindedError(TreeEncodeKind::Io, "Io(" + io_error_debug(e) + ")") {
  set_cause(std::move(e));
}

TreeEncodeError TreeEncodeError::io(IoError e) { return TreeEncodeError(std::move(e)); }

IoError decode_error_to_io_error(const TreeDecodeError& e) {
  switch (e.kind()) {
    case TreeDecodeKind::ParentNotFound:
    case TreeDecodeKind::LeafNotFound: return IoError(IoKind::UnexpectedEof, e.message());
    case TreeDecodeKind::ParentHashMismatch: {
      const TreeNode n{e.value()};
      // Node 15 ends in four 1 bits, so it reads "level 4, block 16"; the block number equals the
      // node's middle chunk.
      return IoError(IoKind::InvalidData, "parent hash mismatch (level " + std::to_string(n.level()) + ", block " +
                                              std::to_string(n.value + 1) + ")");
    }
    case TreeDecodeKind::LeafHashMismatch:
      // The value is the leaf's first chunk, so chunk 16 gives offset 16384.
      return IoError(IoKind::InvalidData, "leaf hash mismatch (offset " + std::to_string(e.value() * kChunkSize) + ")");
    case TreeDecodeKind::Io:
      // Returns a copy, so e keeps its cause. The line after it covers an Io error whose cause
      // cannot be read as an IoError.
      if (const IoError* io = e.io_error()) return *io;
      return IoError(IoKind::Other, e.message());
  }
  return IoError(IoKind::Other, e.message());
}

}  // namespace trellane
