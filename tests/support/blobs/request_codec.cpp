/*
 * Encodes store requests and channel items into bytes, and computes their encoded sizes without
 * encoding. For a request, one visitor adds up the length and a second writes the fields; the
 * length goes out first as the prefix, so the two visitors must agree on each field. The length
 * pass is also where paths are checked, which lets the writing pass run without a way to fail.
 * Each serializer builds its bytes in a Writer of its own and then appends them to the caller's
 * vector, keeping what was there.
 */
#include "support/blobs/request_codec.h"

#include <span>
#include <string_view>

#include "platform/codec/writer.h"
#include "platform/text/utf8.h"

namespace corvane_blobs::api::blobs {

namespace {

using platform::codec::varint_size;
using platform::error::Error;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;
using platform::error::unexpected;

constexpr std::uint64_t kHash = 32;

bool utf8_path(const std::filesystem::path& p) { return platform::text::is_valid_utf8(std::string_view(p.native())); }

// A byte string costs its length prefix plus its bytes: 200 bytes take 2 + 200 = 202, since 200
// does not fit in one 7-bit varint group.
std::uint64_t bytes_len(std::uint64_t n) { return varint_size(n) + n; }
// One presence byte, then the byte string if there is a tag: a 5-byte tag takes 1 + 1 + 5 = 7
// bytes, an absent one 1.
std::uint64_t optional_tag_len(const std::optional<Tag>& t) { return t ? 1 + bytes_len(t->bytes.size()) : 1; }
// Counts boundaries, not ranges. Boundaries 0 and 300 take 1 byte for the count 2, then 1 and 2
// bytes, 4 in all.
std::uint64_t ranges_len(std::span<const std::uint64_t> b) {
  std::uint64_t n = varint_size(b.size());
  for (std::uint64_t x : b) n += varint_size(x);
  return n;
}

// The field bytes after the tag, by the layout table (the tag byte itself is the leading 1).
struct LengthOf {
  Result<std::uint64_t> operator()(const ListRequest&) const { return 1; }
  Result<std::uint64_t> operator()(const BatchRequest&) const { return 1; }
  Result<std::uint64_t> operator()(const BlobDeleteRequest& r) const {
    // The last 1 is the force flag. Three hashes give 1 + 1 + 96 + 1 = 99.
    return 1 + varint_size(r.hashes.size()) + kHash * r.hashes.size() + 1;
  }
  // Here and below, 33 is the tag byte plus a 32-byte hash, and 34 adds a one-byte format or mode.
  Result<std::uint64_t> operator()(const ImportTrellaneRequest& r) const { return 33 + varint_size(r.size); }
  Result<std::uint64_t> operator()(const ExportTrellaneRequest& r) const { return 33 + ranges_len(r.ranges.boundaries()); }
  Result<std::uint64_t> operator()(const ExportRangesRequest& r) const {
    return 33 + ranges_len(r.ranges.ranges.boundaries());
  }
  Result<std::uint64_t> operator()(const ObserveRequest&) const { return 33; }
  Result<std::uint64_t> operator()(const BlobStatusRequest&) const { return 33; }
  Result<std::uint64_t> operator()(const ImportBytes& r) const {
    // The 2 is the tag and the format byte. Ten bytes of data in scope 0 give 2 + 11 + 1 = 14, as
    // a zero varint still takes a byte.
    return 2 + bytes_len(r.data.size()) + varint_size(r.scope.id);
  }
  Result<std::uint64_t> operator()(const ImportByteStreamRequest& r) const { return 2 + varint_size(r.scope.id); }
  Result<std::uint64_t> operator()(const ImportPathRequest& r) const {
    // The writing pass relies on this check and has none of its own.
    if (!utf8_path(r.path)) return unexpected(Error("path is not valid UTF-8"));
    // The 3 is the tag, the mode and the format.
    return 3 + bytes_len(r.path.native().size()) + varint_size(r.scope.id);
  }
  Result<std::uint64_t> operator()(const ExportPathRequest& r) const {
    if (!utf8_path(r.target)) return unexpected(Error("path is not valid UTF-8"));
    return 34 + bytes_len(r.target.native().size());
  }
  Result<std::uint64_t> operator()(const ListTagsRequest& r) const {
    // The 3 is the tag and the two flags.
    return 3 + optional_tag_len(r.from) + optional_tag_len(r.to);
  }
  Result<std::uint64_t> operator()(const SetTagRequest& r) const { return 34 + bytes_len(r.name.bytes.size()); }
  Result<std::uint64_t> operator()(const DeleteTagsRequest& r) const {
    return 1 + optional_tag_len(r.from) + optional_tag_len(r.to);
  }
  Result<std::uint64_t> operator()(const RenameTagRequest& r) const {
    return 1 + bytes_len(r.from.bytes.size()) + bytes_len(r.to.bytes.size());
  }
  Result<std::uint64_t> operator()(const CreateTagRequest&) const { return 34; }
  Result<std::uint64_t> operator()(const ListTempTagsRequest&) const { return 1; }
  Result<std::uint64_t> operator()(const CreateTempTagRequest& r) const { return 34 + varint_size(r.scope.id); }
  Result<std::uint64_t> operator()(const SyncDbRequest&) const { return 1; }
  Result<std::uint64_t> operator()(const WaitIdleRequest&) const { return 1; }
  Result<std::uint64_t> operator()(const ShutdownRequest&) const { return 1; }
  Result<std::uint64_t> operator()(const ClearProtectedRequest&) const { return 1; }
};

// Writes the fields after the tag. The order of calls in each overload is the wire order, and a
// change to it or to a field needs the matching change in LengthOf. It holds a reference, so the
// Writer must outlive it.
class FieldWriter {
 public:
  explicit FieldWriter(platform::codec::Writer& w) : w_(w) {}

