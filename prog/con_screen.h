// The full-screen console's screens: the title bar, the start-up popup,
// the server popups, the scheduler's status window and the log window
// beneath it, and the small helpers every dialog uses.
//
// g_console_on is set only once the terminal is set up; with it clear
// every call here draws nothing. The status window belongs to the
// scheduler thread; the log window is written by any thread under
// g_log_window_lock.
#pragma once
#include <cstdint>

#include "prog/tui_win.h"

extern TuiWindow* g_log_window;

// Called once by main: the console as configured (fullscreen), or the
// program name on standard output when it is off; the progress display
// follows GeneralConfig.log_echo.
void con_screen_init(bool resident);
// Closes every window, restores the terminal, turns the console off.
void con_screen_shutdown();
// The start-up popup (message 466), raised with F10.
void con_startup_popup();

// The scheduler's status window (stored in *out, null with the console
// off) and, once per process, the log window.
void con_status_window_create(TuiWindow** out);
void con_status_window_close(TuiWindow* w);
// The next event: its letter (0: none), its text and the seconds until it
// is due; the servers' status lines.
void con_status_window_update(TuiWindow* w, char letter, const char* text, long seconds);
// A text of main's, or the scheduler's state, in the status line.
void con_status_window_text(TuiWindow* w, const char* text);
// A key for the window: with the console on through the window (hot keys
// of other windows work), without it from a terminal on standard input
// when the program runs in its foreground. 1 and *key, or 0.
int con_read_key(TuiWindow* w, TuiKey* key, int flags);

// A dialog window: frame colours 8/9, on top, no hot keys, group 10,
// text attribute entry 10.
TuiWindow* con_dialog_open(int top, int left, int bottom, int right);
// A separator line of n cells at a view position.
void con_separator(TuiWindow* w, int row, int col, int n);
// A message box in the dialog colours.
void con_box(const char* text);
