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

void con_status_window_create() {}
void con_status_window_close() {}
void con_status_window_update(char letter, const char* text, long seconds) {
  (void)letter;
  (void)text;
  (void)seconds;
}
void con_status_window_text(const char* text) { (void)text; }
void con_status_line(const char* text) { (void)text; }
int con_read_key(int* key) {
  *key = 0;
  return 0;
}
void con_message_box(const char* text) { (void)text; }
int con_event_list_choose() { return -1; }
bool con_mask_prompt(bool poll) {
  (void)poll;
  return false;
}
void con_servers_menu() {}
void con_queue_view() {}
void con_history_view(const char* path) { (void)path; }
