// The probe and the request loop: one line in, one answer out, nothing kept between requests.
#include "program.h"

#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "line_reader.h"
#include "pdf_read.h"
#include "request.h"

namespace pdf_text {
namespace {

tools::Answer answer_line(std::string_view line) {
  const std::optional<Request> request = decode_request(line);
  if (!request) return {{"unreadable", std::string("request")}};
  return read(*request);
}

}  // namespace

int run(int argc, char** argv, int in_fd, int out_fd) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--probe") {
      tools::emit({{"available", true}}, out_fd);
      return kExitOk;
    }
  }
  tools::LineReader lines(in_fd);
  while (const std::optional<std::string> line = lines.next()) {
    tools::emit(answer_line(*line), out_fd);
  }
  return kExitOk;
}

}  // namespace pdf_text
