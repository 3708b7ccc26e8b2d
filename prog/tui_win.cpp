/*
 * Keeps a stack of character windows, linked from g_win_top down to the desktop, and sends their
 * visible cells to the terminal. Writers change only a window's cells and widen its changed range;
 * tui_win_refresh later passes that range to emit_cells, which compares it with the screen buffer
 * and writes the differences. Opening, closing or raising a window relinks the list, then
 * recompute_visibility assigns each screen cell to the topmost window over it and redraws.
 * tui_windows_init must run before a window can be opened, and after tui_win_close_all the calls
 * that use the terminal do nothing.
 */
#include "prog/tui_win.h"

#include <algorithm>
#include <cstdio>

#include "core/sys_state.h"

TuiWindow* g_win_top = nullptr;
TuiWindow* g_win_desktop = nullptr;
OsMutex g_win_list_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_win_refresh_lock = PTHREAD_MUTEX_INITIALIZER;
// Read by draw_frame when a window is opened, so a later change leaves the frames of open windows
// as they are.
bool g_win_graphics = true;
uint8_t g_win_fg = 7, g_win_bg = 0;
// Low nibble foreground, high nibble background: 0x1F is colour 15 on 1, and 0x70 is 0x07 with its
// colours exchanged.
uint8_t g_edit_attr = 0x1F, g_list_attr = 0x07, g_list_bar_attr = 0x70, g_list_show_attr = 7;
uint8_t g_edit_fill_graphics = 176, g_edit_fill_ascii = '.';

