// Overlapping character windows on the terminal. Each window owns a cell
// buffer; the windows are stacked above a desktop that covers the screen,
// and only cells that no window above covers reach the terminal.
//
// Coordinates are 1-based. Window-relative positions count the frame: row
// 1 is the top frame line. View-relative positions count from the view's
// top left cell; a new window's view is the whole window.
//
// Locks and threads:
// - Open, close, raise and the visibility map run under g_win_list_lock;
//   every write to the terminal runs under g_win_refresh_lock, always taken
//   after the list lock.
// - A window's cells, cursor and changed range belong to the thread that
//   owns the window (the log window: whoever holds g_log_window_lock).
//   Redrawing after a visibility change reads the cells but never touches
//   the owner's state.
// - Only the topmost window that may receive keys reads the keyboard, so
//   one thread at a time consumes input; the others see no key.
// - Outside text (peers' names, file names, log lines) is written with
//   tui_win_put_text, which takes every byte literally: only the console's
//   own texts use the backquote attribute escapes of tui_win_puts.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "core/os_thread.h"
#include "prog/tui_term.h"

struct TuiCell {
  uint8_t ch;
  uint8_t attr;
};

// TuiWindow.flags
constexpr uint8_t TUI_WIN_COVERED = 0x01;     // no cell visible
constexpr uint8_t TUI_WIN_NO_KEYS = 0x02;     // never receives keys
constexpr uint8_t TUI_WIN_NO_HOTKEYS = 0x04;  // reading keys does not raise other windows
constexpr uint8_t TUI_WIN_NO_ESCAPES = 0x08;  // backquotes are not attribute escapes

// tui_win_open flags
constexpr uint8_t TUI_OPEN_TOP = 0x01;
constexpr uint8_t TUI_OPEN_NO_KEYS = 0x02;
constexpr uint8_t TUI_OPEN_NO_HOTKEYS = 0x04;
constexpr uint8_t TUI_OPEN_NO_ESCAPES = 0x08;

// tui_win_getkey flags
constexpr int TUI_GETKEY_WAIT = 0x01;
constexpr int TUI_GETKEY_CURSOR = 0x02;
constexpr int TUI_GETKEY_NO_REFRESH = 0x04;

struct TuiWindow {
  uint8_t top, left, height, width;
  uint8_t view_top, view_left, view_height, view_width;  // 0-based offsets in the window
  std::vector<TuiCell> cells;
  int cursor;                       // cell index; may lie outside the window
  int changed_start, changed_end;   // inclusive; empty when start > end
  int saved_cursor;
  std::vector<uint8_t> visible;
  int32_t hot_key;  // tui_key_value form; 0 none
  TuiWindow* next;  // towards the desktop
  TuiWindow* prev;
  uint8_t flags;
  uint8_t attr;
  uint8_t group;
};

extern TuiWindow* g_win_top;
extern TuiWindow* g_win_desktop;
extern OsMutex g_win_list_lock;
extern OsMutex g_win_refresh_lock;
extern bool g_win_graphics;
extern uint8_t g_win_fg, g_win_bg;
extern uint8_t g_edit_attr, g_list_attr, g_list_bar_attr, g_list_show_attr;
extern uint8_t g_edit_fill_graphics, g_edit_fill_ascii;

// The desktop: the whole screen, blank in attribute 7, view all but the
// last line. It is the whole stack.
void tui_windows_init();
// Opens a window (clipped to the screen) filled with its frame, blank
// inside, in (g_win_bg << 4) | g_win_fg; placed on top (TUI_OPEN_TOP),
// below a top window of the same group, else just above the desktop.
TuiWindow* tui_win_open(int top, int left, int bottom, int right, int32_t hot_key, uint8_t flags, uint8_t group);
// Unlinks and frees; what it covered is drawn again. Null is allowed.
void tui_win_close(TuiWindow* w);
// Closes every window and the desktop.
void tui_win_close_all();
// Raises the window (and first its group when the top window is of
// another group).
void tui_win_raise(TuiWindow* w);
// Recomputes visibility and draws every window again.
void tui_repaint_all();
TuiWindow* tui_desktop();
bool tui_top_group_is(uint8_t group);

// Writing (the terminal is touched only by refresh).
void tui_win_goto(TuiWindow* w, int row, int col);      // view-relative
void tui_win_goto_abs(TuiWindow* w, int row, int col);  // window-relative
void tui_win_set_view_rect(TuiWindow* w, int top, int left, int bottom, int right);
struct TuiView {
  uint8_t top, left, height, width, attr;
};
TuiView tui_win_get_view(const TuiWindow* w);
void tui_win_set_view(TuiWindow* w, const TuiView& v);
void tui_win_set_attr(TuiWindow* w, uint8_t attr);
void tui_win_cursor_left(TuiWindow* w);
void tui_win_cursor_right(TuiWindow* w);
// 2 saves the cursor, 3 restores it.
void tui_win_cursor_ctl(TuiWindow* w, int op);
void tui_win_putc_raw(TuiWindow* w, uint8_t ch);
void tui_win_putc(TuiWindow* w, uint8_t ch);
void tui_win_repeat_char(TuiWindow* w, uint8_t ch, int n);
void tui_win_clear_eol(TuiWindow* w);
// The console's own texts: CR, LF and the backquote escapes; count 0 is no
// limit, otherwise exactly count items (the rest blanks).
void tui_win_puts(TuiWindow* w, const char* text, int count);
void tui_win_printf(TuiWindow* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Outside text: every byte a cell, cut or padded with blanks to width
// cells (width 0: as long as it is).
void tui_win_put_text(TuiWindow* w, const char* text, int width);
// The view's lines up by one, the last blanked, the cursor on it; refresh.
void tui_win_scroll(TuiWindow* w);
// The same without the refresh, for a caller that writes the new line
// before it refreshes once.
void tui_win_scroll_quiet(TuiWindow* w);

// Output and keys.
void tui_win_refresh(TuiWindow* w);
void tui_win_redraw(TuiWindow* w);
void tui_win_place_cursor(TuiWindow* w);
// 1 a key was read, 0 none (also for any window but the topmost one that
// receives keys, and for a hot key, which raises its window).
int tui_win_getkey(TuiWindow* w, TuiKey* key, int flags);

// The cell of a window (window-relative); for tests and the dialogs.
TuiCell tui_win_cell(const TuiWindow* w, int row, int col);

// Shows (true) or hides the terminal cursor.
void tui_win_cursor_visible(bool on);
// Whether a wait for a key in a dialog must give up: the program stops or
// the terminal is gone.
bool tui_input_closed();
