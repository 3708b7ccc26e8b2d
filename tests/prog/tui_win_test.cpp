// The window toolkit on a pseudo-terminal: stacking and visibility, what
// reaches the terminal, the text calls and their escapes, keys, and the
// three dialogs (message box, edit field, pick list).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "prog/tui_box.h"
#include "prog/tui_edit.h"
#include "prog/tui_list.h"
#include "prog/tui_win.h"
#include "tests/support/main_texts.h"
#include "tests/support/pty.h"

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Members are built in declaration order before SetUp, so the texts, the terminal settings and the
// pseudo-terminal are there when tui_terminal_init runs. They go away in reverse order, after
// TearDown has shut the terminal down.
class TuiWin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(tui_terminal_init());
    // These globals outlive a test, so each test sets them again. With graphics off the scroll bar
    // can be checked as plain '*' and ':'.
    g_win_graphics = false;
    g_win_fg = 7;
    g_win_bg = 1;
    tui_windows_init();
    // Start-up output is thrown away, so the first take() in a test returns only what that test
    // caused.
    pty_.take();
  }
  void TearDown() override {
    // Tests may leave windows open. They must go while the terminal is still up, and before the
    // next test counts on an empty stack.
    tui_win_close_all();
    tui_terminal_shutdown();
  }
  // Reads the window's own cells, not the bytes sent to the terminal. Rows and columns count from
  // 1 at the window's corner even while a view rectangle is set, whereas tui_win_goto counts from
  // the view.
  std::string row_text(TuiWindow* w, int row, int col, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(char(tui_win_cell(w, row, col + i).ch));
    return s;
  }
  MainTexts texts_;
  TermEnv env_{"xterm"};
  PtyTerminal pty_{25, 80};
};

TEST_F(TuiWin, ACoveredWindowWritesNothingAndIsDrawnWhenRaised) {
  TuiWindow* a = tui_win_open(5, 10, 10, 40, 0, 0, 3);
  // The four numbers are top, left, bottom and right, so this window fills the 25 by 80 screen and
  // hides the first one completely.
  TuiWindow* b = tui_win_open(1, 1, 25, 80, 0, TUI_OPEN_TOP, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->flags & TUI_WIN_COVERED);
  pty_.take();
  tui_win_goto(a, 2, 2);
  // The text is stored in the cells although nothing is sent. The later raise has to bring it out
  // without a second put.
  tui_win_put_text(a, "hidden words", 0);
  tui_win_refresh(a);
  EXPECT_EQ(pty_.take(), "") << "no byte for a window nobody sees";
  tui_win_raise(a);
  EXPECT_FALSE(a->flags & TUI_WIN_COVERED);
  EXPECT_NE(pty_.take().find("hidden words"), std::string::npos);
  // Closing the top window draws what it covered.
  tui_win_raise(b);
  // The first window is hidden again by now. Dropping the output up to here means that the words
  // found next can only come from the close.
  pty_.take();
  tui_win_close(b);
  EXPECT_NE(pty_.take().find("hidden words"), std::string::npos);
}

TEST_F(TuiWin, RefreshWritesOnlyWhatChanged) {
  TuiWindow* a = tui_win_open(3, 3, 8, 60, 0, TUI_OPEN_TOP, 1);
  tui_win_goto(a, 2, 2);
  tui_win_put_text(a, "same text", 0);
  tui_win_refresh(a);
  { std::string o = pty_.take(); EXPECT_NE(o.find("same text"), std::string::npos) << o; }
  // The same text goes to the same cells, so the second refresh must send nothing at all, not even
  // a cursor movement.
  tui_win_goto(a, 2, 2);
  tui_win_put_text(a, "same text", 0);
  tui_win_refresh(a);
  EXPECT_EQ(pty_.take(), "") << "the screen shows it already";
}

TEST_F(TuiWin, PlacementByGroup) {
  TuiWindow* d = tui_desktop();
  TuiWindow* top = tui_win_open(2, 1, 18, 80, 0, TUI_OPEN_TOP, 5);
  TuiWindow* same = tui_win_open(4, 4, 10, 40, 0, 0, 5);
  TuiWindow* other = tui_win_open(6, 6, 12, 50, 0, 0, 7);
  EXPECT_EQ(g_win_top, top);
  EXPECT_EQ(top->next, same) << "a window of the top window's group goes right below it";
  EXPECT_EQ(other->next, d) << "a window of another group goes right above the desktop";
  // Raising a window of another group brings its group up first.
  TuiWindow* other2 = tui_win_open(7, 7, 9, 30, 0, 0, 7);
  tui_win_raise(other);
  EXPECT_EQ(g_win_top, other);
  EXPECT_TRUE(tui_top_group_is(7));
  bool found = false;
  // The walk follows next downwards and stops at the first window outside group 7, so other2 is
  // found only if no other group lies in between.
  for (TuiWindow* w = other; w != nullptr && w->group == 7; w = w->next) found = found || w == other2;
  EXPECT_TRUE(found) << "the rest of the group follows right below";
}

