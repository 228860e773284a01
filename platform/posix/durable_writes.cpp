#include "platform/posix/durable_writes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/posix/copy_steps.h"
#include "platform/posix/path_text.h"
#include "platform/posix/tuning.h"

namespace {

// The stand-in stamp: noon UTC on 2 January 1980, a stamp of early 1980 in
// every time zone, which FAT and exFAT can hold and no real source predates.
constexpr time_t kStandInSeconds = 315662400;

// File systems not in the kernel's magic header.
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kZfsMagic = 0x2fc12fc1;
constexpr unsigned long kCifsMagic = 0xff534d42;
constexpr unsigned long kSmb2Magic = 0xfe534d42;
constexpr unsigned long kCephMagic = 0x00c36400;

// One line of the mount table.
struct Mount {
  dev_t device = 0;
  std::string mountPoint;
  std::string type;
  std::string source;
  std::string superOptions;
};

// A field of the mount table with its octal escapes (\040 for a blank) undone.
std::string Unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&field](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// The mounts this process sees.
std::vector<Mount> ReadMounts() {
  std::vector<Mount> mounts;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, options, field;
    if (!(fields >> id >> parent >> numbers >> root >> point >> options)) continue;
    // Optional fields run up to a lone "-".
    while (fields >> field && field != "-") {
    }
    Mount mount;
    fields >> mount.type >> mount.source >> mount.superOptions;
    unsigned major = 0, minor = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    mount.device = makedev(major, minor);
    mount.mountPoint = Unescaped(point);
    mount.source = Unescaped(mount.source);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

bool HasOption(const std::string& options, const std::string& wanted) {
  std::istringstream list(options);
  std::string option;
  while (std::getline(list, option, ',')) {
    if (option == wanted) return true;
  }
  return false;
}

// Calls `each` with the name of every entry of the directory `path`.
template <typename Each>
void ForEachName(const std::string& path, Each each) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return;
  while (const struct dirent* entry = readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") each(name);
  }
  closedir(directory);
}

// The arguments a process was started with.
std::vector<std::string> ArgumentsOf(const std::string& process) {
  std::ifstream file(process + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(file, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// Whether the descriptor `fd` of `process` is open for writing.
bool OpenForWriting(const std::string& process, const std::string& fd) {
  std::ifstream info(process + "/fdinfo/" + fd);
  std::string key;
  std::string value;
  while (info >> key >> value) {
    if (key == "flags:") return (std::stoul(value, nullptr, 8) & O_ACCMODE) != O_RDONLY;
  }
  return false;
}

// The devices and image files that the daemon of the FUSE file system mounted
// at `mountPoint` holds open for writing: those of a process that holds the
// FUSE device open and names the mount point among its arguments (fusefat
// names its device nowhere else). Nothing when no such process can be seen
// (one of another user's).
std::optional<std::vector<std::string>> DaemonDevicesOf(const std::string& mountPoint) {
  const std::string last(SplitAtLastSeparator(mountPoint).name);
  const auto namesMountPoint = [&](const std::string& argument) {
    if (argument == mountPoint) return true;
    if (last.empty() || argument.size() < last.size()) return false;
    // A relative name the daemon was given, or one with a trailing slash.
    std::string trimmed = argument;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed == last || (trimmed.size() > last.size() &&
                               trimmed.compare(trimmed.size() - last.size() - 1, std::string::npos,
                                               "/" + last) == 0);
  };
  std::optional<std::vector<std::string>> found;
  ForEachName("/proc", [&](std::string_view pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return;
    const std::string process = "/proc/" + std::string(pid);
    const std::vector<std::string> arguments = ArgumentsOf(process);
    if (arguments.empty() ||
        std::none_of(arguments.begin() + 1, arguments.end(), namesMountPoint)) {
      return;
    }
    bool servesFuse = false;
    std::vector<std::string> devices;
    ForEachName(process + "/fd", [&](std::string_view fd) {
      const std::string link = process + "/fd/" + std::string(fd);
      char target[4096];
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) return;
      const std::string path(target, static_cast<std::size_t>(length));
      if (path == "/dev/fuse") servesFuse = true;
      struct stat status {};
      if (path.empty() || path[0] != '/' || stat(link.c_str(), &status) != 0) return;
      if (S_ISBLK(status.st_mode) || (S_ISREG(status.st_mode) && OpenForWriting(process, std::string(fd)))) {
        devices.push_back(path);
      }
    });
    if (!servesFuse) return;
    if (!found) found.emplace();
    found->insert(found->end(), devices.begin(), devices.end());
  });
  return found;
}

// What keeps a FUSE file system: the device or image its mount names, else
// what its daemon holds open.
// False when the mount names none, and the devices come from the daemon.
bool LearnDaemonOf(const Mount& mount, std::vector<std::string>& devices, bool& daemonUnseen) {
  struct stat status {};
  if (!mount.source.empty() && mount.source[0] == '/' && stat(mount.source.c_str(), &status) == 0 &&
      (S_ISBLK(status.st_mode) || S_ISREG(status.st_mode))) {
    devices.push_back(mount.source);
    return true;
  }
  const auto held = mount.mountPoint.empty() ? std::nullopt : DaemonDevicesOf(mount.mountPoint);
  daemonUnseen = !held;
  if (held) devices = *held;
  return false;
}

int FlushFileSystem(const FlushPlan::FileSystem& fileSystem) {
  if (syncfs(fileSystem.anyFile.Get()) != 0) return errno;
  // Where the daemon's device is not known, or may not be opened by this
  // user, every file system is flushed.
  if (fileSystem.daemonUnseen) sync();
  for (const std::string& path : fileSystem.daemonDevices) {
    const UniqueFd device(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!device.Valid()) {
      sync();
      continue;
    }
    if (fsync(device.Get()) != 0) return errno;
  }
  return 0;
}

// What the system still holds to write, of every device: -1 when unknown.
std::int64_t BytesLeftToWrite() {
  std::ifstream memory("/proc/meminfo");
  std::string key;
  std::int64_t kb = 0, total = 0;
  int found = 0;
  std::string unit;
  while (memory >> key >> kb) {
    std::getline(memory, unit);
    if (key == "Dirty:" || key == "Writeback:") {
      total += kb * 1024;
      ++found;
    }
  }
  return found == 2 ? total : -1;
}

// The stand-in times a copy of `source` goes in place with, when it can have
// one (its own stamp is later than the stand-in's); false when not.
bool StandInTimes(const struct stat& source, timespec times[2]) {
  if (StampOf(source.st_mtim.tv_sec) <= StampOf(kStandInSeconds)) return false;
  times[0] = source.st_atim;
  times[1] = {kStandInSeconds, 0};
  return true;
}

}  // namespace

int CarryOutTelling(FlushPlan plan, FlushProgressListener& listener) {
  // Shared with the flushing thread, which outlives the wait when it is stopped.
  struct Flushing {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    int result = 0;
    FlushPlan plan;
  };
  // An Abort asked already is answered before anything starts.
  if (listener.FlushProgress(BytesLeftToWrite()) == CopyAnswer::kCancel) return ECANCELED;
  const auto flushing = std::make_shared<Flushing>();
  flushing->plan = std::move(plan);
  std::thread([flushing] {
    const int result = flushing->plan.CarryOut();
    const std::lock_guard<std::mutex> hold(flushing->lock);
    flushing->done = true;
    flushing->result = result;
    flushing->ended.notify_all();
  }).detach();
  std::unique_lock<std::mutex> hold(flushing->lock);
  for (;;) {
    if (flushing->ended.wait_for(hold, tuning::kFlushProgressEvery,
                                 [&flushing] { return flushing->done; })) {
      return flushing->result;
    }
    hold.unlock();
    const CopyAnswer answer = listener.FlushProgress(BytesLeftToWrite());
    hold.lock();
    if (answer == CopyAnswer::kCancel && !flushing->done) return ECANCELED;
  }
}

int FlushPlan::CarryOut() {
  int first = 0;
  const auto note = [&first](int error) {
    if (first == 0) first = error;
  };
  for (const FileSystem& fileSystem : fileSystems) note(FlushFileSystem(fileSystem));
  if (stamps.empty() || first != 0) return first;
  // Only now that the content is on the device may a name carry its stamp.
  for (StampDue& due : stamps) {
    if (due.modeWaits && fchmod(due.file.Get(), due.mode) != 0) note(errno);
    if (futimens(due.file.Get(), due.times) != 0) note(errno);
    due.file.Reset();
  }
  stamps.clear();
  if (!flushStampsToo) return first;
  for (const FileSystem& fileSystem : fileSystems) note(FlushFileSystem(fileSystem));
  return first;
}

DurableWrites::FileSystemFacts DurableWrites::FactsAsked(int fd, dev_t device) {
  FileSystemFacts facts;
  // Asked here once per file system instead of once per directory it holds.
  facts.rules.closeReports = CloseMayReportWritesOn(fd);
  struct statfs status {};
  if (fstatfs(fd, &status) != 0) return facts;
  // The mount table is read only where the kind of file system leaves it open.
  const auto mounted = [device]() {
    for (Mount& mount : ReadMounts()) {
      if (mount.device == device) return mount;
    }
    return Mount{};
  };
  switch (static_cast<unsigned long>(status.f_type)) {
    case EXT4_SUPER_MAGIC: {  // also ext2 and ext3
      // Only a journal that holds the data too keeps it before the size that
      // shows it. In the default ordered mode ext4 writes new data into
      // unwritten extents (dioread_nolock, the default since Linux 5.6) and
      // may commit the file's size before the data: a cut then leaves a file
      // of the right size and stamp that reads as zeros.
      facts.rules.stampWaitsForFlush = !HasOption(mounted().superOptions, "data=journal");
      break;
    }
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case kZfsMagic:
    // Nothing there survives a power cut anyway.
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    // The server's word counts, not the client's memory.
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kCifsMagic:
    case kSmb2Magic:
    case kCephMagic:
      facts.rules.stampWaitsForFlush = false;
      break;
    case kFuseMagic: {
      const bool named = LearnDaemonOf(mounted(), facts.daemonDevices, facts.daemonUnseen);
      const bool onDevice = !facts.daemonDevices.empty();
      facts.rules.stampWaitsForFlush = onDevice && named;
      facts.rules.flushesEachCopy = onDevice && !named;
      break;
    }
    default:
      facts.rules.stampWaitsForFlush = true;
  }
  return facts;
}

const DurableWrites::FileSystemFacts& DurableWrites::FactsOf(int fd, dev_t device) {
  if (const auto known = facts_.find(device); known != facts_.end()) return known->second;
  return facts_.emplace(device, FactsAsked(fd, device)).first->second;
}

bool StampWaitsForFlushOn(int directory) {
  struct stat status {};
  if (fstat(directory, &status) != 0) return true;
  // Kept for the process, since the threads that copy ahead ask it of every
  // directory at once. A device number can come back for another file system
  // once one is unmounted; the walk judges every copy again by the answer it
  // keeps for its own run, and sets the stamp over where the two differ.
  static std::mutex lock;
  static std::map<dev_t, bool> known;
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (const auto found = known.find(status.st_dev); found != known.end()) return found->second;
  }
  const bool waits = DurableWrites::FactsAsked(directory, status.st_dev).rules.stampWaitsForFlush;
  const std::lock_guard<std::mutex> hold(lock);
  known[status.st_dev] = waits;
  return waits;
}

DurableWrites::CopyRules DurableWrites::RulesFor(int directory) {
  AssertOn(walk_, "DurableWrites::RulesFor");
  struct stat status {};
  if (fstat(directory, &status) != 0) return {};
  return FactsOf(directory, status.st_dev).rules;
}

StampOrder StampOrder::For(const struct stat& source, bool stampWaitsForFlush,
                           bool flushesEachCopy) {
  StampOrder order;
  order.source[0] = source.st_atim;
  order.source[1] = source.st_mtim;
  order.standsIn = stampWaitsForFlush && StandInTimes(source, order.standIn);
  // A source stamped so early that no stand-in is older is flushed first too.
  order.flushedFirst = (stampWaitsForFlush && !order.standsIn) || flushesEachCopy;
  order.timesAfterPlacing = flushesEachCopy;
  return order;
}


bool DurableWrites::HoldStamp(UniqueFd file, const timespec times[2], std::int64_t bytes,
                              const mode_t* finalMode) {
  AssertOn(walk_, "DurableWrites::HoldStamp");
  struct stat status {};
  HeldStamp held;
  held.device = fstat(file.Get(), &status) == 0 ? status.st_dev : 0;
  held.due.file = std::move(file);
  held.due.times[0] = times[0];
  held.due.times[1] = times[1];
  held.due.modeWaits = finalMode != nullptr;
  held.due.mode = finalMode != nullptr ? *finalMode : 0;
  held_.push_back(std::move(held));
  heldBytes_ += bytes;
  return held_.size() >= tuning::kMostHeldStamps || heldBytes_ >= tuning::kMostHeldBytes;
}

void DurableWrites::AddFileSystem(FlushPlan& plan, int fd, dev_t device,
                                  std::vector<dev_t>& added) {
  if (std::find(added.begin(), added.end(), device) != added.end()) return;
  FlushPlan::FileSystem fileSystem;
  fileSystem.anyFile.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!fileSystem.anyFile.Valid()) return;
  const FileSystemFacts& facts = FactsOf(fd, device);
  fileSystem.daemonDevices = facts.daemonDevices;
  fileSystem.daemonUnseen = facts.daemonUnseen;
  plan.fileSystems.push_back(std::move(fileSystem));
  added.push_back(device);
}

