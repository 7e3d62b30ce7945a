/*
 * Runs TLS 1.3 handshakes through GnuTLS without a socket: handshake bytes, traffic secrets and
 * transport parameters cross between library and caller through callbacks. The factories build a
 * heap-allocated SessionState, hang it on the GnuTLS session as user pointer, and set ALPN and
 * verification before the handshake runs. provide_data feeds received bytes in and calls drive,
 * during which the callbacks fill the outgoing buffers, the key change queue and the peer's
 * parameters for the caller to take. A callback that refuses records its reason in
 * callback_failure, which the failure paths report ahead of GnuTLS's own error. Once complete,
 * input goes to the post-handshake parser instead.
 */
#include "platform/quic/crypto/tls_session.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "platform/quic/crypto/tls_credentials.h"

namespace platform::quic::crypto {

namespace {

using platform::error::Result;
using platform::error::unexpected;
using detail::TlsMode;

constexpr unsigned kTransportParametersExtension = 0x39;
// Largest post-handshake message we buffer while waiting for its end.
constexpr std::size_t kMaxPostHandshakeMessage = 64 * 1024;
// TLS alert unknown_ca. verify_peer uses it when the peer shows a certificate chain in raw-key
// mode, or a key other than the dialled endpoint's.
constexpr std::uint8_t kAlertUnknownCa = 48;

// The result also serves as the index into SessionState::outgoing, so handshake bytes land in the
// buffer that take_outgoing reads for the same level.
EncryptionLevel from_gnutls(gnutls_record_encryption_level_t level) {
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return EncryptionLevel::Initial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY: return EncryptionLevel::ZeroRtt;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncryptionLevel::Handshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return EncryptionLevel::OneRtt;
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when one is added.
  return EncryptionLevel::Initial;
}

gnutls_record_encryption_level_t to_gnutls(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncryptionLevel::ZeroRtt: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case EncryptionLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case EncryptionLevel::OneRtt: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

// Gives nullopt for a cipher that is not mapped here, including the state before one is
// negotiated. on_secret turns that into a failure, while cipher_suite() passes it on as "not known
// yet".
std::optional<CipherSuite> suite_of(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return CipherSuite::Aes128GcmSha256;
    case GNUTLS_CIPHER_AES_256_GCM: return CipherSuite::Aes256GcmSha384;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return CipherSuite::ChaCha20Poly1305Sha256;
    default: return std::nullopt;
  }
}

}  // namespace

namespace detail {

// Everything one handshake needs, kept on the heap because GnuTLS holds its address as the
// session's user pointer. Moving a TlsSession moves just the owning pointer, so the callbacks keep
// finding the same object.
struct SessionState {
  gnutls_session_t session = nullptr;
  // Shared ownership keeps the priority and certificate credentials alive while the GnuTLS session
  // refers to them. The destructor body frees the session before this member is released.
  std::shared_ptr<const TlsCredentials> creds;
  Side side = Side::Client;
  TlsMode mode = TlsMode::RawPublicKey;
  std::string server_name;
  std::vector<std::uint8_t> local_params;
  std::optional<std::vector<std::uint8_t>> peer_params;
  // One buffer per encryption level, indexed by the level's numeric value. Bytes of different
  // levels must stay apart because the transport sends them under different keys.
  std::array<std::vector<std::uint8_t>, kEncryptionLevelCount> outgoing;
  std::deque<KeyChange> key_changes;
  bool complete = false;
  std::optional<TlsError> failure;
  // Set by a callback that refused something; preferred over the library's generic error.
  std::optional<TlsError> callback_failure;
  // Keeps at most the unfinished tail between calls: take_post_handshake erases each whole message
  // it has passed over.
  std::vector<std::uint8_t> post_handshake;  // partial post-handshake message bytes
  // The library keeps pointers to the verification data until the handshake ends.
  std::array<unsigned char, 16> verify_ip{};
  std::array<gnutls_typed_vdata_st, 2> verify_data{};

  ~SessionState() {
    if (session != nullptr) gnutls_deinit(session);
  }

  // Stores the error before returning it, which makes the failure permanent: provide_data looks at
  // this field first and repeats the same error.
  Result<void, TlsError> fail(TlsError err) {
    failure = std::move(err);
    return unexpected(*failure);
  }

