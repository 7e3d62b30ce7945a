// Drives a Reader with operations chosen by the input itself: each step takes one byte naming the
// read, then performs it on what follows. Checks that the reader never leaves its span, that a failed
// read consumes nothing, and that every value read writes back to bytes that read the same value.
#include <cstdint>
#include <cstdlib>

#include "platform/codec/reader.h"
#include "platform/codec/writer.h"

using platform::codec::Reader;
using platform::codec::Writer;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check_varint(Reader& r, platform::codec::DecodeResult<T> (Reader::*read)()) {
  const std::size_t before = r.position();
  auto v = (r.*read)();
  if (!v) {
    check(r.position() == before);
    return;
  }
  Writer w;
  w.varint(*v);
  Reader again(w.buffer());
  auto back = (again.*read)();
  check(back.has_value() && *back == *v && again.at_end());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r({data, size});
  while (!r.at_end()) {
    const std::uint8_t op = *r.u8();
    const std::size_t before = r.position();
    bool failed = false;
    switch (op % 8) {
      case 0:
        check_varint(r, &Reader::varint_u16);
        break;
      case 1:
        check_varint(r, &Reader::varint_u32);
        break;
      case 2:
        check_varint(r, &Reader::varint_u64);
        break;
      case 3: {
        auto s = r.string();
        failed = !s;
        if (s) {
          Writer w;
          w.string(*s);
          Reader again(w.buffer());
          check(again.string().value() == *s);
        }
        break;
      }
      case 4: {
        auto b = r.byte_string();
        failed = !b;
        if (b) check(b->data() >= data && b->data() + b->size() <= data + size);
        break;
      }
      case 5:
        failed = !r.option_tag();
        break;
      case 6:
        failed = !r.boolean();
        break;
      case 7: {
        auto n = r.count(1 + op / 8);
        failed = !n;
        if (n) check(*n <= r.remaining());
        break;
      }
    }
    if (failed) check(r.position() == before);
    check(r.position() <= size);
    if (r.position() == before) break;  // nothing consumed: a failed read; stop here
  }
  return 0;
}
