// The layer's listings: the attribute words and stamps of every kind of entry,
// single files and missing paths, large directories, and the listings read
// ahead by the survey and the copy pass, which must answer as live ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>

#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

using ListingTest = TempDirTest;

TEST_F(ListingTest, DirectoryGivesDotsFirstAndEveryEntryWithItsAttributeWord) {
  PosixFileSystem fs(RunOptions());
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("d/sub").c_str(), 0750), 0);
  WriteFile(At("d/plain"), "12345", 0640);
  WriteFile(At("d/.hidden"), "", 0644);
  WriteFile(At("d/readonly"), "x", 0444);
  WriteFile(At("d/back\\slash"), "", 0644);
  ASSERT_EQ(symlink("sub", At("d/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("plain", At("d/filelink").c_str()), 0);
  ASSERT_EQ(symlink("missing", At("d/dangling").c_str()), 0);
  // A known local time, with an odd second that the packed form rounds down.
  std::tm local{};
  local.tm_year = 2021 - 1900, local.tm_mon = 6, local.tm_mday = 14;
  local.tm_hour = 9, local.tm_min = 41, local.tm_sec = 37, local.tm_isdst = -1;
  const timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("d/plain").c_str(), times, 0), 0);

  std::vector<std::string> order;
  const auto entries = ListAll(fs, fs.AllEntriesPattern(At("d")), &order);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], ".");
  EXPECT_EQ(order[1], "..");
  EXPECT_EQ(entries.size(), 2u + 8u);

  const auto word = [&](const char* name) { return entries.at(name).attributes; };
  EXPECT_EQ(word("."), (0755u << kPermissionShift) | kAttributeDirectory);
  EXPECT_EQ(word(".") & kAttributeHidden, 0u);
  EXPECT_EQ(word("..") & (kAttributeDirectory | kAttributeHidden), kAttributeDirectory);
  EXPECT_EQ(word("sub"), (0750u << kPermissionShift) | kAttributeDirectory);
  EXPECT_EQ(word("plain"), 0640u << kPermissionShift);
  EXPECT_EQ(word(".hidden"), (0644u << kPermissionShift) | kAttributeHidden);
  EXPECT_EQ(word("readonly"), (0444u << kPermissionShift) | kAttributeReadOnly);
  EXPECT_EQ(word("back\\slash"), 0644u << kPermissionShift);
  EXPECT_EQ(word("dirlink"), (0750u << kPermissionShift) | kAttributeDirectory | kAttributeLink);
  EXPECT_EQ(word("filelink"), (0640u << kPermissionShift) | kAttributeLink);
  EXPECT_EQ(word("dangling") & (kAttributeDirectory | kAttributeLink), kAttributeLink);

  EXPECT_EQ(entries.at("plain").size, 5);
  EXPECT_EQ(entries.at("plain").stamp, PackStampOf(local));
  EXPECT_EQ(entries.at("filelink").size, 5);
  EXPECT_EQ(entries.at("filelink").stamp, PackStampOf(local));
  EXPECT_EQ(entries.at("dangling").size, 0);
  EXPECT_EQ(entries.at("dangling").stamp, kNoStamp);
  // A link carries its target's identity: the walk detects cycles by it.
  EXPECT_EQ(entries.at("dirlink").identity, entries.at("sub").identity);
  EXPECT_EQ(entries.at("dirlink").identity, fs.IdentityOf(At("d/sub")));
  EXPECT_EQ(entries.at(".").identity, fs.IdentityOf(At("d")));
  EXPECT_EQ(entries.at("..").identity, fs.IdentityOf(dir_));
}

TEST_F(ListingTest, NonDirectoryPathsGiveThatOneEntryAndMissingOnesNothing) {
  PosixFileSystem fs(RunOptions());
  WriteFile(At("file.txt"), "abc");
  ASSERT_EQ(symlink("file.txt", At("link").c_str()), 0);
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);

  auto file = ListAll(fs, At("file.txt"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file.begin()->first, "file.txt");
  EXPECT_EQ(file.begin()->second.size, 3);

  auto link = ListAll(fs, At("link"));
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link.begin()->first, "link");
  EXPECT_EQ(link.begin()->second.attributes & (kAttributeLink | kAttributeDirectory),
            kAttributeLink);

  auto fifo = ListAll(fs, At("fifo"));
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo.begin()->second.attributes & kAttributeDirectory, 0u);

  EXPECT_EQ(fs.ListEntries(At("missing")), nullptr);
  EXPECT_EQ(fs.ListEntries(At("file.txt/below")), nullptr);
}

