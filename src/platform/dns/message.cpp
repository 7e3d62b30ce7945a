/*
 * Converts DNS messages between wire bytes and the Message structure. parse_message moves one
 * Cursor through the header, the questions and the three record sections in turn, and each helper
 * leaves it just past what it read. write_message follows the same order with an Out, which
 * gathers the bytes and remembers where names were written so that later ones can point there. The
 * first error ends either direction, and no partial result is returned.
 */
#include "platform/dns/message.h"

#include <cstring>
#include <utility>

namespace platform::dns {

namespace {

constexpr std::size_t kMaxWireName = 255;
constexpr std::size_t kHeaderSize = 12;

using error::unexpected;

// A read position over the whole message. The reads and seek check no bounds themselves: a caller
// must first make sure the bytes are there, with need or a test of its own.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const std::uint8_t> all() const { return bytes_; }

  error::Result<void, CodecError> need(std::size_t n, const char* what) const {
    if (remaining() < n) return unexpected(CodecError::malformed(pos_, what));
    return {};
  }
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16() {
    std::uint16_t v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    // The high half is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    std::uint32_t v = static_cast<std::uint32_t>(u16()) << 16;
    return v | u16();
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void seek(std::size_t pos) { pos_ = pos; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A name at the cursor. Pointers lead only backwards, each to before the start of the segment that
// holds it, so every jump goes strictly lower and no loop can form; the expanded name stays within
// 255 bytes. The cursor ends after the name's bytes at its original place.
error::Result<Name, CodecError> read_name(Cursor& c) {
  std::vector<std::string> labels;
  // Starts at one for the closing zero byte, so the limit applies to the full wire form.
  std::size_t wire = 1;
  std::size_t segment_start = c.pos();
  std::size_t resume = 0;
  bool jumped = false;
  const auto bytes = c.all();
  std::size_t pos = c.pos();
  while (true) {
    if (pos >= bytes.size()) return unexpected(CodecError::malformed(pos, "a label length"));
    std::uint8_t len = bytes[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= bytes.size()) return unexpected(CodecError::malformed(pos + 1, "the second byte of a name pointer"));
      // The low six bits and the next byte form a 14-bit offset from the start of the message:
      // 0xC0 0x0C means 12.
      std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | bytes[pos + 1];
      // A name that starts at 40 may point to 12 but not to 40 or beyond; after that jump the next
      // pointer must lead below 12.
      if (target >= segment_start) {
        return unexpected(CodecError::malformed(pos, "a name pointer to an earlier name, not to offset " +
                                                         std::to_string(target)));
      }
      // Only the first pointer sets the resume place, since whatever follows it is read from
      // earlier in the message.
      if (!jumped) resume = pos + 2;
      jumped = true;
      segment_start = target;
      pos = target;
      continue;
    }
    // The top bits 01 and 10 mark neither a plain length nor a pointer.
    if ((len & 0xC0) != 0) return unexpected(CodecError::malformed(pos, "a label length of at most 63"));
    if (len == 0) {
      pos += 1;
      break;
    }
    wire += 1 + len;
    if (wire > kMaxWireName) return unexpected(CodecError::malformed(pos, "a name of at most 255 bytes"));
    // pos is known to be inside the buffer, so the subtraction cannot wrap. The error names the
    // end of the buffer, where the label's bytes ran out.
    if (bytes.size() - pos - 1 < len) {
      return unexpected(CodecError::malformed(bytes.size(), "a label of " + std::to_string(len) + " bytes"));
    }
    labels.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos + 1), len);
    pos += 1 + len;
  }
  c.seek(jumped ? resume : pos);
  return Name::from_labels(std::move(labels));
}

error::Result<Question, CodecError> read_question(Cursor& c) {
  Question q;
  auto name = read_name(c);
  if (!name) return unexpected(std::move(name.error()));
  q.name = std::move(*name);
  if (auto ok = c.need(4, "a question's type and class"); !ok) return unexpected(std::move(ok.error()));
  q.type = c.u16();
  q.klass = c.u16();
  return q;
}

// Reads strings until `end`, which the caller must already have checked against the message. Empty
// record data gives an empty list.
error::Result<TxtData, CodecError> read_txt(Cursor& c, std::size_t end) {
  TxtData strings;
  while (c.pos() < end) {
    std::size_t len = c.all()[c.pos()];
    // With 5 bytes of data left, a length of 4 fits exactly and 5 fails. The length is only peeked
    // at until then, so the error names its offset.
    if (end - c.pos() - 1 < len) {
      return unexpected(CodecError::malformed(c.pos(), "a character-string of " + std::to_string(len) +
                                                           " bytes within the record data"));
    }
    c.u8();
    auto s = c.take(len);
    strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
  }
  return strings;
}

error::Result<Record, CodecError> read_record(Cursor& c) {
  Record r;
  auto name = read_name(c);
  if (!name) return unexpected(std::move(name.error()));
  r.name = std::move(*name);
  // Two bytes each for type, class and data length and four for the TTL, checked once for all the
  // reads below.
  if (auto ok = c.need(10, "a record's type, class, TTL and data length"); !ok) return unexpected(std::move(ok.error()));
  r.type = c.u16();
  r.klass = c.u16();
  r.ttl = c.u32();
  std::size_t rdlength = c.u16();
  // From here `end` lies within the message, which the unchecked takes below and read_txt rely on.
  if (auto ok = c.need(rdlength, "record data of the given length"); !ok) return unexpected(std::move(ok.error()));
  const std::size_t start = c.pos();
  const std::size_t end = start + rdlength;
  // The type alone picks the decoding; the class is not consulted.
  switch (r.type) {
    case rr_type::kA: {
      // The length must match exactly, or the cursor would stop somewhere other than the start of
      // the next record.
      if (rdlength != 4) {
        return unexpected(CodecError::malformed(start, "4 bytes of an A record, not " + std::to_string(rdlength)));
      }
      std::array<std::uint8_t, 4> a;
      std::memcpy(a.data(), c.take(4).data(), 4);
      r.data = a;
      break;
    }
    case rr_type::kAaaa: {
      if (rdlength != 16) {
        return unexpected(CodecError::malformed(start, "16 bytes of an AAAA record, not " + std::to_string(rdlength)));
      }
      std::array<std::uint8_t, 16> a;
      std::memcpy(a.data(), c.take(16).data(), 16);
      r.data = a;
      break;
    }
    case rr_type::kCname: {
      // The target may point anywhere earlier, but its own bytes must fill the data exactly.
      Cursor sub(c.all().first(end));
      // The sub-cursor's span begins at the start of the message, because pointer offsets count
      // from there, and stops at `end`, so the name cannot run into the next record.
      sub.seek(start);
      auto target = read_name(sub);
      if (!target) return unexpected(std::move(target.error()));
      if (sub.pos() != end) return unexpected(CodecError::malformed(sub.pos(), "the end of the CNAME record data"));
      // The sub-cursor moved on its own, so the main one has to be brought past the data here.
      c.seek(end);
      r.data = std::move(*target);
      break;
    }
    case rr_type::kTxt: {
      auto txt = read_txt(c, end);
      if (!txt) return unexpected(std::move(txt.error()));
      r.data = std::move(*txt);
      break;
    }
    default: {
      auto s = c.take(rdlength);
      r.data = OpaqueData{{s.begin(), s.end()}};
      break;
    }
  }
  return r;
}

error::Result<void, CodecError> read_records(Cursor& c, std::size_t count, std::vector<Record>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    auto r = read_record(c);
    if (!r) return unexpected(std::move(r.error()));
    // If a later record fails, those already added stay in `out`; parse_message then drops them
    // with its message.
    out.push_back(std::move(*r));
  }
  return {};
}

