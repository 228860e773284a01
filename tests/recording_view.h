// A JobWindow that keeps what the job showed through the shared display, for
// tests: the current text of every strip, every message in order, the bars and
// the buttons. `onEvents` runs inside ProcessEventsAndCheckAbort, where a test
// can press Abort (set abortRequested) as a user would.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/native_text.h"
#include "window/job_window.h"

class RecordingView : public JobWindow {
 public:
  struct Bar {
    std::int64_t minimum = 0, maximum = 0, position = 0;
  };

  void ShowAndRepaint() override {
    shown = true;
    okLeft = 16;  // the OK button takes the Abort button's place
  }
  void SetPanelText(PanelStrip strip, int panel, const std::string& text) override {
    (strip == PanelStrip::kSurvey ? surveyStrip : copyCountsStrip).at(static_cast<size_t>(panel)) =
        NativeFromUtf8(text);
  }
  void SetStripText(TextStrip strip, const std::string& text) override {
    if (strip == TextStrip::kCurrentEntry) currentEntryStrip = NativeFromUtf8(text);
    if (strip == TextStrip::kDestinationDirectory) destinationStrip = NativeFromUtf8(text);
    if (strip == TextStrip::kMessages) messages.push_back(NativeFromUtf8(text));
  }
  void SetBarMinimum(JobBar bar, std::int64_t value) override { BarOf(bar).minimum = value; }
  void SetBarMaximum(JobBar bar, std::int64_t value) override { BarOf(bar).maximum = value; }
  void SetBarPosition(JobBar bar, std::int64_t value) override { BarOf(bar).position = value; }
  void ShowFileBar() override { fileBarShown = true; }
  void SetButtonVisible(JobButton button, bool visible) override {
    (button == JobButton::kAbort ? abortVisible : okVisible) = visible;
  }
  bool ProcessEventsAndCheckAbort() override {
    ++eventChecks;
    if (onEvents) onEvents();
    return abortRequested;
  }
  void ShowFailureList(const std::vector<std::string>& lines) override { failureList = lines; }
  int FinishAndWait(bool hadErrors) override { return hadErrors ? 1 : 0; }

  // The message strip's text now.
  NativeString Message() const { return messages.empty() ? NativeString() : messages.back(); }

  std::array<NativeString, 5> surveyStrip, copyCountsStrip;
  NativeString currentEntryStrip, destinationStrip;
  std::vector<NativeString> messages;
  std::vector<std::string> failureList;  // UTF-8, as a window shows it
  Bar overallBar, fileBar;
  bool fileBarShown = false;
  bool abortVisible = false;
  bool okVisible = true;  // visible since the window was built
  int okLeft = 120;
  bool shown = false;
  bool abortRequested = false;
  long eventChecks = 0;
  std::function<void()> onEvents;

 private:
  Bar& BarOf(JobBar bar) { return bar == JobBar::kOverall ? overallBar : fileBar; }
};
