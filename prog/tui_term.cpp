#include "prog/tui_term.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termcap.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/lang.h"
#include "core/sys_state.h"

int g_tui_in_fd = 0;
int g_tui_out_fd = 1;
int g_screen_lines = 0;
int g_screen_cols = 0;
void (*g_tui_wait_hook)() = nullptr;

namespace {

// Texts of the main table printed when the terminal cannot be used.
constexpr uint32_t kMsgNoTerm = 941;       // TERM not set.\n
constexpr uint32_t kMsgNoDatabase = 942;   // No termcap database!\n
constexpr uint32_t kMsgNoEntry = 943;      // No termcap entry for %s.\n
constexpr uint32_t kMsgFewLines = 944;     // Couldn't determine number of lines ...\n
constexpr uint32_t kMsgFewColumns = 945;   // Couldn't determine number of columns ...\n
constexpr uint32_t kMsgNoMotion = 946;     // No cursor movement in terminal mode.\n

constexpr int kMinLines = 25;
constexpr int kMinCols = 80;
constexpr int kMaxSize = 255;
constexpr size_t kOutSize = 2048;
constexpr int kEscSecondMs = 250;
constexpr int kEscSequenceMs = 500;
constexpr int kSequenceMax = 6;
// A wait for a key looks at the stop flag this often.
constexpr int kWaitSliceMs = 200;

struct KeyEntry {
  int scan;           // 8: the Backspace character
  const char* cap;    // termcap name, or null
  std::string seq;
};

std::vector<KeyEntry> default_keys() {
  return {
      {TUI_SCAN_UP, nullptr, "\033[A"},    {TUI_SCAN_DOWN, nullptr, "\033[B"},
      {TUI_SCAN_LEFT, nullptr, "\033[D"},  {TUI_SCAN_RIGHT, nullptr, "\033[C"},
      {TUI_SCAN_HOME, "kh", "\033[1~"},    {TUI_SCAN_END, "@7", "\033[4~"},
      {TUI_SCAN_INS, "kI", "\033[2~"},     {TUI_SCAN_DEL, "kD", "\033[3~"},
      {8, "kb", "\010"},                   {TUI_SCAN_PGUP, "kP", "\033[5~"},
      {TUI_SCAN_PGDN, "kN", "\033[6~"},    {59, "k1", "\033[11~"},
      {60, "k2", "\033[12~"},              {61, "k3", "\033[13~"},
      {62, "k4", "\033[14~"},              {63, "k5", "\033[15~"},
      {66, "k8", "\033[19~"},              {67, "k9", "\033[20~"},
      {68, nullptr, "\033[21~"},
  };
}

std::vector<KeyEntry> g_keys = default_keys();

// Control characters that stand for Alt keys: ^D ^E ^F ^Q ^R ^S ^T ^X.
struct CtrlKey {
  uint8_t ch;
  int scan;
};
constexpr CtrlKey kCtrlKeys[] = {{4, 32}, {5, 18}, {6, 33}, {17, 16}, {18, 19}, {19, 31}, {20, 20}, {24, 45}};

// PC scan codes of the letter keys, for Alt + letter sent as ESC letter.
constexpr int kLetterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// PC glyphs of the bytes 0x80-0xFF (code page 437).
constexpr uint16_t kHighGlyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The screen.
bool g_ready = false;
bool g_utf8 = false;
// A terminal that wraps (and may scroll) after its last column, without
// the delayed wrap: its bottom right cell is never written.
bool g_skip_last_cell = false;
std::string g_cm, g_ve, g_vi;
int g_attr = -1;
std::vector<uint8_t> g_screen;  // char, attribute per cell
int g_out_pos = 0;              // cell index of the output cursor
int g_saved_pos = 0;
int g_clear_top = 1, g_clear_bottom = 1, g_clear_left = 1, g_clear_right = 1;

char g_out[kOutSize];
size_t g_out_fill = 0;

// The terminal's settings as found; written once before raw mode is set,
// read by the signal handler only while the flag says they are valid.
struct termios g_saved_tty;
std::atomic<bool> g_saved_valid{false};
std::atomic<bool> g_gone{false};
// A byte read ahead that belongs to the next key (an ESC right after an
// ESC); -1 none.
int g_pushback = -1;
// What a fatal-signal handler writes: normal attributes, the cursor shown.
char g_reset_seq[96];
size_t g_reset_len = 0;
std::atomic<bool> g_reset_valid{false};

int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool locale_is_utf8() {
  const char* v = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* e = std::getenv(name);
    if (e != nullptr && *e != '\0') {
      v = e;
      break;
    }
  }
  if (v == nullptr) return false;
  std::string s(v);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

void fail(uint32_t n) { std::fputs(msg(n).c_str(), stderr); }

int out_putc_cb(int ch) {
  tui_out_putc(ch);
  return ch;
}

std::string cap_string(const char* name) {
  static char area[4096];
  char* p = area;
  // ncurses keeps its own copy; the area only has to be large enough for
  // one string.
  char* s = tgetstr(const_cast<char*>(name), &p);
  return s != nullptr ? std::string(s) : std::string();
}

void load_keys() {
  g_keys = default_keys();
  for (KeyEntry& k : g_keys) {
    if (k.cap == nullptr) continue;
    std::string s;
    if (k.scan == TUI_SCAN_HOME) {
      s = cap_string("ho");
      if (s.empty()) s = cap_string("kh");
    } else {
      s = cap_string(k.cap);
    }
    if (!s.empty()) k.seq = s;
  }
}

// One byte from the terminal within timeout_ms (-1: as long as it takes,
// looking at the stop flag): 0-255, -1 none, -2 the terminal is gone or
// the program stops.
int read_byte(int timeout_ms) {
  if (g_pushback >= 0) {
    int c = g_pushback;
    g_pushback = -1;
    return c;
  }
  if (g_gone.load()) return -2;
  int64_t deadline = timeout_ms >= 0 ? mono_ms() + timeout_ms : 0;
  for (;;) {
    int slice = kWaitSliceMs;
    if (timeout_ms >= 0) {
      int64_t left = deadline - mono_ms();
      if (left < 0) left = 0;
      slice = int(left);
    }
    pollfd p{g_tui_in_fd, POLLIN, 0};
    int r = ::poll(&p, 1, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      g_gone = true;
      return -2;
    }
    if (r > 0) {
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
        g_gone = true;
        return -2;
      }
      unsigned char c;
      ssize_t n = ::read(g_tui_in_fd, &c, 1);
      if (n == 1) return c;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file, or EIO from a terminal that was closed.
      g_gone = true;
      return -2;
    }
    if (timeout_ms >= 0) return -1;
    if (g_stop_requested.load() != 0) return -2;
    if (g_tui_wait_hook != nullptr) g_tui_wait_hook();
  }
}

