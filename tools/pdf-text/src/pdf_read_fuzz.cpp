// Fuzz target: any bytes as the content of a requested file must give exactly one answer that the
// answer writer can serialise, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "answer.h"
#include "pdf_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tools::Answer answer =
      pdf_text::read_bytes("fuzz", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tools::serialise_answer(answer)) std::abort();
  return 0;
}
