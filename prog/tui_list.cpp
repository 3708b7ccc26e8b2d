/*
 * Runs a pick list in a window's view: it collects the items, settles a valid current item and
 * first line, then loops over draw, key and move until a key ends it. A redraw paints the items in
 * the plain colour before the bar goes over the current one. Item numbers start at 1 but the first
 * shown index starts at 0; follow() and clamp_first() bring the two into line after a move.
 */
#include "prog/tui_list.h"

#include <vector>

namespace {

struct List {
  TuiWindow* w;
  int flags;
  std::vector<const char*> items;
  int h;       // view lines
  int text_w;  // view columns of the items (without the scroll bar)
  bool bar;    // scroll bar in the widened view
  int cur;     // 1-based
  int first;   // 0-based
};

int count(const List& l) { return int(l.items.size()); }

// Numbers outside 1 to count are refused here, so callers can probe one step past either end.
bool selectable(const List& l, int i) {
  if (i < 1 || i > count(l)) return false;
  unsigned char c = static_cast<unsigned char>(l.items[size_t(i - 1)][0]);
  return c != 0 && c != 1;
}

int max_first(const List& l) { return count(l) > l.h ? count(l) - l.h : 0; }

void clamp_first(List& l) {
  if (l.first > max_first(l)) l.first = max_first(l);
  if (l.first < 0) l.first = 0;
}

void put_item(List& l, int i, uint8_t attr) {
  TuiWindow* w = l.w;
  int line = i - 1 - l.first;
  if (line < 0 || line >= l.h) return;
  const auto* p = reinterpret_cast<const unsigned char*>(l.items[size_t(i - 1)]);
  if (*p == 1) return;
  if (l.flags & TUI_LIST_MARKER) {
    tui_win_goto(w, line + 1, -1);
    bool current = i == l.cur && !(l.flags & TUI_LIST_VIEW);
    tui_win_set_attr(w, current ? uint8_t(g_list_bar_attr & ~0x08) : g_list_attr);
    tui_win_putc(w, current ? (g_win_graphics ? 16 : '>') : ' ');
    tui_win_putc(w, ' ');
  }
  tui_win_goto(w, line + 1, 1);
  tui_win_set_attr(w, attr);
  int col = 0;
  int row_end = w->cursor + l.text_w;
  while (*p != 0 && col < l.text_w) {
    if (*p == 0x1B) {
      if (p[1] == 0) break;
      int skip = p[1];
      p += 2;
      // The skipped cells keep what they show, and the skip stops at the edge of the item columns.
      for (int k = 0; k < skip && col < l.text_w; ++k, ++col) tui_win_cursor_right(w);
      continue;
    }
    tui_win_putc(w, *p++);
    ++col;
  }
  // Blank to the end of the item columns.
  while (w->cursor < row_end) tui_win_putc(w, ' ');
}

void draw_scroll_bar(List& l) {
  if (!l.bar) return;
  TuiWindow* w = l.w;
  int n = count(l);
  int thumb = n > 0 ? 1 + (l.cur - 1) * l.h / n : 1;
  tui_win_set_attr(w, g_list_attr);
  for (int line = 1; line <= l.h; ++line) {
    tui_win_goto(w, line, l.text_w + 2);
    tui_win_putc(w, line == thumb ? (g_win_graphics ? 254 : '*') : (g_win_graphics ? 176 : ':'));
  }
}

void draw_all(List& l) {
  TuiWindow* w = l.w;
  for (int line = 0; line < l.h; ++line) {
    int i = l.first + line + 1;
    if (i <= count(l)) {
      put_item(l, i, g_list_attr);
    } else {
      tui_win_goto(w, line + 1, 1);
      tui_win_set_attr(w, g_list_attr);
      for (int k = 0; k < l.text_w; ++k) tui_win_putc(w, ' ');
    }
  }
}

void draw_current(List& l, TuiMoveFn move) {
  if (!(l.flags & TUI_LIST_VIEW) && selectable(l, l.cur))
    put_item(l, l.cur, (l.flags & TUI_LIST_SHOW) ? g_list_show_attr : g_list_bar_attr);
  draw_scroll_bar(l);
  // The callback runs on every redraw, even when the current item is unchanged.
  if (move != nullptr) move(l.cur);
}

int next_selectable(const List& l, int from, int step) {
  for (int i = from; i >= 1 && i <= count(l); i += step)
    if (selectable(l, i)) return i;
  return 0;
}

// Keeps the current item inside the view, scrolling one line at a time
// for single steps.
void follow(List& l) {
  if (l.cur - 1 < l.first) l.first = l.cur - 1;
  // Item 12 on 10 lines gives first = 2, which shows it on the last line.
  if (l.cur - 1 >= l.first + l.h) l.first = l.cur - l.h;
  clamp_first(l);
}

}  // namespace

