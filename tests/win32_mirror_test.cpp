// The whole job with the Windows file-system layer on real directories: relative
// arguments and trailing separators mirror like absolute ones, a second run
// replaces nothing, a destination inside the source is not mirrored into itself,
// an abort in the middle of a file leaves its old version and no temporary, and
// stamps past 2038 and paths past the plain form's limit mirror and stay up to date,
// and of two source names that differ only in case the second fails and the first stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "job/copy_job.h"
#include "platform/win32/file_system.h"
#include "tests/win32_temp_folder.h"

namespace {

// Keeps the outcome line of the last run; nothing else of what the job reports
// matters here.
class OutcomeRecorder : public JobProgress {
 public:
  void RunStarted() override {}
  void ArgumentsRejected(const NativeString& line) override { outcome = line; }
  void WorkStarted() override {}
  void DirectoriesFound(std::uint32_t) override {}
  void FilesFound(std::uint32_t, std::int64_t) override {}
  void EntryLookedAt(const NativeString&) override {}
  void OverallBarLength(std::int64_t) override {}
  void CopyPassStarted(double, std::int64_t) override {}
  void DestinationDirectoryChecked(const NativeString&) override {}
  void DirectoriesDone(std::uint32_t) override {}
  void FileStarted(std::int64_t) override {}
  void FileProgressed(std::int64_t done) override {
    if (abortInAFile && done >= kAbortAfterBytes) abortNow = true;
  }
  void FileFinished(const CopyPassTotals&) override {}
  void WritingToDevice(std::int64_t) override {}
  void ErrorReported(const NativeString&) override {}
  void WorkEnded() override {}
  void RunFinished(const NativeString& line) override { outcome = line; }
  bool AbortRequested() override { return abortNow; }

  NativeString outcome;
  // Abort, as soon as a file has this much copied and more to come.
  static constexpr std::int64_t kAbortAfterBytes = 4 * 1024 * 1024;
  bool abortInAFile = false;
  bool abortNow = false;
};

// A source as a case-sensitive system's share shows it, with "README" and
// "readme", "Docs" and "docs" side by side: the entries "readme.second" and
// "docs.second" are listed under those names, and every path through them reads
// the real entries.
class CaseSensitiveSource : public Win32FileSystem {
 public:
  std::unique_ptr<DirectoryListing> ListEntries(const NativeString& pattern) override {
    auto listing = Win32FileSystem::ListEntries(Real(pattern));
    if (!listing) return nullptr;
    return std::make_unique<Renaming>(std::move(listing));
  }
  bool IsExistingFile(const NativeString& path) override {
    return Win32FileSystem::IsExistingFile(Real(path));
  }
  OperationError CopyWithProgress(const NativeString& source, const NativeString& destination,
                                  CopyProgressListener& listener,
                                  const ListingPlace& place) override {
    return Win32FileSystem::CopyWithProgress(Real(source), destination, listener, place);
  }

 private:
  static constexpr const wchar_t* kSecond = L".second";
  class Renaming : public DirectoryListing {
   public:
    explicit Renaming(std::unique_ptr<DirectoryListing> inner) : inner_(std::move(inner)) {}
    bool Next(DirEntry& entry) override {
      if (!inner_->Next(entry)) return false;
      const std::size_t suffix = entry.name.rfind(kSecond);
      if (suffix != std::wstring::npos && suffix + 7 == entry.name.size()) entry.name.resize(suffix);
      return true;
    }

