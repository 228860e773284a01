// The rule every view uses to fit a path or a name into the room it has: a text
// wider than its room loses its middle, marked by "…", so that both the start
// of the root and the last components (the deepest directory and the name,
// which tell where the copy is) stay in sight. Only what is shown is cut; the
// texts the views keep, copy and print stay whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The mark of a cut, "…", in UTF-8: in the middle of a path, or at the end of
// a text that does not fit.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// How wide a piece of UTF-8 text is in the view's own unit: terminal columns
// or pixels of the strip's font.
using TextWidth = std::function<int(std::string_view)>;

// `text` (UTF-8) as it fits into `room` units: unchanged when it fits, else
// a start and an end joined by "…", cut only between whole characters. The
// end gets most of the room, starting at a separator ('/' or '\\') where one
// is near enough; the start keeps at least the root's first component where
// there is room for it. A room too small for "…" gives an empty text.
std::string CutInMiddle(std::string_view text, int room, const TextWidth& widthOf);
