// Existence and identity, making directories, their permission bits, modes and
// owners, the modes of closed directories held open while the walk fills them
// (also after a killed run), and the probe of a file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

using QueryTest = TempDirTest;

TEST_F(QueryTest, ExistenceRows) {
  PosixFileSystem fs(RunOptions());
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  WriteFile(At("file"), "x");
  ASSERT_EQ(symlink("dir", At("dirlink").c_str()), 0);
  ASSERT_EQ(symlink("file", At("filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", At("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", At("loop").c_str()), 0);
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    bool file, directory;
  };
  const Row rows[] = {
      {At("dir"), false, true},
      {At("dir/"), false, true},
      {At("file"), true, false},
      {At("missing"), false, false},
      {At("file/below"), false, false},
      {At("missing/below"), false, false},
      {At("dirlink"), false, true},
      {At("filelink"), true, false},
      {At("dangling"), false, false},
      {At("loop"), false, false},
      {At("fifo"), true, false},
      // A name longer than any file system allows: not a missing or malformed
      // path, so the directory test answers true and making it is not tried.
      {At(std::string(300, 'n')), false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(fs.IsExistingFile(row.path), row.file) << row.path;
    EXPECT_EQ(fs.IsExistingDirectory(row.path), row.directory) << row.path;
  }
  EXPECT_FALSE(fs.IdentityOf(At("missing")).Known());
  EXPECT_EQ(fs.IdentityOf(At("dirlink")), fs.IdentityOf(At("dir")));
  EXPECT_NE(fs.IdentityOf(At("file")), fs.IdentityOf(At("dir")));
}

TEST_F(QueryTest, MakeDirectoryPathMakesEveryMissingLevel) {
  PosixFileSystem fs(RunOptions());
  ASSERT_EQ(mkdir(At("a").c_str(), 0755), 0);
  EXPECT_EQ(CodeOf(fs.MakeDirectoryPath(At("a/b/c/d"))), 0);
  EXPECT_TRUE(fs.IsExistingDirectory(At("a/b/c/d")));
  EXPECT_EQ(CodeOf(fs.MakeDirectoryPath(At("a/b/c/d"))), 0);  // all present
  EXPECT_EQ(CodeOf(fs.MakeDirectoryPath(At("a//x/./y/"))), 0);
  EXPECT_TRUE(fs.IsExistingDirectory(At("a/x/y")));
  WriteFile(At("file"), "");
  // Each failure gives its reason.
  EXPECT_EQ(CodeOf(fs.MakeDirectoryPath(At("file/sub"))), ENOTDIR);
  EXPECT_EQ(CodeOf(fs.MakeDirectoryPath(At("file"))), ENOTDIR);

  EXPECT_EQ(CodeOf(fs.MakeDirectory(At("one"))), 0);
  EXPECT_EQ(CodeOf(fs.MakeDirectory(At("one"))), EEXIST);
  EXPECT_EQ(CodeOf(fs.MakeDirectory(At("two/three"))), ENOENT);  // no ancestors
}

TEST_F(QueryTest, SetAttributesAppliesThePermissionBits) {
  PosixFileSystem fs(RunOptions());
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  WriteFile(At("file"), "", 0644);
  fs.SetAttributes(At("dir"), (0710u << kPermissionShift) | kAttributeDirectory);
  fs.SetAttributes(At("file"), (0400u << kPermissionShift) | kAttributeReadOnly);
  EXPECT_EQ(StatusOf(At("dir")).st_mode & 07777, 0710u);
  EXPECT_EQ(StatusOf(At("file")).st_mode & 07777, 0400u);
  EXPECT_EQ(CodeOf(fs.SetAttributes(At("missing"), 0777u << kPermissionShift)), ENOENT);
}

// A directory the copy pass makes ends with its source's mode and, where the
// run may set owners, its owner: whether it got them when made or not, also
// below a directory that hands down its group.
TEST_F(QueryTest, DirectoriesMadeGetTheirSourcesModeAndOwner) {
  struct Row {
    const char* name;
    mode_t mode;
    uid_t owner;  // applied only where the run may set owners
    bool inHandingDownParent;
  };
  const uid_t self = geteuid();
  const Row rows[] = {
      {"as made", 0777 & ~CurrentUmask(), self, false},
      {"closed to others", 0700, self, false},
      {"group writable", 0775, self, false},
      {"hands down its group", 02755, self, false},
      {"below one handing down", 0755, self, true},
      {"another owner", 0755, 65534, false},
  };
  ASSERT_EQ(mkdir(At("dst").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("dst/handing").c_str(), 02775), 0);
  ASSERT_EQ(chmod(At("dst/handing").c_str(), 02775), 0);
  PosixFileSystem fs(RunOptions());
  fs.ConfineWritesBeneath(At("dst"));
  for (const Row& row : rows) {
    const std::string source = At(std::string("src-") + row.name);
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(chmod(source.c_str(), row.mode), 0);
    const bool owners = self == 0;
    if (owners) {
      ASSERT_EQ(chown(source.c_str(), row.owner, getegid()), 0);
    }
    const std::string made = At(row.inHandingDownParent ? "dst/handing/" : "dst/") + row.name;
    ASSERT_FALSE(fs.MakeDirectory(made).Failed()) << row.name;
    fs.CopyOwnership(source, made);
    fs.SetAttributes(
        made, (static_cast<std::uint32_t>(row.mode) << kPermissionShift) | kAttributeDirectory);
    EXPECT_EQ(StatusOf(made).st_mode & 07777, row.mode) << row.name;
    if (owners) {
      EXPECT_EQ(StatusOf(made).st_uid, row.owner) << row.name;
      EXPECT_EQ(StatusOf(made).st_gid, getegid()) << row.name;
    }
  }
}

// A source directory its owner cannot write into (0555, 0500) is still filled at
// the destination by a user without root's override, and gets its mode in the end.
TEST_F(QueryTest, ClosedDirectoryModesWaitUntilTheDirectoriesAreFilled) {
  constexpr uid_t kNobody = 65534;
  WriteFile(At("src"), "content", 0644);
  ASSERT_EQ(mkdir(At("dst").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(At("dst").c_str(), kNobody, kNobody), 0);
  }
  // The steps as the copy pass takes them; the number of the first that fails.
  const auto fill = [&]() -> int {
    PosixFileSystem fs(RunOptions());
    fs.ConfineWritesBeneath(At("dst"));
    Listener listener;
    if (fs.MakeDirectory(At("dst/closed")).Failed()) return 1;
    fs.SetAttributes(At("dst/closed"), (0555u << kPermissionShift) | kAttributeDirectory);
    if (fs.CopyWithProgress(At("src"), At("dst/closed/file"), listener).Failed()) return 2;
    if (fs.MakeDirectory(At("dst/closed/inner")).Failed()) return 3;
    fs.SetAttributes(At("dst/closed/inner"), (0500u << kPermissionShift) | kAttributeDirectory);
    if (fs.CopyWithProgress(At("src"), At("dst/closed/inner/file"), listener).Failed()) {
      return 4;
    }
    return 0;
  };
  int failedStep = 0;
  if (root) {
    // The user whom the modes bind: an unprivileged one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
      _exit(fill());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot become an unprivileged user";
    failedStep = WEXITSTATUS(status);
  } else {
    failedStep = fill();
  }
  EXPECT_EQ(failedStep, 0);
  EXPECT_EQ(StatusOf(At("dst/closed")).st_mode & 07777, 0555u);
  EXPECT_EQ(StatusOf(At("dst/closed/inner")).st_mode & 07777, 0500u);
  EXPECT_EQ(ReadFile(At("dst/closed/inner/file")), "content");
}

// Runs `steps` in a child process as an unprivileged user (when this test runs
// as root; as itself otherwise) and gives its exit status; kCannotBecome when
// the system refuses the user. A step may end the child with _exit, leaving
// its file system object as a killed run would.
constexpr uid_t kUnprivileged = 65534;
constexpr int kCannotBecome = 100;
int RunUnprivileged(const std::function<int()>& steps) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (geteuid() == 0 && (setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0)) {
      _exit(kCannotBecome);
    }
    _exit(steps());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Existing destination directories that their owner cannot write into are
// opened for a copy or a directory made and closed again once the walk has left
// them. A run that ends before its time leaves a record at the root, and the
// next run gives back the modes of the directories that are still as that run
// left them; directories no run opened keep their own modes.
TEST_F(QueryTest, ClosedDirectoriesOpenedForWritesGetTheirModesBackAlsoAfterAKilledRun) {
  WriteFile(At("src"), "content", 0644);
  ASSERT_EQ(mkdir(At("srcdir").c_str(), 0755), 0);
  // Enough files that, with work ahead, some are copied ahead into the
  // directory once the walk has opened it.
  constexpr int kListed = 40;
  for (int i = 0; i < kListed; ++i) {
    WriteFile(At("srcdir/f" + std::to_string(i)), "listed " + std::to_string(i), 0644);
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const char* directory : {"dst", "dst/closed", "dst/closed/inner", "dst/kept"}) {
    ASSERT_EQ(mkdir(At(directory).c_str(), 0755), 0);
  }
  const std::string record = At("dst/.tervik-held-modes.tmp");
  const auto modeOf = [&](const char* path) { return StatusOf(At(path)).st_mode & 07777; };
  const auto present = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  if (geteuid() == 0) {
    for (const char* directory : {"dst", "dst/closed", "dst/closed/inner", "dst/kept"}) {
      ASSERT_EQ(chown(At(directory).c_str(), kUnprivileged, kUnprivileged), 0);
    }
  }
  ASSERT_EQ(chmod(At("dst/closed/inner").c_str(), 0555), 0);
  ASSERT_EQ(chmod(At("dst/closed").c_str(), 0555), 0);
  ASSERT_EQ(chmod(At("dst/kept").c_str(), 0700), 0);
  constexpr std::uint32_t kClosedDirectory = (0555u << kPermissionShift) | kAttributeDirectory;

  // A whole run; the number of the first step that fails.
  const int whole = RunUnprivileged([&]() -> int {
    PosixFileSystem fs(RunOptions());
    fs.ConfineWritesBeneath(At("dst"));
    Listener listener;
    auto listing = fs.ListEntriesBeside(At("srcdir"), At("dst/closed"));
    if (!listing) return 1;
    DirEntry entry;
    while (listing->Next(entry)) {
      if (entry.name == "." || entry.name == "..") continue;
      const std::string destination = At("dst/closed/" + entry.name);
      if (fs.ProbeFile(destination, entry.place).size >= 0 ||
          fs.CopyWithProgress(At("srcdir/" + entry.name), destination, listener, entry.place)
              .Failed()) {
        return 2;
      }
    }
    if (fs.CopyWithProgress(At("src"), At("dst/closed/f"), listener).Failed()) return 2;
    // Open for the walk's stay, and recorded before it was opened.
    if (modeOf("dst/closed") != 0755 || !present(record)) return 3;
    if (fs.MakeDirectory(At("dst/closed/inner/made")).Failed()) return 4;
    listing.reset();
    if (modeOf("dst/closed") != 0555 || modeOf("dst/closed/inner") != 0555) return 5;
    if (present(record)) return 6;
    // One the run made with a mode that keeps its owner out gets it as soon as
    // the walk has left it, long before the run ends.
    if (fs.MakeDirectory(At("dst/early")).Failed()) return 7;
    fs.SetAttributes(At("dst/early"), kClosedDirectory);
    listing = fs.ListEntriesBeside(At("srcdir"), At("dst/early"));
    if (!listing || fs.CopyWithProgress(At("src"), At("dst/early/f"), listener).Failed()) return 8;
    if (modeOf("dst/early") != 0755 || !present(record)) return 9;
    listing.reset();
    if (modeOf("dst/early") != 0555 || present(record)) return 10;
    return 0;
  });
  if (whole == kCannotBecome) GTEST_SKIP() << "cannot become an unprivileged user";
  EXPECT_EQ(whole, 0);
  EXPECT_EQ(ReadFile(At("dst/closed/f")), "content");
  for (int i = 0; i < kListed; ++i) {
    EXPECT_EQ(ReadFile(At("dst/closed/f" + std::to_string(i))), "listed " + std::to_string(i));
  }
  EXPECT_EQ(modeOf("dst/closed/inner"), 0555u);
  EXPECT_TRUE(S_ISDIR(StatusOf(At("dst/closed/inner/made")).st_mode));

  // A run killed while it holds directories: one it made 0555, one it made
  // 0555 whose mode the user changes afterwards, and an existing one it opened.
  const int killed = RunUnprivileged([&]() -> int {
    auto* fs = new PosixFileSystem(RunOptions());
    fs->ConfineWritesBeneath(At("dst"));
    Listener listener;
    for (const char* made : {"dst/made", "dst/changed"}) {
      if (fs->MakeDirectory(At(made)).Failed()) return 1;
      fs->SetAttributes(At(made), kClosedDirectory);
    }
    if (fs->CopyWithProgress(At("src"), At("dst/closed/g"), listener).Failed()) return 2;
    // One the walk has left before the kill is no longer named in the record.
    if (fs->MakeDirectory(At("dst/left")).Failed()) return 3;
    fs->SetAttributes(At("dst/left"), kClosedDirectory);
    fs->ListEntriesBeside(At("srcdir"), At("dst/left")).reset();
    // Many left below one still held: the record is written anew with the
    // ones held, which stay named in it.
    if (fs->MakeDirectory(At("dst/many")).Failed()) return 4;
    fs->SetAttributes(At("dst/many"), kClosedDirectory);
    for (int i = 0; i < 100; ++i) {
      const std::string child = At("dst/many/" + std::to_string(i));
      if (fs->MakeDirectory(child).Failed()) return 5;
      fs->SetAttributes(child, kClosedDirectory);
      fs->ListEntriesBeside(At("srcdir"), child).reset();
    }
    _exit(0);
  });
  EXPECT_EQ(killed, 0);
  EXPECT_EQ(modeOf("dst/made"), 0755u);
  EXPECT_EQ(modeOf("dst/closed"), 0755u);
  ASSERT_TRUE(present(record));
  // Never written anew, its 105 entries would take some 5000 bytes.
  EXPECT_LT(StatusOf(record).st_size, 4000);
  EXPECT_EQ(modeOf("dst/many"), 0755u);
  EXPECT_EQ(modeOf("dst/many/99"), 0555u);
  EXPECT_EQ(modeOf("dst/left"), 0555u);
  ASSERT_EQ(chmod(At("dst/changed").c_str(), 0750), 0);
  // Given the very mode a run would have held it at, by someone else: no run
  // holds it open, so it stays.
  ASSERT_EQ(chmod(At("dst/left").c_str(), 0755), 0);
  // An entry that names a directory no run opened (another inode) is passed over.
  {
    std::ofstream out(record, std::ios::binary | std::ios::app);
    const std::string planted = "held 755 700 " +
                                std::to_string(StatusOf(At("dst/kept")).st_ino + 1) +
                                " 0 0" + std::string(1, '\0') + "kept" + std::string(1, '\0');
    out << planted;
  }

  const auto aRun = [&]() -> int {
    PosixFileSystem fs(RunOptions());
    fs.ConfineWritesBeneath(At("dst"));
    return 0;
  };
  // While the record is locked, a run that wrote it is still going: nothing
  // of it is taken over.
  {
    const UniqueFd locked(open(record.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(locked.Valid());
    ASSERT_EQ(flock(locked.Get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(RunUnprivileged(aRun), 0);
    EXPECT_EQ(modeOf("dst/made"), 0755u);
    EXPECT_TRUE(present(record));
  }
  EXPECT_EQ(RunUnprivileged(aRun), 0);
  EXPECT_EQ(modeOf("dst/made"), 0555u);
  EXPECT_EQ(modeOf("dst/closed"), 0555u);
  EXPECT_EQ(modeOf("dst/changed"), 0750u);
  EXPECT_EQ(modeOf("dst/left"), 0755u);
  EXPECT_EQ(modeOf("dst/many"), 0555u);
  EXPECT_EQ(modeOf("dst/kept"), 0700u);
  EXPECT_FALSE(present(record));
  EXPECT_EQ(ReadFile(At("dst/closed/g")), "content");
}

TEST_F(QueryTest, ProbeFileGivesStampAndSizeOfFilesOnly) {
  PosixFileSystem fs(RunOptions());
  WriteFile(At("file"), std::string(1025, 'x'));
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", At("link").c_str()), 0);
  const FileStatus file = fs.ProbeFile(At("file"));
  EXPECT_EQ(file.size, 1025);
  EXPECT_EQ(file.stamp, StampOf(StatusOf(At("file")).st_mtime));
  EXPECT_NE(file.stamp, kNoStamp);
  EXPECT_EQ(fs.ProbeFile(At("link")).size, 1025);  // followed outside a confined root
  EXPECT_EQ(fs.ProbeFile(At("dir")).size, -1);
  EXPECT_EQ(fs.ProbeFile(At("dir")).stamp, kNoStamp);
  EXPECT_EQ(fs.ProbeFile(At("missing")).size, -1);
}

}  // namespace
}  // namespace posix_test
