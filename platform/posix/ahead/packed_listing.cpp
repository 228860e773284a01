/*
 * Flattens directory entries into one byte buffer and turns such a buffer back into a listing.
 * ReadEntries describes each name it finds, appends the entry through Pack and, given a directory
 * beside, queries the namesake there; directories not skipped are also collected apart.
 * PackedListing later steps through the same bytes in the same order. Once the buffer outgrows its
 * limit, it is dropped and the reading goes on for subdirectories alone.
 */
#include "platform/posix/ahead/packed_listing.h"

#include <dirent.h>

#include <cstring>

#include "job/directory_skip_rule.h"
#include "platform/posix/ahead/waiting_rule.h"
#include "platform/posix/entry_status.h"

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

}  // namespace

// Records lie end to end without padding between them: after names of 3 and 5 bytes, the second
// record starts at sizeof fixed + 3 and the buffer ends at 2 * sizeof fixed + 8.
void Pack(const DirEntry& entry, std::vector<char>& packed) {
  const PackedEntry fixed{entry.attributes,     entry.stamp,
                          entry.size,           entry.identity.device,
                          entry.identity.inode, static_cast<std::uint32_t>(entry.name.size())};
  const std::size_t at = packed.size();
  packed.resize(at + sizeof fixed + entry.name.size());
  std::memcpy(packed.data() + at, &fixed, sizeof fixed);
  std::memcpy(packed.data() + at + sizeof fixed, entry.name.data(), entry.name.size());
}

bool PackedListing::Next(DirEntry& entry) {
  if (offset_ >= packed_.size()) return false;
  PackedEntry fixed;
  // Copied out rather than read in place: names of any length leave the next record at any
  // alignment.
  std::memcpy(&fixed, packed_.data() + offset_, sizeof fixed);
  offset_ += sizeof fixed;
  entry.name.assign(packed_.data() + offset_, fixed.nameLength);
  offset_ += fixed.nameLength;
  entry.attributes = fixed.attributes;
  entry.stamp = fixed.stamp;
  entry.size = fixed.size;
  entry.identity = {fixed.device, fixed.inode};
  entry.place = {};
  return true;
}

// `reading.goOn` and `reading.ancestors` must be set, as both are used unchecked. After kEnded,
// the outputs hold only what was read up to then.
EntriesRead ReadEntries(int directory, const EntryReading& reading, std::vector<char>& packed,
                        bool& live, std::vector<DirEntry>& subdirectories,
                        std::size_t& subdirectoryBytes) {
  // Whether the queries wait is judged by the first ones (waiting_rule.h).
  const bool timing = reading.waitingQuery != std::chrono::steady_clock::duration::max();
  // The source's queries and the namesakes' are judged apart: either side
  // may be the one that waits.
  struct Judged {
    int timed = 0;
    int waiting = 0;
  } source, beside;
  // Past the first kTimedQueries of a side, its queries run without reading the clock.
  const auto timedQuery = [&](Judged& side, const auto& query) {
    if (!timing || side.timed >= tuning::kTimedQueries) return query();
    const auto started = std::chrono::steady_clock::now();
    const auto answer = query();
    ++side.timed;
    if (std::chrono::steady_clock::now() - started > reading.waitingQuery) ++side.waiting;
    return answer;
  };
  int& waiting = source.waiting;
  const bool probing = reading.beside >= 0 && reading.namesakes != nullptr;
  const auto add = [&](const DirEntry& entry) {
    if (!live) {
      Pack(entry, packed);
      if (probing) {
        NamesakeStatus namesake;
        // The two self entries get an unqueried status, so that the nth namesake still belongs to
        // the nth packed entry.
        if (entry.name != "." && entry.name != "..") {
          namesake.queried = true;
          namesake.status = timedQuery(beside, [&] {
            bool missing = false;
            return ProbeEntry(reading.beside, entry.name.c_str(), missing, namesake.isDirectory);
          });
          if (beside.waiting >= tuning::kWaitingQueries && reading.besideWaited != nullptr) {
            *reading.besideWaited = true;
          }
        }
        reading.namesakes->push_back(namesake);
      }
    }
    // The entry that crosses the limit is packed first, then dropped with the rest: with a limit
    // of 1000, growing from 990 to 1060 switches to live, while exactly 1000 does not. Swapping
    // frees the memory, which clear() would keep. The entry still goes through the directory test
    // below, so no subdirectory is lost.
    if (!live && packed.size() > reading.liveFromBytes) {
      live = true;
      std::vector<char>().swap(packed);
      if (probing) std::vector<NamesakeStatus>().swap(*reading.namesakes);
    }
    if ((entry.attributes & kAttributeDirectory) == 0 ||
        MustSkipDirectory(entry, reading.skipped, *reading.ancestors)) {
      return;
    }
    subdirectories.push_back(entry);
    subdirectoryBytes += sizeof(DirEntry) + entry.name.size();
  };
  const auto describe = [&](const char* name, unsigned char type, DirEntry& entry) {
    return timedQuery(source, [&] { return DescribeEntry(directory, name, name, type, entry); });
  };
  // "." and ".." first, then the rest in the order getdents gives.
  DirEntry entry;
  for (const char* self : {".", ".."}) {
    if (describe(self, DT_DIR, entry)) add(entry);
  }
  const std::unique_ptr<char[]> buffer(new char[tuning::kListingBufferBytes]);
  for (;;) {
    const ssize_t bytes = ReadRecords(directory, buffer.get());
    // A listing that breaks off is read again when the walk asks for it.
    if (bytes < 0) return EntriesRead::kEnded;
    if (bytes == 0) {
      // Only the source's queries decide this; the namesakes' waits are told through besideWaited.
      return waiting >= tuning::kWaitingQueries ? EntriesRead::kWaited : EntriesRead::kWhole;
    }
    const bool goOn = ForEachRecord(buffer.get(), bytes, [&](const struct dirent64& record) {
      // Of a listing left to the walk, only what may be a directory is looked at.
      const bool directoryOrLink =
          record.d_type == DT_DIR || record.d_type == DT_LNK || record.d_type == DT_UNKNOWN;
      if (live && !directoryOrLink) return true;
      if (describe(record.d_name, record.d_type, entry)) add(entry);
      // The capacity, not the size, is what the buffer really occupies; it falls to zero once the
      // listing is live.
      return reading.goOn(packed.capacity(), subdirectoryBytes);
    });
    if (!goOn) return EntriesRead::kEnded;
  }
}
