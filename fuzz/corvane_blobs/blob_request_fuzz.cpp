// Reads blob requests from arbitrary stream bytes. Fed whole or in pieces of the sizes the fuzzer
// picks, the reader must reach the same outcome, never take more than it asks for, and a request it
// accepts must write back to bytes it reads as the same request.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "corvane_blobs/protocol/request.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_blobs::protocol;
  if (size == 0) return 0;
  // The first byte picks the piece size and whether the stream ends after the input.
  const std::size_t piece = (data[0] & 0x3f) + 1;
  const bool ended = (data[0] & 0x40) != 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  auto whole = read_request(input, ended);

  RequestReader reader;
  std::size_t pos = 0;
  while (!reader.done() && pos < input.size()) {
    const std::size_t want = reader.want();
    check(want > 0);
    const std::size_t n = std::min({want, piece, input.size() - pos});
    reader.feed(input.subspan(pos, n));
    pos += n;
  }
  if (!reader.done()) {
    check(!whole.has_value() || ended);
    if (!ended) return 0;
    reader.finish();
  }
  check(reader.done() && reader.want() == 0);
  auto pieces = reader.take();
  check(whole.has_value());
  check(whole->has_value() == pieces.has_value());
  if (!pieces) {
    check(whole->error().kind() == pieces.error().kind() && whole->error().message() == pieces.error().message());
    return 0;
  }
  check((*whole)->request == pieces->request && (*whole)->body_bytes == pieces->body_bytes);
  const auto bytes = std::visit([](const auto& r) { return r.to_request_bytes(); }, pieces->request);
  auto again = read_request(bytes, true);
  check(again.has_value() && again->has_value() && (*again)->request == pieces->request);
  return 0;
}