bool is_prefix(const std::string& seq, const unsigned char* got, int n) {
  return seq.size() >= size_t(n) && std::memcmp(seq.data(), got, size_t(n)) == 0;
}

// A CSI (ESC [ ... final) or SS3 (ESC O x) sequence that is complete: no
// byte of it may leak out as a character.
bool sequence_complete(const unsigned char* got, int n) {
  if (n >= 3 && got[1] == '[') return got[n - 1] >= 0x40 && got[n - 1] <= 0x7E;
  if (n >= 3 && got[1] == 'O') return true;
  return false;
}

enum EscResult { ESC_KEY, ESC_DROPPED, ESC_GONE };

// The bytes after an ESC: a table sequence, ESC alone, or Alt + letter.
EscResult read_escape(TuiKey* key) {
  int64_t start = mono_ms();
  int c = read_byte(kEscSecondMs);
  if (c == -2) return ESC_GONE;
  if (c < 0 || c == 27) {
    // ESC alone; a second ESC starts the next key.
    if (c == 27) g_pushback = c;
    *key = {0, 27};
    return ESC_KEY;
  }
  unsigned char got[kSequenceMax];
  got[0] = 27;
  got[1] = uint8_t(c);
  int n = 2;
  for (;;) {
    bool any_prefix = false;
    for (const KeyEntry& k : g_keys) {
      if (k.seq.size() == size_t(n) && std::memcmp(k.seq.data(), got, size_t(n)) == 0) {
        if (k.scan == 8)
          *key = {0, 8};
        else
          *key = {TUI_KEY_EXTENDED, k.scan};
        return ESC_KEY;
      }
      if (is_prefix(k.seq, got, n)) any_prefix = true;
    }
    // Terminals send Alt + letter as ESC and the letter.
    if (n == 2 && !any_prefix && std::isalpha(got[1])) {
      *key = {TUI_KEY_EXTENDED, kLetterScan[std::tolower(got[1]) - 'a']};
      return ESC_KEY;
    }
    if (n == kSequenceMax || (!any_prefix && (n == 2 || sequence_complete(got, n)))) return ESC_DROPPED;
    int64_t left = start + kEscSequenceMs - mono_ms();
    if (left <= 0) return ESC_DROPPED;
    c = read_byte(int(left));
    if (c == -2) return ESC_GONE;
    if (c < 0) return ESC_DROPPED;
    got[n++] = uint8_t(c);
  }
}

