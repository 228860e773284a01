// JobWindow: what every view of a copy job offers, the wxWidgets window, the
// Win32 window and the terminal view alike. The texts, bars and buttons are the
// window's controls; JobDisplay (job_display.h) decides what they show, so each
// view only puts it on the screen. Texts arrive as UTF-8 display text, already
// made safe to show (see DisplayUtf8).
//
// The app drives a view in this order: Prepare, then the job (which reaches the
// view only through JobDisplay), then FinishAndWait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The two strips of five panels.
enum class PanelStrip {
  kSurvey,      // directories, files and KB found by the survey
  kCopyCounts,  // directories, files and KB done; elapsed and remaining time
};

// The strips with a single text.
enum class TextStrip {
  kCurrentEntry,          // name of the listing entry being looked at
  kDestinationDirectory,  // destination directory being made sure of
  kMessages,              // the latest "fel: " line, then the outcome or the error list
};

enum class JobBar {
  kOverall,  // KB of the whole run
  kFile,     // bytes of the current file
};

enum class JobButton { kAbort, kOk };

class JobWindow {
 public:
  virtual ~JobWindow() = default;

  // Before the job: the caption and the window's size and limits.
  virtual void Prepare() {}
  // False for a view that shows only the messages (the terminal writing to a
  // file or a pipe): it is then told nothing else, which spares formatting
  // counts and names for every entry of a large tree.
  virtual bool ShowsProgress() const { return true; }
  // Shows the window and paints it at once, with the OK button in the Abort
  // button's place: only one of the two is ever seen.
  virtual void ShowAndRepaint() = 0;

  virtual void SetPanelText(PanelStrip strip, int panel, const std::string& text) = 0;
  virtual void SetStripText(TextStrip strip, const std::string& text) = 0;
  virtual void SetBarMinimum(JobBar bar, std::int64_t value) = 0;
  virtual void SetBarMaximum(JobBar bar, std::int64_t value) = 0;
  virtual void SetBarPosition(JobBar bar, std::int64_t value) = 0;
  // The file bar is hidden until the first file; called for every file.
  virtual void ShowFileBar() = 0;
  // A view without buttons (the terminal) has nothing to show or hide.
  virtual void SetButtonVisible(JobButton button, bool visible) {
    (void)button;
    (void)visible;
  }

  // The arguments were refused: how to start the program, shown where nothing
  // else is shown in that state (the current-entry strip, unless the view has a
  // better place).
  virtual void ShowUsage(const std::string& usage) {
    SetStripText(TextStrip::kCurrentEntry, usage);
  }
  // After a run with failures: every "fel: " line, one per failure, for a view
  // whose message strip cannot show a long list whole. The strip keeps its text.
  virtual void ShowFailureList(const std::vector<std::string>& lines) { (void)lines; }

  // Processes every waiting event and returns whether the user has asked to
  // abort (the Abort button, or Ctrl-C in the terminal) at any time so far.
  // Called very often: it must cost next to nothing when nothing is waiting.
  virtual bool ProcessEventsAndCheckAbort() = 0;

  // After the job: a clean run (`hadErrors` false) ends at once; otherwise the
  // view waits until the user closes it. Returns the exit status, 0 or 1.
  virtual int FinishAndWait(bool hadErrors) = 0;
};
