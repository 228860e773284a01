#include "platform/posix/ahead/survey_listings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "platform/posix/ahead/packed_listing.h"
#include "platform/posix/support.h"

namespace {
// What a node costs besides its listing.
std::size_t NodeBytes(const std::string& path) { return 160 + path.size(); }
}  // namespace

SurveyListings::SurveyListings(ThreadRole::Ref walk, std::chrono::microseconds waitingQuery)
    : walk_(walk),
      waitingQuery_(waitingQuery),
      worker_({[this] { return !unread_.empty() && !abandoned_ && Room(); },
               [this](AheadWorker::Lock& lock) {
                 AssertNotOn(walk_, "SurveyListings' reading round");
                 if (Node* node = NextUnread()) ReadNode(*node, lock);
               },
               {}}) {}

void SurveyListings::Start(const std::string& root, FileIdentity skipped,
                           SurveyedEntries* surveyed) {
  if (worker_.Started() || worker_.Stopping()) return;
  // The root is the first directory of every descent, as it is for the walk.
  struct statx status {};
  PathAt at;
  if (!LocatePath(root, at) ||
      statx(at.Fd(), at.Name(), AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
    return;
  }
  skipped_ = skipped;
  surveyed_ = surveyed;
  taking_ = true;
  AheadWorker::Lock lock = worker_.Hold();
  root_ = std::make_unique<Node>();
  root_->path = root;
  root_->identity = IdentityOfStatus(status);
  unread_.push_back(root_.get());
  heldBytes_ = NodeBytes(root);
  worker_.Wake(lock);
}

SurveyListings::Node* SurveyListings::NextUnread() {
  if (unread_.empty()) return nullptr;
  Node* node = unread_.back();
  unread_.pop_back();
  BeginReading(*node);
  return node;
}

void SurveyListings::BeginReading(Node& node) {
  node.state = Node::State::kReading;
  ++reading_;
}

void SurveyListings::ReadNode(Node& node, AheadWorker::Lock& lock) {
  std::vector<FileIdentity> ancestors;
  for (const Node* above = &node; above != nullptr; above = above->parent) {
    ancestors.insert(ancestors.begin(), above->identity);
  }
  const std::string path = node.path;
  lock.unlock();

  SurveyedEntries::Watched watched;
  std::vector<char> packed;
  bool live = false;
  bool failed = false;
  std::vector<DirEntry> subdirectories;
  std::size_t subdirectoryBytes = 0;
  PathAt at;
  const UniqueFd directory(
      LocatePath(path, at) ? openat(at.Fd(), at.Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (!directory.Valid()) {
    // One the walk could not open either is handed over as such; a root that
    // is a file, or a lack of descriptors or memory here, ends reading ahead.
    failed = !WalkCannotOpenEither(errno);
  } else {
    if (surveyed_ != nullptr) watched = surveyed_->Watch(directory.Get());
    EntryReading reading;
    reading.skipped = skipped_;
    reading.ancestors = &ancestors;
    reading.waitingQuery = waitingQuery_;
    reading.liveFromBytes = tuning::kSurveyListingsLiveFromBytes;
    // A directory with very many subdirectories is the live listings' to walk.
    reading.goOn = [&](std::size_t, std::size_t subdirectories) {
      return !worker_.Stopping() && subdirectories <= tuning::kSurveyListingsMostSubdirectoryBytes;
    };
    const EntriesRead read =
        ReadEntries(directory.Get(), reading, packed, live, subdirectories, subdirectoryBytes);
    failed = read != EntriesRead::kWhole;
    // Where the source's queries wait, the live listings have many in flight
    // at once; two threads here would only hold them up.
    if (read == EntriesRead::kWaiting) {
      lock.lock();
      abandoned_ = true;
      lock.unlock();
    }
  }

  lock.lock();
  node.watched = watched;
  node.opened = directory.Valid();
  node.live = live;
  node.failed = failed;
  if (!failed) {
    // The subdirectories are read in the order the walk enters them: the
    // first one on top of the stack.
    node.children.reserve(subdirectories.size());
    for (const DirEntry& subdirectory : subdirectories) {
      auto child = std::make_unique<Node>();
      child->path = path + kSeparator + subdirectory.name;
      child->parent = &node;
      child->identity = subdirectory.identity;
      heldBytes_ += NodeBytes(child->path);
      node.children.push_back(std::move(child));
    }
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
      unread_.push_back(child->get());
    }
  }
  node.packed = std::move(packed);
  heldBytes_ += node.packed.capacity();
  node.state = Node::State::kRead;
  --reading_;
  if (unread_.empty() && reading_ == 0) readingEnded_.store(true, std::memory_order_release);
  if (walkWaiting_) nodeRead_.notify_one();
  // The other reader may be asleep for want of nodes.
  if (!unread_.empty()) worker_.Notify();
}

SurveyListings::Node* SurveyListings::DueNext() {
  if (walkAt_ == nullptr) return root_.get();
  for (;;) {
    if (walkAt_->childrenEntered < walkAt_->children.size()) {
      return walkAt_->children[walkAt_->childrenEntered].get();
    }
    // Everything below walkAt_ is walked: it is not needed any more.
    Node* parent = walkAt_->parent;
    if (parent == nullptr) return nullptr;
    heldBytes_ -= NodeBytes(walkAt_->path);
    parent->children[parent->childrenEntered - 1].reset();
    walkAt_ = parent;
  }
}

bool SurveyListings::Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing,
                          SurveyedEntries::Watched* watched) {
  AssertOn(walk_, "SurveyListings::Take");
  // Only the walk's thread changes taking_.
  if (!taking_) return false;
  AheadWorker::Lock lock = worker_.Hold();
  // Where the source's queries wait, the live listings take over at once.
  Node* due = abandoned_ ? nullptr : DueNext();
  if (due == nullptr || due->path != pattern) {
    lock.unlock();
    Stop();
    return false;
  }
  while (due->state != Node::State::kRead) {
    if (due->state == Node::State::kUnread) {
      // Off the stack, which must hold no node the walk may free: it is
      // nearly always on top.
      const auto onStack = std::find(unread_.rbegin(), unread_.rend(), due);
      if (onStack != unread_.rend()) unread_.erase(std::next(onStack).base());
      BeginReading(*due);
      ReadNode(*due, lock);
      continue;
    }
    // The reading thread has it: rather than wait, read the next one nobody has.
    if (Node* other = abandoned_ || !Room() ? nullptr : NextUnread()) {
      ReadNode(*other, lock);
      continue;
    }
    walkWaiting_ = true;
    nodeRead_.wait(lock, [&] { return due->state == Node::State::kRead; });
    walkWaiting_ = false;
  }
  if (due->failed) {
    lock.unlock();
    Stop();
    return false;
  }
  walkAt_ = due;
  if (due->parent != nullptr) ++due->parent->childrenEntered;
  heldBytes_ -= due->packed.capacity();
  // Watched already, also when the walk lists it itself.
  if (watched != nullptr) *watched = due->watched;
  // A large listing is the walk's own; the reading goes on below it.
  if (due->live) return false;
  listing = due->opened ? std::make_unique<PackedListing>(std::move(due->packed)) : nullptr;
  ++taken_;
  lock.unlock();
  // There is room for more now.
  worker_.Notify();
  return true;
}

void SurveyListings::Stop() {
  if (!taking_ && !worker_.Started()) return;
  taking_ = false;
  worker_.Stop();
  unread_.clear();
  walkAt_ = nullptr;
  root_.reset();
  heldBytes_ = 0;
  readingEnded_.store(true, std::memory_order_release);
}
