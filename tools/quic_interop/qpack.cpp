/*
 * Turns header lists into QPACK field sections and back, using only the static table and literals.
 * Encoding scans the table for each header and picks the shortest form that the match allows.
 * Decoding runs one Reader over the section: the top bits of each line's first byte select the
 * form, and the Reader then takes the integers and strings that the form calls for. Both
 * directions rely on the same table order, and decoding stops at the first error without returning
 * the fields read so far.
 */
#include "qpack.h"

#include <array>

#include "huffman.h"

namespace quic_interop {
namespace {

// The position of an entry is its index on the wire, so the order must not change and nothing may
// be inserted. Entries with the same name need not be adjacent: ":status" starts at 24 and
// continues at 63.
constexpr std::array<StaticEntry, 99> kStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

H3Error failed(std::string why) { return h3_error(H3ErrorCode::QpackDecompressionFailed, std::move(why)); }

// A cursor over the section. A failed read gives nullopt but may already have moved the position,
// so the decoder gives up at that point instead of trying another form.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ == data_.size(); }
  std::optional<std::uint8_t> peek() const {
    if (empty()) return std::nullopt;
    return data_[pos_];
  }

  // A prefixed integer in the low `prefix_bits` of the current byte and the bytes after it.
  std::optional<std::uint64_t> integer(unsigned prefix_bits) {
    if (empty()) return std::nullopt;
    const std::uint64_t mask = (1u << prefix_bits) - 1;
    std::uint64_t value = data_[pos_++] & mask;
    // A prefix that is not all ones is the value itself. All ones means that more bytes follow, 7
    // bits each with the lowest first: with a 6-bit prefix, 0xff 0x23 is 63 + 35 = 98.
    if (value < mask) return value;
    for (unsigned shift = 0;; shift += 7) {
      // 62 bits is more than any length or index here can use; stop before the shift overflows.
      if (empty() || shift > 56) return std::nullopt;
      const std::uint8_t b = data_[pos_++];
      value += std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    // Nine continuation bytes can carry 63 bits, one more than the accepted range, so the sum is
    // checked as well.
    if (value >= (std::uint64_t{1} << 62)) return std::nullopt;
    return value;
  }

  // A string literal whose Huffman flag is the bit above its `prefix_bits`-bit length.
  std::optional<std::string> string(unsigned prefix_bits) {
    if (empty()) return std::nullopt;
    // Has to be read before integer() moves past this byte, which holds both the flag and the
    // start of the length.
    const bool huffman = (data_[pos_] >> prefix_bits) & 1u;
    auto length = integer(prefix_bits);
    // Compared as 64-bit against the bytes left, so a huge length is refused before it is narrowed
    // to size_t or used for the subspan.
    if (!length || *length > data_.size() - pos_) return std::nullopt;
    auto bytes = data_.subspan(pos_, static_cast<std::size_t>(*length));
    pos_ += static_cast<std::size_t>(*length);
    if (huffman) return huffman_decode(bytes);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Callers pass a `first_byte` whose Huffman flag is clear, which marks the bytes that follow as
// plain text.
void encode_string(std::vector<std::uint8_t>& out, std::uint8_t first_byte, unsigned prefix_bits,
                   std::string_view s) {
  qpack_encode_integer(out, first_byte, prefix_bits, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::span<const StaticEntry> qpack_static_table() { return kStaticTable; }

void qpack_encode_integer(std::vector<std::uint8_t>& out, std::uint8_t first_byte, unsigned prefix_bits,
                          std::uint64_t value) {
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  const auto high = static_cast<std::uint8_t>(prefix_bits == 8 ? 0 : first_byte & ~mask);
  // A value equal to the mask cannot stay in the prefix, because all ones announces more bytes.
  // With a 4-bit prefix, 14 fits in one byte, but 15 becomes a full prefix followed by 0x00.
  if (value < mask) {
    out.push_back(static_cast<std::uint8_t>(high | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(high | mask));
  value -= mask;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> qpack_encode_field_section(const std::vector<Header>& headers) {
  std::vector<std::uint8_t> out{0x00, 0x00};  // required insert count 0, base 0
  for (const Header& h : headers) {
    std::optional<std::size_t> exact, name;
    // A name match does not end the scan, since the exact pair may come later; only an exact match
    // does. The first name match is kept, so the lowest index is used, which is also the cheapest
    // to encode.
    for (std::size_t i = 0; i < kStaticTable.size() && !exact; ++i) {
      if (kStaticTable[i].name != h.name) continue;
      if (kStaticTable[i].value == h.value) exact = i;
      else if (!name) name = i;
    }
    if (exact) {
      qpack_encode_integer(out, 0xc0, 6, *exact);  // 1 T=1 index
    } else if (name) {
      // For ":status" "405" the name is entry 24, which gives 0x5f 0x09 (15 + 9), then 0x03 and
      // the three digits. By contrast, ":status" "200" is entry 25 and takes the single byte 0xd9
      // above.
      qpack_encode_integer(out, 0x50, 4, *name);  // 01 N=0 T=1 index
      encode_string(out, 0x00, 7, h.value);
    } else {
      encode_string(out, 0x20, 3, h.name);  // 001 N=0 H=0 length
      encode_string(out, 0x00, 7, h.value);
    }
  }
  return out;
}

tl::expected<std::vector<Header>, H3Error> qpack_decode_field_section(std::span<const std::uint8_t> section,
                                                                      std::size_t max_section_size) {
  Reader r(section);
  auto required_insert_count = r.integer(8);
  if (!required_insert_count) return tl::unexpected(failed("truncated section prefix"));
  if (*required_insert_count != 0) return tl::unexpected(failed("reference to a dynamic table of capacity 0"));
  // The base matters only to dynamic references, so its value is dropped, but it must still be
  // consumed for the first line to start at the right byte.
  if (!r.integer(7)) return tl::unexpected(failed("truncated section prefix"));
  std::vector<Header> headers;
  std::size_t size = 0;
  while (!r.empty()) {
    // Peeked, not consumed, because the low bits of this byte begin the index or length read
    // below. The tests go from the highest bit down, as each form is marked by its first 1-bit.
    const std::uint8_t b = *r.peek();
    Header h;
    if (b & 0x80) {  // indexed field line
      if ((b & 0x40) == 0) return tl::unexpected(failed("indexed line refers to the dynamic table"));
      auto index = r.integer(6);
      if (!index || *index >= kStaticTable.size()) return tl::unexpected(failed("bad static index"));
      h = Header{std::string(kStaticTable[*index].name), std::string(kStaticTable[*index].value)};
    } else if (b & 0x40) {  // literal with name reference
      if ((b & 0x10) == 0) return tl::unexpected(failed("name reference to the dynamic table"));
      auto index = r.integer(4);
      if (!index || *index >= kStaticTable.size()) return tl::unexpected(failed("bad static name index"));
      auto value = r.string(7);
      if (!value) return tl::unexpected(failed("bad field value"));
      h = Header{std::string(kStaticTable[*index].name), std::move(*value)};
    } else if (b & 0x20) {  // literal with literal name
      auto name = r.string(3);
      if (!name) return tl::unexpected(failed("bad field name"));
      auto value = r.string(7);
      if (!value) return tl::unexpected(failed("bad field value"));
      h = Header{std::move(*name), std::move(*value)};
    } else {  // post-base forms exist only with a dynamic table
      return tl::unexpected(failed("post-base reference to the dynamic table"));
    }
    // Counts the decoded size, not the input: the one byte 0xd9 becomes ":status" "200" and costs
    // 7 + 3 + 32 = 42. The check follows every field, so a small section that expands a lot stops
    // soon after passing the limit.
    size += h.name.size() + h.value.size() + 32;
    if (size > max_section_size) return tl::unexpected(h3_error(H3ErrorCode::ExcessiveLoad, "field section too large"));
    headers.push_back(std::move(h));
  }
  return headers;
}

}  // namespace quic_interop