// Collects the output, with integers high byte first. names_ pairs each remembered name with the
// offset of its full copy, counted from the start of bytes_, so the message header must be the
// first thing written for pointers to be right.
class Out {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  void name(const Name& name) {
    for (const auto& [earlier, offset] : names_) {
      if (earlier == name) {
        // The two top bits mark a pointer: offset 12 becomes 0xC00C.
        u16(static_cast<std::uint16_t>(0xC000 | offset));
        return;
      }
    }
    // A pointer has 14 bits for the offset, so a name starting at 0x4000 or later is not
    // remembered and later copies are written out again.
    if (bytes_.size() < 0x4000) names_.emplace_back(name, bytes_.size());
    for (const std::string& label : name.labels()) {
      u8(static_cast<std::uint8_t>(label.size()));
      raw(label.data(), label.size());
    }
    u8(0);
  }
  std::size_t size() const { return bytes_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    bytes_[at] = static_cast<std::uint8_t>(v >> 8);
    bytes_[at + 1] = static_cast<std::uint8_t>(v);
  }
  // Moves the bytes out, so it must be the last call.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<Name, std::size_t>> names_;
};

// The alternative held in r.data picks the encoding and r.type is written as given, so keeping the
// two in step is up to whoever fills the record.
error::Result<void, CodecError> write_record(Out& out, const Record& r) {
  out.name(r.name);
  out.u16(r.type);
  out.u16(r.klass);
  out.u32(r.ttl);
  const std::size_t length_at = out.size();
  // Holds the place of the data length, which is known only after the data is written, since a
  // target name may shrink to a two-byte pointer.
  out.u16(0);
  if (auto* a = std::get_if<std::array<std::uint8_t, 4>>(&r.data)) {
    out.raw(a->data(), a->size());
  } else if (auto* a6 = std::get_if<std::array<std::uint8_t, 16>>(&r.data)) {
    out.raw(a6->data(), a6->size());
  } else if (auto* target = std::get_if<Name>(&r.data)) {
    out.name(*target);
  } else if (auto* txt = std::get_if<TxtData>(&r.data)) {
    for (const std::string& s : *txt) {
      // The length goes into a single byte, so 256 would be written as 0.
      if (s.size() > 255) return unexpected(CodecError::too_long("character data too long, maximum 255"));
      out.u8(static_cast<std::uint8_t>(s.size()));
      out.raw(s.data(), s.size());
    }
  } else {
    const auto& opaque = std::get<OpaqueData>(r.data);
    out.raw(opaque.bytes.data(), opaque.bytes.size());
  }
  // Leaves out the two length bytes themselves: with the field at 40 and the output ending at 46,
  // the length is 4.
  const std::size_t length = out.size() - length_at - 2;
  if (length > 0xFFFF) return unexpected(CodecError::too_long("record data too long, maximum 65535 bytes"));
  out.patch_u16(length_at, static_cast<std::uint16_t>(length));
  return {};
}

}  // namespace

