/*
 * Draws a transfer's progress into three rows of a console window: a title, then a bar or a
 * running count with the rate, then the bar's scale. The update works from the counters in the
 * ProgressArea and keeps there what it has already drawn, so a later call adds only what is new.
 * When the area asks for key checks, it also polls the window and returns an abort or skip to the
 * caller.
 */
#include "prog/con_progress.h"

#include <cstdio>
#include <ctime>

#include "core/os_time.h"
#include "prog/tui_win.h"

namespace {

constexpr int kBarCells = 50;
constexpr int kBarColumn = 10;
constexpr int kRateColumn = 65;
constexpr int32_t kUpdateTicks = 25;
constexpr uint64_t kScaleLimit = 40000000;

uint8_t bar_blank() { return g_win_graphics ? 176 : ':'; }
uint8_t bar_full() { return g_win_graphics ? 219 : '#'; }
uint8_t bar_frame() { return g_win_graphics ? 179 : '|'; }

void blank_row(TuiWindow* w, int row) {
  tui_win_goto_abs(w, row, 2);
  tui_win_set_attr(w, con_color(7));
  tui_win_repeat_char(w, ' ', 78);
}

// The empty bar with its frame and the scale below it.
void draw_scale(TuiWindow* w, int row) {
  tui_win_set_attr(w, con_color(7));
  // The bar covers columns 10-59, so its frame stands at 9 and 60, and the "50" below starts at
  // 34.
  tui_win_goto_abs(w, row + 1, kBarColumn - 1);
  tui_win_putc(w, bar_frame());
  tui_win_repeat_char(w, bar_blank(), kBarCells);
  tui_win_putc(w, bar_frame());
  tui_win_goto_abs(w, row + 2, 9);
  tui_win_put_text(w, "0", 0);
  tui_win_goto_abs(w, row + 2, 34);
  tui_win_put_text(w, "50", 0);
  tui_win_goto_abs(w, row + 2, 60);
  tui_win_put_text(w, "100", 0);
}

}  // namespace

int con_prog_scale(uint64_t b) {
  int s = 0;
  while ((b >> s) > kScaleLimit) ++s;
  return s;
}

int con_prog_cells(uint64_t b, uint64_t total) {
  int s = con_prog_scale(b);
  uint64_t t = total >> s;
  // A small total can shift down to 0, and a total of 0 stays 0; 1 avoids the division by zero.
  // For 100,000,000 of 200,000,000 bytes the shift is 2, giving 25,000,000 * 50 / 50,000,000 = 25
  // cells.
  if (t == 0) t = 1;
  uint64_t cells = (b >> s) * kBarCells / t;
  return cells > uint64_t(kBarCells) ? kBarCells : int(cells);
}

int64_t con_prog_rate(uint64_t done, int64_t elapsed) {
  // An elapsed time of 0 or 1, or a negative one after a clock change, yields the byte count
  // itself.
  return elapsed > 1 ? int64_t(done / uint64_t(elapsed)) : int64_t(done);
}

std::string con_prog_rate_text(int64_t rate) {
  char buf[40];
  if (rate > 1024)
    std::snprintf(buf, sizeof buf, "%li %s/s", long(rate >> 10), "KB");
  else
    std::snprintf(buf, sizeof buf, "%li %s/s", long(rate), "B");
  return buf;
}

void con_prog_init(void* window, ProgressArea* a, int row) {
  auto* w = static_cast<TuiWindow*>(window);
  for (int r = row; r < row + 3; ++r) blank_row(w, r);
  if (g_progress_on.load() != 0 && a->total_known != 0) draw_scale(w, row);
  tui_win_refresh(w);
  tui_win_set_attr(w, con_color(3));
}

void con_prog_start(void* window, ProgressArea* a, const char* title) {
  auto* w = static_cast<TuiWindow*>(window);
  int row = a->first_row;
  tui_win_set_attr(w, con_color(3));
  tui_win_goto_abs(w, row, 5);
  tui_win_put_text(w, title, 70);
  if (g_progress_on.load() != 0) {
    // A window's previous transfer may have had no known size: the bar
    // and the scale are drawn afresh, or cleared for a running count.
    blank_row(w, row + 1);
    blank_row(w, row + 2);
    if (a->total_known != 0) draw_scale(w, row);
  }
  tui_win_set_attr(w, con_color(3));
  tui_win_refresh(w);
}

int con_prog_update(void* window, ProgressArea* a) {
  auto* w = static_cast<TuiWindow*>(window);
  // Before the deadline nothing is drawn and no key is read, so keys are noticed only at the pace
  // of the display.
  if (!os_ticks_expired(a->next_update)) return PROG_GO_ON;
  uint64_t b = a->done + a->present;
  if (a->total_known != 0 && b > a->total) b = a->total;
  // The rate counts only done, while the bar and the count also include present.
  int64_t rate = con_prog_rate(a->done, int64_t(time(nullptr)) - int64_t(a->start_time));
  std::string rate_text = con_prog_rate_text(rate);
  int row = a->first_row + 1;
  if (a->total_known != 0) {
    int cells = con_prog_cells(b, a->total);
    // The bar only grows: just the cells beyond bar_cells are painted, so bar_cells must match
    // what is on the screen.
    if (cells > a->bar_cells) {
      tui_win_goto_abs(w, row, kBarColumn + a->bar_cells);
      tui_win_set_attr(w, a->bar_attr);
      tui_win_repeat_char(w, bar_full(), cells - a->bar_cells);
      a->bar_cells = uint8_t(cells);
    }
    if (rate != a->last_rate) {
      tui_win_set_attr(w, con_color(3));
      tui_win_goto_abs(w, row, kRateColumn);
      tui_win_put_text(w, rate_text.c_str(), 10);
      a->last_rate = rate;
    }
  } else {
    char text[96];
    bool kb = b > 1024;
    std::snprintf(text, sizeof text, "%li %s (%s)", long(kb ? b >> 10 : b), kb ? "KB" : "B", rate_text.c_str());
    tui_win_set_attr(w, con_color(3));
    tui_win_goto_abs(w, row, 7);
    tui_win_put_text(w, text, 60);
  }
  // Also a window that others partly cover shows its progress.
  tui_win_refresh(w);
  if (a->key_checks != 0) {
    TuiKey k{};
    if (tui_win_getkey(w, &k, TUI_GETKEY_NO_REFRESH) != 0 && (k.flags & TUI_KEY_EXTENDED)) {
      if (k.code == 20) return PROG_ABORT;
      if (k.code == 31) return PROG_SKIP;
    }
  }
  a->next_update = os_ticks_now(kUpdateTicks);
  return PROG_GO_ON;
}
