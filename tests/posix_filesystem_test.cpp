// The Linux file-system layer on real directories: listings and their attribute
// words, packed stamps, the existence tests, making directories, permissions, the
// atomic copy with progress and cancel, writes confined beneath the destination
// root, paths longer than PATH_MAX, error texts and the tone's fallback. Run
// three times: with the work done ahead of the walk, with TERVIK_WORK_AHEAD=0
// without it, and with TERVIK_WORK_AHEAD=waiting as on a file system whose
// every query waits (the joiners claiming slots too); the answers must be the same.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/packed_stamp.h"
#include "platform/posix/file_system.h"
#include "platform/posix/settled_names.h"
#include "platform/posix/support.h"
#include "platform/posix/surveyed_entries.h"

namespace {

// Whether this run works ahead of the walk: not when TERVIK_WORK_AHEAD is "0".
bool WorkAhead() {
  const char* value = std::getenv("TERVIK_WORK_AHEAD");
  return value == nullptr || std::string(value) != "0";
}

// Whether this run counts every status query as waiting, as on a network
// share: then small files are copied whole ahead, into named temporaries too.
bool EveryQueryWaits() {
  const char* value = std::getenv("TERVIK_WORK_AHEAD");
  return value != nullptr && std::string(value) == "waiting";
}

// The options every file system of this run is built with. Without "waiting",
// nothing counts as waiting: a busy test machine (a sanitized build, tests in
// parallel) can take a few hundred microseconds for a local query or a new
// directory, and what is done ahead must not depend on that here.
PosixFileSystem::Options RunOptions() {
  PosixFileSystem::Options options;
  options.workAhead = WorkAhead();
  const auto limit = EveryQueryWaits() ? std::chrono::microseconds(0) : std::chrono::hours(1);
  options.waitingQuery = limit;
  options.waitingDirectoryMade = limit;
  options.stagingFrom = limit;
  return options;
}

// A failure as the rows name it: the system's code, kNotRegularFile,
// kNameTaken, or 0.
constexpr int kNotRegularFile = -1;
constexpr int kNameTaken = -2;
int CodeOf(const OperationError& error) {
  return error.notRegularFile ? kNotRegularFile : error.nameTaken ? kNameTaken : error.systemCode;
}

// The packed form of the local date-time `local`.
PackedStamp PackStampOf(const std::tm& local) {
  return PackStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec);
}

// Removes everything below the open directory `directory`, however deep, with
// permissions restored on the way down.
void RemoveEntries(int directory) {
  for (bool removedSome = true; removedSome;) {
    removedSome = false;
    DIR* listing = fdopendir(dup(directory));
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (unlinkat(directory, name.c_str(), 0) != 0) {
        const int sub = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub < 0) continue;
        fchmod(sub, 0700);
        RemoveEntries(sub);
        close(sub);
        unlinkat(directory, name.c_str(), AT_REMOVEDIR);
      }
      removedSome = true;
    }
    closedir(listing);
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

struct stat StatusOf(const std::string& path, bool follow = true) {
  struct stat status {};
  (follow ? stat : lstat)(path.c_str(), &status);
  return status;
}

// The data regions of the file at `path` as its file system maps them: each
// [start, end), holes between them.
using Regions = std::vector<std::pair<off_t, off_t>>;
Regions DataRegions(const std::string& path) {
  Regions regions;
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (off_t at = 0;;) {
    const off_t data = lseek(file.Get(), at, SEEK_DATA);
    if (data < 0) break;
    at = lseek(file.Get(), data, SEEK_HOLE);
    regions.emplace_back(data, at);
  }
  return regions;
}

// The bytes of `path` in `region`.
std::string BytesIn(const std::string& path, std::pair<off_t, off_t> region) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes(static_cast<std::size_t>(region.second - region.first), '\0');
  EXPECT_EQ(pread(file.Get(), bytes.data(), bytes.size(), region.first),
            static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// A file of `size` bytes that holds only `blocks` (offset, content): the rest is holes.
void WriteSparseFile(const std::string& path, off_t size,
                     const std::vector<std::pair<off_t, std::string>>& blocks) {
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_EQ(ftruncate(file.Get(), size), 0);
  for (const auto& [offset, content] : blocks) {
    ASSERT_EQ(pwrite(file.Get(), content.data(), content.size(), offset),
              static_cast<ssize_t>(content.size()));
  }
}

// `copy` has the size of `original`, its holes where it has them, and its data.
void ExpectSameSparseFile(const std::string& original, const std::string& copy) {
  EXPECT_EQ(StatusOf(copy).st_size, StatusOf(original).st_size) << copy;
  const Regions regions = DataRegions(original);
  ASSERT_EQ(DataRegions(copy), regions) << copy;
  for (const auto& region : regions) {
    EXPECT_TRUE(BytesIn(copy, region) == BytesIn(original, region))
        << copy << " at " << region.first;
  }
}

// A file of /sys that states a page and yields a few bytes, the same at every read.
std::string SysFileStatingAPage() {
  for (const char* path : {"/sys/devices/system/cpu/possible", "/sys/class/net/lo/mtu",
                           "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    struct stat status {};
    if (stat(path, &status) == 0 && status.st_size == 4096 && status.st_blocks == 0) return path;
  }
  return {};
}

// Names in a directory, "." and ".." left out, seen without the layer under test.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(listing);
  }
  return names;
}

// The process's file creation mask, left as it is.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// What this process's open descriptors name ("... (deleted)" for an unnamed file).
std::vector<std::string> OpenPaths() {
  std::vector<std::string> paths;
  for (const std::string& fd : NamesIn("/proc/self/fd")) {
    char target[PATH_MAX + 1] = {};
    if (readlink(("/proc/self/fd/" + fd).c_str(), target, PATH_MAX) > 0) paths.push_back(target);
  }
  return paths;
}

// Where a file system without unnamed files gets small files copied ahead,
// below the destination root, while the file system object lives.
constexpr char kStagingPlace[] = ".tervik-staging.tmp";

// Whether `path` is the staging place or one of its directories, which the
// file system object holds open while it lives.
bool IsStagingDirectory(const std::string& path) {
  const std::string place = std::string("/") + kStagingPlace;
  const std::size_t at = path.rfind(place);
  if (at == std::string::npos) return false;
  const std::string rest = path.substr(at + place.size());
  return rest.empty() || (rest.size() == 2 && rest[0] == '/' && std::isdigit(rest[1]));
}

// The names in `dir` but the staging place.
std::set<std::string> NamesButStaging(const std::string& dir) {
  std::set<std::string> names = NamesIn(dir);
  names.erase(kStagingPlace);
  return names;
}

// OpenPaths but the staging place's directories.
std::vector<std::string> OpenPathsButStaging() {
  std::vector<std::string> paths = OpenPaths();
  std::erase_if(paths, IsStagingDirectory);
  return paths;
}

// Every entry of a listing by name, in order of arrival in `order`.
std::map<std::string, DirEntry> ListAll(PosixFileSystem& fs, const std::string& pattern,
                                        std::vector<std::string>* order = nullptr) {
  std::map<std::string, DirEntry> entries;
  auto listing = fs.ListEntries(pattern);
  if (!listing) return entries;
  DirEntry entry;
  while (listing->Next(entry)) {
    EXPECT_EQ(entries.count(entry.name), 0u) << "listed twice: " << entry.name;
    entries[entry.name] = entry;
    if (order) order->push_back(entry.name);
  }
  return entries;
}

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
  CopyAnswer CopyProgress(std::int64_t total) override {
    if ((total > 0 || fromStart_) && left_-- > 0) {
      const int fd = open(path_.c_str(), O_WRONLY);
      EXPECT_EQ(pwrite(fd, "changed", 7, 0), 7);
      close(fd);
    }
    return Listener::CopyProgress(total);
  }

 private:
  std::string path_;
  int left_;
  bool fromStart_;
};

// A fresh temporary directory per test, removed afterwards however deep it grew.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tervik-fs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      RemoveEntries(fd);
      close(fd);
    }
    rmdir(dir_.c_str());
  }
  std::string At(const std::string& relative) const { return dir_ + "/" + relative; }

  std::string dir_;
  std::string mounted_;
};

// ---- Listing ----

using ListingTest = TempDirTest;