TEST_F(TuiWin, BackquoteEscapesOfTheConsolesOwnTexts) {
  TuiWindow* w = tui_win_open(3, 3, 10, 60, 0, TUI_OPEN_TOP, 1);
  tui_win_set_attr(w, 0x17);
  tui_win_goto(w, 2, 2);
  // The byte after the backquote is itself the attribute. 0x1F colours columns 2 to 5, and x lands
  // in column 6 because the escapes take no cells.
  tui_win_puts(w, "`\x1Fword``x", 0);
  EXPECT_EQ(row_text(w, 2, 2, 5), "wordx");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tui_win_cell(w, 2, 2 + i).attr, 0x1F);
  EXPECT_EQ(tui_win_cell(w, 2, 6).attr, 0x17) << "two backquotes give the kept attribute back";
  // `~ does nothing; a backquote at the very end escapes nothing.
  tui_win_goto(w, 3, 2);
  tui_win_puts(w, "a`~b`", 0);
  // The blank third cell shows that the final backquote is not written as a character either.
  EXPECT_EQ(row_text(w, 3, 2, 3), "ab ");
  EXPECT_EQ(w->attr, 0x17);

  // With TUI_OPEN_NO_ESCAPES the backquotes still vanish, but 0x1F is stored as a character in
  // column 2. The word therefore starts in column 3 and keeps attribute 0x17.
  TuiWindow* plain = tui_win_open(12, 3, 16, 60, 0, TUI_OPEN_TOP | TUI_OPEN_NO_ESCAPES, 1);
  tui_win_set_attr(plain, 0x17);
  tui_win_goto(plain, 2, 2);
  tui_win_puts(plain, "`\x1Fword``", 0);
  EXPECT_EQ(row_text(plain, 2, 2, 6), "\x1Fword ");
  EXPECT_EQ(tui_win_cell(plain, 2, 3).attr, 0x17);
}

TEST_F(TuiWin, CountsPadAndLineBreaksStayInTheView) {
  TuiWindow* w = tui_win_open(3, 3, 12, 60, 0, TUI_OPEN_TOP, 1);
  tui_win_goto(w, 2, 2);
  // Twelve z fill columns 2 to 13. The count of 10 then overwrites 2 to 11, so the eleventh cell
  // read, column 12, must still be z.
  tui_win_put_text(w, "zzzzzzzzzzzz", 0);
  tui_win_goto(w, 2, 2);
  tui_win_puts(w, "abc", 10);
  EXPECT_EQ(row_text(w, 2, 2, 11), "abc       z") << "exactly the count of cells";
  // From here goto(1, 1) means window cell (3, 5), and lines end at column 20.
  tui_win_set_view_rect(w, 3, 5, 6, 20);
  tui_win_goto(w, 1, 1);
  tui_win_put_text(w, "xxxxxxxx", 0);
  tui_win_goto(w, 1, 3);
  // The x stand in columns 5 to 12 and yy replaces those in 7 and 8. CR has to clear the rest, not
  // just move the cursor; it takes zz to row 4, and LF takes q to row 5.
  tui_win_puts(w, "yy\rzz\nq", 0);
  EXPECT_EQ(row_text(w, 3, 5, 10), "xxyy      ") << "CR blanks to the end of the view line";
  EXPECT_EQ(row_text(w, 4, 5, 2), "zz") << "then goes to the view's left column";
  EXPECT_EQ(row_text(w, 5, 5, 1), "q");
}

TEST_F(TuiWin, OutsideTextIsTakenLiterally) {
  TuiWindow* w = tui_win_open(3, 3, 10, 60, 0, TUI_OPEN_TOP, 1);
  tui_win_set_attr(w, 0x17);
  tui_win_goto(w, 2, 2);
  tui_win_put_text(w, "`\x1F\033[2Jx", 8);
  // Seven bytes and a count of 8 give one blank of padding. The cells keep the control bytes as
  // they came; they turn into dots only on the way to the terminal.
  EXPECT_EQ(row_text(w, 2, 2, 8), "`\x1F\033[2Jx ");
  EXPECT_EQ(tui_win_cell(w, 2, 4).attr, 0x17);
  pty_.take();
  tui_win_refresh(w);
  std::string out = pty_.take();
  EXPECT_EQ(out.find("\033[2J"), std::string::npos) << "a peer's escape sequence never reaches the terminal";
  EXPECT_NE(out.find("`.."), std::string::npos);
}

