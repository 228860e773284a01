// The whole failure list of a finished run, for the Win32 job window, whose
// message strip shows only what fits on one line: a tooltip on the strip with
// the first lines, and a double-click on the strip that opens every line in a
// window of its own.
//
// In that window each failure is one item of a list, wrapped onto as many rows
// as it needs (the rows after its first indented), so that the name at the end
// of a long path and the reason after it are read without scrolling sideways.
// The window opens centred on the job window and sized to the list, within the
// work area. Ctrl+A and Ctrl+C, or the Copy all button, copy the lines whole,
// one a line, as the job wrote them.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class Win32FailureList {
 public:
  // Lines in the tooltip, at most; the rest are counted.
  static constexpr std::size_t kTooltipLines = 15;
  // What a tooltip shows of its text, at most (the common controls' limit).
  static constexpr std::size_t kTooltipCharacters = 1023;

  // How high `text` is as the tooltip draws it, in pixels.
  using TextHeight = std::function<int(const std::wstring&)>;
  // How many of the leading characters of `text` fit into `width` pixels.
  using FittingCount = std::function<std::size_t(std::wstring_view text, int width)>;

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

  // The tooltip's text: the first lines, as many whole ones as kTooltipLines,
  // kTooltipCharacters and (where `heightOf` is given) `roomHeight` pixels
  // allow, then the count of all when some are left out, and the hint.
  static std::wstring TooltipText(const std::vector<std::wstring>& lines,
                                  const TextHeight& heightOf = {}, int roomHeight = 0);
  // The list as it is copied: every line whole, each ended by CR LF.
  static std::wstring ListText(const std::vector<std::wstring>& lines);
  // Where each row of `line` begins when it is wrapped at `width` pixels, the
  // rows after the first `indent` pixels narrower. A row ends after a
  // separator or a blank where one lies in its second half, else where the
  // width ends; every row holds at least one character, and never half of one.
  static std::vector<std::size_t> RowStarts(std::wstring_view line, int width, int indent,
                                            const FittingCount& fitting);

 private:
  // A line as the list shows it: whole, or cut in its middle where even its
  // rows would make an item too high; and where its rows begin.
  struct ShownLine {
    std::wstring text;
    std::vector<std::size_t> rowStarts;
  };

  template <typename Object>
  friend LRESULT CALLBACK RouteToObject(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  friend LRESULT CALLBACK ListKeys(HWND list, UINT message, WPARAM wParam, LPARAM lParam,
                                   UINT_PTR id, DWORD_PTR object);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void UseFontForDpi(int dpi);
  // The window's client size for the list at `dpi`, within `work`.
  SIZE ContentSize(int dpi, const RECT& work);
  // Every line wrapped anew for the list's text width, and the items' heights.
  void Rewrap();
  void LayOut();
  void DrawItem(const DRAWITEMSTRUCT& item);
  int ItemHeight(const ShownLine& shown) const;
  void CopyToClipboard(const std::wstring& text);
  // The selected lines, or every one when none is selected.
  std::wstring SelectedText() const;

  HWND owner_ = nullptr;
  HWND strip_ = nullptr;
  HWND tooltip_ = nullptr;
  HFONT font_ = nullptr;  // the text's, at the list window's scale
  int dpi_ = USER_DEFAULT_SCREEN_DPI;
  std::wstring tooltipText_;
  std::vector<std::wstring> lines_;
  std::vector<ShownLine> shown_;
  int rowHeight_ = 0;
  HWND window_ = nullptr;  // the list's window while it is open
  HWND list_ = nullptr;
  HWND copyButton_ = nullptr;
  HWND closeButton_ = nullptr;
};
