// The window module's entry: starts wxWidgets on the display and builds the job
// window; the window's FinishAndWait runs the event loop and ends wxWidgets.
#include <cstdlib>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include "window/window_module.h"
#include "window/wx/accessibility_bus.h"
#include "window/wx/gtk_events.h"
#include "window/wx/heap_reserve.h"
#include "window/wx/job_window.h"

namespace {

// About what the window's start and the first paints allocate.
constexpr std::size_t kWindowHeapReserve = 8u << 20;

class TervikApp : public wxApp {
 public:
  bool OnInit() override;
  wxLayoutDirection GetLayoutDirection() const override;
  WxJobWindow* Window() const { return window_; }

 private:
  WxJobWindow* window_ = nullptr;
};

void EndEventLoop(bool atOnce);

// Builds the job window; the job runs in the program before the loop is entered.
bool TervikApp::OnInit() {
  SetAppName("tervik");
  SetAppDisplayName("tervik");
  SetExitOnFrameDelete(true);
  window_ = new WxJobWindow(EndEventLoop);
  SetTopWindow(window_);
  return true;
}

// The window is laid out left to right from a fixed design, and the program
// never sets a user-interface locale, so wxWidgets' own answer for the C locale
// is always left to right too; it builds its table of every known language to
// find that out, which is a noticeable part of creating the window.
wxLayoutDirection TervikApp::GetLayoutDirection() const { return wxLayout_LeftToRight; }

// After a clean run the loop is not entered at all. Otherwise it runs until the
// window is closed by OK or its close box. Then wxWidgets ends.
void EndEventLoop(bool atOnce) {
  auto* app = static_cast<TervikApp*>(wxTheApp);
  if (atOnce) {
    app->Window()->Destroy();
  } else {
    app->OnRun();
  }
  app->OnExit();
  wxEntryCleanup();
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(TervikApp);

extern "C" __attribute__((visibility("default"))) OpenedWindow tervik_open_window(int argc,
                                                                                 char** argv) {
  // The window draws nothing with GL; loading it would add tens of megabytes
  // and a third of a second to every start. A user's own setting wins.
  setenv("GDK_GL", "disable", 0);
  {
    const DisplayConnectionHold lookedForBus = LeaveOutBridgeWithoutAccessibilityBus();
    // wxWidgets reports a display it cannot open; the program then simply runs
    // without the window.
    wxLogNull quiet;
    if (!wxEntryStart(argc, argv)) return {};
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

  if (!wxTheApp->CallOnInit()) {
    wxEntryCleanup();
    return {};
  }
  return {static_cast<TervikApp*>(wxTheApp)->Window(), RingDisplayBell};
}