  Result<void, TlsError> fail_from_library(int rc) {
    // The callback's error comes first because GnuTLS sees just a non-zero return and would give a
    // generic code, losing the precise alert and text.
    if (callback_failure) return fail(*callback_failure);
    int level = 0;
    const int alert = gnutls_error_to_alert(rc, &level);
    // A library error without a matching TLS alert gives a negative value here, which must not be
    // narrowed to a byte; internal_error is sent instead.
    const auto a = alert >= 0 ? static_cast<std::uint8_t>(alert) : kAlertInternalError;
    return fail(TlsError(TlsErrorKind::HandshakeFailed, a, std::string("TLS handshake failed: ") + gnutls_strerror(rc)));
  }

  // Runs the handshake as far as the data received so far allows.
  Result<void, TlsError> drive() {
    if (complete) return {};
    const int rc = gnutls_handshake(session);
    // The normal outcome while the peer's next flight is outstanding: the library has used up its
    // input, and the next provide_data call resumes from here.
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (callback_failure) return fail(*callback_failure);
      return {};
    }
    if (rc < 0) {
      // A non-fatal code leaves the session open for more data, unless a callback has refused
      // something, which ends it whatever the library thinks of the code.
      if (gnutls_error_is_fatal(rc) || callback_failure) return fail_from_library(rc);
      return {};
    }
    if (callback_failure) return fail(*callback_failure);
    gnutls_datum_t proto{};
    // Success from GnuTLS is not enough. QUIC also needs an agreed protocol and the peer's
    // transport parameters, so both are checked before the handshake counts as complete.
    if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || proto.size == 0)
      return fail(TlsError(TlsErrorKind::NoAlpn, kAlertNoApplicationProtocol, "no application protocol agreed"));
    if (!peer_params)
      return fail(TlsError(TlsErrorKind::MissingTransportParameters, kAlertMissingExtension,
                           "peer sent no QUIC transport parameters"));
    if (mode == TlsMode::RawPublicKey) {
      unsigned n = 0;
      // A raw-key peer must show exactly one entry, since peer_identity() later takes its key from
      // the first one.
      if (gnutls_certificate_get_peers(session, &n) == nullptr || n != 1)
        return fail(TlsError(TlsErrorKind::PeerRejected, kAlertBadCertificate, "peer presented no raw public key"));
    }
    // Set last, so that peer_identity() stays empty for a handshake that failed one of the checks
    // above.
    complete = true;
    return {};
  }

  // Post-handshake messages: the only one QUIC allows is a session ticket, which we never use.
  Result<void, TlsError> take_post_handshake(std::span<const std::uint8_t> data) {
    // CRYPTO data may split a message anywhere, or carry several at once, so new bytes join the
    // kept tail and parsing starts again from its front.
    post_handshake.insert(post_handshake.end(), data.begin(), data.end());
    std::size_t at = 0;
    // A message starts with a 4-byte header: one type byte and a 24-bit big-endian length. Length
    // bytes 00 01 2c give (0 << 16) | (1 << 8) | 44 = 300, so the whole message takes 304 bytes.
    while (post_handshake.size() - at >= 4) {
      const std::uint8_t type = post_handshake[at];
      const std::size_t len = (std::size_t{post_handshake[at + 1]} << 16) |
                              (std::size_t{post_handshake[at + 2]} << 8) | post_handshake[at + 3];
      // Checked as soon as the header is there, without waiting for the body. A server refuses
      // every message at this point, because tickets travel from server to client.
      if (type != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || side != Side::Client)
        return fail(TlsError(TlsErrorKind::ProtocolViolation, kAlertUnexpectedMessage,
                             "unexpected post-handshake message"));
      // Bounds the memory a peer can make us hold: without it a 24-bit length could ask for almost
      // 16 MiB of buffering.
      if (len > kMaxPostHandshakeMessage)
        return fail(TlsError(TlsErrorKind::ProtocolViolation, kAlertUnexpectedMessage,
                             "post-handshake message too large"));
      // The body is still incomplete. With a length of 300 and 200 body bytes present, 200 < 300
      // stops the loop and the header stays buffered with them.
      if (post_handshake.size() - at - 4 < len) break;
      at += 4 + len;
    }
    post_handshake.erase(post_handshake.begin(), post_handshake.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }
};

}  // namespace detail

