#include "platform/posix/surveyed_entries.h"

#include <functional>

namespace {

std::uint64_t NameHash(std::string_view name) { return std::hash<std::string_view>()(name); }

// A directory whose entries moved since the survey is searched whole only
// when it is this small; a larger one is queried again from the first moved
// entry on.
constexpr std::size_t kSearchedWhole = 256;

// What one kept directory costs besides its entries: its map node.
constexpr std::size_t kDirectoryBytes = 96;

}  // namespace

void SurveyedEntries::BeginDirectory(FileIdentity directory, Clock::time_point describedAt) {
  current_ = nullptr;
  if (!Keeping() || full_ || !directory.Known()) return;
  if (entries_.capacity() == 0) entries_.reserve(kMostBytes / sizeof(Kept));
  // A directory listed twice by the survey (reached again through a link) is
  // kept as it was listed first.
  const auto [place, added] = directories_.try_emplace(
      directory, DirectoryKept{entries_.size(), 0, directory.device, describedAt});
  if (added) current_ = &place->second;
}

void SurveyedEntries::Add(const DirEntry& entry) {
  if (current_ == nullptr) return;
  const std::size_t bytes =
      (entries_.size() + 1) * sizeof(Kept) + directories_.size() * kDirectoryBytes;
  if (bytes > kMostBytes) {
    full_ = true;
    current_ = nullptr;
    return;
  }
  // A link is kept in its place but never matches: its target may have
  // changed with nothing in the listing to tell (inode 0 is no listed inode).
  // Nor does an entry on another device than its directory's.
  const bool link = (entry.attributes & kAttributeLink) != 0;
  const bool elsewhere = entry.identity.device != current_->device;
  entries_.push_back(Kept{NameHash(entry.name), link || elsewhere ? 0 : entry.identity.inode,
                          entry.size, entry.stamp, entry.attributes});
  ++current_->count;
}

SurveyedEntries::Directory SurveyedEntries::Find(FileIdentity directory) const {
  Directory found;
  if (!frozen_) return found;
  const auto place = directories_.find(directory);
  if (place == directories_.end() || place->second.count == 0) return found;
  if (Clock::now() - place->second.describedAt > trustedFor_) return found;
  found.first_ = entries_.data() + place->second.first;
  found.count_ = place->second.count;
  found.device_ = place->second.device;
  return found;
}

bool SurveyedEntries::Directory::Reuse(std::size_t index, std::string_view name, ino_t listedInode,
                                       DirEntry& entry) const {
  if (first_ == nullptr) return false;
  const std::uint64_t hash = NameHash(name);
  const auto matches = [&](const Kept& kept) {
    return kept.nameHash == hash && kept.inode == listedInode;
  };
  const Kept* kept = nullptr;
  if (index < count_ && matches(first_[index])) {
    kept = &first_[index];
  } else if (count_ <= kSearchedWhole) {
    for (std::size_t i = 0; i < count_ && kept == nullptr; ++i) {
      if (matches(first_[i])) kept = &first_[i];
    }
  }
  if (kept == nullptr) return false;
  entry.name.assign(name);
  entry.attributes = kept->attributes;
  entry.size = kept->size;
  entry.stamp = kept->stamp;
  entry.identity = {device_, kept->inode};
  return true;
}
