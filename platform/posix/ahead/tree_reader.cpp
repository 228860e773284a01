#include "platform/posix/ahead/tree_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "platform/posix/entry_status.h"
#include "platform/posix/tuning.h"

namespace {


// A listing of the copy pass read ahead: its entries, each with its place, and
// what was found under each one's name at the destination, posted for the
// calls about that entry as it is given.
class ProbedListing : public DirectoryListing {
 public:
  ProbedListing(std::vector<char> packed, std::vector<NamesakeStatus> namesakes,
                ProbesAhead& probes, std::string destinationDir, std::uint64_t writesBefore)
      : entries_(std::move(packed)),
        namesakes_(std::move(namesakes)),
        probes_(probes),
        destinationDir_(std::move(destinationDir)),
        beside_(destinationDir_, false, false),
        writesBefore_(writesBefore) {
    probes_.Enter(beside_);
  }
  ~ProbedListing() override {
    probes_.Withdraw();
    probes_.Leave(beside_);
  }
  bool Next(DirEntry& entry) override {
    probes_.Withdraw();
    if (!entries_.Next(entry)) return false;
    entry.place = ListingPlace{this, given_};
    if (given_ < namesakes_.size() && namesakes_[given_].queried) {
      const NamesakeStatus& namesake = namesakes_[given_];
      probes_.Post(beside_, entry.place, namesake.status, namesake.isDirectory, writesBefore_,
                   nullptr);
    }
    ++given_;
    return true;
  }

 private:
  PackedListing entries_;
  const std::vector<NamesakeStatus> namesakes_;
  ProbesAhead& probes_;
  const std::string destinationDir_;
  // The writes the walk makes in the destination directory while it lists
  // this one: a namesake found before one of them is asked again.
  ProbesAhead::Beside beside_;
  const std::uint64_t writesBefore_;
  std::uint64_t given_ = 0;
};

}  // namespace

TreeReader::TreeReader(const Collaborators& collaborators)
    : pool_(collaborators.pool),
      probes_(collaborators.probes),
      walk_(collaborators.walk),
      waitingQuery_(collaborators.waitingQuery),
      waitingWorkers_(WorkerPool::WorkersFor(WorkerPool::RequestCost::kWaiting)) {
  service_ = pool_.Join(
      {[this] { return !ending_ && (!probing_.empty() || (!unread_.empty() && Room())); },
       [this](WorkerPool::Lock& lock) {
         AssertNotOn(walk_, "TreeReader's reading piece");
         if (!probing_.empty()) {
           ProbeOne(lock);
         } else if (Node* node = NextUnread()) {
           ReadNode(*node, lock);
         }
       }});
}

TreeReader::~TreeReader() {
  WorkerPool::Lock lock = pool_.Hold();
  EndReading(lock);
  pool_.Leave(service_, lock);
}

void TreeReader::Start(const std::string& root, FileIdentity skipped) {
  if (surveyBegun_ || copyPassBegun_) return;
  surveyBegun_ = true;
  Begin(false, root, skipped, nullptr);
}

void TreeReader::Start(const std::string& root, FileIdentity skipped, UniqueFd destination) {
  AssertOn(walk_, "TreeReader::Start (copy pass)");
  Stop();
  if (copyPassBegun_ || !destination.Valid()) return;
  copyPassBegun_ = true;
  Begin(true, root, skipped, std::make_shared<const UniqueFd>(std::move(destination)));
}

