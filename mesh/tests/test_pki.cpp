// The in-process test CA: ECDSA P-256 keys and X.509 certificates made with GnuTLS.
#include "test_pki.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gnutls/x509.h>

#include "temp_dir.h"

namespace mesh::testing {
namespace {

// Any negative GnuTLS result ends the whole test program at once, printing which step failed with
// the library's message, so callers never see a failure.
void check(int r, const char* what) {
  if (r < 0) {
    std::fprintf(stderr, "test PKI: %s: %s\n", what, gnutls_strerror(r));
    std::abort();
  }
}

// The key is a fresh ECDSA key on the P-256 curve, and the caller owns it until it calls
// gnutls_x509_privkey_deinit.
gnutls_x509_privkey_t make_key() {
  gnutls_x509_privkey_t k = nullptr;
  check(gnutls_x509_privkey_init(&k), "key init");
  check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return k;
}

// Sets only the fields shared by the CA and the server certificate; constraints, usage and signing
// are left to the caller.
gnutls_x509_crt_t make_cert(gnutls_x509_privkey_t key, const char* dn, unsigned serial) {
  gnutls_x509_crt_t c = nullptr;
  check(gnutls_x509_crt_init(&c), "cert init");
  check(gnutls_x509_crt_set_version(c, 3), "version");
  // The serial is stored as one byte, so only its low eight bits count; that is enough for serials
  // 1 and 2.
  const unsigned char s[] = {static_cast<unsigned char>(serial)};
  check(gnutls_x509_crt_set_serial(c, s, sizeof s), "serial");
  // Valid from an hour before now until a day after.
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(c, now + 86400), "expiration");
  const char* err = nullptr;
  check(gnutls_x509_crt_set_dn(c, dn, &err), "dn");
  check(gnutls_x509_crt_set_key(c, key), "set key");
  return c;
}

void write_pem(const std::string& path, const gnutls_datum_t& d) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data), static_cast<std::streamsize>(d.size));
}

}  // namespace

// The file paths are built from `dir_` in the initializer list, which works only because `dir_` is
// declared before them.
TestPki::TestPki(const std::vector<std::string>& extra_ipv4)
    : dir_(std::make_unique<host::TempDir>("lorquin-pki")),
      ca_file_(dir_->file("ca.pem").string()),
      cert_file_(dir_->file("cert.pem").string()),
      key_file_(dir_->file("key.pem").string()) {
  auto ca_key = make_key();
  auto ca = make_cert(ca_key, "CN=lorquin test CA", 1);
  // The CA flag is set with -1, which gives no path length limit.
  check(gnutls_x509_crt_set_basic_constraints(ca, 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "ca usage");
  // Signing with its own key makes the CA self-signed.
  check(gnutls_x509_crt_sign2(ca, ca, ca_key, GNUTLS_DIG_SHA256, 0), "ca sign");

  auto key = make_key();
  auto cert = make_cert(key, "CN=localhost", 2);
  check(gnutls_x509_crt_set_basic_constraints(cert, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(cert, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  check(gnutls_x509_crt_set_key_purpose_oid(cert, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  check(gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                             GNUTLS_FSAN_APPEND),
        "san dns");
  const unsigned char v4[] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_IPADDRESS, v4, sizeof v4,
                                             GNUTLS_FSAN_APPEND),
        "san v4");
  // The IPv6 loopback address is fifteen zero bytes followed by a 1.
  unsigned char v6[16] = {};
  v6[15] = 1;
  check(gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_IPADDRESS, v6, sizeof v6,
                                             GNUTLS_FSAN_APPEND),
        "san v6");
  for (const auto& ip : extra_ipv4) {
    unsigned char a[4] = {};
    // An address that inet_pton cannot read aborts through check, like any GnuTLS failure.
    if (inet_pton(AF_INET, ip.c_str(), a) != 1) check(GNUTLS_E_INVALID_REQUEST, "extra address");
    check(gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_IPADDRESS, a, sizeof a,
                                               GNUTLS_FSAN_APPEND),
          "san extra");
  }
  // Signing with the CA's key also takes the issuer name from the CA certificate.
  check(gnutls_x509_crt_sign2(cert, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign");

  // Each export allocates a new buffer in `out`, which is freed after writing so the same datum
  // can be reused.
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(ca, GNUTLS_X509_FMT_PEM, &out), "export ca");
  write_pem(ca_file_, out);
  gnutls_free(out.data);
  check(gnutls_x509_crt_export2(cert, GNUTLS_X509_FMT_PEM, &out), "export cert");
  write_pem(cert_file_, out);
  gnutls_free(out.data);
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export key");
  write_pem(key_file_, out);
  gnutls_free(out.data);

  // The PEM files now hold everything the tests need, so all four handles are released.
  gnutls_x509_crt_deinit(cert);
  gnutls_x509_crt_deinit(ca);
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_privkey_deinit(ca_key);
}

TestPki::~TestPki() = default;

}  // namespace mesh::testing
