#pragma once
// Address codes: a device's full `EndpointAddr` as one line of text, "ksaddr" followed by the
// unpadded base64url form of the address's compact JSON (format: docs/formats/address-code.md).
// Every device ID or address code that comes from a user, a contact or a peer is read here.

#include <string>
#include <string_view>
#include <utility>

#include "core/core_error.h"
#include "corvane/endpoint_addr.h"

namespace core::signal {

// The address code of `addr`. Cannot fail.
std::string make_address_code(const corvane::EndpointAddr& addr);

// The compact JSON of `addr`, as it travels inside an address code.
std::string endpoint_addr_json(const corvane::EndpointAddr& addr);

// Reads a device ID (any text form a public key accepts; the address has no transport addresses) or
// an address code, after trimming Unicode white space. Errors (InvalidInput):
//   "bad address code"                 the "ksaddr" prefix with a remainder that is not unpadded
//                                      base64url of the JSON form (cause: the decoder's or reader's error)
//   "not a device ID or address code"  anything else that is no device ID (cause: the key parser's error)
CoreResult<corvane::EndpointAddr> parse_device_address(std::string_view text);

// Reads the JSON form (the part after base64url decoding). The error names the wrong shape.
platform::error::Result<corvane::EndpointAddr> parse_endpoint_addr_json(std::string_view json);

// The recipient of a push and the label to show: the first contact (in list order) whose name equals
// the trimmed text under ASCII case folding, else the text read as a device ID or address code.
CoreResult<std::pair<corvane::EndpointAddr, std::string>> resolve_recipient(std::string_view text);

// The text to store as a newly paired device's `device_id`: `claimed` trimmed when it reads as an
// address of `peer_id` (64 lower-case hex), else `peer_id`. Cannot fail.
std::string check_peer_address(std::string_view claimed, std::string_view peer_id);

}  // namespace core::signal