TEST_F(ListingTest, LargeDirectoryStreamsEveryEntryOnce) {
  // Far more entries than one 32 KiB getdents buffer holds.
  PosixFileSystem fs(RunOptions());
  ASSERT_EQ(mkdir(At("many").c_str(), 0755), 0);
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = At("many/entry-with-a-longish-name-" + std::to_string(i));
    close(open(name.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  const auto entries = ListAll(fs, At("many"));
  EXPECT_EQ(entries.size(), kCount + 2u);
  EXPECT_EQ(entries.count("entry-with-a-longish-name-4999"), 1u);
}

// The survey's walk: every listing in depth-first order, descending as the job
// does (not into "." and "..", a directory already on the descent, or `skipped`);
// each listing as lines "path: name attributes size stamp device inode". With
// `beside`, the copy pass's walk: each listing beside its namesake there.
std::vector<std::string> WalkAsTheSurvey(PosixFileSystem& fs, const std::string& path,
                                         FileIdentity skipped,
                                         std::vector<FileIdentity> ancestors = {},
                                         const std::string& beside = "") {
  if (ancestors.empty()) ancestors.push_back(fs.IdentityOf(path));
  std::vector<std::string> lines;
  auto listing = beside.empty() ? fs.ListEntries(path) : fs.ListEntriesBeside(path, beside);
  if (!listing) return {path + ": cannot be opened"};
  DirEntry entry;
  while (listing->Next(entry)) {
    std::ostringstream line;
    line << path << ": " << entry.name << " " << entry.attributes << " " << entry.size << " "
         << entry.stamp << " " << entry.identity.device << " " << entry.identity.inode;
    lines.push_back(line.str());
    const bool skip = entry.name == "." || entry.name == ".." ||
                      (entry.identity.Known() &&
                       (entry.identity == skipped ||
                        std::find(ancestors.begin(), ancestors.end(), entry.identity) !=
                            ancestors.end()));
    if ((entry.attributes & kAttributeDirectory) == 0 || skip) continue;
    ancestors.push_back(entry.identity);
    const std::string besideBelow = beside.empty() ? beside : beside + "/" + entry.name;
    for (const std::string& below :
         WalkAsTheSurvey(fs, path + "/" + entry.name, skipped, ancestors, besideBelow)) {
      lines.push_back(below);
    }
    ancestors.pop_back();
  }
  return lines;
}

TEST_F(ListingTest, ListingsReadAheadAnswerAsLiveOnesWhileTheWalkFollowsTheirOrder) {
  if (!WorkAhead()) GTEST_SKIP() << "work ahead is switched off: ListAhead reads nothing";
  // Subdirectories, a link to one (entered), a link back up (a cycle, not
  // entered), the destination inside the source (not entered), files of every
  // kind of attribute word, and a directory that cannot be listed.
  const std::string root = At("src");
  for (const char* dir : {"src", "src/a", "src/a/deep", "src/b", "src/dest", "src/dest/old",
                          "src/closed"}) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  }
  WriteFile(At("src/a/file"), "12345", 0640);
  WriteFile(At("src/a/deep/.hidden"), "x", 0444);
  WriteFile(At("src/b/other"), std::string(70000, 'b'));
  ASSERT_EQ(symlink("a", At("src/link-to-a").c_str()), 0);
  ASSERT_EQ(symlink("..", At("src/a/up").c_str()), 0);
  ASSERT_EQ(symlink("missing", At("src/dangling").c_str()), 0);
  ASSERT_EQ(chmod(At("src/closed").c_str(), 0), 0);
  const bool closedIsReadable = access(At("src/closed").c_str(), R_OK) == 0;  // root

  PosixFileSystem live(RunOptions());
  const FileIdentity dest = live.IdentityOf(At("src/dest"));
  const std::vector<std::string> expected = WalkAsTheSurvey(live, root, dest);
  ASSERT_GE(expected.size(), 20u);

  {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("src/dest"));
    for (int waited = 0; !ahead.WorkDoneAhead().SurveyReadingEnded() && waited < 10000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ahead.WorkDoneAhead().SurveyReadingEnded());
    EXPECT_EQ(WalkAsTheSurvey(ahead, root, dest), expected);
    // src, a, deep, b, closed, link-to-a and its deep: every listing came from
    // the reading ahead, also where the queries wait.
    EXPECT_EQ(ahead.WorkDoneAhead().SurveyListingsTaken(), 7u)
        << (closedIsReadable ? "as root" : "");
  }

  // Once the walk leaves the order, or the copy pass lists beside, every
  // listing is read live: an entry made after the reading shows.
  for (const bool besideFirst : {false, true}) {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("src/dest"));
    while (!ahead.WorkDoneAhead().SurveyReadingEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WriteFile(At("src/a/late"), "");
    if (besideFirst) {
      ASSERT_NE(ahead.ListEntriesBeside(root, At("elsewhere")), nullptr);
    } else {
      EXPECT_EQ(ListAll(ahead, At("src/b")).size(), 3u);  // not the next listing
    }
    EXPECT_EQ(ListAll(ahead, root).size(), 8u);
    EXPECT_EQ(ListAll(ahead, At("src/a")).count("late"), 1u);
    EXPECT_EQ(ahead.WorkDoneAhead().SurveyListingsTaken(), 0u);
    ASSERT_EQ(unlink(At("src/a/late").c_str()), 0);
  }

  // Nothing of the tree stays open once the reading is given up midway.
  {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("src/dest"));
    EXPECT_NE(ahead.ListEntries(root), nullptr);
  }
  for (const std::string& open : OpenPaths()) EXPECT_EQ(open.find(root), std::string::npos) << open;
  chmod(At("src/closed").c_str(), 0755);
}

