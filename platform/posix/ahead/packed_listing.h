// One directory's entries read ahead of the walk: how they are read (shared by
// the survey's and the copy pass's readings ahead), packed one after the other
// while they wait, and handed to the walk as a listing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "job/filesystem_port.h"

// True when a directory that reading ahead could not open for `error` fails
// the walk's own open too, and can be handed over as such; any other failure
// (a file, no descriptors or memory left) ends the reading.
inline bool WalkCannotOpenEither(int error) {
  return error == EACCES || error == EPERM || error == ENOENT || error == ELOOP;
}

// Appends `entry` to `packed`.
void Pack(const DirEntry& entry, std::vector<char>& packed);

// The entries of `packed`, one by one, as a live listing gives them.
class PackedListing : public DirectoryListing {
 public:
  explicit PackedListing(std::vector<char> packed) : packed_(std::move(packed)) {}
  bool Next(DirEntry& entry) override;

 private:
  std::vector<char> packed_;
  std::size_t offset_ = 0;
};

// What the entry of the same name holds at the destination, as a listing
// read ahead of the copy pass found it (see ProbeEntry).
struct NamesakeStatus {
  FileStatus status;
  bool queried = false;  // false: asked live, as "." and ".." would be
  bool isDirectory = false;
};

// What reading one directory's entries ahead follows.
struct EntryReading {
  // The walk's rule for the directories it enters (directory_skip_rule.h).
  FileIdentity skipped;
  const std::vector<FileIdentity>* ancestors = nullptr;
  // The first queries are timed against this; the largest duration: not timed.
  std::chrono::steady_clock::duration waitingQuery = std::chrono::steady_clock::duration::max();
  // A listing packing to more than this is left to the walk: only its
  // subdirectories are looked at then.
  std::size_t liveFromBytes = static_cast<std::size_t>(-1);
  // For the copy pass: the destination directory beside, open, where each
  // entry packed has its namesake queried into `namesakes`, one for each
  // (timed as the source's queries are); -1: none is.
  int beside = -1;
  std::vector<NamesakeStatus>* namesakes = nullptr;
  // Set true once the namesakes' first queries waited (waiting_rule.h).
  bool* besideWaited = nullptr;
  // Asked after every entry with the bytes packed so far and the bytes of the
  // subdirectories found: false ends the reading (no room, or stopping).
  std::function<bool(std::size_t packedBytes, std::size_t subdirectoryBytes)> goOn;
};

enum class EntriesRead {
  kWhole,   // every entry read (or, for a listing left to the walk, looked at)
  kWaited,  // so, and its first queries waited (waiting_rule.h)
  kEnded,   // goOn said no, or the listing broke off
};

// Reads the entries of the open `directory`: "." and ".." first, then the rest
// in getdents order, packed into `packed` (left empty and `live` set once it
// grows past the limit; given set, only the subdirectories are looked for),
// their namesakes beside, and the subdirectories the walk will enter, in
// order, into `subdirectories`, with their bytes in `subdirectoryBytes`.
EntriesRead ReadEntries(int directory, const EntryReading& reading, std::vector<char>& packed,
                        bool& live, std::vector<DirEntry>& subdirectories,
                        std::size_t& subdirectoryBytes);
