// The job on a thread of its own, reporting through the relay to a view served
// on the test's thread, as the program runs it while the window's toolkit
// starts: the view ends up showing what a view told directly shows, however
// late it comes up, and Abort pressed in it stops the job.
#include "window/job_window_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/run_copy_job.h"
#include "platform/packed_stamp.h"
#include "tests/fake_filesystem.h"
#include "tests/recording_view.h"

namespace {

constexpr auto kHangGuard = std::chrono::seconds(20);

// A fake file system that tells when the job has sounded its end, and whose
// copy of `src/big` goes on until the job cancels it.
class WatchedFileSystem : public FakeFileSystem {
 public:
  void Beep(int frequency, int milliseconds) override {
    FakeFileSystem::Beep(frequency, milliseconds);
    beeped = true;
  }
  OperationError CopyWithProgress(const NativeString& source, const NativeString& destination,
                                  CopyProgressListener& listener,
                                  const ListingPlace& place) override {
    if (source != P("src/big")) {
      return FakeFileSystem::CopyWithProgress(source, destination, listener, place);
    }
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    for (std::int64_t done = 0; std::chrono::steady_clock::now() < giveUp; ++done) {
      if (listener.CopyProgress(done) == CopyAnswer::kCancel) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return OperationError::System(kCancelledCode);
  }
  std::atomic<bool> beeped{false};
};

// Two files copied, two refused, in two directories: several messages in order,
// a list of failures, both strips of counts and both bars.
void MakeTreeWithFailures(FakeFileSystem& fs) {
  const PackedStamp stamp = PackStamp(2020, 5, 17, 10, 30, 4);
  fs.AddDirectory(P("src"));
  fs.AddDirectory(P("src/sub"));
  fs.AddFile(P("src/one"), 3000, stamp);
  fs.AddFile(P("src/refused"), 10, stamp);
  fs.AddFile(P("src/sub/two"), 5000, stamp);
  fs.AddFile(P("src/sub/refused"), 10, stamp);
  fs.At(P("src/refused")).copyError = FakeFileSystem::kAccessDeniedCode;
  fs.At(P("src/sub/refused")).copyError = FakeFileSystem::kAccessDeniedCode;
}

// Everything a view keeps of a run, to compare two views.
auto Shown(const RecordingView& v) {
  return std::make_tuple(v.shown, v.okLeft, v.surveyStrip, v.copyCountsStrip, v.currentEntryStrip,
                         v.destinationStrip, v.messages, v.failureList, v.overallBar.minimum,
                         v.overallBar.maximum, v.overallBar.position, v.fileBarShown,
                         v.fileBar.maximum, v.fileBar.position, v.abortVisible, v.okVisible);
}

TEST(JobWindowRelay, TheViewEndsShowingWhatAViewToldDirectlyShows) {
  struct Case {
    const char* name;
    std::vector<NativeString> arguments;
    bool viewOpensAfterTheJob;  // as when the job is done before the toolkit is up
  };
  const std::vector<Case> cases = {
      {"at once", {P("src"), P("dst")}, false},
      {"after the job", {P("src"), P("dst")}, true},
      {"rejected arguments", {P("missing"), P("dst")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem straightFs;
    MakeTreeWithFailures(straightFs);
    RecordingView straight;
    const int straightStatus = RunCopyJob(straight, straightFs, c.arguments);

    WatchedFileSystem relayedFs;
    MakeTreeWithFailures(relayedFs);
    RecordingView relayed;
    JobWindowRelay relay;
    const int relayedStatus = RunCopyJobWhileViewOpens(relay, relayedFs, c.arguments, [&] {
      while (c.viewOpensAfterTheJob && !relayedFs.beeped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return OpenedView{&relayed};
    });

    EXPECT_EQ(relayedStatus, straightStatus);
    EXPECT_EQ(Shown(relayed), Shown(straight));
    EXPECT_EQ(relayedFs.log, straightFs.log);
  }
}

TEST(JobWindowRelay, AbortPressedInTheViewStopsTheJob) {
  WatchedFileSystem fs;
  const PackedStamp stamp = PackStamp(2020, 5, 17, 10, 30, 4);
  fs.AddDirectory(P("src"));
  fs.AddFile(P("src/big"), std::int64_t{100} << 20, stamp);
  fs.AddFile(P("src/later"), 10, stamp);
  RecordingView view;
  // Pressed once the copy of the large file shows.
  view.onEvents = [&] {
    if (view.fileBarShown) view.abortRequested = true;
  };
  JobWindowRelay relay;
  const int status =
      RunCopyJobWhileViewOpens(relay, fs, {P("src"), P("dst")}, [&] { return OpenedView{&view}; });
  EXPECT_EQ(status, 1);
  // The run waits neither for the copy nor for the device.
  EXPECT_EQ(view.Message(), P("fel: dst/big Operation cancelled, fel: dst Operation cancelled, "));
  EXPECT_FALSE(fs.Has(P("dst/later")));  // the pass stops after the entry
}

TEST(JobWindowRelay, TheBellAskedForByTheJobRingsOnTheViewsThread) {
  RecordingView view;
  JobWindowRelay relay;
  static std::thread::id ringingThread;
  static int rings = 0;
  // The job's file system stands in for the tone with the relay's bell.
  struct BellingFileSystem : FakeFileSystem {
    explicit BellingFileSystem(JobWindowRelay& relay) : relay(relay) {}
    void Beep(int, int) override { relay.RingBell(); }
    JobWindowRelay& relay;
  } bellingFs(relay);
  bellingFs.AddDirectory(P("src"));
  const int status = RunCopyJobWhileViewOpens(relay, bellingFs, {P("src"), P("dst")}, [&] {
    return OpenedView{&view, [] {
                        ringingThread = std::this_thread::get_id();
                        ++rings;
                      }};
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rings, 1);
  EXPECT_EQ(ringingThread, std::this_thread::get_id());
  EXPECT_EQ(view.Message(), P("ok: src dst"));
}

}  // namespace
