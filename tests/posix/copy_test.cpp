// The atomic copy with progress and cancel: content, permission bits and
// stamps, replaced versions, temporaries of interrupted and running copies,
// sparse files and files of /proc and /sys, special sources, another file
// system and a full disk, and the owners root gives.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

TEST_P(CopyTest, CopiesContentPermissionsAndStampWithProgress) {
  PosixFileSystem fs(Options());
  const std::string content = RandomBytes(20 * 1024 * 1024 + 4321, 7);
  WriteFile(At("src"), content, 0640);
  const timespec times[2] = {{1600000000, 111111111}, {1650000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("src").c_str(), times, 0), 0);

  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("dst"), listener), 0);
  // Where it may carry a stand-in stamp until then, the run's flush gives
  // the copy its own.
  ExpectSourceStampOrStandIn(At("dst"), At("src"));
  FlushCounter flushed;
  ASSERT_FALSE(fs.FlushWrites(flushed).Failed());
  const struct stat copied = StatusOf(At("dst"));  // before reading it changes the access time
  EXPECT_TRUE(ReadFile(At("dst")) == content);
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1650000000);
  EXPECT_EQ(copied.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(copied.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"src", "dst"}));

  // Asked before the first byte, then told the running total.
  ASSERT_GE(listener.totals.size(), 2u);
  EXPECT_EQ(listener.totals.front(), 0);
  listener.totals.erase(listener.totals.begin());
  EXPECT_EQ(listener.totals.back(), static_cast<std::int64_t>(content.size()));
  if (listener.totals.size() == 1) {
    std::cout << "[ note ] the file system cloned the file in one step\n";
  } else {
    std::int64_t previous = 0;
    for (const std::int64_t total : listener.totals) {
      EXPECT_GT(total, previous);
      EXPECT_LE(total - previous, 8 * 1024 * 1024);
      previous = total;
    }
  }
}

TEST_P(CopyTest, EmptyFileTellsProgressOnce) {
  PosixFileSystem fs(Options());
  WriteFile(At("src"), "", 0600);
  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("dst"), listener), 0);
  EXPECT_EQ(listener.totals, std::vector<std::int64_t>{0});
  EXPECT_EQ(StatusOf(At("dst")).st_size, 0);
}

// Every permission pattern arrives whole, whatever the umask would take from a
// new file, special bits included, for new and replaced destinations alike.
TEST_P(CopyTest, PermissionBitsArriveWholeUnderAnyUmask) {
  const mode_t modes[] = {0644, 0666, 0777, 0600, 0444, 0400, 0000, 0751, 04755, 02750, 01777};
  const mode_t previous = umask(027);
  PosixFileSystem fs(Options());
  Listener listener;
  for (const mode_t mode : modes) {
    const std::string from = At("src-" + std::to_string(mode));
    WriteFile(from, "content");
    ASSERT_EQ(chmod(from.c_str(), mode), 0);
    for (const char* target : {"new-", "old-"}) {
      const std::string to = At(target + std::to_string(mode));
      if (target[0] == 'o') WriteFile(to, "older content", 0600);
      ASSERT_EQ(Copy(fs, from, to, listener), 0) << std::oct << mode;
    }
  }
  // A copy that waits for its stamp is made read-only with it.
  FlushCounter flushed;
  ASSERT_FALSE(fs.FlushWrites(flushed).Failed());
  for (const mode_t mode : modes) {
    for (const char* target : {"new-", "old-"}) {
      const std::string to = At(target + std::to_string(mode));
      EXPECT_EQ(StatusOf(to).st_mode & 07777, mode) << target << std::oct << mode;
    }
  }
  umask(previous);
}

TEST_P(CopyTest, ReplacesAnOlderDestination) {
  PosixFileSystem fs(Options());
  WriteFile(At("src"), "new content", 0644);
  WriteFile(At("dst"), "old, longer content than the new one", 0600);
  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("dst"), listener), 0);
  EXPECT_EQ(ReadFile(At("dst")), "new content");
  EXPECT_EQ(StatusOf(At("dst")).st_mode & 07777, 0644u);
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"src", "dst"}));
}

