// What the tests of the Linux file-system layer share: the options of this
// run, files made and read without the layer under test, a fresh temporary
// directory per test, progress listeners, the copy and confinement fixtures,
// and the mounts and environment some tests set up for themselves.
//
// The tests form one program, run three times: with the work done ahead of the
// walk, with TERVIK_WORK_AHEAD=0 without it, and with TERVIK_WORK_AHEAD=waiting
// as on a file system whose every query waits (many of the pool's workers
// claiming slots of one batch); the answers must be the same.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/packed_stamp.h"
#include "platform/posix/file_system.h"
#include "platform/posix/support.h"

namespace posix_test {

// Whether this run works ahead of the walk: not when TERVIK_WORK_AHEAD is "0".
bool WorkAhead();

// Whether this run counts every status query as waiting, as on a network
// share: then small files are copied whole ahead, into named temporaries too.
bool EveryQueryWaits();

// The options every file system of this run is built with. Without "waiting",
// nothing counts as waiting: a busy test machine (a sanitized build, tests in
// parallel) can take a few hundred microseconds for a local query or a new
// directory, and what is done ahead must not depend on that here.
PosixFileSystem::Options RunOptions();

// A failure as the rows name it: the system's code, kNotRegularFile,
// kNameTaken, or 0.
inline constexpr int kNotRegularFile = -1;
inline constexpr int kNameTaken = -2;
int CodeOf(const OperationError& error);

// The packed form of the local date-time `local`.
PackedStamp PackStampOf(const std::tm& local);

// Removes everything below the open directory `directory`, however deep, with
// permissions restored on the way down.
void RemoveEntries(int directory);

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
std::string RandomBytes(std::size_t size, unsigned seed);
struct stat StatusOf(const std::string& path, bool follow = true);

// The data regions of the file at `path` as its file system maps them: each
// [start, end), holes between them.
using Regions = std::vector<std::pair<off_t, off_t>>;
Regions DataRegions(const std::string& path);

// The bytes of `path` in `region`.
std::string BytesIn(const std::string& path, std::pair<off_t, off_t> region);

// A file of `size` bytes that holds only `blocks` (offset, content): the rest is holes.
void WriteSparseFile(const std::string& path, off_t size,
                     const std::vector<std::pair<off_t, std::string>>& blocks);

// `copy` has the size of `original`, its holes where it has them, and its data.
void ExpectSameSparseFile(const std::string& original, const std::string& copy);

// A file of /sys that states a page and yields a few bytes, the same at every read.
std::string SysFileStatingAPage();

// Names in a directory, "." and ".." left out, seen without the layer under test.
std::set<std::string> NamesIn(const std::string& dir);

// The process's file creation mask, left as it is.
mode_t CurrentUmask();

// What this process's open descriptors name ("... (deleted)" for an unnamed file).
std::vector<std::string> OpenPaths();

// Where a file system without unnamed files gets small files copied ahead,
// below the destination root, while the file system object lives.
inline constexpr char kStagingPlace[] = ".tervik-staging.tmp";

// Whether `path` is the staging place or one of its directories, which the
// file system object holds open while it lives.
bool IsStagingDirectory(const std::string& path);

// The names in `dir` but the staging place.
std::set<std::string> NamesButStaging(const std::string& dir);

// OpenPaths but the staging place's directories.
std::vector<std::string> OpenPathsButStaging();

// Every entry of a listing by name, in order of arrival in `order`.
std::map<std::string, DirEntry> ListAll(PosixFileSystem& fs, const std::string& pattern,
                                        std::vector<std::string>* order = nullptr);

// The next entry of `listing` that is not a directory.
bool NextFile(DirectoryListing& listing, DirEntry& entry);

// Waits up to ten seconds for `done`; false when it never came.
template <typename Done>
bool AwaitUpTo10s(Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The output of the shell command `command`, and whether it succeeded.
bool RunCommand(const std::string& command, std::string& output);

// Where the destination may show a name before the content under it reaches
// the device, a copy carries a stand-in stamp of early 1980 until its batch is
// flushed, and stays writable for its owner until then (see
// platform/posix/durable_writes.h): its last-write time and permission bits
// are then the source's, or that stand-in with the owner's write bit added.
void ExpectSourceStampOrStandIn(const std::string& copy, const std::string& source);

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

class Listener : public CopyProgressListener {
 public:
  std::vector<std::int64_t> totals;
  std::size_t cancelAtCall = SIZE_MAX;  // answer kCancel at this call (1-based)
  CopyAnswer CopyProgress(std::int64_t total) override {
    totals.push_back(total);
    return totals.size() >= cancelAtCall ? CopyAnswer::kCancel : CopyAnswer::kContinue;
  }
};

// Rewrites the start of `path` when it hears of a copy's progress past its
// first bytes (or, `fromStart`, from the question before the first), at most
// `times` times: the copy then read part of the old content.
class Rewriter : public Listener {
 public:
  explicit Rewriter(std::string path, int times = 1, bool fromStart = false)
      : path_(std::move(path)), left_(times), fromStart_(fromStart) {}
  CopyAnswer CopyProgress(std::int64_t total) override;

 private:
  std::string path_;
  int left_;
  bool fromStart_;
};

// A fresh temporary directory per test, removed afterwards however deep it grew.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string At(const std::string& relative) const { return dir_ + "/" + relative; }

  std::string dir_;
  std::string mounted_;
};

// Copy rows run with the preferred calls and with the fallbacks (a named
// temporary file, a component walk below the root).
class CopyTest : public TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  PosixFileSystem::Options Options() const {
    PosixFileSystem::Options options = RunOptions();
    options.useOpenat2 = GetParam();
    options.useUnnamedTemporary = GetParam();
    return options;
  }
  // `place`: of the listed entry that `from` is, when it was listed beside.
  int Copy(PosixFileSystem& fs, const std::string& from, const std::string& to, Listener& listener,
           const ListingPlace& place = {}) {
    return CodeOf(fs.CopyWithProgress(fs.ToLongPath(from), fs.ToLongPath(to), listener, place));
  }
};

