// Work done ahead of the walk, which must never change an answer: probes and
// directory tests of a listing beside, files opened ahead, small files copied
// ahead into staging directories, large files filled ahead (also onto a full
// disk), files of /proc, /sys and sparse ones through all of it, the switch
// that turns the work off, the one pool's threads, a batch withdrawn and a
// file taken back while workers are at them, and the Debug build's check of
// which thread hands work over.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/posix/ahead/ahead_filler.h"
#include "platform/posix/ahead/stat_helper.h"
#include "platform/posix/ahead/worker_pool.h"
#include "platform/posix/tuning.h"
#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

// The copy pass lists a source directory beside its destination and probes each
// file there as it comes; the answers must be those of a probe made on its own,
// also after a copy into the same directory.
TEST_P(ConfinedTest, ProbesOfAListingBesideAnswerAsPlainProbes) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("dst/real").c_str(), 0755), 0);
  std::vector<std::string> names = {"filelink", "dirlink", "real", "absent"};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "n" + std::to_string(i);
    names.push_back(name);
    WriteFile(At("dst/") + name, std::string(static_cast<std::size_t>(i), 'd'));
  }
  for (const std::string& name : names) WriteFile(At("list/") + name, "listed");
  PosixFileSystem plain(Options());
  plain.ConfineWritesBeneath(At("dst"));
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  ASSERT_NE(listing, nullptr);
  Listener listener;
  DirEntry entry;
  std::size_t probed = 0;
  while (listing->Next(entry)) {
    if (entry.attributes & kAttributeDirectory) continue;
    const std::string target = At("dst/") + entry.name;
    // A copy into the directory after this entry's status was queried ahead.
    if (entry.name == "n7") {
      ASSERT_EQ(Copy(fs, At("src"), target, listener), 0);
    }
    const FileStatus expected = plain.ProbeFile(target);
    const FileStatus status = fs.ProbeFile(target, entry.place);
    EXPECT_EQ(status.size, expected.size) << entry.name;
    EXPECT_EQ(status.stamp, expected.stamp) << entry.name;
    // A probe of another path than the one just listed is answered on its own.
    EXPECT_EQ(fs.ProbeFile(At("dst/n3")).size, 3) << entry.name;
    ++probed;
  }
  EXPECT_EQ(probed, names.size());
  EXPECT_EQ(fs.ProbeFile(At("dst/n7")).size, 14);
  ExpectOutsideUntouched();
}

// Work done ahead for a listed entry goes only to the call that names the
// entry's place, once; any other call asks the disk. The namesakes are changed
// behind the layer's back after their statuses were queried ahead, so that an
// answer shows where it came from.
TEST_P(ConfinedTest, WorkDoneAheadGoesOnlyToTheCallNamingItsPlace) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "n" + std::to_string(i);
    WriteFile(At("list/") + name, "listed");
    WriteFile(At("dst/") + name, std::string(static_cast<std::size_t>(i), 'd'));
  }
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  std::size_t probed = 0;
  while (listing->Next(entry)) {
    if (entry.attributes & kAttributeDirectory) continue;
    ASSERT_NE(entry.place.listing, nullptr) << entry.name;
    const std::string target = At("dst/") + entry.name;
    const std::int64_t queried = StatusOf(target).st_size;
    ASSERT_EQ(truncate(target.c_str(), 100 + queried), 0);
    const ListingPlace nextPlace{entry.place.listing, entry.place.index + 1};
    EXPECT_EQ(fs.ProbeFile(target, nextPlace).size, 100 + queried) << entry.name;
    EXPECT_EQ(fs.ProbeFile(target).size, 100 + queried) << entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, WorkAhead() ? queried : 100 + queried)
        << entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, 100 + queried) << entry.name;
    ++probed;
  }
  EXPECT_EQ(probed, 20u);
}

// The copy pass tests each listed directory's destination from the status
// queried ahead; the answers must be those of a test made on its own, also
// for a directory made there after the query, by the walk or by another.
TEST_P(ConfinedTest, DirectoryTestsOfAListingBesideAnswerAsPlainOnes) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  const std::vector<std::string> directories = {"isdir", "isfile", "islink", "absent", "made",
                                                "madeByOther"};
  for (const std::string& name : directories) {
    ASSERT_EQ(mkdir(At("list/" + name).c_str(), 0755), 0);
  }
  // Enough files for the helper to share the queries.
  for (int i = 0; i < 20; ++i) WriteFile(At("list/f") + std::to_string(i), "listed");
  ASSERT_EQ(mkdir(At("dst/isdir").c_str(), 0755), 0);
  WriteFile(At("dst/isfile"), "a file");
  ASSERT_EQ(symlink(At("outside").c_str(), At("dst/islink").c_str()), 0);
  PosixFileSystem plain(Options());
  plain.ConfineWritesBeneath(At("dst"));
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  std::set<std::string> tested;
  while (listing->Next(entry)) {
    if ((entry.attributes & kAttributeDirectory) == 0 || entry.name == "." || entry.name == "..") {
      continue;
    }
    const std::string target = At("dst/") + entry.name;
    if (entry.name == "made") {
      ASSERT_FALSE(fs.MakeDirectory(target).Failed());
    }
    if (entry.name == "madeByOther") {
      ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    }
    EXPECT_EQ(fs.IsExistingDirectory(target, entry.place), plain.IsExistingDirectory(target))
        << entry.name;
    tested.insert(entry.name);
  }
  EXPECT_EQ(tested, std::set<std::string>(directories.begin(), directories.end()));
  EXPECT_TRUE(fs.IsExistingDirectory(At("dst/madeByOther")));
  EXPECT_FALSE(fs.IsExistingDirectory(At("dst/islink")));
  ExpectOutsideUntouched();
}

