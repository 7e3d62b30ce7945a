/*
 * Checks the text of each tree error and how decode errors turn into I/O errors. Hash mismatches
 * become InvalidData with a reworded text, items that are not found become UnexpectedEof and keep
 * their own text, and a wrapped I/O error passes through with its kind and message.
 */
#include "trellane/tree_error.h"

#include <gtest/gtest.h>

namespace trellane {
namespace {

using platform::error::IoError;
using platform::error::IoKind;

TEST(TreeDecodeError, TextsAndTheirIoErrors) {
  struct Case {
    TreeDecodeError err;
    const char* text;
    IoKind kind;
    // Expected message after the conversion. For a leaf it gives a byte offset in place of the
    // chunk number: chunk 3 starts at 3 * 1024 = 3072.
    const char* io_text;
  } cases[] = {
      {TreeDecodeError::parent_hash_mismatch(TreeNode{15}), "ParentHashMismatch(TreeNode(15))", IoKind::InvalidData,
       "parent hash mismatch (level 4, block 16)"},
      {TreeDecodeError::leaf_hash_mismatch(ChunkNum{3}), "LeafHashMismatch(ChunkNum(3))", IoKind::InvalidData,
       "leaf hash mismatch (offset 3072)"},
      {TreeDecodeError::leaf_not_found(ChunkNum{0}), "LeafNotFound(ChunkNum(0))", IoKind::UnexpectedEof,
       "LeafNotFound(ChunkNum(0))"},
      {TreeDecodeError::parent_not_found(TreeNode{15}), "ParentNotFound(TreeNode(15))", IoKind::UnexpectedEof,
       "ParentNotFound(TreeNode(15))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    // These errors arise in the tree itself, so there is no underlying error to report, unlike the
    // ones built with io() below.
    EXPECT_EQ(c.err.cause(), nullptr);
    const IoError io = decode_error_to_io_error(c.err);
    EXPECT_EQ(io.kind(), c.kind) << c.text;
    EXPECT_EQ(io.message(), c.io_text);
  }
  const auto wrapped = TreeDecodeError::io(IoError(IoKind::PermissionDenied, "no access"));
  ASSERT_NE(wrapped.io_error(), nullptr);
  const IoError passed = decode_error_to_io_error(wrapped);
  EXPECT_EQ(passed.kind(), IoKind::PermissionDenied);
  EXPECT_EQ(passed.message(), "no access");
  // The alternate form spreads over several lines and prints the node with its kind and level,
  // where message() gives the bare number.
  EXPECT_EQ(TreeDecodeError::parent_not_found(TreeNode{15}).debug_alternate(),
            "ParentNotFound(\n    TreeNode::Branch(15, level=4),\n)");
}

TEST(TreeEncodeError, Texts) {
  EXPECT_EQ(TreeEncodeError::size_mismatch().message(), "SizeMismatch");
  EXPECT_EQ(TreeEncodeError::parent_write(TreeNode{31}).message(), "ParentWrite(TreeNode(31))");
  EXPECT_EQ(TreeEncodeError::leaf_write(ChunkNum{16}).message(), "LeafWrite(ChunkNum(16))");
  EXPECT_EQ(TreeEncodeError::leaf_hash_mismatch(ChunkNum{16}).message(), "LeafHashMismatch(ChunkNum(16))");
  EXPECT_NE(TreeEncodeError::io(IoError(IoKind::Other, "x")).cause(), nullptr);
}

}  // namespace
}  // namespace trellane
