// The file header and commit slots as read from a file: decoding never reads out of bounds or stops,
// and a header that decodes re-encodes and decodes to the same value.
#include <cstdint>
#include <cstring>

#include "mosk/tree_store/page_store/header.h"

using namespace mosk::tree_store::page_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, kDbHeaderSize> bytes{};
  std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
  auto decoded = decode_file_header(bytes);
  if (!decoded) return 0;
  DatabaseHeader header = decoded->first;
  if (!decoded->second.invalid_magic_number) (void)header.layout().len();
  auto again = decode_file_header(encode_file_header(header, !decoded->second.invalid_magic_number));
  if (!again || !(again->first == header)) __builtin_trap();
  (void)pick_primary_slot(header, decoded->second);
  return 0;
}
