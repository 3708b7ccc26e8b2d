#include "core/con.h"

std::atomic<bool> g_console_on{false};

// Filled by the console window toolkit; the log falls back to standard
// output while the console is off, so nothing is lost here.
void con_log_window_line(const char* line) { (void)line; }

// Filled by the console window toolkit (hide the cursor, repaint the screen).
void con_repaint_after_program() {}
