#include "window/terminal_view.h"

#include <signal.h>
#include <time.h>

#include <string>
#include <utility>

namespace {

// A coarse monotonic clock: read through the vDSO, no system call.
std::int64_t NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr std::int64_t kInterruptCheckMs = 2;
constexpr std::int64_t kRedrawMs = 100;

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

TerminalView::TerminalView(FileSystemPort& fs, std::vector<NativeString> arguments,
                           std::FILE* out, bool live)
    : job_(*this, fs, std::move(arguments)), out_(out), live_(live) {
  // Ctrl-C is held pending and taken in PumpEvents, where it can act as the
  // Abort button without a signal handler touching job state.
  const sigset_t set = InterruptSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

TerminalView::~TerminalView() {
  // A Ctrl-C that arrives once the job has ended asks nothing more of it: it is
  // taken here, so unblocking does not end a finished run with a signal status.
  const sigset_t set = InterruptSet();
  const timespec noWait{};
  while (sigtimedwait(&set, nullptr, &noWait) == SIGINT) {
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int TerminalView::Run() {
  job_.RunCopyJob();
  if (live_) {
    dirty_ = true;
    Redraw();
  }
  std::fflush(out_);
  return job_.itserror ? 1 : 0;
}

void TerminalView::TakeInterrupt() {
  const sigset_t set = InterruptSet();
  const timespec noWait{};
  if (sigtimedwait(&set, nullptr, &noWait) != SIGINT) return;
  job_.abortButtonClick();
  // A second Ctrl-C ends the program at once.
  signal(SIGINT, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void TerminalView::PumpEvents() {
  const std::int64_t now = NowMilliseconds();
  if (now >= nextInterruptCheck_) {
    nextInterruptCheck_ = now + kInterruptCheckMs;
    TakeInterrupt();
  }
  if (live_ && dirty_ && now >= nextRedraw_) {
    nextRedraw_ = now + kRedrawMs;
    Redraw();
  }
}

void TerminalView::SetPanelText(PanelBar bar, int panel, const NativeString& text) {
  if (panel < 0 || panel >= 5) return;
  (bar == PanelBar::kStatusBar1 ? survey_ : copy_)[panel] = text;
  dirty_ = true;
}

void TerminalView::SetSimpleText(TextBar bar, const NativeString& text) {
  switch (bar) {
    case TextBar::kStatusBar2:
      entryName_ = text;
      dirty_ = true;
      return;
    case TextBar::kStatusBar4:
      destinationDir_ = text;
      dirty_ = true;
      return;
    case TextBar::kInfobar:
      infobar_ = text;
      // Every bottom-bar text is one line of output, above the live display.
      EraseLiveLines();
      std::fprintf(out_, "%s\n", DisplayUtf8(text).c_str());
      if (live_) {
        dirty_ = true;
      } else {
        std::fflush(out_);
      }
      return;
  }
}

void TerminalView::SetBarMinimum(ProgressBar bar, std::int64_t value) {
  (bar == ProgressBar::kProgressBar1 ? overall_ : file_).minimum = value;
  dirty_ = true;
}

void TerminalView::SetBarMaximum(ProgressBar bar, std::int64_t value) {
  (bar == ProgressBar::kProgressBar1 ? overall_ : file_).maximum = value;
  dirty_ = true;
}

void TerminalView::SetBarPosition(ProgressBar bar, std::int64_t value) {
  (bar == ProgressBar::kProgressBar1 ? overall_ : file_).position = value;
  dirty_ = true;
}

void TerminalView::ShowProgressBar2() { fileBarShown_ = true; }

void TerminalView::SetButtonVisible(JobButton, bool) {}

void TerminalView::ShowAndRepaint() {
  if (!live_) return;
  dirty_ = true;
  Redraw();
}

std::string TerminalView::BarText(const Bar& bar, int width) const {
  const std::int64_t span = bar.maximum - bar.minimum;
  std::int64_t filled = 0;
  if (span > 0) {
    const std::int64_t done = bar.position - bar.minimum;
    filled = done <= 0 ? 0 : done >= span ? width : done * width / span;
  }
  std::string text(static_cast<size_t>(width) + 2, '.');
  text.front() = '[';
  text.back() = ']';
  text.replace(1, static_cast<size_t>(filled), static_cast<size_t>(filled), '#');
  return text;
}

void TerminalView::EraseLiveLines() {
  if (liveLines_ == 0) return;
  std::fprintf(out_, "\x1b[%dA\x1b[J", liveLines_);
  liveLines_ = 0;
}

void TerminalView::Redraw() {
  if (!dirty_) return;
  dirty_ = false;
  EraseLiveLines();
  const auto text = [](const NativeString& s) { return DisplayUtf8(s); };
  std::string lines;
  lines += "found   dirs " + text(survey_[0]) + "  files " + text(survey_[1]) + "  KB " +
           text(survey_[2]) + "\n";
  lines += "done    dirs " + text(copy_[0]) + "  files " + text(copy_[1]) + "  KB " +
           text(copy_[2]) + "  elapsed " + text(copy_[3]) + "  left " + text(copy_[4]) + "\n";
  lines += "total   " + BarText(overall_, 40) + "\n";
  lines += "file    " + (fileBarShown_ ? BarText(file_, 40) : std::string()) + "\n";
  lines += "entry   " + text(entryName_).substr(0, 100) + "\n";
  lines += "to      " + text(destinationDir_).substr(0, 100) + "\n";
  std::fputs(lines.c_str(), out_);
  std::fflush(out_);
  liveLines_ = 6;
}
