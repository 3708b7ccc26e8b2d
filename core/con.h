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
// Seam: closes a console window (a TuiWindow handle kept by the task
// runner between tasks of one kind); null is allowed. Filled by the console
// window toolkit.
void tui_win_close(void* window);

#include <cstdint>

// The 16 configured colours (GeneralConfig.colors), pointed at by main once
// the configuration is loaded; null before.
extern const uint8_t* g_color_table;
// Seam: sets up the console: the full screen when `resident` and the
// configuration ask for it. Filled by the console status screens; until
// then the console stays off.
void con_screen_init(bool resident);
// Seam: the start-up popup. Filled by the console status screens.
void con_startup_popup();
// Seam: closes every console window that is still open. Filled by the
// console window toolkit; until then none is ever open.
void tui_win_close_all();
// Seam: restores the terminal's modes and cursor. Filled by the terminal
// layer; until then the terminal is never changed.
void tui_terminal_shutdown();