TEST_F(ListingTest, DirectoryGivesDotsFirstAndEveryEntryWithItsAttributeWord) {
  PosixFileSystem fs(RunOptions());
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("d/sub").c_str(), 0750), 0);
  WriteFile(At("d/plain"), "12345", 0640);
  WriteFile(At("d/.hidden"), "", 0644);
  WriteFile(At("d/readonly"), "x", 0444);
  WriteFile(At("d/back\\slash"), "", 0644);
  ASSERT_EQ(symlink("sub", At("d/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("plain", At("d/filelink").c_str()), 0);
  ASSERT_EQ(symlink("missing", At("d/dangling").c_str()), 0);
  // A known local time, with an odd second that the packed form rounds down.
  std::tm local{};
  local.tm_year = 2021 - 1900, local.tm_mon = 6, local.tm_mday = 14;
  local.tm_hour = 9, local.tm_min = 41, local.tm_sec = 37, local.tm_isdst = -1;
  const timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("d/plain").c_str(), times, 0), 0);

  std::vector<std::string> order;
  const auto entries = ListAll(fs, fs.AllEntriesPattern(At("d")), &order);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], ".");
  EXPECT_EQ(order[1], "..");
  EXPECT_EQ(entries.size(), 2u + 8u);

  const auto word = [&](const char* name) { return entries.at(name).attributes; };
  EXPECT_EQ(word("."), (0755u << kPermissionShift) | kAttributeDirectory);
  EXPECT_EQ(word(".") & kAttributeHidden, 0u);
  EXPECT_EQ(word("..") & (kAttributeDirectory | kAttributeHidden), kAttributeDirectory);
  EXPECT_EQ(word("sub"), (0750u << kPermissionShift) | kAttributeDirectory);
  EXPECT_EQ(word("plain"), 0640u << kPermissionShift);
  EXPECT_EQ(word(".hidden"), (0644u << kPermissionShift) | kAttributeHidden);
  EXPECT_EQ(word("readonly"), (0444u << kPermissionShift) | kAttributeReadOnly);
  EXPECT_EQ(word("back\\slash"), 0644u << kPermissionShift);
  EXPECT_EQ(word("dirlink"), (0750u << kPermissionShift) | kAttributeDirectory | kAttributeLink);
  EXPECT_EQ(word("filelink"), (0640u << kPermissionShift) | kAttributeLink);
  EXPECT_EQ(word("dangling") & (kAttributeDirectory | kAttributeLink), kAttributeLink);

  EXPECT_EQ(entries.at("plain").size, 5);
  EXPECT_EQ(entries.at("plain").stamp, PackStampOf(local));
  EXPECT_EQ(entries.at("filelink").size, 5);
  EXPECT_EQ(entries.at("filelink").stamp, PackStampOf(local));
  EXPECT_EQ(entries.at("dangling").size, 0);
  EXPECT_EQ(entries.at("dangling").stamp, kNoStamp);
  // A link carries its target's identity: the walk detects cycles by it.
  EXPECT_EQ(entries.at("dirlink").identity, entries.at("sub").identity);
  EXPECT_EQ(entries.at("dirlink").identity, fs.IdentityOf(At("d/sub")));
  EXPECT_EQ(entries.at(".").identity, fs.IdentityOf(At("d")));
  EXPECT_EQ(entries.at("..").identity, fs.IdentityOf(dir_));
}

TEST_F(ListingTest, NonDirectoryPathsGiveThatOneEntryAndMissingOnesNothing) {
  PosixFileSystem fs(RunOptions());
  WriteFile(At("file.txt"), "abc");
  ASSERT_EQ(symlink("file.txt", At("link").c_str()), 0);
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);

  auto file = ListAll(fs, At("file.txt"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file.begin()->first, "file.txt");
  EXPECT_EQ(file.begin()->second.size, 3);

  auto link = ListAll(fs, At("link"));
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link.begin()->first, "link");
  EXPECT_EQ(link.begin()->second.attributes & (kAttributeLink | kAttributeDirectory),
            kAttributeLink);

  auto fifo = ListAll(fs, At("fifo"));
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo.begin()->second.attributes & kAttributeDirectory, 0u);

  EXPECT_EQ(fs.ListEntries(At("missing")), nullptr);
  EXPECT_EQ(fs.ListEntries(At("file.txt/below")), nullptr);
}

TEST_F(ListingTest, LargeDirectoryStreamsEveryEntryOnce) {
  // Far more entries than one 32 KiB getdents buffer holds.
  PosixFileSystem fs(RunOptions());
  ASSERT_EQ(mkdir(At("many").c_str(), 0755), 0);
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = At("many/entry-with-a-longish-name-" + std::to_string(i));
    close(open(name.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  const auto entries = ListAll(fs, At("many"));
  EXPECT_EQ(entries.size(), kCount + 2u);
  EXPECT_EQ(entries.count("entry-with-a-longish-name-4999"), 1u);
}

// The survey's walk: every listing in depth-first order, descending as the job
// does (not into "." and "..", a directory already on the descent, or `skipped`);
// each listing as lines "path: name attributes size stamp device inode". With
// `beside`, the copy pass's walk: each listing beside its namesake there.
std::vector<std::string> WalkAsTheSurvey(PosixFileSystem& fs, const std::string& path,
                                         FileIdentity skipped,
                                         std::vector<FileIdentity> ancestors = {},
                                         const std::string& beside = "") {
  if (ancestors.empty()) ancestors.push_back(fs.IdentityOf(path));
  std::vector<std::string> lines;
  auto listing = beside.empty() ? fs.ListEntries(path) : fs.ListEntriesBeside(path, beside);
  if (!listing) return {path + ": cannot be opened"};
  DirEntry entry;
  while (listing->Next(entry)) {
    std::ostringstream line;
    line << path << ": " << entry.name << " " << entry.attributes << " " << entry.size << " "
         << entry.stamp << " " << entry.identity.device << " " << entry.identity.inode;
    lines.push_back(line.str());
    const bool skip = entry.name == "." || entry.name == ".." ||
                      (entry.identity.Known() &&
                       (entry.identity == skipped ||
                        std::find(ancestors.begin(), ancestors.end(), entry.identity) !=
                            ancestors.end()));
    if ((entry.attributes & kAttributeDirectory) == 0 || skip) continue;
    ancestors.push_back(entry.identity);
    const std::string besideBelow = beside.empty() ? beside : beside + "/" + entry.name;
    for (const std::string& below :
         WalkAsTheSurvey(fs, path + "/" + entry.name, skipped, ancestors, besideBelow)) {
      lines.push_back(below);
    }
    ancestors.pop_back();
  }
  return lines;
}

TEST_F(ListingTest, ListingsReadAheadAnswerAsLiveOnesWhileTheWalkFollowsTheirOrder) {
  if (!WorkAhead()) GTEST_SKIP() << "work ahead is switched off: ListAhead reads nothing";
  // Subdirectories, a link to one (entered), a link back up (a cycle, not
  // entered), the destination inside the source (not entered), files of every
  // kind of attribute word, and a directory that cannot be listed.
  const std::string root = At("src");
  for (const char* dir : {"src", "src/a", "src/a/deep", "src/b", "src/dest", "src/dest/old",
                          "src/closed"}) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  }
  WriteFile(At("src/a/file"), "12345", 0640);
  WriteFile(At("src/a/deep/.hidden"), "x", 0444);
  WriteFile(At("src/b/other"), std::string(70000, 'b'));
  ASSERT_EQ(symlink("a", At("src/link-to-a").c_str()), 0);
  ASSERT_EQ(symlink("..", At("src/a/up").c_str()), 0);
  ASSERT_EQ(symlink("missing", At("src/dangling").c_str()), 0);
  ASSERT_EQ(chmod(At("src/closed").c_str(), 0), 0);
  const bool closedIsReadable = access(At("src/closed").c_str(), R_OK) == 0;  // root

  PosixFileSystem live(RunOptions());
  const FileIdentity dest = live.IdentityOf(At("src/dest"));
  const std::vector<std::string> expected = WalkAsTheSurvey(live, root, dest);
  ASSERT_GE(expected.size(), 20u);

  {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("src/dest"));
    for (int waited = 0; !ahead.ListingAheadEnded() && waited < 10000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ahead.ListingAheadEnded());
    EXPECT_EQ(WalkAsTheSurvey(ahead, root, dest), expected);
    // src, a, deep, b, closed, link-to-a and its deep: every listing came from
    // the reading ahead; none where the queries wait, which the live
    // listings serve with many in flight.
    EXPECT_EQ(ahead.ListingsTakenAhead(), EveryQueryWaits() ? 0u : 7u)
        << (closedIsReadable ? "as root" : "");
  }

  // Once the walk leaves the order, or the copy pass lists beside, every
  // listing is read live: an entry made after the reading shows.
  for (const bool besideFirst : {false, true}) {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("src/dest"));
    while (!ahead.ListingAheadEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WriteFile(At("src/a/late"), "");
    if (besideFirst) {
      ASSERT_NE(ahead.ListEntriesBeside(root, At("elsewhere")), nullptr);
    } else {
      EXPECT_EQ(ListAll(ahead, At("src/b")).size(), 3u);  // not the next listing
    }
    EXPECT_EQ(ListAll(ahead, root).size(), 8u);
    EXPECT_EQ(ListAll(ahead, At("src/a")).count("late"), 1u);
    EXPECT_EQ(ahead.ListingsTakenAhead(), 0u);
    ASSERT_EQ(unlink(At("src/a/late").c_str()), 0);
  }

  // Nothing of the tree stays open once the reading is given up midway.
  {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("src/dest"));
    EXPECT_NE(ahead.ListEntries(root), nullptr);
  }
  for (const std::string& open : OpenPaths()) EXPECT_EQ(open.find(root), std::string::npos) << open;
  chmod(At("src/closed").c_str(), 0755);
}

