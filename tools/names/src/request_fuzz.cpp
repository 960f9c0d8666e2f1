// libFuzzer target: arbitrary bytes as lorquin-names' standard input, read line by line, decoded
// as requests and answered by a fake platform layer; answers go to /dev/null.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fake_platform.h"
#include "line_reader.h"
#include "names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int in = ::memfd_create("names-fuzz-input", MFD_CLOEXEC);
  if (in < 0) return 0;
  if (size > 0 && ::write(in, data, size) != static_cast<ssize_t>(size)) {
    ::close(in);
    return 0;
  }
  ::lseek(in, 0, SEEK_SET);
  names::FakeService service;
  names::FakeModel model(service);
  const names::GenerationOptions options;
  tools::LineReader reader(in);
  while (const auto line = reader.next()) names::serve_line(*line, model, options, out);
  ::close(in);
  return 0;
}
