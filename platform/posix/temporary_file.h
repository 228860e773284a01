// The file a copy is written into before it takes the destination's name.
//
// Unnamed (O_TMPFILE) where the file system allows it: nothing of it can be
// left behind. Elsewhere (FUSE file systems, network shares) a hidden file
// ".tervik-<16 hex digits>.tmp" beside the destination, whose name is derived
// from the destination's, so that a run killed before it put its copy in place
// leaves a name that the next copy of the same file takes over and removes.
// While this run writes a named temporary it holds it locked, so that another
// run into the same directory never takes it over. A named temporary made
// ahead may also lie in another directory of the same file system (see
// ahead/staging_directories.h); putting it in place moves it across.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

class TemporaryFile {
 public:
  // The temporary for the file `target` in the open directory `parent`. A
  // named one's name derives from `target`, so one made away from its
  // destination is given the destination's whole path there.
  TemporaryFile(int parent, std::string target)
      : parent_(parent), nameDirectory_(parent), target_(std::move(target)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Removes a named temporary that was not put in place.
  ~TemporaryFile();

  // Creates the file with the permission bits `mode` (through the umask),
  // unnamed when `unnamed` and the file system allows it. Returns 0 or the
  // error code. An unnamed one is locked before it gets a temporary name.
  int Create(bool unnamed, mode_t mode);
  // Creates it unnamed only; 0 or the error code, which UnnamedRefused tells
  // apart when the file system has no unnamed files.
  int CreateUnnamed(mode_t mode);
  static bool UnnamedRefused(int error);
  // Takes a file made beforehand in the same way: unnamed when `name` is
  // empty, else named `name` in the open directory `directory` and still
  // locked through `made`.
  void Adopt(UniqueFd made, std::string name, int directory) {
    fd_ = std::move(made);
    name_ = std::move(name);
    if (!name_.empty()) nameDirectory_ = directory;
  }
  // Gives up the file without removing it: its descriptor and its name (empty
  // when unnamed) go to whoever adopts it.
  UniqueFd Disown(std::string& name) {
    name = std::move(name_);
    name_.clear();
    return std::move(fd_);
  }

  int Fd() const { return fd_.Get(); }

  // Whether `name` has the form of a named temporary.
  static bool IsTemporaryName(std::string_view name);
  // Removes the temporary `name` of the open directory `directory`, one an
  // interrupted run left, unless a running copy holds it locked; true when
  // it is gone.
  static bool RemoveLeftover(int directory, const char* name);

  // Puts the finished file in place as the target. A missing target is taken
  // in one step; what is there is replaced (a link itself, not its target)
  // unless `refusal` gives a reason against it. With `targetFoundMissing` (the
  // caller knows no entry has the target's name) a named file is renamed
  // without asking first. Returns 0 or the error code.
  template <typename Refusal>
  int Publish(Refusal refusal, bool targetFoundMissing = false) {
    if (name_.empty()) {
      const int error = LinkAs(target_);
      if (error != EEXIST) return error;
    } else if (targetFoundMissing) {
      return Rename();
    }
    if (const int refused = refusal(); refused != 0) return refused;
    if (!name_.empty()) return Rename();
    // An unnamed file gets a temporary name, then replaces the old file by a rename.
    LockUnnamed();
    const int error = WithFreeName([this](const std::string& name) {
      const int linked = LinkAs(name);
      if (linked == 0) name_ = name;
      return linked;
    });
    return error != 0 ? error : Rename();
  }

  // The descriptor of a file put in place, for closing it elsewhere (on a
  // network share a close waits for the server).
  UniqueFd TakeDescriptor() { return std::move(fd_); }

 private:
  // Calls `make` with the temporary names in turn until it does not answer
  // EEXIST. A name left by an earlier, interrupted run is removed and used
  // again; one that a running copy still holds locked is left to it.
  template <typename Make>
  int WithFreeName(Make make) {
    for (int candidate = 0; candidate < tuning::kTemporaryNameCandidates; ++candidate) {
      const std::string name = NameOf(candidate);
      int error = make(name);
      if (error == EEXIST && RemoveLeftover(parent_, name.c_str())) error = make(name);
      if (error != EEXIST) return error;
    }
    return EEXIST;
  }

  // The hidden name of the copy to the target; `candidate` picks one of
  // several in case a name is taken by something that cannot be removed.
  std::string NameOf(int candidate) const;
  // Creates the named temporary `name` and locks it; 0 or the error code.
  int CreateNamed(const std::string& name, mode_t mode);
  void LockUnnamed();
  int LinkAs(const std::string& name);
  int Rename();

  int parent_;
  // Where the named temporary lies: `parent_` unless one made elsewhere was adopted.
  int nameDirectory_;
  std::string target_;
  UniqueFd fd_;
  std::string name_;  // empty for an unnamed file or once put in place
};
