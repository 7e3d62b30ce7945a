// The interop tool's HTTP/3 decoders on outside input: a request or response stream and a control
// stream fed in pieces of a size the input picks, a header section, and a Huffman string. Decoded
// header sections and strings must encode and decode back to themselves.
#include <cstddef>
#include <cstdint>

#include "h3_stream.h"
#include "huffman.h"
#include "platform/error/assert.h"

using namespace quic_interop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] % 4;
  const std::size_t piece = std::size_t{data[1]} + 1;
  const ByteSpan input(data + 2, size - 2);
  switch (mode) {
    case 0:
    case 1: {
      MessageReader reader(mode == 0 ? MessageReader::Kind::Request : MessageReader::Kind::Response, 4096);
      std::uint64_t body = 0;
      bool ok = true;
      for (std::size_t at = 0; at < input.size() && ok; at += piece)
        ok = reader.feed(input.subspan(at, std::min(piece, input.size() - at)),
                         [&](ByteSpan b) { body += b.size(); })
                 .has_value();
      if (ok) (void)reader.finish();
      KESTRUNE_ASSERT(body == reader.body_bytes(), "every body byte is reported once");
      break;
    }
    case 2: {
      ControlStreamReader reader;
      for (std::size_t at = 0; at < input.size(); at += piece)
        if (!reader.feed(input.subspan(at, std::min(piece, input.size() - at)))) break;
      break;
    }
    case 3: {
      if (auto headers = qpack_decode_field_section(input, 4096)) {
        auto again = qpack_decode_field_section(qpack_encode_field_section(*headers), 1 << 20);
        KESTRUNE_ASSERT(again && *again == *headers, "a decoded section encodes back to itself");
      }
      if (auto text = huffman_decode(input)) {
        std::vector<std::uint8_t> encoded;
        huffman_encode(*text, encoded);
        KESTRUNE_ASSERT(huffman_decode(encoded) == text, "a decoded string encodes back to itself");
      }
      break;
    }
  }
  return 0;
}
