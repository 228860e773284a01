// The Windows file-system layer on real directories (run under Wine on Linux).
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/win32/file_system.h"
#include "platform/win32/file_time.h"
#include "platform/win32/long_path.h"
#include "platform/win32/temporary_file.h"
#include "tests/win32_temp_folder.h"

namespace {

// The escaped literal is the four characters that start an extended path. The system takes what
// follows literally and without the MAX_PATH limit.
const std::wstring kPrefix = L"\\\\?\\";

// The system's code of a port operation's outcome, in the type of the ERROR_
// constants; 0 for success.
long CodeOf(const OperationError& error) { return error.systemCode; }

// Answers every progress report with `answer` from the report numbered `cancelAt`
// on (0: never), and keeps the running totals.
class RecordingListener : public CopyProgressListener {
 public:
  explicit RecordingListener(std::size_t cancelAt = 0) : cancelAt_(cancelAt) {}
  // The total is stored before the count is compared, so reports are numbered from 1: with
  // `cancelAt_` 2, the first gets kContinue, the second kCancel, and both are in `totals`.
  CopyAnswer CopyProgress(std::int64_t total) override {
    totals.push_back(total);
    return cancelAt_ != 0 && totals.size() >= cancelAt_ ? CopyAnswer::kCancel
                                                        : CopyAnswer::kContinue;
  }
  std::vector<std::int64_t> totals;

 private:
  std::size_t cancelAt_;
};

// Repeatable content in which neighbouring 4096-byte blocks differ, so a lost, doubled or swapped
// block shows up. The first term alone repeats every 256 bytes; the second shifts it by one per
// block, so offset 0 holds 0 and offset 4096 holds 1.
std::string Bytes(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  return content;
}

class Win32FileSystemTest : public ::testing::Test {
 protected:
  // Builds the extended form by plain joining, independently of ExtendedLengthPath. `relative`
  // must already be tidy, with backslashes and no "..", because nothing resolves those after the
  // prefix.
  std::wstring Long(const std::wstring& relative) const { return kPrefix + temp.Path(relative); }

  Win32TempFolder temp;
  // GoogleTest builds a new fixture for each test, so a limit set with ConfineWritesBeneath does
  // not reach the next one.
  Win32FileSystem fs;
};

// The system does not tidy an extended path, so separators, "." and ".." have to be resolved
// before the prefix goes on. A share path trades its two leading backslashes for the UNC prefix,
// and ".." stops at the share as it does at a drive root. Paths that already start with a device
// or extended prefix come back unchanged, doubled separators included.
TEST(Win32LongPath, ExtendedFormOfAbsolutePaths) {
  const struct {
    const wchar_t* given;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {L"C:\\a\\b\\", L"\\\\?\\C:\\a\\b"},          // trailing separator
      {L"C:\\a\\\\b", L"\\\\?\\C:\\a\\b"},          // doubled separator
      {L"C:/a/b", L"\\\\?\\C:\\a\\b"},              // forward slashes
      {L"C:\\a\\.\\x\\..\\b", L"\\\\?\\C:\\a\\b"},  // "." and ".." by text
      {L"C:\\..\\a", L"\\\\?\\C:\\a"},              // never above the root
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"C:\\a\\name. ", L"\\\\?\\C:\\a\\name. "},   // trailing dot and blank kept
      {L"\\\\?\\C:\\a\\\\b", L"\\\\?\\C:\\a\\\\b"},  // already extended: as given
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"\\\\server\\share\\d", L"\\\\?\\UNC\\server\\share\\d"},
      {L"\\\\server\\share\\\\d\\", L"\\\\?\\UNC\\server\\share\\d"},
      {L"\\\\server\\share\\..\\d", L"\\\\?\\UNC\\server\\share\\d"},
  };
  for (const auto& c : cases) {
    // PrintToString is needed because a narrow stream does not print a wide string as text.
    EXPECT_EQ(ExtendedLengthPath(c.given), c.expected) << "for " << testing::PrintToString(c.given);
  }
}