// Below the copy pass's first listing, listings come read ahead with their
// namesakes' statuses. Each probe and directory test naming an entry's place
// answers as a plain one does, also after the walk wrote into that directory
// (a copy, a directory made) and for namesakes that are links; a namesake
// changed behind the layer's back before any write there shows that the
// answer was the one queried ahead. Below a namesake that is a link, or absent,
// nothing is read beside.
TEST_P(ConfinedTest, ProbesOfListingsReadAheadAnswerAsPlainProbes) {
  for (const char* dir : {"list", "list/sub", "list/sub/isdir", "list/sub/isfile",
                          "list/sub/islink", "list/sub/absent", "list/sub/made", "dst/sub",
                          "dst/sub/isdir"}) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  }
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back("n" + std::to_string(i));
    WriteFile(At("list/sub/") + files.back(), "listed");
    if (i % 2 == 0) {
      WriteFile(At("dst/sub/") + files.back(), std::string(static_cast<std::size_t>(i), 'd'));
    }
  }
  WriteFile(At("list/sub/isdir/inner"), "listed");
  // A second level, whose namesakes are looked up side by side where they wait.
  for (int i = 0; i < 10; ++i) {
    WriteFile(At("list/sub/isdir/m") + std::to_string(i), "listed");
    WriteFile(At("dst/sub/isdir/m") + std::to_string(i),
              std::string(static_cast<std::size_t>(i) + 1, 'd'));
  }
  WriteFile(At("dst/sub/isfile"), "a file");
  ASSERT_EQ(symlink(At("outside").c_str(), At("dst/sub/islink").c_str()), 0);
  PosixFileSystem plain(Options());
  plain.ConfineWritesBeneath(At("dst"));
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  const bool readAhead = WorkAhead();

  // The walk's way down: the root's listing, then "sub" beside "dst/sub".
  {
    auto root = fs.ListEntriesBeside(At("list"), At("dst"));
    ASSERT_NE(root, nullptr);
    DirEntry entry;
    while (root->Next(entry) && entry.name != "sub") {
    }
    ASSERT_EQ(entry.name, "sub");
    EXPECT_TRUE(fs.IsExistingDirectory(At("dst/sub"), entry.place));
  }
  auto listing = fs.ListEntriesBeside(At("list/sub"), At("dst/sub"));
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(fs.WorkDoneAhead().CopyPassListingsTaken(), readAhead ? 1u : 0u);
  Listener listener;
  DirEntry entry;
  bool changedBehind = false;
  bool copied = false;
  std::set<std::string> seen;
  std::vector<std::string> subdirectories;
  while (listing->Next(entry)) {
    if (entry.name == "." || entry.name == "..") continue;
    seen.insert(entry.name);
    const std::string target = At("dst/sub/") + entry.name;
    if (entry.attributes & kAttributeDirectory) {
      subdirectories.push_back(entry.name);
      // Made by the walk once the status changed behind was taken.
      if (entry.name == "made" && changedBehind) {
        ASSERT_FALSE(fs.MakeDirectory(target).Failed());
      }
      EXPECT_EQ(fs.IsExistingDirectory(target, entry.place), plain.IsExistingDirectory(target))
          << entry.name;
      continue;
    }
    const FileStatus found = plain.ProbeFile(target);
    if (!changedBehind && found.size >= 0) {
      // Nothing was written here yet: the status queried ahead (read ahead,
      // or by the live listing's helper) is the answer.
      changedBehind = true;
      ASSERT_EQ(truncate(target.c_str(), 100 + found.size), 0);
      EXPECT_EQ(fs.ProbeFile(target, entry.place).size, WorkAhead() ? found.size : 100 + found.size)
          << entry.name;
      continue;
    }
    if (changedBehind && !copied) {
      // From here on every file found is asked again.
      copied = true;
      ASSERT_EQ(Copy(fs, At("src"), target, listener), 0);
      ASSERT_EQ(truncate(At("dst/sub/n0").c_str(), 50), 0);
    }
    const FileStatus expected = plain.ProbeFile(target);
    const FileStatus status = fs.ProbeFile(target, entry.place);
    EXPECT_EQ(status.size, expected.size) << entry.name;
    EXPECT_EQ(status.stamp, expected.stamp) << entry.name;
  }
  EXPECT_EQ(seen.size(), files.size() + 5);
  EXPECT_TRUE(changedBehind);
  listing.reset();
  // The namesake read ahead is a directory: so is the listing below it; a
  // link or nothing at the destination: listed live.
  // In the walk's order, so that the reading ahead goes on.
  ASSERT_EQ(subdirectories.size(), 5u);
  for (const std::string& dir : subdirectories) {
    const std::size_t before = fs.WorkDoneAhead().CopyPassListingsTaken();
    auto below = fs.ListEntriesBeside(At("list/sub/") + dir, At("dst/sub/") + dir);
    ASSERT_NE(below, nullptr) << dir;
    const std::size_t taken = fs.WorkDoneAhead().CopyPassListingsTaken() - before;
    if (dir == "made") {
      // Made by the walk above while the reader may not yet have reached
      // its namesake: read ahead only where the reader came after the
      // making, and right either way.
      EXPECT_LE(taken, readAhead ? 1u : 0u) << dir;
    } else {
      EXPECT_EQ(taken, readAhead && dir == "isdir" ? 1u : 0u) << dir;
    }
    std::size_t probedBelow = 0;
    while (dir == "isdir" && below->Next(entry)) {
      if (entry.attributes & kAttributeDirectory) continue;
      const std::string target = At("dst/sub/isdir/") + entry.name;
      const FileStatus expected = plain.ProbeFile(target);
      const FileStatus status = fs.ProbeFile(target, entry.place);
      EXPECT_EQ(status.size, expected.size) << entry.name;
      EXPECT_EQ(status.stamp, expected.stamp) << entry.name;
      ++probedBelow;
    }
    EXPECT_EQ(probedBelow, dir == "isdir" ? 11u : 0u) << dir;
  }
  ExpectOutsideUntouched();
}