// Old versions are freed beside the copy, more of them than wait at once, large
// and small; a version with a second name lives on under it. None is still held
// once the file system object is gone.
TEST_P(CopyTest, ReplacedVersionsAreAllLetGoOf) {
  const std::string large(512 * 1024, 'L');
  {
    PosixFileSystem fs(Options());
    Listener listener;
    WriteFile(At("src"), "new content");
    for (int i = 0; i < 80; ++i) {
      const std::string to = At("dst-" + std::to_string(i));
      WriteFile(to, i == 0 ? large : "old content " + std::to_string(i));
      if (i == 1) {
        ASSERT_EQ(link(to.c_str(), At("second-name").c_str()), 0);
      }
      ASSERT_EQ(Copy(fs, At("src"), to, listener), 0) << i;
      EXPECT_EQ(ReadFile(to), "new content") << i;
    }
  }
  EXPECT_EQ(ReadFile(At("second-name")), "old content 1");
  for (const std::string& path : OpenPaths()) {
    EXPECT_EQ(path.find(dir_), std::string::npos) << "still open: " << path;
  }
}

TEST_P(CopyTest, RefusesAReadOnlyDestinationEvenForRoot) {
  PosixFileSystem fs(Options());
  WriteFile(At("src"), "new");
  WriteFile(At("dst"), "old", 0444);
  Listener listener;
  EXPECT_EQ(Copy(fs, At("src"), At("dst"), listener), EACCES);
  EXPECT_EQ(ReadFile(At("dst")), "old");
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"src", "dst"}));
}

TEST_P(CopyTest, CancelLeavesTheOldDestinationAndNoTemporary) {
  PosixFileSystem fs(Options());
  WriteFile(At("src"), RandomBytes(20 * 1024 * 1024, 3));
  WriteFile(At("dst"), "old");
  {
    // An Abort asked already: the answer before the first byte ends the copy.
    Listener listener;
    listener.cancelAtCall = 1;
    EXPECT_EQ(Copy(fs, At("src"), At("dst"), listener), ECANCELED);
    EXPECT_EQ(listener.totals, std::vector<std::int64_t>{0});
  }
  {
    Listener listener;
    listener.cancelAtCall = 2;  // after the first chunk
    EXPECT_EQ(Copy(fs, At("src"), At("dst"), listener), ECANCELED);
    EXPECT_EQ(listener.totals.size(), 2u);
  }
  {
    // A cancel answered at the very end still fails the copy: the calls are
    // before the first byte, at 8 and 16 MiB, and at the end.
    Listener listener;
    listener.cancelAtCall = 4;
    EXPECT_EQ(Copy(fs, At("src"), At("dst"), listener), ECANCELED);
  }
  EXPECT_EQ(ReadFile(At("dst")), "old");
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"src", "dst"}));
  {
    Listener listener;  // a new destination is not made either
    listener.cancelAtCall = 1;
    EXPECT_EQ(Copy(fs, At("src"), At("new"), listener), ECANCELED);
  }
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"src", "dst"}));
}

TEST_P(CopyTest, SourceWrittenToDuringTheCopyFailsBusy) {
  PosixFileSystem fs(Options());
  WriteFile(At("dst"), "old");
  // Rewritten in place after the first chunk: the copy would be half old, half
  // new. So would a sparse file after its first data. An empty file, read to
  // its end, is written to as its copy starts.
  WriteFile(At("dense"), RandomBytes(20 * 1024 * 1024, 9));
  WriteSparseFile(At("sparse"), off_t{1} << 30,
                  {{0, RandomBytes(4096, 1)}, {off_t{1} << 29, RandomBytes(4096, 2)}});
  WriteFile(At("empty"), "");
  for (const char* source : {"dense", "sparse", "empty"}) {
    Rewriter rewriter(At(source), 1, std::string(source) == "empty");
    EXPECT_EQ(Copy(fs, At(source), At("dst"), rewriter), EBUSY) << source;
    EXPECT_EQ(ReadFile(At("dst")), "old") << source;
  }
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"dense", "sparse", "empty", "dst"}));
}

