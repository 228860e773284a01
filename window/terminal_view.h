// The terminal view: the job's display when no window can be shown.
//
// With stdout not a terminal it writes one line for every text the job puts on
// the bottom bar (each "fel: " line as it happens, then the outcome) and nothing
// else, so scripts can read the result. With stdout a terminal it draws a compact
// live display, redrawn at most ten times a second, with "fel: " lines scrolling
// above it, and leaves the outcome on screen.
//
// Ctrl-C acts as the Abort button; a second Ctrl-C ends the program at once.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "job/copy_job.h"
#include "window/job_view.h"

class TerminalView : public JobView {
 public:
  TerminalView(FileSystemPort& fs, std::vector<NativeString> arguments, std::FILE* out,
               bool live);
  ~TerminalView() override;

  // Runs the whole job and returns the exit status: 0 clean, 1 with errors.
  int Run();

  void SetPanelText(PanelBar bar, int panel, const NativeString& text) override;
  void SetSimpleText(TextBar bar, const NativeString& text) override;
  void SetBarMinimum(ProgressBar bar, std::int64_t value) override;
  void SetBarMaximum(ProgressBar bar, std::int64_t value) override;
  void SetBarPosition(ProgressBar bar, std::int64_t value) override;
  void ShowProgressBar2() override;
  void SetButtonVisible(JobButton button, bool visible) override;
  int AbortButtonLeft() const override { return 16; }
  void SetOkButtonLeft(int) override {}
  void ShowAndRepaint() override;
  void PumpEvents() override;

 private:
  struct Bar {
    std::int64_t minimum = 0, maximum = 0, position = 0;
  };
  void TakeInterrupt();
  void Redraw();
  void EraseLiveLines();
  std::string BarText(const Bar& bar, int width) const;

  CopyJob job_;
  std::FILE* out_;
  bool live_;
  std::array<NativeString, 5> survey_;
  std::array<NativeString, 5> copy_;
  NativeString entryName_, destinationDir_, infobar_;
  Bar overall_, file_;
  bool fileBarShown_ = false;
  bool dirty_ = false;
  int liveLines_ = 0;                 // lines of the live display now on screen
  std::int64_t nextInterruptCheck_ = 0;  // monotonic milliseconds
  std::int64_t nextRedraw_ = 0;
};
