#pragma once
// The requesting side of the pairing protocol: connect to the showing device, send one `PairRequest`
// (pair_messages.h), read its `PairReply`, close with code 0 and "paired".

#include <chrono>
#include <string>

#include "core/pairing/pair_messages.h"
#include "core/pairing/pairing_error.h"
#include "corvane/endpoint.h"
#include "corvane/endpoint_addr.h"
#include "platform/async/clock.h"

namespace core::pairing {

namespace asio = platform::async::asio;

inline constexpr std::chrono::seconds kPairConnectTimeout{15};
inline constexpr std::chrono::seconds kPairReplyTimeout{20};

struct PairingExchange {
  PairReply reply;        // whatever its `ok`
  std::string remote_id;  // the authenticated id of the device that answered (64 lower-case hex)
};

// Connects from `endpoint` to `showing` on "kestrune/pair/1" (at most 15 s on `clock`), writes
// `request` on one stream and finishes it, reads the reply to its end (at most 16,384 bytes, within
// 20 s of the read's start) and, once it parsed, closes the connection with code 0 and "paired".
// Errors:
//   NoAnswer      "the other device did not answer (is the QR still on screen?)": no connection in 15 s
//   Unreachable   "could not reach the other device" (cause: the connect error)
//   Passed        the stream could not be opened, written, finished or read (also a reply over the
//                 limit): the connection's or stream's error unchanged
//   ReplyTimeout  "the other device did not finish pairing": no complete reply within 20 s
//   BadReply      "bad pairing reply" (cause: the JSON reader's error)
// Resumes on the caller's executor; cancelled, it drops the connection (closing it). `clock` must
// outlive the call.
asio::awaitable<PairingResult<PairingExchange>> request_pairing(corvane::Endpoint endpoint,
                                                               corvane::EndpointAddr showing, PairRequest request,
                                                               platform::async::Clock* clock =
                                                                   &platform::async::Clock::real());

}  // namespace core::pairing
