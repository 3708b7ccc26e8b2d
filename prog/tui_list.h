// A pick list in a window's view: one item a line, a bar on the current
// item, a scroll bar when the items do not fit, the keys of a list.
#pragma once
#include <cstdint>

#include "prog/tui_win.h"

constexpr int TUI_LIST_SHOW = 0x004;       // draw and return without reading a key
constexpr int TUI_LIST_VIEW = 0x100;       // no bar; Up and Down scroll the view
constexpr int TUI_LIST_MARKER = 0x200;     // a marker two cells left of the current item
constexpr int TUI_LIST_END_ON_MOVE = 0x800;  // also end after a key that moved the view

// Items: a first byte 1 is a separator (nothing is drawn there); items
// starting with 0 or 1 are never current. ESC and a count byte n in an
// item skip n cells. Item texts are drawn as they are, never as
// attribute escapes.
using TuiMoveFn = void (*)(int current);

// position[0]: the current item (1-based), position[1]: the first item
// shown (0-based); read and updated. Returns the key that ended the list
// (Esc when a wait gave up); with TUI_LIST_SHOW a zero key.
TuiKey tui_pick_list(TuiWindow* w, int flags, int count, int position[2], TuiMoveFn move,
                     const char* const* items);