// A drive root counts its separator: "C:\" is 3, and 7 with the four-character prefix. A share
// root ends before the separator that follows the share: 2 + 6 + 1 + 5 = 14 for \\server\share,
// and 8 + 12 = 20 in the UNC form. A relative path has no root, hence 0.
TEST(Win32LongPath, RootLengths) {
  EXPECT_EQ(RootLength(L"C:\\a"), 3u);
  EXPECT_EQ(RootLength(L"\\\\?\\C:\\a"), 7u);
  EXPECT_EQ(RootLength(L"\\\\server\\share\\a"), 14u);
  EXPECT_EQ(RootLength(L"\\\\?\\UNC\\server\\share\\a"), 20u);
  EXPECT_EQ(RootLength(L"rel\\a"), 0u);
}

TEST_F(Win32FileSystemTest, RelativePathsResolveAgainstTheCurrentDirectory) {
  temp.MakeDir(L"work");
  wchar_t previous[MAX_PATH + 1];
  GetCurrentDirectoryW(MAX_PATH + 1, previous);
  // The current directory belongs to the whole process. The checks after this line are EXPECTs, so
  // a failing one still reaches the call that restores it; while it stays set, Windows would not
  // let the folder be removed.
  ASSERT_TRUE(SetCurrentDirectoryW(temp.Path(L"work").c_str()));
  const std::wstring current = kPrefix + temp.Path(L"work");
  EXPECT_EQ(ExtendedLengthPath(L"backup"), current + L"\\backup");
  EXPECT_EQ(ExtendedLengthPath(L"backup\\\\x\\"), current + L"\\backup\\x");
  EXPECT_EQ(ExtendedLengthPath(L".\\a\\..\\b"), current + L"\\b");
  EXPECT_EQ(ExtendedLengthPath(L"..\\work2"), kPrefix + temp.Path(L"work2"));
  // A rooted path takes the current drive.
  EXPECT_EQ(ExtendedLengthPath(L"\\x\\y"), kPrefix + temp.Root().substr(0, 3) + L"x\\y");
  SetCurrentDirectoryW(previous);
}

// The date fills the high 16 bits as (year - 1980) * 512 + month * 32 + day, and the time the low
// 16 as hour * 2048 + minute * 32 + second / 2. The first day of 1980 is therefore 0 + 32 + 1 = 33
// in the high half. Seconds lose their last bit: 59 is stored as 29, which reads back as 58.
TEST(Win32PackedStamp, PacksLocalDateAndTimeIn1980To2107) {
  // A file time that the system shows as the given local date and time.
  const auto fileTimeOf = [](int year, int month, int day, int hour, int minute, int second) {
    const std::uint64_t ticks = LocalFileTime(year, month, day, hour, minute, second);
    // FILETIME holds the 64-bit tick count as two 32-bit halves, low half first.
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  };
  const auto pack = [&](int year, int month, int day, int hour, int minute, int second) {
    // Compared as unsigned bits, because years from 2044 on (64 * 512 = 32768) set the top bit.
    return static_cast<std::uint32_t>(
        PackedStampOf(fileTimeOf(year, month, day, hour, minute, second)));
  };
  EXPECT_EQ(pack(1980, 1, 1, 0, 0, 0), (33u << 16));
  EXPECT_EQ(pack(2009, 4, 17, 13, 45, 59),
            ((29u * 512 + 4 * 32 + 17) << 16) | (13u * 2048 + 45 * 32 + 29));
  EXPECT_EQ(pack(2050, 6, 1, 0, 0, 2), ((70u * 512 + 6 * 32 + 1) << 16) | 1u);  // top bit set
  EXPECT_EQ(pack(2107, 12, 31, 23, 59, 58),
            ((127u * 512 + 12 * 32 + 31) << 16) | (23u * 2048 + 59 * 32 + 29));
  // The year has seven bits, for offsets 0 to 127. 1979 would need -1 and 2108 would need 128, so
  // both give kNoStamp instead of wrapping to another year.
  EXPECT_EQ(PackedStampOf(fileTimeOf(1979, 12, 31, 23, 59, 59)), kNoStamp);
  EXPECT_EQ(PackedStampOf(fileTimeOf(2108, 1, 1, 0, 0, 0)), kNoStamp);
}

