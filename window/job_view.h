// JobView: the display slots of the job window and the operations the job calls on
// them. Implemented by the wxWidgets window, the Win32 window, the terminal view and,
// in tests, a recording view.
#pragma once

#include <cstdint>

#include "platform/native_string.h"

// The two status bars with five panels each.
enum class PanelBar {
  kStatusBar1,  // survey totals: directories, files, KB
  kStatusBar3,  // copy pass: directories, files, KB, elapsed, remaining
};

// The status bars with a single text.
enum class TextBar {
  kStatusBar2,  // name of the current listing entry
  kStatusBar4,  // destination directory being made sure of
  kInfobar,     // latest error line, then the outcome or the error list
};

enum class ProgressBar {
  kProgressBar1,  // overall KB progress
  kProgressBar2,  // current file's bytes
};

enum class JobButton { kAbort, kOk };

class JobView {
 public:
  virtual ~JobView() = default;

  virtual void SetPanelText(PanelBar bar, int panel, const NativeString& text) = 0;
  virtual void SetSimpleText(TextBar bar, const NativeString& text) = 0;

  virtual void SetBarMinimum(ProgressBar bar, std::int64_t value) = 0;
  virtual void SetBarMaximum(ProgressBar bar, std::int64_t value) = 0;
  virtual void SetBarPosition(ProgressBar bar, std::int64_t value) = 0;
  virtual void ShowProgressBar2() = 0;

  virtual void SetButtonVisible(JobButton button, bool visible) = 0;
  // Left edges in pixels at 96 dpi, as the window's make-up gives them.
  virtual int AbortButtonLeft() const = 0;
  virtual void SetOkButtonLeft(int left) = 0;

  // Shows the window and paints it at once.
  virtual void ShowAndRepaint() = 0;

  // Processes every waiting window event and returns. Called at every listing
  // entry and in every copy progress callback, so it must cost next to nothing
  // when nothing is waiting. The Abort button's handler runs only in here.
  virtual void PumpEvents() = 0;
};
