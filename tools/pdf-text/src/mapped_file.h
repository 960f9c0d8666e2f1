// A regular file mapped read-only into memory, so that a requested document is read where it lies
// rather than copied. The mapping lives as long as the MappedFile; one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pdf_text {

class MappedFile {
 public:
  // The regular file at `path`, when it can be opened and is at most `max_bytes` long. None for
  // anything else: a missing file, a directory, a FIFO (opened without waiting for a writer), a
  // device, a path holding a NUL byte (it names no file), a file larger than `max_bytes`, or a
  // failed mapping.
  [[nodiscard]] static std::optional<MappedFile> open(const std::string& path,
                                                      std::size_t max_bytes);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's bytes; empty for an empty file.
  [[nodiscard]] std::string_view bytes() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}

  const char* data_;  // the mapping, or null for an empty file
  std::size_t size_;
};

}  // namespace pdf_text
