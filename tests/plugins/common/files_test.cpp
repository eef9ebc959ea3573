#include "plugins/common/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/file_time.h"
#include "support/process.h"

namespace utils {
namespace {

using vantle::testing::kAfter2038;
using vantle::testing::StampFile;
using vantle::testing::TempDir;

// A status query that cannot hold the file's time must not make a present
// file look missing or empty.
TEST(FileStatus, FilesAndDirectoriesStampedAfter2038) {
  TempDir dir;
  const std::string file = (dir.Path() / "timers.pb").string();
  ASSERT_EQ(WriteFileAtomic(file, "12345"), std::nullopt);
  StampFile(file, kAfter2038);
  StampFile(dir.Path(), kAfter2038);

  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(PathExists(dir.Path().string()));
  EXPECT_EQ(FileSize(file), 5);
  EXPECT_FALSE(PathExists((dir.Path() / "missing").string()));
  EXPECT_EQ(FileSize((dir.Path() / "missing").string()), 0);

  // The save into the 2040 directory replaces the 2040 file.
  ASSERT_EQ(WriteFileAtomic(file, "abc"), std::nullopt);
  EXPECT_EQ(ReadFile(file), "abc");
}

TEST(FileStatus, SizeBeyondTwoGigabytes) {
  TempDir dir;
  const std::string file = (dir.Path() / "big").string();
  const int64_t size = int64_t{3} << 30;
  ASSERT_EQ(WriteFileAtomic(file, ""), std::nullopt);
  ASSERT_EQ(::truncate(file.c_str(), size), 0);  // sparse: no blocks are written
  EXPECT_TRUE(PathExists(file));
  EXPECT_EQ(FileSize(file), size);
}

}  // namespace
}  // namespace utils
