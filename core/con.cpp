/*
 * Forwards console requests to the functions in g_con_hooks and does nothing, or returns a neutral
 * result, when the hook is null or, except for closing a window, the console is off. A window
 * handle comes from con_win_open and goes back through con_win_close; the calls in between accept
 * null. A transfer runs prog_init, prog_start, repeated prog_update and then prog_finish, with the
 * ProgressArea carrying its state and the caller raising done.
 */
#include "core/con.h"

#include <cstdio>
#include <ctime>

#include "core/os_time.h"

std::atomic<bool> g_console_on{false};
const uint8_t* g_color_table = nullptr;
ConHooks g_con_hooks{};
std::atomic<uint8_t> g_progress_on{0};

namespace {

bool on() { return g_console_on.load(); }

}  // namespace

// Valid indexes are 0 to 15; 16 or -1 gives 0, just as a missing table does.
uint8_t con_color(int i) { return g_color_table != nullptr && i >= 0 && i < 16 ? g_color_table[i] : 0; }

void con_log_window_line(const char* line) {
  if (on() && g_con_hooks.log_line != nullptr) g_con_hooks.log_line(line);
}

void con_repaint_after_program() {
  if (on() && g_con_hooks.repaint != nullptr) g_con_hooks.repaint();
}

void* con_win_open(const ConWindowLayout& layout) {
  if (!on() || g_con_hooks.win_open == nullptr) return nullptr;
  return g_con_hooks.win_open(&layout);
}

// The console switch is not tested here, so a window opened earlier can still be closed after the
// console was turned off.
void con_win_close(void* window) {
  if (window != nullptr && g_con_hooks.win_close != nullptr) g_con_hooks.win_close(window);
}

void con_win_text(void* window, int row, int col, const char* text) {
  if (window != nullptr && on() && g_con_hooks.win_text != nullptr) g_con_hooks.win_text(window, row, col, text);
}

void con_win_line(void* window, int view_row, const char* text) {
  if (window != nullptr && on() && g_con_hooks.win_line != nullptr) g_con_hooks.win_line(window, view_row, text);
}

int con_win_key(void* window) {
  if (window == nullptr || !on() || g_con_hooks.win_key == nullptr) return 0;
  return g_con_hooks.win_key(window);
}

int con_win_abort_key(void* window) { return con_win_key(window) == CON_KEY_ALT_T ? 1 : 0; }

void con_popup(const char* text, uint8_t group) {
  if (on() && g_con_hooks.popup != nullptr) g_con_hooks.popup(text, group);
}

void con_history_view(const char* path, int filter) {
  if (on() && g_con_hooks.history_view != nullptr) g_con_hooks.history_view(path, filter);
}

// ---- transfer progress ----

void prog_enable(int on_) { g_progress_on = on_ != 0 ? 1 : 0; }

void prog_init(void* window, ProgressArea* area, int row) {
  if (window == nullptr) return;
  area->first_row = uint8_t(row);
  area->last_rate = 0;
  if (on() && g_con_hooks.prog_init != nullptr) g_con_hooks.prog_init(window, area, row);
}

void prog_start(void* window, ProgressArea* area, const char* fmt, ...) {
  // These fields are reset ahead of the window test because prog_update compares done with
  // last_done even when there is no window.
  area->start_time = uint32_t(time(nullptr));
  area->bar_cells = 0;
  area->done = 0;
  area->last_done = 0;
  area->next_update = os_ticks_now(0);
  if (window == nullptr || !on() || g_con_hooks.prog_start == nullptr) return;
  char title[300];
  va_list ap;
  va_start(ap, fmt);
  // A title longer than 299 characters is cut to fit, with its NUL.
  std::vsnprintf(title, sizeof title, fmt, ap);
  va_end(ap);
  g_con_hooks.prog_start(window, area, title);
}

int prog_update(void* window, ProgressArea* area) {
  if (window != nullptr && g_progress_on.load() != 0 && on() && g_con_hooks.prog_update != nullptr) {
    int r = g_con_hooks.prog_update(window, area);
    // A skip or abort returns before the pause and leaves last_done as it was.
    if (r != PROG_GO_ON) return r;
  }
  // A caller that polls without moving anything must not spin; a moving
  // transfer is never held up here.
  if (area->done == area->last_done) os_sleep_ms(1, 1);
  area->last_done = area->done;
  return PROG_GO_ON;
}

int prog_finish(void* window, ProgressArea* area) {
  if (g_progress_on.load() == 0 || area->total_known == 0) return PROG_GO_ON;
  // The end is always drawn, however short ago the last update was.
  area->next_update = os_ticks_now(-1);
  // With a total of 0 the subtraction below wraps to the largest uint64_t, which still differs
  // from done and so avoids the pause.
  area->done = area->total;
  // The last step always counts as movement: no pause at the end.
  area->last_done = area->done - 1;
  return prog_update(window, area);
}
