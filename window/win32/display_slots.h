// The texts and bar values the job writes into the window, kept until the window
// next paints. A status bar repaints itself at once on every new text, which
// would cost one paint per slot and file; here a run of changes between two
// paints costs one update per control, and an unchanged text none.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class Win32DisplaySlots {
 public:
  // `part` is a panel number, or SB_SIMPLEID for a status bar with a single text.
  void SetText(HWND bar, int part, const std::wstring& text);
  void SetMinimum(HWND bar, std::int64_t value);
  void SetMaximum(HWND bar, std::int64_t value);
  void SetPosition(HWND bar, std::int64_t value);
  // Hands every change since the last call to its control.
  void Flush();

 private:
  struct TextSlot {
    HWND bar;
    int part;
    std::wstring text;
    bool changed;
  };
  struct BarSlot {
    HWND bar;
    std::int64_t minimum, maximum, position;
    bool changed;
  };
  BarSlot& BarOf(HWND bar);

  std::vector<TextSlot> texts_;
  std::vector<BarSlot> bars_;
};
