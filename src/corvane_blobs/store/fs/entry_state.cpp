/*
 * Converts entry states and tag values to and from their stored bytes, and renders states as text
 * for people. Encoding refuses external paths that are not UTF-8, then writes variant indexes,
 * sizes and paths through one varint writer into a buffer that moves to the heap when it outgrows
 * its inline array. Decoding walks the same fields in the same order with a bounds-checked reader
 * and returns at the first bad field. The two directions share no layout table, so a change to one
 * must be mirrored in the other.
 */
#include "corvane_blobs/store/fs/entry_state.h"

#include <algorithm>
#include <cstdio>

#include "corvane_blobs/api/blobs/emoji_fingerprint.h"
#include "platform/text/utf8.h"

namespace corvane_blobs::store::fs {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;
using platform::error::unexpected;

namespace {

// Emits the low seven bits first. For 300 the loop writes 0xAC and leaves 2, so the bytes are AC
// 02; zero still gives one byte, because the last push is outside the loop.
void put_varint(EncodedEntryState& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

IoError damaged(std::string what) { return IoError(IoKind::InvalidData, "damaged entry state: " + std::move(what)); }

// A forward-only cursor over bytes it does not own, so the input must outlive it. `pos_` never
// passes the end of the span, and a failed read does not move it back.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  // A varint of at most `max_bytes` bytes whose last allowed byte holds at most `last_bits` bits.
  Result<std::uint64_t, IoError> varint(unsigned max_bytes, unsigned last_bits) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos_ >= b_.size()) return unexpected(damaged("input ends inside a number"));
      const std::uint8_t byte = b_[pos_++];
      // This test also rejects a continuation bit on the last allowed byte, since 0x80 exceeds
      // either limit.
      if (i + 1 == max_bytes && byte >= (1u << last_bits)) return unexpected(damaged("number too long or overflows"));
      // The cast comes before the shift because groups from the fifth on reach past bit 31, which
      // an int could not hold.
      v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return v;
    }
    return unexpected(damaged("number too long or overflows"));  // not reached: the last byte is checked above
  }
  // Four full groups give 28 bits, and the fifth byte may add 4 more, which makes 32.
  Result<std::uint64_t, IoError> u32() { return varint(5, 4); }
  // Nine full groups give 63 bits, so the tenth byte may hold only the top one.
  Result<std::uint64_t, IoError> u64() { return varint(10, 1); }

  Result<std::uint8_t, IoError> byte() {
    if (pos_ >= b_.size()) return unexpected(damaged("input ends inside a field"));
    return b_[pos_++];
  }

  Result<std::string, IoError> text(std::uint64_t len) {
    // Compares with what is left instead of adding `len` to `pos_`: a huge stored length could
    // wrap the sum, while this subtraction cannot go below zero.
    if (len > b_.size() - pos_) return unexpected(damaged("input ends inside a path"));
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    if (!platform::text::is_valid_utf8(s)) return unexpected(damaged("path is not valid UTF-8"));
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Fingerprints where the buffer lies, not what it holds: states sharing one buffer show the same
// text, and equal bytes in separate live buffers have different addresses. The address is split
// low byte first, so the result does not depend on the machine's byte order.
std::string address_fingerprint(const SharedBytes& bytes) {
  const auto addr = reinterpret_cast<std::uintptr_t>(bytes ? bytes->data() : nullptr);
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(addr) >> (8 * i));
  return api::blobs::emoji_fingerprint(le);
}

std::size_t length(const SharedBytes& bytes) { return bytes ? bytes->size() : 0; }

}  // namespace

std::array<std::uint8_t, 33> hash_and_format_to_stored(const format::HashAndFormat& value) {
  std::array<std::uint8_t, 33> out{};
  std::copy(value.hash.as_bytes().begin(), value.hash.as_bytes().end(), out.begin());
  out[32] = static_cast<std::uint8_t>(value.format);
  return out;
}