TEST_F(Win32FileSystemTest, ListingGivesEveryEntryWithAttributesSizeAndLocalStamp) {
  temp.MakeDir(L"d");
  temp.MakeDir(L"d\\sub");
  temp.WriteFile(L"d\\ö ß é.txt", Bytes(1025), LocalFileTime(2009, 4, 17, 13, 45, 58));
  temp.WriteFile(L"d\\.hidden", "h");
  SetFileAttributesW(Long(L"d\\.hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
  // A size past 32 bits, without writing it (sparse on most systems).
  const HANDLE big = CreateFileW(Long(L"d\\big").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  LARGE_INTEGER bigSize;
  bigSize.QuadPart = 5'000'000'000LL;
  // Where the file system refuses this size, only the size check at the end is skipped; the entry
  // still counts among the six. The value is above 4,294,967,296, so a size cut to 32 bits would
  // not match.
  const bool sized = SetFilePointerEx(big, bigSize, nullptr, FILE_BEGIN) && SetEndOfFile(big);
  // Closed before the listing, so that the directory entry shows the final size.
  CloseHandle(big);

  const auto listing = fs.ListEntries(fs.AllEntriesPattern(temp.Path(L"d")));
  ASSERT_NE(listing, nullptr);
  std::map<std::wstring, DirEntry> entries;
  DirEntry entry;
  while (listing->Next(entry)) entries[entry.name] = entry;
  // Checked before the operator[] lookups below, which would add an entry for a name that is
  // missing.
  EXPECT_EQ(entries.size(), 6u);  // ".", "..", sub, the file, .hidden, big
  EXPECT_TRUE(entries.count(L".") && entries.count(L".."));
  EXPECT_TRUE(entries[L"sub"].attributes & kAttributeDirectory);
  EXPECT_TRUE(entries[L"sub"].identity.Known());
  EXPECT_EQ(entries[L"ö ß é.txt"].size, 1025);
  EXPECT_EQ(static_cast<std::uint32_t>(entries[L"ö ß é.txt"].stamp),
            ((29u * 512 + 4 * 32 + 17) << 16) | (13u * 2048 + 45 * 32 + 29));
  EXPECT_TRUE(entries[L".hidden"].attributes & kAttributeHidden);
  if (sized) {
    EXPECT_EQ(entries[L"big"].size, 5'000'000'000LL);
  }
}

// A path without a wildcard acts as a pattern that matches one entry, and the name comes back
// without its folder.
TEST_F(Win32FileSystemTest, ListingOfAFileGivesThatFileAndAMissingPatternNothing) {
  temp.WriteFile(L"one.txt", "abc");
  const auto listing = fs.ListEntries(temp.Path(L"one.txt"));
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  ASSERT_TRUE(listing->Next(entry));
  EXPECT_EQ(entry.name, L"one.txt");
  EXPECT_EQ(entry.size, 3);
  EXPECT_FALSE(listing->Next(entry));
  // A search that finds nothing gives a null listing, not one whose first Next fails, so callers
  // must test the pointer.
  EXPECT_EQ(fs.ListEntries(fs.AllEntriesPattern(temp.Path(L"missing"))), nullptr);
}

TEST_F(Win32FileSystemTest, ExistenceQueriesOnPlainAndLongPaths) {
  temp.MakeDir(L"dir");
  temp.WriteFile(L"file", "x");
  for (const bool longForm : {false, true}) {
    const auto path = [&](const wchar_t* relative) {
      return longForm ? Long(relative) : temp.Path(relative);
    };
    SCOPED_TRACE(longForm ? "long form" : "plain form");
    EXPECT_TRUE(fs.IsExistingDirectory(path(L"dir")));
    EXPECT_FALSE(fs.IsExistingFile(path(L"dir")));
    EXPECT_TRUE(fs.IsExistingFile(path(L"file")));
    EXPECT_FALSE(fs.IsExistingDirectory(path(L"file")));
    EXPECT_FALSE(fs.IsExistingFile(path(L"missing")));
    EXPECT_FALSE(fs.IsExistingDirectory(path(L"missing")));
    // With the parent missing too, the system reports a different error than for a missing last
    // name; the answer must be false in both cases.
    EXPECT_FALSE(fs.IsExistingDirectory(path(L"missing\\below")));
  }
}

TEST_F(Win32FileSystemTest, MakeDirectoryPathMakesEveryLevelAndFailsBelowAFile) {
  // The trailing separator is deliberate: it must neither add an empty level nor make the call
  // fail.
  const std::wstring deep = fs.ToLongPath(temp.Path(L"a\\b\\c\\"));
  EXPECT_FALSE(fs.MakeDirectoryPath(deep).Failed());
  EXPECT_TRUE(fs.IsExistingDirectory(Long(L"a\\b\\c")));
  EXPECT_FALSE(fs.MakeDirectoryPath(deep).Failed());  // already there
  temp.WriteFile(L"blocker", "x");
  // Each failure keeps the system's reason.
  EXPECT_TRUE(fs.MakeDirectoryPath(fs.ToLongPath(temp.Path(L"blocker\\x\\y"))).Failed());
  // MakeDirectory makes a single level, so a missing parent is an error. Unlike MakeDirectoryPath
  // on an existing folder, it also fails when the name is taken, here by a file.
  EXPECT_EQ(CodeOf(fs.MakeDirectory(Long(L"missing\\x"))), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CodeOf(fs.MakeDirectory(Long(L"blocker"))), ERROR_ALREADY_EXISTS);
}

TEST_F(Win32FileSystemTest, PathsPastThePlainLimitAreMadeListedAndCopied) {
  // Each round adds 61 characters until the path has at least 400, well past MAX_PATH (260).
  // Single names stay at 60, since the file system's own limit on a name, usually 255, holds for
  // extended paths as well.
  std::wstring relative = L"deep";
  while (temp.Path(relative).size() < 400) relative += L"\\" + std::wstring(60, L'n');
  ASSERT_FALSE(fs.MakeDirectoryPath(fs.ToLongPath(temp.Path(relative))).Failed());
  temp.WriteFile(L"source.txt", "content");
  RecordingListener listener;
  EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"source.txt"),
                                       fs.ToLongPath(temp.Path(relative + L"\\f")), listener)),
            0);
  const auto listing = fs.ListEntries(fs.AllEntriesPattern(temp.Path(relative)));
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  bool found = false;
  while (listing->Next(entry)) found = found || entry.name == L"f";
  EXPECT_TRUE(found);
}

