// A one-line edit field at a window's cursor: the text scrolls inside the
// field, markers beside it show hidden text, and a set of allowed
// characters filters what can be typed.
#pragma once
#include <cstdint>

#include "prog/tui_win.h"

constexpr uint8_t TUI_EDIT_REPLACE = 0x01;   // the first printable key replaces the text
constexpr uint8_t TUI_EDIT_PASSWORD = 0x04;  // every character shows as '*'

struct TuiEditField {
  char* text;            // the caller's buffer (max_len + 1 bytes): read at the start, written on Enter
  int max_len;           // longest text accepted
  int width;             // cells shown
  const char* allowed;   // null: every character; "^..." every character but these
  uint8_t flags;
  TuiWindow* window;     // the field starts at its cursor
};

// Edits until Enter (13: the text is stored) or Esc (27: the text is left
// alone); a wait that gives up counts as Esc. Returns the key.
int tui_edit_field(TuiEditField* f);

// Whether the field takes the typed character (the allowed set, looked up
// with the character folded to lower case).
bool tui_edit_allowed(const char* allowed, int ch);