TuiKey tui_pick_list(TuiWindow* w, int flags, int n, int position[2], TuiMoveFn move, const char* const* items) {
  List l{w, flags, {}, w->view_height, w->view_width, false, position[0], position[1]};
  // Null entries are dropped, so positions count only the remaining items: in {a, null, b}, b is
  // item 2.
  for (int i = 0; i < n; ++i)
    if (items[i] != nullptr) l.items.push_back(items[i]);
  TuiView saved = tui_win_get_view(w);
  // The bar needs two more columns inside the window; without them the list still scrolls but
  // shows no bar.
  if (count(l) > l.h && w->view_left + w->view_width + 2 <= w->width) {
    w->view_width = uint8_t(w->view_width + 2);
    l.bar = true;
  }
  // The page calculation below divides by h, so it must not be zero.
  if (l.h <= 0) l.h = 1;
  if (l.cur < 1) l.cur = 1;
  if (l.cur > count(l)) l.cur = count(l) > 0 ? count(l) : 1;
  if (!selectable(l, l.cur)) {
    int s = next_selectable(l, l.cur, 1);
    if (s == 0) s = next_selectable(l, l.cur, -1);
    if (s != 0) l.cur = s;
  }
  clamp_first(l);
  // A first line from the caller that already shows the current item is kept. Otherwise a page
  // start is taken: item 25 on 10 lines gives 20, cut to 16 when there are 26 items.
  if (l.cur - 1 < l.first || l.cur - 1 >= l.first + l.h) {
    l.first = ((l.cur - 1) / l.h) * l.h;
    clamp_first(l);
  }
  TuiKey result{0, 0};
  for (;;) {
    draw_all(l);
    draw_current(l, move);
    tui_win_refresh(w);
    if (flags & TUI_LIST_SHOW) break;
    TuiKey k{};
    if (tui_win_getkey(w, &k, TUI_GETKEY_WAIT) == 0) {
      if (tui_input_closed()) {
        result = {0, 27};
        break;
      }
      continue;
    }
    int old_first = l.first;
    bool handled = true;
    int total = count(l);
    bool fits = total <= l.h;
    if (k.flags & TUI_KEY_EXTENDED) {
      switch (k.code) {
        case TUI_SCAN_UP:
          if (flags & TUI_LIST_VIEW) {
            if (l.first > 0) {
              --l.first;
              // The current item moves along so that the scroll bar follows the view.
              if (l.cur > 1) --l.cur;
            }
          } else if (int s = next_selectable(l, l.cur - 1, -1); s != 0) {
            l.cur = s;
            follow(l);
          } else if (fits) {
            // Up wraps to the last selectable item only when the whole list fits; a scrolling list
            // stops at its end.
            if (int e = next_selectable(l, total, -1); e != 0) l.cur = e;
          }
          break;
        case TUI_SCAN_DOWN:
          if (flags & TUI_LIST_VIEW) {
            if (l.first < max_first(l)) {
              ++l.first;
              if (l.cur < total) ++l.cur;
            }
          } else if (int s = next_selectable(l, l.cur + 1, 1); s != 0) {
            l.cur = s;
            follow(l);
          } else if (fits) {
            if (int b = next_selectable(l, 1, 1); b != 0) l.cur = b;
          }
          break;
        case TUI_SCAN_PGUP:
          if (total != l.h) {
            // Item and view both move by a page, so the bar keeps its line where the ends allow:
            // item 25 with first 20 becomes item 15 with first 10.
            l.cur = l.cur - l.h < 1 ? 1 : l.cur - l.h;
            if (int s = next_selectable(l, l.cur, 1); s != 0) l.cur = s;
            l.first -= l.h;
            clamp_first(l);
            follow(l);
          }
          break;
        case TUI_SCAN_PGDN:
          if (total != l.h) {
            l.cur = l.cur + l.h > total ? total : l.cur + l.h;
            if (int s = next_selectable(l, l.cur, -1); s != 0) l.cur = s;
            l.first += l.h;
            clamp_first(l);
            follow(l);
          }
          break;
        case TUI_SCAN_HOME:
          l.cur = 1;
          if (!selectable(l, 1))
            if (int s = next_selectable(l, 1, 1); s != 0) l.cur = s;
          l.first = 0;
          follow(l);
          break;
        case TUI_SCAN_END:
          if (int s = next_selectable(l, total, -1); s != 0) l.cur = s;
          l.first = max_first(l);
          follow(l);
          break;
        default:
          handled = false;
          break;
      }
    } else {
      handled = false;
    }
    if (!handled) {
      if (!(k.flags & TUI_KEY_EXTENDED) && k.code == 13 && selectable(l, l.cur) && !(flags & TUI_LIST_VIEW)) {
        // Enter redraws the chosen item with the bar's 0x08 bit cleared before the list returns.
        put_item(l, l.cur, uint8_t(g_list_bar_attr & ~0x08));
        tui_win_refresh(w);
      }
      result = k;
      break;
    }
    if ((flags & TUI_LIST_END_ON_MOVE) && l.first != old_first) {
      // Leaving here skips the draw at the top of the loop, so the moved view is drawn first.
      draw_all(l);
      draw_current(l, move);
      tui_win_refresh(w);
      result = k;
      break;
    }
  }
  position[0] = l.cur;
  position[1] = l.first;
  // Takes back the widening for the scroll bar but keeps the window's present attribute, not the
  // saved one.
  tui_win_set_view(w, TuiView{saved.top, saved.left, saved.height, saved.width, w->attr});
  return result;
}
