// Listings of a source tree read ahead on a thread of their own, while the
// program is busy with something else that cannot overlap the walk (the window
// starting up), for a walk that will ask for them in depth-first order: a
// directory, then each of its subdirectories in listing order, each with
// everything below it.
//
// Each listing is handed out once, as it was when it was read. The first time
// the walk asks for something other than the next listing read (another order, a
// listing not read yet), reading ahead ends and what was read is dropped: from
// then on every listing is read when it is asked for. What waits is bounded, so
// memory does not grow with the tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/worker.h"

class ListingsAhead {
 public:
  // Entries read and not yet handed out, and the names of subdirectories still
  // to be read, take at most this much memory together.
  static constexpr std::size_t kMostBytes = 4 * 1024 * 1024;

  ListingsAhead();
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;
  ~ListingsAhead() { Stop(); }

  // Starts reading the tree at `root` as the walk will list it: "." and ".."
  // first, links to directories followed, no directory entered twice on one
  // descent, and never the directory `skipped` (when known). Only once.
  void Start(const std::string& root, FileIdentity skipped);

  // True when `pattern` is the next listing read: `listing` then holds it, or
  // null when the directory could not be opened. False otherwise; reading
  // ahead has then ended.
  bool Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing);

  // Ends reading ahead and drops whatever was read.
  void Stop();

  // How many listings were handed out by Take.
  std::size_t TakenCount() const { return taken_; }
  // True once the reading thread has read all it will.
  bool ReadingEnded() const { return readingEnded_; }

 private:
  // One directory's listing: its path as the walk names it and its entries,
  // packed one after the other (see Pack).
  struct Listing {
    std::string path;
    bool opened = false;
    std::vector<char> packed;
  };
  class ReadListing;

  // Reads the tree whose root was given to Start, outside the lock.
  void ReadGivenRoot(AheadWorker::Lock& lock);
  void Read(const std::string& root);
  // Reads `name` in `parent` (named `path` by the walk) and everything below
  // it; false once reading must end.
  bool ReadTree(int parent, const char* name, const std::string& path,
                std::vector<FileIdentity>& ancestors);
  // Reads the entries of the open `directory` into `listing` and the
  // subdirectories the walk will enter into `subdirectories`; false once
  // reading must end.
  bool ReadEntries(int directory, const std::vector<FileIdentity>& ancestors, Listing& listing,
                   std::vector<DirEntry>& subdirectories, std::size_t& subdirectoryBytes);
  // Waits until there is room for `listing` and queues it; false when reading ends.
  bool Publish(Listing listing);

  // Under the worker's lock: the root to read, once given; the listings read.
  std::string root_;
  bool rootGiven_ = false;
  std::deque<Listing> ready_;
  std::size_t readyBytes_ = 0;
  bool taking_ = false;  // listings may still be handed out; set on the walk's thread only
  FileIdentity skipped_;
  // Bytes of subdirectory names the reading thread holds for later.
  std::size_t pendingNameBytes_ = 0;
  std::size_t taken_ = 0;
  std::atomic<bool> readingEnded_{false};
  AheadWorker worker_;
};