TEST_F(Win32FileSystemTest, ProbeGivesStampAndSizeWithoutWriteAccess) {
  temp.WriteFile(L"f", Bytes(3000), LocalFileTime(2020, 2, 29, 10, 0, 0));
  // Opening a read-only file for writing is refused, so a probe that asked for write access would
  // fail here.
  SetFileAttributesW(Long(L"f").c_str(), FILE_ATTRIBUTE_READONLY);
  temp.MakeDir(L"d");
  const FileStatus status = fs.ProbeFile(Long(L"f"));
  EXPECT_EQ(status.size, 3000);
  EXPECT_EQ(static_cast<std::uint32_t>(status.stamp),
            ((40u * 512 + 2 * 32 + 29) << 16) | (10u * 2048));
  // A directory, a missing name and a missing parent all look alike to the caller: no stamp and
  // size -1. Size 0 is left to mean an empty file.
  for (const wchar_t* none : {L"d", L"missing", L"missing\\x"}) {
    const FileStatus missing = fs.ProbeFile(Long(none));
    EXPECT_EQ(missing.stamp, kNoStamp) << testing::PrintToString(none);
    EXPECT_EQ(missing.size, -1) << testing::PrintToString(none);
  }
}

TEST_F(Win32FileSystemTest, CopyTakesContentStampAndAttributesAndReportsProgress) {
  // Two full chunks and a partial one, so the reports cover the start, both chunk boundaries and a
  // last step shorter than a chunk.
  const std::size_t size = 2 * Win32FileCopy::kChunkBytes + 12345;
  const std::string content = Bytes(size);
  temp.WriteFile(L"src", content, LocalFileTime(2011, 7, 3, 8, 30, 14));
  SetFileAttributesW(Long(L"src").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  temp.MakeDir(L"out");
  RecordingListener listener;
  ASSERT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"out\\ÿ copy"), listener)), 0);
  EXPECT_EQ(temp.ReadFile(L"out\\ÿ copy"), content);
  const FILETIME copied = temp.LastWrite(L"out\\ÿ copy");
  const FILETIME original = temp.LastWrite(L"src");
  // Compares the full file times, in units of 100 nanoseconds; packed stamps would hide a
  // difference of less than two seconds.
  EXPECT_EQ(CompareFileTime(&copied, &original), 0);
  EXPECT_TRUE(temp.Attributes(L"out\\ÿ copy") & FILE_ATTRIBUTE_READONLY);
  // Asked before the first byte, then after every chunk.
  const std::vector<std::int64_t> expected = {0, Win32FileCopy::kChunkBytes,
                                              2 * std::int64_t{Win32FileCopy::kChunkBytes},
                                              static_cast<std::int64_t>(size)};
  EXPECT_EQ(listener.totals, expected);
  EXPECT_EQ(temp.CountEntries(L"out"), 1u);  // no temporary left beside it
}