// The survey's listings read by the reading thread and the walk at once, the
// walk starting at once: many small directories, and a large one that is left
// to the walk's live listing while those below it are still read ahead.
TEST_F(ListingTest, SurveyListingsReadByTwoThreadsAnswerAsLiveOnes) {
  if (!WorkAhead()) GTEST_SKIP() << "work ahead is switched off: ListAhead reads nothing";
  const std::string root = At("src");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  std::size_t directories = 1;
  for (int top = 0; top < 6; ++top) {
    const std::string topPath = root + "/top" + std::to_string(top);
    ASSERT_EQ(mkdir(topPath.c_str(), 0755), 0);
    ++directories;
    for (int inner = 0; inner < 5; ++inner) {
      const std::string innerPath = topPath + "/inner" + std::to_string(inner);
      ASSERT_EQ(mkdir(innerPath.c_str(), 0755), 0);
      ++directories;
      for (int file = 0; file < 3; ++file) {
        WriteFile(innerPath + "/file" + std::to_string(file), std::to_string(top * inner));
      }
    }
  }
  const std::string large = root + "/top3/large";
  ASSERT_EQ(mkdir(large.c_str(), 0755), 0);
  ++directories;
  for (int file = 0; file < 2000; ++file) {
    WriteFile(large + "/a-rather-long-file-name-" + std::to_string(file), "");
  }
  ASSERT_EQ(mkdir((large + "/below").c_str(), 0755), 0);
  ++directories;
  WriteFile(large + "/below/last", "last");

  PosixFileSystem live(RunOptions());
  const std::vector<std::string> expected = WalkAsTheSurvey(live, root, {});
  for (int round = 0; round < 10; ++round) {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("elsewhere"));
    ASSERT_EQ(WalkAsTheSurvey(ahead, root, {}), expected) << "round " << round;
    // Every listing but the large one, where the queries do not wait.
    EXPECT_EQ(ahead.ListingsTakenAhead(), EveryQueryWaits() ? 0u : directories - 1);
  }
}

// The copy pass's listings read ahead (the destination a mirror already) give
// what live ones give; so they do where the reading ends early, before a
// directory the destination lacks or reaches through a link; and once the walk
// goes another way, every listing is read live.
TEST_F(ListingTest, CopyPassListingsReadAheadAnswerAsLiveOnes) {
  for (const char* dir : {"src", "src/a", "src/a/deep", "src/b", "src/b/inner", "src/c", "dst",
                          "dst/a", "dst/a/deep", "dst/b", "dst/b/inner", "dst/c",
                          "dst/link-to-a", "dst/link-to-a/deep"}) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  }
  for (const char* file : {"src/top", "src/a/one", "src/a/deep/two", "src/b/three",
                           "src/b/inner/four", "src/c/five"}) {
    WriteFile(At(file), file);
  }
  ASSERT_EQ(symlink("a", At("src/link-to-a").c_str()), 0);
  const std::string root = At("src");
  const auto walk = [&](const PosixFileSystem::Options& options, std::size_t* takenAhead) {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    const std::vector<std::string> lines =
        WalkAsTheSurvey(fs, root, fs.IdentityOf(At("dst")), {}, At("dst"));
    if (takenAhead != nullptr) *takenAhead = fs.ListingsTakenBeside();
    return lines;
  };
  PosixFileSystem::Options plain;
  plain.workAhead = false;
  const std::vector<std::string> expected = walk(plain, nullptr);
  ASSERT_GE(expected.size(), 25u);
  std::size_t taken = 0;
  EXPECT_EQ(walk(RunOptions(), &taken), expected);
  if (WorkAhead() && RunOptions().waitingQuery.count() > 0) {
    // At most every listing but the root's, which is the live listing's own.
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, 7u);
  } else {
    EXPECT_EQ(taken, 0u);
  }
  ASSERT_EQ(rmdir(At("dst/c").c_str()), 0);
  ASSERT_EQ(rename(At("dst/b").c_str(), At("dst/b-moved").c_str()), 0);
  ASSERT_EQ(symlink("b-moved", At("dst/b").c_str()), 0);
  EXPECT_EQ(walk(RunOptions(), nullptr), expected);

  // The walk goes another way: entries made after the reading show.
  PosixFileSystem ahead(RunOptions());
  ahead.ConfineWritesBeneath(At("dst"));
  ASSERT_NE(ahead.ListEntriesBeside(root, At("dst")), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteFile(At("src/a/late"), "");
  WriteFile(At("src/b/inner/late"), "");
  const auto namesBeside = [&](const char* source, const char* destination) {
    std::set<std::string> names;
    auto listing = ahead.ListEntriesBeside(At(source), At(destination));
    DirEntry entry;
    while (listing != nullptr && listing->Next(entry)) names.insert(entry.name);
    return names;
  };
  // Never the first listing after the root's.
  EXPECT_EQ(namesBeside("src/b/inner", "dst/b-moved/inner"),
            (std::set<std::string>{".", "..", "four", "late"}));
  EXPECT_EQ(namesBeside("src/a", "dst/a").count("late"), 1u);
  EXPECT_EQ(ahead.ListingsTakenBeside(), 0u);
  for (const std::string& open : OpenPaths()) EXPECT_EQ(open.find(root), std::string::npos) << open;
}

// The copy pass may take an entry's status from the survey that looked at it
// just before; whatever changed in between, it gives what a file system that
// never surveyed gives. "kept" has its namesake directory at the destination
// (read ahead of the copy pass), "new" has none (listed live).
TEST_F(ListingTest, CopyPassSeesEveryChangeMadeAfterTheSurvey) {
  for (const char* dir : {"src", "src/kept", "src/new", "src/untouched", "dst", "dst/kept",
                          "dst/untouched"}) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  }
  const auto makeFiles = [&] {
    for (const char* directory : {"src/kept/", "src/new/", "src/untouched/"}) {
      for (const char* file : {"same", "grown", "touched", "locked", "renamed-over", "target"}) {
        const std::string path = At(std::string(directory) + file);
        chmod(path.c_str(), 0644);
        WriteFile(path, "12345");
      }
    }
  };
  const auto changeAfterSurvey = [&] {
    for (const char* directory : {"src/kept/", "src/new/"}) {
      const std::string at = At(directory);
      WriteFile(at + "grown", "1234567");
      const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (at + "touched").c_str(), times, 0), 0);
      ASSERT_EQ(chmod((at + "locked").c_str(), 0444), 0);
      WriteFile(at + "replacement", "123456789");
      ASSERT_EQ(rename((at + "replacement").c_str(), (at + "renamed-over").c_str()), 0);
    }
    // A link's target changed where nothing is watched for it.
    WriteFile(At("src/untouched/target"), "123456789");
  };
  for (const char* directory : {"src/kept/", "src/new/"}) {
    ASSERT_EQ(symlink("../untouched/target", At(std::string(directory) + "link").c_str()), 0);
  }
  // Every copy pass listing of the tree, as lines.
  const auto copyPassLines = [&](PosixFileSystem& fs) {
    return WalkAsTheSurvey(fs, At("src"), fs.IdentityOf(At("dst")), {}, At("dst"));
  };
  for (const bool keepSurveyed : {true, false}) {
    SCOPED_TRACE(keepSurveyed ? "survey kept" : "nothing kept");
    makeFiles();
    PosixFileSystem::Options options = RunOptions();
    options.keepSurveyed = keepSurveyed;
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    fs.ListAhead(At("src"), At("dst"));
    WalkAsTheSurvey(fs, At("src"), fs.IdentityOf(At("dst")));
    changeAfterSurvey();
    const std::vector<std::string> seen = copyPassLines(fs);

    PosixFileSystem fresh(RunOptions());
    fresh.ConfineWritesBeneath(At("dst"));
    EXPECT_EQ(seen, copyPassLines(fresh));
  }

  // A write inotify tells nothing of where the entry is listed (through a
  // hard link in another directory) is seen once the survey is older than
  // what is trusted.
  ASSERT_EQ(link(At("src/untouched/same").c_str(), At("src/kept/linked").c_str()), 0);
  PosixFileSystem fs(RunOptions());
  fs.ConfineWritesBeneath(At("dst"));
  WalkAsTheSurvey(fs, At("src"), fs.IdentityOf(At("dst")));
  WriteFile(At("src/untouched/same"), "123456789");
  std::this_thread::sleep_for(tuning::kSurveyedTrustedFor + std::chrono::milliseconds(100));
  const std::vector<std::string> seen = copyPassLines(fs);
  PosixFileSystem fresh(RunOptions());
  fresh.ConfineWritesBeneath(At("dst"));
  EXPECT_EQ(seen, copyPassLines(fresh));
}

// ---- Packed stamps ----

TEST(PackStampTest, PacksLocalTimesThatTheFormCanHold) {
  struct Row {
    int year, month, day, hour, minute, second;
    PackedStamp expected;
  };
  const auto packed = [](std::uint32_t date, std::uint32_t time) {
    return static_cast<PackedStamp>(date << 16 | time);
  };
  const Row rows[] = {
      {1980, 1, 1, 0, 0, 0, packed(0 * 512 + 1 * 32 + 1, 0)},
      {1980, 1, 1, 0, 0, 1, packed(33, 0)},  // odd seconds round down
      {2020, 5, 17, 10, 30, 5, packed(40 * 512 + 5 * 32 + 17, 10 * 2048 + 30 * 32 + 2)},
      {2043, 12, 31, 23, 59, 59, packed(63 * 512 + 12 * 32 + 31, 23 * 2048 + 59 * 32 + 29)},
      {2044, 1, 1, 0, 0, 0, packed(64 * 512 + 32 + 1, 0)},  // top bit set: below zero
      {2107, 12, 31, 23, 59, 58, packed(127 * 512 + 12 * 32 + 31, 23 * 2048 + 59 * 32 + 29)},
      {1979, 12, 31, 23, 59, 59, kNoStamp},
      {2108, 1, 1, 0, 0, 0, kNoStamp},
      {1970, 1, 1, 0, 0, 0, kNoStamp},
  };
  for (const Row& row : rows) {
    std::tm local{};
    local.tm_year = row.year - 1900, local.tm_mon = row.month - 1, local.tm_mday = row.day;
    local.tm_hour = row.hour, local.tm_min = row.minute, local.tm_sec = row.second;
    EXPECT_EQ(PackStampOf(local), row.expected)
        << row.year << "-" << row.month << "-" << row.day << " " << row.hour << ":" << row.minute
        << ":" << row.second;
  }
}

