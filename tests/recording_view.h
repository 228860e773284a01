// A JobView that keeps what the job showed, for tests: the current text of every
// slot, every bottom-bar text in order, the bars and the buttons. `onPump` runs
// inside PumpEvents, where a test can press Abort as a user would.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "window/job_view.h"

class RecordingView : public JobView {
 public:
  struct Bar {
    std::int64_t minimum = 0, maximum = 0, position = 0;
  };

  void SetPanelText(PanelBar bar, int panel, const NativeString& text) override {
    (bar == PanelBar::kStatusBar1 ? statusBar1 : statusBar3).at(static_cast<size_t>(panel)) = text;
  }
  void SetSimpleText(TextBar bar, const NativeString& text) override {
    if (bar == TextBar::kStatusBar2) statusBar2 = text;
    if (bar == TextBar::kStatusBar4) statusBar4 = text;
    if (bar == TextBar::kInfobar) infobarHistory.push_back(text);
  }
  void SetBarMinimum(ProgressBar bar, std::int64_t value) override { BarOf(bar).minimum = value; }
  void SetBarMaximum(ProgressBar bar, std::int64_t value) override { BarOf(bar).maximum = value; }
  void SetBarPosition(ProgressBar bar, std::int64_t value) override {
    BarOf(bar).position = value;
  }
  void ShowProgressBar2() override { progressBar2Shown = true; }
  void SetButtonVisible(JobButton button, bool visible) override {
    (button == JobButton::kAbort ? abortVisible : okVisible) = visible;
  }
  int AbortButtonLeft() const override { return 16; }
  void SetOkButtonLeft(int left) override { okLeft = left; }
  void ShowAndRepaint() override { shown = true; }
  void PumpEvents() override {
    ++pumps;
    if (onPump) onPump();
  }

  NativeString Infobar() const { return infobarHistory.empty() ? NativeString() : infobarHistory.back(); }

  std::array<NativeString, 5> statusBar1, statusBar3;
  NativeString statusBar2, statusBar4;
  std::vector<NativeString> infobarHistory;
  Bar progressBar1, progressBar2;
  bool progressBar2Shown = false;
  bool abortVisible = false;
  bool okVisible = true;  // visible since the window was built
  int okLeft = 120;
  bool shown = false;
  long pumps = 0;
  std::function<void()> onPump;

 private:
  Bar& BarOf(ProgressBar bar) { return bar == ProgressBar::kProgressBar1 ? progressBar1 : progressBar2; }
};