Result<format::HashAndFormat, IoError> hash_and_format_from_stored(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 33) {
    return unexpected(IoError(IoKind::InvalidData,
                              "damaged tag value: " + std::to_string(bytes.size()) + " bytes instead of 33"));
  }
  // The format is range-checked before the cast below, so an unknown byte never becomes an enum
  // value. The length check above makes index 32 valid.
  if (bytes[32] > 1) return unexpected(IoError(IoKind::InvalidData, "damaged tag value: format " + std::to_string(bytes[32])));
  std::array<std::uint8_t, 32> hash{};
  std::copy(bytes.begin(), bytes.begin() + 32, hash.begin());
  return format::HashAndFormat{format::Hash(hash), static_cast<format::ContentFormat>(bytes[32])};
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Length of a valid UTF-8 sequence starting here, or 0.
    std::size_t n = 0;
    if (c >= 0x80) {
      // Guesses the length from the lead byte alone; a stray continuation byte (0x80 to 0xBF)
      // gives 0. The next line confirms the guess, so a cut-off or malformed sequence falls back
      // to 0 as well.
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (n == 0 || i + n > text.size() || !platform::text::is_valid_utf8(text.substr(i, n))) n = 0;
    }
    char buf[16];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c >= 0x80 && n == 0) {
      // Only this one byte is escaped and the scan resumes at the next, so valid text after a bad
      // byte still shows as it is.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c >= 0x80) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

// Only external paths can fail here; partial, inline and owned states pass. The kind is invalid
// input because the caller's value is at fault, unlike the invalid data reported when decoding.
Result<void, IoError> EntryState::check_storable() const {
  const auto* c = as_complete();
  if (c == nullptr) return {};
  if (const auto* ext = std::get_if<ExternalData>(&c->data_location)) {
    for (const auto& p : ext->paths) {
      if (!platform::text::is_valid_utf8(p)) {
        return unexpected(
            IoError(IoKind::InvalidInput, "external path " + debug_quoted(p) + " is not valid UTF-8 and cannot be recorded"));
      }
    }
  }
  return {};
}

void EncodedEntryState::append(std::span<const std::uint8_t> bytes) {
  if (heap_.empty() && len_ + bytes.size() <= kInline) {
    std::copy(bytes.begin(), bytes.end(), inline_.begin() + static_cast<std::ptrdiff_t>(len_));
    len_ += bytes.size();
    return;
  }
  // Runs once, at the append that no longer fits: with 120 bytes held and 20 arriving, the 120
  // move over first so the order is kept. From then on a non-empty `heap_` marks the mode and
  // `len_` is no longer updated.
  if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(len_));
  heap_.insert(heap_.end(), bytes.begin(), bytes.end());
}

