#include "window/wx/window_report.h"

#include <cstdio>
#include <cstdlib>

WindowReport::WindowReport() {
  const char* path = std::getenv("TERVIK_WINDOW_REPORT");
  if (path != nullptr) path_ = path;
}

void WindowReport::Write(const std::string& text) {
  if (path_.empty()) return;
  // Written aside and renamed, so that a reader never sees half a report.
  const std::string temporary = path_ + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return;
  std::fprintf(file, "seq=%lu\n%s", ++sequence_, text.c_str());
  if (std::fclose(file) == 0) std::rename(temporary.c_str(), path_.c_str());
}