namespace {

using detail::SessionState;

// Valid only after new_session has set the user pointer, which it does before installing any
// callback.
SessionState& state_of(gnutls_session_t session) {
  return *static_cast<SessionState*>(gnutls_session_get_ptr(session));
}

int on_handshake_message(gnutls_session_t session, gnutls_record_encryption_level_t level,
                         gnutls_handshake_description_t htype, const void* data, std::size_t size) {
  // QUIC has no ChangeCipherSpec; the library may still hand one over.
  if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
  // Appends rather than replaces, because one flight can hold several messages at the same level,
  // and they must leave in the order the library produced them.
  auto& st = state_of(session);
  auto& out = st.outgoing[static_cast<std::size_t>(from_gnutls(level))];
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
  return 0;
}

// Queues the secrets instead of applying them; the transport installs them when it polls. A null
// pointer means that this call brings no secret for that direction, so the matching side of the
// KeyChange stays empty.
int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* secret_read,
              const void* secret_write, std::size_t secret_size_bytes) {
  auto& st = state_of(session);
  if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) return 0;  // 0-RTT is never used
  const auto suite = suite_of(gnutls_cipher_get(session));
  // The size must match the suite's hash, 32 bytes for SHA-256 and 48 for SHA-384, since the spans
  // below read exactly secret_size_bytes from the library's buffer.
  if (!suite || secret_size(*suite) != secret_size_bytes) {
    st.callback_failure = TlsError(TlsErrorKind::Internal, kAlertInternalError, "unsupported negotiated cipher");
    return -1;
  }
  KeyChange change{from_gnutls(level), *suite, std::nullopt, std::nullopt};
  if (secret_read != nullptr)
    change.rx = Secret(std::span(static_cast<const std::uint8_t*>(secret_read), secret_size_bytes));
  if (secret_write != nullptr)
    change.tx = Secret(std::span(static_cast<const std::uint8_t*>(secret_write), secret_size_bytes));
  st.key_changes.push_back(std::move(change));
  return 0;
}

// Nothing is queued for an alert, because QUIC carries it in a CONNECTION_CLOSE frame. The
// transport takes the code from the TlsError.
int on_alert(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_alert_level_t, gnutls_alert_description_t) {
  return 0;
}

// Copies the bytes, since the library's buffer is only good during the callback. They stay
// undecoded, and drive insists on their presence before completing.
int on_params_received(gnutls_session_t session, const unsigned char* data, std::size_t len) {
  auto& st = state_of(session);
  st.peer_params.emplace(data, data + len);
  return 0;
}

int on_params_send(gnutls_session_t session, gnutls_buffer_t extdata) {
  auto& st = state_of(session);
  const int rc = gnutls_buffer_append_data(extdata, st.local_params.data(), st.local_params.size());
  return rc < 0 ? rc : static_cast<int>(st.local_params.size());
}

// Claims the whole record was sent. Real handshake output leaves through on_handshake_message, so
// nothing may go out by the record layer.
ssize_t no_push(gnutls_transport_ptr_t, const void*, std::size_t size) { return static_cast<ssize_t>(size); }

ssize_t no_pull(gnutls_transport_ptr_t ptr, void*, std::size_t) {
  // The transport pointer is the session itself (see new_session). Setting EAGAIN makes the
  // library report "try again" rather than a broken transport.
  gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EAGAIN);
  return -1;
}

// Installed when key logging is off, in place of GnuTLS's built-in logger, which would itself
// follow SSLKEYLOGFILE.
int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// Appends "LABEL <client random> <secret>" to the file named by SSLKEYLOGFILE.
int write_key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  const char* path = std::getenv("SSLKEYLOGFILE");
  if (path == nullptr || *path == '\0') return 0;
  gnutls_datum_t client_random{};
  gnutls_datum_t server_random{};
  gnutls_session_get_random(session, &client_random, &server_random);
  std::FILE* f = std::fopen(path, "a");
  // Failing to open the log returns success too: a debugging aid must not break the handshake.
  if (f == nullptr) return 0;
  std::fprintf(f, "%s ", label);
  for (unsigned i = 0; i < client_random.size; ++i) std::fprintf(f, "%02x", client_random.data[i]);
  std::fputc(' ', f);
  for (unsigned i = 0; i < secret->size; ++i) std::fprintf(f, "%02x", secret->data[i]);
  std::fputc('\n', f);
  std::fclose(f);
  return 0;
}

