// lorquin-speech: transcribes one audio file on the device and prints the transcript.
#include <malloc.h>

#include <string>
#include <vector>

#include "program.h"

int main(int argc, char** argv) {
  // One malloc arena: the recogniser allocates its ~100 MB model on the work thread, and a
  // thread's own arena grows by one mprotect(2) call per few pages (thousands of calls, each a
  // TLB flush across the process's threads), which costs more time than the recognition saves.
  mallopt(M_ARENA_MAX, 1);
  return speech::run(std::vector<std::string>(argv, argv + argc), speech::process_env);
}
