// FileSystemPort: every file-system, clock and sound service the copy job needs.
// The job declares it and talks to the operating system only through it, so it
// runs under test against a fake (tests/fake_filesystem.h) as well as the real
// disk; platform/posix and platform/win32 implement it.
#pragma once

#include <cstdint>
#include <memory>

#include "job/native_string.h"

// Attribute word of a listing entry. On Windows it is the word the system reports.
// On POSIX it is built from the entry's status so that the job can read it the
// same way:
//   bit value 1      read-only: the owner has no write permission
//   bit value 2      hidden: the name starts with "."
//   bit value 16     directory (after following a symbolic link)
//   bit value 1024   symbolic link (reparse point on Windows)
//   bits 20 to 31    the permission bits (mode & 07777) shifted left by 20, so
//                    that SetAttributes gives a created directory the source
//                    directory's permissions
inline constexpr std::uint32_t kAttributeReadOnly = 1;
inline constexpr std::uint32_t kAttributeHidden = 2;
inline constexpr std::uint32_t kAttributeDirectory = 16;
inline constexpr std::uint32_t kAttributeLink = 1024;
inline constexpr int kPermissionShift = 20;

// PackedStamp: local date-time, date in the high 16 bits as
// (year - 1980) * 512 + month * 32 + day, time in the low 16 bits as
// hour * 2048 + minute * 32 + seconds / 2. -1 means no stamp.
using PackedStamp = std::int32_t;
inline constexpr PackedStamp kNoStamp = -1;

// Identity of a file or directory (device and inode on POSIX); both zero when unknown.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool Known() const { return device != 0 || inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};

// Where an entry stands in the listing that produced it. A listing opened with
// ListEntriesBeside may do work for its entries ahead (query the namesake's
// status at the destination, open the files to be copied); the calls that need
// that work name the entry by its place, so the platform finds it without
// comparing path texts. An empty place (no listing) never matches.
struct ListingPlace {
  const void* listing = nullptr;
  std::uint64_t index = 0;
  bool operator==(const ListingPlace&) const = default;
};

// One listing record.
struct DirEntry {
  NativeString name;           // no path
  std::uint32_t attributes = 0;
  std::int64_t size = 0;       // bytes
  PackedStamp stamp = kNoStamp;
  FileIdentity identity;       // of the link target for a link; may be unknown
  ListingPlace place;          // set by listings that work ahead; else empty
};

// An open directory listing; Next fills the next entry and returns false at the end.
class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  virtual bool Next(DirEntry& entry) = 0;
};

// Status of a destination file: one query gives both the stamp and the size.
struct FileStatus {
  PackedStamp stamp = kNoStamp;  // -1: missing, a directory, a link, or no packed form
  std::int64_t size = -1;        // -1: missing, a directory or a link
};

// Why a port operation failed, captured where it failed, before any other call
// could change the system's last error. A default value means success.
struct OperationError {
  // The system's own code: errno on POSIX, GetLastError() on Windows; 0 for none.
  std::int32_t systemCode = 0;
  // The failures the system has no code for. The source of a copy is not a
  // regular file (a FIFO, socket or device), which is refused rather than read.
  bool notRegularFile = false;
  // The destination takes the name for one that another entry of this run
  // settled already (a case-insensitive or name-normalising file system): the
  // entry is refused rather than put over the other one.
  bool nameTaken = false;

  static OperationError System(std::int32_t code) { return {code, false, false}; }
  static OperationError NotRegularFile() { return {0, true, false}; }
  static OperationError NameTaken() { return {0, false, true}; }
  bool Failed() const { return systemCode != 0 || notRegularFile || nameTaken; }
  bool operator==(const OperationError&) const = default;
};

// Answers of the copy progress listener.
enum class CopyAnswer { kContinue = 0, kCancel = 1 };

class CopyProgressListener {
 public:
  virtual ~CopyProgressListener() = default;
  // Called with the running total of bytes copied: before the first byte, at
  // least every 8 MiB and at the end. The answer is the only way to cancel.
  virtual CopyAnswer CopyProgress(std::int64_t totalTransferred) = 0;
};

