// JobWindowRelay: lets the job run on a thread of its own while its view lives
// on another, the thread a window toolkit was started on. The job talks to the
// relay as to any view, and no call of it waits for the view. The relay keeps
// the latest of every text, bar and button and every message in order; the
// view's thread hands them to the real view every few milliseconds and passes
// the view's Abort back.
//
// So the copy need not wait for the window: starting the toolkit takes about a
// tenth of a second, during which the job already works, and the window shows
// where the job has got to once it appears. A view that comes up only after
// the job has ended still gets every message, in order.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "window/job_window.h"
#include "window/window_layout.h"

class JobWindowRelay : public JobWindow {
 public:
  // The job's side, safe from any thread.
  void Prepare() override;
  void ShowAndRepaint() override;
  void SetPanelText(PanelStrip strip, int panel, const std::string& text) override;
  void SetStripText(TextStrip strip, const std::string& text) override;
  void SetBarMinimum(JobBar bar, std::int64_t value) override;
  void SetBarMaximum(JobBar bar, std::int64_t value) override;
  void SetBarPosition(JobBar bar, std::int64_t value) override;
  void ShowFileBar() override;
  void SetButtonVisible(JobButton button, bool visible) override;
  void ShowUsage(const std::string& usage) override;
  void ShowFailureList(const std::vector<std::string>& lines) override;
  // Whether Abort was pressed in the view so far; costs one atomic read.
  bool ProcessEventsAndCheckAbort() override;
  // Marks the job's end for the view's thread and returns at once; that thread
  // then lets the view wait for the user.
  int FinishAndWait(bool hadErrors) override;
  // The tone's fallback: the display's bell belongs to the view's thread.
  void RingBell();

  // The view's side: serves `view` on the calling thread until the job has
  // ended and all it reported has been handed over, ringing `ringBell` (when
  // not null) wherever the job asked for the bell. Returns whether the job had
  // errors; the caller then lets the view wait as it would after any job.
  bool ServeUntilJobEnds(JobWindow& view, void (*ringBell)());

 private:
  // What the job asked for since the view's thread last took it. Texts, bars
  // and buttons keep only their latest value; messages keep every one.
  struct Requests {
    bool prepare = false;
    bool show = false;
    std::array<std::array<std::optional<std::string>, window_layout::kPanelCount>, 2>
        panelTexts;                                        // survey, copy counts
    std::array<std::optional<std::string>, 2> entryTexts;  // current entry, destination
    std::vector<std::string> messages;
    struct Bar {
      std::optional<std::int64_t> minimum, maximum, position;
    };
    std::array<Bar, 2> bars;  // overall, file
    bool showFileBar = false;
    std::array<std::optional<bool>, 2> buttonsVisible;  // Abort, OK
    std::optional<std::string> usage;
    std::optional<std::vector<std::string>> failureList;
    int bells = 0;
    bool jobEnded = false;
    bool hadErrors = false;
  };

  static void HandOver(const Requests& requests, JobWindow& view, void (*ringBell)());

  std::mutex mutex_;
  // Woken where the view's thread should not wait for its next round: the job's
  // end and the bell.
  std::condition_variable urgent_;
  Requests requests_;
  std::atomic<bool> abortRequested_{false};
};