namespace {

// Windows taken off the stack by tui_win_close_all: threads that still
// hold one may write into it until they end, so it is kept, not freed
// (the list itself lives as long as the process).
std::vector<TuiWindow*>* g_retired = new std::vector<TuiWindow*>;
// Set by tui_win_close_all and read under the list lock; from then on the window pointers that
// threads still hold must not be relinked, freed or drawn.
bool g_shut = false;

// Not recursive: a function that holds this must leave its scope before it calls another that
// takes it, such as tui_win_raise or tui_win_refresh.
struct ListLock {
  ListLock() { os_mutex_lock(&g_win_list_lock); }
  ~ListLock() { os_mutex_unlock(&g_win_list_lock); }
};
struct RefreshLock {
  RefreshLock() { os_mutex_lock(&g_win_refresh_lock); }
  ~RefreshLock() { os_mutex_unlock(&g_win_refresh_lock); }
};

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Writes cells from..to (indices) that are visible and differ from what
// the screen shows. Refresh lock held; the caller flushes.
bool on_screen(const TuiWindow* w, int i) {
  // Cell index i is row by row: in a window at top 3, left 5, width 40, index 41 is screen row 4,
  // column 6.
  uint8_t sch, sattr;
  const TuiCell& c = w->cells[size_t(i)];
  return tui_screen_cell(w->top + i / w->width, w->left + i % w->width, &sch, &sattr) && sch == c.ch &&
         sattr == c.attr;
}

// Whether the cells from i on that the screen shows already are better
// written again than jumped over: a short gap before more changes on the
// same row costs fewer bytes than a cursor motion.
bool rewrite_gap(const TuiWindow* w, int i, int to) {
  // Cell i itself matches the screen, so at most 6 matching cells are bridged. With changes in
  // columns 10 and 14, columns 11 to 13 are rewritten; with changes in 10 and 18 the gap is 7
  // cells and the cursor jumps.
  constexpr int kGapMax = 6;
  int row_end = (i / w->width + 1) * w->width - 1;
  if (row_end > to) row_end = to;
  for (int k = 0; k <= kGapMax && i + k <= row_end; ++k) {
    int j = i + k;
    // A cell covered by another window ends the bridge, because writing it would draw over that
    // window.
    if (!w->visible[size_t(j)]) return false;
    if (!on_screen(w, j)) return true;
  }
  return false;
}

void emit_cells(const TuiWindow* w, int from, int to) {
  int n = int(w->cells.size());
  if (from < 0) from = 0;
  if (to >= n) to = n - 1;
  // Where the terminal's cursor stands after the last cell written; -1 matches no cell, so the
  // first write always moves the cursor.
  int next_row = -1, next_col = -1;
  for (int i = from; i <= to; ++i) {
    if (!w->visible[size_t(i)]) continue;
    int row = w->top + i / w->width;
    int col = w->left + i % w->width;
    const TuiCell& c = w->cells[size_t(i)];
    bool at_cursor = row == next_row && col == next_col;
    if (on_screen(w, i) && !(at_cursor && rewrite_gap(w, i, to))) continue;
    if (!at_cursor) tui_screen_goto_rc(row, col);
    if (tui_current_attr() != c.attr) tui_set_color(c.attr);
    tui_screen_putc(c.ch);
    next_row = row;
    next_col = col + 1;
    // Where the cursor stands after the last column is the terminal's
    // business: move explicitly.
    if (next_col > g_screen_cols) next_row = -1;
  }
}

// Every visible cell of a window; the owner's changed range stays as it is.
void draw_full(const TuiWindow* w) {
  RefreshLock rl;
  emit_cells(w, 0, int(w->cells.size()) - 1);
  tui_flush();
}

// List lock held.
void recompute_visibility() {
  // Walks from the top down and lets the first window that reaches a screen cell claim it, so each
  // cell has one owner. The walk needs the finished stacking order, so callers relink first.
  if (g_win_desktop == nullptr) return;
  int lines = g_screen_lines, cols = g_screen_cols;
  std::vector<uint8_t> free_map(size_t(lines) * size_t(cols), 1);
  for (TuiWindow* w = g_win_top; w != nullptr; w = w->next) {
    bool any = false;
    for (int r = 0; r < w->height; ++r) {
      for (int c = 0; c < w->width; ++c) {
        // Window positions are 1-based and the map is 0-based: a window at top 3, left 5 starts at
        // map row 2, column 4.
        int sr = w->top - 1 + r, sc = w->left - 1 + c;
        size_t vi = size_t(r) * w->width + size_t(c);
        if (sr < lines && sc < cols && free_map[size_t(sr) * cols + size_t(sc)]) {
          free_map[size_t(sr) * cols + size_t(sc)] = 0;
          w->visible[vi] = 1;
          any = true;
        } else {
          w->visible[vi] = 0;
        }
      }
    }
    if (any) {
      w->flags = uint8_t(w->flags & ~TUI_WIN_COVERED);
      // Takes the refresh lock while the caller holds the list lock, which is the required order.
      // Cells the screen already shows cost nothing, so redrawing every uncovered window stays
      // cheap.
      draw_full(w);
    } else {
      w->flags |= TUI_WIN_COVERED;
    }
  }
}

void unlink(TuiWindow* w) {
  if (w->prev != nullptr) w->prev->next = w->next;
  if (w->next != nullptr) w->next->prev = w->prev;
  if (g_win_top == w) g_win_top = w->next;
  // Cleared so that the link functions start from a window with no neighbours.
  w->next = w->prev = nullptr;
}

void link_top(TuiWindow* w) {
  w->prev = nullptr;
  w->next = g_win_top;
  if (g_win_top != nullptr) g_win_top->prev = w;
  g_win_top = w;
}

void link_below(TuiWindow* above, TuiWindow* w) {
  w->prev = above;
  w->next = above->next;
  if (above->next != nullptr) above->next->prev = w;
  above->next = w;
}

void link_above(TuiWindow* below, TuiWindow* w) {
  if (below->prev == nullptr) {
    link_top(w);
    return;
  }
  link_below(below->prev, w);
}

void mark_changed(TuiWindow* w, int index) {
  // An empty range takes the index as both ends; otherwise the range only grows. Marking 10 and
  // then 200 gives 10 to 200, and emit_cells skips the unchanged cells between.
  if (w->changed_start > w->changed_end) {
    w->changed_start = w->changed_end = index;
    return;
  }
  if (index < w->changed_start) w->changed_start = index;
  if (index > w->changed_end) w->changed_end = index;
}

void mark_range(TuiWindow* w, int from, int to) {
  mark_changed(w, from);
  mark_changed(w, to);
}

bool cursor_in(const TuiWindow* w) { return w->cursor >= 0 && w->cursor < int(w->cells.size()); }

TuiWindow* new_window(int top, int left, int height, int width, uint8_t attr) {
  auto* w = new TuiWindow{};
  // Fits a byte because the screen is at most 255 x 255 and callers clip to it first.
  w->top = uint8_t(top);
  w->left = uint8_t(left);
  w->height = uint8_t(height);
  w->width = uint8_t(width);
  w->view_height = uint8_t(height);
  w->view_width = uint8_t(width);
  w->cells.assign(size_t(height) * size_t(width), TuiCell{' ', attr});
  w->visible.assign(w->cells.size(), 0);
  // Start above end means nothing changed: the first drawing comes from the visibility pass, not
  // from this range.
  w->changed_start = 1;
  w->changed_end = 0;
  w->attr = attr;
  return w;
}

void set_cell(TuiWindow* w, int row, int col, uint8_t ch) {
  if (row < 0 || col < 0 || row >= w->height || col >= w->width) return;
  w->cells[size_t(row) * w->width + size_t(col)] = {ch, w->attr};
}

void draw_frame(TuiWindow* w) {
  // One row or one column has no room for two sides, so such a window stays blank.
  if (w->height < 2 || w->width < 2) return;
  uint8_t tl = g_win_graphics ? 201 : '+', tr = g_win_graphics ? 187 : '+';
  uint8_t bl = g_win_graphics ? 200 : '+', br = g_win_graphics ? 188 : '+';
  uint8_t hz = g_win_graphics ? 205 : '-', vt = g_win_graphics ? 186 : '|';
  int h = w->height, wd = w->width;
  for (int c = 1; c < wd - 1; ++c) {
    set_cell(w, 0, c, hz);
    set_cell(w, h - 1, c, hz);
  }
  for (int r = 1; r < h - 1; ++r) {
    set_cell(w, r, 0, vt);
    set_cell(w, r, wd - 1, vt);
  }
  set_cell(w, 0, 0, tl);
  set_cell(w, 0, wd - 1, tr);
  set_cell(w, h - 1, 0, bl);
  set_cell(w, h - 1, wd - 1, br);
}

}  // namespace