// The stamp of a file time agrees with the zone rules second by second, also in
// the days on which the offset changes, in zones whose offsets and
// changes are not whole hours. Each zone is checked on a new thread, since the
// offset a thread has seen is kept by it.
TEST(PackStampTest, StampOfFollowsTheZoneRulesAcrossOffsetChanges) {
  const char* const zones[] = {"Europe/Berlin", "Australia/Lord_Howe", "Asia/Kathmandu",
                               "America/St_Johns", "UTC"};
  // Around the change to summer time in 2021 (Europe) and a stretch of 2014,
  // 2040 and 2100, then a spread over the whole packable range.
  const std::int64_t starts[] = {1616893200 - 7200, 1617465600 - 86400, 1396000000, 2216000000,
                                 4102444800};
  const char* const saved = getenv("TZ");
  const std::string savedZone = saved ? saved : "";
  for (const char* zone : zones) {
    if (access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) != 0) {
      GTEST_SKIP() << "zone rules for " << zone << " are not installed";
    }
    setenv("TZ", zone, 1);
    tzset();
    std::thread([&] {
      const auto expected = [](std::int64_t seconds) {
        const auto time = static_cast<std::time_t>(seconds);
        std::tm local{};
        localtime_r(&time, &local);
        return PackStampOf(local);
      };
      for (const std::int64_t start : starts) {
        for (std::int64_t t = start; t < start + 2 * 86400; t += 61) {
          ASSERT_EQ(StampOf(t), expected(t)) << zone << " at " << t;
        }
      }
      for (std::int64_t t = 315532800 - 86400; t < 4354819200; t += 86400 * 7 + 3599) {
        ASSERT_EQ(StampOf(t), expected(t)) << zone << " at " << t;
      }
    }).join();
  }
  if (saved) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// ---- Existence, identity, making directories, permissions ----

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

// ---- Copy ----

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

TEST_P(CopyTest, CopiesContentPermissionsAndStampWithProgress) {
  PosixFileSystem fs(Options());
  const std::string content = RandomBytes(20 * 1024 * 1024 + 4321, 7);
  WriteFile(At("src"), content, 0640);
  const timespec times[2] = {{1600000000, 111111111}, {1650000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("src").c_str(), times, 0), 0);

  Listener listener;
  ASSERT_EQ(Copy(fs, At("src"), At("dst"), listener), 0);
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
    EXPECT_LE(StatusOf(At("dst")).st_blocks, source.st_blocks) << c.name;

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

// ---- Writes confined beneath the destination root ----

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

TEST_P(ConfinedTest, LinksInTheDestinationAreNeverFollowedForWriting) {
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  ExpectLinksNeverFollowed(fs, At("dst"));
}

// The copy pass lists a source directory beside its destination and probes each
// file there as it comes; the answers must be those of a probe made on its own,
// also after a copy into the same directory.
TEST_P(ConfinedTest, ProbesOfAListingBesideAnswerAsPlainProbes) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("dst/real").c_str(), 0755), 0);
  std::vector<std::string> names = {"filelink", "dirlink", "real", "absent"};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "n" + std::to_string(i);
    names.push_back(name);
    WriteFile(At("dst/") + name, std::string(static_cast<std::size_t>(i), 'd'));
  }
  for (const std::string& name : names) WriteFile(At("list/") + name, "listed");
  PosixFileSystem plain(Options());
  plain.ConfineWritesBeneath(At("dst"));
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  ASSERT_NE(listing, nullptr);
  Listener listener;
  DirEntry entry;
  std::size_t probed = 0;
  while (listing->Next(entry)) {
    if (entry.attributes & kAttributeDirectory) continue;
    const std::string target = At("dst/") + entry.name;
    // A copy into the directory after this entry's status was queried ahead.
    if (entry.name == "n7") {
      ASSERT_EQ(Copy(fs, At("src"), target, listener), 0);
    }
    const FileStatus expected = plain.ProbeFile(target);
    const FileStatus status = fs.ProbeFile(target, entry.place);
    EXPECT_EQ(status.size, expected.size) << entry.name;
    EXPECT_EQ(status.stamp, expected.stamp) << entry.name;
    // A probe of another path than the one just listed is answered on its own.
    EXPECT_EQ(fs.ProbeFile(At("dst/n3")).size, 3) << entry.name;
    ++probed;
  }
  EXPECT_EQ(probed, names.size());
  EXPECT_EQ(fs.ProbeFile(At("dst/n7")).size, 14);
  ExpectOutsideUntouched();
}

// Work done ahead for a listed entry goes only to the call that names the
// entry's place, once; any other call asks the disk. The namesakes are changed
// behind the layer's back after their statuses were queried ahead, so that an
// answer shows where it came from.
TEST_P(ConfinedTest, WorkDoneAheadGoesOnlyToTheCallNamingItsPlace) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "n" + std::to_string(i);
    WriteFile(At("list/") + name, "listed");
    WriteFile(At("dst/") + name, std::string(static_cast<std::size_t>(i), 'd'));
  }
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  std::size_t probed = 0;
  while (listing->Next(entry)) {
    if (entry.attributes & kAttributeDirectory) continue;
    ASSERT_NE(entry.place.listing, nullptr) << entry.name;
    const std::string target = At("dst/") + entry.name;
    const std::int64_t queried = StatusOf(target).st_size;
    ASSERT_EQ(truncate(target.c_str(), 100 + queried), 0);
    const ListingPlace nextPlace{entry.place.listing, entry.place.index + 1};
    EXPECT_EQ(fs.ProbeFile(target, nextPlace).size, 100 + queried) << entry.name;
    EXPECT_EQ(fs.ProbeFile(target).size, 100 + queried) << entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, WorkAhead() ? queried : 100 + queried)
        << entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, 100 + queried) << entry.name;
    ++probed;
  }
  EXPECT_EQ(probed, 20u);
}

// The copy pass tests each listed directory's destination from the status
// queried ahead; the answers must be those of a test made on its own, also
// for a directory made there after the query, by the walk or by another.
TEST_P(ConfinedTest, DirectoryTestsOfAListingBesideAnswerAsPlainOnes) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  const std::vector<std::string> directories = {"isdir", "isfile", "islink", "absent", "made",
                                                "madeByOther"};
  for (const std::string& name : directories) {
    ASSERT_EQ(mkdir(At("list/" + name).c_str(), 0755), 0);
  }
  // Enough files for the helper to share the queries.
  for (int i = 0; i < 20; ++i) WriteFile(At("list/f") + std::to_string(i), "listed");
  ASSERT_EQ(mkdir(At("dst/isdir").c_str(), 0755), 0);
  WriteFile(At("dst/isfile"), "a file");
  ASSERT_EQ(symlink(At("outside").c_str(), At("dst/islink").c_str()), 0);
  PosixFileSystem plain(Options());
  plain.ConfineWritesBeneath(At("dst"));
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  std::set<std::string> tested;
  while (listing->Next(entry)) {
    if ((entry.attributes & kAttributeDirectory) == 0 || entry.name == "." || entry.name == "..") {
      continue;
    }
    const std::string target = At("dst/") + entry.name;
    if (entry.name == "made") {
      ASSERT_FALSE(fs.MakeDirectory(target).Failed());
    }
    if (entry.name == "madeByOther") {
      ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    }
    EXPECT_EQ(fs.IsExistingDirectory(target, entry.place), plain.IsExistingDirectory(target))
        << entry.name;
    tested.insert(entry.name);
  }
  EXPECT_EQ(tested, std::set<std::string>(directories.begin(), directories.end()));
  EXPECT_TRUE(fs.IsExistingDirectory(At("dst/madeByOther")));
  EXPECT_FALSE(fs.IsExistingDirectory(At("dst/islink")));
  ExpectOutsideUntouched();
}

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