   private:
    std::unique_ptr<DirectoryListing> inner_;
  };
  // The source path with the shown lower-case names turned back into the real ones.
  static NativeString Real(NativeString path) {
    for (const wchar_t* shown : {L"\\readme", L"\\docs"}) {
      const std::wstring name = shown + 1;
      for (std::size_t at = path.find(name); at != std::wstring::npos; at = path.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        const bool whole = at > 0 && path[at - 1] == L'\\' && (end == path.size() || path[end] == L'\\');
        if (whole) path.insert(end, kSecond);
      }
    }
    return path;
  }
};

class Win32MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetCurrentDirectoryW(MAX_PATH + 1, previous_);
    ASSERT_TRUE(SetCurrentDirectoryW(temp.Root().c_str()));
    temp.MakeDir(L"src");
    temp.MakeDir(L"src\\a");
    temp.MakeDir(L"src\\a\\ålder");
    temp.MakeDir(L"src\\empty");
    temp.WriteFile(L"src\\top.txt", "top", LocalFileTime(2015, 5, 5, 5, 5, 4));
    temp.WriteFile(L"src\\a\\ålder\\ñ.bin", std::string(100000, 'n'),
                   LocalFileTime(2016, 6, 6, 6, 6, 6));
  }
  void TearDown() override { SetCurrentDirectoryW(previous_); }

  JobState Run(const std::vector<std::wstring>& arguments) {
    CopyJob job(progress, fs, arguments);
    job.Run();
    return job.State();
  }

  FileIdentity FileId(const std::wstring& relative) {
    const HANDLE file =
        CreateFileW((L"\\\\?\\" + temp.Path(relative)).c_str(), 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return {info.dwVolumeSerialNumber,
            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  }

  void ExpectMirror(const std::wstring& destination) {
    EXPECT_EQ(temp.ReadFile(destination + L"\\top.txt"), "top");
    EXPECT_EQ(temp.ReadFile(destination + L"\\a\\ålder\\ñ.bin"), std::string(100000, 'n'));
    const FILETIME copied = temp.LastWrite(destination + L"\\a\\ålder\\ñ.bin");
    const FILETIME original = temp.LastWrite(L"src\\a\\ålder\\ñ.bin");
    EXPECT_EQ(CompareFileTime(&copied, &original), 0);
    EXPECT_NE(temp.Attributes(destination + L"\\empty"), INVALID_FILE_ATTRIBUTES);
  }

  Win32TempFolder temp;
  Win32FileSystem fs;
  OutcomeRecorder progress;

 private:
  wchar_t previous_[MAX_PATH + 1] = {};
};

TEST_F(Win32MirrorTest, RelativeArgumentsWithTrailingAndDoubledSeparatorsMirror) {
  for (const auto& [source, destination, folder] :
       std::vector<std::tuple<std::wstring, std::wstring, std::wstring>>{
           {L"src", L"backup", L"backup"},
           {L"src\\", L"out\\\\copy\\", L"out\\copy"},
           {L".\\src", temp.Path(L"abs") + L"\\", L"abs"}}) {
    SCOPED_TRACE(testing::PrintToString(destination));
    const JobState job = Run({source, destination});
    EXPECT_FALSE(job.hadErrors) << testing::PrintToString(job.errorList);
    EXPECT_EQ(job.filesDone, 2u);
    EXPECT_EQ(job.directoriesDone, 3u);
    ExpectMirror(folder);
    // The displayed texts keep the arguments as given.
    EXPECT_EQ(progress.outcome, L"ok: " + source + L" " + destination);
  }
}

TEST_F(Win32MirrorTest, SecondRunReplacesNothingAndCountsTheSame) {
  ASSERT_FALSE(Run({L"src", L"dst"}).hadErrors);
  const FileIdentity before = FileId(L"dst\\a\\ålder\\ñ.bin");
  const JobState second = Run({L"src", L"dst"});
  EXPECT_FALSE(second.hadErrors);
  EXPECT_EQ(second.filesDone, 2u);
  EXPECT_EQ(second.directoriesDone, 3u);
  EXPECT_EQ(FileId(L"dst\\a\\ålder\\ñ.bin"), before);
}

TEST_F(Win32MirrorTest, ReadOnlySourceFileIsUpToDateOnTheSecondRun) {
  SetFileAttributesW((L"\\\\?\\" + temp.Path(L"src\\top.txt")).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(Run({L"src", L"dst"}).hadErrors);
  EXPECT_TRUE(temp.Attributes(L"dst\\top.txt") & FILE_ATTRIBUTE_READONLY);
  const JobState second = Run({L"src", L"dst"});
  EXPECT_FALSE(second.hadErrors) << testing::PrintToString(second.errorList);
  EXPECT_EQ(second.filesDone, 2u);
}

TEST_F(Win32MirrorTest, DestinationInsideTheSourceIsMirroredOnce) {
  for (int run = 0; run < 2; ++run) {
    const JobState job = Run({L"src", L"src\\backup"});
    EXPECT_FALSE(job.hadErrors) << testing::PrintToString(job.errorList);
    EXPECT_EQ(job.directoriesFound, 3u);
  }
  ExpectMirror(L"src\\backup");
  EXPECT_EQ(temp.Attributes(L"src\\backup\\backup"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32MirrorTest, AbortInTheMiddleOfAFileKeepsItsOldVersionAndLeavesNoTemporary) {
  temp.WriteFile(L"src\\a\\ålder\\ñ.bin", std::string(3 * 4 * 1024 * 1024, 'n'),
                 LocalFileTime(2016, 6, 6, 6, 6, 6));
  temp.MakeDir(L"dst");
  temp.MakeDir(L"dst\\a");
  temp.MakeDir(L"dst\\a\\ålder");
  temp.WriteFile(L"dst\\a\\ålder\\ñ.bin", "old version", LocalFileTime(2001, 1, 1, 0, 0, 0));
  progress.abortInAFile = true;
  const JobState job = Run({L"src", L"dst"});
  EXPECT_TRUE(job.abortRequested);
  EXPECT_TRUE(progress.abortNow);  // within the file, not before or after it
  EXPECT_EQ(temp.ReadFile(L"dst\\a\\ålder\\ñ.bin"), "old version");
  EXPECT_EQ(temp.CountEntries(L"dst\\a\\ålder"), 1u);  // no temporary beside it
  // The next run completes the mirror.
  progress.abortInAFile = progress.abortNow = false;
  EXPECT_FALSE(Run({L"src", L"dst"}).hadErrors);
  EXPECT_EQ(temp.ReadFile(L"dst\\a\\ålder\\ñ.bin"), std::string(3 * 4 * 1024 * 1024, 'n'));
  EXPECT_EQ(temp.CountEntries(L"dst\\a\\ålder"), 1u);
}

TEST_F(Win32MirrorTest, StampsPast2038AndPathsPastThePlainLimitMirrorAndStayUpToDate) {
  // A source path, and a destination argument, each longer than 260 characters.
  std::wstring deep = L"deep";
  temp.MakeDir(L"src\\" + deep);
  while (temp.Path(L"src\\" + deep).size() < 300) {
    deep += L"\\" + std::wstring(50, L'd');
    temp.MakeDir(L"src\\" + deep);
  }
  temp.WriteFile(L"src\\" + deep + L"\\far.txt", "far", LocalFileTime(2015, 1, 1, 0, 0, 0));
  temp.WriteFile(L"src\\future.txt", "2050", LocalFileTime(2050, 7, 1, 12, 0, 0));
  std::wstring longFolder = L"long";
  while (temp.Path(longFolder).size() < 300) longFolder += L"\\" + std::wstring(50, L'l');
  // The destination as given, and the same folder relative to the test's.
  for (const auto& [destination, folder] : std::vector<std::pair<std::wstring, std::wstring>>{
           {L"dst", L"dst"}, {temp.Path(longFolder), longFolder}}) {
    SCOPED_TRACE(testing::PrintToString(destination.size()));
    const JobState first = Run({L"src", destination});
    EXPECT_FALSE(first.hadErrors) << testing::PrintToString(first.errorList);
    EXPECT_EQ(first.filesDone, 4u);
    EXPECT_EQ(temp.ReadFile(folder + L"\\" + deep + L"\\far.txt"), "far");
    const FILETIME copied = temp.LastWrite(folder + L"\\future.txt");
    const FILETIME original = temp.LastWrite(L"src\\future.txt");
    EXPECT_EQ(CompareFileTime(&copied, &original), 0);
    const FileIdentity before = FileId(folder + L"\\future.txt");
    // Up to date the second time, the 2050 file too: nothing replaced.
    const JobState second = Run({L"src", destination});
    EXPECT_FALSE(second.hadErrors) << testing::PrintToString(second.errorList);
    EXPECT_EQ(second.filesDone, 4u);
    EXPECT_EQ(FileId(folder + L"\\future.txt"), before);
  }
}

TEST_F(Win32MirrorTest, SingleFileSourceIsCopiedIntoTheDestination) {
  const JobState job = Run({L"src\\top.txt", L"one"});
  EXPECT_FALSE(job.hadErrors) << testing::PrintToString(job.errorList);
  EXPECT_EQ(temp.ReadFile(L"one\\top.txt"), "top");
}

}  // namespace

// NTFS takes "readme" for "README": of two source names that differ only in
// case, whichever the walk meets second fails with its own line and the reason,
// a directory with everything below it, and the first one's copy stays whole.
TEST_F(Win32MirrorTest, SecondNameTheDestinationTakesForTheFirstFailsAndTheFirstStays) {
  temp.WriteFile(L"src\\README", "upper", LocalFileTime(2015, 5, 5, 5, 5, 4));
  temp.WriteFile(L"src\\readme.second", "lower, longer", LocalFileTime(2016, 5, 5, 5, 5, 4));
  temp.MakeDir(L"src\\Docs");
  temp.WriteFile(L"src\\Docs\\inner.txt", "upper docs", LocalFileTime(2015, 5, 5, 5, 5, 4));
  temp.MakeDir(L"src\\docs.second");
  temp.WriteFile(L"src\\docs.second\\inner.txt", "lower docs", LocalFileTime(2016, 5, 5, 5, 5, 4));
  CaseSensitiveSource source;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CopyJob job(progress, source, {L"src", L"dst"});
    job.Run();
    const JobState& state = job.State();
    ASSERT_TRUE(state.hadErrors);
    std::vector<std::wstring> failed;
    for (const JobFailure& failure : state.failures) {
      EXPECT_EQ(failure.reason, OperationError::NameTaken());
      failed.push_back(failure.subject.substr(failure.subject.rfind(L"dst")));
    }
    // Which spelling comes first is the listing's order; the other one fails.
    const bool upperFirst = std::find(failed.begin(), failed.end(), L"dst\\readme") != failed.end();
    const bool upperDocsFirst =
        std::find(failed.begin(), failed.end(), L"dst\\docs") != failed.end();
    EXPECT_EQ(failed.size(), 3u) << testing::PrintToString(state.errorList);
    EXPECT_EQ(temp.ReadFile(L"dst\\README"), upperFirst ? "upper" : "lower, longer");
    EXPECT_EQ(temp.ReadFile(L"dst\\Docs\\inner.txt"), upperDocsFirst ? "upper docs" : "lower docs");
    EXPECT_NE(state.errorList.find(L"Name taken at the destination by another entry of this run"),
              std::wstring::npos);
    EXPECT_EQ(temp.ReadFile(L"dst\\top.txt"), "top");
  }
}
