// FileSystemPort on the Windows API: listings, queries, directories, the copy,
// error texts, the tone and the clock. Nothing is done ahead of the job here, so
// the listing places the port hands back are not needed and are ignored.
#pragma once

#include "job/filesystem_port.h"
#include "platform/win32/confined_root.h"
#include "platform/win32/file_copy.h"
#include "platform/win32/settled_names.h"

class Win32FileSystem : public FileSystemPort {
 public:
  NativeString AllEntriesPattern(const NativeString& dir) const override;
  NativeString ToLongPath(const NativeString& path) const override;
  std::unique_ptr<DirectoryListing> ListEntries(const NativeString& pattern) override;
  OperationError ListingFailure() const override { return listingFailure_; }
  bool IsExistingFile(const NativeString& path) override;
  bool IsExistingDirectory(const NativeString& path, const ListingPlace& place = {}) override;
  FileIdentity IdentityOf(const NativeString& path) override;
  OperationError MakeDirectoryPath(const NativeString& path) override;
  OperationError MakeDirectory(const NativeString& path) override;
  OperationError SetAttributes(const NativeString& path, std::uint32_t attributes) override;
  void ConfineWritesBeneath(const NativeString& root) override;
  FileStatus ProbeFile(const NativeString& path, const ListingPlace& place = {}) override;
  OperationError CopyWithProgress(const NativeString& source, const NativeString& destination,
                                  CopyProgressListener& listener,
                                  const ListingPlace& place = {}) override;
  NativeString ErrorText(const OperationError& error) override;
  void Beep(int frequency, int milliseconds) override;
  TimeOfDay LocalTimeOfDay() override;

 private:
  Win32FileCopy copy_;
  Win32ConfinedRoot confined_;
  // The names claimed below the root in the directories the walk is in.
  Win32SettledNames settled_;
  // Why the last listing that came back null could not be opened.
  OperationError listingFailure_;
};
