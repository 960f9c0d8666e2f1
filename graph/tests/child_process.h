// Starts the built lorquin-graph with pipes on its standard streams and chosen descriptors 3 and 4,
// and waits for it with generous deadlines.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace graph_test {

struct ChildSetup {
  std::vector<std::string> args = {};     // after the program name
  std::optional<int> fd3 = std::nullopt;  // passed as descriptor 3; closed in the child when empty
  std::optional<int> fd4 = std::nullopt;
  bool close_standard = false;  // start with descriptors 0, 1 and 2 closed
  std::optional<size_t> address_space_kib = std::nullopt;  // limit on the child's memory
};

class Child {
 public:
  explicit Child(const ChildSetup& setup);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all bytes to the child's standard input; false if the pipe broke.
  bool send(const std::vector<uint8_t>& bytes);
  void close_stdin();
  void close_stdout();
  // Reads exactly n bytes of standard output (fewer at end of output or after 60 s).
  std::vector<uint8_t> receive(size_t n);
  // Everything until end of output.
  std::vector<uint8_t> stdout_rest();
  std::string stderr_all();
  // The exit status, or -1 when the child did not exit normally within 60 s.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool waited_ = false;
  int status_ = -1;
};

// The path of the built program.
std::string graph_binary();

}  // namespace graph_test