Result<EncodedEntryState, IoError> EntryState::to_bytes() const {
  if (auto ok = check_storable(); !ok) return unexpected(ok.error());
  EncodedEntryState out;
  if (const auto* p = as_partial()) {
    // Partial is written as 1 and complete as 0. A partial state of size 1000 becomes 01 01 E8 07:
    // variant, size present, then the varint.
    put_varint(out, 1);
    out.push_back(p->size ? 1 : 0);
    if (p->size) put_varint(out, *p->size);
    return out;
  }
  const auto& c = std::get<Complete>(value);
  put_varint(out, 0);
  // The index is the alternative's position in `DataLocation`, so reordering that variant changes
  // the meaning of records already stored and breaks the match with the cases in `from_bytes`.
  // `OutboardLocation` is bound in the same way below.
  put_varint(out, c.data_location.index());
  if (const auto* owned = std::get_if<OwnedData>(&c.data_location)) {
    put_varint(out, owned->size);
  } else if (const auto* ext = std::get_if<ExternalData>(&c.data_location)) {
    put_varint(out, ext->paths.size());
    for (const auto& path : ext->paths) {
      // The length counts bytes, not characters, which is what `text` expects when reading it
      // back.
      put_varint(out, path.size());
      out.append(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    }
    put_varint(out, ext->size);
  }
  put_varint(out, c.outboard_location.index());
  return out;
}

Result<EntryState, IoError> EntryState::from_bytes(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto variant = r.u32();
  if (!variant) return unexpected(variant.error());
  if (*variant == 1) {
    auto option = r.byte();
    if (!option) return unexpected(option.error());
    if (*option == 0) return partial(std::nullopt);
    if (*option != 1) return unexpected(damaged("size option byte " + std::to_string(*option)));
    auto size = r.u64();
    if (!size) return unexpected(size.error());
    return partial(*size);
  }
  if (*variant != 0) return unexpected(damaged("entry state variant " + std::to_string(*variant)));
  auto data_index = r.u32();
  if (!data_index) return unexpected(data_index.error());
  DataLocation data;
  switch (*data_index) {
    case 0:
      // Nothing follows the index for inline data, so `bytes` stays null and whoever needs the
      // content must fill it in.
      data = InlineData{};
      break;
    case 1: {
      auto size = r.u64();
      if (!size) return unexpected(size.error());
      data = OwnedData{*size};
      break;
    }
    case 2: {
      auto count = r.u64();
      if (!count) return unexpected(count.error());
      ExternalData ext;
      // Each path takes at least one byte, so a count beyond the input is damage, not an allocation.
      if (*count > bytes.size()) return unexpected(damaged("path count " + std::to_string(*count)));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto len = r.u64();
        if (!len) return unexpected(len.error());
        auto path = r.text(*len);
        if (!path) return unexpected(path.error());
        ext.paths.push_back(std::move(*path));
      }
      auto size = r.u64();
      if (!size) return unexpected(size.error());
      ext.size = *size;
      data = std::move(ext);
      break;
    }
    default:
      return unexpected(damaged("data location variant " + std::to_string(*data_index)));
  }
  auto outboard_index = r.u32();
  if (!outboard_index) return unexpected(outboard_index.error());
  OutboardLocation outboard;
  switch (*outboard_index) {
    case 0:
      outboard = InlineOutboard{};
      break;
    case 1:
      outboard = OwnedOutboard{};
      break;
    case 2:
      outboard = NotNeededOutboard{};
      break;
    default:
      return unexpected(damaged("outboard location variant " + std::to_string(*outboard_index)));
  }
  return complete(std::move(data), std::move(outboard));
}

// Inline data shows its length and address fingerprint instead of its content, and a null buffer
// counts as length 0. External paths go through `debug_quoted`, so control characters in them
// cannot break up the line.
std::string EntryState::describe() const {
  if (const auto* p = as_partial()) {
    return std::string("Partial { size: ") + (p->size ? "Some(" + std::to_string(*p->size) + ")" : "None") + " }";
  }
  const auto& c = std::get<Complete>(value);
  std::string data;
  if (const auto* in = std::get_if<InlineData>(&c.data_location)) {
    data = "Inline(" + std::to_string(length(in->bytes)) + ", addr=" + address_fingerprint(in->bytes) + ")";
  } else if (const auto* owned = std::get_if<OwnedData>(&c.data_location)) {
    data = "Owned(" + std::to_string(owned->size) + ")";
  } else {
    const auto& ext = std::get<ExternalData>(c.data_location);
    std::string list = "[";
    for (std::size_t i = 0; i < ext.paths.size(); ++i) {
      if (i > 0) list += ", ";
      list += debug_quoted(ext.paths[i]);
    }
    data = "External(" + list + "], " + std::to_string(ext.size) + ")";
  }
  std::string outboard;
  if (const auto* in = std::get_if<InlineOutboard>(&c.outboard_location)) {
    outboard = "Inline(" + std::to_string(length(in->bytes)) + ")";
  } else if (std::holds_alternative<OwnedOutboard>(c.outboard_location)) {
    outboard = "Owned";
  } else {
    outboard = "NotNeeded";
  }
  return "Complete { data: " + data + ", outboard: " + outboard + " }";
}

}  // namespace corvane_blobs::store::fs
