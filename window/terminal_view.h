// The terminal view: the job's display when no window can be shown.
//
// With stdout not a terminal it writes one line for every text the window would
// put on its message strip (each "fel: " line as it happens, then the outcome) and nothing
// else, so scripts can read the result. With stdout a terminal it draws a compact
// live display, redrawn at most ten times a second, with "fel: " lines scrolling
// above it, and leaves the outcome on screen.
//
// Ctrl-C acts as the Abort button; a second Ctrl-C ends the program at once.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "window/job_window.h"

class TerminalView : public JobWindow {
 public:
  TerminalView(std::FILE* out, bool live);
  ~TerminalView() override;

  // Only the live display shows more than the messages.
  bool ShowsProgress() const override { return live_; }
  void ShowAndRepaint() override;
  void SetPanelText(PanelStrip strip, int panel, const std::string& text) override;
  void SetStripText(TextStrip strip, const std::string& text) override;
  void SetBarMinimum(JobBar bar, std::int64_t value) override;
  void SetBarMaximum(JobBar bar, std::int64_t value) override;
  void SetBarPosition(JobBar bar, std::int64_t value) override;
  void ShowFileBar() override;
  // On stderr: stdout carries only the "fel: " and "ok: " lines.
  void ShowUsage(const std::string& usage) override;
  bool ProcessEventsAndCheckAbort() override;
  // Leaves the final display on screen; the terminal never waits.
  int FinishAndWait(bool hadErrors) override;

 private:
  struct Bar {
    std::int64_t minimum = 0, maximum = 0, position = 0;
  };
  void TakeInterrupt();
  void Redraw();
  void EraseLiveLines();
  std::string BarText(const Bar& bar, int width) const;
  Bar& BarOf(JobBar bar) { return bar == JobBar::kOverall ? overall_ : file_; }

  std::FILE* out_;
  bool live_;
  bool abortRequested_ = false;
  std::array<std::string, 5> survey_;
  std::array<std::string, 5> copyCounts_;
  std::string entryName_, destinationDir_;
  Bar overall_, file_;
  bool fileBarShown_ = false;
  bool dirty_ = false;
  int liveLines_ = 0;                 // lines of the live display now on screen
  std::int64_t nextInterruptCheck_ = 0;  // monotonic milliseconds
  std::int64_t nextRedraw_ = 0;
};
