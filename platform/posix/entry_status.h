// Reading a directory's records with getdents64 and describing each entry with
// one status query relative to the open directory: shared by the live listings,
// the listings read ahead and the status queries shared with the helper.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "job/filesystem_port.h"
#include "platform/posix/tuning.h"

// Reads the next getdents64 records of the open `directory` into `buffer` (of
// tuning::kListingBufferBytes), again when interrupted: the bytes read, 0 at
// the end, -1 with errno set.
ssize_t ReadRecords(int directory, char* buffer);

// Calls `each` with every record of the first `bytes` bytes of `buffer` but
// "." and "..", in order, until it returns false; false then.
template <typename Each>
bool ForEachRecord(const char* buffer, ssize_t bytes, Each each) {
  for (std::size_t offset = 0; offset < static_cast<std::size_t>(bytes);) {
    const auto& record = *reinterpret_cast<const struct dirent64*>(buffer + offset);
    offset += record.d_reclen;
    if (std::strcmp(record.d_name, ".") == 0 || std::strcmp(record.d_name, "..") == 0) continue;
    if (!each(record)) return false;
  }
  return true;
}

// Fills `entry` for `path` relative to the open `directory`, shown as `name`.
// `type` is the kind getdents reported (DT_UNKNOWN when not known): a link is
// followed to its target and marked; one whose target is missing is listed as an
// empty file with no stamp. False when the entry has vanished meanwhile.
bool DescribeEntry(int directory, const char* path, const char* name, unsigned char type,
                   DirEntry& entry);

// What ProbeFile answers for the entry `name` of the open directory `directory`
// beneath the confined root: the entry itself, never looked through. `missing`
// tells whether nothing at all has that name, `isDirectory` whether it is a
// directory.
FileStatus ProbeEntry(int directory, const char* name, bool& missing, bool& isDirectory);

// The identity of `path`, links followed; unknown when it cannot be queried.
FileIdentity IdentityFollowing(const std::string& path);
