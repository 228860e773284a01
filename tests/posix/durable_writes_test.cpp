// The flush at the end of a run: only a run that wrote waits for the device,
// once, and an Abort asked before the flush starts stops it.
#include <cerrno>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

// Tells how often the flush asked, and answers as told.
class FlushCounter : public FlushProgressListener {
 public:
  explicit FlushCounter(CopyAnswer answer = CopyAnswer::kContinue) : answer_(answer) {}
  CopyAnswer FlushProgress(std::int64_t bytesLeft) override {
    ++asked;
    lastBytesLeft = bytesLeft;
    return answer_;
  }
  int asked = 0;
  std::int64_t lastBytesLeft = -2;

 private:
  CopyAnswer answer_;
};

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

}  // namespace
}  // namespace posix_test
