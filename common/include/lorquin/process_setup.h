// Start-up steps the programs here share before anything else runs. Main thread, once, before
// any other thread starts.
#pragma once

namespace lorquin {

// Opens /dev/null (for reading and writing) on each of descriptors 0, 1 and 2 that is closed,
// so that no file or socket the program opens later takes one of those numbers and receives
// what was meant for standard output or error. Open descriptors are left as they are.
void reopen_closed_standard_fds() noexcept;

}  // namespace lorquin
