/*
 * Checks how the API's error types wrap one another and what text each one shows. An RpcError is
 * the usual starting point: it is converted into a VerifiedExportError, a BlobApiError or a
 * ProgressError, and the tests then follow the cause chain back down to it or to the IoError
 * beneath. Message, display, debug and report are compared separately, since they can differ for
 * the same value. The last test also covers the printed forms of tags, fingerprints and hashes. No
 * store or runtime is started; the errors are built directly.
 */
#include "corvane_blobs/api/verified_export_error.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/blobs/emoji_fingerprint.h"
#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/api/progress_error.h"
#include "corvane_blobs/api/rpc_error.h"

namespace corvane_blobs::api {
namespace {

using platform::error::find_in_chain;
using platform::error::IoError;
using platform::error::IoKind;

TEST(BlobApiErrors, ConvertApiErrorGivesOneVariantPerFailure) {
  struct Case {
    RpcError failure;
    VerifiedExportErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {RpcError::open(platform::error::Error("no streams left")), VerifiedExportErrorKind::Request, "request error"},
      {RpcError::send(), VerifiedExportErrorKind::Send, "send error"},
      {RpcError::item_recv(platform::error::Error("stream reset")), VerifiedExportErrorKind::MpscRecv, "mpsc recv error"},
      {RpcError::reply_recv(), VerifiedExportErrorKind::OneshotRecv, "oneshot recv error"},
      {RpcError::write(IoError(IoKind::Other, "connection lost")), VerifiedExportErrorKind::ExportTrellaneIo, "io error"},
  };
  for (const auto& c : cases) {
    VerifiedExportError e = convert_api_error(c.failure);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.text);
    ASSERT_NE(e.cause(), nullptr);
    // A write failure is left out because its cause is the IoError it carried, not the RpcError,
    // so the two messages need not agree. That case is checked on its own below.
    if (c.kind != VerifiedExportErrorKind::ExportTrellaneIo) {
      EXPECT_EQ(e.cause()->message(), c.failure.message());
    }
  }
  // A write refused as too large: the cause is the I/O error itself, of kind invalid data.
  VerifiedExportError big = convert_api_error(RpcError::write(IoError(IoKind::InvalidData, "message too large")));
  // The cast gives null if the I/O error were wrapped in another type, so this pins both the type
  // of the direct cause and, below, its kind.
  const auto* io = dynamic_cast<const IoError*>(big.cause());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), IoKind::InvalidData);
  // The refused write appears once under the outer text, with no RPC layer between them.
  EXPECT_EQ(big.report(), "Error: io error\n\nCaused by:\n    message too large");

  EXPECT_EQ(export_error_io(IoError(IoKind::BrokenPipe, "reset")).message(), "io error");
  EXPECT_EQ(export_error_inner(trellane::TreeEncodeError::leaf_hash_mismatch({16})).message(), "encode error");
}

TEST(BlobApiErrors, DisplaysAndDebugForms) {
  BlobApiError rpc = api_error_from_rpc(RpcError::send());
  EXPECT_EQ(rpc.message(), "rpc error: the store is not running");
  ASSERT_NE(rpc.rpc_source(), nullptr);
  EXPECT_EQ(rpc.rpc_source()->kind(), RpcErrorKind::Send);
  EXPECT_EQ(rpc.debug(), "Rpc { source: Send, meta: None }");  // location capture is off in tests

  BlobApiError inner = BlobApiError::inner(IoError(IoKind::Other, "unexpected end of stream"));
  EXPECT_EQ(inner.message(), "inner error: unexpected end of stream");
  EXPECT_EQ(inner.inner_source()->kind(), IoKind::Other);
  EXPECT_EQ(inner.debug(), "Inner { source: \"unexpected end of stream\", meta: None }");
  EXPECT_EQ(inner.where().line, 0u);

  IoError as_io = api_error_into_io(inner);
  EXPECT_EQ(as_io.kind(), IoKind::Other);
  // The I/O error takes over the full text, "inner error: " included, and keeps the BlobApiError
  // in its chain, so a caller holding only an IoError can still find the typed original.
  EXPECT_EQ(as_io.message(), inner.message());
  ASSERT_NE(find_in_chain<BlobApiError>(as_io), nullptr);

  EXPECT_EQ(ProgressError::limit().message(), "limit");
  EXPECT_EQ(ProgressError::limit().debug(), "Limit { meta: None }");
  EXPECT_EQ(ProgressError::permission().message(), "permission");
  EXPECT_EQ(ProgressError::limit().code(), 2u);
  EXPECT_EQ(ProgressError::permission().code(), 1u);

  // Internal is transparent: its own text names it, but it shows its cause in its place.
  ProgressError internal = progress_error_internal(RpcError::send());
  EXPECT_EQ(internal.message(), "ProgressError::Internal");
  // Code that prints `message()` gets the variant's name here, while `display()` gives the cause's
  // text; the two are not interchangeable for this variant.
  EXPECT_EQ(internal.display(), "the store is not running");
  EXPECT_EQ(internal.code(), 3u);
  EXPECT_EQ(internal.debug(), "Internal { source: Send, meta: None }");
  VerifiedExportError client = VerifiedExportError::client(internal);
  EXPECT_EQ(client.message(), "client error");
  // Being transparent, the internal error adds no line of its own: the report goes from "client
  // error" straight to the store's text.
  EXPECT_EQ(client.report(), "Error: client error\n\nCaused by:\n    the store is not running");
  // The source is shown as its quoted display text, unlike the Internal form above, which shows
  // the debug name `Send`.
  EXPECT_EQ(client.debug(), "ClientError { source: \"the store is not running\", meta: None }");
}

