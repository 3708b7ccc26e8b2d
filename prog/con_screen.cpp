/*
 * Sets up and takes down the full-screen console and draws its fixed windows, with helpers for the
 * dialogs of other modules. The init call decides whether the console is on, and the other calls
 * test g_console_on or rely on a window opened while it was set. Window colours pass through the
 * globals g_win_fg and g_win_bg, which are read when a window is opened, so a dialog changes them
 * briefly and then restores the normal pair. The log window is shared between threads and is
 * published under its own lock.
 */
#include "prog/con_screen.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "prog/cli.h"
#include "prog/con_hooks.h"
#include "prog/tui_box.h"

TuiWindow* g_log_window = nullptr;

namespace {

constexpr uint32_t kMsgProgram = 947;      // Kovaline 2.24\n
constexpr uint32_t kMsgTitle = 948;        //  Kovaline 2.24
constexpr uint32_t kMsgStartup = 466;
constexpr uint32_t kMsgStatusTitle = 470;
constexpr uint32_t kMsgNextEvent = 471;
constexpr uint32_t kMsgEventText = 472;
constexpr uint32_t kMsgServerLabel = 473;  // 473-478, one per status line
constexpr uint32_t kMsgKeys = 479;
constexpr uint32_t kMsgEventIn = 480;      // %c, hours, minutes, seconds
constexpr uint32_t kMsgEventDue = 481;     // %c
constexpr uint32_t kMsgNoEvent = 545;

bool on() { return g_console_on.load(); }

uint8_t line_char() { return g_win_graphics ? 0xC4 : '-'; }

// Colours of ordinary windows; dialogs set 8/9 just around their open.
void normal_colours() {
  g_win_fg = con_color(0);
  g_win_bg = con_color(1);
}

void title_bar(bool resident) {
  (void)resident;
  TuiWindow* d = tui_desktop();
  if (d == nullptr) return;
  tui_win_cursor_visible(false);
  tui_win_goto(d, 1, 1);
  tui_win_set_attr(d, con_color(0));
  tui_win_repeat_char(d, g_win_graphics ? 0xCD : '-', 80);
  tui_win_goto(d, 1, 3);
  tui_win_set_attr(d, con_color(2));
  tui_win_put_text(d, msg(kMsgTitle).c_str(), 0);
  char name[64];
  std::snprintf(name, sizeof name, " %s ", g_cfg.system_name);
  // A name of 10 characters starts at column 67 and, with its two blanks, ends at 78, which leaves
  // the last two cells of the rule visible. A name too long for the row starts at column 1.
  int start = 77 - int(std::strlen(g_cfg.system_name));
  tui_win_goto(d, 1, start < 1 ? 1 : start);
  tui_win_put_text(d, name, 0);
  tui_win_refresh(d);
}

// Labels start at column 3, so one of 10 characters fills columns 3-12 and its value starts at 13.
// The values thus follow the length of the message texts.
int label_end(uint32_t label) { return int(msg(label).size()) + 3; }

void value(TuiWindow* w, int row, uint32_t label, const std::string& text, int width) {
  tui_win_goto_abs(w, row, label_end(label));
  tui_win_put_text(w, text.c_str(), width);
}

}  // namespace

void con_screen_init(bool resident) {
  g_console_on = g_cfg.fullscreen;
  // A terminal that cannot be set up turns the console off, and the program goes on with plain
  // output.
  if (on() && !tui_terminal_init()) g_console_on = false;
  if (on()) {
    // Every way out of the program gives the terminal back, also an exit
    // on a configuration error during a restart.
    static bool exit_registered = false;
    // Registered once even if the init runs again. A handler that runs after a normal shutdown
    // finds the console off and returns at once.
    if (!exit_registered) exit_registered = std::atexit(con_screen_shutdown) == 0;
    g_win_graphics = !g_cfg.ascii_frames;
    // The window system has to exist before title_bar, which draws on its desktop.
    tui_windows_init();
    normal_colours();
    g_edit_attr = con_color(13);
    g_edit_fill_graphics = con_color(14);
    g_edit_fill_ascii = con_color(15);
    g_list_attr = con_color(11);
    g_list_bar_attr = con_color(12);
    con_hooks_install();
    title_bar(resident);
  } else {
    std::fputs(msg(kMsgProgram).c_str(), stdout);
    std::fflush(stdout);
  }
  prog_enable(g_cfg.log_echo ? 1 : 0);
}

void con_screen_shutdown() {
  if (!on()) return;
  // Lines logged from here on go to the file only.
  g_console_on = false;
  tui_win_close_all();
  // Taking the lock lets a refresh that holds it finish before the terminal is restored.
  os_mutex_lock(&g_win_refresh_lock);
  tui_terminal_shutdown();
  os_mutex_unlock(&g_win_refresh_lock);
}

void con_startup_popup() {
  if (!on()) return;
  TuiWindow* w = tui_win_open(7, 3, 16, 77, CON_KEY_F10, TUI_OPEN_NO_KEYS, 1);
  if (w == nullptr) return;
  tui_win_set_attr(w, con_color(4));
  tui_win_set_view_rect(w, 2, 3, 10, 72);
  tui_win_goto(w, 1, 1);
  tui_win_puts(w, msg(kMsgStartup).c_str(), 0);
  tui_win_refresh(w);
}