// Certificate checks of raw-key sessions and of X.509 clients with a verifier of their own (other
// X.509 sessions use the library's chain verification).
int verify_peer(gnutls_session_t session) {
  auto& st = state_of(session);
  // The -1 makes GnuTLS abort the handshake; the stored error is what drive then reports, with its
  // own alert and reason.
  auto refuse = [&](std::uint8_t alert, std::string why) {
    st.callback_failure = TlsError(TlsErrorKind::PeerRejected, alert, std::move(why));
    return -1;
  };
  if (st.mode == TlsMode::X509) {
    if (!st.creds->x509_verifier) return 0;
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
    if (peers == nullptr || n == 0) return refuse(kAlertBadCertificate, "peer presented no certificate");
    std::vector<std::vector<std::uint8_t>> chain;
    for (unsigned i = 0; i < n; ++i) chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
    // The verifier returns a reason to refuse, or nullopt to accept. It gets copies of the
    // certificates, in the order the peer sent them, and the name given to client().
    if (auto why = st.creds->x509_verifier(chain, st.server_name)) return refuse(kAlertBadCertificate, *why);
    return 0;
  }
  // Checked before parsing, because the bytes of an X.509 certificate would otherwise be read as a
  // bare public key.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return refuse(kAlertBadCertificate, "peer did not present a raw public key");
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
  if (peers == nullptr || n == 0) return refuse(kAlertBadCertificate, "peer presented no certificate");
  if (n > 1) return refuse(kAlertUnknownCa, "peer presented a certificate chain (unknown issuer)");
  const auto peer_key = key_from_raw_public_key_spki(std::span<const std::uint8_t>(peers[0].data, peers[0].size));
  if (!peer_key) return refuse(kAlertBadCertificate, "peer key is not an Ed25519 raw public key");
  if (st.side == Side::Server) return 0;  // the client's key is its identity, read after the handshake
  // In raw-key mode the server name itself encodes the expected key, so no trust anchors are
  // needed: the name is decoded and compared with the key presented.
  const auto expected = parse_endpoint_server_name(st.server_name);
  if (!expected) {
    return refuse(kAlertBadCertificate, expected.error() == ServerNameError::IpAddress
                                            ? "server name is an IP address (unsupported name type)"
                                            : "server certificate not valid for name");
  }
  if (*expected != *peer_key) return refuse(kAlertUnknownCa, "server key is not the dialled endpoint's (unknown issuer)");
  return 0;
}

// Writes the address in network byte order and sets len to 4 or 16. When the name is not a
// literal, it returns false and leaves len alone.
bool is_ip_literal(const std::string& name, std::array<unsigned char, 16>& buf, unsigned& len) {
  if (inet_pton(AF_INET, name.c_str(), buf.data()) == 1) {
    len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, name.c_str(), buf.data()) == 1) {
    len = 16;
    return true;
  }
  return false;
}

