// The console's side of core/con.h: the layers below reach the window
// toolkit, the log window, the popups, the history viewer and the progress
// drawing through g_con_hooks, which this fills when the console starts.
#pragma once
#include <cstdint>

void con_hooks_install();

// The log window's line (the hook): scrolls the window's view and writes
// the line, 76 cells, as it is; drawn at once unless lines come faster
// than the eye can follow.
void con_log_line(const char* line);
// Draws log lines that a burst left undrawn (the scheduler's tick, a wait
// for a key).
void con_log_flush();
// After an external program: raw mode again, the cursor hidden, the
// whole screen drawn afresh.
void con_repaint();
// A server's popup in its window group (rows 6-17, columns 18-62, F10).
void con_popup_open(const char* text, uint8_t group);
