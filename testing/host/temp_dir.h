// Header-only: a temporary directory for tests and benchmarks, made fresh under the system's
// temporary directory and removed with everything in it when the value goes. One owner; the
// value is not shared between threads while it is being destroyed.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace host {

class TempDir {
 public:
  // Makes <temporary directory>/<prefix>-XXXXXX ($TMPDIR, else /tmp); throws std::system_error
  // when it cannot.
  explicit TempDir(std::string_view prefix = "lorquin") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory; nothing is made.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  // Writes `bytes` to the file `name` inside the directory, replacing it; returns its path.
  // Throws std::system_error when the file cannot be written.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path target = file(name);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "cannot write " + target.string());
    }
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace host