// Writes confined beneath the destination root "dst", with links in it to a
// directory "outside" and to a file there. Its tests are in the files of
// confinement, work ahead, names and durable writes; it is instantiated once,
// in fixture.cpp, for all of them.
class ConfinedTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    ASSERT_EQ(mkdir(At("dst").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("outside").c_str(), 0755), 0);
    WriteFile(At("outside/victim"), "precious", 0644);
    WriteFile(At("src"), "copied content", 0600);
    ASSERT_EQ(symlink(At("outside").c_str(), At("dst/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(At("outside/victim").c_str(), At("dst/filelink").c_str()), 0);
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(NamesIn(At("outside")), std::set<std::string>{"victim"});
    EXPECT_EQ(ReadFile(At("outside/victim")), "precious");
    EXPECT_EQ(StatusOf(At("outside/victim")).st_mode & 07777, 0644u);
    EXPECT_EQ(StatusOf(At("outside")).st_mode & 07777, 0755u);
  }
  // Everything the copy pass does below `root`, written as it writes the paths.
  void ExpectLinksNeverFollowed(PosixFileSystem& fs, const std::string& root) {
    Listener listener;
    const std::string dirlink = root + "/dirlink";
    EXPECT_FALSE(fs.IsExistingDirectory(dirlink));
    EXPECT_EQ(CodeOf(fs.MakeDirectory(dirlink)), EEXIST);
    fs.SetAttributes(dirlink, 0700u << kPermissionShift);
    EXPECT_FALSE(fs.IsExistingDirectory(dirlink + "/sub"));
    const int madeBelow = CodeOf(fs.MakeDirectory(dirlink + "/sub"));
    EXPECT_TRUE(madeBelow == ELOOP || madeBelow == ENOTDIR) << madeBelow;
    EXPECT_EQ(fs.ProbeFile(dirlink + "/victim").size, -1);
    fs.SetAttributes(dirlink + "/victim", 0600u << kPermissionShift);
    const int below = Copy(fs, At("src"), dirlink + "/victim", listener);
    EXPECT_TRUE(below == ELOOP || below == ENOTDIR) << below;
    EXPECT_NE(Copy(fs, At("src"), dirlink + "/new", listener), 0);
    ExpectOutsideUntouched();

    const std::string filelink = root + "/filelink";
    const FileStatus probed = fs.ProbeFile(filelink);
    EXPECT_EQ(probed.size, -1);
    EXPECT_EQ(probed.stamp, kNoStamp);
    EXPECT_FALSE(fs.IsExistingDirectory(filelink));
    fs.SetAttributes(filelink, 0600u << kPermissionShift);
    ASSERT_EQ(Copy(fs, At("src"), filelink, listener), 0);
    EXPECT_TRUE(S_ISREG(StatusOf(At("dst/filelink"), false).st_mode));
    EXPECT_EQ(ReadFile(At("dst/filelink")), "copied content");
    ExpectOutsideUntouched();

    // Real directories below the root work as ever.
    EXPECT_FALSE(fs.MakeDirectory(root + "/real").Failed());
    EXPECT_TRUE(fs.IsExistingDirectory(root + "/real"));
    fs.SetAttributes(root + "/real", 0750u << kPermissionShift);
    EXPECT_EQ(StatusOf(At("dst/real")).st_mode & 07777, 0750u);
    EXPECT_FALSE(fs.MakeDirectory(root + "/real/deeper").Failed());
    EXPECT_EQ(Copy(fs, At("src"), root + "/real/deeper/file", listener), 0);
    EXPECT_EQ(fs.ProbeFile(root + "/real/deeper/file").size, 14);
    EXPECT_EQ(ReadFile(At("dst/real/deeper/file")), "copied content");
    // Doubled separators and "." inside the path; a ".." never climbs.
    EXPECT_EQ(Copy(fs, At("src"), root + "/real//deeper/./other", listener), 0);
    EXPECT_EQ(ReadFile(At("dst/real/deeper/other")), "copied content");
    EXPECT_FALSE(fs.IsExistingDirectory(root + "/dirlink//sub"));
    EXPECT_NE(Copy(fs, At("src"), root + "/real/../escaped", listener), 0);
    EXPECT_EQ(NamesIn(At("dst")), (std::set<std::string>{"dirlink", "filelink", "real"}));
  }
};

// A directory that takes names differing in case for one, made at
// `mountPoint`: a case-folding tmpfs where the kernel has one, else exFAT on a
// loop device (exfat-fuse). Unmounted and let go of at the end.
class CaseInsensitiveMount {
 public:
  // Empty when the directory `root` below the mount point is ready, else why not.
  std::string Make(const std::string& mountPoint, const std::string& image, std::string& root);
  ~CaseInsensitiveMount();

 private:
  std::string mountPoint_;
  std::string device_;
  bool mounted_ = false;
};

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnvironment() { hadOld_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace posix_test
