// The window module's entry: starts wxWidgets on the display, runs the job in the
// job window and the event loop, and ends wxWidgets again.
#include <cstdlib>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include "platform/posix_filesystem.h"
#include "platform/posix_heap_reserve.h"
#include "window/accessibility_bus.h"
#include "window/window_module.h"
#include "window/wx_gtk_events.h"
#include "window/wx_job_window.h"

namespace {

// What the program hands over for the one run.
struct RunRequest {
  const std::vector<NativeString>* arguments = nullptr;
  FileSystemPort* fs = nullptr;
};
RunRequest request;

// About what the window's start and the first paints allocate.
constexpr std::size_t kWindowHeapReserve = 8u << 20;

class TervikApp : public wxApp {
 public:
  bool OnInit() override;
  int OnRun() override;
  int ExitStatus() const { return exitStatus_; }
  wxLayoutDirection GetLayoutDirection() const override;

 private:
  int exitStatus_ = 1;
};

// Creates the job window, which runs the whole job in its creation handler
// before the event loop is entered.
bool TervikApp::OnInit() {
  SetAppName("tervik");
  SetAppDisplayName("tervik");
  SetExitOnFrameDelete(true);
  tervikDlg = new TtervikDlg(*request.fs, *request.arguments);
  SetTopWindow(tervikDlg);
  tervikDlg->FormCreate();
  exitStatus_ = tervikDlg->ExitStatus();
  return true;
}

// The window is laid out left to right from a fixed design, and the program
// never sets a user-interface locale, so wxWidgets' own answer for the C locale
// is always left to right too; it builds its table of every known language to
// find that out, which is a noticeable part of creating the window.
wxLayoutDirection TervikApp::GetLayoutDirection() const { return wxLayout_LeftToRight; }

// A clean run asked to terminate: the loop is not entered at all. Otherwise it
// runs until the window is closed by OK or its close box.
int TervikApp::OnRun() {
  if (tervikDlg->TerminateRequested()) {
    tervikDlg->Destroy();
    return 0;
  }
  return wxApp::OnRun();
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(TervikApp);

extern "C" __attribute__((visibility("default"))) int tervik_run_window(
    int argc, char** argv, const std::vector<NativeString>* arguments, FileSystemPort* fs) {
  request = {arguments, fs};
  // The window draws nothing with GL; loading it would add tens of megabytes
  // and a third of a second to every start. A user's own setting wins.
  setenv("GDK_GL", "disable", 0);
  {
    const DisplayConnectionHold lookedForBus = LeaveOutBridgeWithoutAccessibilityBus();
    // wxWidgets reports a display it cannot open; the program then simply runs
    // without the window.
    wxLogNull quiet;
    if (!wxEntryStart(argc, argv)) return kWindowUnavailable;
  }
  // Whatever wxWidgets has to report later goes to stderr, never into a message
  // box that would stop the job.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  NameProgramToDesktop();
  // Creating the window and its first paints allocate some megabytes in small
  // pieces; mapped in one call they cost less than a page fault for each page.
  // Not earlier: the toolkit's start may fork a helper, after which every page
  // written before would be faulted in once more.
  ReserveMappedHeap(kWindowHeapReserve);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);

  // Without a sound server the tone becomes the display's bell.
  auto* posix = dynamic_cast<PosixFileSystem*>(fs);
  if (posix != nullptr) posix->SetBellFallback(RingDisplayBell);

  int status = 1;
  if (wxTheApp->CallOnInit()) {
    wxTheApp->OnRun();
    status = static_cast<TervikApp*>(wxTheApp)->ExitStatus();
    wxTheApp->OnExit();
  }
  if (posix != nullptr) posix->SetBellFallback(nullptr);
  tervikDlg = nullptr;
  wxEntryCleanup();
  return status;
}
