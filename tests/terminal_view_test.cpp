// The terminal view's columns and rows: how wide a text is on a terminal, how it
// is cut to fit, and the live display's rows at every width. The view on a
// real terminal, resized while it runs, is tested by terminal_view_tmux.py.
#include "window/terminal_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/terminal_columns.h"

namespace {

bool IsShowable(const std::string& text) { return ShowableUtf8(text) == text; }

TEST(TerminalColumns, CountsColumnsAsATerminalDrawsThem) {
  const struct {
    std::string text;
    int columns;
  } cases[] = {
      {"", 0},
      {"name.txt", 8},
      {"αρχείο", 6},
      // A decomposed accent is drawn over the letter before it.
      {"ε\u0301", 1},
      {"a\u200Bb", 2},  // a zero-width space between
      {"日本語", 6},
      {"한국", 4},
      {"\xEF\xBD\xB1", 1},      // half-width katakana
      {"\xF0\x9F\x99\x82", 2},  // an emoji
      // A byte that starts no character counts as the U+FFFD shown for it.
      {"\xCE", 1},
      {"ab\xCE", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnsOf(c.text), c.columns) << c.text;
}

TEST(TerminalColumns, CutsAtTheEndBetweenWholeCharacters) {
  const struct {
    std::string text;
    int columns;
    std::string shown;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"abcdefghijkl", 10, "abcdefghi…"},
      {"αβγδεζηθικλμ", 5, "αβγδ…"},
      // A wide character that would overflow by one column waits for the next row.
      {"日本語の名前", 6, "日本…"},
      // The accent stays with its letter.
      {"ae\u0301bcd", 3, "ae\u0301…"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = CutAtEnd(c.text, c.columns);
    EXPECT_EQ(shown, c.shown) << c.text << " in " << c.columns;
    EXPECT_LE(ColumnsOf(shown), c.columns);
    EXPECT_TRUE(IsShowable(shown));
  }
}

TEST(TerminalColumns, NothingUnreadableOrMovingTheCursorIsShown) {
  EXPECT_EQ(ShowableUtf8("αβγ/日本"), "αβγ/日本");
  EXPECT_EQ(ShowableUtf8("\xCE"), "\xEF\xBF\xBD");
  EXPECT_EQ(ShowableUtf8("a\x1b[2Jb"), "a\xEF\xBF\xBD[2Jb");
  EXPECT_EQ(ShowableUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // an overlong '/'
}

// A destination about 300 characters deep, in Greek, with a wide and an
// accented component, ending in the directory that tells where the copy is.
std::string LongGreekPath() {
  std::string path = "/home/ανδρέας";
  while (ColumnsOf(path) < 260) path += "/φάκελος-αρχείων";
  path += "/日本語のフォルダ/κατάλογος-ε\u0301/τελευταίος-φάκελος";
  return path;
}

LiveDisplayTexts BusyDisplay() {
  LiveDisplayTexts texts;
  texts.survey = {"123456", "7654321", "987654321098", "", ""};
  texts.copyCounts = {"123456", "7654321", "987654321098", "  1:23:45", "  0:12: 3"};
  texts.entryName = "πολύ-μεγάλο-όνομα-αρχείου-με-ελληνικά-γράμματα-και-ακόμα-περισσότερα.tar";
  texts.destinationDirectory = LongGreekPath();
  texts.overall = {0, 1000, 500};
  texts.file = {0, 10, 10};
  texts.fileBarShown = true;
  return texts;
}

TEST(LiveDisplay, EveryRowFitsEveryWidthAndTheEndsOfNamesShow) {
  const LiveDisplayTexts texts = BusyDisplay();
  for (int columns = 1; columns <= 220; ++columns) {
    const std::vector<std::string> rows = LiveDisplayRows(texts, columns);
    std::string all;
    for (const std::string& row : rows) {
      EXPECT_LE(ColumnsOf(row), columns - 1) << columns << ": " << row;
      EXPECT_TRUE(IsShowable(row)) << columns << ": " << row;
      all += row + "\n";
    }
    if (columns < 30) continue;
    // Fields that do not fit beside the others move to a row of their own,
    // never out of sight.
    for (const char* field : {"dirs 123456", "files 7654321", "KB 987654321098",
                              "elapsed   1:23:45", "left   0:12: 3"}) {
      EXPECT_NE(all.find(field), std::string::npos) << columns << ": " << field << "\n" << all;
    }
    if (columns < 40) continue;
    const std::string& entryRow = rows[rows.size() - 2];
    const std::string& destinationRow = rows.back();
    EXPECT_EQ(entryRow.rfind("entry   ", 0), 0u) << entryRow;
    EXPECT_EQ(destinationRow.rfind("to      /home/", 0), 0u) << destinationRow;
    EXPECT_TRUE(entryRow.ends_with("περισσότερα.tar")) << columns << ": " << entryRow;
    EXPECT_TRUE(destinationRow.ends_with("/τελευταίος-φάκελος"))
        << columns << ": " << destinationRow;
  }
}

TEST(LiveDisplay, ShortTextsShowWholeAndBarsFillTheirRoom) {
  LiveDisplayTexts texts;
  texts.survey = {"3", "10", "42", "", ""};
  texts.copyCounts = {"1", "4", "12", "  0: 0: 2", ""};
  texts.entryName = "notes.txt";
  texts.destinationDirectory = "/backup/home";
  texts.overall = {0, 40, 10};
  const std::vector<std::string> rows = LiveDisplayRows(texts, 60);
  const std::vector<std::string> expected = {
      "found   dirs 3  files 10  KB 42",
      "done    dirs 1  files 4  KB 12  elapsed   0: 0: 2",
      "total   [" + std::string(12, '#') + std::string(37, '.') + "]",  // 10 of 40 in 49 cells
      "file",
      "entry   notes.txt",
      "to      /backup/home",
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