// Told while the file system carries a run's writes to its device; the answer
// is the only way to stop waiting for that.
class FlushProgressListener {
 public:
  virtual ~FlushProgressListener() = default;
  // Called before the flush starts and about every twentieth of a second
  // while it waits, with the bytes the system still holds to write (-1 when
  // it cannot tell).
  virtual CopyAnswer FlushProgress(std::int64_t bytesLeft) = 0;
};

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class FileSystemPort {
 public:
  virtual ~FileSystemPort() = default;

  // The pattern that lists every entry of directory `dir` (POSIX: dir itself;
  // Windows: dir + "\*.*").
  virtual NativeString AllEntriesPattern(const NativeString& dir) const = 0;
  // The form handed to the creating, testing and copying calls (Windows: "\\?\"
  // form; POSIX: unchanged).
  virtual NativeString ToLongPath(const NativeString& path) const = 0;

  // Every match of `pattern`, "." and ".." included; a plain file path yields
  // exactly that one entry. Null when the listing cannot be opened.
  virtual std::unique_ptr<DirectoryListing> ListEntries(const NativeString& pattern) = 0;
  // Why the last listing that came back null could not be opened, captured
  // when it failed.
  virtual OperationError ListingFailure() const = 0;
  // As ListEntries, for a listing whose entries have namesakes in
  // `destinationDir` (long form). The platform may query those namesakes and
  // open the files to copy ahead, on another core, and hands that work to the
  // ProbeFile, IsExistingDirectory and CopyWithProgress calls that name the
  // entry's place.
  virtual std::unique_ptr<DirectoryListing> ListEntriesBeside(const NativeString& pattern,
                                                              const NativeString& destinationDir) {
    (void)destinationDir;
    return ListEntries(pattern);
  }

  virtual bool IsExistingFile(const NativeString& path) = 0;
  // Also true when the query fails for a reason other than a missing or malformed
  // path. `place` names the listed entry whose namesake `path` is, if any.
  virtual bool IsExistingDirectory(const NativeString& path, const ListingPlace& place = {}) = 0;
  virtual FileIdentity IdentityOf(const NativeString& path) = 0;

  // Makes every missing level, parent before child; the first level that fails
  // ends it with its reason.
  virtual OperationError MakeDirectoryPath(const NativeString& path) = 0;
  virtual OperationError MakeDirectory(const NativeString& path) = 0;
  virtual OperationError SetAttributes(const NativeString& path, std::uint32_t attributes) = 0;
  // Gives the directory `destination`, just made by this run, the owner and
  // group of the directory `source`, where the run has the right to set owners
  // and the destination can hold them; nothing otherwise. A directory that
  // keeps the run's own owner is still a usable copy, so this never fails.
  virtual void CopyOwnership(const NativeString& source, const NativeString& destination) {
    (void)source;
    (void)destination;
  }

  // Below `root` (a long-form path), links are never followed for writing: a
  // directory or file that must be made, set, probed or replaced is reached from
  // `root` without passing through a link. Called once the root exists.
  virtual void ConfineWritesBeneath(const NativeString& root) = 0;

  // Below the root, a name that the destination takes for another one this run
  // settled already in the same directory (a case-insensitive or normalising
  // file system: "README" after "readme") reads as missing, and copying to it,
  // making it, or anything below it fails with OperationError::NameTaken(): the
  // second name never replaces what the first one put there.
  //
  // Stamp and size of an existing file, links followed outside the confined root,
  // without opening it for writing and without changing it. `place` names the
  // listed entry whose namesake `path` is, if any.
  virtual FileStatus ProbeFile(const NativeString& path, const ListingPlace& place = {}) = 0;

  // Copies content, attributes and last-write time of `source` to `destination`,
  // replacing an older destination atomically: after any failure the old
  // destination is untouched and no partial file remains. Refuses a read-only
  // destination with the access-denied code. The listener is asked before the
  // first byte is written and at least every 8 MiB; a kCancel answer ends the
  // copy as failed with the system's "cancelled" code. `place` names the listed
  // entry that `source` is, if any.
  virtual OperationError CopyWithProgress(const NativeString& source,
                                          const NativeString& destination,
                                          CopyProgressListener& listener,
                                          const ListingPlace& place = {}) = 0;

  // Carries everything the run wrote below the destination root to the devices
  // that hold it (every file system at or below the root), so that nothing is
  // lost when the device is unplugged or the power fails right after; returns
  // at once when the run wrote nothing. The listener is asked before the
  // flush starts and then while it waits; a kCancel answer stops waiting (or
  // starting), and the flush then fails with the system's "cancelled" code. A write the device
  // could not carry out fails it with the system's code. Called once, after
  // the copy pass.
  virtual OperationError FlushWrites(FlushProgressListener& listener) {
    (void)listener;
    return {};
  }

  // The system's text for `error`, trailing blanks, control characters and
  // periods cut; "Not a regular file" for that failure.
  virtual NativeString ErrorText(const OperationError& error) = 0;

  // A synchronous tone; returns within about `milliseconds` and never fails the run.
  virtual void Beep(int frequency, int milliseconds) = 0;
  virtual TimeOfDay LocalTimeOfDay() = 0;
};
