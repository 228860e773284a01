// The whole job with the Windows file-system layer on real directories: relative
// arguments and trailing separators mirror like absolute ones, a second run
// replaces nothing, a destination inside the source is not mirrored into itself.
#include <gtest/gtest.h>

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
  void DestinationDirectoryChecked(const NativeString&) override {}
  void DirectoriesDone(std::uint32_t) override {}
  void FileStarted(std::int64_t) override {}
  void FileProgressed(std::int64_t) override {}
  void FileFinished(const CopyPassTotals&) override {}
  void ErrorReported(const NativeString&) override {}
  void WorkEnded() override {}
  void RunFinished(const NativeString& line) override { outcome = line; }
  bool AbortRequested() override { return false; }

  NativeString outcome;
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

TEST_F(Win32MirrorTest, SingleFileSourceIsCopiedIntoTheDestination) {
  const JobState job = Run({L"src\\top.txt", L"one"});
  EXPECT_FALSE(job.hadErrors) << testing::PrintToString(job.errorList);
  EXPECT_EQ(temp.ReadFile(L"one\\top.txt"), "top");
}

}  // namespace
