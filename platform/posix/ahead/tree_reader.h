// The source tree's listings read ahead of the walk, for both passes, by the
// workers of the pool and by the walk itself.
//
// The walk asks for listings depth first: a directory, then each of its
// subdirectories in listing order, each with everything below it. The reader
// keeps the part of the tree it knows as nodes, one per directory, and a
// stack of the nodes nobody has begun to read, the one the walk will ask for
// first on top. Each worker takes the top node and reads it (one directory
// per worker), pushing the subdirectories it found; so the pool reads as many
// directories at once as it has workers, also where each holds only a few
// entries. The walk, asking for a listing nobody has begun, reads it itself;
// one being read it waits for.
//
// Each listing is handed out once, as it was when it was read. The first time
// the walk asks for something other than the listing due next (another
// order), or the one due could not be read here (the queries wait, the root is
// not a directory, descriptors or memory ran out), reading ahead ends and what
// was read is dropped: from then on every listing is read when the walk asks
// for it, by the live listings. A listing that packs to more than
// tuning::kTreeReaderLiveFromBytes is left to the walk's live listing (whose
// status helper and opens ahead serve it better), and only its
// subdirectories are read here, to go on below it. What is held, listings
// not yet taken and nodes not yet read, is bounded by a window
// (tuning::kTreeReaderWindowBytes), so memory does not grow with the tree.
//
// The survey's pass starts before the job (while the window starts up) and
// ends at the copy pass's first listing. The copy pass's starts there, when
// its destination is the confined root, and reads beside each source
// directory the destination's namesake directory, reached from the root
// without a link (by O_PATH opens that are never used for anything else):
// each entry's namesake's status is queried with the entry, and handed, with
// the entry's place, to the ProbeFile or IsExistingDirectory call naming it
// (through ProbesAhead), trusted only when the walk wrote nothing in that
// destination directory since the query. Where the destination lacks a
// directory (or has a link in its place), that directory and those below it
// are left to the live listings, whose probes find everything missing and
// whose opens ahead serve the copies; the reading goes on past them.
//
// Where the namesakes' lookups wait, each directory's are shared out among
// the workers a few names at a time once its source listing is read, so that a
// deep and narrow tree keeps as many in flight as a wide one; the directory
// counts as read once the last of them is back.
//
// Where the source's queries or the namesakes' lookups wait, the pool grows to the requests worth
// keeping in flight, so that that many directories are read at once: one
// directory's lookups are often answered one at a time (sshfs), those of
// different directories overlap.
//
// Hand-over: a node's state moves unread -> reading -> read under the pool's
// lock; whoever reads it (a worker, or the walk) does so outside the lock,
// alone. Only the walk's Take hands listings out, and only the walk stops the
// reading: Stop waits under the lock until no worker reads a node any more
// before the tree is freed. Debug builds check the walk's side.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "job/filesystem_port.h"
#include "platform/posix/ahead/packed_listing.h"
#include "platform/posix/ahead/probes_ahead.h"
#include "platform/posix/thread_role.h"
#include "platform/posix/ahead/worker_pool.h"
#include "platform/posix/support.h"
#include "platform/posix/tuning.h"

class TreeReader {
 public:
  // The collaborators the reader works with.
  struct Collaborators {
    // The workers that read ahead; it must outlive the reader.
    WorkerPool& pool;
    // Where the copy pass's namesakes' statuses are posted for the calls
    // about each entry, and where the walk's writes are counted.
    ProbesAhead& probes;
    // The walk's thread, which alone takes and stops.
    ThreadRole::Ref walk;
    // A query taking longer than this counts as waiting (waiting_rule.h).
    std::chrono::microseconds waitingQuery;
  };

  explicit TreeReader(const Collaborators& collaborators);
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;
  ~TreeReader();

