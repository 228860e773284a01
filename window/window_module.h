// The contract between the tervik program and its window module (tervik-window.so),
// which the program opens with dlopen only when it is about to show the window, so
// that a headless run never loads the window toolkit.
#pragma once

#include <vector>

#include "job/filesystem_port.h"

// The module's one exported function. Opens the display, creates the job window
// (which owns and runs the job), runs the event loop and returns the process exit
// status: 0 after a clean run, 1 after a run with errors or rejected arguments.
// Returns kWindowUnavailable, having run nothing, when no display can be opened;
// the program then runs the job with the terminal view instead.
inline constexpr int kWindowUnavailable = -1;
inline constexpr const char* kWindowModuleFile = "tervik-window.so";
inline constexpr const char* kWindowEntryName = "tervik_run_window";

extern "C" {
using WindowEntry = int (*)(int argc, char** argv, const std::vector<NativeString>* arguments,
                            FileSystemPort* fs);
}
