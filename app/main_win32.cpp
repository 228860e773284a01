// Process entry on Windows: the common controls, the job window, the event loop.
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
// clang-format on

#include "job/command_line.h"
#include "platform/win32_filesystem.h"
#include "window/win32_application_window.h"
#include "window/win32_job_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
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
    // The whole command line, split by the program's own rules.
    TtervikDlg dialog(instance, fileSystem, SplitCommandLine(GetCommandLineW()));
    tervikDlg = &dialog;
    if (dialog.Create(haveApplication ? application.handle() : nullptr)) {
      application.SetMainWindow(dialog.handle());
      dialog.FormCreate();
      status = dialog.RunEventLoop();
    }
    tervikDlg = nullptr;
  }
  if (comReady) CoUninitialize();
  return status;
}
