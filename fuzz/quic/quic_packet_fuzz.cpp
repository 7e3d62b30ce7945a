// Splits a datagram into packets and parses each payload (taken as if decrypted) as frames; every
// frame that parses must re-encode and parse back to the same encoding.
#include <cstddef>
#include <cstdint>

#include "platform/error/assert.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet_header.h"

using namespace platform::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan datagram(data, size);
  while (!datagram.empty()) {
    auto h = parse_packet_header(datagram, 8);
    if (!h) break;
    KESTRUNE_ASSERT(h->packet_size <= datagram.size() && h->pn_offset <= h->packet_size, "packet within datagram");
    datagram = datagram.subspan(h->packet_size);
  }
  WireReader r(ByteSpan(data, size));
  while (!r.empty()) {
    auto f = parse_frame(r);
    if (!f) break;
    Bytes once;
    WireWriter w(once);
    encode_frame(w, f->frame);
    WireReader again(once);
    auto g = parse_frame(again);
    KESTRUNE_ASSERT(g && again.empty(), "an encoded frame parses back");
    Bytes twice;
    WireWriter w2(twice);
    encode_frame(w2, g->frame);
    KESTRUNE_ASSERT(once == twice, "re-encoding is stable");
  }
  return 0;
}
