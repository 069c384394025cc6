// GnuTLS credentials and the readable texts of TLS failures.
#include "quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

namespace lv::quic::detail {

// Builds client credentials that trust the system store plus, when given and not empty, one PEM
// file. On any failure the credentials are freed and *out is left untouched.
std::optional<Error> load_client_credentials(gnutls_certificate_credentials_t* out,
                                             const std::optional<std::string>& extra_ca) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0)
    return Error{ErrorKind::config, fmt::format("TLS setup failed: {}", gnutls_strerror(rv))};
  // A negative result is an error; a non-negative one counts the certificates loaded.
  if (int rv = gnutls_certificate_set_x509_system_trust(cred); rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return Error{ErrorKind::config, fmt::format("Cannot load the system trust store: {}", gnutls_strerror(rv))};
  }
  if (extra_ca && !extra_ca->empty()) {
    int rv = gnutls_certificate_set_x509_trust_file(cred, extra_ca->c_str(), GNUTLS_X509_FMT_PEM);
    // Zero means the file held no certificate, which is refused with its own text.
    if (rv <= 0) {
      gnutls_certificate_free_credentials(cred);
      return Error{ErrorKind::config, fmt::format("Cannot load the extra trusted certificate {}: {}", *extra_ca,
                                                  rv == 0 ? "no certificate in the file" : gnutls_strerror(rv))};
    }
  }
  *out = cred;
  return std::nullopt;
}

// Loads the PEM certificate chain together with its private key. As with the client, *out is set
// only on success.
std::optional<Error> load_server_credentials(gnutls_certificate_credentials_t* out, const std::string& cert,
                                             const std::string& key) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0)
    return Error{ErrorKind::config, fmt::format("TLS setup failed: {}", gnutls_strerror(rv))};
  if (int rv = gnutls_certificate_set_x509_key_file(cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM); rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return Error{ErrorKind::config,
                 fmt::format("Cannot load the certificate {} with key {}: {}", cert, key, gnutls_strerror(rv))};
  }
  *out = cred;
  return std::nullopt;
}

std::string tls_alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS returns null for alert values it has no name for.
  return name ? name : "unknown";
}

std::string verify_status_text(gnutls_session_t s) {
  unsigned status = gnutls_session_get_verify_cert_status(s);
  // A zero status has no failure bits to describe, so the text is empty.
  if (status == 0) return {};
  gnutls_datum_t out{};
  // If GnuTLS cannot print the status, the fixed word "rejected" is returned instead.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) return "rejected";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  // The printed text was allocated by GnuTLS and is freed once it has been copied.
  gnutls_free(out.data);
  return text;
}

// Failure throws, since callers have no error result to carry it.
void fill_random(void* dst, std::size_t len) {
  // The nonce level suffices for connection ids, reset tokens and ngtcp2's non-cryptographic randomness.
  if (gnutls_rnd(GNUTLS_RND_NONCE, dst, len) != 0) throw std::runtime_error("random source failed");
}

}  // namespace lv::quic::detail
