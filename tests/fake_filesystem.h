// An in-memory FileSystemPort for job tests. Each path maps to a node with its
// attributes, size, stamp and identity; a test injects a fault by setting one
// field (listingFails, copyError, makeFails) and reads back what the job did from
// `log`. Paths use the platform separator; write them with P("src/a").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "job/filesystem_port.h"

// Native path from a narrow literal with "/" standing for the platform separator.
NativeString P(const char* path);

class FakeFileSystem : public FileSystemPort {
 public:
  static constexpr std::int32_t kCancelledCode = 9001;
  static constexpr std::int32_t kAccessDeniedCode = 9005;
  static constexpr std::int32_t kMakeRefusedCode = 9017;

  struct Node {
    bool directory = false;
    std::uint32_t attributes = 0;
    std::int64_t size = 0;
    PackedStamp stamp = kNoStamp;
    FileIdentity identity;
    bool listingFails = false;  // the directory cannot be listed
    bool makeFails = false;     // MakeDirectory of this path fails
    std::int32_t copyError = 0;  // copying from or to this path fails with this code
    int copies = 0;             // times it was written as a copy destination
  };

  void AddDirectory(const NativeString& path, std::uint64_t inode = 0);
  void AddFile(const NativeString& path, std::int64_t size, PackedStamp stamp,
               std::uint32_t attributes = 0);
  // A directory entry that shows the same directory as `target` (a link).
  void AddDirectoryLink(const NativeString& path, const NativeString& target);
  Node& At(const NativeString& path) { return nodes_.at(path); }
  bool Has(const NativeString& path) const { return nodes_.count(path) != 0; }

  // Time of day the clock reports; advanced by `secondsPerReading` at every reading.
  TimeOfDay now{12, 0, 0, 0};
  int secondsPerReading = 0;
  // Seconds each step of a copy takes (8 MiB a step): a slow destination.
  int secondsPerCopyStep = 0;
  std::vector<int> beeps;
  std::vector<std::string> log;  // "mkdir P", "copy S -> T" in narrow form
  // Destination names a platform would find taken by another entry of the run
  // (a case-insensitive file system): making or copying to them fails so.
  std::set<NativeString> namesTaken;
  // What the flush at the end of a run does, where the run wrote anything: how
  // often it tells its listener after the start (a flush that waits), and the
  // code it then fails with.
  struct Flush {
    int progressSteps = 0;
    std::int32_t error = 0;
    int calls = 0;
    bool cancelled = false;
    std::size_t beepsBefore = 0;  // tones played before the flush began
  } flush;

  NativeString AllEntriesPattern(const NativeString& dir) const override { return dir; }
  NativeString ToLongPath(const NativeString& path) const override { return path; }
  std::unique_ptr<DirectoryListing> ListEntries(const NativeString& pattern) override;
  OperationError ListingFailure() const override { return listingFailure_; }
  bool IsExistingFile(const NativeString& path) override;
  bool IsExistingDirectory(const NativeString& path, const ListingPlace& place = {}) override;
  FileIdentity IdentityOf(const NativeString& path) override;
  OperationError MakeDirectoryPath(const NativeString& path) override;
  OperationError MakeDirectory(const NativeString& path) override;
  OperationError SetAttributes(const NativeString& path, std::uint32_t attributes) override;
  void ConfineWritesBeneath(const NativeString&) override {}
  FileStatus ProbeFile(const NativeString& path, const ListingPlace& place = {}) override;
  OperationError CopyWithProgress(const NativeString& source, const NativeString& destination,
                                  CopyProgressListener& listener,
                                  const ListingPlace& place = {}) override;
  OperationError FlushWrites(FlushProgressListener& listener) override;
  NativeString ErrorText(const OperationError& error) override;
  void Beep(int frequency, int) override { beeps.push_back(frequency); }
  TimeOfDay LocalTimeOfDay() override;

 private:
  void AdvanceClock(int seconds);
  std::map<NativeString, Node> nodes_;
  OperationError listingFailure_;
  std::uint64_t nextInode_ = 1000;
};

std::string Narrow(const NativeString& text);
