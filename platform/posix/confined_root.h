// ConfinedRoot: reaches paths below the destination root without passing through a
// symbolic link, so that a link planted in the destination never redirects a write
// to somewhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/support.h"

class ConfinedRoot {
 public:
  // `useOpenat2` false walks component by component with openat even where the
  // kernel offers openat2 (the path taken on kernels without it).
  explicit ConfinedRoot(bool useOpenat2 = true) : useOpenat2_(useOpenat2) {}

  // Opens `root`, following links: the root itself is the user's choice. False
  // with errno set when it cannot be opened; nothing is confined then.
  bool Open(const std::string& root);
  bool IsOpen() const { return root_.Valid(); }
  // Whether `path` names the root itself by its text.
  bool IsRoot(const std::string& path) const;
  // A new descriptor of the root (O_PATH), which the caller closes; -1 when none.
  int DuplicateRoot() const;
  // The root's text without trailing separators ("" for "/").
  const std::string& RootText() const { return rootText_; }
  // The names of `path` below the root joined by single separators: "" for the
  // root itself; nothing when `path` is neither the root nor below it.
  std::optional<std::string> PlainRelativeOf(const std::string& path) const;

  // True when `path` lies strictly below the root by its text: the root's text
  // followed by a separator and at least one name.
  bool Contains(const std::string& path) const;

  // The directory holding `path` (a path Contains accepts), opened beneath the
  // root without following any link, and the last component in `name`. The
  // descriptor stays owned here and is valid until the next call. Returns -1 with
  // errno set when the parent cannot be reached (ELOOP or ENOTDIR for a link on
  // the way, ENOENT for a missing level).
  int ParentOf(const std::string& path, std::string& name);
  // The directory `path` (the root or a path Contains accepts), opened as
  // ParentOf opens parents, as a new descriptor the caller closes; -1 with errno set.
  int OpenDirectory(const std::string& path);

 private:
  // The part of `path` below the root, without leading separators.
  std::string_view RelativeOf(const std::string& path) const;
  // True for names joined by single separators, none of them "." or "..".
  static bool IsPlain(std::string_view relative);
  int ParentOfComponents(std::vector<std::string> components, std::string& name);
  // The directory `relative` (plain) beneath the root, from the cache when it was
  // reached before and the walk has not left it since.
  int OpenParent(std::string_view relative);
  int OpenBeneath(const std::string& relative);
  int OpenPieceWithOpenat2(int base, const std::string& piece);
  int OpenPieceByComponents(int base, const std::string& piece);

  bool useOpenat2_;
  UniqueFd root_;
  std::string rootText_;  // without trailing separators
  // The parents reached last, by their texts relative to the root, each one
  // inside the one before (the walk's way down): the files of one directory
  // are judged and written against one open descriptor, which is still open
  // when the walk comes back to them from a subdirectory.
  struct CachedParent {
    std::string relative;
    UniqueFd fd;
  };
  std::vector<CachedParent> cached_;
};