TEST_F(TuiWin, OnlyTheTopWindowReadsKeysAndHotKeysRaise) {
  TuiWindow* below = tui_win_open(5, 5, 10, 40, 'h', 0, 3);
  TuiWindow* top = tui_win_open(2, 1, 18, 80, 0, TUI_OPEN_TOP, 1);
  TuiWindow* popup = tui_win_open(6, 18, 17, 62, 0, TUI_OPEN_TOP | TUI_OPEN_NO_KEYS, 1);
  ASSERT_EQ(g_win_top, popup);
  pty_.type("x");
  TuiKey k{};
  // This call must return at once in spite of TUI_GETKEY_WAIT and leave the x unread, because the
  // next call expects it.
  EXPECT_EQ(tui_win_getkey(below, &k, TUI_GETKEY_WAIT), 0) << "a covered window gets no key";
  EXPECT_EQ(tui_win_getkey(top, &k, TUI_GETKEY_WAIT), 1) << "a popup that takes no keys is passed over";
  EXPECT_EQ(k.code, 'x');
  pty_.type("h");
  // The result is 0 even though a key was typed: h raises its window and is not passed on to the
  // reader.
  EXPECT_EQ(tui_win_getkey(top, &k, TUI_GETKEY_WAIT), 0) << "a hot key is consumed";
  EXPECT_EQ(g_win_top, below);
}

TEST_F(TuiWin, MessageBoxGeometry) {
  struct {
    int len, left, right;
  } cases[] = {{30, 23, 57}, {5, 26, 54}, {24, 26, 54}, {74, 1, 79}};
  // The expected edges are len + 4 apart, with len taken as at least 24, and add up to 80. Length
  // 30 gives 23 and 57; 5 and 24 give the same box; 74 gives the widest, 1 to 79.
  for (auto& c : cases) {
    int l, r;
    tui_message_box_columns(c.len, &l, &r);
    EXPECT_EQ(l, c.left) << c.len;
    EXPECT_EQ(r, c.right) << c.len;
  }
  // A longer text is cut so that the box stays on an 80-column screen.
  std::string text(100, 'm');
  // Index 73 is the 74th character, the last that fits, and index 74 the first cut off. Finding
  // "mE" but not "EX" pins the cut to that place.
  text[73] = 'E';
  text[74] = 'X';
  // The key is queued first because the box waits for one before it returns.
  pty_.type("k");
  tui_message_box("%s", text.c_str());
  std::string out = pty_.take();
  EXPECT_NE(out.find("mE"), std::string::npos);
  EXPECT_EQ(out.find("EX"), std::string::npos);
  EXPECT_EQ(g_win_top, tui_desktop()) << "the box closes after the key";
}

TEST(TuiEdit, AllowedCharacters) {
  const char* digits = "0123456789:/.*? ";
  // A plain string lists what may be typed, a leading ^ turns the list round, and a null pointer
  // admits everything. Letters match in either case, and '*' stands only for itself.
  struct {
    const char* allowed;
    int ch;
    bool ok;
  } cases[] = {
      {digits, '7', true}, {digits, 'a', false}, {digits, '*', true}, {"^:", 'a', true},
      {"^:", ':', false},  {"abc", 'B', true},   {"abc", 'd', false}, {nullptr, '%', true},
  };
  for (auto& c : cases)
    EXPECT_EQ(tui_edit_allowed(c.allowed, c.ch), c.ok) << (c.allowed ? c.allowed : "(all)") << " " << char(c.ch);
}

TEST_F(TuiWin, EditFieldKeys) {
  // The cursor starts behind the text. In "abc" two Lefts put it after a, backspace removes the a
  // and X goes in front, giving "Xbc"; after one Left and Insert, Z overwrites c. Refused
  // characters are dropped without ending the edit, and Esc restores the starting text. The result
  // is the code of the ending key, 13 or 27.
  struct {
    const char* start;
    const char* allowed;
    int max_len;
    uint8_t flags;
    std::string keys;
    int result;
    const char* want;
  } cases[] = {
      {"", "0123456789:/.*? ", 159, 0, "12a:3\r", 13, "12:3"},
      {"", "^:", 159, 0, "a:b\r", 13, "ab"},
      {"", "abc", 159, 0, "ABx\r", 13, "AB"},
      {"", nullptr, 3, 0, "12345\r", 13, "123"},
      {"keep", nullptr, 20, 0, "zz\033", 27, "keep"},
      {"old", nullptr, 20, TUI_EDIT_REPLACE, "n\r", 13, "n"},
      {"abc", nullptr, 20, 0, "\033[D\033[D\x7f" "X\r", 13, "Xbc"},
      {"abc", nullptr, 20, 0, "\033[H\033[3~\r", 13, "bc"},
      {"abc", nullptr, 20, 0, "\033[D\033[2~Z\r", 13, "abZ"},
  };
  for (auto& c : cases) {
    TuiWindow* w = tui_win_open(10, 5, 15, 75, 0, TUI_OPEN_TOP | TUI_OPEN_NO_HOTKEYS, 10);
    // The largest max_len used is 159, which leaves one byte for the terminating zero.
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s", c.start);
    tui_win_goto(w, 4, 5);
    TuiEditField f{buf, c.max_len, 64, c.allowed, c.flags, w};
    pty_.type(c.keys);
    EXPECT_EQ(tui_edit_field(&f), c.result) << c.keys;
    EXPECT_STREQ(buf, c.want) << c.keys;
    tui_win_close(w);
  }
}