void tui_windows_init() {
  ListLock ll;
  g_shut = false;
  TuiWindow* d = new_window(1, 1, g_screen_lines, g_screen_cols, 7);
  d->view_height = uint8_t(g_screen_lines > 1 ? g_screen_lines - 1 : 1);
  // The desktop is alone on the stack, so it owns every cell without a visibility pass. Nothing is
  // drawn here.
  std::fill(d->visible.begin(), d->visible.end(), 1);
  g_win_desktop = d;
  g_win_top = d;
}

TuiWindow* tui_win_open(int top, int left, int bottom, int right, int32_t hot_key, uint8_t flags, uint8_t group) {
  ListLock ll;
  if (g_win_desktop == nullptr || g_shut) return nullptr;
  top = clampi(top, 1, g_screen_lines);
  left = clampi(left, 1, g_screen_cols);
  // Clipped against the already clipped top, so the height is at least 1. On a 25 x 80 screen,
  // 20,70 to 30,90 becomes 20,70 to 25,80: 6 rows by 11 columns.
  bottom = clampi(bottom, top, g_screen_lines);
  right = clampi(right, left, g_screen_cols);
  TuiWindow* w = new_window(top, left, bottom - top + 1, right - left + 1,
                            uint8_t(((g_win_bg & 0x0F) << 4) | (g_win_fg & 0x0F)));
  draw_frame(w);
  w->hot_key = hot_key;
  // The three kept bits have the same values as their TUI_WIN_ counterparts. TUI_OPEN_TOP must be
  // masked out, since its bit is TUI_WIN_COVERED in a window's flags.
  w->flags = uint8_t(flags & (TUI_OPEN_NO_KEYS | TUI_OPEN_NO_HOTKEYS | TUI_OPEN_NO_ESCAPES));
  w->group = group;
  if (flags & TUI_OPEN_TOP)
    link_top(w);
  else if (g_win_top != g_win_desktop && g_win_top->group == group)
    link_below(g_win_top, w);
  else
    link_above(g_win_desktop, w);
  recompute_visibility();
  return w;
}