// Files the destination lacks are opened while the listing is described. What
// arrives must be what a copy opened on its own would bring, also for a source
// written to after its listing, and files never copied leave nothing behind.
TEST_P(ConfinedTest, FilesOpenedAheadCopyAsFilesOpenedAtTheirCopy) {
  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  const mode_t modes[] = {0644, 0600, 0755, 0444, 0666};
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("f" + std::to_string(i));
    WriteFile(At("list/") + names.back(), RandomBytes(static_cast<std::size_t>(i) * 999, i),
              modes[i % 5]);
  }
  ASSERT_EQ(mkfifo(At("list/fifo").c_str(), 0644), 0);
  // Descriptors of files inside the two directories (directories kept open
  // between calls name the directories themselves).
  const auto filesOpenInside = [this] {
    std::vector<std::string> open;
    for (const std::string& path : OpenPathsButStaging()) {
      if (path.rfind(At("list/"), 0) == 0 || path.rfind(At("dst/"), 0) == 0) open.push_back(path);
    }
    return open;
  };
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  {
    // Listed and probed, never copied, left midway as an abort leaves it:
    // nothing stays open or appears.
    auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
    DirEntry entry;
    for (int i = 0; i < 8 && listing->Next(entry); ++i) {
      fs.ProbeFile(At("dst/") + entry.name, entry.place);
    }
  }
  EXPECT_EQ(NamesButStaging(At("dst")), (std::set<std::string>{"dirlink", "filelink"}));
  EXPECT_EQ(filesOpenInside(), std::vector<std::string>{});
  auto listing = fs.ListEntriesBeside(At("list"), At("dst"));
  Listener listener;
  DirEntry entry;
  while (listing->Next(entry)) {
    if (entry.attributes & kAttributeDirectory) continue;
    const std::string source = At("list/") + entry.name;
    const std::string target = At("dst/") + entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
    if (entry.name == "fifo") {
      EXPECT_EQ(Copy(fs, source, target, listener, entry.place), kNotRegularFile);
      continue;
    }
    // Written to between its listing and its copy: the new content and
    // permission bits arrive; so do bits changed alone.
    if (entry.name == "f7") {
      chmod(source.c_str(), 0644);
      WriteFile(source, "written after the listing", 0640);
    }
    if (entry.name == "f11") {
      ASSERT_EQ(chmod(source.c_str(), 0604), 0);
    }
    // Written to during its copy: a file opened ahead (whose status is older
    // than the copy) is copied again, whole, and fails only when written to
    // during that copy too; a file opened at its copy fails at once. Nothing
    // is put in place by a failed copy.
    if (entry.name == "f13" || entry.name == "f17") {
      const bool openedAhead = WorkAhead() && (GetParam() || EveryQueryWaits());
      Rewriter rewriter(source, entry.name == "f13" ? 1 : 2);
      if (entry.name == "f13" && openedAhead) {
        ASSERT_EQ(Copy(fs, source, target, rewriter, entry.place), 0);
        EXPECT_EQ(ReadFile(target), ReadFile(source));
      } else {
        EXPECT_EQ(Copy(fs, source, target, rewriter, entry.place), EBUSY);
        EXPECT_NE(access(target.c_str(), F_OK), 0);
      }
      continue;
    }
    ASSERT_EQ(Copy(fs, source, target, listener, entry.place), 0) << entry.name;
    EXPECT_EQ(ReadFile(target), ReadFile(source)) << entry.name;
    ExpectSourceStampOrStandIn(target, source);
  }
  listing.reset();
  EXPECT_EQ(ReadFile(At("dst/f7")), "written after the listing");
  EXPECT_EQ(StatusOf(At("dst/f11")).st_mode & 07777, 0604u);
  std::set<std::string> expected(names.begin(), names.end());
  expected.erase("f17");
  if (!(WorkAhead() && (GetParam() || EveryQueryWaits()))) expected.erase("f13");
  expected.insert({"dirlink", "filelink"});
  EXPECT_EQ(NamesButStaging(At("dst")), expected);
  // Files copied ahead are closed by the pool's workers once in place, or
  // once their stamps are given by the run's flush where they wait for it.
  FlushCounter flushed;
  EXPECT_FALSE(fs.FlushWrites(flushed).Failed());
  EXPECT_TRUE(AwaitUpTo10s([&] { return filesOpenInside().empty(); }))
      << testing::PrintToString(filesOpenInside());
  ExpectOutsideUntouched();
}

