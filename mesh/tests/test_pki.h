// A certificate authority made in process for relay tests: a CA certificate, and a server
// certificate it signs for 127.0.0.1, ::1 and localhost (and any further IPv4 addresses given),
// written as PEM files into a temporary directory that goes with the object.
#pragma once

#include <string>
#include <vector>

namespace mesh::testing {

class TestPki {
 public:
  // Makes the CA and the server certificate. Aborts the test program if GnuTLS fails.
  // `extra_ipv4`: more addresses the server certificate holds, such as a relay's inside a
  // network namespace.
  explicit TestPki(const std::vector<std::string>& extra_ipv4 = {});
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace mesh::testing
