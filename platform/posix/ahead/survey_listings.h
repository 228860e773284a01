// The survey's listings, read by two threads at once: a reading thread of its
// own, and the walk itself whenever the listing it asks for is not read yet.
// The walk asks for them depth first: a directory, then each of its
// subdirectories in listing order, each with everything below it. The
// reading starts before the survey (while the window starts up) and takes
// the directories in about that order; the walk, instead of waiting for the
// listing being read, reads the next one that nobody has taken. So the
// queries of two directories run on two cores, also where directories are
// small (a few entries each) and one listing's queries are too few to share.
//
// Each listing is handed out once, as it was when it was read. The first
// time the walk asks for something other than the listing due next (another
// order), or the one due could not be read here (the queries wait, the root
// is not a directory, descriptors or memory ran out), reading ahead ends and
// what was read is dropped: from then on every listing is read when the walk
// asks for it, by the live listings. A listing that packs to more than
// tuning::kSurveyListingsLiveFromBytes is left to the walk's live listing, and
// only its subdirectories are read here, to go on below it. What waits is
// bounded (tuning::kSurveyListingsMostBytes), so memory does not grow with the
// tree.
//
// Hand-over: the reading starts before the job (main() calls Start, on what
// may not be the walk's thread); the reading thread's rounds, never on the
// walk's thread, and the walk's Take read nodes and move them through their
// states under the worker's lock, and only Take hands a listing out. Debug
// builds check both sides.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/thread_role.h"
#include "platform/posix/ahead/worker.h"
#include "platform/posix/surveyed_entries.h"
#include "platform/posix/tuning.h"

class SurveyListings {
 public:
  // A query taking longer than `waitingQuery` counts as waiting (waiting_rule.h).
  // `walk`: the walk's thread, which alone takes.
  SurveyListings(ThreadRole::Ref walk, std::chrono::microseconds waitingQuery);
  SurveyListings(const SurveyListings&) = delete;
  SurveyListings& operator=(const SurveyListings&) = delete;
  ~SurveyListings() { Stop(); }

  // Starts reading the tree at `root` as the walk will list it: "." and ".."
  // first, links to directories followed, no directory entered twice on one
  // descent, and never the directory `skipped` (when known). Only once.
  // Each directory is given to `surveyed` to watch before its entries are
  // described (null: none).
  void Start(const std::string& root, FileIdentity skipped, SurveyedEntries* surveyed);

  // True when `pattern` is the listing due next: `listing` then holds it, or
  // null when the directory could not be opened, and `watched` (when given)
  // what SurveyedEntries::Watch gave it before its entries were described
  // (set too for a listing left to the walk). False otherwise; reading
  // ahead has then ended, unless the listing due is `pattern`'s and left to the walk.
  bool Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing,
            SurveyedEntries::Watched* watched = nullptr);

  // Ends reading ahead and drops whatever was read: the walk's, or the
  // owner's as it ends.
  void Stop();

  // How many listings were handed out by Take.
  std::size_t TakenCount() const { return taken_; }
  // True once everything below the root is read, or reading ahead ended.
  bool ReadingEnded() const { return readingEnded_.load(std::memory_order_acquire); }

 private:
  // One directory of the tree, from the moment its parent's listing named it.
  struct Node {
    std::string path;  // as the walk names it
    Node* parent = nullptr;
    FileIdentity identity;
    enum class State { kUnread, kReading, kRead } state = State::kUnread;
    // Read but not to be handed out: the walk's asking for it ends reading
    // ahead (kFailed), or lists it live and goes on below it (live).
    bool failed = false;
    bool live = false;
    bool opened = false;
    std::vector<char> packed;
    SurveyedEntries::Watched watched;
    // The subdirectories the walk will enter, in listing order, and how many
    // of them it has entered.
    std::vector<std::unique_ptr<Node>> children;
    std::size_t childrenEntered = 0;
  };

  // Reads `node` outside the lock, held again on return; the reading thread's
  // and the walk's.
  void ReadNode(Node& node, AheadWorker::Lock& lock);
  // The next unread node, taken off the stack; null when there is none.
  Node* NextUnread();
  // Marks `node`, off the stack, as being read now.
  void BeginReading(Node& node);
  // The node the walk asks for next; null at the end. Leaves every subtree
  // the walk has finished, freeing it.
  Node* DueNext();
  // Bytes held by listings read and not taken, and by names still to be read:
  // together at most tuning::kSurveyListingsMostBytes.
  bool Room() const { return heldBytes_ <= tuning::kSurveyListingsMostBytes; }

  [[no_unique_address]] const ThreadRole::Ref walk_;
  const std::chrono::microseconds waitingQuery_;
  FileIdentity skipped_;
  SurveyedEntries* surveyed_ = nullptr;
  bool taking_ = false;  // listings may still be handed out; the walk's thread only
  std::size_t taken_ = 0;
  std::atomic<bool> readingEnded_{false};
  // Under the worker's lock.
  std::unique_ptr<Node> root_;
  Node* walkAt_ = nullptr;     // the node handed out last
  std::vector<Node*> unread_;  // nodes nobody has begun to read, the next on top
  std::size_t reading_ = 0;    // nodes being read now
  std::size_t heldBytes_ = 0;
  // Set once the source's queries were found waiting: nothing more is read ahead.
  bool abandoned_ = false;
  bool walkWaiting_ = false;
  std::condition_variable nodeRead_;
  AheadWorker worker_;
};