TEST_F(Win32FileSystemTest, EmptyFileIsCopiedAndReportsItsEnd) {
  temp.WriteFile(L"empty", "");
  RecordingListener listener;
  ASSERT_EQ(CodeOf(fs.CopyWithProgress(Long(L"empty"), Long(L"copy"), listener)), 0);
  EXPECT_EQ(temp.ReadFile(L"copy"), "");
  // With no chunk to follow, the question asked before the first byte is the only report, and its
  // 0 is also the final total.
  EXPECT_EQ(listener.totals, std::vector<std::int64_t>{0});
}

TEST_F(Win32FileSystemTest, OlderDestinationIsReplaced) {
  temp.WriteFile(L"src", "new content");
  temp.WriteFile(L"dst", "old");
  RecordingListener listener;
  ASSERT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"dst"), listener)), 0);
  EXPECT_EQ(temp.ReadFile(L"dst"), "new content");
  // Only src and dst remain, so the temporary became the destination and was not left beside it.
  EXPECT_EQ(temp.CountEntries(L""), 2u);
}

// Runs through the ways a copy can end early: cancelled by the listener, refused at the rename, or
// unable to open its source or reach the target folder. After each, the old destination must be
// intact and alone in its folder.
TEST_F(Win32FileSystemTest, FailedOrCancelledCopyLeavesTheOldFileAndNoPartialOne) {
  temp.WriteFile(L"src", Bytes(3 * Win32FileCopy::kChunkBytes));
  temp.MakeDir(L"out");
  temp.WriteFile(L"out\\dst", "old version");
  struct Case {
    const char* what;
    // Report 1 comes before any byte is copied, so 1 cancels at once and 2 cancels after the first
    // chunk, with two of the three chunks still to go.
    std::size_t cancelAt;
    long expected;
  } cases[] = {
      {"listener cancels after the first chunk", 2, ERROR_REQUEST_ABORTED},
      {"abort already asked: cancelled before the first byte", 1, ERROR_REQUEST_ABORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingListener listener(c.cancelAt);
    EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"out\\dst"), listener)), c.expected);
    EXPECT_EQ(listener.totals.size(), c.cancelAt);  // not asked again after cancelling
    EXPECT_EQ(temp.ReadFile(L"out\\dst"), "old version");
    EXPECT_EQ(temp.CountEntries(L"out"), 1u);
  }
  // Refused at the last step, the rename: the destination is held open by a
  // program that shares nothing. The read-only temporary goes all the same.
  {
    const HANDLE held = CreateFileW(Long(L"out\\dst").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The copy takes over the source's attributes, so the temporary is read-only by the time the
    // rename fails. Windows refuses a plain delete of such a file, which makes this the harder
    // cleanup.
    SetFileAttributesW(Long(L"src").c_str(), FILE_ATTRIBUTE_READONLY);
    RecordingListener listener;
    EXPECT_NE(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"out\\dst"), listener)), 0);
    // Must come before ReadFile, which the unshared handle would keep out.
    CloseHandle(held);
    SetFileAttributesW(Long(L"src").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(temp.ReadFile(L"out\\dst"), "old version");
    EXPECT_EQ(temp.CountEntries(L"out"), 1u);
  }
  RecordingListener listener;
  // The two codes tell the causes apart: a missing source file gives "file not found", a missing
  // destination folder "path not found".
  EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"missing"), Long(L"out\\dst"), listener)),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"nodir\\dst"), listener)),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(temp.ReadFile(L"out\\dst"), "old version");
  EXPECT_EQ(temp.CountEntries(L"out"), 1u);
}

