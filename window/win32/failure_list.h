// The whole failure list of a finished run, for the Win32 job window, whose
// message strip shows only what fits on one line: a tooltip on the strip with
// the first lines, and a double-click on the strip that opens every line in a
// window of its own, a read-only text that can be scrolled, selected and copied.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class Win32FailureList {
 public:
  // Lines in the tooltip, at most; the rest are counted.
  static constexpr std::size_t kTooltipLines = 15;
  // What a tooltip shows of its text, at most (the common controls' limit).
  static constexpr std::size_t kTooltipCharacters = 1023;

  Win32FailureList() = default;
  ~Win32FailureList();
  Win32FailureList(const Win32FailureList&) = delete;
  Win32FailureList& operator=(const Win32FailureList&) = delete;

  // Keeps `lines` (UTF-16, one failure each) and gives `strip`, a child of
  // `owner`, the tooltip. Called once, after the run.
  void Attach(HWND owner, HWND strip, const std::vector<std::wstring>& lines);
  // Whether `strip` is the one Attach was given a list for.
  bool IsListStrip(HWND strip) const { return strip_ != nullptr && strip == strip_; }
  // Opens the list's window, or brings it to the front when it is open.
  void Open();
  // The open list's window, or null.
  HWND window() const { return window_; }

  // The tooltip's text and the list window's text, as built from the lines.
  static std::wstring TooltipText(const std::vector<std::wstring>& lines);
  static std::wstring ListText(const std::vector<std::wstring>& lines);

 private:
  template <typename Object>
  friend LRESULT CALLBACK RouteToObject(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void UseFontForDpi(int dpi);

  HWND owner_ = nullptr;
  HWND strip_ = nullptr;
  HWND tooltip_ = nullptr;
  HFONT font_ = nullptr;  // the text's, at the list window's scale
  std::wstring tooltipText_;
  std::vector<std::wstring> lines_;
  HWND window_ = nullptr;  // the list's window while it is open
  HWND text_ = nullptr;
};
