#pragma once
// `ResolveError`: why the resolver platform (resolver.h) gave no answer.

#include <string>

#include "platform/error/error.h"

namespace platform::dns {

enum class ResolveErrorKind {
  InvalidDomain,  // a name under "invalid", answered locally: "no such name: the .invalid domain is never resolved (RFC 6761)"
  BadName,        // the name does not parse; the cause is the codec's error
  NoNameServers,  // the configuration has no name server: "no name servers"
  Secure,         // a name server over TLS or HTTPS gave no answer (no TLS configuration, or the cause says why)
  Query,          // c-ares failed the query; `ares_status()` and its text
  BadAnswer,      // the answer does not parse; the cause is the codec's error
};

class ResolveError : public error::KindedError<ResolveErrorKind> {
 public:
  static ResolveError invalid_domain(error::Location where = error::Location::current());
  static ResolveError no_name_servers(error::Location where = error::Location::current());
  static ResolveError secure(std::string text, error::Location where = error::Location::current()) {
    return ResolveError(ResolveErrorKind::Secure, std::move(text), 0, where);
  }
  template <class E>
  static ResolveError secure(std::string text, E cause, error::Location where = error::Location::current()) {
    ResolveError e(ResolveErrorKind::Secure, std::move(text), 0, where);
    e.set_cause(std::move(cause));
    return e;
  }
  // `text` is c-ares's text for `status`.
  static ResolveError query(int status, std::string text, error::Location where = error::Location::current());
  template <class E>
  static ResolveError bad_name(E cause, error::Location where = error::Location::current()) {
    ResolveError e(ResolveErrorKind::BadName, cause.message(), 0, where);
    e.set_cause(std::move(cause));
    return e;
  }
  template <class E>
  static ResolveError bad_answer(E cause, error::Location where = error::Location::current()) {
    ResolveError e(ResolveErrorKind::BadAnswer, "malformed DNS answer", 0, where);
    e.set_cause(std::move(cause));
    return e;
  }

  // c-ares's status for Query, else 0.
  int ares_status() const noexcept { return status_; }

 private:
  ResolveError(ResolveErrorKind kind, std::string message, int status, error::Location where)
      : KindedError(kind, std::move(message), where), status_(status) {}
  int status_ = 0;
};

}  // namespace platform::dns
