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

// ---- the scheduler's status window, keys and dialogs ----
// Seams filled by the console status screens; with the console off they do
// nothing (a key is never read, a prompt never matches).

// Key codes as con_read_key returns them.
constexpr int CON_KEY_ALT_D = 0x2000;
constexpr int CON_KEY_ALT_E = 0x1200;
constexpr int CON_KEY_ALT_F = 0x2100;
constexpr int CON_KEY_ALT_Q = 0x1000;
constexpr int CON_KEY_ALT_R = 0x1300;
constexpr int CON_KEY_ALT_S = 0x1f00;
constexpr int CON_KEY_ALT_X = 0x2d00;
constexpr int CON_KEY_F8 = 0x4200;
constexpr int CON_KEY_F9 = 0x4300;

// The scheduler's status window: created as it starts, closed as it ends.
void con_status_window_create();
void con_status_window_close();
// The next event (letter, its text, seconds until it is due), or no event
// (letter 0, text null).
void con_status_window_update(char letter, const char* text, long seconds);
// A text of main's in the window (row 2, column 10, 60 characters).
void con_status_window_text(const char* text);
// The status line.
void con_status_line(const char* text);
// Reads a key when one is waiting: 1 and the code in *key, else 0.
int con_read_key(int* key);
// A message box with one text.
void con_message_box(const char* text);
// The event list: the index of the event chosen to start, -1 for none.
int con_event_list_choose();
// The mask prompt for sending (poll false) or polling (poll true): true
// when the mask selected something for the next run.
bool con_mask_prompt(bool poll);
// The servers menu, the queue view, the history viewer of one file.
void con_servers_menu();
void con_queue_view();
void con_history_view(const char* path);