TEST_F(Win32FileSystemTest, TemporaryIsDeletedWithItsHandleUnlessKept) {
  temp.WriteFile(L"dst", "old version");
  // The test works out the name itself, from the plain path, while Create gets the long one. The
  // checks below hold only if the name depends on the destination alone and is the same for both
  // spellings.
  const std::wstring name = TemporaryNameBeside(temp.Path(L"dst"));
  // The expected length is a separator, ".tervik-", 16 characters and ".tmp": 1 + 8 + 16 + 4 = 29.
  EXPECT_EQ(name.substr(temp.Root().size()).size(),
            std::wstring(L"\\.tervik-0123456789abcdef.tmp").size());
  {
    Win32TemporaryFile file;
    ASSERT_FALSE(file.Create(Long(L"dst")).Failed());
    // What makes a killed copy leave nothing: the system removes the file when
    // the dead process's handle is closed.
    EXPECT_TRUE(file.deletedOnClose());
    EXPECT_NE(GetFileAttributesW((kPrefix + name).c_str()), INVALID_FILE_ATTRIBUTES);
  }
  // The inner scope has ended and the file was not kept, so closing its handle has removed it.
  EXPECT_EQ(GetFileAttributesW((kPrefix + name).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(temp.ReadFile(L"dst"), "old version");
}

TEST_F(Win32FileSystemTest, LeftoversOfKilledCopiesDoNotStopTheNextCopy) {
  temp.WriteFile(L"src", "new content");
  temp.MakeDir(L"out");
  struct Case {
    const char* what;
    std::wstring leftover;
    // In the first case the leftover is reused and renamed over dst, which leaves 1 entry. In the
    // second the name is not the one this copy uses, so it stays beside dst and makes 2.
    std::size_t entriesAfter;  // the copy, and what is not ours to remove
  } cases[] = {
      // Where the system could not delete it by itself: taken over.
      {"this copy's own name, hidden and read-only",
       TemporaryNameBeside(temp.Path(L"out\\dst")).substr(temp.Path(L"out\\").size()), 1},
      // An earlier version named it after its process, whose id comes round again.
      {"the name an earlier version gave it",
       L".tervik-" + std::to_wstring(GetCurrentProcessId()) + L"-0.tmp", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp.WriteFile(L"out\\dst", "old");
    temp.WriteFile(L"out\\" + c.leftover, "partial");
    SetFileAttributesW(Long(L"out\\" + c.leftover).c_str(),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    RecordingListener listener;
    EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"out\\dst"), listener)), 0);
    EXPECT_EQ(temp.ReadFile(L"out\\dst"), "new content");
    EXPECT_EQ(temp.CountEntries(L"out"), c.entriesAfter);
    // The next copy over the published file goes through the same way.
    EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"out\\dst"), listener)), 0);
    EXPECT_EQ(temp.CountEntries(L"out"), c.entriesAfter);
    // Clears the folder for the next case, whose count would otherwise be off. Read-only has to be
    // cleared before DeleteFileW works; in the first case the leftover is already gone and its two
    // calls simply fail.
    for (const std::wstring& name : {L"out\\" + c.leftover, std::wstring(L"out\\dst")}) {
      SetFileAttributesW(Long(name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(Long(name).c_str());
    }
  }
}

// A hidden or read-only destination is refused even though the copy could write to the folder, and
// nothing forces the attributes off first.
TEST_F(Win32FileSystemTest, ReadOnlyHiddenOrDirectoryDestinationIsRefused) {
  temp.WriteFile(L"src", "new");
  temp.WriteFile(L"readonly", "keep");
  SetFileAttributesW(Long(L"readonly").c_str(), FILE_ATTRIBUTE_READONLY);
  temp.WriteFile(L"hidden", "keep");
  SetFileAttributesW(Long(L"hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
  temp.MakeDir(L"directory");
  RecordingListener listener;
  for (const wchar_t* target : {L"readonly", L"hidden", L"directory"}) {
    EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(target), listener)),
              ERROR_ACCESS_DENIED)
        << testing::PrintToString(target);
  }
  EXPECT_EQ(temp.ReadFile(L"readonly"), "keep");
  EXPECT_EQ(temp.ReadFile(L"hidden"), "keep");
  // src and the three targets make four; a temporary left by any refused copy would raise the
  // count.
  EXPECT_EQ(temp.CountEntries(L""), 4u);
}

