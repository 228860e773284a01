// The contract between the tervik program and its window module (tervik-window.so),
// which the program opens with dlopen only when it is about to show the window, so
// that a headless run never loads the window toolkit. The module holds the window
// and nothing else: the job, the display and the file system stay in the program.
#pragma once

class JobWindow;

inline constexpr const char* kWindowModuleFile = "tervik-window.so";
inline constexpr const char* kOpenWindowEntryName = "tervik_open_window";

// What the module hands over: its job window, built and not yet shown, and the
// display's bell, for a tone when no sound server plays one. The window is null
// when no display could be opened; the program then uses the terminal view.
// After the window's FinishAndWait the toolkit has ended and the window is gone.
struct OpenedWindow {
  JobWindow* window = nullptr;
  void (*ringBell)() = nullptr;
};

extern "C" {
using OpenWindowEntry = OpenedWindow (*)(int argc, char** argv);
}