// Files of /proc and /sys state a size (0, or a page) that is not what reading
// them yields; reached through a link, they are copied whole, as they read.
TEST_P(CopyTest, FilesYieldingOtherThanTheirSizeAreCopiedToTheirEnd) {
  const std::string sysFile = SysFileStatingAPage();
  if (sysFile.empty()) GTEST_SKIP() << "no file of /sys here states a page and yields less";
  // /proc/kallsyms yields a few MiB: more than one buffer and one step.
  for (const char* path : {"/proc/version", "/proc/kallsyms"}) {
    if (access(path, R_OK) != 0) GTEST_SKIP() << path << " cannot be read here";
  }
  PosixFileSystem fs(Options());
  for (const std::string& target :
       {std::string("/proc/version"), std::string("/proc/kallsyms"), sysFile}) {
    // Each one its own copy: a file of /proc is read-only, and so is its copy.
    const std::string name = target.substr(target.rfind('/') + 1);
    ASSERT_EQ(symlink(target.c_str(), At(name).c_str()), 0);
    Listener listener;
    ASSERT_EQ(Copy(fs, At(name), At(name + "-copy"), listener), 0) << target;
    const std::string content = ReadFile(target);
    ASSERT_FALSE(content.empty()) << target;
    EXPECT_TRUE(ReadFile(At(name + "-copy")) == content)
        << target << ": " << StatusOf(At(name + "-copy")).st_size << " bytes, read "
        << content.size();
    EXPECT_EQ(listener.totals.back(), static_cast<std::int64_t>(content.size())) << target;
  }
}

// A sparse file arrives with its size, its data and its holes: the destination
// takes no more space than the source. The listener counts the holes as
// copied and hears of at most 8 MiB of data at a time.
TEST_P(CopyTest, SparseFilesKeepTheirHoles) {
  constexpr off_t kMiB = 1 << 20;
  const std::string block = RandomBytes(4096, 21);
  struct Case {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::string>> blocks;
  };
  const Case cases[] = {
      {"start, middle and end",
       4096 * kMiB,
       {{0, block}, {2048 * kMiB, RandomBytes(4096, 22)}, {4096 * kMiB - 4096, block}}},
      {"a long region, then a hole to the end",
       1024 * kMiB,
       {{100 * kMiB, RandomBytes(20 * kMiB + 4096, 23)}}},
      {"all hole", 1024 * kMiB, {}},
      {"a hole, then data to the end", 64 * kMiB, {{64 * kMiB - 5000, RandomBytes(5000, 24)}}},
  };
  PosixFileSystem fs(Options());
  for (const Case& c : cases) {
    WriteSparseFile(At("src"), c.size, c.blocks);
    const struct stat source = StatusOf(At("src"));
    if (source.st_blocks * 512 >= source.st_size) {
      GTEST_SKIP() << "the file system of " << dir_ << " keeps no holes";
    }
    Listener listener;
    ASSERT_EQ(Copy(fs, At("src"), At("dst"), listener), 0) << c.name;
    ExpectSameSparseFile(At("src"), At("dst"));
    // The holes stay: ext4 may give a region written while write-back runs a
    // block or two more than the source has, never the holes' gigabytes.
    constexpr blkcnt_t kSlackBlocks = 64 * 1024 / 512;
    EXPECT_LE(StatusOf(At("dst")).st_blocks, source.st_blocks + kSlackBlocks) << c.name;

    ASSERT_GE(listener.totals.size(), 2u) << c.name;
    EXPECT_EQ(listener.totals.front(), 0) << c.name;
    EXPECT_EQ(listener.totals.back(), c.size) << c.name;
    const Regions regions = DataRegions(At("src"));
    for (std::size_t i = 1; i < listener.totals.size(); ++i) {
      const off_t from = listener.totals[i - 1];
      const off_t to = listener.totals[i];
      EXPECT_GT(to, from) << c.name;
      off_t data = 0;
      for (const auto& [start, end] : regions) {
        data += std::max<off_t>(0, std::min(end, to) - std::max(start, from));
      }
      EXPECT_LE(data, 8 * kMiB) << c.name << ": told at " << from << " and " << to;
    }
  }
}