error::Result<Message, CodecError> parse_message(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  Message m;
  if (auto ok = c.need(kHeaderSize, "a 12-byte header"); !ok) return unexpected(std::move(ok.error()));
  m.header.id = c.u16();
  m.header.flags = c.u16();
  // Each initialiser is complete before the next begins, so the counts are read in wire order.
  const std::size_t qd = c.u16(), an = c.u16(), ns = c.u16(), ar = c.u16();
  for (std::size_t i = 0; i < qd; ++i) {
    auto q = read_question(c);
    if (!q) return unexpected(std::move(q.error()));
    m.questions.push_back(std::move(*q));
  }
  if (auto ok = read_records(c, an, m.answers); !ok) return unexpected(std::move(ok.error()));
  if (auto ok = read_records(c, ns, m.authorities); !ok) return unexpected(std::move(ok.error()));
  if (auto ok = read_records(c, ar, m.additionals); !ok) return unexpected(std::move(ok.error()));
  if (c.remaining() != 0) return unexpected(CodecError::malformed(c.pos(), "the end of the message"));
  return m;
}

error::Result<std::vector<std::uint8_t>, CodecError> write_message(const Message& m) {
  // Tested before the casts below, which would turn 65,536 entries into a count of 0.
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return unexpected(CodecError::too_long("too many entries in a section, maximum 65535"));
  }
  Out out;
  out.u16(m.header.id);
  out.u16(m.header.flags);
  out.u16(static_cast<std::uint16_t>(m.questions.size()));
  out.u16(static_cast<std::uint16_t>(m.answers.size()));
  out.u16(static_cast<std::uint16_t>(m.authorities.size()));
  out.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    out.name(q.name);
    out.u16(q.type);
    out.u16(q.klass);
  }
  // The sections must follow the order of the counts in the header, as a record does not say which
  // section it belongs to.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& r : *section) {
      if (auto ok = write_record(out, r); !ok) return unexpected(std::move(ok.error()));
    }
  }
  // The total is checked once, after everything is written, because pointers make the size hard to
  // know earlier.
  if (out.size() > 0xFFFF) return unexpected(CodecError::too_long("message too long, maximum 65535 bytes"));
  return out.take();
}

}  // namespace platform::dns
