/*
 * Connects the lower layers to the window toolkit by filling the g_con_hooks table with functions
 * that treat a window as an opaque pointer. Log lines take a path of their own: con_log_line
 * writes into the shared log window and draws it at once or marks it pending, and con_log_flush
 * draws what is pending. Both hold g_log_window_lock, which also guards the time of the last draw
 * and the pending mark. con_hooks_install additionally sets the flush as the toolkit's wait hook,
 * so the end of a burst shows up before a key wait.
 */
#include "prog/con_hooks.h"

#include <cstring>
#include <ctime>
#include <string>

#include "core/con.h"
#include "core/sys_state.h"
#include "prog/con_history.h"
#include "prog/con_progress.h"
#include "prog/con_screen.h"
#include "prog/tui_win.h"

namespace {

constexpr int kLogLineCells = 76;

TuiWindow* win(void* p) { return static_cast<TuiWindow*>(p); }

void* hook_open(const ConWindowLayout* s) {
  g_win_fg = con_color(0);
  g_win_bg = con_color(1);
  TuiWindow* w = tui_win_open(s->top, s->left, s->bottom, s->right, s->hot_key, 0, s->group);
  if (w == nullptr) return nullptr;
  uint8_t line = g_win_graphics ? 196 : '-';
  // A zero entry is an unused slot. Rules start in column 2 and span width - 2 cells, which leaves
  // both frame columns intact.
  for (uint8_t row : s->rules) {
    if (row == 0) continue;
    tui_win_goto_abs(w, row, 2);
    tui_win_repeat_char(w, line, w->width - 2);
  }
  if (s->view_top != 0 && s->view_bottom >= s->view_top)
    tui_win_set_view_rect(w, s->view_top, 3, s->view_bottom, w->width - 2);
  tui_win_set_attr(w, con_color(4));
  tui_win_refresh(w);
  return w;
}

void hook_close(void* w) { tui_win_close(win(w)); }

// Row and column count from the window's corner, frame included, and a position outside is
// ignored. At width 40 and column 30 there is room for 10 characters, columns 30-39, so the frame
// in column 40 survives. The window's attribute is put back afterwards.
void hook_text(void* p, int row, int col, const char* text) {
  TuiWindow* w = win(p);
  if (row < 1 || col < 1 || row > w->height || col >= w->width) return;
  uint8_t attr = w->attr;
  tui_win_set_attr(w, con_color(4));
  tui_win_goto_abs(w, row, col);
  int room = w->width - col;  // up to the right frame
  std::string t(text != nullptr ? text : "");
  if (int(t.size()) > room) t.resize(size_t(room));
  tui_win_put_text(w, t.c_str(), 0);
  tui_win_set_attr(w, attr);
  tui_win_refresh(w);
}

void hook_line(void* p, int view_row, const char* text) {
  TuiWindow* w = win(p);
  uint8_t attr = w->attr;
  tui_win_set_attr(w, con_color(4));
  tui_win_scroll_quiet(w);
  // The row is relative to the view, and one out of range is moved to the nearest view row instead
  // of being dropped.
  if (view_row < 1) view_row = 1;
  if (view_row > w->view_height) view_row = w->view_height;
  tui_win_goto(w, view_row, 1);
  tui_win_put_text(w, text, w->view_width);
  tui_win_set_attr(w, attr);
  tui_win_refresh(w);
}

int hook_key(void* p) {
  TuiKey k{};
  // Without the wait flag this only polls, and 0 tells the caller that no key was there.
  if (tui_win_getkey(win(p), &k, 0) == 0) return 0;
  return tui_key_value(k);
}

// A burst of lines is drawn at most every kLogRefreshMs: the lines between
// only go into the window, and the next line after the pause, the
// scheduler's tick or a wait for a key draws them.
constexpr int64_t kLogRefreshMs = 40;
int64_t g_log_drawn_ms = 0;
bool g_log_pending = false;

// The monotonic clock keeps a change of the system time from stretching or cutting short the pause
// between draws.
int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void con_log_line(const char* line) {
  os_mutex_lock(&g_log_window_lock);
  TuiWindow* w = g_log_window;
  if (w != nullptr) {
    tui_win_scroll_quiet(w);
    tui_win_goto(w, w->view_height, 1);
    tui_win_put_text(w, line, kLogLineCells);
    int64_t now = mono_ms();
    // For lines arriving 0, 10 and 50 ms after a draw at 0, the one at 10 stays pending and the
    // one at 50 draws both.
    if (now - g_log_drawn_ms >= kLogRefreshMs) {
      tui_win_refresh(w);
      g_log_drawn_ms = now;
      g_log_pending = false;
    } else {
      g_log_pending = true;
    }
  }
  os_mutex_unlock(&g_log_window_lock);
}

void con_log_flush() {
  os_mutex_lock(&g_log_window_lock);
  if (g_log_pending && g_log_window != nullptr) {
    tui_win_refresh(g_log_window);
    g_log_drawn_ms = mono_ms();
    g_log_pending = false;
  }
  os_mutex_unlock(&g_log_window_lock);
}

// The terminal mode is restored before anything is drawn. Invalidating before the repaint makes it
// cover cells the external program overwrote, and the refresh lock is released before the repaint
// starts.
void con_repaint() {
  tui_tty_mode(1);
  tui_win_cursor_visible(false);
  os_mutex_lock(&g_win_refresh_lock);
  tui_screen_invalidate();
  os_mutex_unlock(&g_win_refresh_lock);
  tui_repaint_all();
}

// The handle is not returned, so the caller can't close the popup through it. If the window can't
// be opened, the text is silently not shown.
void con_popup_open(const char* text, uint8_t group) {
  TuiWindow* w = tui_win_open(6, 18, 17, 62, CON_KEY_F10, TUI_OPEN_NO_KEYS, group);
  if (w == nullptr) return;
  tui_win_set_attr(w, con_color(4));
  tui_win_set_view_rect(w, 2, 3, 9, 40);
  tui_win_goto(w, 1, 1);
  tui_win_puts(w, text, 0);
  tui_win_refresh(w);
}

void con_hooks_install() {
  g_tui_wait_hook = con_log_flush;
  // The entries are positional and must follow the member order of ConHooks; two swapped hooks of
  // the same signature would still compile.
  g_con_hooks = ConHooks{con_log_line, con_repaint,      hook_open,     hook_close,
                         hook_text,    hook_line,        hook_key,      con_popup_open,
                         con_history_view_run, con_prog_init, con_prog_start, con_prog_update};
}