TEST_P(CopyTest, TemporaryOfAnInterruptedRunIsTakenOverByTheNextCopy) {
  PosixFileSystem fs(Options());
  WriteFile(At("src"), RandomBytes(20 * 1024 * 1024, 11));
  WriteFile(At("dst"), "old");
  // A run that dies in the middle of the copy.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies once bytes were copied, not at the question before the first.
    class Dies : public CopyProgressListener {
      CopyAnswer CopyProgress(std::int64_t total) override {
        if (total > 0) _exit(0);
        return CopyAnswer::kContinue;
      }
    } dies;
    fs.CopyWithProgress(At("src"), At("dst"), dies);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(At("dst")), "old");
  const std::size_t left = NamesIn(dir_).size() - 2;  // a named temporary, if any
  EXPECT_EQ(left, GetParam() ? 0u : 1u);

  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("dst"), listener), 0);
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"src", "dst"}));
}

// Two runs copying the same file at once: neither takes over the other's
// temporary, so each puts only its own complete copy in place.
TEST_P(CopyTest, TemporaryOfARunningCopyIsLeftToIt) {
  PosixFileSystem fs(Options());
  const std::string content = RandomBytes(20 * 1024 * 1024, 13);
  WriteFile(At("src"), content);
  WriteFile(At("dst"), "old");
  int paused[2], resume[2];
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(resume), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stops after the first chunk until the parent has made its own copy.
    class Pauses : public CopyProgressListener {
     public:
      Pauses(int tell, int wait) : tell_(tell), wait_(wait) {}
      CopyAnswer CopyProgress(std::int64_t total) override {
        if (!told_ && total > 0) {
          told_ = true;
          char byte = 1;
          if (write(tell_, &byte, 1) != 1 || read(wait_, &byte, 1) != 1) _exit(2);
        }
        return CopyAnswer::kContinue;
      }

     private:
      int tell_, wait_;
      bool told_ = false;
    } pauses(paused[1], resume[0]);
    PosixFileSystem childFs(Options());
    _exit(childFs.CopyWithProgress(At("src"), At("dst"), pauses).Failed() ? 1 : 0);
  }
  char byte = 0;
  ASSERT_EQ(read(paused[0], &byte, 1), 1);
  const std::set<std::string> whileRunning = NamesIn(dir_);

  Listener listener;
  EXPECT_EQ(Copy(fs, At("src"), At("dst"), listener), 0);
  EXPECT_TRUE(ReadFile(At("dst")) == content);
  // The running copy's temporary (named only in the fallback) is still there.
  for (const std::string& name : whileRunning) EXPECT_EQ(NamesIn(dir_).count(name), 1u) << name;

  ASSERT_EQ(write(resume[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ReadFile(At("dst")) == content);
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"src", "dst"}));
  for (int fd : {paused[0], paused[1], resume[0], resume[1]}) close(fd);
}

TEST_P(CopyTest, SpecialAndMissingSourcesFailWithoutMakingAnything) {
  PosixFileSystem fs(Options());
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = At("sock");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);

  Listener listener;
  // A FIFO with no writer would block a plain open or read for ever.
  EXPECT_EQ(Copy(fs, At("fifo"), At("out1"), listener), kNotRegularFile);
  EXPECT_EQ(Copy(fs, At("sock"), At("out2"), listener), kNotRegularFile);
  EXPECT_EQ(Copy(fs, "/dev/null", At("out3"), listener), kNotRegularFile);
  EXPECT_EQ(Copy(fs, At("missing"), At("out4"), listener), ENOENT);
  WriteFile(At("src"), "x");
  EXPECT_EQ(Copy(fs, At("src"), At("nodir/out5"), listener), ENOENT);
  EXPECT_EQ(NamesIn(dir_), (std::set<std::string>{"fifo", "sock", "src"}));
  EXPECT_TRUE(listener.totals.empty());
  EXPECT_EQ(fs.ErrorText(OperationError::NotRegularFile()), "Not a regular file");
}

