/*
 * Stores the expected server identity in one OpenSSL handle, so that the handshake itself compares
 * the certificate with it. The host is first tidied, then tried as an IP address, and taken as a
 * name when that fails.
 */
#include "platform/http/tls_identity.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include <boost/asio/ip/address.hpp>

namespace platform::http {

error::Result<void> expect_server_identity(ssl_st* ssl, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  // Tested after the trailing dot is gone, so "." is refused just like an empty host.
  if (host.empty()) return error::unexpected(error::Error("no server name to check"));
  SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
  boost::system::error_code ec;
  // This overload reports through `ec` instead of throwing: "[::1]" arrives as "::1" and parses,
  // while "example.org" sets `ec`.
  const auto ip = boost::asio::ip::make_address(std::string(literal), ec);
  if (!ec) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1) {
      return error::unexpected(error::Error("the address to check is refused by the TLS library"));
    }
    return {};
  }
  const std::string name(host);
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return error::unexpected(error::Error("the server name is refused by the TLS library"));
  }
  return {};
}

}  // namespace platform::http
