// Stored per-blob state read back from disk: entry states, tag values and bitfield images. Anything
// must decode to a value or an error; a decoded value must re-encode to a form that decodes the same.

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane_blobs/store/fs/entry_state.h"
#include "corvane_blobs/store/fs/trellane_file/bitfield_image.h"
#include "platform/error/assert.h"

using namespace corvane_blobs::store::fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto state = EntryState::from_bytes(in)) {
    auto bytes = state->to_bytes();
    KESTRUNE_ASSERT(bytes.has_value(), "a decoded state is storable");
    auto again = EntryState::from_bytes(bytes->bytes());
    KESTRUNE_ASSERT(again.has_value() && again->to_bytes().value().to_vector() == bytes->to_vector(),
                    "stored form round-trips");
    (void)state->describe();
  }
  if (auto tag = hash_and_format_from_stored(in)) {
    KESTRUNE_ASSERT(std::span<const std::uint8_t>(hash_and_format_to_stored(*tag)).size() == size, "33 bytes");
  }
  if (auto bitfield = trellane_file::decode_bitfield_image(in)) {
    auto image = trellane_file::encode_bitfield_image(*bitfield);
    auto again = trellane_file::decode_bitfield_image(image);
    KESTRUNE_ASSERT(again.has_value() && *again == *bitfield, "bitfield image round-trips");
    (void)bitfield->status();
  }
  return 0;
}
