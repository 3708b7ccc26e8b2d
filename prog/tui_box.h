// A message box: one line of text in a small window in the middle of the
// screen, closed by any key.
#pragma once

// The text is cut at 74 characters, so the box always fits 80 columns.
// Waits for a key (or until the program stops or the terminal is gone).
void tui_message_box(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The columns of the box for a text of this length.
void tui_message_box_columns(int length, int* left, int* right);
