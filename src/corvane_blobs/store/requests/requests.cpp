/*
 * Turns requests and the values they carry into one-line text, and tags into record names. A typed
 * record goes straight from `request_debug<R>` to its `debug_of` overload, a `Request` gets to the
 * same overload through `std::visit`, so both print alike. Names come from one table indexed by
 * tag, and compile-time checks tie the tags to the variant order. A new record needs a `debug_of`
 * overload, a name in the table and a line in the instantiation list at the end.
 */
#include "corvane_blobs/store/requests/requests.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace corvane_blobs::api::blobs {

namespace {

// Builds "Name { a: x, b: y }", or "Name" without fields.
class DebugStruct {
 public:
  explicit DebugStruct(const char* name) : out_(name) {}
  // The first call opens the brace and later ones put a comma before the field, with `first_`
  // telling them apart. `value` is appended as it stands, so callers pass text that is already
  // quoted or escaped.
  DebugStruct& field(const char* name, const std::string& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  // Moves the text out, so it is the last call on a builder. The closing brace is added only when
  // `field` has opened one.
  std::string finish() { return first_ ? std::move(out_) : std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string b(bool v) { return v ? "true" : "false"; }
std::string n(std::uint64_t v) { return std::to_string(v); }
std::string fmt_name(ContentFormat f) { return format::content_format_name(f); }

// Keeps an open bound ("None") distinct from a tag that is present, e.g. `Some(Tag("a"))`.
std::string optional_tag(const std::optional<Tag>& t) { return t ? "Some(" + tag_debug(*t) + ")" : "None"; }

// A path as a quoted string, bytes that are not printable ASCII escaped.
std::string path_debug(const std::filesystem::path& p) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up compare as 128 to 255 and take the hex branch.
  for (unsigned char c : p.native()) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      // Two digits at all times: a newline becomes \x0a, and a two-byte UTF-8 character such as c3
      // a9 becomes \xc3\xa9.
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

std::string hashes_debug(const std::vector<Hash>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) out += ", ";
    out += hashes[i].debug();
  }
  return out + "]";
}

// One overload for each record. Those without fields return the bare name, the same text
// `DebugStruct` gives when no field is added.
std::string debug_of(const ListRequest&) { return "ListRequest"; }
std::string debug_of(const BatchRequest&) { return "BatchRequest"; }
std::string debug_of(const BlobDeleteRequest& r) {
  return DebugStruct("BlobDeleteRequest").field("hashes", hashes_debug(r.hashes)).field("force", b(r.force)).finish();
}
std::string debug_of(const ImportTrellaneRequest& r) {
  return DebugStruct("ImportTrellaneRequest").field("hash", r.hash.debug()).field("size", n(r.size)).finish();
}
std::string debug_of(const ExportTrellaneRequest& r) {
  return DebugStruct("ExportTrellaneRequest")
      .field("hash", r.hash.debug())
      .field("ranges", range_set_debug(r.ranges.boundaries()))
      .finish();
}
// Same text form as the ranges of `ExportTrellaneRequest`, but the boundaries are byte offsets:
// 0..16 means 16 bytes here and 16 chunks there.
std::string debug_of(const ExportRangesRequest& r) {
  return DebugStruct("ExportRangesRequest")
      .field("hash", r.hash.debug())
      .field("ranges", range_set_debug(r.ranges.ranges.boundaries()))
      .finish();
}
std::string debug_of(const ObserveRequest& r) { return DebugStruct("ObserveRequest").field("hash", r.hash.debug()).finish(); }
std::string debug_of(const BlobStatusRequest& r) {
  return DebugStruct("BlobStatusRequest").field("hash", r.hash.debug()).finish();
}
std::string debug_of(const ImportBytes& r) {
  return DebugStruct("ImportBytes")
      .field("data", n(r.data.size()))
      .field("format", fmt_name(r.format))
      .field("scope", r.scope.debug())
      .finish();
}
std::string debug_of(const ImportByteStreamRequest& r) {
  return DebugStruct("ImportByteStreamRequest").field("format", fmt_name(r.format)).field("scope", r.scope.debug()).finish();
}
std::string debug_of(const ImportPathRequest& r) {
  return DebugStruct("ImportPathRequest")
      .field("path", path_debug(r.path))
      .field("mode", import_mode_name(r.mode))
      .field("format", fmt_name(r.format))
      .field("scope", r.scope.debug())
      .finish();
}
std::string debug_of(const ExportPathRequest& r) {
  return DebugStruct("ExportPathRequest")
      .field("hash", r.hash.debug())
      .field("mode", export_mode_name(r.mode))
      .field("target", path_debug(r.target))
      .finish();
}
std::string debug_of(const ListTagsRequest& r) {
  return DebugStruct("ListTagsRequest")
      .field("hash_seq", b(r.hash_seq))
      .field("raw", b(r.raw))
      .field("from", optional_tag(r.from))
      .field("to", optional_tag(r.to))
      .finish();
}
std::string debug_of(const SetTagRequest& r) {
  return DebugStruct("SetTagRequest").field("name", tag_debug(r.name)).field("value", r.value.debug()).finish();
}
std::string debug_of(const DeleteTagsRequest& r) {
  return DebugStruct("DeleteTagsRequest").field("from", optional_tag(r.from)).field("to", optional_tag(r.to)).finish();
}
// Both names are required, so they print without the `Some(...)` that the optional bounds of the
// list and delete requests get.
std::string debug_of(const RenameTagRequest& r) {
  return DebugStruct("RenameTagRequest").field("from", tag_debug(r.from)).field("to", tag_debug(r.to)).finish();
}
std::string debug_of(const CreateTagRequest& r) {
  return DebugStruct("CreateTagRequest").field("value", r.value.debug()).finish();
}
std::string debug_of(const ListTempTagsRequest&) { return "ListTempTagsRequest"; }
std::string debug_of(const CreateTempTagRequest& r) {
  return DebugStruct("CreateTempTagRequest").field("scope", r.scope.debug()).field("value", r.value.debug()).finish();
}
std::string debug_of(const SyncDbRequest&) { return "SyncDbRequest"; }
std::string debug_of(const WaitIdleRequest&) { return "WaitIdleRequest"; }
std::string debug_of(const ShutdownRequest&) { return "ShutdownRequest"; }
std::string debug_of(const ClearProtectedRequest&) { return "ClearProtectedRequest"; }

// Indexed by tag, so the order must be that of `Request`. The checks below compare tags and the
// variant count, not these strings: a swapped pair would still compile, and a left-out name would
// shift those after it and leave a null pointer at the end.
constexpr const char* kNames[kRequestVariants] = {
    "ListRequest",         "BatchRequest",          "BlobDeleteRequest",   "ImportTrellaneRequest",
    "ExportTrellaneRequest", "ExportRangesRequest", "ObserveRequest",      "BlobStatusRequest",
    "ImportBytes",         "ImportByteStreamRequest", "ImportPathRequest", "ExportPathRequest",
    "ListTagsRequest",     "SetTagRequest",         "DeleteTagsRequest",   "RenameTagRequest",
    "CreateTagRequest",    "ListTempTagsRequest",   "CreateTempTagRequest", "SyncDbRequest",
    "WaitIdleRequest",     "ShutdownRequest",       "ClearProtectedRequest",
};

// Each record's kTag is its index in `Request`.
template <std::size_t... I>
constexpr bool tags_match(std::index_sequence<I...>) {
  // Folds over the indices, so one mismatch makes the whole result false: `ListTagsRequest`, at
  // index 12, must have kTag 12.
  return ((std::variant_alternative_t<I, Request>::kTag == I) && ...);
}
// The count has to be exact for the next check to mean anything: with a smaller constant,
// `tags_match` would pass without looking at the last records.
static_assert(std::variant_size_v<Request> == kRequestVariants);
static_assert(tags_match(std::make_index_sequence<kRequestVariants>{}));

}  // namespace

// Any value other than `TryReference` reads as "Copy", so the result is never null.
const char* import_mode_name(ImportMode mode) noexcept { return mode == ImportMode::TryReference ? "TryReference" : "Copy"; }
const char* export_mode_name(ExportMode mode) noexcept { return mode == ExportMode::TryReference ? "TryReference" : "Copy"; }

// The bound check covers tags that come from outside the type system: 22 gives
// "ClearProtectedRequest", 23 gives "". The result points to static text that the caller does not
// free.
const char* request_name(std::size_t tag) noexcept { return tag < kRequestVariants ? kNames[tag] : ""; }

template <class R>
const char* request_name() noexcept {
  // No bound check is needed, since the static assertions above prove that each record's kTag is
  // within the table.
  return kNames[R::kTag];
}
template <class R>
std::string request_debug(const R& record) {
  return debug_of(record);
}

std::string request_debug(const Request& request) {
  // The generic lambda is compiled for each alternative, so a record without a `debug_of` overload
  // stops the build here.
  return std::visit([](const auto& r) { return debug_of(r); }, request);
}

std::string tag_display(const Tag& tag) {
  // The quotes keep the two forms apart: the text ff00 prints with quotes, the bytes ff 00, which
  // are not valid UTF-8, print as bare ff00.
  if (platform::text::is_valid_utf8(std::span<const std::uint8_t>(tag.bytes))) return "\"" + tag.text() + "\"";
  std::string out;
  out.reserve(tag.bytes.size() * 2);
  for (std::uint8_t byte : tag.bytes) out += fmt::format("{:02x}", byte);
  return out;
}

std::string tag_debug(const Tag& tag) { return "Tag(" + tag_display(tag) + ")"; }

// Boundaries alternate between start and end, so each step takes two. For {0, 16, 32} the first
// step writes "0..16"; the second finds 32 without a partner and writes "32..", a range with no
// upper end. An empty span gives "RangeSet{}".
std::string range_set_debug(std::span<const std::uint64_t> boundaries) {
  std::string out = "RangeSet{";
  for (std::size_t i = 0; i < boundaries.size(); i += 2) {
    if (i > 0) out += ", ";
    out += std::to_string(boundaries[i]) + "..";
    if (i + 1 < boundaries.size()) out += std::to_string(boundaries[i + 1]);
  }
  return out + "}";
}

// The templates above for every record.
#define KESTRUNE_REQUEST_TEMPLATES(R)            \
  template const char* request_name<R>() noexcept; \
  template std::string request_debug<R>(const R&);
// The template bodies are visible only in this source file, so other files link against these
// explicit instantiations. A record missing from the list would compile there but fail to link.
KESTRUNE_REQUEST_TEMPLATES(ListRequest)
KESTRUNE_REQUEST_TEMPLATES(BatchRequest)
KESTRUNE_REQUEST_TEMPLATES(BlobDeleteRequest)
KESTRUNE_REQUEST_TEMPLATES(ImportTrellaneRequest)
KESTRUNE_REQUEST_TEMPLATES(ExportTrellaneRequest)
KESTRUNE_REQUEST_TEMPLATES(ExportRangesRequest)
KESTRUNE_REQUEST_TEMPLATES(ObserveRequest)
KESTRUNE_REQUEST_TEMPLATES(BlobStatusRequest)
KESTRUNE_REQUEST_TEMPLATES(ImportBytes)
KESTRUNE_REQUEST_TEMPLATES(ImportByteStreamRequest)
KESTRUNE_REQUEST_TEMPLATES(ImportPathRequest)
KESTRUNE_REQUEST_TEMPLATES(ExportPathRequest)
KESTRUNE_REQUEST_TEMPLATES(ListTagsRequest)
KESTRUNE_REQUEST_TEMPLATES(SetTagRequest)
KESTRUNE_REQUEST_TEMPLATES(DeleteTagsRequest)
KESTRUNE_REQUEST_TEMPLATES(RenameTagRequest)
KESTRUNE_REQUEST_TEMPLATES(CreateTagRequest)
KESTRUNE_REQUEST_TEMPLATES(ListTempTagsRequest)
KESTRUNE_REQUEST_TEMPLATES(CreateTempTagRequest)
KESTRUNE_REQUEST_TEMPLATES(SyncDbRequest)
KESTRUNE_REQUEST_TEMPLATES(WaitIdleRequest)
KESTRUNE_REQUEST_TEMPLATES(ShutdownRequest)
KESTRUNE_REQUEST_TEMPLATES(ClearProtectedRequest)
#undef KESTRUNE_REQUEST_TEMPLATES

}  // namespace corvane_blobs::api::blobs
