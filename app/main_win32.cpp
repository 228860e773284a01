// Process entry on Windows: the common controls, the file system, the job window
// and one run of the job in it.
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
// clang-format on

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run_copy_job.h"
#include "app/usage.h"
#include "platform/native_text.h"
#include "platform/win32/file_system.h"
#include "window/win32/application_window.h"
#include "window/win32/job_window.h"

namespace {

// The program has no console: help and version come in a message box.
void ShowInMessageBox(const std::string& text) {
  MessageBoxW(nullptr, NativeFromUtf8(text).c_str(), L"tervik", MB_OK | MB_ICONINFORMATION);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  // The whole command line, split by the program's own rules.
  const std::vector<NativeString> arguments = SplitCommandLine(GetCommandLineW());
  if (arguments.size() == 1) {
    const std::string only = DisplayUtf8(arguments[0]);
    switch (SelfQueryOf(only)) {
      case SelfQuery::kHelp:
        ShowInMessageBox(HelpText());
        return 0;
      case SelfQuery::kVersion:
        ShowInMessageBox(VersionText());
        return 0;
      case SelfQuery::kNone:
        break;
    }
  }

  INITCOMMONCONTROLSEX controls{sizeof(controls),
                                ICC_BAR_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  // The picture codecs that draw the background and the glyphs are COM objects.
  const bool comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));

  Win32FileSystem fileSystem;
  int status = 1;
  {
    // The application, titled "tervik", holds the task-bar button.
    Win32ApplicationWindow application;
    const bool haveApplication = application.Create(instance, L"tervik");
    Win32JobWindow window(instance);
    if (window.Create(haveApplication ? application.handle() : nullptr)) {
      application.SetMainWindow(window.handle());
      status = RunCopyJob(window, fileSystem, arguments);
    }
  }
  if (comReady) CoUninitialize();
  return status;
}
