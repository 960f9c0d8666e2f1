// lorquin-pdf-text: answers each request line on standard input with the named PDF's text or the
// reason it is refused, one JSON line each.
#include "program.h"

int main(int argc, char** argv) { return pdf_text::run(argc, argv); }
