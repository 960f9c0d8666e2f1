// A certificate authority made in process for relay tests: a CA certificate, and a server
// certificate it signs for 127.0.0.1, ::1 and localhost (and any further IPv4 addresses given),
// written as PEM files into a temporary directory that goes with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace host {
class TempDir;
}  // namespace host

namespace mesh::testing {

class TestPki {
 public:
  // Makes the CA and the server certificate. Aborts the test program if GnuTLS fails; throws
  // std::system_error when the directory cannot be made.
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
  std::unique_ptr<host::TempDir> dir_;  // declared first: the files live in it
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace mesh::testing
