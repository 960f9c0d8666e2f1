// lorquin-names on Linux: the program's logic over the llama.cpp platform layer.
#include <cstddef>
#include <span>

#include "llama_platform.h"
#include "program.h"

int main(int argc, char** argv) {
  names::LlamaPlatform platform;
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  return names::start(platform, names::is_probe(args));
}