void tui_win_close(TuiWindow* w) {
  if (w == nullptr) return;
  ListLock ll;
  // After the shutdown every window is retired: its owner may still write
  // into it, and the memory goes with the process.
  if (g_shut || w == g_win_desktop) return;
  // Unlinked before the memory goes, with the list lock held throughout, so no walk of the stack
  // can meet a freed window.
  unlink(w);
  delete w;
  recompute_visibility();
}

void tui_win_close_all() {
  ListLock ll;
  if (g_shut) return;
  for (TuiWindow* w = g_win_top; w != nullptr;) {
    // Read first, because the next line clears the link the loop follows.
    TuiWindow* next = w->next;
    w->next = w->prev = nullptr;
    g_retired->push_back(w);
    w = next;
  }
  g_win_top = nullptr;
  g_win_desktop = nullptr;
  g_shut = true;
}

void tui_win_raise(TuiWindow* w) {
  if (w == nullptr) return;
  ListLock ll;
  if (g_shut || w == g_win_desktop) return;
  bool moved = false;
  if (g_win_top != nullptr && g_win_top != w && g_win_top->group != w->group) {
    // Collected before moving anything, since relinking changes the next pointers the walk uses.
    // Each member goes on top in turn, which reverses their order: from T, A, B, raising A gives
    // B, A, T, and the step after the loop makes it A, B, T.
    std::vector<TuiWindow*> members;
    for (TuiWindow* x = g_win_top; x != nullptr; x = x->next)
      if (x != g_win_desktop && x->group == w->group) members.push_back(x);
    for (TuiWindow* x : members) {
      if (g_win_top == x) continue;
      unlink(x);
      link_top(x);
      moved = true;
    }
  }
  if (g_win_top != w) {
    unlink(w);
    link_top(w);
    moved = true;
  }
  if (moved) recompute_visibility();
}

void tui_repaint_all() {
  ListLock ll;
  if (g_shut) return;
  // Writes only cells that differ from the screen buffer; after another program has used the
  // screen, tui_screen_invalidate must come first.
  recompute_visibility();
}

TuiWindow* tui_desktop() { return g_win_desktop; }

bool tui_top_group_is(uint8_t group) {
  ListLock ll;
  return g_win_top != nullptr && g_win_top != g_win_desktop && g_win_top->group == group;
}

void tui_win_goto(TuiWindow* w, int row, int col) {
  // With width 40 and a view offset of 1,1, row 1, column 1 is index 41, the first cell inside the
  // frame. Nothing is clipped.
  w->cursor = (w->view_top + row - 1) * w->width + w->view_left + col - 1;
}

void tui_win_goto_abs(TuiWindow* w, int row, int col) { w->cursor = (row - 1) * w->width + col - 1; }

void tui_win_set_view_rect(TuiWindow* w, int top, int left, int bottom, int right) {
  top = clampi(top, 1, w->height);
  left = clampi(left, 1, w->width);
  bottom = clampi(bottom, top, w->height);
  right = clampi(right, left, w->width);
  // Stored 0-based: 2,2 to 9,39 gives offsets 1,1 and a size of 8 x 38. The cursor stays where it
  // was.
  w->view_top = uint8_t(top - 1);
  w->view_left = uint8_t(left - 1);
  w->view_height = uint8_t(bottom - top + 1);
  w->view_width = uint8_t(right - left + 1);
}

TuiView tui_win_get_view(const TuiWindow* w) { return {w->view_top, w->view_left, w->view_height, w->view_width, w->attr}; }

void tui_win_set_view(TuiWindow* w, const TuiView& v) {
  // Taken without clipping, so v should come from tui_win_get_view of the same window. The
  // attribute comes back too.
  w->view_top = v.top;
  w->view_left = v.left;
  w->view_height = v.height;
  w->view_width = v.width;
  w->attr = v.attr;
}

void tui_win_set_attr(TuiWindow* w, uint8_t attr) { w->attr = attr; }
void tui_win_cursor_left(TuiWindow* w) { --w->cursor; }
void tui_win_cursor_right(TuiWindow* w) { ++w->cursor; }