void con_status_window_create(TuiWindow** out) {
  *out = nullptr;
  if (on()) {
    TuiWindow* w = tui_win_open(2, 1, 18, 80, CON_KEY_F1, TUI_OPEN_TOP, 1);
    if (w != nullptr) {
      tui_win_set_attr(w, con_color(0));
      for (int row : {3, 6, 15}) {
        tui_win_goto_abs(w, row, 2);
        tui_win_repeat_char(w, line_char(), 78);
      }
      tui_win_set_attr(w, con_color(3));
      tui_win_goto(w, 2, 3);
      tui_win_put_text(w, msg(kMsgStatusTitle).c_str(), 0);
      if (g_resident != 0) {
        tui_win_goto(w, 4, 3);
        tui_win_put_text(w, msg(kMsgNextEvent).c_str(), 0);
        tui_win_goto(w, 5, 3);
        tui_win_put_text(w, msg(kMsgEventText).c_str(), 0);
        for (int k = 0; k < STATUS_LINE_COUNT; ++k) {
          tui_win_goto(w, 7 + k, 3);
          tui_win_put_text(w, msg(kMsgServerLabel + uint32_t(k)).c_str(), 0);
        }
      }
      tui_win_goto(w, 16, 3);
      tui_win_put_text(w, msg(kMsgKeys).c_str(), 0);
      tui_win_refresh(w);
      *out = w;
    }
    // The log window outlives the status window: a later call opens a new status window but keeps
    // the log window already there.
    if (g_log_window == nullptr) {
      int last = g_screen_lines;
      TuiWindow* lw = tui_win_open(17, 1, last, 80, 0, 0, 99);
      if (lw != nullptr) {
        tui_win_set_attr(lw, con_color(4));
        // With 25 screen lines the window covers rows 17-25, nine in all, and the view takes its
        // rows 2-8, inside the frame.
        tui_win_set_view_rect(lw, 2, 3, last - 17, 78);
        tui_win_refresh(lw);
        // The pointer is set last, under the lock, so other threads find only a window that is
        // ready for writing.
        os_mutex_lock(&g_log_window_lock);
        g_log_window = lw;
        os_mutex_unlock(&g_log_window_lock);
      }
    }
  }
  // Set with the console on or off, as it concerns the log lines and not the windows.
  g_log_show_pid = (g_cfg.fetch_total_limit != 0 || g_cfg.send_total_limit != 0) ? 1 : 0;
}

void con_status_window_close(TuiWindow* w) { tui_win_close(w); }

void con_status_window_update(TuiWindow* w, char letter, const char* text, long seconds) {
  if (!on() || w == nullptr) return;
  tui_win_set_attr(w, con_color(4));
  std::string ev;
  // A letter with a negative time means that the event is due. 3725 seconds are shown as 1 hour, 2
  // minutes and 5 seconds.
  if (letter != 0 && seconds >= 0)
    ev = msg(kMsgEventIn, letter, int(seconds / 3600), int((seconds % 3600) / 60), int(seconds % 60));
  else if (letter != 0)
    ev = msg(kMsgEventDue, letter);
  else
    ev = msg(kMsgNoEvent);
  value(w, 4, kMsgNextEvent, ev, 40);
  // strnlen bounds the copy, so a text without a terminating zero in its first 160 bytes is cut
  // there; the status lines below are bounded by their own size.
  value(w, 5, kMsgEventText, text != nullptr ? std::string(text, strnlen(text, 160)) : std::string(), 60);
  for (int k = 0; k < STATUS_LINE_COUNT; ++k)
    value(w, 7 + k, kMsgServerLabel + uint32_t(k), std::string(g_status_lines[k], strnlen(g_status_lines[k], STATUS_LINE_SIZE)),
          60);
  tui_win_refresh(w);
}

void con_status_window_text(TuiWindow* w, const char* text) {
  if (!on() || w == nullptr || text == nullptr) return;
  tui_win_set_attr(w, con_color(4));
  tui_win_goto(w, 2, 10);
  tui_win_put_text(w, text, 60);
  tui_win_refresh(w);
}

int con_read_key(TuiWindow* w, TuiKey* key, int flags) {
  if (on()) {
    if (tui_terminal_gone()) {
      // The terminal was closed: the program goes on without a console.
      g_console_on = false;
      return 0;
    }
    return tui_win_getkey(w, key, flags | TUI_GETKEY_NO_REFRESH);
  }
  // Without the console, keys come only from a terminal the program has
  // in its foreground: a read in the background would stop the process.
  if (!isatty(g_tui_in_fd) || tcgetpgrp(g_tui_in_fd) != getpgrp()) return 0;
  // Of the flags only the wait bit applies here, since no window takes part in the read.
  return tui_read_key(flags & TUI_GETKEY_WAIT, key);
}

TuiWindow* con_dialog_open(int top, int left, int bottom, int right) {
  g_win_fg = con_color(8);
  g_win_bg = con_color(9);
  TuiWindow* w = tui_win_open(top, left, bottom, right, 0, TUI_OPEN_TOP | TUI_OPEN_NO_HOTKEYS, 10);
  // Restored before the result is checked, so a failed open does not leave the dialog colours to
  // the next window.
  normal_colours();
  if (w != nullptr) tui_win_set_attr(w, con_color(10));
  return w;
}

void con_separator(TuiWindow* w, int row, int col, int n) {
  tui_win_goto(w, row, col);
  tui_win_repeat_char(w, line_char(), n);
}

void con_box(const char* text) {
  g_win_fg = con_color(8);
  g_win_bg = con_color(9);
  // The text goes in as an argument, so a percent sign in it is not taken as a format.
  tui_message_box("%s", text);
  normal_colours();
}
