// Paths longer than PATH_MAX: made, listed, probed and copied, also beneath a
// confined root.
#include <climits>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

class LongPathTest : public CopyTest {
 protected:
  // A chain of directories below `base` whose path is longer than PATH_MAX.
  static std::string Deep(const std::string& base) {
    std::string path = base;
    for (int level = 0; path.size() <= PATH_MAX + 200; ++level) {
      path += "/" + std::string(200, static_cast<char>('a' + level % 26));
    }
    return path;
  }
};

TEST_P(LongPathTest, DeepTreeIsMadeListedProbedAndCopied) {
  PosixFileSystem fs(Options());
  WriteFile(At("src"), "deep content", 0640);
  const std::string deep = Deep(At("tree"));
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_FALSE(fs.MakeDirectoryPath(deep).Failed());
  EXPECT_TRUE(fs.IsExistingDirectory(deep));
  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), deep + "/file", listener), 0);
  EXPECT_TRUE(fs.IsExistingFile(deep + "/file"));
  EXPECT_EQ(fs.ProbeFile(deep + "/file").size, 12);
  const auto entries = ListAll(fs, deep);
  EXPECT_EQ(entries.size(), 3u);
  ASSERT_EQ(entries.count("file"), 1u);
  EXPECT_EQ(entries.at("file").size, 12);
  // And back again, from the long path as the source.
  ASSERT_EQ(Copy(fs, deep + "/file", At("back"), listener), 0);
  EXPECT_EQ(ReadFile(At("back")), "deep content");

  // The same beneath a confined root, the relative part alone being too long.
  fs.ConfineWritesBeneath(At("tree"));
  EXPECT_FALSE(fs.MakeDirectory(deep + "/confined").Failed());
  EXPECT_TRUE(fs.IsExistingDirectory(deep + "/confined"));
  ASSERT_EQ(Copy(fs, At("src"), deep + "/confined/file", listener), 0);
  EXPECT_EQ(fs.ProbeFile(deep + "/confined/file").size, 12);
  fs.SetAttributes(deep + "/confined/file", 0600u << kPermissionShift);
  const auto confined = ListAll(fs, deep + "/confined");
  ASSERT_EQ(confined.count("file"), 1u);
  EXPECT_EQ(confined.at("file").attributes >> kPermissionShift, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Calls, LongPathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Preferred" : "Fallback"; });

}  // namespace
}  // namespace posix_test