void write_all(const char* p, size_t n) {
  int waits = 0;
  while (n > 0) {
    ssize_t w = ::write(g_tui_out_fd, p, n);
    if (w > 0) {
      p += w;
      n -= size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && ++waits < 50) {
      pollfd pf{g_tui_out_fd, POLLOUT, 0};
      ::poll(&pf, 1, 100);
      continue;
    }
    // The rest is dropped; an error of the terminal itself ends output.
    if (w < 0 && (errno == EIO || errno == EBADF || errno == EPIPE)) g_gone = true;
    return;
  }
}

int cell_index(int row, int col) { return (row - 1) * g_screen_cols + (col - 1); }

}  // namespace

int tui_color_sequence(uint8_t attr, char* out, int size) {
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return std::snprintf(out, size_t(size), "%s\033[%d;%dm", (attr & 0x08) ? "\033[1m" : "\033[0m",
                       30 + kAnsi[attr & 7], 40 + kAnsi[(attr >> 4) & 7]);
}

int tui_cell_bytes(uint8_t ch, bool utf8, char out[3]) {
  uint32_t cp = ch;
  if (ch == 16) {
    cp = utf8 ? 0x25BA : '>';
  } else if (ch == 17) {
    cp = utf8 ? 0x25C4 : '<';
  } else if (ch < 0x20 || ch == 0x7F) {
    cp = '.';
  } else if (ch >= 0x80 && utf8) {
    cp = kHighGlyphs[ch - 0x80];
  }
  if (!utf8 || cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = char(0xE0 | (cp >> 12));
  out[1] = char(0x80 | ((cp >> 6) & 0x3F));
  out[2] = char(0x80 | (cp & 0x3F));
  return 3;
}

bool tui_terminal_init() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') {
    fail(kMsgNoTerm);
    return false;
  }
  static char entry[4096];
  int r = tgetent(entry, term);
  if (r < 0) {
    fail(kMsgNoDatabase);
    return false;
  }
  if (r == 0) {
    std::fputs(msg(kMsgNoEntry, term).c_str(), stderr);
    return false;
  }
  int lines = tgetnum(const_cast<char*>("li"));
  int cols = tgetnum(const_cast<char*>("co"));
  winsize ws{};
  if (::ioctl(g_tui_in_fd, TIOCGWINSZ, &ws) == 0) {
    if (int(ws.ws_row) > lines) lines = ws.ws_row;
    if (int(ws.ws_col) > cols) cols = ws.ws_col;
  }
  if (lines < kMinLines) {
    fail(kMsgFewLines);
    return false;
  }
  if (cols < kMinCols) {
    fail(kMsgFewColumns);
    return false;
  }
  // Window positions are bytes: a larger terminal is used in its top left
  // 255 x 255 cells.
  g_screen_lines = lines > kMaxSize ? kMaxSize : lines;
  g_screen_cols = cols > kMaxSize ? kMaxSize : cols;
  g_cm = cap_string("cm");
  if (g_cm.empty()) {
    fail(kMsgNoMotion);
    return false;
  }
  g_ve = cap_string("ve");
  g_vi = cap_string("vi");
  std::string reset = "\033[0m" + g_ve + "\r\n";
  if (reset.size() < sizeof g_reset_seq) {
    std::memcpy(g_reset_seq, reset.data(), reset.size());
    g_reset_len = reset.size();
    g_reset_valid = true;
  }
  load_keys();
  g_utf8 = locale_is_utf8();
  g_skip_last_cell = tgetflag(const_cast<char*>("am")) > 0 && tgetflag(const_cast<char*>("xn")) <= 0;
  g_gone = false;
  g_out_fill = 0;
  g_attr = -1;
  tui_tty_mode(1);
  g_screen.assign(size_t(g_screen_lines) * size_t(g_screen_cols) * 2, 0);
  tui_screen_invalidate();
  g_out_pos = 0;
  g_saved_pos = 0;
  tui_set_clear_region(1, g_screen_lines, 1, g_screen_cols);
  g_ready = true;
  return true;
}