// The survey's listings read by the pool's workers and the walk at once, the
// walk starting at once: many small directories, and a large one that is left
// to the walk's live listing while those below it are still read ahead.
TEST_F(ListingTest, SurveyListingsReadByThePoolAndTheWalkAnswerAsLiveOnes) {
  if (!WorkAhead()) GTEST_SKIP() << "work ahead is switched off: ListAhead reads nothing";
  const std::string root = At("src");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  std::size_t directories = 1;
  for (int top = 0; top < 6; ++top) {
    const std::string topPath = root + "/top" + std::to_string(top);
    ASSERT_EQ(mkdir(topPath.c_str(), 0755), 0);
    ++directories;
    for (int inner = 0; inner < 5; ++inner) {
      const std::string innerPath = topPath + "/inner" + std::to_string(inner);
      ASSERT_EQ(mkdir(innerPath.c_str(), 0755), 0);
      ++directories;
      for (int file = 0; file < 3; ++file) {
        WriteFile(innerPath + "/file" + std::to_string(file), std::to_string(top * inner));
      }
    }
  }
  const std::string large = root + "/top3/large";
  ASSERT_EQ(mkdir(large.c_str(), 0755), 0);
  ++directories;
  for (int file = 0; file < 2000; ++file) {
    WriteFile(large + "/a-rather-long-file-name-" + std::to_string(file), "");
  }
  ASSERT_EQ(mkdir((large + "/below").c_str(), 0755), 0);
  ++directories;
  WriteFile(large + "/below/last", "last");

  PosixFileSystem live(RunOptions());
  const std::vector<std::string> expected = WalkAsTheSurvey(live, root, {});
  for (int round = 0; round < 10; ++round) {
    PosixFileSystem ahead(RunOptions());
    ahead.ListAhead(root, At("elsewhere"));
    ASSERT_EQ(WalkAsTheSurvey(ahead, root, {}), expected) << "round " << round;
    // Every listing but the large one.
    EXPECT_EQ(ahead.WorkDoneAhead().SurveyListingsTaken(), directories - 1);
  }
}