// A deep walk holds one listing open per level; files opened ahead are counted
// over all of them, so that the walk never runs short of descriptors.
TEST_P(ConfinedTest, FilesOpenedAheadStayFewAcrossNestedListings) {
  constexpr int kLevels = 6;
  constexpr int kFilesPerLevel = 40;
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(At("dst"));
  std::vector<std::unique_ptr<DirectoryListing>> listings;  // closed before fs ends
  std::string source = At("tree");
  std::string destination = At("dst");
  for (int level = 0; level < kLevels; ++level) {
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    for (int i = 0; i < kFilesPerLevel; ++i) WriteFile(source + "/f" + std::to_string(i), "x");
    if (level > 0) {
      ASSERT_FALSE(fs.MakeDirectory(destination).Failed());
    }
    listings.push_back(fs.ListEntriesBeside(source, destination));
    // Past "." and "..", into the files.
    DirEntry entry;
    for (int given = 0; given < 3; ++given) ASSERT_TRUE(listings.back()->Next(entry));
    source += "/next";
    destination += "/next";
  }
  std::size_t sourcesOpen = 0;
  std::size_t temporariesOpen = 0;
  for (const std::string& path : OpenPathsButStaging()) {
    if (path.rfind(At("tree/"), 0) == 0 && path.find("/f") != std::string::npos) ++sourcesOpen;
    if (path.find("(deleted)") != std::string::npos || path.find("/.tervik-") != std::string::npos) {
      ++temporariesOpen;
    }
  }
  EXPECT_LE(sourcesOpen, 64u);
  EXPECT_LE(temporariesOpen, 64u);
  if (WorkAhead() && (GetParam() || EveryQueryWaits())) {
    EXPECT_GT(sourcesOpen, 0u) << "nothing was opened ahead at all";
  } else {
    EXPECT_EQ(sourcesOpen + temporariesOpen, 0u);
  }
}

