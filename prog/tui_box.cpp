/*
 * Formats a message, sizes a window around the middle of the screen from its length, and blocks
 * until a key arrives or input closes.
 */
#include "prog/tui_box.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/lang.h"
#include "prog/tui_win.h"

namespace {

constexpr int kTextMax = 74;
constexpr uint32_t kMsgWhack = 940;  // Whack a key.

int half_width(int length) {
  int b = (length + 1) / 2;
  return b < 12 ? 12 : b;
}

}  // namespace

void tui_message_box_columns(int length, int* left, int* right) {
  // Lengths up to 24 share the smallest box, columns 26 to 54; length 74 gives half 37 and columns
  // 1 to 79.
  int b = half_width(length);
  *left = 40 - (b + 2);
  *right = 42 + b;
}

void tui_message_box(const char* fmt, ...) {
  char text[80];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Up to 79 characters can be in the buffer here; this cut keeps the box on the screen.
  text[kTextMax] = '\0';
  int len = int(std::strlen(text));
  int left, right;
  tui_message_box_columns(len, &left, &right);
  TuiWindow* w = tui_win_open(7, left, 10, right, 0, TUI_OPEN_TOP | TUI_OPEN_NO_HOTKEYS, 50);
  if (w == nullptr) return;
  tui_win_set_attr(w, g_list_attr);
  tui_win_goto(w, 2, 3);
  tui_win_put_text(w, text, 0);
  tui_win_goto(w, 3, half_width(len) - 4);
  tui_win_put_text(w, msg(kMsgWhack).c_str(), 0);
  for (;;) {
    TuiKey k{};
    if (tui_win_getkey(w, &k, TUI_GETKEY_WAIT) != 0 || tui_input_closed()) break;
  }
  tui_win_close(w);
}
