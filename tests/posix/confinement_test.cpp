// Writes confined beneath the destination root: links in the destination are
// never followed for writing, whatever form the root was given in (trailing
// and doubled separators, a link the user chose, a relative path).
#include <unistd.h>

#include <climits>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

TEST_P(ConfinedTest, LinksInTheDestinationAreNeverFollowedForWriting) {
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  ExpectLinksNeverFollowed(fs, At("dst"));
}

TEST_P(ConfinedTest, RootWithTrailingSeparatorsAndDoubledOnes) {
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst//"));
  ExpectLinksNeverFollowed(fs, At("dst/"));
}

TEST_P(ConfinedTest, RootThatIsALinkTheUserChose) {
  ASSERT_EQ(symlink(At("dst").c_str(), At("rootlink").c_str()), 0);
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("rootlink"));
  EXPECT_TRUE(fs.IsExistingDirectory(At("rootlink")));
  ExpectLinksNeverFollowed(fs, At("rootlink"));
}

TEST_P(ConfinedTest, RelativeRoot) {
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath("dst");
  Listener listener;
  EXPECT_FALSE(fs.IsExistingDirectory("dst/dirlink"));
  EXPECT_NE(Copy(fs, "src", "dst/dirlink/victim", listener), 0);
  EXPECT_EQ(Copy(fs, "src", "dst/filelink", listener), 0);
  EXPECT_EQ(Copy(fs, "src", "dst/plain", listener), 0);
  ASSERT_EQ(chdir(previous), 0);
  ExpectOutsideUntouched();
  EXPECT_EQ(ReadFile(At("dst/plain")), "copied content");
}

}  // namespace
}  // namespace posix_test
