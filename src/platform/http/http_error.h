#pragma once
// `HttpError`: why an HTTP request (client.h) or the reading of its response (response.h) failed.
// Messages are our own, lower case; none holds a header value or body bytes.

#include <memory>
#include <string>

#include "platform/error/error.h"

namespace platform::http {

enum class HttpErrorKind {
  ConnectFailure,      // no address took the TCP connection (refused, unreachable, timed out, none given)
  Resolve,             // the name hook failed; its error is the cause
  Tls,                 // the TLS handshake failed, the server's certificate or name included
  Io,                  // sending failed, or the connection failed or closed before the response head
  InvalidUrl,          // the URL does not parse, or is not http or https with a host
  InvalidHeader,       // a method or header name that is no token, or a value holding CR, LF or NUL
  NoTlsConfiguration,  // an https URL on a client without a TLS configuration
  HeadTooLarge,        // the response head passed 16 KiB
  BodyTooLarge,        // the body passed the caller's limit
  Timeout,             // the request's deadline passed
  BadResponse,         // the response head or body does not parse as HTTP/1.1
};

class HttpError : public error::KindedError<HttpErrorKind> {
 public:
  HttpError(HttpErrorKind kind, std::string message, error::Location where = error::Location::current())
      : KindedError(kind, std::move(message), where) {}

  // The captive-portal check logs these at DEBUG and every other failure at WARN.
  bool is_connect_failure() const noexcept { return kind() == HttpErrorKind::ConnectFailure; }
  bool is_timeout() const noexcept { return kind() == HttpErrorKind::Timeout; }
  bool is_tls() const noexcept { return kind() == HttpErrorKind::Tls; }
  bool is_resolve() const noexcept { return kind() == HttpErrorKind::Resolve; }
  bool is_too_large() const noexcept {
    return kind() == HttpErrorKind::HeadTooLarge || kind() == HttpErrorKind::BodyTooLarge;
  }
  // A request refused before anything was sent or resolved: a bad URL, header or missing TLS.
  bool is_refused_request() const noexcept {
    return kind() == HttpErrorKind::InvalidUrl || kind() == HttpErrorKind::InvalidHeader ||
           kind() == HttpErrorKind::NoTlsConfiguration;
  }
};

}  // namespace platform::http
