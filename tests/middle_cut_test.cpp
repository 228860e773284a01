/*
 * Checks CutInMiddle, which shortens a path to a given room and marks the gap with an ellipsis.
 * One test compares exact results, the other checks rules that must hold for a long Greek path at
 * several widths. The caller passes in the measure of width, here CharacterCount, so the expected
 * strings can be counted by hand.
 */
#include "window/middle_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One unit for every character, as a terminal counts most of them.
int CharacterCount(std::string_view text) {
  int count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts characters: the
  // ellipsis is three bytes, E2 80 A6, and adds 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool IsValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

struct CutCase {
  std::string text;
  int room;
  std::string shown;
};

TEST(MiddleCut, KeepsTheRootsStartAndTheLastComponents) {
  // The second path shows in 38 of its 40 units; keeping /projects too would take 9 more.
  const CutCase cases[] = {
      {"/home/anna/short.txt", 40, "/home/anna/short.txt"},
      {"/home/anna/Documents/projects/2026/reports/final/summary.pdf", 40,
       "/home/…/2026/reports/final/summary.pdf"},
      {"C:\\Users\\anna\\Documents\\projects\\2026\\summary.pdf", 30,
       "C:\\Users\\…\\2026\\summary.pdf"},
      // Too little room for the first component: the end takes it all.
      {"/verylongrootdirectoryname/a/b/c/name.txt", 16, "…/a/b/c/name.txt"},
      {"/x/y", 0, ""},
  };
  for (const CutCase& c : cases) {
    const std::string shown = CutInMiddle(c.text, c.room, CharacterCount);
    EXPECT_EQ(shown, c.shown) << c.text << " in " << c.room;
    EXPECT_LE(CharacterCount(shown), c.room) << c.text;
  }
}

TEST(MiddleCut, NeverCutsInsideACharacter) {
  std::string greek = "/αβγ/";
  for (int i = 0; i < 100; ++i) greek += "δέντρο/";
  greek += "τελικό.txt";
  for (int room : {1, 7, 20, 33, 60}) {
    const std::string shown = CutInMiddle(greek, room, CharacterCount);
    EXPECT_TRUE(IsValidUtf8(shown)) << room;
    EXPECT_LE(CharacterCount(shown), room);
    // The last name is 10 characters long, so it cannot be whole in a room of 1 or 7.
    if (room >= 20) {
      EXPECT_NE(shown.find("τελικό.txt"), std::string::npos) << shown;
    }
  }
}

}  // namespace