DurableWrites::~DurableWrites() { AwaitSettling(); }

int DurableWrites::AwaitSettling() {
  if (settling_.joinable()) settling_.join();
  return std::exchange(settlingError_, 0);
}

int DurableWrites::SettleHeldStampsBehind() {
  AssertOn(walk_, "DurableWrites::SettleHeldStampsBehind");
  const int before = AwaitSettling();
  // The thread owns its plan and writes only its own result, which is read
  // after the join.
  settling_ = std::thread([this, plan = SettleHeldStamps()]() mutable {
    settlingError_ = plan.CarryOut();
  });
  return before;
}

FlushPlan DurableWrites::SettleHeldStamps(int alsoFlush) {
  AssertOn(walk_, "DurableWrites::SettleHeldStamps");
  FlushPlan plan;
  std::vector<dev_t> added;
  if (struct stat status {}; alsoFlush >= 0 && fstat(alsoFlush, &status) == 0) {
    AddFileSystem(plan, alsoFlush, status.st_dev, added);
  }
  for (HeldStamp& held : held_) {
    AddFileSystem(plan, held.due.file.Get(), held.device, added);
    plan.stamps.push_back(std::move(held.due));
  }
  held_.clear();
  heldBytes_ = 0;
  return plan;
}

FlushPlan DurableWrites::FinalFlush(int root) {
  AssertOn(walk_, "DurableWrites::FinalFlush");
  FlushPlan plan = SettleHeldStamps();
  plan.flushStampsToo = true;
  std::vector<dev_t> added;
  for (const FlushPlan::FileSystem& fileSystem : plan.fileSystems) {
    struct stat status {};
    if (fstat(fileSystem.anyFile.Get(), &status) == 0) added.push_back(status.st_dev);
  }
  if (root < 0) return plan;
  // The root itself: a descriptor that syncfs takes (not a bare path one).
  const UniqueFd rootOpened(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat rootStatus {};
  if (!rootOpened.Valid() || fstat(rootOpened.Get(), &rootStatus) != 0) return plan;
  AddFileSystem(plan, rootOpened.Get(), rootStatus.st_dev, added);
  // Every file system mounted below it, where the run may have written too.
  char rootPath[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(rootOpened.Get());
  const ssize_t length = readlink(link.c_str(), rootPath, sizeof rootPath - 1);
  if (length <= 0) return plan;
  std::string below(rootPath, static_cast<std::size_t>(length));
  if (below.back() != '/') below += '/';
  for (const Mount& mount : ReadMounts()) {
    if (mount.mountPoint.compare(0, below.size(), below) != 0) continue;
    const UniqueFd point(open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (point.Valid() && fstat(point.Get(), &status) == 0) {
      AddFileSystem(plan, point.Get(), status.st_dev, added);
    }
  }
  return plan;
}
