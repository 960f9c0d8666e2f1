// The one loop that writes whole buffers to a blocking descriptor: short writes continue where
// they stopped, EINTR is retried. Any thread; the descriptor is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <system_error>

namespace lorquin {

// Errors of write_all() that are not errno values.
enum class WriteErrc {
  kWriteZero = 1,  // write(2) accepted no bytes of a non-empty buffer
};
const std::error_category& write_category() noexcept;
inline std::error_code make_error_code(WriteErrc e) noexcept {
  return {static_cast<int>(e), write_category()};
}

// Writes every byte of `pieces`, in order, with as few writev(2) calls as the kernel allows.
// On failure returns the errno (system category) or WriteErrc::kWriteZero; `written`, when
// given, gets the bytes that went out either way.
[[nodiscard]] std::error_code write_all(int fd,
                                        std::span<const std::span<const std::uint8_t>> pieces,
                                        std::size_t* written = nullptr);
[[nodiscard]] inline std::error_code write_all(int fd, std::span<const std::uint8_t> bytes,
                                               std::size_t* written = nullptr) {
  return write_all(fd, std::span(&bytes, 1), written);
}

}  // namespace lorquin

template <>
struct std::is_error_code_enum<lorquin::WriteErrc> : std::true_type {};
