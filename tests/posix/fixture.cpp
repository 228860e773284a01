// The helpers, listeners and fixtures shared by the tests of the Linux
// file-system layer (see fixture.h).
#include "tests/posix/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace posix_test {

// An unset variable leaves the work ahead on, and so does an empty value or "waiting"; the
// comparison is on the whole string, so "00" does not switch it off.
bool WorkAhead() {
  const char* value = std::getenv("TERVIK_WORK_AHEAD");
  return value == nullptr || std::string(value) != "0";
}

bool EveryQueryWaits() {
  const char* value = std::getenv("TERVIK_WORK_AHEAD");
  return value != nullptr && std::string(value) == "waiting";
}

PosixFileSystem::Options RunOptions() {
  PosixFileSystem::Options options;
  options.workAhead = WorkAhead();
  // Both branches become microseconds, so the long limit is 3,600,000,000 of them, beyond what a
  // local query takes. All three thresholds share the value, so a run counts either everything as
  // waiting or nothing.
  const auto limit = EveryQueryWaits() ? std::chrono::microseconds(0) : std::chrono::hours(1);
  options.waitingQuery = limit;
  options.waitingDirectoryMade = limit;
  options.stagingFrom = limit;
  return options;
}

int CodeOf(const OperationError& error) {
  // The order decides when several fields are set: notRegularFile wins over nameTaken, and both
  // win over the system's code. The two constants are negative, so they cannot be mistaken for an
  // errno value.
  return error.notRegularFile ? kNotRegularFile : error.nameTaken ? kNameTaken : error.systemCode;
}

PackedStamp PackStampOf(const std::tm& local) {
  // std::tm counts years from 1900 and months from 0: July 2021 arrives as 121 and 6 and is packed
  // as 2021 and 7.
  return PackStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec);
}