void tui_terminal_shutdown() {
  if (!g_ready) return;
  tui_set_color(7);
  tui_set_clear_region(1, g_screen_lines, 1, g_screen_cols);
  tui_clear_region();
  tui_screen_goto_rc(1, 1);
  tui_cursor_ctl(4);
  tui_flush();
  g_screen.clear();
  g_screen.shrink_to_fit();
  tui_tty_mode(0);
  g_reset_valid = false;
  g_ready = false;
}

void tui_tty_mode(int mode) {
  if (mode == 0) {
    if (g_saved_valid.load()) tcsetattr(g_tui_in_fd, TCSADRAIN, &g_saved_tty);
    return;
  }
  struct termios t;
  if (tcgetattr(g_tui_in_fd, &t) != 0) return;
  if (!g_saved_valid.load()) {
    g_saved_tty = t;
    g_saved_valid = true;
  }
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | ICRNL | INLCR);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_cflag |= CREAD;
  t.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHONL | NOFLSH);
#ifdef XCASE
  t.c_lflag &= ~tcflag_t(XCASE);
#endif
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  tui_flush();
  tcsetattr(g_tui_in_fd, TCSADRAIN, &t);
}

void tui_tty_restore_signal_safe() {
  if (g_reset_valid.load()) {
    ssize_t n = ::write(g_tui_out_fd, g_reset_seq, g_reset_len);
    (void)n;
  }
  if (g_saved_valid.load()) tcsetattr(g_tui_in_fd, TCSANOW, &g_saved_tty);
}

bool tui_terminal_gone() { return g_gone.load(); }

int tui_read_key(int wait, TuiKey* key) {
  // Output is flushed by every refresh; nothing is pending here.
  for (;;) {
    int c = read_byte(wait ? -1 : 0);
    if (c < 0) return 0;
    if (c == 27) {
      EscResult e = read_escape(key);
      if (e == ESC_KEY) return 1;
      if (e == ESC_GONE) return 0;
      // An unknown sequence yields nothing; read on.
      continue;
    }
    for (const CtrlKey& k : kCtrlKeys) {
      if (k.ch == c) {
        *key = {TUI_KEY_EXTENDED, k.scan};
        return 1;
      }
    }
    for (const KeyEntry& k : g_keys) {
      if (k.seq.size() == 1 && uint8_t(k.seq[0]) == c) {
        if (k.scan == TUI_SCAN_DEL) {
          *key = {TUI_KEY_EXTENDED, TUI_SCAN_DEL};
          return 1;
        }
        if (k.scan == 8) {
          *key = {0, 8};
          return 1;
        }
      }
    }
    *key = {0, c};
    return 1;
  }
}

