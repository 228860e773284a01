#include "platform/posix/settled_names.h"

#include <algorithm>

namespace {

// The directory part and the last name of `path`.
std::string_view DirectoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
}

std::string_view NamePart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

// FNV-1a, never 0 (0 marks "no name recorded").
std::uint64_t NameHash(std::string_view name) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  for (const char byte : name) hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
  return hash == 0 ? 1 : hash;
}

// True when `path` is `directory` + "/" + at least one more character.
bool Below(std::string_view path, std::string_view directory) {
  return path.size() > directory.size() + 1 && path[directory.size()] == '/' &&
         path.substr(0, directory.size()) == directory;
}

}  // namespace

std::size_t SettledNames::InodeTable::IndexOf(std::uint64_t inode) const {
  // Fibonacci hashing spreads consecutive inode numbers over the table.
  return static_cast<std::size_t>((inode * 0x9E3779B97F4A7C15ULL) >> 20) & (slots_.size() - 1);
}

std::uint64_t SettledNames::InodeTable::Find(std::uint64_t inode) const {
  if (slots_.empty()) return 0;
  for (std::size_t at = IndexOf(inode);; at = (at + 1) & (slots_.size() - 1)) {
    if (slots_[at].inode == inode) return slots_[at].nameHash;
    if (slots_[at].inode == 0) return 0;
  }
}

void SettledNames::InodeTable::Put(std::uint64_t inode, std::uint64_t nameHash) {
  // At most three quarters full, so that every search ends at an empty slot.
  if ((used_ + 1) * 4 > slots_.size() * 3) {
    std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.inode != 0) Put(slot.inode, slot.nameHash);
    }
  }
  for (std::size_t at = IndexOf(inode);; at = (at + 1) & (slots_.size() - 1)) {
    if (slots_[at].inode == inode) {
      slots_[at].nameHash = nameHash;
      return;
    }
    if (slots_[at].inode == 0) {
      slots_[at] = {inode, nameHash};
      ++used_;
      return;
    }
  }
}

SettledNames::Directory& SettledNames::DirectoryOf(std::string_view text) {
  while (!path_.empty() && path_.back().text != text && !Below(text, path_.back().text)) {
    refusedCount_ -= path_.back().refusedNames.size();
    path_.pop_back();
  }
  if (path_.empty() || path_.back().text != text) path_.push_back({std::string(text)});
  return path_.back();
}

bool SettledNames::TakenByAnother(const std::string& path, const FileIdentity& identity) {
  if (!identity.Known() || identity.inode == 0) return false;
  Directory& directory = DirectoryOf(DirectoryPart(path));
  if (directory.device != identity.device) return false;
  const std::uint64_t holder = directory.entries.Find(identity.inode);
  return holder != 0 && holder != NameHash(NamePart(path));
}

void SettledNames::Settle(const std::string& path, const FileIdentity& identity) {
  if (!identity.Known() || identity.inode == 0) return;
  Directory& directory = DirectoryOf(DirectoryPart(path));
  if (directory.device == 0) directory.device = identity.device;
  if (directory.device != identity.device) return;
  directory.entries.Put(identity.inode, NameHash(NamePart(path)));
}

void SettledNames::Refuse(const std::string& path) {
  DirectoryOf(DirectoryPart(path)).refusedNames.emplace_back(NamePart(path));
  ++refusedCount_;
}

bool SettledNames::Refused(const std::string& path) const {
  if (refusedCount_ == 0) return false;
  const std::string_view whole(path);
  for (const Directory& directory : path_) {
    if (directory.refusedNames.empty() || !Below(whole, directory.text)) continue;
    std::string_view rest = whole.substr(directory.text.size() + 1);
    rest = rest.substr(0, rest.find('/'));
    if (std::find(directory.refusedNames.begin(), directory.refusedNames.end(), rest) !=
        directory.refusedNames.end()) {
      return true;
    }
  }
  return false;
}
