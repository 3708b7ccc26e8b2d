// The console as the layers below the program see it: whether the
// full-screen console is on, the log window, task windows (open, text,
// keys, close), popups, the history viewer and the transfer progress areas.
//
// The console itself lives with the program (prog/con_*, prog/tui_*); it
// fills g_con_hooks when it starts. Until then, and whenever the console is
// off, these calls draw nothing and read no key: a window is never opened
// (null), a key is never waiting (0), progress only paces its caller.
//
// Window handles are opaque here. A window belongs to the thread that
// opened it (or keeps it in a task slot); only that thread writes into it
// and closes it. Texts given here are shown as they are: bytes of peers or
// files can never change colours or reach the terminal as control codes.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>

extern std::atomic<bool> g_console_on;

// The 16 configured colours (GeneralConfig.colors), pointed at by main once
// the configuration is loaded; null before.
extern const uint8_t* g_color_table;
// Entry i of the colour set (0 when there is none).
uint8_t con_color(int i);

// Key codes (extended keys: scan code x 256).
constexpr int CON_KEY_ALT_D = 0x2000;
constexpr int CON_KEY_ALT_E = 0x1200;
constexpr int CON_KEY_ALT_F = 0x2100;
constexpr int CON_KEY_ALT_Q = 0x1000;
constexpr int CON_KEY_ALT_R = 0x1300;
constexpr int CON_KEY_ALT_S = 0x1f00;
constexpr int CON_KEY_ALT_T = 0x1400;
constexpr int CON_KEY_ALT_X = 0x2d00;
constexpr int CON_KEY_F1 = 0x3b00;
constexpr int CON_KEY_F3 = 0x3d00;
constexpr int CON_KEY_F8 = 0x4200;
constexpr int CON_KEY_F9 = 0x4300;
constexpr int CON_KEY_F10 = 0x4400;

// A task or server window: screen rows and columns (1-based, inclusive),
// the hot key that raises it, its group, up to three separator lines
// (window rows, 0: none) and the scroll area (window rows; 0: none). Frame
// and colours are the console's.
struct ConWindowLayout {
  uint8_t top, left, bottom, right;
  int32_t hot_key;
  uint8_t group;
  uint8_t rules[3];
  uint8_t view_top, view_bottom;
};

// The transfer progress area of a window: a title line, a 50-cell bar with
// the rate on the next row, the 0/50/100 scale on the row after.
struct ProgressArea {
  uint8_t first_row;   // window row of the title line
  uint8_t bar_attr;    // attribute of the filled bar cells (the caller's)
  uint8_t bar_cells;   // filled so far, 0-50
  uint64_t done;       // bytes moved in this transfer (the caller bumps it)
  uint64_t present;    // bytes that were there before (a resumed transfer)
  uint64_t total;      // size of the whole file
  int64_t last_rate;   // the rate shown last
  int key_checks;      // non-zero: updates look for the skip and abort keys
  uint32_t start_time; // seconds
  int total_known;     // non-zero when total is meaningful
  int32_t next_update; // tick deadline of the next update
  uint64_t last_done;  // done at the previous update call
};

// prog_update results.
constexpr int PROG_GO_ON = 0;
constexpr int PROG_SKIP = 1;   // Alt-S
constexpr int PROG_ABORT = 2;  // Alt-T

// What the console provides; filled by the console at its start-up.
struct ConHooks {
  void (*log_line)(const char* line);
  void (*repaint)();
  void* (*win_open)(const ConWindowLayout* layout);
  void (*win_close)(void* window);
  void (*win_text)(void* window, int row, int col, const char* text);
  void (*win_line)(void* window, int view_row, const char* text);
  int (*win_key)(void* window);
  void (*popup)(const char* text, uint8_t group);
  void (*history_view)(const char* path, int filter);
  void (*prog_init)(void* window, ProgressArea* area, int row);
  void (*prog_start)(void* window, ProgressArea* area, const char* title);
  int (*prog_update)(void* window, ProgressArea* area);
};
extern ConHooks g_con_hooks;

// The log window: one line scrolls in at its bottom.
void con_log_window_line(const char* line);
// After an external program used the terminal: raw mode, cursor and screen
// back.
void con_repaint_after_program();

// A window of that layout; null when the console is off.
void* con_win_open(const ConWindowLayout& layout);
// Closes a window; null is allowed. Also the clean-up of the task runner's
// window slots.
void con_win_close(void* window);
// Text at a window position (window rows and columns, the frame is row and
// column 1), cut at the window's right frame.
void con_win_text(void* window, int row, int col, const char* text);
// Scrolls the window's scroll area up one line and writes the text at row
// view_row of it.
void con_win_line(void* window, int view_row, const char* text);
// The key waiting for this window (key code as above), 0 when none or when
// another window holds the keyboard. Never waits.
int con_win_key(void* window);
// 1 when the key waiting for the window is Alt-T (^T).
int con_win_abort_key(void* window);
// A popup that stays open in the given window group.
void con_popup(const char* text, uint8_t group);
// The session history viewer on a history file, filtered by the writer's
// byte (0: every record), in the calling thread.
void con_history_view(const char* path, int filter);

// ---- transfer progress ----

// The display switch (the console set-up sets it).
extern std::atomic<uint8_t> g_progress_on;
void prog_enable(int on);
// Blanks the three rows of the area from row on and draws the empty bar and
// scale when the total is known. Nothing without a window.
void prog_init(void* window, ProgressArea* area, int row);
// A new transfer: start time, empty bar, the title. present, total,
// total_known, bar_attr and key_checks are the caller's to set first.
void prog_start(void* window, ProgressArea* area, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Draws at most four times a second; PROG_SKIP or PROG_ABORT when the
// operator asked for it. When nothing moved since the last call it pauses
// a millisecond, so that a caller polling in a loop yields the processor;
// a transfer that moves is never slowed.
int prog_update(void* window, ProgressArea* area);
// The end of a transfer: the full bar, and the keys once more.
int prog_finish(void* window, ProgressArea* area);