// Files the destination lacks are opened while the listing is described. What
// arrives must be what a copy opened on its own would bring, also for a source
// written to after its listing, and files never copied leave nothing behind.
TEST_P(ConfinedTest, FilesOpenedAheadCopyAsFilesOpenedAtTheirCopy) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  const mode_t modes[] = {0644, 0600, 0755, 0444, 0666};
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("f" + std::to_string(i));
    WriteFile(At("list/") + names.back(), RandomBytes(static_cast<std::size_t>(i) * 999, i),
              modes[i % 5]);
  }
  ASSERT_EQ(mkfifo(At("list/fifo").c_str(), 0644), 0);
  // Descriptors of files inside the two directories (directories kept open
  // between calls name the directories themselves).
  const auto filesOpenInside = [this] {
    std::vector<std::string> open;
    for (const std::string& path : OpenPathsButStaging()) {
      if (path.rfind(At("list/"), 0) == 0 || path.rfind(At("dst/"), 0) == 0) open.push_back(path);
    }
    return open;
  };
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  {
    // Listed and probed, never copied, left midway as an abort leaves it:
    // nothing stays open or appears.
    auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
    DirEntry entry;
    for (int i = 0; i < 8 && listing->Next(entry); ++i) {
      fs.ProbeFile(At("dst/") + entry.name, entry.place);
    }
  }
  EXPECT_EQ(NamesButStaging(At("dst")), (std::set<std::string>{"dirlink", "filelink"}));
  EXPECT_EQ(filesOpenInside(), std::vector<std::string>{});
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  Listener listener;
  DirEntry entry;
  while (listing->Next(entry)) {
    if (entry.attributes & kAttributeDirectory) continue;
    const std::string source = At("list/") + entry.name;
    const std::string target = At("dst/") + entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
    if (entry.name == "fifo") {
      EXPECT_EQ(Copy(fs, source, target, listener, entry.place), kNotRegularFile);
      continue;
    }
    // Written to between its listing and its copy: the new content and
    // permission bits arrive; so do bits changed alone.
    if (entry.name == "f7") {
      chmod(source.c_str(), 0644);
      WriteFile(source, "written after the listing", 0640);
    }
    if (entry.name == "f11") {
      ASSERT_EQ(chmod(source.c_str(), 0604), 0);
    }
    // Written to during its copy: a file opened ahead (whose status is older
    // than the copy) is copied again, whole, and fails only when written to
    // during that copy too; a file opened at its copy fails at once. Nothing
    // is put in place by a failed copy.
    if (entry.name == "f13" || entry.name == "f17") {
      const bool openedAhead = WorkAhead() && (GetParam() || EveryQueryWaits());
      Rewriter rewriter(source, entry.name == "f13" ? 1 : 2);
      if (entry.name == "f13" && openedAhead) {
        ASSERT_EQ(Copy(fs, source, target, rewriter, entry.place), 0);
        EXPECT_EQ(ReadFile(target), ReadFile(source));
      } else {
        EXPECT_EQ(Copy(fs, source, target, rewriter, entry.place), EBUSY);
        EXPECT_NE(access(target.c_str(), F_OK), 0);
      }
      continue;
    }
    ASSERT_EQ(Copy(fs, source, target, listener, entry.place), 0) << entry.name;
    EXPECT_EQ(ReadFile(target), ReadFile(source)) << entry.name;
    EXPECT_EQ(StatusOf(target).st_mode & 07777, StatusOf(source).st_mode & 07777) << entry.name;
    EXPECT_EQ(StatusOf(target).st_mtim.tv_nsec, StatusOf(source).st_mtim.tv_nsec) << entry.name;
  }
  listing.reset();
  EXPECT_EQ(ReadFile(At("dst/f7")), "written after the listing");
  EXPECT_EQ(StatusOf(At("dst/f11")).st_mode & 07777, 0604u);
  std::set<std::string> expected(names.begin(), names.end());
  expected.erase("f17");
  if (!(WorkAhead() && (GetParam() || EveryQueryWaits()))) expected.erase("f13");
  expected.insert({"dirlink", "filelink"});
  EXPECT_EQ(NamesButStaging(At("dst")), expected);
  // Files copied ahead are closed on the releaser's thread once in place.
  EXPECT_TRUE(AwaitUpTo10s([&] { return filesOpenInside().empty(); }))
      << testing::PrintToString(filesOpenInside());
  ExpectOutsideUntouched();
}

// A deep walk holds one listing open per level; files opened ahead are counted
// over all of them, so that the walk never runs short of descriptors.
TEST_P(ConfinedTest, FilesOpenedAheadStayFewAcrossNestedListings) {
  constexpr int kLevels = 6;
  constexpr int kFilesPerLevel = 40;
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  std::vector<std::unique_ptr<DirectoryListing>> listings;  // closed before fs ends
  std::string source = At("tree");
  std::string destination = At("dst");
  for (int level = 0; level < kLevels; ++level) {
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    for (int i = 0; i < kFilesPerLevel; ++i) WriteFile(source + "/f" + std::to_string(i), "x");
    if (level > 0) {
      ASSERT_FALSE(fs.MakeDirectory(destination).Failed());
    }
    listings.push_back(fs.ListEntriesBeside(source, destination));
    // Past "." and "..", into the files.
    DirEntry entry;
    for (int given = 0; given < 3; ++given) ASSERT_TRUE(listings.back()->Next(entry));
    source += "/next";
    destination += "/next";
  }
  std::size_t sourcesOpen = 0;
  std::size_t temporariesOpen = 0;
  for (const std::string& path : OpenPathsButStaging()) {
    if (path.rfind(At("tree/"), 0) == 0 && path.find("/f") != std::string::npos) ++sourcesOpen;
    if (path.find("(deleted)") != std::string::npos || path.find("/.tervik-") != std::string::npos) {
      ++temporariesOpen;
    }
  }
  EXPECT_LE(sourcesOpen, 64u);
  EXPECT_LE(temporariesOpen, 64u);
  if (WorkAhead() && (GetParam() || EveryQueryWaits())) {
    EXPECT_GT(sourcesOpen, 0u) << "nothing was opened ahead at all";
  } else {
    EXPECT_EQ(sourcesOpen + temporariesOpen, 0u);
  }
}

// The next entry of `listing` that is not a directory.
bool NextFile(DirectoryListing& listing, DirEntry& entry) {
  while (listing.Next(entry)) {
    if ((entry.attributes & kAttributeDirectory) == 0) return true;
  }
  return false;
}