// Prepares a session common to both sides, stopping short of ALPN and the handshake itself. On an
// early return the unique_ptr destroys the state, and its destructor releases the GnuTLS session.
Result<std::unique_ptr<SessionState>, TlsError> new_session(const std::shared_ptr<const detail::TlsCredentials>& creds,
                                                            Side side, std::span<const std::uint8_t> params) {
  auto internal = [](int rc) {
    return unexpected(TlsError(TlsErrorKind::Internal, kAlertInternalError,
                               std::string("TLS session setup failed: ") + gnutls_strerror(rc)));
  };
  if (!creds || creds->side != side)
    return unexpected(TlsError(TlsErrorKind::Internal, kAlertInternalError, "TLS configuration of the wrong side"));
  auto st = std::make_unique<SessionState>();
  st->creds = creds;
  st->side = side;
  st->mode = creds->mode;
  st->local_params.assign(params.begin(), params.end());
  // QUIC does not use the EndOfEarlyData message, and tickets are switched off because sessions
  // are not resumed here.
  unsigned flags = (side == Side::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA |
                   GNUTLS_NO_TICKETS;
  if (creds->mode == TlsMode::RawPublicKey) flags |= GNUTLS_ENABLE_RAWPK;
  int rc = gnutls_init(&st->session, flags);
  if (rc < 0) return internal(rc);
  gnutls_session_t s = st->session;
  // Must come before the handshake runs, because the callbacks reach their SessionState through
  // this pointer.
  gnutls_session_set_ptr(s, st.get());
  if ((rc = gnutls_priority_set(s, creds->priority)) < 0) return internal(rc);
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->cred)) < 0) return internal(rc);
  gnutls_transport_set_ptr(s, s);
  gnutls_transport_set_push_function(s, no_push);
  gnutls_transport_set_pull_function(s, no_pull);
  gnutls_handshake_set_read_function(s, on_handshake_message);
  gnutls_handshake_set_secret_function(s, on_secret);
  gnutls_alert_set_read_function(s, on_alert);
  gnutls_session_set_keylog_function(s, creds->log_tls_keys ? write_key_log : no_key_log);
  // The extension belongs in the ClientHello and EncryptedExtensions, so each side sends its
  // parameters once and receives the other's during the handshake.
  rc = gnutls_session_ext_register(s, "quic_transport_parameters", kTransportParametersExtension,
                                   GNUTLS_EXT_TLS, on_params_received, on_params_send, nullptr, nullptr,
                                   nullptr,
                                   GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rc < 0) return internal(rc);
  if (creds->mode == TlsMode::X509 && creds->x509_verifier) gnutls_session_set_verify_function(s, verify_peer);
  if (creds->mode == TlsMode::RawPublicKey) {
    gnutls_session_set_verify_function(s, verify_peer);
    // A server does not ask for a client certificate by default; raw-key clients must present
    // theirs, as it is their identity.
    if (side == Side::Server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  }
  return st;
}

Result<void, TlsError> set_alpn(SessionState& st, const std::vector<std::string>& alpns) {
  if (alpns.empty())
    return unexpected(TlsError(TlsErrorKind::NoAlpn, kAlertNoApplicationProtocol, "no application protocol configured"));
  std::vector<gnutls_datum_t> list;
  list.reserve(alpns.size());
  // The entries point into the caller's strings. The casts are there because gnutls_datum_t has no
  // const form.
  for (const auto& a : alpns)
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // Mandatory means that no overlap fails the handshake instead of going on without a protocol.
  // With server precedence, a server listing a, b and a client offering b, a settle on a.
  const unsigned flags = GNUTLS_ALPN_MANDATORY | (st.side == Side::Server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  const int rc = gnutls_alpn_set_protocols(st.session, list.data(), static_cast<unsigned>(list.size()), flags);
  if (rc < 0)
    return unexpected(TlsError(TlsErrorKind::Internal, kAlertInternalError,
                               std::string("ALPN setup failed: ") + gnutls_strerror(rc)));
  return {};
}

}  // namespace

// These members are defined here because SessionState is incomplete in the header, and unique_ptr
// needs the full type to delete it. A moved-from session holds a null state, so it may only be
// destroyed or assigned to.
TlsSession::TlsSession(std::unique_ptr<detail::SessionState> state) noexcept : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

Result<TlsSession, TlsError> TlsSession::client(const TlsClientConfig& config, std::string_view server_name,
                                                std::span<const std::uint8_t> transport_parameters) {
  auto st = new_session(config.credentials, Side::Client, transport_parameters);
  if (!st) return unexpected(st.error());
  SessionState& s = **st;
  s.server_name.assign(server_name);
  if (auto r = set_alpn(s, config.alpn_protocols); !r) return unexpected(r.error());
  unsigned ip_len = 0;
  const bool is_ip = is_ip_literal(s.server_name, s.verify_ip, ip_len);
  // The server_name extension carries DNS names, not address literals, so an IP target is left out
  // of the ClientHello and used just for verification.
  if (!is_ip && !s.server_name.empty()) {
    const int rc = gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, s.server_name.data(), s.server_name.size());
    if (rc < 0)
      return unexpected(TlsError(TlsErrorKind::Internal, kAlertInternalError,
                                 std::string("server name setup failed: ") + gnutls_strerror(rc)));
  }
  if (s.mode == TlsMode::X509 && !s.creds->x509_verifier) {
    // The library verifies the chain against the trust anchors, the name (or IP) and the purpose.
    if (is_ip) {
      // Both entries and the address they point to live in SessionState, so they outlast this
      // call. The OID is a null-terminated string, for which GnuTLS accepts a size of 0.
      s.verify_data[0] = {GNUTLS_DT_IP_ADDRESS, s.verify_ip.data(), ip_len};
      s.verify_data[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
                          reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
      gnutls_session_set_verify_cert2(s.session, s.verify_data.data(), 2, 0);
    } else {
      gnutls_session_set_verify_cert(s.session, s.server_name.c_str(), 0);
    }
  }
  // The first run writes the ClientHello into the Initial buffer and then stops for lack of input.
  // Names and verification have to be in place before it.
  if (auto r = s.drive(); !r) return unexpected(r.error());
  return TlsSession(std::move(*st));
}

