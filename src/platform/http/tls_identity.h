#pragma once
// The one check of a TLS server's identity that every TLS client of ours makes (HTTPS, DNS over TLS
// and HTTPS, relay TLS): call `expect_server_identity` on a client connection after it is made from
// its context and before its handshake.
//
// For a host name: SNI and the certificate's name check both use the name without one trailing dot
// (server names carry none, RFC 6066 §3; our built-in hosts are written with one), compared without
// case, no partial wildcards. For an IP literal (IPv6 with or without brackets): no SNI, and the
// certificate must hold that address. Peer verification is always on, against the context's roots; a
// verify callback the context holds is kept.

#include <string_view>

#include "platform/error/error.h"

struct ssl_st;

namespace platform::http {

// `ssl` is the connection's OpenSSL handle (`stream.native_handle()`), borrowed for the call.
// Errors: an empty host, or OpenSSL refusing the name or address.
error::Result<void> expect_server_identity(ssl_st* ssl, std::string_view host);

}  // namespace platform::http