// Where the destination has no unnamed files and its requests wait, small
// files are copied ahead in a staging place below the root and moved into
// their directories from there. When the file system object ends, the place is
// gone, with the temporaries an interrupted run left there; a temporary that
// another run holds locked stays, and so does anything else found there.
TEST_P(ConfinedTest, StagedCopiesArriveWholeAndTheirPlaceIsClearedAtTheEnd) {
  if (!WorkAhead()) GTEST_SKIP() << "work ahead is switched off: nothing is copied ahead";
  PosixFileSystem::Options options = RunOptions();
  options.useUnnamedTemporary = false;
  options.waitingQuery = options.waitingDirectoryMade = options.stagingFrom =
      std::chrono::microseconds(0);
  const std::string place = At("dst/") + kStagingPlace;
  ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((place + "/3").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((place + "/5").c_str(), 0700), 0);
  const std::string interrupted = place + "/3/.tervik-00000000000000aa.tmp";
  const std::string held = place + "/3/.tervik-00000000000000bb.tmp";
  const std::string foreign = place + "/5/notes.txt";
  WriteFile(interrupted, "left by a killed run");
  WriteFile(held, "another run is writing this");
  WriteFile(foreign, "not a temporary");
  UniqueFd holder(open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(holder.Get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  const mode_t modes[] = {0644, 0600, 0755, 0444};
  for (int i = 0; i < 24; ++i) {
    WriteFile(At("list/f") + std::to_string(i), RandomBytes(static_cast<std::size_t>(i) * 4099, i),
              modes[i % 4]);
  }
  // Copies every file of "list" into the new directory `made` as the copy
  // pass does, each one missing there until its copy.
  const auto copyList = [&](PosixFileSystem& fs, const std::string& made) {
    ASSERT_FALSE(fs.MakeDirectory(made).Failed());
    auto listing = fs.ListEntriesBeside(At("list"), made);
    Listener listener;
    DirEntry entry;
    while (NextFile(*listing, entry)) {
      const std::string source = At("list/") + entry.name;
      const std::string target = made + "/" + entry.name;
      EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
      ASSERT_EQ(Copy(fs, source, target, listener, entry.place), 0) << entry.name;
      EXPECT_EQ(ReadFile(target), ReadFile(source)) << entry.name;
      EXPECT_EQ(StatusOf(target).st_mode & 07777, StatusOf(source).st_mode & 07777) << entry.name;
      EXPECT_EQ(StatusOf(target).st_mtim.tv_nsec, StatusOf(source).st_mtim.tv_nsec) << entry.name;
    }
  };
  {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    // Staging is judged by the run's first two directories made.
    ASSERT_FALSE(fs.MakeDirectory(At("dst/before")).Failed());
    copyList(fs, At("dst/new"));
    EXPECT_EQ(NamesIn(At("dst/new")).size(), 24u);
    EXPECT_EQ(NamesIn(place).size(), 8u) << "the copies ahead went elsewhere";
    // Every copy made ahead went in place; none was left behind.
    std::size_t temporaries = 0;
    for (int index = 0; index < 8; ++index) {
      for (const std::string& name : NamesIn(place + "/" + std::to_string(index))) {
        temporaries += name != "notes.txt";
      }
    }
    EXPECT_EQ(temporaries, 2u) << "the interrupted run's and the held one only";
  }
  EXPECT_NE(access(interrupted.c_str(), F_OK), 0) << "an interrupted run's temporary stays";
  EXPECT_EQ(ReadFile(held), "another run is writing this");
  EXPECT_EQ(ReadFile(foreign), "not a temporary");
  EXPECT_EQ(NamesIn(place), (std::set<std::string>{"3", "5"}));

  // A run that stages nothing clears the place too, once nothing holds it.
  ASSERT_EQ(unlink(foreign.c_str()), 0);
  holder.Reset();
  {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
  }
  EXPECT_EQ(NamesIn(At("dst")), (std::set<std::string>{"before", "dirlink", "filelink", "new"}));

  // A place that others may write in is not used: one of them could swap a
  // temporary for a file of their own before it is moved into place.
  ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
  ASSERT_EQ(chmod(place.c_str(), 0777), 0);
  {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    ASSERT_FALSE(fs.MakeDirectory(At("dst/before again")).Failed());
    copyList(fs, At("dst/again"));
    EXPECT_EQ(NamesIn(place), std::set<std::string>{});
  }
  EXPECT_NE(access(place.c_str(), F_OK), 0);
  ExpectOutsideUntouched();
}

// Large files the destination lacks are filled ahead while the one before is
// copied: each arrives whole and as it is at its copy, also one rewritten after
// it was filled, and a walk left midway leaves nothing open or behind.
TEST_P(ConfinedTest, LargeFilesFilledAheadArriveWhole) {
  constexpr std::int64_t kWorthFilling = 256 * 1024;
  ASSERT_EQ(mkdir(At("big").c_str(), 0755), 0);
  for (int i = 0; i < 8; ++i) {
    // Large ones, and a small one among them.
    const std::size_t size = i == 4 ? 1000 : (1u << 20) + static_cast<std::size_t>(i) * 77777;
    WriteFile(At("big/b") + std::to_string(i), RandomBytes(size, 40 + i), i % 2 ? 0600 : 0644);
  }
  ASSERT_EQ(mkdir(At("pair").c_str(), 0755), 0);
  WriteFile(At("pair/x"), RandomBytes(1u << 20, 50));
  WriteFile(At("pair/y"), RandomBytes(1u << 20, 51));
  PosixFileSystem::Options options = Options();
  options.fillAheadFrom = kWorthFilling;
  const bool fillsAhead = GetParam() && WorkAhead();
  // Sources and temporaries (directories kept open between calls name the
  // directories themselves).
  const auto filesOpenInside = [this] {
    std::vector<std::string> open;
    for (const std::string& path : OpenPathsButStaging()) {
      if (path.rfind(At("big/"), 0) == 0 || path.rfind(At("pair/"), 0) == 0 ||
          path.find("(deleted)") != std::string::npos) {
        open.push_back(path);
      }
    }
    return open;
  };
  const auto copyNext = [this](PosixFileSystem& fs, DirectoryListing& listing,
                               const std::string& from, DirEntry& entry) {
    Listener listener;
    if (!NextFile(listing, entry)) return -1;
    EXPECT_EQ(fs.ProbeFile(At("dst/") + entry.name, entry.place).size, -1);
    return Copy(fs, At(from + "/") + entry.name, At("dst/") + entry.name, listener, entry.place);
  };
  DirEntry entry;
  {
    // Left after its first copy, while the next file may be being filled.
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    auto listing = fs.ListEntriesBeside(At("big"), At("dst"));
    ASSERT_EQ(copyNext(fs, *listing, "big", entry), 0);
  }
  EXPECT_EQ(filesOpenInside(), std::vector<std::string>{});
  EXPECT_EQ(NamesButStaging(At("dst")), (std::set<std::string>{"dirlink", "filelink", entry.name}));
  ASSERT_EQ(unlink(At("dst/" + entry.name).c_str()), 0);

  PosixFileSystem fs(options);
  fs.ConfineWritesBeneath(At("dst"));
  {
    auto listing = fs.ListEntriesBeside(At("big"), At("dst"));
    while (copyNext(fs, *listing, "big", entry) == 0) {
      EXPECT_EQ(ReadFile(At("dst/") + entry.name), ReadFile(At("big/") + entry.name)) << entry.name;
      EXPECT_EQ(StatusOf(At("dst/") + entry.name).st_mode & 07777,
                StatusOf(At("big/") + entry.name).st_mode & 07777);
      EXPECT_EQ(StatusOf(At("dst/") + entry.name).st_mtim.tv_nsec,
                StatusOf(At("big/") + entry.name).st_mtim.tv_nsec);
    }
    EXPECT_EQ(NamesButStaging(At("dst")).size(), 2u + 8u);
  }
  // Of two large files, the second is filled whole while the first is at hand,
  // then rewritten before its own copy.
  const std::int64_t filledBefore = fs.FilledAheadBytes();
  {
    auto listing = fs.ListEntriesBeside(At("pair"), At("dst"));
    ASSERT_TRUE(NextFile(*listing, entry));
    const std::string second = entry.name == "x" ? "y" : "x";
    if (fillsAhead) {
      EXPECT_GT(filledBefore, 0) << "nothing was filled ahead";
      EXPECT_TRUE(AwaitUpTo10s([&] { return fs.FilledAheadBytes() == filledBefore + (1 << 20); }))
          << "the second file was not filled ahead whole";
    }
    Listener listener;
    ASSERT_EQ(Copy(fs, At("pair/") + entry.name, At("dst/") + entry.name, listener, entry.place),
              0);
    const std::string newContent = RandomBytes(1u << 20, 52);
    WriteFile(At("pair/") + second, newContent);
    ASSERT_EQ(copyNext(fs, *listing, "pair", entry), 0);
    EXPECT_EQ(entry.name, second);
    EXPECT_TRUE(ReadFile(At("dst/") + second) == newContent) << "the content filled ahead arrived";
  }
  // Taken back while being filled: the copy goes on from where the filling got
  // to. The first file is left uncopied, so that the second is taken back
  // right after its filling began; should the filling still have finished
  // first, another pair is tried.
  bool takenBackMidway = false;
  for (int attempt = 0; attempt < 3 && !takenBackMidway; ++attempt) {
    const std::string dir = "part" + std::to_string(attempt);
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
    // 64 MiB repeating a block whose length no filling step divides.
    std::string content = RandomBytes(4103, 70 + attempt);
    while (content.size() < (64u << 20)) content += content;
    WriteFile(At(dir + "/p"), content);
    WriteFile(At(dir + "/q"), content);
    const std::int64_t before = fs.FilledAheadBytes();
    auto listing = fs.ListEntriesBeside(At(dir), At("dst"));
    ASSERT_TRUE(NextFile(*listing, entry));
    if (fillsAhead) {
      ASSERT_TRUE(AwaitUpTo10s([&] { return fs.FilledAheadBytes() > before; }));
    }
    ASSERT_EQ(copyNext(fs, *listing, dir, entry), 0);
    EXPECT_TRUE(ReadFile(At("dst/") + entry.name) == content) << "taken back midway";
    const std::int64_t filled = fs.FilledAheadBytes() - before;
    takenBackMidway = !fillsAhead || filled < static_cast<std::int64_t>(content.size());
  }
  EXPECT_TRUE(takenBackMidway) << "the filling always finished before its file was taken back";
  // The copies put in place are closed on the releaser's thread, which the
  // end of their listing only wakes: their descriptors may stay a moment.
  AwaitUpTo10s([&] { return filesOpenInside().empty(); });
  EXPECT_EQ(filesOpenInside(), std::vector<std::string>{});
  ExpectOutsideUntouched();
}

// The destination runs out of space while a large file is filled ahead: the
// space it holds is given back, and the files fare as if copied one after the
// other (the first whole, the second failing with no space).
TEST_P(ConfinedTest, DiskFullGivesBackWhatWasFilledAhead) {
  ASSERT_EQ(mkdir(At("small").c_str(), 0755), 0);
  if (mount("tervik-test", At("small").c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  mounted_ = At("small");
  // The sources on the same file system: between file systems nothing is filled.
  ASSERT_EQ(mkdir(At("small/src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("small/dst").c_str(), 0755), 0);
  const std::map<std::string, std::string> contents = {
      {"a", RandomBytes(2u << 20, 60)}, {"b", RandomBytes(5u << 19, 61)}};
  for (const auto& [name, content] : contents) WriteFile(At("small/src/") + name, content);
  PosixFileSystem::Options options = Options();
  options.fillAheadFrom = 256 * 1024;
  PosixFileSystem fs(options);
  fs.ConfineWritesBeneath(At("small/dst"));
  auto listing = fs.ListEntriesBeside(At("small/src"), At("small/dst"));
  DirEntry entry;
  ASSERT_TRUE(NextFile(*listing, entry));
  const std::string first = entry.name;
  const std::string second = first == "a" ? "b" : "a";
  if (GetParam() && WorkAhead()) {
    ASSERT_TRUE(AwaitUpTo10s([&] {
      return fs.FilledAheadBytes() == static_cast<std::int64_t>(contents.at(second).size());
    })) << "the second file was not filled ahead whole";
  }
  Listener listener;
  ASSERT_EQ(Copy(fs, At("small/src/") + first, At("small/dst/") + first, listener, entry.place), 0);
  EXPECT_TRUE(ReadFile(At("small/dst/") + first) == contents.at(first));
  ASSERT_TRUE(NextFile(*listing, entry));
  EXPECT_EQ(Copy(fs, At("small/src/") + second, At("small/dst/") + second, listener, entry.place),
            ENOSPC);
  listing.reset();
  EXPECT_EQ(NamesIn(At("small/dst")), std::set<std::string>{first});
}

// Files copied ahead, opened ahead or filled ahead arrive as the walk's own
// copy brings them: a file of /proc or /sys whole, a sparse one with its holes.
TEST_P(ConfinedTest, ProcSysAndSparseFilesArriveWholeThroughTheWorkAhead) {
  const std::string sysFile = SysFileStatingAPage();
  if (sysFile.empty()) GTEST_SKIP() << "no file of /sys here states a page and yields less";
  constexpr off_t kMiB = 1 << 20;
  ASSERT_EQ(mkdir(At("odd").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/proc/version", At("odd/version").c_str()), 0);
  ASSERT_EQ(symlink(sysFile.c_str(), At("odd/sys").c_str()), 0);
  WriteFile(At("odd/empty"), "");
  // Small enough to be copied ahead, and large enough to be filled ahead, the
  // sparse ones beside dense ones: whatever the listing's order, a sparse file
  // comes after a large one that is being copied.
  WriteSparseFile(At("odd/small-sparse"), kMiB, {{kMiB / 2, RandomBytes(4096, 30)}});
  WriteSparseFile(At("odd/small-hole"), kMiB / 4, {});
  for (int i = 0; i < 3; ++i) {
    const std::string index = std::to_string(i);
    WriteSparseFile(
        At("odd/large-sparse" + index), 64 * kMiB,
        {{0, RandomBytes(4096, 31 + i)}, {64 * kMiB - 4096, RandomBytes(4096, 34 + i)}});
    WriteFile(At("odd/large-dense" + index), RandomBytes(kMiB, 37 + i));
  }
  if (StatusOf(At("odd/small-sparse")).st_blocks * 512 >= kMiB) {
    GTEST_SKIP() << "the file system of " << dir_ << " keeps no holes";
  }
  PosixFileSystem::Options options = Options();
  options.fillAheadFrom = 256 * 1024;
  PosixFileSystem fs(options);
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("odd"), At("dst"));
  DirEntry entry;
  std::set<std::string> copied;
  while (NextFile(*listing, entry)) {
    const std::string source = At("odd/") + entry.name;
    const std::string target = At("dst/") + entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
    Listener listener;
    ASSERT_EQ(Copy(fs, source, target, listener, entry.place), 0) << entry.name;
    copied.insert(entry.name);
    if (entry.name.find("sparse") != std::string::npos || entry.name == "small-hole") {
      ExpectSameSparseFile(source, target);
      EXPECT_LE(StatusOf(target).st_blocks, StatusOf(source).st_blocks) << entry.name;
    } else {
      const std::string content = ReadFile(source);
      EXPECT_TRUE(ReadFile(target) == content)
          << entry.name << ": " << StatusOf(target).st_size << " bytes, read " << content.size();
    }
  }
  EXPECT_EQ(copied.size(), 11u);
  listing.reset();

  // Listed in /proc and /sys themselves (as through a link to a directory
  // there), their files are regular ones to be copied or opened ahead.
  const std::string sysDirectory = sysFile.substr(0, sysFile.rfind('/'));
  const std::pair<std::string, std::string> listed[] = {
      {sysDirectory, sysFile.substr(sysDirectory.size() + 1)},
      {"/proc/sys/kernel", "osrelease"},
      {"/proc/sys/kernel", "ostype"}};
  for (const auto& [directory, name] : listed) {
    const std::string copies = At("dst/beside-") + name;
    ASSERT_FALSE(fs.MakeDirectory(copies).Failed());
    auto inside = fs.ListEntriesBeside(directory, copies);
    bool found = false;
    while (NextFile(*inside, entry)) {
      if (entry.name != name) continue;
      found = true;
      EXPECT_EQ(fs.ProbeFile(copies + "/" + name, entry.place).size, -1) << name;
      Listener listener;
      ASSERT_EQ(Copy(fs, directory + "/" + name, copies + "/" + name, listener, entry.place), 0)
          << directory << "/" << name;
      const std::string content = ReadFile(directory + "/" + name);
      EXPECT_FALSE(content.empty()) << directory << "/" << name;
      EXPECT_EQ(ReadFile(copies + "/" + name), content) << directory << "/" << name;
    }
    EXPECT_TRUE(found) << name << " is not listed in " << directory;
  }
  ExpectOutsideUntouched();
}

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

// The output of the shell command `command`, and whether it succeeded.
bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return pclose(pipe) == 0;
}

// A directory that takes names differing in case for one, made at
// `mountPoint`: a case-folding tmpfs where the kernel has one, else exFAT on a
// loop device (exfat-fuse). Unmounted and let go of at the end.
class CaseInsensitiveMount {
 public:
  // Empty when the directory `root` below the mount point is ready, else why not.
  std::string Make(const std::string& mountPoint, const std::string& image, std::string& root) {
    mountPoint_ = mountPoint;
    if (mkdir(mountPoint.c_str(), 0755) != 0) return std::strerror(errno);
    root = mountPoint + "/dst";
    if (mount("tervik-test", mountPoint.c_str(), "tmpfs", 0, "casefold") == 0) {
      mounted_ = true;
      if (mkdir(root.c_str(), 0755) != 0) return std::strerror(errno);
      const UniqueFd folder(open(root.c_str(), O_RDONLY | O_DIRECTORY));
      int flags = 0;
      if (ioctl(folder.Get(), FS_IOC_GETFLAGS, &flags) == 0 &&
          ioctl(folder.Get(), FS_IOC_SETFLAGS, &(flags |= FS_CASEFOLD_FL)) == 0) {
        return {};
      }
      return std::string("no case-folding directory: ") + std::strerror(errno);
    }
    const std::string noTmpfs = std::string("no case-folding tmpfs (") + std::strerror(errno) + ")";
    std::string output;
    if (!RunCommand("truncate -s 32M '" + image + "' && mkfs.exfat '" + image + "'", output)) {
      return noTmpfs + ", no exFAT image: " + output;
    }
    if (!RunCommand("losetup --find --show '" + image + "'", output)) {
      return noTmpfs + ", no loop device: " + output;
    }
    device_ = output;
    if (!RunCommand("mount.exfat-fuse " + device_ + " '" + mountPoint + "'", output)) {
      return noTmpfs + ", no exFAT mount: " + output;
    }
    mounted_ = true;
    return mkdir(root.c_str(), 0755) == 0 ? std::string() : std::strerror(errno);
  }
  ~CaseInsensitiveMount() {
    std::string output;
    if (mounted_) RunCommand("umount '" + mountPoint_ + "'", output);
    if (!device_.empty()) RunCommand("losetup -d " + device_, output);
  }

 private:
  std::string mountPoint_;
  std::string device_;
  bool mounted_ = false;
};

// A destination directory that takes names differing in case for one: of two
// such names, the second is refused whether the first one's file was copied
// before its probe or after it, or was there already; a directory likewise,
// with everything below it; the first one's content stays.
TEST_P(ConfinedTest, SecondNameOfOneFileIsRefusedAndTheFirstStays) {
  CaseInsensitiveMount folding;
  std::string root;
  if (const std::string refused = folding.Make(At("folding"), At("exfat.img"), root);
      !refused.empty()) {
    GTEST_SKIP() << "no case-insensitive file system here: " << refused;
  }
  WriteFile(At("first"), "first");
  WriteFile(At("second"), "second, longer");
  Listener listener;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    PosixFileSystem fs(Options());
    fs.ConfineWritesBeneath(root);
    // Probed before the copy, as the walk does.
    fs.ProbeFile(root + "/README");
    EXPECT_EQ(Copy(fs, At("first"), root + "/README", listener), 0);
    EXPECT_EQ(fs.ProbeFile(root + "/readme").size, -1);
    EXPECT_EQ(Copy(fs, At("second"), root + "/readme", listener), kNameTaken);
    // Probed while the name was free, as work ahead may have done.
    fs.ProbeFile(root + "/Notes");
    if (run == 0) {
      EXPECT_EQ(fs.ProbeFile(root + "/NOTES").size, -1);
    }
    EXPECT_EQ(Copy(fs, At("first"), root + "/Notes", listener), 0);
    EXPECT_EQ(Copy(fs, At("second"), root + "/NOTES", listener), kNameTaken);
    // Directories, and what lies below the refused one.
    if (run == 0) {
      EXPECT_FALSE(fs.MakeDirectory(root + "/Docs").Failed());
    }
    EXPECT_TRUE(fs.IsExistingDirectory(root + "/Docs"));
    EXPECT_EQ(Copy(fs, At("first"), root + "/Docs/a", listener), 0);
    EXPECT_FALSE(fs.IsExistingDirectory(root + "/docs"));
    EXPECT_EQ(CodeOf(fs.MakeDirectory(root + "/docs")), kNameTaken);
    EXPECT_EQ(fs.ProbeFile(root + "/docs/a").size, -1);
    EXPECT_EQ(Copy(fs, At("second"), root + "/docs/a", listener), kNameTaken);
    EXPECT_EQ(CodeOf(fs.MakeDirectory(root + "/docs/deeper")), kNameTaken);

    EXPECT_EQ(NamesIn(root), (std::set<std::string>{"README", "Notes", "Docs"}));
    EXPECT_EQ(ReadFile(root + "/README"), "first");
    EXPECT_EQ(ReadFile(root + "/Notes"), "first");
    EXPECT_EQ(NamesIn(root + "/Docs"), std::set<std::string>{"a"});
    EXPECT_EQ(ReadFile(root + "/Docs/a"), "first");
  }
  EXPECT_EQ(PosixFileSystem(Options()).ErrorText(OperationError::NameTaken()),
            "Name taken at the destination by another entry of this run");
}

// A directory the run has just made is taken to hold nothing, and where
// requests wait its small files are copied whole ahead: two source names that
// the destination takes for one still leave the first file and refuse the
// second, whichever the listing gives first, with no temporary left.
TEST_P(ConfinedTest, DirectoryJustMadeStillRefusesASecondNameForOneFile) {
  CaseInsensitiveMount folding;
  std::string root;
  if (const std::string refused = folding.Make(At("folding"), At("exfat.img"), root);
      !refused.empty()) {
    GTEST_SKIP() << "no case-insensitive file system here: " << refused;
  }
  ASSERT_EQ(mkdir(At("names").c_str(), 0755), 0);
  // Enough entries for the listing's queries to be shared and timed.
  for (int i = 0; i < 10; ++i) WriteFile(At("names/f") + std::to_string(i), "filler");
  const std::map<std::string, std::string> pair = {{"README", "upper"}, {"readme", "lower, longer"}};
  for (const auto& [name, content] : pair) WriteFile(At("names/") + name, content);
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(root);
  const std::string fresh = root + "/fresh";
  ASSERT_FALSE(fs.MakeDirectory(fresh).Failed());
  auto listing = fs.ListEntriesBeside(At("names"), fresh);
  Listener listener;
  DirEntry entry;
  std::string first;
  while (NextFile(*listing, entry)) {
    const std::string target = fresh + "/" + entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
    const bool second = pair.count(entry.name) != 0 && !first.empty();
    if (pair.count(entry.name) != 0 && first.empty()) first = entry.name;
    EXPECT_EQ(Copy(fs, At("names/") + entry.name, target, listener, entry.place),
              second ? kNameTaken : 0)
        << entry.name;
  }
  listing.reset();
  std::set<std::string> expected = {first};
  for (int i = 0; i < 10; ++i) expected.insert("f" + std::to_string(i));
  EXPECT_EQ(NamesIn(fresh), expected);
  EXPECT_EQ(ReadFile(fresh + "/" + first), pair.at(first));
}

// The record by itself, with listings made up: a name that reaches an entry
// and folds like another name claimed in its directory is refused unless the
// directory lists it under its own spelling; no listing is read where no two
// names fold alike; a refused directory covers what lies below it, as long as
// the walk is in its parent; a large directory keeps every name.
TEST(SettledNamesTest, NamesThatFoldAlikeAreCheckedAgainstTheListing) {
  std::map<std::string, std::set<std::string>> listings;
  int reads = 0;
  const auto in = [&](const std::string& directory) -> SettledNames::ReadNames {
    return [&, directory](const std::function<void(std::string_view)>& each) {
      ++reads;
      for (const std::string& name : listings[directory]) each(name);
      return true;
    };
  };
  SettledNames names;
  listings["d"] = {"README", "other"};  // a case-insensitive directory
  EXPECT_TRUE(names.Claim("d/README", false, in("d")));
  EXPECT_TRUE(names.Claim("d/other", true, in("d")));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(names.Claim("d/readme", true, in("d")));
  EXPECT_TRUE(names.Refused("d/readme"));
  EXPECT_FALSE(names.Claim("d/readme", false, in("d")));
  EXPECT_TRUE(names.Claim("d/README", true, in("d")));
  listings["e"] = {"README", "readme"};  // a case-sensitive one
  EXPECT_TRUE(names.Claim("e/README", true, in("e")));
  EXPECT_TRUE(names.Claim("e/readme", true, in("e")));
  // A name that reaches nothing is free; once made, it is listed.
  EXPECT_TRUE(names.Claim("e/ReadMe", false, in("e")));
  names.Made("e/ReadMe");
  EXPECT_TRUE(names.Claim("e/ReadMe", true, in("e")));
  EXPECT_EQ(reads, 2);

  listings["f"] = {"Docs"};
  EXPECT_TRUE(names.Claim("f/Docs", false, in("f")));
  EXPECT_FALSE(names.Claim("f/docs", true, in("f")));
  EXPECT_TRUE(names.Refused("f/docs/a/b"));
  EXPECT_FALSE(names.Claim("f/docs/a", false, in("f/docs")));
  EXPECT_FALSE(names.Refused("f/docsx"));
  EXPECT_TRUE(names.Claim("g/x", false, in("g")));
  EXPECT_FALSE(names.Refused("f/docs/a"));

  for (const auto& [one, other] : std::vector<std::pair<std::string, std::string>>{
           {"README", "readme"},
           {"Caf\xc3\xa9", "CAFE\xcc\x81"},             // both normal forms of é, cases apart
           {"\xc3\x84rger", "\xc3\xa4rger"},               // Ä and ä
           {"\xce\xa3\xce\xb9", "\xcf\x83\xce\xb9"}}) {  // Σ and σ
    EXPECT_EQ(SettledNames::FoldedForm(one), SettledNames::FoldedForm(other)) << one;
  }
  EXPECT_NE(SettledNames::FoldedForm("readme"), SettledNames::FoldedForm("readme2"));
  EXPECT_NE(SettledNames::FoldedForm("cafe"), SettledNames::FoldedForm("caf\xc3\xa9"));

  SettledNames wide;
  reads = 0;
  for (int entry = 0; entry < 100000; ++entry) {
    ASSERT_TRUE(wide.Claim("w/file" + std::to_string(entry), true, in("w"))) << entry;
  }
  for (int entry = 0; entry < 100000; entry += 7) {
    ASSERT_TRUE(wide.Claim("w/file" + std::to_string(entry), true, in("w"))) << entry;
  }
  EXPECT_EQ(reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, ConfinedTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

// ---- The switch for work ahead of the walk ----

// Threads of this process.
std::size_t ThreadCount() { return NamesIn("/proc/self/task").size(); }

// Switched off, the layer starts no thread of its own however it is used;
// switched on, the same use starts some. The joiners start only where the
// first queries of a batch wait: never on a local disk, and whenever every
// query counts as waiting.
TEST_F(ListingTest, WorkAheadSwitchedOffStartsNoThread) {
  ASSERT_EQ(mkdir(At("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("dst").c_str(), 0755), 0);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteFile(At("src/") + name, std::string(1000, 's'));
    if (i % 2 == 0) WriteFile(At("dst/") + name, "old");
  }
  const auto threadsStartedBy = [&](bool workAhead, std::chrono::microseconds waitingQuery =
                                                        PosixFileSystem::Options{}.waitingQuery) {
    const std::size_t before = ThreadCount();
    PosixFileSystem::Options options;
    options.workAhead = workAhead;
    options.waitingQuery = waitingQuery;
    PosixFileSystem fs(options);
    fs.ListAhead(At("src"), At("dst"));
    EXPECT_EQ(ListAll(fs, At("src")).size(), 102u);
    fs.ConfineWritesBeneath(At("dst"));
    auto listing = fs.ListEntriesBeside(At("src"), At("dst"));
    Listener listener;
    DirEntry entry;
    while (listing->Next(entry)) {
      if (entry.attributes & kAttributeDirectory) continue;
      const std::string target = At("dst/") + entry.name;
      fs.ProbeFile(target, entry.place);
      EXPECT_FALSE(
          fs.CopyWithProgress(At("src/") + entry.name, target, listener, entry.place).Failed());
    }
    return ThreadCount() - before;
  };
  EXPECT_EQ(threadsStartedBy(false), 0u);
  EXPECT_EQ(threadsStartedBy(false, std::chrono::microseconds(0)), 0u);
  const std::size_t local = threadsStartedBy(true);
  EXPECT_GT(local, 0u);
  EXPECT_LT(local, static_cast<std::size_t>(tuning::kJoiners));
  EXPECT_GE(threadsStartedBy(true, std::chrono::microseconds(0)),
            local + tuning::kJoiners);
}

// ---- Paths longer than PATH_MAX ----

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

// ---- Error texts and the tone ----

TEST(ErrorTextTest, SystemTextsWithTrailingBlanksAndPeriodsCut) {
  PosixFileSystem fs(RunOptions());
  EXPECT_EQ(fs.ErrorText(OperationError::System(ENOENT)), "No such file or directory");
  EXPECT_EQ(fs.ErrorText(OperationError::System(ENOSPC)), "No space left on device");
  for (int code = 1; code < 140; ++code) {
    const std::string text = fs.ErrorText(OperationError::System(code));
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_TRUE(static_cast<unsigned char>(text.back()) > ' ' && text.back() != '.') << text;
  }
  EXPECT_NE(fs.ErrorText(OperationError::System(99999)).find("99999"), std::string::npos);
}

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

TEST(BeepTest, WithoutASoundServerTheBellFallbackRings) {
  PosixFileSystem fs(RunOptions());
  int rings = 0;
  fs.SetBellFallback([&] { ++rings; });
  {
    ScopedEnvironment server("PULSE_SERVER", nullptr);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
    fs.Beep(400, 100);
  }
  EXPECT_EQ(rings, 1);
  {
    // A named server that does not answer: the library is tried and fails at
    // once. A long tone gives the failed attempt ample time on a busy machine.
    ScopedEnvironment server("PULSE_SERVER", "unix:/nonexistent-tervik-socket");
    fs.Beep(440, 3000);
  }
  EXPECT_EQ(rings, 2);
  PosixFileSystem silent(RunOptions());
  ScopedEnvironment server("PULSE_SERVER", nullptr);
  ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
  silent.Beep(400, 100);  // no fallback: returns quietly
}

TEST(BeepTest, PlaysThroughARunningSoundServer) {
  const char* const kServer = "/usr/bin/pulseaudio";
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << "no sound server installed (" << kServer << ")";
  char runtime[] = "/tmp/tervik-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  // A private server with a sink that plays into nothing.
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    setenv("HOME", runtime, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(kServer, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
          "-L", "module-null-sink", "-L", "module-native-protocol-unix",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socket = std::string(runtime) + "/pulse/native";
  for (int wait = 0; wait < 200 && access(socket.c_str(), F_OK) != 0; ++wait) usleep(50000);
  const bool started = access(socket.c_str(), F_OK) == 0;
  if (started) {
    PosixFileSystem fs(RunOptions());
    int rings = 0;
    fs.SetBellFallback([&] { ++rings; });
    ScopedEnvironment noServer("PULSE_SERVER", nullptr);
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime);
    fs.Beep(400, 100);
    EXPECT_EQ(rings, 0) << "the server did not take the tone";
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  const int fd = open(runtime, O_RDONLY | O_DIRECTORY);
  RemoveEntries(fd);
  close(fd);
  rmdir(runtime);
  if (!started) GTEST_SKIP() << "the sound server did not start";
}

}  // namespace