TEST_F(TuiWin, PickListMovesWrapsAndScrolls) {
  const char* three[] = {"one", "two", "three"};
  const char* ten[] = {"i1", "i2", "i3", "i4", "i5", "i6", "i7", "i8", "i9", "i10"};
  const char* gaps[] = {"a", "\x01", "c", ""};
  // want_cur counts items from 1; want_first is the number scrolled off above. Twelve Downs in ten
  // items stop at 10 with 7 above, so lines show 8 to 10. With gaps, the first Down goes from 1 to
  // 3 and the second passes the empty item and wraps to 1.
  struct {
    const char* name;
    const char* const* items;
    int count;
    int view_lines;
    std::string keys;
    int want_cur, want_first;
  } cases[] = {
      {"a list that fits wraps at its end", three, 3, 5, "\033[B\033[B\033[B\r", 1, 0},
      {"and at its start", three, 3, 5, "\033[A\r", 3, 0},
      {"a longer list stays at its end", ten, 10, 3, repeat("\033[B", 12) + "\r", 10, 7},
      {"page down and home", ten, 10, 3, "\033[6~\033[6~\033[H\r", 1, 0},
      {"end (xterm's @7)", ten, 10, 3, "\033OF\r", 10, 7},
      {"separators and empty items are never current", gaps, 4, 5, "\033[B\033[B\r", 1, 0},
  };
  for (auto& c : cases) {
    const std::string& keys = c.keys;
    TuiWindow* w = tui_win_open(1, 1, 25, 80, 0, TUI_OPEN_TOP | TUI_OPEN_NO_HOTKEYS, 10);
    // Rows 4 to 3 + view_lines give exactly view_lines lines. Columns 3 to 76 are 74 wide, the
    // width tested after the call.
    tui_win_set_view_rect(w, 4, 3, 3 + c.view_lines, 76);
    int pos[2] = {1, 0};
    pty_.type(keys);
    TuiKey k = tui_pick_list(w, 0, c.count, pos, nullptr, c.items);
    EXPECT_EQ(k.code, 13) << c.name;
    EXPECT_EQ(pos[0], c.want_cur) << c.name;
    EXPECT_EQ(pos[1], c.want_first) << c.name;
    EXPECT_EQ(w->view_width, 74) << c.name << ": the view is given back";
    tui_win_close(w);
  }
}

TEST_F(TuiWin, PickListDrawsItemsBarAndScrollBar) {
  // The literal is split because c is a hex digit and would otherwise become part of \x05. The
  // skip of 5 after the five letters of "first" puts "col" at the eleventh cell.
  const char* items[] = {"first\x1B\x05" "col", "second", "third", "fourth"};
  TuiWindow* w = tui_win_open(1, 1, 25, 80, 0, TUI_OPEN_TOP | TUI_OPEN_NO_HOTKEYS, 10);
  g_list_attr = 0x4F;
  g_list_bar_attr = 0x2F;
  tui_win_set_view_rect(w, 4, 3, 5, 76);
  int pos[2] = {2, 0};
  // No key has been typed, so with TUI_LIST_SHOW the call has to draw and return without waiting.
  // The current item then takes g_list_show_attr, not the bar attribute set above.
  tui_pick_list(w, TUI_LIST_SHOW, 4, pos, nullptr, items);
  EXPECT_EQ(row_text(w, 4, 3, 13), "first     col") << "ESC and a count skip cells";
  EXPECT_EQ(tui_win_cell(w, 5, 3).attr, g_list_show_attr) << "the current item";
  EXPECT_EQ(tui_win_cell(w, 4, 3).attr, 0x4F);
  // Four items in two lines: a scroll bar two columns right of the items.
  EXPECT_EQ(tui_win_cell(w, 4, 78).ch, '*') << "the thumb of item 2 of 4 on line 1 + 1 * 2 / 4";
  // In whole numbers 1 * 2 / 4 is 0, so the thumb is on the view's first line, row 4, and row 5
  // shows the track.
  EXPECT_EQ(tui_win_cell(w, 5, 78).ch, ':');
  tui_win_close(w);
}

}  // namespace
