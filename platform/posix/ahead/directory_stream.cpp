/*
 * Hands out a directory's entries one per call of Next, working through batches of getdents
 * records. Refill turns a batch into slots and offers their queries to the helper; Next then takes
 * the slots in order, may start filling the following large file, and posts what was prepared for
 * the entry it returns. That post points into the batch, so it is withdrawn before the batch is
 * reused or destroyed.
 */
#include "platform/posix/ahead/directory_stream.h"

#include <dirent.h>

#include <utility>

#include "platform/posix/entry_status.h"
#include "platform/posix/tuning.h"

// besideWrites_ is built from besideText_, which must therefore stay declared before it.
DirectoryStream::DirectoryStream(UniqueFd directory, std::string directoryText,
                                 const Collaborators& collaborators, Beside beside)
    : marksPlaces_(beside.marksPlaces),
      directory_(std::move(directory)),
      directoryText_(std::move(directoryText)),
      open_(collaborators.open),
      helper_(collaborators.helper),
      probes_(collaborators.probes),
      filler_(collaborators.filler),
      releaser_(collaborators.releaser),
      beside_(std::move(beside.directory)),
      besideText_(std::move(beside.text)),
      besideWrites_(besideText_, beside.madeEmpty, beside.madeWaiting),
      buffer_(new char[tuning::kListingBufferBytes]),
      batch_(collaborators.walk) {
  if (beside_.Valid()) probes_.Enter(besideWrites_);
  open_.Enter(directoryText_, directory_.Get());
}

// Users of the batch are stopped before its files are closed. The members outlive this body, so
// directory_ is still open when it leaves open_.
DirectoryStream::~DirectoryStream() {
  probes_.Withdraw();
  helper_.Withdraw(batch_);
  CloseOpened();
  if (beside_.Valid()) probes_.Leave(besideWrites_);
  open_.Leave(directory_.Get());
  // The copies put in place from here and their sources are closed now.
  releaser_.ReleaseWaiting();
}

bool DirectoryStream::Next(DirEntry& entry) {
  probes_.Withdraw();
  // The first batch goes to the pool before "." and ".." are described
  // here, so that its queries have begun by then.
  if (selfAndParentGiven_ == 0 && !RefillWhenDone()) ended_ = true;
  while (selfAndParentGiven_ < 2) {
    const char* name = selfAndParentGiven_++ == 0 ? "." : "..";
    if (DescribeEntry(directory_.Get(), name, name, DT_DIR, entry)) return Given(entry);
  }
  for (;;) {
    // ended_ is tested first, so a listing that ended or failed is not read again.
    if (ended_ || !RefillWhenDone()) {
      ended_ = true;
      return false;
    }
    helper_.OfferAgain(batch_);
    StatBatch::Slot& slot = batch_.Ready(nextSlot_++);
    // A skipped slot uses up no place: with "." and ".." both given, the first present entry has
    // index 2.
    if (!slot.present) continue;
    if (filler_.WorthFilling(slot.prepared)) FillNext();
    entry = slot.entry;
    Given(entry);
    if (slot.besideQueried) {
      probes_.Post(besideWrites_, entry.place, slot.beside, slot.besideIsDirectory,
                   slot.besideWrites, &slot.prepared);
    }
    return true;
  }
}

bool DirectoryStream::Given(DirEntry& entry) {
  entry.place = marksPlaces_ ? ListingPlace{this, given_} : ListingPlace{};
  ++given_;
  return true;
}

bool DirectoryStream::Refill() {
  helper_.Withdraw(batch_);
  CloseOpened();
  for (;;) {
    const ssize_t bytes = ReadRecords(directory_.Get(), buffer_.get());
    if (bytes <= 0) return false;
    std::size_t count = 0;
    ForEachRecord(buffer_.get(), bytes, [&](const struct dirent64&) { return ++count != 0; });
    // Records that yield no entry are not the end of the directory; only a read of zero or less
    // is.
    if (count == 0) continue;
    const StatBatch::Directories walker{directory_.Get(), beside_.Get()};
    batch_.Reset(walker, StatHelper::WorthOwnDescriptors(count), count, &probes_, &besideWrites_);
    std::size_t index = 0;
    ForEachRecord(buffer_.get(), bytes, [&](const struct dirent64& record) {
      StatBatch::Slot& slot = batch_.At(index);
      slot.name = record.d_name;
      slot.type = record.d_type;
      ++index;
      return true;
    });
    nextSlot_ = 0;
    helper_.Offer(batch_);
    return true;
  }
}

// Looks only within the current batch and leaves nextSlot_ alone, so Next still gives this entry
// afterwards.
void DirectoryStream::FillNext() {
  if (nextSlot_ >= batch_.Count()) return;
  StatBatch::Slot& next = batch_.Ready(nextSlot_);
  if (next.present && filler_.WorthFilling(next.prepared)) filler_.Fill(next.prepared);
}

// The filler may be writing into a slot's temporary, so each is taken back before the batch closes
// them.
void DirectoryStream::CloseOpened() {
  if (filler_.Started()) {
    for (std::size_t i = 0; i < batch_.Count(); ++i) {
      if (batch_.At(i).prepared.Valid()) filler_.TakeBack(batch_.At(i).prepared);
    }
  }
  batch_.CloseOpened();
}
