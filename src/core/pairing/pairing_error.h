#pragma once
// The error of pairing: reading a pairing code, serving a pairing request and making one.
//
// Messages are the user-facing sentences; a cause, where there is one, is printed under "Caused by:".
// An error of a neighbouring layer that pairing passes on unchanged (a QUIC stream or connection
// error, a database error) travels as a transparent `Passed` error, so it shows exactly as it was and
// keeps its own type in the chain.

#include <string>

#include "platform/error/error.h"

namespace core::pairing {

enum class PairingErrorKind {
  NotAPairingCode,  // "that isn't a Kestrune pairing code (expected kspair1:…)"
  DamagedCode,      // "damaged pairing code" (cause: the decoder's or the JSON reader's error)
  NewerVersion,     // "this pairing code needs a newer Kestrune"
  BadRequest,       // "bad pairing request" (cause: the JSON reader's error)
  RequestTimeout,   // "pairing request not received in time"
  NoAnswer,         // "the other device did not answer (is the QR still on screen?)"
  Unreachable,      // "could not reach the other device" (cause: the connect error)
  ReplyTimeout,     // "the other device did not finish pairing"
  BadReply,         // "bad pairing reply" (cause: the JSON reader's error)
  Passed,           // another layer's error, shown unchanged (the cause)
};

class PairingError : public platform::error::KindedError<PairingErrorKind> {
 public:
  PairingError(PairingErrorKind kind, std::string message,
               platform::error::Location where = platform::error::Location::current())
      : KindedError(kind, std::move(message), where) {}

  // `cause` passed on unchanged.
  template <class E>
  static PairingError passed(E cause, platform::error::Location where = platform::error::Location::current()) {
    PairingError e(PairingErrorKind::Passed, "pairing", where);
    e.set_cause(std::move(cause));
    e.set_transparent();
    return e;
  }
};

template <class T>
using PairingResult = platform::error::Result<T, PairingError>;

}  // namespace core::pairing
