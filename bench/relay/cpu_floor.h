// What forwarding a GiB through a TLS relay costs at the least on this machine, before any
// forwarding work: the AES-256-GCM decryption and encryption of every byte (the relay's TLS
// cipher) in full 16 KiB records, and the kernel's share of receiving and sending every byte over
// loopback TCP in large reads and writes. CPU seconds of the measuring threads.
#pragma once

namespace bench {

struct CpuFloor {
  double decrypt_s_per_gib = 0;
  double encrypt_s_per_gib = 0;
  double tcp_s_per_gib = 0;  // receive and send, 128 KiB at a time
  double total() const { return decrypt_s_per_gib + encrypt_s_per_gib + tcp_s_per_gib; }
};

CpuFloor measure_cpu_floor();

}  // namespace bench
