// TempDir: a fresh directory each time, files written into it, everything removed at the end.
#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace host {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads every byte, including NUL and 0xFF, up to end of file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TempDir, IsFreshUnderTheTemporaryDirectoryAndGoesWithItsContents) {
  fs::path kept;
  {
    const TempDir a("temp-dir-test");
    // The same prefix still gives distinct directories because each one gets its own random
    // suffix.
    const TempDir b("temp-dir-test");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    // Compared with equivalent, not ==, because the two paths can be spelled differently for the
    // same directory.
    EXPECT_TRUE(fs::equivalent(a.path().parent_path(), fs::temp_directory_path())) << a.path();
    EXPECT_TRUE(a.path().filename().string().starts_with("temp-dir-test-")) << a.path();
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.file("x.log"), a.path() / "x.log");
    EXPECT_FALSE(fs::exists(a.file("x.log")));  // named, not made
    // Nested contents show that destruction removes a non-empty tree.
    fs::create_directories(a.path() / "sub" / "deeper");
    a.write("sub/deeper/f", "bytes");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, WriteReplacesTheFileWithTheBytesGiven) {
  const TempDir dir;
  // The NUL and 0xFF bytes check that writing is binary and is not cut at NUL.
  const std::string bytes("a\0b\n\xff", 5);
  // The first text is longer than the second, so the comparison below proves truncation.
  const fs::path written = dir.write("data.bin", "an older and longer text");
  EXPECT_EQ(dir.write("data.bin", bytes), written);
  EXPECT_EQ(read_file(written), bytes);
  // Writing into a missing subdirectory throws instead of creating it.
  EXPECT_THROW(dir.write("no-such-folder/f", "x"), std::system_error);
}

TEST(TempDir, ThrowsWhenItCannotBeMade) {
  // The slash puts the mkdtemp pattern under a folder that does not exist, so creation fails.
  EXPECT_THROW(TempDir("no-such-folder/temp-dir-test"), std::system_error);
}

}  // namespace
}  // namespace host
