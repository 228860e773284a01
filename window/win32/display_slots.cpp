/*
 * Holds the latest text and bar values per control; the setters only compare and mark, and Flush
 * sends what is marked. Slots are made on a control's first use and never removed, so each bar
 * must exist as long as Flush may run.
 */
#include "window/win32/display_slots.h"

#include <algorithm>
#include <climits>

#include "window/win32/controls.h"

namespace {

// The control takes 32-bit values: 3,000,000,000 becomes 2,147,483,647 instead of wrapping to a
// negative number.
int ClampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

void Win32DisplaySlots::SetText(HWND bar, int part, const std::wstring& text) {
  for (TextSlot& slot : texts_) {
    if (slot.bar == bar && slot.part == part) {
      if (slot.text != text) {
        slot.text = text;
        slot.changed = true;
      }
      return;
    }
  }
  texts_.push_back({bar, part, text, true});
}

// The reference holds only until the next new bar, since push_back may move the slots.
Win32DisplaySlots::BarSlot& Win32DisplaySlots::BarOf(HWND bar) {
  for (BarSlot& slot : bars_) {
    if (slot.bar == bar) return slot;
  }
  // A new progress bar's own range and position.
  bars_.push_back({bar, 0, 100, 0, false});
  return bars_.back();
}

void Win32DisplaySlots::SetMinimum(HWND bar, std::int64_t value) {
  BarSlot& slot = BarOf(bar);
  // An earlier unsent change stays marked even when the same value comes again.
  slot.changed = slot.changed || slot.minimum != value;
  slot.minimum = value;
}

void Win32DisplaySlots::SetMaximum(HWND bar, std::int64_t value) {
  BarSlot& slot = BarOf(bar);
  slot.changed = slot.changed || slot.maximum != value;
  slot.maximum = value;
}

void Win32DisplaySlots::SetPosition(HWND bar, std::int64_t value) {
  BarSlot& slot = BarOf(bar);
  slot.changed = slot.changed || slot.position != value;
  slot.position = value;
}

void Win32DisplaySlots::Flush() {
  for (TextSlot& slot : texts_) {
    if (!slot.changed) continue;
    slot.changed = false;
    if (slot.part == SB_SIMPLEID) {
      SetSimpleText(slot.bar, slot.text);
    } else {
      SetPanelText(slot.bar, slot.part, slot.text);
    }
  }
  for (BarSlot& slot : bars_) {
    if (!slot.changed) continue;
    slot.changed = false;
    // Range first: the control limits a position to its current range.
    SendMessageW(slot.bar, PBM_SETRANGE32, static_cast<WPARAM>(ClampToInt(slot.minimum)),
                 static_cast<LPARAM>(ClampToInt(slot.maximum)));
    SendMessageW(slot.bar, PBM_SETPOS, static_cast<WPARAM>(ClampToInt(slot.position)), 0);
  }
}
