/*
 * Builds a throwaway certificate authority and a server certificate signed by it, entirely in
 * memory with GnuTLS, then writes both as PEM files. One Check object is passed through every
 * GnuTLS call, so the first failure is remembered while later calls still run. The result is
 * inspected only once, before anything is exported. make_key and make_base produce the parts both
 * certificates share. generate_certificates adds the CA or server extensions, signs, exports and
 * writes the three files.
 */
#include "quic/certs.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <memory>

namespace lv::quic {

namespace {

// These deleters let unique_ptr free GnuTLS certificate and key objects on every return path,
// including the early error return inside the IP address loop.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

// Collects the first GnuTLS failure of a sequence of calls.
struct Check {
  // Stays empty until the first negative return code arrives. Later failures never overwrite it,
  // so the message names the step that went wrong first.
  std::string failed;
  void operator()(int rv, const char* what) {
    if (rv < 0 && failed.empty()) failed = fmt::format("{}: {}", what, gnutls_strerror(rv));
  }
};

// Returns an empty Key when init fails, and callers pass that on as a null handle. Otherwise it
// returns a fresh ECDSA P-256 key.
Key make_key(Check& check) {
  gnutls_x509_privkey_t k = nullptr;
  check(gnutls_x509_privkey_init(&k), "key init");
  Key key(k);
  // Generation is skipped when init left the handle null; check has already recorded the init
  // failure.
  if (k)
    check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key generation");
  return key;
}

// Fills in the fields the CA and server certificates share; the caller adds extensions and signs.
// A null Crt comes back when init fails.
Crt make_base(Check& check, gnutls_x509_privkey_t key, const std::string& common_name) {
  gnutls_x509_crt_t c = nullptr;
  check(gnutls_x509_crt_init(&c), "certificate init");
  Crt crt(c);
  if (!c) return crt;
  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
  serial[0] &= 0x7f;  // a positive number
  auto now = std::time(nullptr);
  check(gnutls_x509_crt_set_version(c, 3), "version");
  check(gnutls_x509_crt_set_serial(c, serial, sizeof serial), "serial");
  // Backdating the start by an hour lets a peer whose clock is slightly behind accept the
  // certificate at once.
  check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation time");
  // 10 * 365 * 24 * 3600 = 315,360,000 seconds, which does not count leap days.
  check(gnutls_x509_crt_set_expiration_time(c, now + 10L * 365 * 24 * 3600), "expiration time");
  check(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned>(common_name.size())),
        "subject");
  check(gnutls_x509_crt_set_key(c, key), "public key");
  unsigned char id[64];
  size_t id_len = sizeof id;
  // The subject key id is derived from the public key set just above, so set_key must come first.
  // The CA's id is later copied into the server certificate's authority key id.
  check(gnutls_x509_crt_get_key_id(c, 0, id, &id_len), "key id");
  check(gnutls_x509_crt_set_subject_key_id(c, id, id_len), "subject key id");
  return crt;
}

// On failure d stays zeroed and an empty string results; check holds the failure itself.
// gnutls_free releases the buffer GnuTLS allocated.
std::string export_pem(Check& check, gnutls_x509_crt_t c) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d), "certificate export");
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

// Truncates any existing file; the return value reflects the stream state after writing.
bool write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

Result<CertificateFiles> generate_certificates(const std::filesystem::path& dir,
                                               const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses) {
  Check check;
  auto ca_key = make_key(check);
  auto ca = make_base(check, ca_key.get(), "ladderview test CA");
  if (ca) {
    // CA=true with path length -1, meaning no limit. Key usage is limited to signing certificates
    // and CRLs.
    check(gnutls_x509_crt_set_basic_constraints(ca.get(), 1, -1), "CA constraints");
    check(gnutls_x509_crt_set_key_usage(ca.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "CA key usage");
    // Self-signed: the CA certificate is both subject and issuer and is signed with its own key.
    check(gnutls_x509_crt_sign2(ca.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "CA signature");
  }

  auto key = make_key(check);
  std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses.front()) : dns_names.front();
  auto crt = make_base(check, key.get(), cn);
  // Server extensions and signing are skipped if either certificate failed to initialise; check
  // already holds that error.
  if (crt && ca) {
    auto* c = crt.get();
    check(gnutls_x509_crt_set_basic_constraints(c, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    check(gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
    for (const auto& name : dns_names)
      check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
            "DNS name");
    for (const auto& ip : ip_addresses) {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address(ip, ec);
      // A malformed address ends generation at once with a config error, before any file is
      // written.
      if (ec) return Error{ErrorKind::config, fmt::format("Not an IP address: {}", ip)};
      if (a.is_v4()) {
        // The SAN entry takes raw network-order bytes: 4 for IPv4, 16 for IPv6.
        auto b = a.to_v4().to_bytes();
        check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, b.data(), b.size(), GNUTLS_FSAN_APPEND),
              "IP address");
      } else {
        auto b = a.to_v6().to_bytes();
        check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, b.data(), b.size(), GNUTLS_FSAN_APPEND),
              "IP address");
      }
    }
    unsigned char id[64];
    size_t id_len = sizeof id;
    // Copying the CA's subject key id into the authority key id lets verifiers match the issuer to
    // the CA certificate.
    check(gnutls_x509_crt_get_subject_key_id(ca.get(), id, &id_len, nullptr), "CA key id");
    check(gnutls_x509_crt_set_authority_key_id(c, id, id_len), "authority key id");
    check(gnutls_x509_crt_sign2(c, ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "signature");
  }
  std::string ca_pem, crt_pem, key_pem;
  // Exports only when every earlier step succeeded; export failures are recorded in the same
  // check.
  if (check.failed.empty()) {
    ca_pem = export_pem(check, ca.get());
    crt_pem = export_pem(check, crt.get());
    gnutls_datum_t d{};
    // Exported as PKCS#8 PEM without encryption.
    check(gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d),
          "key export");
    if (d.data) {
      key_pem.assign(reinterpret_cast<const char*>(d.data), d.size);
      gnutls_free(d.data);
    }
  }
  if (!check.failed.empty())
    return Error{ErrorKind::config, fmt::format("Certificate generation failed ({})", check.failed)};

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{ErrorKind::config, fmt::format("Cannot create {}: {}", dir.string(), ec.message())};
  CertificateFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // The server file holds the server certificate followed by the CA's, so a server using it
  // presents the whole chain.
  if (!write_file(files.ca, ca_pem) || !write_file(files.cert, crt_pem + ca_pem) || !write_file(files.key, key_pem))
    return Error{ErrorKind::config, fmt::format("Cannot write certificate files in {}", dir.string())};
  // Restricts the private key file to owner read and write.
  std::filesystem::permissions(files.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
  return files;
}

}  // namespace lv::quic