TEST_F(Win32FileSystemTest, IdentityTellsDirectoriesApartWhateverTheSpelling) {
  temp.MakeDir(L"a");
  temp.MakeDir(L"b");
  const FileIdentity a = fs.IdentityOf(temp.Path(L"a"));
  // Asserted first, because comparing identities that are unknown would prove nothing about the
  // directories.
  ASSERT_TRUE(a.Known());
  EXPECT_EQ(fs.IdentityOf(Long(L"a")), a);
  // The path goes through b and back to a, with a trailing separator, so comparing the text would
  // call it a different directory.
  EXPECT_EQ(fs.IdentityOf(temp.Path(L"b") + L"\\..\\a\\"), a);
  EXPECT_NE(fs.IdentityOf(temp.Path(L"b")), a);
  EXPECT_FALSE(fs.IdentityOf(temp.Path(L"missing")).Known());
}

TEST_F(Win32FileSystemTest, SetAttributesGivesADirectoryTheSourceWord) {
  temp.MakeDir(L"d");
  EXPECT_FALSE(
      fs.SetAttributes(Long(L"d"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN).Failed());
  // Masked, because the system may set further attributes on a directory by itself.
  EXPECT_EQ(temp.Attributes(L"d") & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));
}

TEST_F(Win32FileSystemTest, NothingIsWrittenThroughALinkInsideTheDestination) {
  temp.MakeDir(L"dst");
  temp.MakeDir(L"dst\\plain");
  temp.MakeDir(L"outside");
  temp.WriteFile(L"src", "content");
  const std::wstring link = Long(L"dst\\link");
  const bool made = CreateSymbolicLinkW(link.c_str(), Long(L"outside").c_str(),
                                        SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */);
  // The return value alone is not enough: the test goes on only if the new name really is a
  // reparse point, since the checks below mean nothing on an ordinary directory.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "this system made no directory link (Wine does not; Windows needs the "
                    "privilege or developer mode); the Wine smoke test covers links";
  }
  // Has to come before the writes below; it names the folder under which links are no longer
  // followed.
  fs.ConfineWritesBeneath(Long(L"dst"));
  RecordingListener listener;
  // The link's target exists and is a directory, yet the answer is no, so a caller will not take
  // the link for a folder to descend into.
  EXPECT_FALSE(fs.IsExistingDirectory(link));
  EXPECT_EQ(CodeOf(fs.MakeDirectory(link + L"\\sub")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), link + L"\\f", listener)),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(temp.CountEntries(L"outside"), 0u);
  // The limit applies to links only: an ordinary folder beneath the same root still takes a copy.
  EXPECT_TRUE(fs.IsExistingDirectory(Long(L"dst\\plain")));
  EXPECT_EQ(CodeOf(fs.CopyWithProgress(Long(L"src"), Long(L"dst\\plain\\f"), listener)), 0);
}

TEST(Win32ErrorText, SystemTextIsTrimmedAndUnknownCodesGiveNothing) {
  Win32FileSystem fs;
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_REQUEST_ABORTED}) {
    const std::wstring text = fs.ErrorText(SystemError(code));
    ASSERT_FALSE(text.empty()) << code;
    // Being greater than a blank rules out a trailing blank, tab, carriage return or line feed in
    // one comparison; system messages usually end with a full stop and a line break.
    EXPECT_GT(text.back(), L' ') << code;
    EXPECT_NE(text.back(), L'.') << code;
  }
  EXPECT_EQ(fs.ErrorText(SystemError(0x2000FFFF)), L"");
  // This error comes from the port itself and has no system message to look up, so it carries a
  // fixed text.
  EXPECT_EQ(fs.ErrorText(OperationError::NotRegularFile()), L"Not a regular file");
}

}  // namespace
