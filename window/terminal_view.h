// The terminal view: the job's display when no window can be shown.
//
// With stdout not a terminal it writes one line for every text the window would
// put on its message strip (each "fel: " line as it happens, then the outcome) and nothing
// else, so scripts can read the result. With stdout a terminal it draws a compact
// live display, redrawn at most ten times a second, with "fel: " lines scrolling
// above it, and leaves the outcome on screen.
//
// The live display fits the terminal's width, followed as it changes: no row
// reaches the last column, so none ever wraps, and a path or name too long for
// its row loses its middle (CutInMiddle), so that its end shows. Between
// redraws the cursor waits at the start of the display's first row. A terminal
// that rewraps its old rows when it is narrowed moves the cursor along with
// them, so each redraw, which clears from there to the end of the screen,
// leaves nothing stale whatever the terminal did to the rows it had.
//
// Ctrl-C acts as the Abort button; a second Ctrl-C ends the program at once.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "window/job_window.h"

// What the live display shows, as the job last set it.
struct LiveDisplayTexts {
  struct Bar {
    std::int64_t minimum = 0, maximum = 0, position = 0;
  };
  std::array<std::string, 5> survey;
  std::array<std::string, 5> copyCounts;
  std::string entryName, destinationDirectory;
  Bar overall, file;
  bool fileBarShown = false;
};

// The live display's rows for a terminal `columns` wide, each at most
// `columns` − 1 columns: a strip's fields share its row while they fit and go
// on to rows of their own beneath it when they do not.
std::vector<std::string> LiveDisplayRows(const LiveDisplayTexts& texts, int columns);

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
  void TakeSignals();
  // Draws the display where the last one was. `last`: the final one, with the
  // cursor left below it for whatever the shell writes next.
  void Redraw(bool last = false);
  void EraseLiveDisplay();
  LiveDisplayTexts::Bar& BarOf(JobBar bar) {
    return bar == JobBar::kOverall ? texts_.overall : texts_.file;
  }

  std::FILE* out_;
  bool live_;
  bool abortRequested_ = false;
  LiveDisplayTexts texts_;
  bool dirty_ = false;
  int liveRows_ = 0;                  // rows of the live display now on screen, below the cursor
  std::int64_t nextSignalCheck_ = 0;  // monotonic milliseconds
  std::int64_t nextRedraw_ = 0;
};