void tui_cursor_ctl(int op) {
  switch (op) {
    case 1:
      if (!g_vi.empty()) tui_out_puts(g_vi.c_str());
      break;
    case 2:
      g_saved_pos = g_out_pos;
      break;
    case 3:
      if (g_screen_cols > 0) tui_screen_goto_rc(g_saved_pos / g_screen_cols + 1, g_saved_pos % g_screen_cols + 1);
      break;
    case 4:
      if (!g_ve.empty()) tui_out_puts(g_ve.c_str());
      break;
    default:
      break;
  }
}

void tui_set_color(uint8_t attr) {
  char buf[32];
  int n = tui_color_sequence(attr, buf, sizeof buf);
  for (int i = 0; i < n; ++i) tui_out_putc(buf[i]);
  g_attr = attr;
}

int tui_current_attr() { return g_attr; }

void tui_screen_goto_rc(int row, int col) {
  if (row < 1 || col < 1 || row > g_screen_lines || col > g_screen_cols) return;
  g_out_pos = cell_index(row, col);
  if (g_cm.empty()) return;
  const char* s = tgoto(g_cm.c_str(), col - 1, row - 1);
  if (s != nullptr) tputs(s, 1, out_putc_cb);
}

void tui_screen_putc(uint8_t ch) {
  char b[3];
  int n = tui_cell_bytes(ch, g_utf8, b);
  bool last = g_out_pos == g_screen_lines * g_screen_cols - 1;
  if (!(last && g_skip_last_cell))
    for (int i = 0; i < n; ++i) tui_out_putc(b[i]);
  size_t at = size_t(g_out_pos) * 2;
  if (at + 1 < g_screen.size()) {
    g_screen[at] = ch;
    g_screen[at + 1] = uint8_t(g_attr < 0 ? 0 : g_attr);
  }
  ++g_out_pos;
}

bool tui_screen_cell(int row, int col, uint8_t* ch, uint8_t* attr) {
  if (row < 1 || col < 1 || row > g_screen_lines || col > g_screen_cols || g_screen.empty()) return false;
  size_t at = size_t(cell_index(row, col)) * 2;
  *ch = g_screen[at];
  *attr = g_screen[at + 1];
  return true;
}

void tui_screen_invalidate() {
  // A character no cell ever holds with this attribute: every cell
  // differs from what the buffer says.
  for (size_t i = 0; i + 1 < g_screen.size(); i += 2) {
    g_screen[i] = 0;
    g_screen[i + 1] = 0xFF;
  }
  g_attr = -1;
}

void tui_set_clear_region(int top, int bottom, int left, int right) {
  g_clear_top = top;
  g_clear_bottom = bottom;
  g_clear_left = left;
  g_clear_right = right;
}

void tui_clear_region() {
  for (int r = g_clear_top; r <= g_clear_bottom; ++r) {
    tui_screen_goto_rc(r, g_clear_left);
    tui_clear_region_eol();
  }
}

void tui_clear_region_eol() {
  if (g_screen_cols <= 0) return;
  int col = g_out_pos % g_screen_cols + 1;
  for (; col <= g_clear_right; ++col) tui_screen_putc(' ');
}

void tui_out_putc(int ch) {
  if (g_out_fill == kOutSize) tui_out_flush();
  g_out[g_out_fill++] = char(ch);
}

void tui_out_puts(const char* s) { tputs(s, 1, out_putc_cb); }

void tui_out_flush() {
  if (g_out_fill == 0) return;
  if (!g_gone.load()) write_all(g_out, g_out_fill);
  g_out_fill = 0;
}

void tui_flush() { tui_out_flush(); }
