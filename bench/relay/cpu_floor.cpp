/*
 * Measures the least CPU a TLS relay spends per GiB on this machine and stores it in one CpuFloor:
 * measure_cpu_floor runs the cipher measurement first, then the loopback TCP one. The cipher
 * measurement fills the encrypt and decrypt fields, and the TCP measurement fills the TCP field.
 * Every time is the measuring thread's own user plus system CPU, so time spent blocked does not
 * count.
 */
#include "cpu_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace bench {
namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kRecord = 16 * 1024;  // a full TLS record's plaintext
constexpr std::size_t kTag = 16;
constexpr std::size_t kTcpChunk = 128 * 1024;

double thread_cpu_seconds() {
  rusage r{};
  // RUSAGE_THREAD counts only the calling thread, so in measure_tcp the sender's and the
  // receiver's CPU are taken separately and then added.
  getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Encrypts 1 GiB record by record, then decrypts as many records (each with the content type
// byte TLS 1.3 adds, and the record header as associated data).
void measure_cipher(CpuFloor& f) {
  std::vector<std::uint8_t> key(32, 0x5a);
  gnutls_datum_t k{key.data(), static_cast<unsigned>(key.size())};
  gnutls_aead_cipher_hd_t h = nullptr;
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &k) != 0) {
    throw std::runtime_error("AES-256-GCM is not available");
  }
  // The extra byte stands for the content type TLS 1.3 appends, so each record is 16385 bytes of
  // plaintext and 16401 bytes once sealed with the tag.
  std::vector<std::uint8_t> plain(kRecord + 1, 0x17), sealed(kRecord + 1 + kTag);
  std::vector<std::uint8_t> opened(kRecord + 1);
  std::uint8_t nonce[12] = {};
  const std::uint8_t header[5] = {0x17, 0x03, 0x03, 0x40, 0x11};
  // 2^30 / 2^14 = 65536 records, exactly 1 GiB of record bodies.
  const std::size_t records = kGiB / kRecord;
  double t0 = thread_cpu_seconds();
  std::size_t sealed_size = 0;
  for (std::size_t i = 0; i < records; ++i) {
    // Writing i into the nonce's first bytes gives each record a distinct nonce under the one key;
    // the remaining bytes stay zero.
    std::memcpy(nonce, &i, sizeof i);
    sealed_size = sealed.size();
    gnutls_aead_cipher_encrypt(h, nonce, sizeof nonce, header, sizeof header, kTag, plain.data(),
                               plain.size(), sealed.data(), &sealed_size);
  }
  f.encrypt_s_per_gib = thread_cpu_seconds() - t0;
  t0 = thread_cpu_seconds();
  // Every pass opens the last sealed record; the nonce still holds records - 1, the value that
  // sealed it.
  for (std::size_t i = 0; i < records; ++i) {
    std::size_t opened_size = opened.size();
    if (gnutls_aead_cipher_decrypt(h, nonce, sizeof nonce, header, sizeof header, kTag,
                                   sealed.data(), sealed_size, opened.data(), &opened_size) != 0) {
      gnutls_aead_cipher_deinit(h);
      throw std::runtime_error("AES-256-GCM does not open what it sealed");
    }
  }
  f.decrypt_s_per_gib = thread_cpu_seconds() - t0;
  gnutls_aead_cipher_deinit(h);
}

// One thread sends 1 GiB over loopback TCP, another receives it; the sum of their CPU.
void measure_tcp(CpuFloor& f) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port zero lets the kernel choose; getsockname then writes the chosen port back into addr,
  // which the sender connects to.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) close(listener);
    throw std::runtime_error("no loopback listener");
  }
  double send_s = 0;
  std::thread sender([&] {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::vector<std::uint8_t> chunk(kTcpChunk, 1);
      const double t0 = thread_cpu_seconds();
      for (std::size_t done = 0; done < kGiB;) {
        // The min trims the last write so exactly kGiB is sent; send may take fewer bytes, so done
        // counts what it accepted.
        const auto n = send(s, chunk.data(), std::min(kTcpChunk, kGiB - done), 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      send_s = thread_cpu_seconds() - t0;
    }
    // Closing makes the receiver's recv return 0, which ends its loop.
    close(s);
  });
  const int r = accept(listener, nullptr, nullptr);
  std::vector<std::uint8_t> chunk(kTcpChunk);
  const double t0 = thread_cpu_seconds();
  std::size_t got = 0;
  for (;;) {
    const auto n = recv(r, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double recv_s = thread_cpu_seconds() - t0;
  // The join orders the sender's write of send_s before the read below.
  sender.join();
  close(r);
  close(listener);
  if (got != kGiB) throw std::runtime_error("loopback TCP lost bytes");
  f.tcp_s_per_gib = send_s + recv_s;
}

}  // namespace

CpuFloor measure_cpu_floor() {
  CpuFloor f;
  measure_cipher(f);
  measure_tcp(f);
  return f;
}

}  // namespace bench
