// The flush at the end of a run: only a run that wrote waits for the device,
// once, and an Abort asked before the flush starts stops it; on a file system
// that may show a name before its content, a copy shows a stand-in stamp
// until then.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

TEST_P(ConfinedTest, OnlyARunThatWroteFlushesAndAnAbortBeforeTheFlushStopsIt) {
  {
    // Probed and listed, nothing written: nothing to wait for.
    PosixFileSystem fs(Options());
    fs.ConfineWritesBeneath(At("dst"));
    EXPECT_EQ(fs.ProbeFile(At("dst/none")).size, -1);
    FlushCounter counter;
    EXPECT_FALSE(fs.FlushWrites(counter).Failed());
    EXPECT_EQ(counter.asked, 0);
  }
  {
    PosixFileSystem fs(Options());
    fs.ConfineWritesBeneath(At("dst"));
    Listener listener;
    ASSERT_EQ(Copy(fs, At("src"), At("dst/copy"), listener), 0);
    FlushCounter counter;
    EXPECT_FALSE(fs.FlushWrites(counter).Failed());
    // Told what is left before it starts; the system can say.
    EXPECT_GE(counter.asked, 1);
    EXPECT_GE(counter.lastBytesLeft, 0);
    // Flushed once: a second call has nothing left.
    FlushCounter again;
    EXPECT_FALSE(fs.FlushWrites(again).Failed());
    EXPECT_EQ(again.asked, 0);
  }
  {
    PosixFileSystem fs(Options());
    fs.ConfineWritesBeneath(At("dst"));
    EXPECT_FALSE(fs.MakeDirectory(At("dst/made")).Failed());
    FlushCounter stopping(CopyAnswer::kCancel);
    EXPECT_EQ(CodeOf(fs.FlushWrites(stopping)), ECANCELED);
    EXPECT_EQ(stopping.asked, 1);
  }
}

TEST_P(ConfinedTest, CopyShowsAStandInStampUntilItsContentIsFlushed) {
  struct statfs where {};
  ASSERT_EQ(statfs(At("dst").c_str(), &where), 0);
  // ext4 in its default mode may commit a new file's size before its data.
  if (where.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "the test directory is not on ext4";
  const timespec times[2] = {{1600000000, 0}, {1650000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("src").c_str(), times, 0), 0);
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("dst/copy"), listener), 0);
  EXPECT_EQ(ReadFile(At("dst/copy")), "copied content");
  // A name that a cut could leave over content not yet on the device reads
  // as out of date: older than any source.
  EXPECT_EQ(StatusOf(At("dst/copy")).st_mtim.tv_sec, 315662400);
  FlushCounter flushed;
  ASSERT_FALSE(fs.FlushWrites(flushed).Failed());
  EXPECT_EQ(StatusOf(At("dst/copy")).st_mtim.tv_sec, 1650000000);
  EXPECT_EQ(StatusOf(At("dst/copy")).st_mtim.tv_nsec, 123456789);
}

}  // namespace
}  // namespace posix_test
