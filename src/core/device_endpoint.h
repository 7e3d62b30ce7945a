#pragma once
// `bind_endpoint`: the device's endpoint, bound with the device's identity and the default preset.
//
// Every call binds a new endpoint with new sockets (a share, a receive and a listener each bind
// their own); the endpoint comes without any ALPN: the caller's router or outgoing connections name
// theirs. Its id is always the device id (`device_id_text`), since the identity key is the
// endpoint's secret key.

#include "corvane/endpoint.h"
#include "platform/async/executor.h"
#include "platform/async/runtime.h"
#include "platform/error/error.h"

namespace core {

// Loads (or, on a fresh device, creates) `identity.key`, then binds on `rt` (which must outlive the
// endpoint). Errors, shown as they are and kept as the cause: the identity's (core::CoreError:
// "cannot determine a data directory", "reading identity key", "identity.key is corrupted (wrong
// size)"), in which case no socket was bound; the bind's (corvane::EndpointBindError). Resumes on the
// caller's executor.
platform::async::asio::awaitable<platform::error::Result<corvane::Endpoint, platform::error::Error>> bind_endpoint(
    platform::async::Runtime& rt);

}  // namespace core
