#include "window/middle_cut.h"

#include <vector>

namespace {

// The byte offsets where each UTF-8 character of `text` begins, and its end.
// A continuation byte never starts a character, so no cut falls inside one.
std::vector<std::size_t> CharacterStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Where the root's first component ends in `text` (just past the separator
// after it), for example after "/home/" or "C:\Users\": the start a reader
// recognises the destination by.
std::size_t FirstComponentEnd(std::string_view text) {
  std::size_t i = 0;
  // A drive ("C:") belongs to the root.
  if (text.size() >= 2 && text[1] == ':') i = 2;
  while (i < text.size() && IsSeparator(text[i])) ++i;
  while (i < text.size() && !IsSeparator(text[i])) ++i;
  while (i < text.size() && IsSeparator(text[i])) ++i;
  return i;
}

}  // namespace

std::string CutInMiddle(std::string_view text, int room, const TextWidth& widthOf) {
  if (widthOf(text) <= room) return std::string(text);
  const int ellipsisWidth = widthOf(kEllipsis);
  if (room < ellipsisWidth) return {};
  const std::vector<std::size_t> starts = CharacterStarts(text);
  const std::size_t characters = starts.size() - 1;
  auto joined = [&](std::size_t headChars, std::size_t tailChars) {
    std::string out(text.substr(0, starts[headChars]));
    out += kEllipsis;
    out += text.substr(starts[characters - tailChars]);
    return out;
  };
  auto fits = [&](std::size_t headChars, std::size_t tailChars) {
    return widthOf(joined(headChars, tailChars)) <= room;
  };
  // The start keeps the root's first component when that takes at most a
  // third of the room; the end gets the rest.
  std::size_t head = 0;
  const std::size_t firstEnd = FirstComponentEnd(text);
  std::size_t firstChars = 0;
  while (starts[firstChars] < firstEnd) ++firstChars;
  if (widthOf(text.substr(0, firstEnd)) <= room / 3) head = firstChars;
  // The longest end that fits beside that start (widths grow with length, so
  // a binary search finds it).
  std::size_t low = 0, high = characters - head;
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    if (fits(head, mid)) low = mid; else high = mid - 1;
  }
  std::size_t tail = low;
  // Begin the end at a separator when one lies within its first quarter, so
  // that it shows whole components.
  const std::size_t tailStart = characters - tail;
  for (std::size_t c = tailStart; c < characters && (c - tailStart) * 4 <= tail; ++c) {
    if (IsSeparator(text[starts[c]])) {
      tail = characters - c;
      break;
    }
  }
  // Whatever room the end left goes back to the start, in whole components.
  for (;;) {
    std::size_t next = head;
    while (next + tail < characters && !IsSeparator(text[starts[next]])) ++next;
    if (next + tail >= characters) break;
    ++next;  // the separator ends the component
    if (!fits(next, tail)) break;
    head = next;
  }
  return joined(head, tail);
}