// Where the destination has no unnamed files and its requests wait, small
// files are copied ahead in a staging place below the root and moved into
// their directories from there. When the file system object ends, the place is
// gone, with the temporaries an interrupted run left there; a temporary that
// another run holds locked stays, and so does anything else found there.
TEST_P(ConfinedTest, StagedCopiesArriveWholeAndTheirPlaceIsClearedAtTheEnd) {
  if (!WorkAhead()) GTEST_SKIP() << "work ahead is switched off: nothing is copied ahead";
  PosixFileSystem::Options options = RunOptions();
  options.useUnnamedTemporary = false;
  options.waitingQuery = options.waitingDirectoryMade = options.stagingFrom =
      std::chrono::microseconds(0);
  const std::string place = At("dst/") + kStagingPlace;
  ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((place + "/3").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((place + "/5").c_str(), 0700), 0);
  const std::string interrupted = place + "/3/.tervik-00000000000000aa.tmp";
  const std::string held = place + "/3/.tervik-00000000000000bb.tmp";
  const std::string foreign = place + "/5/notes.txt";
  WriteFile(interrupted, "left by a killed run");
  WriteFile(held, "another run is writing this");
  WriteFile(foreign, "not a temporary");
  UniqueFd holder(open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(holder.Get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_EQ(mkdir(At("list").c_str(), 0755), 0);
  const mode_t modes[] = {0644, 0600, 0755, 0444};
  for (int i = 0; i < 24; ++i) {
    WriteFile(At("list/f") + std::to_string(i), RandomBytes(static_cast<std::size_t>(i) * 4099, i),
              modes[i % 4]);
  }
  // Copies every file of "list" into the new directory `made` as the copy
  // pass does, each one missing there until its copy.
  const auto copyList = [&](PosixFileSystem& fs, const std::string& made) {
    ASSERT_FALSE(fs.MakeDirectory(made).Failed());
    auto listing = fs.ListEntriesBeside(At("list"), made);
    Listener listener;
    DirEntry entry;
    while (NextFile(*listing, entry)) {
      const std::string source = At("list/") + entry.name;
      const std::string target = made + "/" + entry.name;
      EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
      ASSERT_EQ(Copy(fs, source, target, listener, entry.place), 0) << entry.name;
      EXPECT_EQ(ReadFile(target), ReadFile(source)) << entry.name;
      ExpectSourceStampOrStandIn(target, source);
    }
  };
  {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    // Staging is judged by the run's first two directories made.
    ASSERT_FALSE(fs.MakeDirectory(At("dst/before")).Failed());
    copyList(fs, At("dst/new"));
    EXPECT_EQ(NamesIn(At("dst/new")).size(), 24u);
    EXPECT_EQ(NamesIn(place).size(), 8u) << "the copies ahead went elsewhere";
    // Every copy made ahead went in place; none was left behind.
    std::size_t temporaries = 0;
    for (int index = 0; index < 8; ++index) {
      for (const std::string& name : NamesIn(place + "/" + std::to_string(index))) {
        temporaries += name != "notes.txt";
      }
    }
    EXPECT_EQ(temporaries, 2u) << "the interrupted run's and the held one only";
  }
  EXPECT_NE(access(interrupted.c_str(), F_OK), 0) << "an interrupted run's temporary stays";
  EXPECT_EQ(ReadFile(held), "another run is writing this");
  EXPECT_EQ(ReadFile(foreign), "not a temporary");
  EXPECT_EQ(NamesIn(place), (std::set<std::string>{"3", "5"}));

  // A run that stages nothing clears the place too, once nothing holds it.
  ASSERT_EQ(unlink(foreign.c_str()), 0);
  holder.Reset();
  {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
  }
  EXPECT_EQ(NamesIn(At("dst")), (std::set<std::string>{"before", "dirlink", "filelink", "new"}));

  // A place that others may write in is not used: one of them could swap a
  // temporary for a file of their own before it is moved into place.
  ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
  ASSERT_EQ(chmod(place.c_str(), 0777), 0);
  {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    ASSERT_FALSE(fs.MakeDirectory(At("dst/before again")).Failed());
    copyList(fs, At("dst/again"));
    EXPECT_EQ(NamesIn(place), std::set<std::string>{});
  }
  EXPECT_NE(access(place.c_str(), F_OK), 0);
  ExpectOutsideUntouched();
}

// Large files the destination lacks are filled ahead while the one before is
// copied: each arrives whole and as it is at its copy, also one rewritten after
// it was filled, and a walk left midway leaves nothing open or behind.
TEST_P(ConfinedTest, LargeFilesFilledAheadArriveWhole) {
  constexpr std::int64_t kWorthFilling = 256 * 1024;
  ASSERT_EQ(mkdir(At("big").c_str(), 0755), 0);
  for (int i = 0; i < 8; ++i) {
    // Large ones, and a small one among them.
    const std::size_t size = i == 4 ? 1000 : (1u << 20) + static_cast<std::size_t>(i) * 77777;
    WriteFile(At("big/b") + std::to_string(i), RandomBytes(size, 40 + i), i % 2 ? 0600 : 0644);
  }
  ASSERT_EQ(mkdir(At("pair").c_str(), 0755), 0);
  WriteFile(At("pair/x"), RandomBytes(1u << 20, 50));
  WriteFile(At("pair/y"), RandomBytes(1u << 20, 51));
  PosixFileSystem::Options options = Options();
  options.fillAheadFrom = kWorthFilling;
  const bool fillsAhead = GetParam() && WorkAhead();
  // Sources and temporaries (directories kept open between calls name the
  // directories themselves).
  const auto filesOpenInside = [this] {
    std::vector<std::string> open;
    for (const std::string& path : OpenPathsButStaging()) {
      if (path.rfind(At("big/"), 0) == 0 || path.rfind(At("pair/"), 0) == 0 ||
          path.find("(deleted)") != std::string::npos) {
        open.push_back(path);
      }
    }
    return open;
  };
  const auto copyNext = [this](PosixFileSystem& fs, DirectoryListing& listing,
                               const std::string& from, DirEntry& entry) {
    Listener listener;
    if (!NextFile(listing, entry)) return -1;
    EXPECT_EQ(fs.ProbeFile(At("dst/") + entry.name, entry.place).size, -1);
    return Copy(fs, At(from + "/") + entry.name, At("dst/") + entry.name, listener, entry.place);
  };
  DirEntry entry;
  {
    // Left after its first copy, while the next file may be being filled.
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    auto listing = fs.ListEntriesBeside(At("big"), At("dst"));
    ASSERT_EQ(copyNext(fs, *listing, "big", entry), 0);
  }
  EXPECT_EQ(filesOpenInside(), std::vector<std::string>{});
  EXPECT_EQ(NamesButStaging(At("dst")), (std::set<std::string>{"dirlink", "filelink", entry.name}));
  ASSERT_EQ(unlink(At("dst/" + entry.name).c_str()), 0);

  PosixFileSystem fs(options);
  fs.ConfineWritesBeneath(At("dst"));
  {
    auto listing = fs.ListEntriesBeside(At("big"), At("dst"));
    while (copyNext(fs, *listing, "big", entry) == 0) {
      EXPECT_EQ(ReadFile(At("dst/") + entry.name), ReadFile(At("big/") + entry.name)) << entry.name;
      ExpectSourceStampOrStandIn(At("dst/") + entry.name, At("big/") + entry.name);
    }
    EXPECT_EQ(NamesButStaging(At("dst")).size(), 2u + 8u);
  }
  // Of two large files, the second is filled whole while the first is at hand,
  // then rewritten before its own copy.
  const std::int64_t filledBefore = fs.WorkDoneAhead().FilledBytes();
  {
    auto listing = fs.ListEntriesBeside(At("pair"), At("dst"));
    ASSERT_TRUE(NextFile(*listing, entry));
    const std::string second = entry.name == "x" ? "y" : "x";
    if (fillsAhead) {
      EXPECT_GT(filledBefore, 0) << "nothing was filled ahead";
      EXPECT_TRUE(AwaitUpTo10s([&] { return fs.WorkDoneAhead().FilledBytes() == filledBefore + (1 << 20); }))
          << "the second file was not filled ahead whole";
    }
    Listener listener;
    ASSERT_EQ(Copy(fs, At("pair/") + entry.name, At("dst/") + entry.name, listener, entry.place),
              0);
    const std::string newContent = RandomBytes(1u << 20, 52);
    WriteFile(At("pair/") + second, newContent);
    ASSERT_EQ(copyNext(fs, *listing, "pair", entry), 0);
    EXPECT_EQ(entry.name, second);
    EXPECT_TRUE(ReadFile(At("dst/") + second) == newContent) << "the content filled ahead arrived";
  }
  // Taken back while being filled: the copy goes on from where the filling got
  // to. The first file is left uncopied, so that the second is taken back
  // right after its filling began; should the filling still have finished
  // first, another pair is tried.
  bool takenBackMidway = false;
  for (int attempt = 0; attempt < 3 && !takenBackMidway; ++attempt) {
    const std::string dir = "part" + std::to_string(attempt);
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
    // 64 MiB repeating a block whose length no filling step divides.
    std::string content = RandomBytes(4103, 70 + attempt);
    while (content.size() < (64u << 20)) content += content;
    WriteFile(At(dir + "/p"), content);
    WriteFile(At(dir + "/q"), content);
    const std::int64_t before = fs.WorkDoneAhead().FilledBytes();
    auto listing = fs.ListEntriesBeside(At(dir), At("dst"));
    ASSERT_TRUE(NextFile(*listing, entry));
    if (fillsAhead) {
      ASSERT_TRUE(AwaitUpTo10s([&] { return fs.WorkDoneAhead().FilledBytes() > before; }));
    }
    ASSERT_EQ(copyNext(fs, *listing, dir, entry), 0);
    EXPECT_TRUE(ReadFile(At("dst/") + entry.name) == content) << "taken back midway";
    const std::int64_t filled = fs.WorkDoneAhead().FilledBytes() - before;
    takenBackMidway = !fillsAhead || filled < static_cast<std::int64_t>(content.size());
  }
  EXPECT_TRUE(takenBackMidway) << "the filling always finished before its file was taken back";
  // The copies put in place are closed by the pool's workers, which the end
  // of their listing only wakes: their descriptors may stay a moment.
  AwaitUpTo10s([&] { return filesOpenInside().empty(); });
  EXPECT_EQ(filesOpenInside(), std::vector<std::string>{});
  ExpectOutsideUntouched();
}

// The destination runs out of space while a large file is filled ahead: the
// space it holds is given back, and the files fare as if copied one after the
// other (the first whole, the second failing with no space).
TEST_P(ConfinedTest, DiskFullGivesBackWhatWasFilledAhead) {
  ASSERT_EQ(mkdir(At("small").c_str(), 0755), 0);
  if (mount("tervik-test", At("small").c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  mounted_ = At("small");
  // The sources on the same file system: between file systems nothing is filled.
  ASSERT_EQ(mkdir(At("small/src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("small/dst").c_str(), 0755), 0);
  const std::map<std::string, std::string> contents = {
      {"a", RandomBytes(2u << 20, 60)}, {"b", RandomBytes(5u << 19, 61)}};
  for (const auto& [name, content] : contents) WriteFile(At("small/src/") + name, content);
  PosixFileSystem::Options options = Options();
  options.fillAheadFrom = 256 * 1024;
  PosixFileSystem fs(options);
  fs.ConfineWritesBeneath(At("small/dst"));
  auto listing = fs.ListEntriesBeside(At("small/src"), At("small/dst"));
  DirEntry entry;
  ASSERT_TRUE(NextFile(*listing, entry));
  const std::string first = entry.name;
  const std::string second = first == "a" ? "b" : "a";
  if (GetParam() && WorkAhead()) {
    ASSERT_TRUE(AwaitUpTo10s([&] {
      return fs.WorkDoneAhead().FilledBytes() == static_cast<std::int64_t>(contents.at(second).size());
    })) << "the second file was not filled ahead whole";
  }
  Listener listener;
  ASSERT_EQ(Copy(fs, At("small/src/") + first, At("small/dst/") + first, listener, entry.place), 0);
  EXPECT_TRUE(ReadFile(At("small/dst/") + first) == contents.at(first));
  ASSERT_TRUE(NextFile(*listing, entry));
  EXPECT_EQ(Copy(fs, At("small/src/") + second, At("small/dst/") + second, listener, entry.place),
            ENOSPC);
  listing.reset();
  EXPECT_EQ(NamesIn(At("small/dst")), std::set<std::string>{first});
}

// Files copied ahead, opened ahead or filled ahead arrive as the walk's own
// copy brings them: a file of /proc or /sys whole, a sparse one with its holes.
TEST_P(ConfinedTest, ProcSysAndSparseFilesArriveWholeThroughTheWorkAhead) {
  const std::string sysFile = SysFileStatingAPage();
  if (sysFile.empty()) GTEST_SKIP() << "no file of /sys here states a page and yields less";
  constexpr off_t kMiB = 1 << 20;
  ASSERT_EQ(mkdir(At("odd").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/proc/version", At("odd/version").c_str()), 0);
  ASSERT_EQ(symlink(sysFile.c_str(), At("odd/sys").c_str()), 0);
  WriteFile(At("odd/empty"), "");
  // Small enough to be copied ahead, and large enough to be filled ahead, the
  // sparse ones beside dense ones: whatever the listing's order, a sparse file
  // comes after a large one that is being copied.
  WriteSparseFile(At("odd/small-sparse"), kMiB, {{kMiB / 2, RandomBytes(4096, 30)}});
  WriteSparseFile(At("odd/small-hole"), kMiB / 4, {});
  for (int i = 0; i < 3; ++i) {
    const std::string index = std::to_string(i);
    WriteSparseFile(
        At("odd/large-sparse" + index), 64 * kMiB,
        {{0, RandomBytes(4096, 31 + i)}, {64 * kMiB - 4096, RandomBytes(4096, 34 + i)}});
    WriteFile(At("odd/large-dense" + index), RandomBytes(kMiB, 37 + i));
  }
  if (StatusOf(At("odd/small-sparse")).st_blocks * 512 >= kMiB) {
    GTEST_SKIP() << "the file system of " << dir_ << " keeps no holes";
  }
  PosixFileSystem::Options options = Options();
  options.fillAheadFrom = 256 * 1024;
  PosixFileSystem fs(options);
  fs.ConfineWritesBeneath(At("dst"));
  auto listing = fs.ListEntriesBeside(At("odd"), At("dst"));
  DirEntry entry;
  std::set<std::string> copied;
  while (NextFile(*listing, entry)) {
    const std::string source = At("odd/") + entry.name;
    const std::string target = At("dst/") + entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
    Listener listener;
    ASSERT_EQ(Copy(fs, source, target, listener, entry.place), 0) << entry.name;
    copied.insert(entry.name);
    if (entry.name.find("sparse") != std::string::npos || entry.name == "small-hole") {
      ExpectSameSparseFile(source, target);
      EXPECT_LE(StatusOf(target).st_blocks, StatusOf(source).st_blocks) << entry.name;
    } else {
      const std::string content = ReadFile(source);
      EXPECT_TRUE(ReadFile(target) == content)
          << entry.name << ": " << StatusOf(target).st_size << " bytes, read " << content.size();
    }
  }
  EXPECT_EQ(copied.size(), 11u);
  listing.reset();

  // Listed in /proc and /sys themselves (as through a link to a directory
  // there), their files are regular ones to be copied or opened ahead.
  const std::string sysDirectory = sysFile.substr(0, sysFile.rfind('/'));
  const std::pair<std::string, std::string> listed[] = {
      {sysDirectory, sysFile.substr(sysDirectory.size() + 1)},
      {"/proc/sys/kernel", "osrelease"},
      {"/proc/sys/kernel", "ostype"}};
  for (const auto& [directory, name] : listed) {
    const std::string copies = At("dst/beside-") + name;
    ASSERT_FALSE(fs.MakeDirectory(copies).Failed());
    auto inside = fs.ListEntriesBeside(directory, copies);
    bool found = false;
    while (NextFile(*inside, entry)) {
      if (entry.name != name) continue;
      found = true;
      EXPECT_EQ(fs.ProbeFile(copies + "/" + name, entry.place).size, -1) << name;
      Listener listener;
      ASSERT_EQ(Copy(fs, directory + "/" + name, copies + "/" + name, listener, entry.place), 0)
          << directory << "/" << name;
      const std::string content = ReadFile(directory + "/" + name);
      EXPECT_FALSE(content.empty()) << directory << "/" << name;
      EXPECT_EQ(ReadFile(copies + "/" + name), content) << directory << "/" << name;
    }
    EXPECT_TRUE(found) << name << " is not listed in " << directory;
  }
  ExpectOutsideUntouched();
}

// ---- The switch for work ahead of the walk ----

// Its test keeps the listing tests' suite name.
using ListingTest = TempDirTest;

// Threads of this process.
std::size_t ThreadCount() { return NamesIn("/proc/self/task").size(); }

// Switched off, the layer starts no thread of its own however it is used;
// switched on, the same use starts some, all of them the one pool's: on a
// local disk at most one per usable core. Where every query counts as
// waiting, the pool grows to read tuning::kWaitingWorkers directories at once,
// one worker for each, and no thread beside it is started.
TEST_F(ListingTest, WorkAheadSwitchedOffStartsNoThread) {
  ASSERT_EQ(mkdir(At("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("dst").c_str(), 0755), 0);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteFile(At("src/") + name, std::string(1000, 's'));
    if (i % 2 == 0) WriteFile(At("dst/") + name, "old");
  }
  const auto threadsStartedBy = [&](bool workAhead, std::chrono::microseconds waitingQuery =
                                                        PosixFileSystem::Options{}.waitingQuery) {
    const std::size_t before = ThreadCount();
    PosixFileSystem::Options options;
    options.workAhead = workAhead;
    options.waitingQuery = waitingQuery;
    PosixFileSystem fs(options);
    fs.ListAhead(At("src"), At("dst"));
    EXPECT_GE(ListAll(fs, At("src")).size(), 102u);
    fs.ConfineWritesBeneath(At("dst"));
    auto listing = fs.ListEntriesBeside(At("src"), At("dst"));
    Listener listener;
    DirEntry entry;
    while (listing->Next(entry)) {
      if (entry.attributes & kAttributeDirectory) continue;
      const std::string target = At("dst/") + entry.name;
      fs.ProbeFile(target, entry.place);
      EXPECT_FALSE(
          fs.CopyWithProgress(At("src/") + entry.name, target, listener, entry.place).Failed());
    }
    return ThreadCount() - before;
  };
  EXPECT_EQ(threadsStartedBy(false), 0u);
  EXPECT_EQ(threadsStartedBy(false, std::chrono::microseconds(0)), 0u);
  const std::size_t local = threadsStartedBy(true);
  EXPECT_GT(local, 0u);
  EXPECT_LT(local, static_cast<std::size_t>(tuning::kWaitingWorkers));
  EXPECT_LE(local,
            static_cast<std::size_t>(WorkerPool::WorkersFor(WorkerPool::RequestCost::kCpu)));
  for (int i = 0; i < tuning::kWaitingWorkers; ++i) {
    ASSERT_EQ(mkdir(At("src/d" + std::to_string(i)).c_str(), 0755), 0);
    WriteFile(At("src/d" + std::to_string(i) + "/file"), "s");
  }
  const std::size_t waiting = threadsStartedBy(true, std::chrono::microseconds(0));
  EXPECT_GE(waiting, static_cast<std::size_t>(tuning::kWaitingWorkers));
  EXPECT_LE(waiting,
            static_cast<std::size_t>(WorkerPool::WorkersFor(WorkerPool::RequestCost::kWaiting)));
}

// A batch may be withdrawn while many workers claim its slots: once Withdraw
// returns none touches it, so that it may be freed at once (the sanitizers
// catch a late touch), and no slot is described afterwards. Each round
// withdraws at another point, with and without the lead's own descriptors.
TEST_F(ListingTest, ABatchWithdrawnWhileWorkersClaimItsSlotsIsTouchedNoMore) {
  constexpr std::size_t kEntries = 400;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kEntries; ++i) {
    names.push_back("f" + std::to_string(i));
    WriteFile(At(names.back()), "s");
  }
  const UniqueFd listed(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(listed.Valid());
  const ThreadRole walk("the walk's thread");
  WorkerPool pool(4);
  {
    // Every query counts as waiting: the batch is shared out among the workers.
    StatHelper helper(pool, walk, true, std::chrono::microseconds(0));
    for (int round = 0; round < 40; ++round) {
      auto batch = std::make_unique<StatBatch>(walk);
      batch->Reset({listed.Get(), -1}, round % 2 == 0, kEntries);
      for (std::size_t i = 0; i < kEntries; ++i) {
        batch->At(i).name = names[i].c_str();
        batch->At(i).type = DT_REG;
      }
      helper.Offer(*batch);
      for (std::size_t i = 0; i < static_cast<std::size_t>(tuning::kTimedQueries); ++i) {
        EXPECT_TRUE(batch->Ready(i).present) << names[i];
      }
      helper.OfferAgain(*batch);
      if (round % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(25 * round));
      helper.Withdraw(*batch);
      std::vector<bool> described(kEntries);
      for (std::size_t i = 0; i < kEntries; ++i) {
        described[i] = batch->At(i).described.load(std::memory_order_acquire);
        if (described[i]) {
          EXPECT_TRUE(batch->At(i).present) << round << " " << names[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (std::size_t i = 0; i < kEntries; ++i) {
        EXPECT_EQ(batch->At(i).described.load(std::memory_order_acquire), described[i])
            << "round " << round << ": " << names[i] << " described after the withdrawal";
      }
      batch.reset();
    }
  }
  const WorkerPool::Lock lock = pool.Hold();
  EXPECT_GT(pool.Started(lock), 1u) << "the waiting batch was not shared out";
}

// A file filled ahead is taken back between two of its steps: once TakeBack
// returns nothing writes to it any more, and its first `filled` bytes are
// the source's. A filler that ends in the middle of a file waits out the step
// it is in, and leaves the file alone from then on.
TEST_F(ListingTest, AFileFilledAheadIsTakenBackBetweenStepsAndTheFillerEndsWithinOne) {
  constexpr std::int64_t kWorthFilling = 1024 * 1024;
  std::string content(32 * kWorthFilling, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  WriteFile(At("large"), content);
  const auto prepare = [&](PreparedCopy& prepared) {
    prepared.source.Reset(open(At("large").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(fstat(prepared.source.Get(), &prepared.status), 0);
    prepared.temporary.Reset(open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(prepared.Valid());
  };
  const auto sizeOf = [](const PreparedCopy& prepared) {
    struct stat status {};
    EXPECT_EQ(fstat(prepared.temporary.Get(), &status), 0);
    return static_cast<std::int64_t>(status.st_size);
  };
  const auto awaitFilling = [](const AheadFiller& filler, std::int64_t beyond) {
    for (int waited = 0; filler.FilledBytes() <= beyond && waited < 100000; ++waited) {
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
  };
  const ThreadRole walk("the walk's thread");
  WorkerPool pool(2);
  PreparedCopy taken;
  PreparedCopy left;
  prepare(taken);
  prepare(left);
  {
    AheadFiller filler(pool, walk, kWorthFilling);
    ASSERT_TRUE(filler.WorthFilling(taken));
    filler.Fill(taken);
    awaitFilling(filler, 0);
    filler.TakeBack(taken);
    const std::int64_t filled = taken.filled;
    EXPECT_GT(filled, 0);
    EXPECT_LT(filled, static_cast<std::int64_t>(content.size())) << "not taken back midway";
    EXPECT_EQ(sizeOf(taken), filled);
    std::string start(static_cast<std::size_t>(filled), '\0');
    ASSERT_EQ(pread(taken.temporary.Get(), start.data(), start.size(), 0),
              static_cast<ssize_t>(filled));
    EXPECT_EQ(start, content.substr(0, start.size()));

    filler.Fill(left);
    awaitFilling(filler, filled);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(taken.filled, filled);
    EXPECT_EQ(sizeOf(taken), filled);
  }
  const std::int64_t leftSize = sizeOf(left);
  EXPECT_EQ(leftSize, left.filled);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sizeOf(left), leftSize) << "written after the filler ended";
}

// The pool is sized to the cores the process may run on (so `taskset -c 0`
// gives one worker) and, where requests wait, to the requests worth having in
// flight. It starts no thread before work comes, never runs more pieces at
// once than its size, and stops at a piece's next step.
TEST(WorkerPoolTest, SizedToTheUsableCoresRunsAtMostThatManyAndStopsPromptly) {
  std::thread([] {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(WorkerPool::UsableCores(), 1);
    EXPECT_EQ(WorkerPool::WorkersFor(WorkerPool::RequestCost::kCpu), 1);
    EXPECT_EQ(WorkerPool::WorkersFor(WorkerPool::RequestCost::kWaiting), tuning::kWaitingWorkers);
  }).join();

  const std::size_t before = ThreadCount();
  WorkerPool pool(3);
  int pieces = 0;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::atomic<int> done{0};
  pool.Join({[&] { return pieces > 0; },
             [&](WorkerPool::Lock& lock) {
               --pieces;
               lock.unlock();
               const int now = running.fetch_add(1) + 1;
               int most = mostRunning.load();
               while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
               }
               // A long piece, looking at the stop between its steps.
               for (int step = 0; step < 20 && !pool.Stopping(); ++step) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
               }
               running.fetch_sub(1);
               done.fetch_add(1);
               lock.lock();
             }});
  EXPECT_EQ(ThreadCount(), before);
  {
    WorkerPool::Lock lock = pool.Hold();
    pieces = 12;
    pool.Wake(lock, 12);
  }
  for (int waited = 0; done.load() < 12 && waited < 10000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), 12);
  EXPECT_GT(mostRunning.load(), 1);
  EXPECT_LE(mostRunning.load(), 3);
  EXPECT_EQ(ThreadCount(), before + 3);
  {
    WorkerPool::Lock lock = pool.Hold();
    pieces = 1000;
    pool.Wake(lock, 1000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pieces begun end at their next step; no other begins.
  pool.Stop();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_LT(done.load(), 1000);
}

#ifndef NDEBUG
// The walk's side of every hand-over belongs to the thread of its first call: a
// later call from another thread aborts, naming the call, in every Debug build.
TEST(ThreadRoleTest, AWalkCallFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PosixFileSystem fs(RunOptions());
        fs.IsExistingDirectory("/");
        std::thread([&fs] { fs.IsExistingDirectory("/"); }).join();
      },
      "ProbesAhead::TakeDirectory runs only on the walk's thread");
}
#endif

}  // namespace
}  // namespace posix_test
