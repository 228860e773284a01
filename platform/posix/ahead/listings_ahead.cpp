#include "platform/posix/ahead/listings_ahead.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "job/directory_skip_rule.h"
#include "platform/posix/entry_status.h"
#include "platform/posix/support.h"

namespace {

// The fixed part of a packed entry; the name's bytes follow it.
struct PackedEntry {
  std::uint32_t attributes;
  PackedStamp stamp;
  std::int64_t size;
  std::uint64_t device;
  std::uint64_t inode;
  std::uint32_t nameLength;
};

void Pack(const DirEntry& entry, std::vector<char>& packed) {
  const PackedEntry fixed{entry.attributes,     entry.stamp,
                          entry.size,           entry.identity.device,
                          entry.identity.inode, static_cast<std::uint32_t>(entry.name.size())};
  const std::size_t at = packed.size();
  packed.resize(at + sizeof fixed + entry.name.size());
  std::memcpy(packed.data() + at, &fixed, sizeof fixed);
  std::memcpy(packed.data() + at + sizeof fixed, entry.name.data(), entry.name.size());
}

// Unpacks the entry at `offset` and moves `offset` past it.
void Unpack(const std::vector<char>& packed, std::size_t& offset, DirEntry& entry) {
  PackedEntry fixed;
  std::memcpy(&fixed, packed.data() + offset, sizeof fixed);
  offset += sizeof fixed;
  entry.name.assign(packed.data() + offset, fixed.nameLength);
  offset += fixed.nameLength;
  entry.attributes = fixed.attributes;
  entry.stamp = fixed.stamp;
  entry.size = fixed.size;
  entry.identity = {fixed.device, fixed.inode};
  entry.place = {};
}

}  // namespace

// A listing read ahead, handed out as the live listings are.
class ListingsAhead::ReadListing : public DirectoryListing {
 public:
  explicit ReadListing(Listing listing) : listing_(std::move(listing)) {}
  bool Next(DirEntry& entry) override {
    if (offset_ >= listing_.packed.size()) return false;
    Unpack(listing_.packed, offset_, entry);
    return true;
  }

 private:
  Listing listing_;
  std::size_t offset_ = 0;
};

ListingsAhead::ListingsAhead()
    : worker_({[this] { return rootGiven_; },
               [this](AheadWorker::Lock& lock) { ReadGivenRoot(lock); },
               {}}) {}

void ListingsAhead::Start(const std::string& root, FileIdentity skipped) {
  if (worker_.Started() || worker_.Stopping()) return;
  skipped_ = skipped;
  taking_ = true;
  AheadWorker::Lock lock = worker_.Hold();
  root_ = root;
  rootGiven_ = true;
  worker_.Wake(lock);
}

bool ListingsAhead::Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing) {
  // Only the walk's thread changes taking_.
  if (!taking_) return false;
  {
    AheadWorker::Lock lock = worker_.Hold();
    if (!ready_.empty() && ready_.front().path == pattern) {
      Listing next = std::move(ready_.front());
      ready_.pop_front();
      readyBytes_ -= next.packed.capacity();
      if (next.opened) listing = std::make_unique<ReadListing>(std::move(next));
      ++taken_;
      lock.unlock();
      // There is room for the next listing now.
      worker_.Notify();
      return true;
    }
  }
  // The walk has caught up with the reading, or goes elsewhere.
  Stop();
  return false;
}

void ListingsAhead::Stop() {
  // Called for every directory of the copy pass: nothing to do once stopped.
  if (!taking_ && !worker_.Started()) return;
  taking_ = false;
  worker_.Stop();
  ready_.clear();
  readyBytes_ = 0;
}

void ListingsAhead::ReadGivenRoot(AheadWorker::Lock& lock) {
  rootGiven_ = false;
  const std::string root = std::move(root_);
  lock.unlock();
  Read(root);
  lock.lock();
}

void ListingsAhead::Read(const std::string& root) {
  // The root is the first directory of every descent, as it is for the walk.
  struct statx status {};
  PathAt at;
  if (!LocatePath(root, at) ||
      statx(at.Fd(), at.Name(), AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
    readingEnded_ = true;
    return;
  }
  std::vector<FileIdentity> ancestors{IdentityOfStatus(status)};
  ReadTree(at.Fd(), at.Name(), root, ancestors);
  readingEnded_ = true;
}

bool ListingsAhead::ReadTree(int parent, const char* name, const std::string& path,
                             std::vector<FileIdentity>& ancestors) {
  // The directory itself. One the walk could not open either is handed over
  // as such; a root that is a file, or a lack of descriptors or memory here,
  // ends reading ahead, and the walk lists it live.
  UniqueFd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Listing listing{path, directory.Valid(), {}};
  if (!directory.Valid()) {
    const bool walkFailsToo =
        errno == EACCES || errno == EPERM || errno == ENOENT || errno == ELOOP;
    return walkFailsToo && Publish(std::move(listing));
  }
  // Its entries, handed over, then everything below it, subdirectory by
  // subdirectory.
  std::vector<DirEntry> subdirectories;
  std::size_t subdirectoryBytes = 0;
  if (!ReadEntries(directory.Get(), ancestors, listing, subdirectories, subdirectoryBytes) ||
      !Publish(std::move(listing))) {
    return false;
  }
  pendingNameBytes_ += subdirectoryBytes;
  for (const DirEntry& subdirectory : subdirectories) {
    ancestors.push_back(subdirectory.identity);
    const bool goOn = ReadTree(directory.Get(), subdirectory.name.c_str(),
                               path + kSeparator + subdirectory.name, ancestors);
    ancestors.pop_back();
    if (!goOn) return false;
  }
  pendingNameBytes_ -= subdirectoryBytes;
  return true;
}

bool ListingsAhead::ReadEntries(int directory, const std::vector<FileIdentity>& ancestors,
                                Listing& listing, std::vector<DirEntry>& subdirectories,
                                std::size_t& subdirectoryBytes) {
  const auto add = [&](const DirEntry& entry) {
    Pack(entry, listing.packed);
    if ((entry.attributes & kAttributeDirectory) == 0 ||
        MustSkipDirectory(entry, skipped_, ancestors)) {
      return;
    }
    subdirectories.push_back(entry);
    subdirectoryBytes += sizeof(DirEntry) + entry.name.size();
  };
  // "." and ".." first, then the rest in the order getdents gives.
  DirEntry entry;
  for (const char* self : {".", ".."}) {
    if (DescribeEntry(directory, self, self, DT_DIR, entry)) add(entry);
  }
  const std::unique_ptr<char[]> buffer(new char[kListingBufferBytes]);
  for (;;) {
    const ssize_t bytes = ReadRecords(directory, buffer.get());
    // A listing that breaks off is read again when the walk asks for it.
    if (bytes < 0) return false;
    if (bytes == 0) return true;
    const bool goOn = ForEachRecord(buffer.get(), bytes, [&](const struct dirent64& record) {
      if (worker_.Stopping()) return false;
      if (DescribeEntry(directory, record.d_name, record.d_name, record.d_type, entry)) add(entry);
      return listing.packed.capacity() + pendingNameBytes_ + subdirectoryBytes <= kMostBytes;
    });
    if (!goOn) return false;
  }
}

bool ListingsAhead::Publish(Listing listing) {
  AheadWorker::Lock lock = worker_.Hold();
  const bool room = worker_.AwaitWake(lock, [&] {
    return readyBytes_ + listing.packed.capacity() + pendingNameBytes_ <= kMostBytes;
  });
  if (!room) return false;
  readyBytes_ += listing.packed.capacity();
  ready_.push_back(std::move(listing));
  return true;
}