void RemoveEntries(int directory) {
  for (bool removedSome = true; removedSome;) {
    removedSome = false;
    // closedir also closes the descriptor it was given, so the listing gets a duplicate;
    // `directory` must stay open for the unlinkat calls and still belongs to the caller.
    DIR* listing = fdopendir(dup(directory));
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Flag 0 removes files and links but fails on a directory, which is how directories are told
      // apart here. O_NOFOLLOW keeps the descent from entering a link's target.
      if (unlinkat(directory, name.c_str(), 0) != 0) {
        const int sub = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub < 0) continue;
        // Opening needed only read permission; removing the entries inside also needs the owner's
        // write and search bits.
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

// The inner scope closes the stream, and so flushes it, before the mode changes. The mode is set
// last because creation is subject to the umask, an existing file keeps its old mode, and a
// read-only mode such as 0444 must not come before the writing.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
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

// The call's result is ignored and the buffer starts zeroed, so a missing path shows as size 0 and
// mode 0.
struct stat StatusOf(const std::string& path, bool follow) {
  struct stat status {};
  (follow ? stat : lstat)(path.c_str(), &status);
  return status;
}

Regions DataRegions(const std::string& path) {
  Regions regions;
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (off_t at = 0;;) {
    // SEEK_DATA fails once no data follows, which ends the loop; the end of the file counts as a
    // hole, so a last region without one still closes. With data only in [65536, 69632) of a
    // larger file, one pair is stored and the search from 69632 fails. A file that cannot be
    // opened gives no regions.
    const off_t data = lseek(file.Get(), at, SEEK_DATA);
    if (data < 0) break;
    at = lseek(file.Get(), data, SEEK_HOLE);
    regions.emplace_back(data, at);
  }
  return regions;
}

std::string BytesIn(const std::string& path, std::pair<off_t, off_t> region) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes(static_cast<std::size_t>(region.second - region.first), '\0');
  EXPECT_EQ(pread(file.Get(), bytes.data(), bytes.size(), region.first),
            static_cast<ssize_t>(bytes.size()));
  return bytes;
}

void WriteSparseFile(const std::string& path, off_t size,
                     const std::vector<std::pair<off_t, std::string>>& blocks) {
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Extending the empty file makes it one hole; each pwrite then fills only its own place.
  ASSERT_EQ(ftruncate(file.Get(), size), 0);
  for (const auto& [offset, content] : blocks) {
    ASSERT_EQ(pwrite(file.Get(), content.data(), content.size(), offset),
              static_cast<ssize_t>(content.size()));
  }
}

void ExpectSameSparseFile(const std::string& original, const std::string& copy) {
  EXPECT_EQ(StatusOf(copy).st_size, StatusOf(original).st_size) << copy;
  const Regions regions = DataRegions(original);
  // This must stop the function on a mismatch, as the loop reads both files at the same regions.
  // The size is checked apart because a trailing hole appears in no region.
  ASSERT_EQ(DataRegions(copy), regions) << copy;
  for (const auto& region : regions) {
    // Comparing inside EXPECT_TRUE keeps a failure message to the path and offset instead of
    // printing both contents.
    EXPECT_TRUE(BytesIn(copy, region) == BytesIn(original, region))
        << copy << " at " << region.first;
  }
}

std::string SysFileStatingAPage() {
  for (const char* path : {"/sys/devices/system/cpu/possible", "/sys/class/net/lo/mtu",
                           "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    struct stat status {};
    // The first candidate that states 4096 bytes yet occupies no blocks is taken; callers must
    // expect an empty string where none does.
    if (stat(path, &status) == 0 && status.st_size == 4096 && status.st_blocks == 0) return path;
  }
  return {};
}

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

mode_t CurrentUmask() {
  // The mask can be read only by setting it, so it is 0 for a moment for the whole process; no
  // other thread should be creating files then.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::vector<std::string> OpenPaths() {
  std::vector<std::string> paths;
  for (const std::string& fd : NamesIn("/proc/self/fd")) {
    char target[PATH_MAX + 1] = {};
    // readlink adds no terminator, hence the zeroed buffer with one spare byte. The descriptor
    // NamesIn used for its own listing is closed by now, so its link normally fails to resolve and
    // is left out.
    if (readlink(("/proc/self/fd/" + fd).c_str(), target, PATH_MAX) > 0) paths.push_back(target);
  }
  return paths;
}

bool IsStagingDirectory(const std::string& path) {
  const std::string place = std::string("/") + kStagingPlace;
  const std::size_t at = path.rfind(place);
  if (at == std::string::npos) return false;
  const std::string rest = path.substr(at + place.size());
  // Only the place itself or one digit below it matches: a rest of "/3" does, "/12" and "/3/file"
  // do not.
  return rest.empty() || (rest.size() == 2 && rest[0] == '/' && std::isdigit(rest[1]));
}

std::set<std::string> NamesButStaging(const std::string& dir) {
  std::set<std::string> names = NamesIn(dir);
  names.erase(kStagingPlace);
  return names;
}

std::vector<std::string> OpenPathsButStaging() {
  std::vector<std::string> paths = OpenPaths();
  std::erase_if(paths, IsStagingDirectory);
  return paths;
}

std::map<std::string, DirEntry> ListAll(PosixFileSystem& fs, const std::string& pattern,
                                        std::vector<std::string>* order) {
  std::map<std::string, DirEntry> entries;
  auto listing = fs.ListEntries(pattern);
  // A path that cannot be listed gives an empty map and leaves `order` untouched; otherwise names
  // are appended to whatever `order` already holds.
  if (!listing) return entries;
  DirEntry entry;
  while (listing->Next(entry)) {
    EXPECT_EQ(entries.count(entry.name), 0u) << "listed twice: " << entry.name;
    entries[entry.name] = entry;
    if (order) order->push_back(entry.name);
  }
  return entries;
}

bool NextFile(DirectoryListing& listing, DirEntry& entry) {
  while (listing.Next(entry)) {
    // Directories passed over are consumed from the listing, and links carrying the directory bit
    // are among them.
    if ((entry.attributes & kAttributeDirectory) == 0) return true;
  }
  return false;
}

bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // One trailing newline is dropped so that a printed name, such as the loop device from losetup,
  // can go straight into the next command.
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return pclose(pipe) == 0;
}

CopyAnswer Rewriter::CopyProgress(std::int64_t total) {
  // The count drops only when the first condition holds, so a question at total 0 uses up no
  // rewrite unless fromStart_ is set. With left_ at 1, the first such call writes and later ones
  // find 0 or less.
  if ((total > 0 || fromStart_) && left_-- > 0) {
    const int fd = open(path_.c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, "changed", 7, 0), 7);
    close(fd);
  }
  return Listener::CopyProgress(total);
}