void tui_win_cursor_ctl(TuiWindow* w, int op) {
  if (op == 2) w->saved_cursor = w->cursor;
  if (op == 3) w->cursor = w->saved_cursor;
}

void tui_win_putc_raw(TuiWindow* w, uint8_t ch) {
  // The changed range is left alone, so a refresh may not show this cell; tui_win_redraw will.
  if (cursor_in(w)) w->cells[size_t(w->cursor)] = {ch, w->attr};
  ++w->cursor;
}

void tui_win_putc(TuiWindow* w, uint8_t ch) {
  if (cursor_in(w)) {
    w->cells[size_t(w->cursor)] = {ch, w->attr};
    mark_changed(w, w->cursor);
  }
  // Advances even when the cell was outside and dropped. The index is linear, so text passing the
  // right edge continues in the next row's first column, frame included.
  ++w->cursor;
}

void tui_win_repeat_char(TuiWindow* w, uint8_t ch, int n) {
  for (int i = 0; i < n; ++i) tui_win_putc(w, ch);
}

void tui_win_clear_eol(TuiWindow* w) {
  if (w->width == 0 || !cursor_in(w)) return;
  int col = w->cursor % w->width;
  // Stops at the view's right edge, which keeps the frame. With width 40 and a 38-wide view at
  // offset 1, columns 1 to 38 can be blanked and the cursor ends on column 39.
  int end = w->view_left + w->view_width;
  int row_start = w->cursor - col;
  for (int c = col; c < end; ++c) {
    w->cursor = row_start + c;
    tui_win_putc(w, ' ');
  }
}

void tui_win_puts(TuiWindow* w, const char* text, int count) {
  const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  uint8_t kept = 0;
  int items = 0;
  while (*p != 0 && (count == 0 || items < count)) {
    unsigned char c = *p++;
    if (c == '`') {
      // A backquote at the end escapes nothing: the terminator stays.
      if (*p == 0) break;
      if (w->flags & TUI_WIN_NO_ESCAPES) continue;
      unsigned char x = *p++;
      if (x == '`') {
        std::swap(w->attr, kept);
      } else if (x != '~') {
        // The byte after the backquote is the attribute itself: a 'p' (0x70) selects 0x70. The
        // previous one is kept, and a double backquote swaps the two. The last attribute set stays
        // in the window after the call.
        kept = w->attr;
        w->attr = x;
      }
      // An escape counts as one item though it fills no cell, so a count must include escapes to
      // give the intended width.
      ++items;
      continue;
    }
    if (c == '\r' || c == '\n') {
      // Taken before the clearing, which can leave the cursor on the next row when the view
      // reaches the window's right edge.
      int row = w->width != 0 && w->cursor >= 0 ? w->cursor / w->width : 0;
      if (c == '\r') tui_win_clear_eol(w);
      w->cursor = (row + 1) * w->width + w->view_left;
      ++items;
      continue;
    }
    tui_win_putc(w, c);
    ++items;
  }
  if (count > 0)
    for (; items < count; ++items) tui_win_putc(w, ' ');
}

void tui_win_printf(TuiWindow* w, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Cut to 511 bytes. Backquotes in the arguments act as escapes too, so outside text belongs in
  // tui_win_put_text.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  tui_win_puts(w, buf, 0);
}

void tui_win_put_text(TuiWindow* w, const char* text, int width) {
  const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  int n = 0;
  for (; *p != 0 && (width == 0 || n < width); ++p, ++n) tui_win_putc(w, *p);
  for (; n < width; ++n) tui_win_putc(w, ' ');
}

void tui_win_scroll(TuiWindow* w) {
  tui_win_scroll_quiet(w);
  tui_win_refresh(w);
}