// The texts of the API's constructors and of the values its debug forms show, one table.
TEST(BlobApiErrors, TextsOfConstructorsTagsFingerprintsAndHashes) {
  using blobs::Tag;
  const format::Hash h = format::Hash::of({});
  const std::string hex = h.to_hex();
  struct Case {
    std::string got;
    std::string want;
  };
  // A tag that is valid UTF-8 is shown in quotes, with quotes inside it left unescaped; other
  // bytes become bare lowercase hex, so ff 00 0a gives ff000a. The lone c3 starts a two-byte
  // sequence that never ends, which makes it invalid. The boxed RPC error names its cause twice in
  // the report, once within its own message and once as the cause.
  const Case cases[] = {
      {BlobApiError::inner(unexpected_end_of_stream()).display(), "inner error: unexpected end of stream"},
      {api_error_inner_from(IoError(IoKind::NotFound, "no such blob")).display(), "inner error: no such blob"},
      {api_error_inner_from(std::string("invalid size for hash")).display(), "inner error: invalid size for hash"},
      {api_error_box(api_error_from_rpc(RpcError::reply_recv())).report(),
       "Error: rpc error: the store dropped the reply\n\nCaused by:\n    the store dropped the reply"},
      {blobs::tag_display(Tag::from("auto-2026")), "\"auto-2026\""},
      {blobs::tag_display(Tag::from("say \"hi\"")), "\"say \"hi\"\""},
      {blobs::tag_display(Tag(std::vector<std::uint8_t>{0xff, 0x00, 0x0a})), "ff000a"},
      {blobs::tag_display(Tag()), "\"\""},
      {blobs::tag_debug(Tag::from("x")), "Tag(\"x\")"},
      {blobs::tag_debug(Tag(std::vector<std::uint8_t>{0xc3})), "Tag(c3)"},
      // BLAKE3("abc") begins 64 37 b3: symbols 37, 55, 53 of the table.
      {blobs::emoji_fingerprint(std::vector<std::uint8_t>{'a', 'b', 'c'}), "\U0001F383\U0001F3B9\U0001F3B7"},
      // BLAKE3("") begins af 13 49: the second byte, 19, picks the three-byte U+2665.
      {blobs::emoji_fingerprint({}), "\U0001F3B2\u2665\U0001F917"},
      {h.debug(), "Hash(" + hex + ")"},
      {h.debug_alternate(), "Hash(\n    " + hex + ",\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Counted in UTF-8 bytes, not symbols: 4 + 3 + 4 = 11, as the middle symbol takes three bytes.
  EXPECT_EQ(blobs::emoji_fingerprint({}).size(), 11u);

  const IoError end = unexpected_end_of_stream();
  // The kind is the general one, so it does not tell a cut stream from other failures of kind
  // Other; the text does.
  EXPECT_EQ(end.kind(), IoKind::Other);
  const BlobApiError boxed_src = api_error_inner_from(IoError(IoKind::NotFound, "gone"));
  const platform::error::Error boxed = api_error_box(boxed_src);
  EXPECT_EQ(boxed.display(), "inner error: gone");
  // Boxing keeps the chain typed: the IoError is still found beneath the BlobApiError, not just
  // its text.
  EXPECT_NE(find_in_chain<IoError>(boxed), nullptr);
}

}  // namespace
}  // namespace corvane_blobs::api