// The copy pass's listings read ahead (the destination a mirror already) give
// what live ones give; so they do where the reading ends early, before a
// directory the destination lacks or reaches through a link; and once the walk
// goes another way, every listing is read live.
TEST_F(ListingTest, CopyPassListingsReadAheadAnswerAsLiveOnes) {
  for (const char* dir : {"src", "src/a", "src/a/deep", "src/b", "src/b/inner", "src/c", "dst",
                          "dst/a", "dst/a/deep", "dst/b", "dst/b/inner", "dst/c",
                          "dst/link-to-a", "dst/link-to-a/deep"}) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  }
  for (const char* file : {"src/top", "src/a/one", "src/a/deep/two", "src/b/three",
                           "src/b/inner/four", "src/c/five"}) {
    WriteFile(At(file), file);
  }
  ASSERT_EQ(symlink("a", At("src/link-to-a").c_str()), 0);
  const std::string root = At("src");
  const auto walk = [&](const PosixFileSystem::Options& options, std::size_t* takenAhead) {
    PosixFileSystem fs(options);
    fs.ConfineWritesBeneath(At("dst"));
    const std::vector<std::string> lines =
        WalkAsTheSurvey(fs, root, fs.IdentityOf(At("dst")), {}, At("dst"));
    if (takenAhead != nullptr) *takenAhead = fs.WorkDoneAhead().CopyPassListingsTaken();
    return lines;
  };
  PosixFileSystem::Options plain;
  plain.workAhead = false;
  const std::vector<std::string> expected = walk(plain, nullptr);
  ASSERT_GE(expected.size(), 25u);
  std::size_t taken = 0;
  EXPECT_EQ(walk(RunOptions(), &taken), expected);
  if (WorkAhead()) {
    // At most every listing but the root's, which is the live listing's own.
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, 7u);
  } else {
    EXPECT_EQ(taken, 0u);
  }
  ASSERT_EQ(rmdir(At("dst/c").c_str()), 0);
  ASSERT_EQ(rename(At("dst/b").c_str(), At("dst/b-moved").c_str()), 0);
  ASSERT_EQ(symlink("b-moved", At("dst/b").c_str()), 0);
  EXPECT_EQ(walk(RunOptions(), nullptr), expected);

  // The walk goes another way: entries made after the reading show.
  PosixFileSystem ahead(RunOptions());
  ahead.ConfineWritesBeneath(At("dst"));
  ASSERT_NE(ahead.ListEntriesBeside(root, At("dst")), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteFile(At("src/a/late"), "");
  WriteFile(At("src/b/inner/late"), "");
  const auto namesBeside = [&](const char* source, const char* destination) {
    std::set<std::string> names;
    auto listing = ahead.ListEntriesBeside(At(source), At(destination));
    DirEntry entry;
    while (listing != nullptr && listing->Next(entry)) names.insert(entry.name);
    return names;
  };
  // Never the first listing after the root's.
  EXPECT_EQ(namesBeside("src/b/inner", "dst/b-moved/inner"),
            (std::set<std::string>{".", "..", "four", "late"}));
  EXPECT_EQ(namesBeside("src/a", "dst/a").count("late"), 1u);
  EXPECT_EQ(ahead.WorkDoneAhead().CopyPassListingsTaken(), 0u);
  for (const std::string& open : OpenPaths()) EXPECT_EQ(open.find(root), std::string::npos) << open;
}

// The copy pass follows the survey on the same file system object, which read
// the same directories just before; whatever changed in between, it gives what
// a file system that never surveyed gives. "kept" has its namesake directory
// at the destination (read ahead of the copy pass), "new" has none (listed
// live).
TEST_F(ListingTest, CopyPassSeesEveryChangeMadeAfterTheSurvey) {
  for (const char* dir : {"src", "src/kept", "src/new", "src/untouched", "dst", "dst/kept",
                          "dst/untouched"}) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  }
  const auto makeFiles = [&] {
    for (const char* directory : {"src/kept/", "src/new/", "src/untouched/"}) {
      for (const char* file : {"same", "grown", "touched", "locked", "renamed-over", "target"}) {
        const std::string path = At(std::string(directory) + file);
        chmod(path.c_str(), 0644);
        WriteFile(path, "12345");
      }
    }
  };
  const auto changeAfterSurvey = [&] {
    for (const char* directory : {"src/kept/", "src/new/"}) {
      const std::string at = At(directory);
      WriteFile(at + "grown", "1234567");
      const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (at + "touched").c_str(), times, 0), 0);
      ASSERT_EQ(chmod((at + "locked").c_str(), 0444), 0);
      WriteFile(at + "replacement", "123456789");
      ASSERT_EQ(rename((at + "replacement").c_str(), (at + "renamed-over").c_str()), 0);
    }
    // A link's target changed in another directory than the link's.
    WriteFile(At("src/untouched/target"), "123456789");
  };
  for (const char* directory : {"src/kept/", "src/new/"}) {
    ASSERT_EQ(symlink("../untouched/target", At(std::string(directory) + "link").c_str()), 0);
  }
  // Every copy pass listing of the tree, as lines.
  const auto copyPassLines = [&](PosixFileSystem& fs) {
    return WalkAsTheSurvey(fs, At("src"), fs.IdentityOf(At("dst")), {}, At("dst"));
  };
  makeFiles();
  PosixFileSystem fs(RunOptions());
  fs.ConfineWritesBeneath(At("dst"));
  fs.ListAhead(At("src"), At("dst"));
  WalkAsTheSurvey(fs, At("src"), fs.IdentityOf(At("dst")));
  changeAfterSurvey();
  const std::vector<std::string> seen = copyPassLines(fs);

  PosixFileSystem fresh(RunOptions());
  fresh.ConfineWritesBeneath(At("dst"));
  EXPECT_EQ(seen, copyPassLines(fresh));
}

}  // namespace
}  // namespace posix_test