void tui_win_scroll_quiet(TuiWindow* w) {
  int top = w->view_top, left = w->view_left, h = w->view_height, vw = w->view_width;
  if (h == 0 || vw == 0) return;
  // Top row first, so each row is read before it is overwritten. Only the view's columns move,
  // which leaves the frame in place.
  for (int r = top; r < top + h - 1; ++r)
    for (int c = left; c < left + vw; ++c)
      w->cells[size_t(r) * w->width + size_t(c)] = w->cells[size_t(r + 1) * w->width + size_t(c)];
  int last = top + h - 1;
  for (int c = left; c < left + vw; ++c) w->cells[size_t(last) * w->width + size_t(c)] = {' ', w->attr};
  mark_range(w, top * w->width + left, last * w->width + left + vw - 1);
  w->cursor = last * w->width + left;
}

void tui_win_refresh(TuiWindow* w) {
  if (w == nullptr) return;
  ListLock ll;
  if (g_shut || (w->flags & TUI_WIN_COVERED)) {
    // Dropping the range loses nothing for a covered window: once a cell shows again,
    // recompute_visibility draws it from the buffer.
    w->changed_start = 1;
    w->changed_end = 0;
    return;
  }
  if (w->changed_start > w->changed_end) return;
  RefreshLock rl;
  emit_cells(w, w->changed_start, w->changed_end);
  tui_flush();
  w->changed_start = 1;
  w->changed_end = 0;
}

void tui_win_redraw(TuiWindow* w) {
  if (w == nullptr || w->cells.empty()) return;
  mark_range(w, 0, int(w->cells.size()) - 1);
  tui_win_refresh(w);
}

void tui_win_place_cursor(TuiWindow* w) {
  if (w == nullptr || w->width == 0) return;
  ListLock ll;
  if (g_shut) return;
  RefreshLock rl;
  // The cursor is a 0-based index and top and left are 1-based, so the sum is already a 1-based
  // screen position.
  tui_screen_goto_rc(w->top + w->cursor / w->width, w->left + w->cursor % w->width);
  tui_flush();
}

int tui_win_getkey(TuiWindow* w, TuiKey* key, int flags) {
  if (w == nullptr) return 0;
  {
    ListLock ll;
    if (g_shut) return 0;
    // The first window from the top that accepts keys is the only reader. The lock is released
    // before the key is read, so a waiting reader does not block the other windows' drawing.
    TuiWindow* reader = g_win_top;
    while (reader != nullptr && (reader->flags & TUI_WIN_NO_KEYS)) reader = reader->next;
    if (reader != w) return 0;
  }
  // TUI_GETKEY_NO_REFRESH also leaves the cursor unplaced, whatever TUI_GETKEY_CURSOR says.
  if (!(flags & TUI_GETKEY_NO_REFRESH)) {
    tui_win_refresh(w);
    if (flags & TUI_GETKEY_CURSOR) tui_win_place_cursor(w);
  }
  if (tui_read_key(flags & TUI_GETKEY_WAIT, key) == 0) return 0;
  if (!(w->flags & TUI_WIN_NO_HOTKEYS)) {
    int v = tui_key_value(*key);
    TuiWindow* target = nullptr;
    {
      ListLock ll;
      // The topmost match wins, and it may be w itself. The key is consumed either way, and the
      // raise waits until this lock is released because it takes the same one.
      for (TuiWindow* x = g_win_top; x != nullptr && target == nullptr; x = x->next)
        if (x->hot_key != 0 && x->hot_key == v) target = x;
    }
    if (target != nullptr) {
      tui_win_raise(target);
      return 0;
    }
  }
  return 1;
}

TuiCell tui_win_cell(const TuiWindow* w, int row, int col) {
  // Outside the window the answer is a zero cell, not a blank with an attribute.
  if (w == nullptr || row < 1 || col < 1 || row > w->height || col > w->width) return {0, 0};
  return w->cells[size_t(row - 1) * w->width + size_t(col - 1)];
}

void tui_win_cursor_visible(bool on) {
  ListLock ll;
  if (g_shut) return;
  // The cursor sequences share the output buffer with cell drawing, so they need the same lock.
  RefreshLock rl;
  tui_cursor_ctl(on ? 4 : 1);
  tui_flush();
}

// tui_win_getkey returns 0 for a hot key, a missing key and a closed terminal alike, so a loop
// waiting for a key needs this test to end.
bool tui_input_closed() { return tui_terminal_gone() || g_stop_requested.load() != 0; }
