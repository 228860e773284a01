#include "window/terminal_view.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>

#include "window/middle_cut.h"
#include "window/terminal_columns.h"

namespace {

// A coarse monotonic clock: read through the vDSO, no system call.
std::int64_t NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr std::int64_t kSignalCheckMs = 2;
constexpr std::int64_t kRedrawMs = 100;

// Where nothing tells the terminal's width (no size set on a serial line).
constexpr int kAssumedColumns = 80;
// Every row begins with its label, padded to this width.
constexpr int kLabelColumns = 8;

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signalNumber : signals) sigaddset(&set, signalNumber);
  return set;
}

// For a signal that ends the program while the cursor waits at the top of the
// live display: the shell's prompt must come below the display, not over it.
// Rows below the cursor, or −1 when the cursor is not in a display.
volatile std::sig_atomic_t rowsBelowParkedCursor = -1;
volatile std::sig_atomic_t displayFd = -1;

extern "C" void LeaveDisplayAndEnd(int signalNumber) {
  const int rows = rowsBelowParkedCursor;
  if (rows >= 0 && displayFd >= 0) {
    // Only async-signal-safe calls: the escape is put together by hand.
    char text[24];
    std::size_t length = 0;
    if (rows > 0) {
      char digits[12];
      int count = 0;
      for (int left = rows; left > 0; left /= 10) {
        digits[count++] = static_cast<char>('0' + left % 10);
      }
      text[length++] = '\x1b';
      text[length++] = '[';
      while (count > 0) text[length++] = digits[--count];
      text[length++] = 'B';
    }
    text[length++] = '\r';
    text[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(displayFd, text, length);
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void LeaveDisplayOn(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = LeaveDisplayAndEnd;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// The terminal's size; 0 rows where it tells none.
struct TerminalSize {
  int columns = kAssumedColumns, rows = 0;
};

TerminalSize SizeOf(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return {};
  return {size.ws_col, size.ws_row};
}

std::string Padded(std::string_view label) {
  std::string text(label);
  text.resize(kLabelColumns, ' ');
  return text;
}

void TrimRight(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

// One strip of labelled counts: its fields on the label's row while they fit
// in `room` columns, then on rows of their own, in line with the first. Fields
// with nothing to show yet are left out.
void AddFieldRows(std::vector<std::string>& rows, std::string_view label,
                  std::initializer_list<std::pair<std::string_view, const std::string*>> fields,
                  int room) {
  std::string row = Padded(label);
  bool rowHasField = false;
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    const std::string field = std::string(name) + " " + ShowableUtf8(*value);
    if (rowHasField && ColumnsOf(row) + 2 + ColumnsOf(field) > room) {
      rows.push_back(CutAtEnd(row, room));
      row = std::string(kLabelColumns, ' ');
      rowHasField = false;
    }
    if (rowHasField) row += "  ";
    row += field;
    rowHasField = true;
  }
  TrimRight(row);
  rows.push_back(CutAtEnd(row, room));
}

std::string BarRow(std::string_view label, const LiveDisplayTexts::Bar& bar, int room) {
  const int cells = room - kLabelColumns - 2;
  if (cells < 1) return CutAtEnd(label, room);
  const std::int64_t span = bar.maximum - bar.minimum;
  std::int64_t filled = 0;
  if (span > 0) {
    const std::int64_t done = bar.position - bar.minimum;
    filled = done <= 0 ? 0 : done >= span ? cells : done * cells / span;
  }
  std::string row = Padded(label) + "[";
  row.append(static_cast<std::size_t>(filled), '#');
  row.append(static_cast<std::size_t>(cells - filled), '.');
  row += "]";
  return row;
}

std::string PathRow(std::string_view label, const std::string& path, int room) {
  std::string row =
      Padded(label) + CutInMiddle(ShowableUtf8(path), room - kLabelColumns, ColumnsOf);
  TrimRight(row);
  return CutAtEnd(row, room);
}

}  // namespace

std::vector<std::string> LiveDisplayRows(const LiveDisplayTexts& texts, int columns) {
  // A row as wide as the terminal would leave the cursor waiting to wrap,
  // which terminals treat differently; one column less keeps every row one row.
  const int room = columns - 1;
  std::vector<std::string> rows;
  AddFieldRows(rows, "found",
               {{"dirs", &texts.survey[0]}, {"files", &texts.survey[1]}, {"KB", &texts.survey[2]}},
               room);
  AddFieldRows(rows, "done",
               {{"dirs", &texts.copyCounts[0]},
                {"files", &texts.copyCounts[1]},
                {"KB", &texts.copyCounts[2]},
                {"elapsed", &texts.copyCounts[3]},
                {"left", &texts.copyCounts[4]}},
               room);
  rows.push_back(BarRow("total", texts.overall, room));
  rows.push_back(texts.fileBarShown ? BarRow("file", texts.file, room) : CutAtEnd("file", room));
  rows.push_back(PathRow("entry", texts.entryName, room));
  rows.push_back(PathRow("to", texts.destinationDirectory, room));
  return rows;
}

TerminalView::TerminalView(std::FILE* out, bool live) : out_(out), live_(live) {
  // Ctrl-C is held pending and taken in ProcessEventsAndCheckAbort, where it can act as the
  // Abort button without a signal handler touching job state; so is the
  // terminal's note that its size changed.
  const sigset_t set = live_ ? SignalSet({SIGINT, SIGWINCH}) : SignalSet({SIGINT});
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (live_) {
    displayFd = fileno(out_);
    struct sigaction previous {};
    sigaction(SIGTERM, nullptr, &previous);
    if (previous.sa_handler == SIG_DFL) LeaveDisplayOn(SIGTERM);
  }
}

TerminalView::~TerminalView() {
  if (live_ && liveRows_ > 0) {
    // Ended without its final display: the cursor goes below the rows shown.
    if (liveRows_ > 1) std::fprintf(out_, "\x1b[%dB", liveRows_ - 1);
    std::fputs("\r\n", out_);
    std::fflush(out_);
    liveRows_ = 0;
  }
  rowsBelowParkedCursor = -1;
  // A Ctrl-C that arrives once the job has ended asks nothing more of it: it is
  // taken here, so unblocking does not end a finished run with a signal status.
  const sigset_t set = live_ ? SignalSet({SIGINT, SIGWINCH}) : SignalSet({SIGINT});
  const timespec noWait{};
  while (sigtimedwait(&set, nullptr, &noWait) > 0) {
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  if (live_) {
    struct sigaction current {};
    sigaction(SIGTERM, nullptr, &current);
    if (current.sa_handler == LeaveDisplayAndEnd) signal(SIGTERM, SIG_DFL);
  }
}

int TerminalView::FinishAndWait(bool hadErrors) {
  if (live_) {
    dirty_ = true;
    Redraw(true);
  }
  std::fflush(out_);
  return hadErrors ? 1 : 0;
}

void TerminalView::TakeSignals() {
  const sigset_t set = abortRequested_ ? SignalSet({SIGWINCH}) : SignalSet({SIGINT, SIGWINCH});
  const timespec noWait{};
  for (;;) {
    const int taken = sigtimedwait(&set, nullptr, &noWait);
    if (taken == SIGWINCH) {
      // Redrawn at the new width; the width itself is read at every redraw.
      dirty_ = true;
    } else if (taken == SIGINT) {
      abortRequested_ = true;
      // A second Ctrl-C ends the program at once.
      if (live_) {
        LeaveDisplayOn(SIGINT);
      } else {
        signal(SIGINT, SIG_DFL);
      }
      const sigset_t interrupt = SignalSet({SIGINT});
      sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
      return;
    } else {
      return;
    }
  }
}

bool TerminalView::ProcessEventsAndCheckAbort() {
  const std::int64_t now = NowMilliseconds();
  if (now >= nextSignalCheck_) {
    nextSignalCheck_ = now + kSignalCheckMs;
    TakeSignals();
  }
  if (live_ && dirty_ && now >= nextRedraw_) {
    nextRedraw_ = now + kRedrawMs;
    Redraw();
  }
  return abortRequested_;
}

void TerminalView::SetPanelText(PanelStrip strip, int panel, const std::string& text) {
  if (panel < 0 || panel >= 5) return;
  (strip == PanelStrip::kSurvey ? texts_.survey : texts_.copyCounts)[panel] = text;
  dirty_ = true;
}

void TerminalView::SetStripText(TextStrip strip, const std::string& text) {
  switch (strip) {
    case TextStrip::kCurrentEntry:
      texts_.entryName = text;
      dirty_ = true;
      return;
    case TextStrip::kDestinationDirectory:
      texts_.destinationDirectory = text;
      dirty_ = true;
      return;
    case TextStrip::kMessages:
      // Every message is one line of output, above the live display, and
      // whole: the terminal wraps it, and it stays as it was printed.
      EraseLiveDisplay();
      std::fprintf(out_, "%s\n", text.c_str());
      if (live_) {
        dirty_ = true;
      } else {
        std::fflush(out_);
      }
      return;
  }
}

void TerminalView::SetBarMinimum(JobBar bar, std::int64_t value) {
  BarOf(bar).minimum = value;
  dirty_ = true;
}

void TerminalView::SetBarMaximum(JobBar bar, std::int64_t value) {
  BarOf(bar).maximum = value;
  dirty_ = true;
}

void TerminalView::SetBarPosition(JobBar bar, std::int64_t value) {
  BarOf(bar).position = value;
  dirty_ = true;
}

void TerminalView::ShowFileBar() { texts_.fileBarShown = true; }

void TerminalView::ShowUsage(const std::string& usage) {
  std::fprintf(stderr, "%s\n", usage.c_str());
}

void TerminalView::ShowAndRepaint() {
  if (!live_) return;
  dirty_ = true;
  Redraw();
}

void TerminalView::EraseLiveDisplay() {
  if (liveRows_ == 0) return;
  // The cursor waits at the start of the display's first row. That row is
  // cleared on its own, and the rest from the row beneath it: a terminal may
  // take a clearing from the screen's top-left corner for a clear screen and
  // keep the old display in its scrollback (tmux does).
  std::fputs("\r\x1b[2K", out_);
  if (liveRows_ > 1) std::fputs("\0337\033[B\033[J\0338", out_);
  liveRows_ = 0;
  rowsBelowParkedCursor = -1;
}

void TerminalView::Redraw(bool last) {
  if (!dirty_) return;
  dirty_ = false;
  const TerminalSize size = SizeOf(out_);
  std::vector<std::string> rows = LiveDisplayRows(texts_, size.columns);
  // The cursor must be able to climb back to the first row.
  if (size.rows > 0 && rows.size() > static_cast<std::size_t>(size.rows)) rows.resize(size.rows);
  // Written over the last display row by row, and whatever is left below the
  // new last row cleared with it: one frame, no blank moment between two
  // displays. Each row is cleared whole before it is written, which also tells
  // a terminal that had rewrapped it that it no longer continues the row above
  // (tmux would otherwise join the two again when widened).
  std::string frame = liveRows_ > 0 ? "\r" : "";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    frame += "\x1b[2K";
    frame += rows[i];
    frame += i + 1 < rows.size() ? "\n" : "\x1b[J";
  }
  if (last) {
    frame += "\n";
  } else if (rows.size() > 1) {
    frame += "\r\x1b[" + std::to_string(rows.size() - 1) + "A";
  } else {
    frame += "\r";
  }
  rowsBelowParkedCursor = 0;
  std::fputs(frame.c_str(), out_);
  std::fflush(out_);
  liveRows_ = last ? 0 : static_cast<int>(rows.size());
  rowsBelowParkedCursor = last ? -1 : liveRows_ - 1;
}