void TempDirTest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tervik-fs-XXXXXX";
  // mkdtemp fills in the X's within the string itself. dir_ is set only after success, so after a
  // failure TearDown finds no directory to empty.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  dir_ = pattern;
}

void TempDirTest::TearDown() {
  // The mount goes first: otherwise the removal would work through the mounted file system, and
  // its mount point could not be removed. MNT_DETACH lets it go even while in use.
  if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    RemoveEntries(fd);
    close(fd);
  }
  rmdir(dir_.c_str());
}

std::string CaseInsensitiveMount::Make(const std::string& mountPoint, const std::string& image,
                                       std::string& root) {
  mountPoint_ = mountPoint;
  if (mkdir(mountPoint.c_str(), 0755) != 0) return std::strerror(errno);
  root = mountPoint + "/dst";
  if (mount("tervik-test", mountPoint.c_str(), "tmpfs", 0, "casefold") == 0) {
    // Recorded before the remaining steps, so the destructor unmounts even when one of them fails.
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
  // The text is built at once because later calls may overwrite errno; each exFAT failure then
  // reports both reasons.
  const std::string noTmpfs = std::string("no case-folding tmpfs (") + std::strerror(errno) + ")";
  std::string output;
  if (!RunCommand("truncate -s 32M '" + image + "' && mkfs.exfat '" + image + "'", output)) {
    return noTmpfs + ", no exFAT image: " + output;
  }
  if (!RunCommand("losetup --find --show '" + image + "'", output)) {
    return noTmpfs + ", no loop device: " + output;
  }
  // Kept before mounting, so the loop device is detached even if the mount fails.
  device_ = output;
  if (!RunCommand("mount.exfat-fuse " + device_ + " '" + mountPoint + "'", output)) {
    return noTmpfs + ", no exFAT mount: " + output;
  }
  mounted_ = true;
  return mkdir(root.c_str(), 0755) == 0 ? std::string() : std::strerror(errno);
}

CaseInsensitiveMount::~CaseInsensitiveMount() {
  std::string output;
  // The unmount must come before the detach, since the mount uses the device. On tmpfs device_ is
  // empty and only the unmount runs.
  if (mounted_) RunCommand("umount '" + mountPoint_ + "'", output);
  if (!device_.empty()) RunCommand("losetup -d " + device_, output);
}

// Every test of ConfinedTest, whichever file holds it, runs both ways.
INSTANTIATE_TEST_SUITE_P(Calls, ConfinedTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

void ExpectSourceStampOrStandIn(const std::string& copy, const std::string& source) {
  // Noon UTC on 2 January 1980.
  constexpr time_t kStandInSeconds = 315662400;
  const struct stat copied = StatusOf(copy);
  const struct stat original = StatusOf(source);
  const mode_t mode = original.st_mode & 07777;
  const bool same = copied.st_mtim.tv_sec == original.st_mtim.tv_sec &&
                    copied.st_mtim.tv_nsec == original.st_mtim.tv_nsec &&
                    (copied.st_mode & 07777) == mode;
  const bool standIn = copied.st_mtim.tv_sec == kStandInSeconds && copied.st_mtim.tv_nsec == 0 &&
                       (copied.st_mode & 07777) == (mode | S_IWUSR);
  EXPECT_TRUE(same || standIn) << copy << ": " << copied.st_mtim.tv_sec << "."
                               << copied.st_mtim.tv_nsec << " mode " << std::oct
                               << (copied.st_mode & 07777);
}

}  // namespace posix_test
