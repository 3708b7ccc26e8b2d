// The terminal under the full-screen console: capabilities from the termcap
// database of $TERM (through libtinfo), raw mode, output in PC text
// attributes (low nibble foreground, high nibble background, bit 3 bright)
// through one output buffer, and the keyboard's bytes turned into PC-style
// key events.
//
// Invariants callers rely on:
// - Output goes only through tui_out_* into one buffer; the window toolkit
//   writes and flushes it under its refresh lock, so nothing here locks.
// - Nothing written to the terminal is ever a control byte: cells below
//   0x20 and 0x7F are shown as glyphs (UTF-8 terminals) or replacements, so
//   a peer's text cannot move the cursor or change the terminal's modes.
// - The terminal's settings as found are saved once and put back at
//   shutdown, by tui_tty_restore_signal_safe from a fatal-signal handler,
//   and never left in raw mode by an exit.
// - End of file or an I/O error on the terminal (it was closed) turns the
//   layer off: keys are no longer read, output is dropped, never a spin.
#pragma once
#include <cstdint>

// A key: `flags` bit 0 marks an extended key, whose `code` is a PC scan
// code; otherwise `code` is the character.
struct TuiKey {
  uint8_t flags;
  int32_t code;
};
constexpr uint8_t TUI_KEY_EXTENDED = 0x01;
// The form callers dispatch on: scan code x 256 for an extended key, the
// character itself otherwise (Alt-S is 0x1F00, Enter is 13).
inline int tui_key_value(const TuiKey& k) { return (k.flags & TUI_KEY_EXTENDED) ? k.code * 256 : k.code; }

// Scan codes of the keys the console uses.
constexpr int TUI_SCAN_UP = 72;
constexpr int TUI_SCAN_DOWN = 80;
constexpr int TUI_SCAN_LEFT = 75;
constexpr int TUI_SCAN_RIGHT = 77;
constexpr int TUI_SCAN_HOME = 71;
constexpr int TUI_SCAN_END = 79;
constexpr int TUI_SCAN_INS = 82;
constexpr int TUI_SCAN_DEL = 83;
constexpr int TUI_SCAN_PGUP = 73;
constexpr int TUI_SCAN_PGDN = 81;

// The descriptors the layer works on (standard input and output; tests
// put a pseudo-terminal here).
extern int g_tui_in_fd;
extern int g_tui_out_fd;
// The screen size found at start-up: at least 25 x 80, at most 255 x 255
// (positions are bytes).
extern int g_screen_lines;
extern int g_screen_cols;

// Sets the terminal up: $TERM, its termcap entry, the size, cursor motion,
// the key strings, raw mode, the screen buffer. On failure the reason goes
// to standard error and the result is false: the program then runs
// without the full-screen console.
bool tui_terminal_init();
// Attribute 7, a blank screen, the cursor home and visible, the terminal's
// own settings back. Does nothing when the layer was not set up.
void tui_terminal_shutdown();
// 1 raw, 0 the settings as found (saved at the first change).
void tui_tty_mode(int mode);
// Puts the saved settings back; only async-signal-safe calls.
void tui_tty_restore_signal_safe();
// True once the terminal reported end of file or an error.
bool tui_terminal_gone();

// 1 when a key was stored, 0 when none was waiting (wait 0) or, waiting,
// the terminal went away or the program is stopping.
int tui_read_key(int wait, TuiKey* key);
// Called about every 200 ms while tui_read_key waits (null: nothing); the
// caller of the wait holds no lock of the console then.
extern void (*g_tui_wait_hook)();

// 1 hide the cursor, 2 save the output position, 3 restore it (and move
// there), 4 show the cursor; 0 nothing.
void tui_cursor_ctl(int op);
// Bold or normal, then the colours (PC colour numbers mapped to ANSI ones).
void tui_set_color(uint8_t attr);
// The attribute set last; -1 before the first.
int tui_current_attr();
// 1-based row and column.
void tui_screen_goto_rc(int row, int col);
// One cell at the output position in the current attribute; the position
// advances.
void tui_screen_putc(uint8_t ch);
// What the screen buffer holds for a cell (1-based); false outside.
bool tui_screen_cell(int row, int col, uint8_t* ch, uint8_t* attr);
// Forgets what the screen shows (after another program used it), so that
// the next drawing writes every cell.
void tui_screen_invalidate();
// The clear region (1-based, inclusive) and blanking it.
void tui_set_clear_region(int top, int bottom, int left, int right);
void tui_clear_region();
void tui_clear_region_eol();

// The output buffer.
void tui_out_putc(int ch);
void tui_out_puts(const char* termcap_string);
void tui_out_flush();
void tui_flush();

// Pure helpers (no terminal needed).
// The bytes tui_set_color writes for attr.
int tui_color_sequence(uint8_t attr, char* out, int size);
// How a cell's byte goes to the terminal: UTF-8 of the PC glyph when utf8,
// else the byte itself; control bytes become their glyph or a replacement.
// Returns the number of bytes written to out (at most 3).
int tui_cell_bytes(uint8_t ch, bool utf8, char out[3]);
