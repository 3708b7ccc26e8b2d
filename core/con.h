// The console's interface to the rest of the runtime. The full-screen
// console comes later; until then it is never on and the log shows its lines
// on standard output when echoing is configured.
#pragma once
#include <atomic>

extern std::atomic<bool> g_console_on;

// Seam: the console's log window (scroll up, write the line on the last row,
// 76 characters, refresh). Filled by the console window toolkit.
void con_log_window_line(const char* line);
// Seam: after an external program ran, hide the cursor and repaint.
void con_repaint_after_program();
