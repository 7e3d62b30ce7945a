/*
 * Fixes the texts, debug forms, stream codes and I/O conversions of the blob errors, most of them
 * through tables of actual and expected values. Errors are built by named factories and may wrap a
 * cause. `message()` shows one level, `chain()` adds the causes, and `debug()` prints nested
 * records. The stream code and the conversion to an I/O error look into the cause as well, so how
 * an error is wrapped affects what comes out.
 */
#include "corvane_blobs/get/error.h"

#include <gtest/gtest.h>

#include "corvane_blobs/api/verified_export_error.h"
#include "corvane_blobs/provider/error.h"

namespace corvane_blobs {
namespace {

using platform::error::Error;
using platform::error::IoError;
using platform::error::IoKind;
using trellane::ChunkNum;
using trellane::TreeNode;

TEST(BlobErrors, DisplayTexts) {
  // One cause shared by the wrapping errors below, which shows which messages repeat its text and
  // which leave it out.
  const IoError io(IoKind::ConnectionReset, "reset by peer");
  // Two styles appear here. Most wrapping errors give just their own name or a fixed phrase and
  // leave the cause to `chain()`, while the read, write and encode ones put the cause's text in
  // the message itself. `DecodeError::write` begins with "io:", but `RequestWriteError::write`
  // begins with "write:".
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {provider::ProgressError::limit().message(), "limit"},
      {provider::ProgressError::permission().message(), "permission"},
      {provider::ProgressError::internal(api::RpcError::send()).message(), "ProgressError::Internal"},
      {provider::HandleGetError::export_trellane(io).message(), "HandleGetError::ExportTrellane"},
      {provider::HandleGetError::invalid_hash_seq().message(), "Invalid hash sequence"},
      {provider::HandleGetManyError::export_trellane(io).message(), "HandleGetManyError::ExportTrellane"},
      {provider::HandlePushError::export_trellane(io).message(), "HandlePushError::ExportTrellane"},
      {provider::HandlePushError::invalid_hash_seq().message(), "Invalid hash sequence"},
      {provider::HandlePushError::request(io).message(), "HandlePushError::Request"},
      {provider::HandleObserveError::observe_stream_closed().message(), "observe stream closed"},
      {provider::HandleObserveError::remote_closed(io).message(), "HandleObserveError::RemoteClosed"},
      {get::DecodeError::chunk_not_found().message(), "not found"},
      {get::DecodeError::parent_not_found(TreeNode{15}).message(), "parent not found TreeNode(15)"},
      {get::DecodeError::leaf_not_found(ChunkNum{16}).message(), "chunk not found ChunkNum(16)"},
      {get::DecodeError::parent_hash_mismatch(TreeNode{7}).message(), "parent hash mismatch: TreeNode(7)"},
      {get::DecodeError::leaf_hash_mismatch(ChunkNum{0}).message(), "leaf hash mismatch: ChunkNum(0)"},
      {get::DecodeError::read(io).message(), "read: reset by peer"},
      {get::DecodeError::write(io).message(), "io: reset by peer"},
      {get::GetError::bare(get::GetErrorKind::InitialNext).message(), "GetError::InitialNext"},
      {get::GetError::make(get::GetErrorKind::ConnectedNext, io).message(), "GetError::ConnectedNext"},
      {get::GetError::bare(get::GetErrorKind::AtBlobHeaderNext).message(), "GetError::AtBlobHeaderNext"},
      {get::GetError::decode(get::DecodeError::chunk_not_found()).message(), "GetError::Decode"},
      {get::GetError::make(get::GetErrorKind::RpcSend, io).message(), "GetError::RpcSend"},
      {get::GetError::make(get::GetErrorKind::AtClosingNext, io).message(), "GetError::AtClosingNext"},
      {get::GetError::make(get::GetErrorKind::LocalFailure, Error("disk")).message(), "local failure"},
      {get::GetError::make(get::GetErrorKind::BadRequest, Error("invalid hash sequence")).message(), "bad request"},
      {get::RequestWriteError::request_too_big().message(), "request too big"},
      {get::RequestWriteError::write(io).message(), "write: reset by peer"},
      {get::RequestWriteError::encode_failed(Error("bad path")).message(), "encoding request: bad path"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Wrapping variants keep their cause for reports.
  EXPECT_EQ(provider::HandleGetError::export_trellane(io).chain(), "HandleGetError::ExportTrellane: reset by peer");
  // The wrapped decode error can also be reached as a typed object, not just as text.
  EXPECT_NE(get::GetError::decode(get::DecodeError::chunk_not_found()).decode_error(), nullptr);
}

// The record forms: the variant, its own fields, the source's debug form (or its text quoted) and the
// meta, None with location capture off (the tests run without it).
TEST(BlobErrors, DebugFormsShowVariantSourceAndMeta) {
  const IoError io(IoKind::ConnectionReset, "reset by peer");
  // An I/O error wrapped once more, to show nesting: this type prints as a record with its own
  // `source` and `meta`, whereas a bare `IoError` prints as quoted text.
  const auto export_io = api::VerifiedExportError::io(io);
  // The variant name stands alone, without its type: `HandleGetError::export_trellane` prints as
  // "ExportTrellane". Fields such as `node` or `num` come before `meta`, and `source` takes the
  // cause's record form if it has one, so each nested record brings its own `meta`.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {provider::HandleGetError::export_trellane(export_io).debug(),
       "ExportTrellane { source: ExportTrellaneIo { source: \"reset by peer\", meta: None }, meta: None }"},
      {provider::HandleGetError::invalid_hash_seq().debug(), "InvalidHashSeq { meta: None }"},
      {provider::HandleGetManyError::export_trellane(export_io).debug(),
       "ExportTrellane { source: ExportTrellaneIo { source: \"reset by peer\", meta: None }, meta: None }"},
      {provider::HandlePushError::export_trellane(io).debug(), "ExportTrellane { source: \"reset by peer\", meta: None }"},
      {provider::HandlePushError::invalid_hash_seq().debug(), "InvalidHashSeq { meta: None }"},
      {provider::HandlePushError::request(Error("disk full")).debug(), "Request { source: \"disk full\", meta: None }"},
      {provider::HandleObserveError::observe_stream_closed().debug(), "ObserveStreamClosed { meta: None }"},
      {provider::HandleObserveError::remote_closed(io).debug(), "RemoteClosed { source: \"reset by peer\", meta: None }"},
      {get::DecodeError::chunk_not_found().debug(), "ChunkNotFound { meta: None }"},
      {get::DecodeError::parent_not_found(TreeNode{15}).debug(), "ParentNotFound { node: TreeNode(15), meta: None }"},
      {get::DecodeError::leaf_hash_mismatch(ChunkNum{16}).debug(), "LeafHashMismatch { num: ChunkNum(16), meta: None }"},
      {get::DecodeError::read(io).debug(), "Read { source: \"reset by peer\", meta: None }"},
      {get::GetError::decode(get::DecodeError::leaf_hash_mismatch(ChunkNum{0})).debug(),
       "Decode { source: LeafHashMismatch { num: ChunkNum(0), meta: None }, meta: None }"},
      {get::GetError::make(get::GetErrorKind::ConnectedNext, get::RequestWriteError::request_too_big()).debug(),
       "ConnectedNext { source: RequestTooBig { meta: None }, meta: None }"},
      {get::GetError::bare(get::GetErrorKind::AtBlobHeaderNext).debug(), "AtBlobHeaderNext { meta: None }"},
      {get::RequestWriteError::write(io).debug(), "Write { source: \"reset by peer\", meta: None }"},
      {get::AtClosingNextError::read(io).debug(), "Read { source: \"reset by peer\", meta: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Without location capture no place is recorded, so nothing else about the errors changes.
  EXPECT_EQ(provider::HandleGetError::invalid_hash_seq().where().line, 0u);
  EXPECT_EQ(get::GetError::bare(get::GetErrorKind::InitialNext).where().line, 0u);
}

TEST(BlobErrors, StreamCodeIsThatOfTheInnermostRefusal) {
  using provider::ProgressError;
  // The codes are 1 for permission, 2 for limit and 3 for internal. They are numbers sent to the
  // other side of a stream, so changing one changes what peers see.
  EXPECT_EQ(ProgressError::limit().code(), 2u);
  EXPECT_EQ(ProgressError::permission().code(), 1u);
  EXPECT_EQ(ProgressError::internal(api::RpcError::send()).code(), 3u);
  // No refusal is found among the causes here, so the code falls back to 3, the same as for an
  // internal error.
  EXPECT_EQ(provider::stream_error_code(provider::HandleGetError::invalid_hash_seq()), 3u);
  // The limit lies two levels down, below a plain "client error", and its code 2 still wins over
  // the fallback.
  EXPECT_EQ(provider::stream_error_code(provider::HandleGetError::export_trellane(
                platform::error::with_cause(Error("client error"), ProgressError::limit()))),
            2u);
  // An internal refusal whose own cause holds a refusal reports the inner one.
  EXPECT_EQ(provider::stream_error_code(
                ProgressError::internal(platform::error::with_cause(api::RpcError::send(), ProgressError::permission()))),
            1u);
  // An error of an unrelated type is accepted too and gets the fallback code.
  EXPECT_EQ(provider::stream_error_code(IoError(IoKind::BrokenPipe, "gone")), 3u);
}

TEST(BlobErrors, DecodeErrorsAsIoErrors) {
  // Missing data becomes `UnexpectedEof` and a hash mismatch `InvalidData`. For the parent, 15 is
  // binary 1111 with four trailing ones, matching level 4, and block 16 is 15 + 1. For the leaf,
  // chunk 16 starts at 16 * 1024 = 16384 bytes. A read error hands back its cause's kind and text,
  // without the "read: " that its own message has.
  struct Case {
    get::DecodeError e;
    IoKind kind;
    std::string message;
  } cases[] = {
      {get::DecodeError::parent_not_found(TreeNode{15}), IoKind::UnexpectedEof, "parent not found TreeNode(15)"},
      {get::DecodeError::leaf_not_found(ChunkNum{16}), IoKind::UnexpectedEof, "chunk not found ChunkNum(16)"},
      {get::DecodeError::parent_hash_mismatch(TreeNode{15}), IoKind::InvalidData, "parent hash mismatch (level 4, block 16)"},
      {get::DecodeError::leaf_hash_mismatch(ChunkNum{16}), IoKind::InvalidData, "leaf hash mismatch (offset 16384)"},
      {get::DecodeError::read(IoError(IoKind::ConnectionReset, "reset")), IoKind::ConnectionReset, "reset"},
  };
  for (const auto& c : cases) {
    const IoError io = get::decode_error_to_io_error(c.e);
    // The expected message is streamed to show which row failed, since the loop runs through them
    // all.
    EXPECT_EQ(io.kind(), c.kind) << c.message;
    EXPECT_EQ(io.message(), c.message);
  }
  // The tree decoder's errors convert one to one.
  EXPECT_EQ(get::DecodeError::from_tree(trellane::TreeDecodeError::leaf_hash_mismatch(ChunkNum{32})).kind(),
            get::DecodeErrorKind::LeafHashMismatch);
  // `value()` gives the bare number of the node, here 7, so the position survives the conversion
  // along with the kind.
  EXPECT_EQ(get::DecodeError::from_tree(trellane::TreeDecodeError::parent_not_found(TreeNode{7})).value(), 7u);
  // The tree decoder has a general I/O error, and it arrives as `Read`, not as `Write`.
  EXPECT_EQ(get::DecodeError::from_tree(trellane::TreeDecodeError::io(IoError(IoKind::InvalidData, "cut"))).kind(),
            get::DecodeErrorKind::Read);
}

}  // namespace
}  // namespace corvane_blobs