void TreeReader::Begin(bool copyPass, const std::string& root, FileIdentity skipped,
                       std::shared_ptr<const UniqueFd> destination) {
  // The root is the first directory of every descent, as it is for the walk.
  struct statx status {};
  PathAt at;
  if (!LocatePath(root, at) ||
      statx(at.Fd(), at.Name(), AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
    return;
  }
  WorkerPool::Lock lock = pool_.Hold();
  copyPass_ = copyPass;
  skipped_ = skipped;
  ending_.store(false, std::memory_order_relaxed);
  namesakesWait_ = false;
  readingEnded_.store(false, std::memory_order_release);
  taking_ = true;
  root_ = std::make_unique<Node>();
  root_->path = root;
  root_->identity = IdentityOfStatus(status);
  // The root's namesake is the destination root itself.
  root_->besideParent = std::move(destination);
  unread_.insert(root_.get());
  heldBytes_ = NodeBytes(*root_);
  pool_.Wake(lock);
}

bool TreeReader::EarlierInWalk::operator()(const Node* one, const Node* other) const {
  // The walk's depth-first order is the order of the nodes' positions, a
  // parent's coming before its children's, which it begins.
  return one->position < other->position;
}

std::size_t TreeReader::NodeBytes(const Node& node) {
  return sizeof(Node) + 64 + node.path.size() + node.position.size() * sizeof(std::uint32_t);
}

TreeReader::Node* TreeReader::NextUnread() {
  if (unread_.empty()) return nullptr;
  Node* node = *unread_.begin();
  unread_.erase(unread_.begin());
  node->state = Node::State::kReading;
  ++reading_;
  return node;
}

void TreeReader::ReadNode(Node& node, WorkerPool::Lock& lock) {
  // What the reading needs of the tree is copied under the lock; the
  // directory is read without it; what was read is published under it again.
  ReadRequest request;
  for (const Node* above = &node; above != nullptr; above = above->parent) {
    request.ancestors.insert(request.ancestors.begin(), above->identity);
  }
  request.path = node.path;
  request.isRoot = node.parent == nullptr;
  if (!request.isRoot) request.name = node.path.substr(node.parent->path.size() + 1);
  request.besideParent = std::move(node.besideParent);
  request.copyPass = copyPass_;
  request.sharedProbes = namesakesWait_;
  lock.unlock();
  DirectoryRead read = ReadDirectory(std::move(request));
  lock.lock();
  Publish(node, std::move(read), lock);
}

std::shared_ptr<const UniqueFd> TreeReader::OpenNamesakeDirectory(const ReadRequest& request) {
  if (request.besideParent == nullptr) return nullptr;
  // The root's namesake is the destination root itself; any other is opened
  // from its parent's without following a link.
  auto beside = request.isRoot
                    ? request.besideParent
                    : std::make_shared<const UniqueFd>(
                          openat(request.besideParent->Get(), request.name.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!beside->Valid()) return nullptr;
  return beside;
}

TreeReader::DirectoryRead TreeReader::ReadDirectory(ReadRequest request) {
  DirectoryRead read;
  read.beside = OpenNamesakeDirectory(request);
  request.besideParent.reset();
  // The copy pass's first listing is the walk's own, so that the files a
  // first copy puts into the destination root are opened ahead by the live
  // listing; so is one whose namesake is not a directory at the destination.
  read.live = request.copyPass && (request.isRoot || read.beside == nullptr);
  const bool looksUpNamesakes = request.copyPass && read.beside != nullptr && !read.live;
  PathAt at;
  const UniqueFd directory(LocatePath(request.path, at)
                               ? openat(at.Fd(), at.Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : -1);
  read.opened = directory.Valid();
  if (!read.opened) {
    // One the walk could not open either is handed over as such; a root that
    // is a file, or a lack of descriptors or memory here, ends reading ahead.
    read.openError = errno;
    read.failed = !WalkCannotOpenEither(errno);
    return read;
  }
  EntryReading reading;
  reading.skipped = skipped_;
  reading.ancestors = &request.ancestors;
  reading.waitingQuery = waitingQuery_;
  reading.liveFromBytes = tuning::kTreeReaderLiveFromBytes;
  bool besideWaited = false;
  if (looksUpNamesakes) {
    // Read before the first query: a write made after it counts against it.
    read.writesBefore = probes_.WritesElsewhere();
    // Where the namesakes' lookups wait, they are shared out once it is read.
    if (!request.sharedProbes) {
      reading.beside = read.beside->Get();
      reading.namesakes = &read.namesakes;
      reading.besideWaited = &besideWaited;
    }
  }
  // A directory with very many subdirectories is the live listings' to walk:
  // a quarter of the window, so that one directory cannot fill it.
  const std::size_t mostSubdirectoryBytes = tuning::kTreeReaderWindowBytes / 4;
  reading.goOn = [&](std::size_t, std::size_t subdirectoryBytes) {
    return !pool_.Stopping() && !ending_.load(std::memory_order_relaxed) &&
           subdirectoryBytes <= mostSubdirectoryBytes;
  };
  std::size_t subdirectoryBytes = 0;
  const EntriesRead entries = ReadEntries(directory.Get(), reading, read.packed, read.live,
                                          read.subdirectories, subdirectoryBytes);
  read.failed = entries == EntriesRead::kEnded;
  // The destination's lookups waiting count as the source's do.
  read.waited = entries == EntriesRead::kWaited || besideWaited;
  read.namesakesWaited = besideWaited;
  if (looksUpNamesakes && request.sharedProbes && !read.failed) {
    // The names whose namesakes the pool's workers look up one by one.
    PackedListing listed(read.packed);
    DirEntry entry;
    while (listed.Next(entry)) {
      read.probeNames.push_back(entry.name == "." || entry.name == ".." ? std::string()
                                                                         : entry.name);
    }
    read.namesakes.resize(read.probeNames.size());
  }
  return read;
}

void TreeReader::Publish(Node& node, DirectoryRead read, WorkerPool::Lock& lock) {
  // Where each query waits, on either side, the pool keeps as many
  // directories in flight as requests are worth having in flight: one
  // directory's lookups are often answered one at a time (sshfs), those of
  // different directories overlap.
  if (read.waited) pool_.Grow(waitingWorkers_, lock);
  // And one directory's lookups are shared out from then on: so many are in
  // flight also where directories are few, or deep and narrow.
  if (read.namesakesWaited) namesakesWait_ = true;
  node.opened = read.opened;
  node.openError = read.openError;
  node.live = read.live;
  node.failed = read.failed;
  if (!read.failed && !ending_.load(std::memory_order_relaxed)) {
    // The subdirectories are read in the order the walk enters them.
    node.children.reserve(read.subdirectories.size());
    for (const DirEntry& subdirectory : read.subdirectories) {
      auto child = std::make_unique<Node>();
      child->path = node.path + kSeparator + subdirectory.name;
      child->parent = &node;
      child->identity = subdirectory.identity;
      child->besideParent = read.beside;
      child->position = node.position;
      child->position.push_back(static_cast<std::uint32_t>(node.children.size()));
      heldBytes_ += NodeBytes(*child);
      unread_.insert(child.get());
      node.children.push_back(std::move(child));
    }
  }
  node.packed = std::move(read.packed);
  node.namesakes = std::move(read.namesakes);
  node.writesBefore = read.writesBefore;
  heldBytes_ += node.packed.capacity() + node.namesakes.capacity() * sizeof(NamesakeStatus);
  if (!read.probeNames.empty() && !ending_.load(std::memory_order_relaxed)) {
    // Read once its namesakes are looked up.
    node.probeNames = std::move(read.probeNames);
    node.probeBeside = std::move(read.beside);
    probing_.push_back(&node);
    pool_.Wake(lock, (node.probeNames.size() + tuning::kTreeReaderLookupsPerPiece - 1) /
                         tuning::kTreeReaderLookupsPerPiece);
    WakeWorkers(lock);
    return;
  }
  FinishReading(node, lock);
}

void TreeReader::FinishReading(Node& node, const WorkerPool::Lock& lock) {
  node.probeBeside.reset();
  std::vector<std::string>().swap(node.probeNames);
  node.state = Node::State::kRead;
  --reading_;
  if (unread_.empty() && reading_ == 0) readingEnded_.store(true, std::memory_order_release);
  if (walkWaiting_) nodeRead_.notify_all();
  WakeWorkers(lock);
}

void TreeReader::ProbeOne(WorkerPool::Lock& lock) {
  // The first directory still to be looked up, a few names of it.
  Node& node = *probing_.front();
  const std::size_t first = node.nextProbe;
  const std::size_t end =
      std::min(node.probeNames.size(), first + tuning::kTreeReaderLookupsPerPiece);
  node.nextProbe = end;
  if (end == node.probeNames.size()) probing_.erase(probing_.begin());
  ++node.probesOut;
  const int beside = node.probeBeside->Get();
  lock.unlock();
  NamesakeStatus found[tuning::kTreeReaderLookupsPerPiece];
  for (std::size_t index = first; index < end; ++index) {
    const std::string& name = node.probeNames[index];
    if (name.empty() || ending_.load(std::memory_order_relaxed)) continue;
    NamesakeStatus& namesake = found[index - first];
    bool missing = false;
    namesake.status = ProbeEntry(beside, name.c_str(), missing, namesake.isDirectory);
    namesake.queried = true;
  }
  lock.lock();
  std::copy(found, found + (end - first),
            node.namesakes.begin() + static_cast<std::ptrdiff_t>(first));
  --node.probesOut;
  if (node.probesOut == 0 && node.nextProbe == node.probeNames.size()) FinishReading(node, lock);
}

void TreeReader::WakeWorkers(const WorkerPool::Lock& lock) {
  // Only as many as there are nodes to read: a worker woken for none takes
  // the lock from those that have one.
  if (Room() && !ending_.load(std::memory_order_relaxed)) {
    pool_.Wake(lock, unread_.size());
  }
}

TreeReader::Node* TreeReader::DueNext() {
  if (walkAt_ == nullptr) return root_.get();
  for (;;) {
    if (walkAt_->childrenEntered < walkAt_->children.size()) {
      return walkAt_->children[walkAt_->childrenEntered].get();
    }
    // Everything below walkAt_ is walked: it is not needed any more.
    Node* parent = walkAt_->parent;
    if (parent == nullptr) return nullptr;
    heldBytes_ -= NodeBytes(*walkAt_);
    parent->children[parent->childrenEntered - 1].reset();
    walkAt_ = parent;
  }
}

TreeReader::Node* TreeReader::AwaitDue(const std::string& pattern, WorkerPool::Lock& lock) {
  Node* due = DueNext();
  if (due == nullptr || due->path != pattern) return nullptr;
  while (due->state != Node::State::kRead) {
    if (due->state == Node::State::kUnread) {
      // Nobody has begun it, so it is the first unread one.
      unread_.erase(due);
      due->state = Node::State::kReading;
      ++reading_;
      ReadNode(*due, lock);
      continue;
    }
    walkWaiting_ = true;
    nodeRead_.wait(lock, [&] { return due->state == Node::State::kRead; });
    walkWaiting_ = false;
  }
  return due->failed ? nullptr : due;
}

void TreeReader::Advance(Node& due) {
  walkAt_ = &due;
  if (due.parent != nullptr) ++due.parent->childrenEntered;
  heldBytes_ -= due.packed.capacity() + due.namesakes.capacity() * sizeof(NamesakeStatus);
}

TreeReader::Node* TreeReader::TakeDue(const std::string& pattern, WorkerPool::Lock& lock) {
  Node* due = AwaitDue(pattern, lock);
  if (due == nullptr) {
    EndReading(lock);
    return nullptr;
  }
  Advance(*due);
  // A large listing is the walk's own; the reading goes on below it.
  return due->live ? nullptr : due;
}

bool TreeReader::Take(const std::string& pattern, std::unique_ptr<DirectoryListing>& listing) {
  AssertOn(walk_, "TreeReader::Take");
  // Only the walk's thread changes taking_.
  if (!taking_) return false;
  WorkerPool::Lock lock = pool_.Hold();
  if (copyPass_) return false;
  Node* due = TakeDue(pattern, lock);
  if (due == nullptr) return false;
  listing = due->opened ? std::make_unique<PackedListing>(std::move(due->packed)) : nullptr;
  ++surveyTaken_;
  // There is room for more now.
  WakeWorkers(lock);
  return true;
}

bool TreeReader::Take(const std::string& pattern, const std::string& destinationDir,
                      std::unique_ptr<DirectoryListing>& listing, int& openError) {
  AssertOn(walk_, "TreeReader::Take (copy pass)");
  if (!taking_) return false;
  WorkerPool::Lock lock = pool_.Hold();
  if (!copyPass_) return false;
  Node* due = TakeDue(pattern, lock);
  if (due == nullptr) return false;
  if (due->opened) {
    listing = std::make_unique<ProbedListing>(std::move(due->packed), std::move(due->namesakes),
                                              probes_, destinationDir, due->writesBefore);
  }
  openError = due->openError;
  ++copyPassTaken_;
  WakeWorkers(lock);
  return true;
}

void TreeReader::Stop() {
  AssertOn(walk_, "TreeReader::Stop");
  if (!taking_) return;
  WorkerPool::Lock lock = pool_.Hold();
  EndReading(lock);
}

void TreeReader::EndReading(WorkerPool::Lock& lock) {
  taking_ = false;
  ending_.store(true, std::memory_order_relaxed);
  // Directories whose lookups nobody is making any more end now; the others
  // as their last lookup returns.
  for (Node* node : probing_) {
    node->nextProbe = node->probeNames.size();
    if (node->probesOut == 0) FinishReading(*node, lock);
  }
  probing_.clear();
  // The pieces being read end at their next entry; none begins any more.
  walkWaiting_ = true;
  nodeRead_.wait(lock, [&] { return reading_ == 0; });
  walkWaiting_ = false;
  unread_.clear();
  walkAt_ = nullptr;
  root_.reset();
  heldBytes_ = 0;
  readingEnded_.store(true, std::memory_order_release);
}
