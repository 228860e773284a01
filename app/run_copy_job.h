// One run of the program, the same on every system: the job, reporting to the
// window through the shared display, on the given file system.
#pragma once

#include <functional>
#include <vector>

#include "job/filesystem_port.h"
#include "window/job_window.h"
#include "window/job_window_relay.h"

// Runs the job for `arguments` (without the program itself) in `window` and
// returns the exit status: 0 after a clean run, 1 after errors or rejected
// arguments, once the window has let go (at once after a clean run).
int RunCopyJob(JobWindow& window, FileSystemPort& fs, std::vector<NativeString> arguments);

// A view brought up while the job already runs, and the display's bell that
// stands in for the tone there (null where there is none).
struct OpenedView {
  JobWindow* view = nullptr;
  void (*ringBell)() = nullptr;
};

// As RunCopyJob, for a view that takes a while to come up: the job starts at
// once on a thread of its own, reporting to `relay`, while `openView` brings up
// the view on the calling thread, which then serves the view until the job has
// ended and the view lets go. `openView` must return a view.
int RunCopyJobWhileViewOpens(JobWindowRelay& relay, FileSystemPort& fs,
                             std::vector<NativeString> arguments,
                             const std::function<OpenedView()>& openView);
