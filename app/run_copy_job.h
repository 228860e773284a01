// One run of the program, the same on every system: the job, reporting to the
// window through the shared display, on the given file system.
#pragma once

#include <vector>

#include "job/filesystem_port.h"
#include "window/job_window.h"

// Runs the job for `arguments` (without the program itself) in `window` and
// returns the exit status: 0 after a clean run, 1 after errors or rejected
// arguments, once the window has let go (at once after a clean run).
int RunCopyJob(JobWindow& window, FileSystemPort& fs, std::vector<NativeString> arguments);
