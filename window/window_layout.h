// The job window's make-up, shared by the wxWidgets and the Win32 window: where
// each control sits and how often the window is updated. Places are pixels at a
// resolution of 96 dpi, for a window of the design size; anchored controls keep
// their distance to the named edges when the window is resized. A window on a display of
// another scale multiplies every place, size and font by ScaledToDpi.
#pragma once

namespace window_layout {

struct Place {
  int left, top, width, height;
  bool widens;      // anchored right as well as left: widens with the window
  bool movesDown;   // anchored to the bottom instead of the top
};

inline constexpr const char* kCaption = "tervik.2012: ostbrinko, 090417KT";
inline constexpr const char* kCaptionAsBuilt = "tervik ";

// The client area, the message strip at the bottom included.
inline constexpr int kClientWidth = 575;
inline constexpr int kClientHeight = 204;
// The outer size on the system the design was made on (its frame added).
inline constexpr int kOuterWidth = 585;
inline constexpr int kOuterHeight = 240;
// Where the window is first put; at most decides the monitor it is centred on.
inline constexpr int kInitialLeft = 376;
inline constexpr int kInitialTop = 429;

inline constexpr int kMessageStripHeight = 19;  // along the bottom, full width
inline constexpr int kPanelWidth = 100;         // every panel but the last, which runs to the end
inline constexpr int kPanelCount = 5;

// The controls, in creation order (which is their stacking order where two
// overlap: the copy-count strip over the survey strip, the destination strip
// over the current-entry strip).
inline constexpr Place kAbortButton{16, 132, 97, 45, false, true};
inline constexpr Place kOverallBar{16, 104, 541, 17, true, false};
inline constexpr Place kSurveyStrip{16, 13, 543, 19, true, false};
// Built beside Abort; moved onto Abort's place when the window is first shown.
inline constexpr Place kOkButton{120, 132, 97, 45, false, true};
inline constexpr Place kCurrentEntryStrip{16, 77, 543, 19, true, false};
inline constexpr Place kCopyCountsStrip{16, 29, 543, 19, true, false};
inline constexpr Place kDestinationStrip{16, 61, 543, 19, true, false};
inline constexpr Place kFileBar{240, 136, 317, 17, true, false};

// The font of every control: its character height in pixels at 96 dpi.
inline constexpr int kFontHeight = 11;
// The button glyphs' edge at 96 dpi; the art also has them at 144 and 192 dpi.
inline constexpr int kGlyphSize = 18;

// `pixels` at 96 dpi, at `dpi`, rounded to the nearest pixel.
constexpr int ScaledToDpi(int pixels, int dpi) {
  const int product = pixels * dpi;
  return product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96);
}

// Waiting events are looked at this often while the job runs; reading the
// clock is all the calls in between cost.
inline constexpr int kEventIntervalMs = 2;
// Texts and bars are handed to the controls this often: enough to follow, and
// painting much more often slowed a copy of many small files measurably.
inline constexpr int kRepaintIntervalMs = 100;

}  // namespace window_layout
