// The whole job with the Windows file-system layer on real directories: relative
// arguments and trailing separators mirror like absolute ones, a second run
// replaces nothing, a destination inside the source is not mirrored into itself.
#include <gtest/gtest.h>

#include "job/copy_job.h"
#include "platform/win32_filesystem.h"
#include "tests/recording_view.h"
#include "tests/win32_temp_folder.h"

namespace {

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

  CopyJob Run(const std::vector<std::wstring>& arguments) {
    CopyJob job(view, fs, arguments);
    job.RunCopyJob();
    return job;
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
  RecordingView view;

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
    const CopyJob job = Run({source, destination});
    EXPECT_FALSE(job.itserror) << testing::PrintToString(job.strfel);
    EXPECT_EQ(job.nf, 2u);
    EXPECT_EQ(job.nd, 3u);
    ExpectMirror(folder);
    // The displayed texts keep the arguments as given.
    EXPECT_EQ(view.Infobar(), L"ok: " + source + L" " + destination);
  }
}

TEST_F(Win32MirrorTest, SecondRunReplacesNothingAndCountsTheSame) {
  ASSERT_FALSE(Run({L"src", L"dst"}).itserror);
  const FileIdentity before = FileId(L"dst\\a\\ålder\\ñ.bin");
  const CopyJob second = Run({L"src", L"dst"});
  EXPECT_FALSE(second.itserror);
  EXPECT_EQ(second.nf, 2u);
  EXPECT_EQ(second.nd, 3u);
  EXPECT_EQ(FileId(L"dst\\a\\ålder\\ñ.bin"), before);
}

TEST_F(Win32MirrorTest, ReadOnlySourceFileIsUpToDateOnTheSecondRun) {
  SetFileAttributesW((L"\\\\?\\" + temp.Path(L"src\\top.txt")).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(Run({L"src", L"dst"}).itserror);
  EXPECT_TRUE(temp.Attributes(L"dst\\top.txt") & FILE_ATTRIBUTE_READONLY);
  const CopyJob second = Run({L"src", L"dst"});
  EXPECT_FALSE(second.itserror) << testing::PrintToString(second.strfel);
  EXPECT_EQ(second.nf, 2u);
}

TEST_F(Win32MirrorTest, DestinationInsideTheSourceIsMirroredOnce) {
  for (int run = 0; run < 2; ++run) {
    const CopyJob job = Run({L"src", L"src\\backup"});
    EXPECT_FALSE(job.itserror) << testing::PrintToString(job.strfel);
    EXPECT_EQ(job.ndirs, 3u);
  }
  ExpectMirror(L"src\\backup");
  EXPECT_EQ(temp.Attributes(L"src\\backup\\backup"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32MirrorTest, SingleFileSourceIsCopiedIntoTheDestination) {
  const CopyJob job = Run({L"src\\top.txt", L"one"});
  EXPECT_FALSE(job.itserror) << testing::PrintToString(job.strfel);
  EXPECT_EQ(temp.ReadFile(L"one\\top.txt"), "top");
}

}  // namespace
