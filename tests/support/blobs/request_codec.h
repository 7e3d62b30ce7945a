#pragma once
// The compact encoding of store requests and of the items that travel on their channels, for a store
// message that crosses a connection instead of the in-process inbox (docs/formats/store-request.md).
// This program never sends store messages outside the process (store_client.h), so the codec lives
// with the tests that pin the format. All integers are unsigned LEB128 varints.
//
// A message is v(L), then L bytes: the tag (v, one byte for 0 to 22) and the fields in declaration
// order. Paths must be valid UTF-8 (bytes on this platform): a path that is not cannot be encoded,
// and nothing is written.

#include <cstdint>
#include <vector>

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/store/requests/content_item.h"
#include "corvane_blobs/store/requests/requests.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::api::blobs {

// The number of bytes of the tag and fields of `request` (the prefix not counted), computed from the
// layout without encoding. Fails (an error "path is not valid UTF-8") for a path that cannot be
// encoded; no other failure.
platform::error::Result<std::uint64_t> store_request_encoded_len(const Request& request);

// Appends v(L), the tag and the fields to `out`. A path that is not valid UTF-8: an invalid-data
// error whose cause is the encoding failure, and `out` is left as it was.
platform::error::Result<void, platform::error::IoError> serialize_store_request(const Request& request,
                                                                               std::vector<std::uint8_t>& out);

// A verified-content item: a leaf is 01, v(offset), v(len), the bytes; a parent is 00, 02, v(node),
// the left and the right hash (so a parent takes 66 + |v(node)| bytes).
std::uint64_t content_item_encoded_len(const ContentItem& item);
void serialize_content_item(const ContentItem& item, std::vector<std::uint8_t>& out);

// A `Bitfield`: v(size), v(boundary count), each boundary as v(its absolute value).
std::uint64_t bitfield_encoded_len(const Bitfield& bitfield);
void serialize_bitfield(const Bitfield& bitfield, std::vector<std::uint8_t>& out);

}  // namespace corvane_blobs::api::blobs
