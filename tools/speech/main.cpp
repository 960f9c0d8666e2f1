// lorquin-speech: transcribes one audio file on the device and prints the transcript.
#include <string>
#include <vector>

#include "program.h"

int main(int argc, char** argv) {
  return speech::run(std::vector<std::string>(argv, argv + argc), speech::process_env);
}