  void hash(const Hash& h) { w_.bytes(h.as_bytes()); }
  void hash_and_format(const HashAndFormat& v) {
    hash(v.hash);
    w_.u8(static_cast<std::uint8_t>(v.format));
  }
  void tag(const Tag& t) { w_.byte_string(t.bytes); }
  void optional_tag(const std::optional<Tag>& t) {
    w_.option_tag(t.has_value());
    if (t) tag(*t);
  }
  void path(const std::filesystem::path& p) {
    const std::string& s = p.native();
    // Writes the path's own bytes unconverted, so their number is the native size that LengthOf
    // counted.
    w_.byte_string(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Each boundary is written as its absolute value, not as a difference from the one before.
  void ranges(std::span<const std::uint64_t> b) {
    w_.varint(b.size());
    for (std::uint64_t x : b) w_.varint(x);
  }

  void operator()(const ListRequest&) {}
  void operator()(const BatchRequest&) {}
  void operator()(const BlobDeleteRequest& r) {
    w_.varint(r.hashes.size());
    for (const Hash& h : r.hashes) hash(h);
    w_.boolean(r.force);
  }
  void operator()(const ImportTrellaneRequest& r) {
    hash(r.hash);
    w_.varint(r.size);
  }
  void operator()(const ExportTrellaneRequest& r) {
    hash(r.hash);
    ranges(r.ranges.boundaries());
  }
  void operator()(const ExportRangesRequest& r) {
    hash(r.hash);
    ranges(r.ranges.ranges.boundaries());
  }
  void operator()(const ObserveRequest& r) { hash(r.hash); }
  void operator()(const BlobStatusRequest& r) { hash(r.hash); }
  void operator()(const ImportBytes& r) {
    w_.byte_string(r.data.span());
    w_.u8(static_cast<std::uint8_t>(r.format));
    w_.varint(r.scope.id);
  }
  void operator()(const ImportByteStreamRequest& r) {
    w_.u8(static_cast<std::uint8_t>(r.format));
    w_.varint(r.scope.id);
  }
  void operator()(const ImportPathRequest& r) {
    path(r.path);
    w_.u8(static_cast<std::uint8_t>(r.mode));
    w_.u8(static_cast<std::uint8_t>(r.format));
    w_.varint(r.scope.id);
  }
  void operator()(const ExportPathRequest& r) {
    hash(r.hash);
    // The mode comes before the path here, while an import path request writes its path first.
    w_.u8(static_cast<std::uint8_t>(r.mode));
    path(r.target);
  }
  void operator()(const ListTagsRequest& r) {
    w_.boolean(r.hash_seq);
    w_.boolean(r.raw);
    optional_tag(r.from);
    optional_tag(r.to);
  }
  void operator()(const SetTagRequest& r) {
    tag(r.name);
    hash_and_format(r.value);
  }
  void operator()(const DeleteTagsRequest& r) {
    optional_tag(r.from);
    optional_tag(r.to);
  }
  void operator()(const RenameTagRequest& r) {
    tag(r.from);
    tag(r.to);
  }
  void operator()(const CreateTagRequest& r) { hash_and_format(r.value); }
  void operator()(const ListTempTagsRequest&) {}
  void operator()(const CreateTempTagRequest& r) {
    // The scope comes before the value here; the import requests write it last.
    w_.varint(r.scope.id);
    hash_and_format(r.value);
  }
  void operator()(const SyncDbRequest&) {}
  void operator()(const WaitIdleRequest&) {}
  void operator()(const ShutdownRequest&) {}
  void operator()(const ClearProtectedRequest&) {}

 private:
  platform::codec::Writer& w_;
};

}  // namespace

// std::visit needs an overload for each alternative of Request, so a new request type does not
// compile until LengthOf and FieldWriter both handle it.
Result<std::uint64_t> store_request_encoded_len(const Request& request) { return std::visit(LengthOf{}, request); }

Result<void, IoError> serialize_store_request(const Request& request, std::vector<std::uint8_t>& out) {
  // Computed before any byte is written, so a bad path returns with `out` untouched.
  auto len = store_request_encoded_len(request);
  if (!len) {
    IoError e(IoKind::InvalidData, "failed to encode the store request: " + len.error().message());
    // The error is moved only after its message has been copied into the new one.
    e.set_cause(std::move(len.error()));
    return unexpected(std::move(e));
  }
  platform::codec::Writer w;
  w.varint(*len);
  // The tag is the alternative's position in the variant, so reordering the alternatives changes
  // the format. The lengths count one byte for it, which holds for positions below 128. An observe
  // request has a length of 33 and appends 34 bytes with its prefix.
  w.varint(request.index());
  FieldWriter fields(w);
  std::visit(fields, request);
  const auto& bytes = w.buffer();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

std::uint64_t content_item_encoded_len(const ContentItem& item) {
  if (const auto* leaf = std::get_if<LeafItem>(&item)) {
    // A leaf of 1024 bytes at offset 16384 takes 1 + 3 + 2 + 1024 = 1030 bytes.
    return 1 + varint_size(leaf->offset) + bytes_len(leaf->data.size());
  }
  // Two leading bytes, the node and two 32-byte hashes: node 5 gives 2 + 1 + 64 = 67.
  return 2 + varint_size(std::get<ParentItem>(item).node) + 64;
}

void serialize_content_item(const ContentItem& item, std::vector<std::uint8_t>& out) {
  platform::codec::Writer w;
  if (const auto* leaf = std::get_if<LeafItem>(&item)) {
    w.u8(1).varint(leaf->offset).byte_string(leaf->data.span());
  } else {
    const auto& parent = std::get<ParentItem>(item);
    // The pair has a fixed size, so it goes out raw, without a length prefix.
    w.u8(0).u8(2).varint(parent.node).bytes(parent.pair);
  }
  const auto& bytes = w.buffer();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint64_t bitfield_encoded_len(const Bitfield& bitfield) {
  // A size of 300 with boundaries 0 and 300 takes 2 + 4 = 6 bytes.
  return varint_size(bitfield.size()) + ranges_len(bitfield.ranges().boundaries());
}

void serialize_bitfield(const Bitfield& bitfield, std::vector<std::uint8_t>& out) {
  platform::codec::Writer w;
  w.varint(bitfield.size());
  const auto b = bitfield.ranges().boundaries();
  w.varint(b.size());
  for (std::uint64_t x : b) w.varint(x);
  const auto& bytes = w.buffer();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace corvane_blobs::api::blobs
