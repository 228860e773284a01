// WindowReport: a test hook. When the environment variable TERVIK_WINDOW_REPORT
// names a file, the window writes there what its controls show whenever that
// changes (texts, bars, buttons, geometry, shown or hidden), one "key=value" per
// line, so that a test driving the real window from outside can read it. Each
// write replaces the whole file at once. Without the variable nothing is written.
#pragma once

#include <string>

class WindowReport {
 public:
  WindowReport();
  bool Enabled() const { return !path_.empty(); }
  // Replaces the report with `text`, prefixed by a running number "seq=N".
  void Write(const std::string& text);

 private:
  std::string path_;
  unsigned long sequence_ = 0;
};