// Into another file system (a small tmpfs): the content goes by read and write
// there, and a full disk fails the copy without a partial file.
TEST_P(CopyTest, OtherFileSystemCopiesWholeAndDiskFullFailsWithNoSpace) {
  ASSERT_EQ(mkdir(At("small").c_str(), 0755), 0);
  if (mount("tervik-test", At("small").c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  mounted_ = At("small");
  PosixFileSystem fs(Options());
  const std::string content = RandomBytes(18 * 1024 * 1024 + 17, 5);
  WriteFile(At("src"), content, 0604);
  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("small/first"), listener), 0);
  EXPECT_TRUE(ReadFile(At("small/first")) == content);
  EXPECT_EQ(StatusOf(At("small/first")).st_mode & 07777, 0604u);
  ASSERT_GE(listener.totals.size(), 3u);
  EXPECT_EQ(listener.totals.back(), static_cast<std::int64_t>(content.size()));

  WriteFile(At("small/second"), "old");
  EXPECT_EQ(Copy(fs, At("src"), At("small/second"), listener), ENOSPC);
  EXPECT_EQ(ReadFile(At("small/second")), "old");
  EXPECT_EQ(NamesIn(At("small")), (std::set<std::string>{"first", "second"}));
}

// Run by root, a copy and a directory made carry their sources' owner and
// group, also into a directory that hands its own group down, and the set-user
// and set-group bits survive the change of owner.
TEST_P(CopyTest, RootGivesCopiesTheSourcesOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  PosixFileSystem fs(Options());
  WriteFile(At("src"), "owned");
  ASSERT_EQ(chown(At("src").c_str(), 4321, 8765), 0);
  ASSERT_EQ(chmod(At("src").c_str(), 06755), 0);
  ASSERT_EQ(mkdir(At("srcdir").c_str(), 0755), 0);
  ASSERT_EQ(chown(At("srcdir").c_str(), 4322, 8766), 0);
  ASSERT_EQ(mkdir(At("dstdir").c_str(), 0755), 0);
  fs.ConfineWritesBeneath(At("dstdir"));
  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("dstdir/copy"), listener), 0);
  ASSERT_FALSE(fs.MakeDirectory(At("dstdir/made")).Failed());
  fs.CopyOwnership(At("srcdir"), At("dstdir/made"));
  const struct stat copy = StatusOf(At("dstdir/copy"));
  EXPECT_EQ(copy.st_uid, 4321u);
  EXPECT_EQ(copy.st_gid, 8765u);
  EXPECT_EQ(copy.st_mode & 07777, 06755u);
  const struct stat made = StatusOf(At("dstdir/made"));
  EXPECT_EQ(made.st_uid, 4322u);
  EXPECT_EQ(made.st_gid, 8766u);

  // A directory that hands its group down still gets the source's group.
  ASSERT_EQ(mkdir(At("dstdir/handing").c_str(), 0755), 0);
  ASSERT_EQ(chown(At("dstdir/handing").c_str(), 0, 8800), 0);
  ASSERT_EQ(chmod(At("dstdir/handing").c_str(), 02755), 0);
  WriteFile(At("rootfile"), "root's");
  ASSERT_EQ(chown(At("rootfile").c_str(), 0, 0), 0);
  ASSERT_EQ(Copy(fs, At("rootfile"), At("dstdir/handing/copy"), listener), 0);
  EXPECT_EQ(StatusOf(At("dstdir/handing/copy")).st_gid, 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, CopyTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Preferred" : "Fallback"; });

}  // namespace
}  // namespace posix_test
