// A throwaway self-signed certificate for the packaged reference QUIC server that the mesh
// benchmarks compare against. Header-only: each benchmark is one program that includes it.
#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace bench {

// Writes key.pem and cert.pem into `dir`. ECDSA P-256: the reference server's default signature
// list has no EdDSA.
inline void write_reference_cert(const std::filesystem::path& dir) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                               GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  const unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  const auto now = std::time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 86400);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                       GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  auto write = [](const std::filesystem::path& p, auto exporter) {
    gnutls_datum_t out{};
    exporter(&out);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
  };
  write(dir / "key.pem",
        [&](gnutls_datum_t* o) { gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, o); });
  write(dir / "cert.pem",
        [&](gnutls_datum_t* o) { gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, o); });
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

}  // namespace bench