  // The survey's pass: starts reading the tree at `root` as the walk will
  // list it ("." and ".." first, links to directories followed, no directory
  // entered twice on one descent, and never the directory `skipped`, when
  // known). Only once, and not after the copy pass's.
  void Start(const std::string& root, FileIdentity skipped);
  // True when `pattern` is the listing due next: `listing` then holds it, or
  // null when the directory could not be opened. False otherwise; reading
  // ahead has then ended, unless the listing due is `pattern`'s and left to
  // the walk.
  bool Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing);

  // The copy pass's pass: ends the survey's and starts reading the tree at
  // `root` for a copy into the open directory `destination` (taken over, the
  // confined root). Only once.
  void Start(const std::string& root, FileIdentity skipped, UniqueFd destination);
  // As the survey's Take, for the listing of `pattern` beside the destination
  // directory `destinationDir`; `openError` says why one that could not be
  // opened could not. Each entry of the listing carries its place.
  bool Take(const std::string& pattern, const std::string& destinationDir,
            std::unique_ptr<DirectoryListing>& listing, int& openError);

  // Ends reading ahead and drops whatever was read: the walk's, or the
  // owner's as it ends.
  void Stop();

  // How many listings each pass's Take handed out.
  std::size_t SurveyTaken() const { return surveyTaken_; }
  std::size_t CopyPassTaken() const { return copyPassTaken_; }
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
    // ahead (failed), or lists it live and goes on below it (live).
    bool failed = false;
    bool live = false;
    bool opened = false;
    int openError = 0;
    std::vector<char> packed;
    // The copy pass's: the destination directory its namesake is looked for
    // in (null: the destination lacks the parent), the namesakes found, and
    // the walk's writes elsewhere before they were queried.
    std::shared_ptr<const UniqueFd> besideParent;
    std::vector<NamesakeStatus> namesakes;
    std::uint64_t writesBefore = 0;
    // Where the namesakes are looked up by many workers: the names (empty for
    // "." and ".."), the next one nobody has claimed, how many are being
    // looked up, and the directory they are looked up in.
    std::vector<std::string> probeNames;
    std::size_t nextProbe = 0;
    std::size_t probesOut = 0;
    std::shared_ptr<const UniqueFd> probeBeside;
    // The subdirectories the walk will enter, in listing order, and how many
    // of them it has entered.
    std::vector<std::unique_ptr<Node>> children;
    std::size_t childrenEntered = 0;
    // Its place in the walk's order: the index of each node on the way down
    // among its parent's children.
    std::vector<std::uint32_t> position;
  };
  struct EarlierInWalk {
    bool operator()(const Node* one, const Node* other) const;
  };
  // What a node costs besides its listing.
  static std::size_t NodeBytes(const Node& node);

  // Starts the copy pass's reading (`copyPass`) or the survey's at `root`,
  // beside `destination` for the copy pass.
  void Begin(bool copyPass, const std::string& root, FileIdentity skipped,
             std::shared_ptr<const UniqueFd> destination);
  // Reads `node` outside the lock, held again on return; a worker's or the walk's.
  void ReadNode(Node& node, WorkerPool::Lock& lock);
  // What reading one directory needs of the tree, copied under the lock.
  struct ReadRequest {
    std::string path;
    bool isRoot = false;
    // Its name in its parent, and the identities on the way down from the root.
    std::string name;
    std::vector<FileIdentity> ancestors;
    // The copy pass's: the destination directory its namesake is looked for in.
    std::shared_ptr<const UniqueFd> besideParent;
    bool copyPass = false;
    // Whether the namesakes' lookups are shared out among the workers.
    bool sharedProbes = false;
  };
  // What reading one directory found, for Publish.
  struct DirectoryRead {
    bool opened = false;
    int openError = 0;
    bool live = false;
    bool failed = false;
    // Whether its queries, or those of its namesakes alone, waited.
    bool waited = false;
    bool namesakesWaited = false;
    std::vector<char> packed;
    std::vector<DirEntry> subdirectories;
    // The copy pass's: the namesake directory, what was found in it, the
    // walk's writes elsewhere before the first lookup, and the names left
    // to the workers to look up.
    std::shared_ptr<const UniqueFd> beside;
    std::vector<NamesakeStatus> namesakes;
    std::uint64_t writesBefore = 0;
    std::vector<std::string> probeNames;
  };
  // The namesake's directory of `request`, opened without a link; null where
  // the destination lacks it or it is not a directory.
  static std::shared_ptr<const UniqueFd> OpenNamesakeDirectory(const ReadRequest& request);
  // Reads the directory of `request`, without the lock.
  DirectoryRead ReadDirectory(ReadRequest request);
  // Puts what was read into `node` and its children into the tree; the lock held.
  void Publish(Node& node, DirectoryRead read, WorkerPool::Lock& lock);
  // The next unread node, taken off the stack and marked being read; null
  // when there is none.
  Node* NextUnread();
  // The node due, read: null when reading ahead must end (`pattern` is not
  // due, or it failed).
  Node* AwaitDue(const std::string& pattern, WorkerPool::Lock& lock);
  // The node the walk asks for next; null at the end. Leaves every subtree
  // the walk has finished, freeing it.
  Node* DueNext();
  // Marks `due` as the node handed out last.
  void Advance(Node& due);
  // Both passes' Take: the node of `pattern`, read and marked handed out;
  // null where reading ahead ends there or the walk lists it live.
  Node* TakeDue(const std::string& pattern, WorkerPool::Lock& lock);
  // Whether the window has room for another node's reading.
  bool Room() const { return heldBytes_ <= tuning::kTreeReaderWindowBytes; }
  // Looks up the next unclaimed namesakes of the first directory in probing_,
  // outside the lock, held again on return; a worker's.
  void ProbeOne(WorkerPool::Lock& lock);
  // Marks `node` read, its lookups done; the lock held.
  void FinishReading(Node& node, const WorkerPool::Lock& lock);
  // Wakes the workers for the nodes there is room to read; the lock held.
  void WakeWorkers(const WorkerPool::Lock& lock);
  // Ends the reading, dropping the tree; the lock held.
  void EndReading(WorkerPool::Lock& lock);

  WorkerPool& pool_;
  ProbesAhead& probes_;
  [[no_unique_address]] const ThreadRole::Ref walk_;
  const std::chrono::microseconds waitingQuery_;
  // The pool's size once queries wait, decided once.
  const int waitingWorkers_;
  WorkerPool::ServiceId service_ = 0;
  std::size_t surveyTaken_ = 0;
  std::size_t copyPassTaken_ = 0;
  std::atomic<bool> readingEnded_{false};
  // Set as reading ahead ends: pieces being read stop at their next entry.
  std::atomic<bool> ending_{false};
  // The walk's thread only: whether listings may still be handed out, and
  // whether each pass has begun.
  bool taking_ = false;
  bool surveyBegun_ = false;
  bool copyPassBegun_ = false;
  // Under the pool's lock: which pass is being read.
  bool copyPass_ = false;
  FileIdentity skipped_;
  std::unique_ptr<Node> root_;
  Node* walkAt_ = nullptr;     // the node handed out last
  // Nodes nobody has begun to read, the one the walk reaches first first.
  std::set<Node*, EarlierInWalk> unread_;
  std::size_t reading_ = 0;    // nodes being read now
  std::size_t heldBytes_ = 0;
  // Nodes read but for namesakes nobody has claimed yet, in the order read.
  std::vector<Node*> probing_;
  // Set once the copy pass's namesakes were found waiting: one directory's
  // are shared out among the workers from then on.
  bool namesakesWait_ = false;
  bool walkWaiting_ = false;
  std::condition_variable nodeRead_;
};
