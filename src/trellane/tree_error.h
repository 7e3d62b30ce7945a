#pragma once
// The failures that the tree itself defines when producing or consuming verified streams. The text
// of each error is its debug form, e.g. "ParentNotFound(TreeNode(15))", "LeafHashMismatch(ChunkNum(16))",
// "SizeMismatch", "Io(...)". Nodes are chunk-level node numbers, chunks are leaves' first chunks.
// Only Io has a cause: the wrapped I/O error.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "trellane/chunk_num.h"
#include "trellane/tree_node.h"

namespace trellane {

enum class TreeDecodeKind { ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Io };

class TreeDecodeError : public platform::error::KindedError<TreeDecodeKind> {
 public:
  static TreeDecodeError parent_not_found(TreeNode n) { return {TreeDecodeKind::ParentNotFound, n.value}; }
  static TreeDecodeError leaf_not_found(ChunkNum c) { return {TreeDecodeKind::LeafNotFound, c.value}; }
  static TreeDecodeError parent_hash_mismatch(TreeNode n) { return {TreeDecodeKind::ParentHashMismatch, n.value}; }
  static TreeDecodeError leaf_hash_mismatch(ChunkNum c) { return {TreeDecodeKind::LeafHashMismatch, c.value}; }
  static TreeDecodeError io(platform::error::IoError e);

  // The node (parent variants) or first chunk (leaf variants).
  std::uint64_t value() const { return value_; }
  const platform::error::IoError* io_error() const;

  // The alternate (pretty) debug form: the field on its own indented line, nodes as
  // "TreeNode::Leaf(n)" / "TreeNode::Branch(n, level=L)".
  std::string debug_alternate() const;

 private:
  TreeDecodeError(TreeDecodeKind kind, std::uint64_t value);
  TreeDecodeError(platform::error::IoError e);
  std::uint64_t value_ = 0;
};

enum class TreeEncodeKind { ParentHashMismatch, LeafHashMismatch, ParentWrite, LeafWrite, SizeMismatch, Io };

class TreeEncodeError : public platform::error::KindedError<TreeEncodeKind> {
 public:
  static TreeEncodeError parent_hash_mismatch(TreeNode n) { return {TreeEncodeKind::ParentHashMismatch, n.value}; }
  static TreeEncodeError leaf_hash_mismatch(ChunkNum c) { return {TreeEncodeKind::LeafHashMismatch, c.value}; }
  static TreeEncodeError parent_write(TreeNode n) { return {TreeEncodeKind::ParentWrite, n.value}; }
  static TreeEncodeError leaf_write(ChunkNum c) { return {TreeEncodeKind::LeafWrite, c.value}; }
  static TreeEncodeError size_mismatch() { return {TreeEncodeKind::SizeMismatch, 0}; }
  static TreeEncodeError io(platform::error::IoError e);

  std::uint64_t value() const { return value_; }

 private:
  TreeEncodeError(TreeEncodeKind kind, std::uint64_t value);
  TreeEncodeError(platform::error::IoError e);
  std::uint64_t value_ = 0;
};

// The debug form of an I/O error as it appears inside "Io(...)".
std::string io_error_debug(const platform::error::IoError& e);

// A decode failure as an I/O error, for callers whose interface speaks I/O errors:
//   ParentNotFound / LeafNotFound  UnexpectedEof, text = the decode error's debug form;
//   ParentHashMismatch(node)       InvalidData, "parent hash mismatch (level L, block node + 1)";
//   LeafHashMismatch(chunk)        InvalidData, "leaf hash mismatch (offset chunk × 1024)";
//   Io(e)                          e unchanged.
platform::error::IoError decode_error_to_io_error(const TreeDecodeError& e);

}  // namespace trellane