Result<TlsSession, TlsError> TlsSession::server(const TlsServerConfig& config,
                                                std::span<const std::uint8_t> transport_parameters) {
  auto st = new_session(config.credentials, Side::Server, transport_parameters);
  if (!st) return unexpected(st.error());
  if (auto r = set_alpn(**st, config.alpn_protocols); !r) return unexpected(r.error());
  // The handshake is not driven yet: a server has nothing to say until provide_data brings the
  // ClientHello.
  return TlsSession(std::move(*st));
}

Side TlsSession::side() const noexcept { return state_->side; }

// The order of checks matters: an earlier failure wins over everything, empty input is a no-op,
// and 0-RTT is refused even after completion.
Result<void, TlsError> TlsSession::provide_data(EncryptionLevel level, std::span<const std::uint8_t> data) {
  SessionState& s = *state_;
  if (s.failure) return unexpected(*s.failure);
  if (data.empty()) return {};
  if (level == EncryptionLevel::ZeroRtt)
    return s.fail(TlsError(TlsErrorKind::ProtocolViolation, kAlertUnexpectedMessage, "handshake data in 0-RTT"));
  if (s.complete) {
    if (level != EncryptionLevel::OneRtt)
      return {};  // retransmitted handshake data the transport still delivers: already processed
    return s.take_post_handshake(data);
  }
  // Only hands the bytes to the library; drive then processes them, so the callbacks may fill
  // buffers and queues before this method returns.
  const int rc = gnutls_handshake_write(s.session, to_gnutls(level), data.data(), data.size());
  if (rc < 0) return s.fail_from_library(rc);
  return s.drive();
}

// Swapping empties the stored buffer, so the same bytes are not handed out twice. Retransmission
// is up to the caller.
std::vector<std::uint8_t> TlsSession::take_outgoing(EncryptionLevel level) {
  std::vector<std::uint8_t> out;
  out.swap(state_->outgoing[static_cast<std::size_t>(level)]);
  return out;
}

bool TlsSession::has_outgoing() const noexcept {
  for (const auto& o : state_->outgoing)
    if (!o.empty()) return true;
  return false;
}

std::optional<KeyChange> TlsSession::poll_key_change() {
  if (state_->key_changes.empty()) return std::nullopt;
  KeyChange c = std::move(state_->key_changes.front());
  state_->key_changes.pop_front();
  return c;
}

bool TlsSession::is_handshake_complete() const noexcept { return state_->complete; }
const std::optional<TlsError>& TlsSession::failure() const noexcept { return state_->failure; }

std::optional<std::string> TlsSession::alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(state_->session, &proto) < 0 || proto.size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// The span views memory owned by the session state: it survives a move of the TlsSession but not
// its destruction. It can be present before the handshake is complete.
std::optional<std::span<const std::uint8_t>> TlsSession::peer_transport_parameters() const {
  if (!state_->peer_params) return std::nullopt;
  return std::span<const std::uint8_t>(*state_->peer_params);
}

std::optional<CipherSuite> TlsSession::cipher_suite() const { return suite_of(gnutls_cipher_get(state_->session)); }

// Raw-key mode parses the peer's entry again and re-encodes the key, while X.509 mode copies the
// chain. The result owns its data and may outlive the session.
PeerIdentity TlsSession::peer_identity() const {
  if (!state_->complete) return std::monostate{};
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(state_->session, &n);
  if (peers == nullptr || n == 0) return std::monostate{};
  if (state_->mode == TlsMode::RawPublicKey) {
    const auto key = key_from_raw_public_key_spki(std::span<const std::uint8_t>(peers[0].data, peers[0].size));
    if (!key) return std::monostate{};
    return raw_public_key_spki(*key);
  }
  X509Chain chain;
  for (unsigned i = 0; i < n; ++i) chain.certificates_der.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  return chain;
}

}  // namespace platform::quic::crypto
