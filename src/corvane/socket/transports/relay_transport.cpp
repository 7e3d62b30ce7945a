/*
 * Renders the relay state, status and actor messages as debug text, and passes the socket's
 * notices to a relay actor's inbox. Delivery is a single attempt without a retry, and the caller
 * gets no result: a lost message shows up in the log alone.
 */
#include "corvane/socket/transports/relay_transport.h"

#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports {

std::string RelayState::debug() const {
  switch (kind) {
    case Kind::Connecting: return "Connecting";
    case Kind::Connected: return "Connected";
    case Kind::Disconnected:
      // A Disconnected state may carry a null error, which must be tested before its chain is
      // read.
      return platform::text::DebugStruct("Disconnected")
          .field("last_error", last_error ? platform::text::debug_str(last_error->chain()) : "None")
          .finish();
  }
  return "?";
}

std::string RelayStatus::debug() const {
  return platform::text::DebugStruct("RelayStatus").field("url", url.debug()).field("state", state.debug()).finish();
}

std::string RelayActorMessage::debug() const {
  if (std::holds_alternative<NetworkReport>(value)) return "NetworkReport(..)";
  if (std::holds_alternative<RecheckAfterRebind>(value)) return "RecheckAfterRebind";
  // Two of three alternatives are ruled out here; a fourth would need its own test above.
  return "RecheckConnections";
}

void send_to_relay_actor(const RelayActorSender& inbox, RelayActorMessage msg) {
  auto r = inbox.try_send(std::move(msg));
  if (r) return;
  if (r.error().kind == platform::async::TrySendErrorKind::Closed)
    KESTRUNE_WARN("corvane::socket::transports::relay", "unable to send to relay actor, already closed");
  else
    KESTRUNE_WARN("corvane::socket::transports::relay", "dropping message for relay actor, channel is full");
}

}  // namespace corvane::socket::transports
