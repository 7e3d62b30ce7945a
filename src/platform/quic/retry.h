#pragma once
// The packets a server sends before it keeps any state for a client: a Retry that asks the client to
// come back with a token, and the Initial CONNECTION_CLOSE that refuses a client whose Retry token
// does not check out (INVALID_TOKEN), so it learns at once instead of timing out.

#include <cstdint>
#include <string_view>

#include "platform/quic/connection_id.h"
#include "platform/quic/transport_error.h"
#include "platform/quic/wire.h"

namespace platform::quic {

// A Retry for a client Initial sent from `client_scid` to `original_dcid`; the client's next Initial
// goes to `retry_scid` and carries `token`. The integrity tag is appended.
Bytes build_retry(const ConnectionId& original_dcid, const ConnectionId& client_scid, const ConnectionId& retry_scid,
                  ByteSpan token, std::uint8_t random_bits);

// An Initial packet carrying CONNECTION_CLOSE (0x1c) with `code` and the reason phrase `reason`,
// answering a client Initial sent from `client_scid` to `client_dcid` (whose Initial keys protect it).
Bytes build_initial_close(const ConnectionId& client_dcid, const ConnectionId& client_scid, TransportErrorCode code,
                          std::string_view reason = {});

}  // namespace platform::quic
