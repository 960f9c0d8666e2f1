// The process shell of lorquin-pdf-text: the probe, the request loop over standard input and the
// answers on standard output. Main thread.
#pragma once

namespace pdf_text {

// The one exit status: every failure to read a document or a request is an answer.
inline constexpr int kExitOk = 0;

// Runs the program: with "--probe" anywhere in argv (argv[0] included) answers that it is
// available without reading `in_fd`; otherwise answers each line of `in_fd` on `out_fd` until
// `in_fd` ends. Returns the exit status, always kExitOk.
int run(int argc, char** argv, int in_fd = 0, int out_fd = 1);

}  // namespace pdf_text
