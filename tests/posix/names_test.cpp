// Names settled at the destination: on a case-insensitive mount, a second
// source name that the destination takes for the first is refused and the
// first one's copy stays; and the record of settled names on its own.
#include <functional>
#include <string_view>

#include "platform/posix/settled_names.h"
#include "tests/posix/fixture.h"

namespace posix_test {
namespace {


// A destination directory that takes names differing in case for one: of two
// such names, the second is refused whether the first one's file was copied
// before its probe or after it, or was there already; a directory likewise,
// with everything below it; the first one's content stays.
TEST_P(ConfinedTest, SecondNameOfOneFileIsRefusedAndTheFirstStays) {
  CaseInsensitiveMount folding;
  std::string root;
  if (const std::string refused = folding.Make(At("folding"), At("exfat.img"), root);
      !refused.empty()) {
    GTEST_SKIP() << "no case-insensitive file system here: " << refused;
  }
  WriteFile(At("first"), "first");
  WriteFile(At("second"), "second, longer");
  Listener listener;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    PosixFileSystem fs(Options());
    fs.ConfineWritesBeneath(root);
    // Probed before the copy, as the walk does.
    fs.ProbeFile(root + "/README");
    EXPECT_EQ(Copy(fs, At("first"), root + "/README", listener), 0);
    EXPECT_EQ(fs.ProbeFile(root + "/readme").size, -1);
    EXPECT_EQ(Copy(fs, At("second"), root + "/readme", listener), kNameTaken);
    // Probed while the name was free, as work ahead may have done.
    fs.ProbeFile(root + "/Notes");
    if (run == 0) {
      EXPECT_EQ(fs.ProbeFile(root + "/NOTES").size, -1);
    }
    EXPECT_EQ(Copy(fs, At("first"), root + "/Notes", listener), 0);
    EXPECT_EQ(Copy(fs, At("second"), root + "/NOTES", listener), kNameTaken);
    // Directories, and what lies below the refused one.
    if (run == 0) {
      EXPECT_FALSE(fs.MakeDirectory(root + "/Docs").Failed());
    }
    EXPECT_TRUE(fs.IsExistingDirectory(root + "/Docs"));
    EXPECT_EQ(Copy(fs, At("first"), root + "/Docs/a", listener), 0);
    EXPECT_FALSE(fs.IsExistingDirectory(root + "/docs"));
    EXPECT_EQ(CodeOf(fs.MakeDirectory(root + "/docs")), kNameTaken);
    EXPECT_EQ(fs.ProbeFile(root + "/docs/a").size, -1);
    EXPECT_EQ(Copy(fs, At("second"), root + "/docs/a", listener), kNameTaken);
    EXPECT_EQ(CodeOf(fs.MakeDirectory(root + "/docs/deeper")), kNameTaken);

    EXPECT_EQ(NamesIn(root), (std::set<std::string>{"README", "Notes", "Docs"}));
    EXPECT_EQ(ReadFile(root + "/README"), "first");
    EXPECT_EQ(ReadFile(root + "/Notes"), "first");
    EXPECT_EQ(NamesIn(root + "/Docs"), std::set<std::string>{"a"});
    EXPECT_EQ(ReadFile(root + "/Docs/a"), "first");
  }
  EXPECT_EQ(PosixFileSystem(Options()).ErrorText(OperationError::NameTaken()),
            "Name taken at the destination by another entry of this run");
}

// A directory the run has just made is taken to hold nothing, and where
// requests wait its small files are copied whole ahead: two source names that
// the destination takes for one still leave the first file and refuse the
// second, whichever the listing gives first, with no temporary left.
TEST_P(ConfinedTest, DirectoryJustMadeStillRefusesASecondNameForOneFile) {
  CaseInsensitiveMount folding;
  std::string root;
  if (const std::string refused = folding.Make(At("folding"), At("exfat.img"), root);
      !refused.empty()) {
    GTEST_SKIP() << "no case-insensitive file system here: " << refused;
  }
  ASSERT_EQ(mkdir(At("names").c_str(), 0755), 0);
  // Enough entries for the listing's queries to be shared and timed.
  for (int i = 0; i < 10; ++i) WriteFile(At("names/f") + std::to_string(i), "filler");
  const std::map<std::string, std::string> pair = {{"README", "upper"}, {"readme", "lower, longer"}};
  for (const auto& [name, content] : pair) WriteFile(At("names/") + name, content);
  PosixFileSystem fs(Options());
  fs.ConfineWritesBeneath(root);
  const std::string fresh = root + "/fresh";
  ASSERT_FALSE(fs.MakeDirectory(fresh).Failed());
  auto listing = fs.ListEntriesBeside(At("names"), fresh);
  Listener listener;
  DirEntry entry;
  std::string first;
  while (NextFile(*listing, entry)) {
    const std::string target = fresh + "/" + entry.name;
    EXPECT_EQ(fs.ProbeFile(target, entry.place).size, -1) << entry.name;
    const bool second = pair.count(entry.name) != 0 && !first.empty();
    if (pair.count(entry.name) != 0 && first.empty()) first = entry.name;
    EXPECT_EQ(Copy(fs, At("names/") + entry.name, target, listener, entry.place),
              second ? kNameTaken : 0)
        << entry.name;
  }
  listing.reset();
  std::set<std::string> expected = {first};
  for (int i = 0; i < 10; ++i) expected.insert("f" + std::to_string(i));
  EXPECT_EQ(NamesIn(fresh), expected);
  EXPECT_EQ(ReadFile(fresh + "/" + first), pair.at(first));
}

// The record by itself, with listings made up: a name that reaches an entry
// and folds like another name claimed in its directory is refused unless the
// directory lists it under its own spelling; no listing is read where no two
// names fold alike; a refused directory covers what lies below it, as long as
// the walk is in its parent; a large directory keeps every name.
TEST(SettledNamesTest, NamesThatFoldAlikeAreCheckedAgainstTheListing) {
  std::map<std::string, std::set<std::string>> listings;
  int reads = 0;
  const auto in = [&](const std::string& directory) -> SettledNames::ReadNames {
    return [&, directory](const std::function<void(std::string_view)>& each) {
      ++reads;
      for (const std::string& name : listings[directory]) each(name);
      return true;
    };
  };
  const ThreadRole walk("the test's thread");
  SettledNames names(walk);
  listings["d"] = {"README", "other"};  // a case-insensitive directory
  EXPECT_TRUE(names.Claim("d/README", false, in("d")));
  EXPECT_TRUE(names.Claim("d/other", true, in("d")));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(names.Claim("d/readme", true, in("d")));
  EXPECT_TRUE(names.Refused("d/readme"));
  EXPECT_FALSE(names.Claim("d/readme", false, in("d")));
  EXPECT_TRUE(names.Claim("d/README", true, in("d")));
  listings["e"] = {"README", "readme"};  // a case-sensitive one
  EXPECT_TRUE(names.Claim("e/README", true, in("e")));
  EXPECT_TRUE(names.Claim("e/readme", true, in("e")));
  // A name that reaches nothing is free; once made, it is listed.
  EXPECT_TRUE(names.Claim("e/ReadMe", false, in("e")));
  names.Made("e/ReadMe");
  EXPECT_TRUE(names.Claim("e/ReadMe", true, in("e")));
  EXPECT_EQ(reads, 2);

  listings["f"] = {"Docs"};
  EXPECT_TRUE(names.Claim("f/Docs", false, in("f")));
  EXPECT_FALSE(names.Claim("f/docs", true, in("f")));
  EXPECT_TRUE(names.Refused("f/docs/a/b"));
  EXPECT_FALSE(names.Claim("f/docs/a", false, in("f/docs")));
  EXPECT_FALSE(names.Refused("f/docsx"));
  EXPECT_TRUE(names.Claim("g/x", false, in("g")));
  EXPECT_FALSE(names.Refused("f/docs/a"));

  for (const auto& [one, other] : std::vector<std::pair<std::string, std::string>>{
           {"README", "readme"},
           {"Caf\xc3\xa9", "CAFE\xcc\x81"},             // both normal forms of é, cases apart
           {"\xc3\x84rger", "\xc3\xa4rger"},               // Ä and ä
           {"\xce\xa3\xce\xb9", "\xcf\x83\xce\xb9"}}) {  // Σ and σ
    EXPECT_EQ(SettledNames::FoldedForm(one), SettledNames::FoldedForm(other)) << one;
  }
  EXPECT_NE(SettledNames::FoldedForm("readme"), SettledNames::FoldedForm("readme2"));
  EXPECT_NE(SettledNames::FoldedForm("cafe"), SettledNames::FoldedForm("caf\xc3\xa9"));

  SettledNames wide(walk);
  reads = 0;
  for (int entry = 0; entry < 100000; ++entry) {
    ASSERT_TRUE(wide.Claim("w/file" + std::to_string(entry), true, in("w"))) << entry;
  }
  for (int entry = 0; entry < 100000; entry += 7) {
    ASSERT_TRUE(wide.Claim("w/file" + std::to_string(entry), true, in("w"))) << entry;
  }
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace posix_test
