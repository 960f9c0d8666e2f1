// lorquin-graph: prepares the host's vector file, then answers similarity queries on stdio.
#include "program.h"

int main(int argc, char** argv) {
  graph::prepare_process();
  return graph::run(argc, argv);
}
