#include "core/con.h"

std::atomic<bool> g_console_on{false};

// Filled by the console window toolkit; the log falls back to standard
// output while the console is off, so nothing is lost here.
void con_log_window_line(const char* line) { (void)line; }

// Filled by the console window toolkit (hide the cursor, repaint the screen).
void con_repaint_after_program() {}

// Filled by the console window toolkit; no window is ever opened while the
// console does not exist, so there is nothing to close.
void tui_win_close(void* window) { (void)window; }

const uint8_t* g_color_table = nullptr;

// Filled by the console status screens (title bar, log window).
void con_screen_init(bool resident) { (void)resident; }

// Filled by the console status screens.
void con_startup_popup() {}

// Filled by the console window toolkit.
void tui_win_close_all() {}

// Filled by the terminal layer.
void tui_terminal_shutdown() {}
