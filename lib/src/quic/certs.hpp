// Test certificates made in-process: a CA and a server certificate for given DNS names and IP addresses,
// written as PEM files that a Listener and a client's extra trusted CA can use directly.
#pragma once

#include "quic/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace lv::quic {

struct CertificateFiles {
  std::filesystem::path ca;    // ca.pem: the CA certificate to trust
  std::filesystem::path cert;  // server.pem: the server certificate followed by the CA certificate
  std::filesystem::path key;   // server.key: the server's private key
};

// Creates dir if needed and (over)writes ca.pem, server.pem and server.key. The certificates are valid from an
// hour ago for ten years; ip_addresses are textual IPv4 or IPv6 addresses.
Result<CertificateFiles> generate_certificates(const std::filesystem::path& dir,
                                               const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses);

}  // namespace lv::quic
