// The terminal layer on a pseudo-terminal: start-up checks, raw mode and
// its restoration, the key reader's sequences and timing, and the bytes
// that reach the terminal.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "core/sys_state.h"
#include "prog/tui_term.h"
#include "tests/support/main_texts.h"
#include "tests/support/pty.h"
#include "tests/support/scratch.h"

namespace {

// Terminal descriptions of our own: kovtest's Delete sends the single byte
// 127 and Backspace ^H; kovnarrow is 40 columns wide.
struct OwnTerminal {
  ScratchDir dir{"kovti"};
  std::string saved;
  bool had = false;
  bool ok = false;
  // Compiles the two descriptions with tic into the scratch directory and points TERMINFO there.
  // If tic fails, ok stays false and the tests stop at their assertion; the variable is changed
  // either way and restored by the destructor.
  OwnTerminal() {
    std::string src = dir.file("kovtest.ti");
    // The stream is a temporary, closed at the end of this statement, so the text is complete on
    // disk when tic reads it.
    std::ofstream(src) << "kovtest|terminal of the console tests,\n\tam, xn, cols#80, lines#25,\n"
                          "\tcup=\\E[%i%p1%d;%p2%dH, kdch1=\\177, kbs=^H,\n"
                          "kovnarrow|narrow terminal of the console tests,\n\tam, xn, cols#40, lines#25,\n"
                          "\tcup=\\E[%i%p1%d;%p2%dH,\n";
    std::string cmd = "tic -o " + dir.path + " " + src + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
    const char* t = std::getenv("TERMINFO");
    had = t != nullptr;
    if (had) saved = t;
    setenv("TERMINFO", dir.path.c_str(), 1);
  }
  // A variable that was unset must be unset again and not left empty, which is why had is kept
  // beside saved. The directory is a member and outlives this body, so TERMINFO never names a
  // removed one.
  ~OwnTerminal() {
    if (had)
      setenv("TERMINFO", saved.c_str(), 1);
    else
      unsetenv("TERMINFO");
  }
};

struct StartCase {
  const char* term;  // null: unset
  int lines, cols;
  bool ok;
  const char* message;  // on standard error when it fails
};

TEST(TuiTerminal, StartUpRefusesWhatItCannotDrive) {
  MainTexts texts;
  ASSERT_TRUE(texts.ok);
  OwnTerminal own;
  ASSERT_TRUE(own.ok) << "tic could not compile the test terminals";
  // The sizes sit right at the limits: 24 lines and 79 columns are one short, 25 and 80 are
  // enough.
  const StartCase cases[] = {
      {nullptr, 25, 80, false, "TERM not set.\n"},
      {"no-such-terminal-kov", 25, 80, false, "No termcap entry for no-such-terminal-kov.\n"},
      {"xterm", 24, 80, false, "Couldn't determine number of lines, or less than 25 lines on the screen.\n"},
      {"kovnarrow", 25, 79, false,
       "Couldn't determine number of columns, or less than 80 columns on the screen.\n"},
      // The window size wins over the entry's 40 columns.
      {"kovnarrow", 25, 80, true, ""},
      // dumb has no cursor motion.
      {"dumb", 25, 80, false, "No cursor movement in terminal mode.\n"},
      {"xterm", 25, 80, true, ""},
  };
  for (const StartCase& c : cases) {
    PtyTerminal pty(c.lines, c.cols);
    ASSERT_TRUE(pty.ok());
    TermEnv env(c.term);
    // The capture spans the start-up alone, so the exact comparison sees nothing but its message.
    testing::internal::CaptureStderr();
    bool ok = tui_terminal_init();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << (c.term ? c.term : "(unset)") << " " << c.lines << "x" << c.cols;
    EXPECT_EQ(err, c.message);
    if (ok) tui_terminal_shutdown();
  }
}

TEST(TuiTerminal, TheLargerSizeWinsAndPositionsStayBytes) {
  MainTexts texts;
  struct {
    // 30 by 100 is taken as it is, while 300 by 400 is cut to 255 by 255, the largest value a byte
    // holds.
    int lines, cols, want_lines, want_cols;
  } cases[] = {{30, 100, 30, 100}, {300, 400, 255, 255}, {25, 80, 25, 80}};
  for (auto& c : cases) {
    PtyTerminal pty(c.lines, c.cols);
    TermEnv env("xterm");
    ASSERT_TRUE(tui_terminal_init());
    EXPECT_EQ(g_screen_lines, c.want_lines);
    EXPECT_EQ(g_screen_cols, c.want_cols);
    tui_terminal_shutdown();
  }
}

TEST(TuiTerminal, RawWhileRunningAndTheOwnSettingsBackAtTheEnd) {
  PtyTerminal pty(25, 80);
  TermEnv env("xterm");
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // Confirms that the terminal starts in line mode; otherwise finding ICANON cleared later would
  // prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(tui_terminal_init());
  termios raw{};
  ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
  EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(raw.c_iflag & (IXON | ICRNL));
  EXPECT_FALSE(raw.c_oflag & OPOST);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  tui_terminal_shutdown();
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  // What a fatal-signal handler does puts them back as well.
  ASSERT_TRUE(tui_terminal_init());
  // Called in place of the normal shutdown while raw mode is on. The shutdown at the end follows
  // all the same, so it has to cope with settings that are already restored.
  tui_tty_restore_signal_safe();
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  std::string out = pty.take();
  EXPECT_NE(out.find("\033[0m"), std::string::npos) << "the handler resets the attributes";
  tui_terminal_shutdown();
}

struct KeyCase {
  const char* name;
  std::string bytes;
  // Keys without a character are expected as their PC scan code times 256, so cursor up is 72 *
  // 256 and Alt-S is 0x1F00; other keys are their character code. Unset elements are 0 and end the
  // list.
  int keys[3];  // tui_key_value of each key expected, 0 ends
};

TEST(TuiTerminal, KeysFromTheirBytes) {
  PtyTerminal pty(25, 80);
  TermEnv env("xterm");
  ASSERT_TRUE(tui_terminal_init());
  const KeyCase cases[] = {
      {"cursor up", "\033[A", {72 * 256}},
      {"page down (termcap)", "\033[6~", {81 * 256}},
      {"F1 of xterm", "\033OP", {59 * 256}},
      {"F8", "\033[19~", {66 * 256}},
      {"Home: the ho string of xterm", "\033[H", {71 * 256}},
      {"^S is Alt-S", "\x13", {0x1F00}},
      {"^T is Alt-T", "\x14", {0x1400}},
      {"^X is Alt-X", "\x18", {0x2D00}},
      {"Alt-E as terminals send it", "\033e", {0x1200}},
      {"Alt-Q in capitals", "\033Q", {0x1000}},
      {"kb of xterm is 127: Backspace", "\x7f", {8}},
      {"plain characters", "ab", {'a', 'b'}},
      {"an unknown sequence yields no key at all", "\033[99~x", {'x'}},
      {"Esc, then another key", "\033\033[B", {27, 80 * 256}},
      {"Enter", "\r", {13}},
  };
  for (const KeyCase& c : cases) {
    pty.type(c.bytes);
    for (int want : c.keys) {
      if (want == 0) break;
      TuiKey k{};
      ASSERT_EQ(tui_read_key(1, &k), 1) << c.name;
      EXPECT_EQ(tui_key_value(k), want) << c.name;
    }
    TuiKey extra{};
    // A reader that split a sequence would leave bytes behind here, and they would also spoil the
    // next case.
    EXPECT_EQ(tui_read_key(0, &extra), 0) << c.name << ": nothing left over";
  }
  tui_terminal_shutdown();
}

TEST(TuiTerminal, EscapeAloneAfterAQuarterSecondWithoutSpinning) {
  PtyTerminal pty(25, 80);
  TermEnv env("xterm");
  ASSERT_TRUE(tui_terminal_init());
  pty.type("\033");
  // std::clock counts processor time and steady_clock elapsed time. A sleeping wait lets the
  // second grow while the first hardly moves; a busy loop would raise both.
  std::clock_t cpu0 = std::clock();
  auto t0 = std::chrono::steady_clock::now();
  TuiKey k{};
  ASSERT_EQ(tui_read_key(1, &k), 1);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  double cpu_ms = double(std::clock() - cpu0) * 1000.0 / CLOCKS_PER_SEC;
  EXPECT_EQ(tui_key_value(k), 27);
  // A lone Esc could be the start of a sequence, so the reader has to wait before it reports 27.
  // The bounds leave room around the nominal 250 ms for timer granularity and a loaded machine.
  EXPECT_GE(ms, 200.0);
  EXPECT_LT(ms, 600.0);
  EXPECT_LT(cpu_ms, 50.0) << "the wait must not poll the clock in a loop";
  // No key waiting: the poll returns at once.
  EXPECT_EQ(tui_read_key(0, &k), 0);
  tui_terminal_shutdown();
}

TEST(TuiTerminal, SingleByteDeleteAndBackspaceOfTheTerminal) {
  OwnTerminal own;
  ASSERT_TRUE(own.ok) << "tic could not compile the test terminal";
  PtyTerminal pty(25, 80);
  TermEnv env("kovtest");
  ASSERT_TRUE(tui_terminal_init());
  // Byte 127 is Delete here but Backspace under xterm in the key table above: the terminal's
  // description decides. Both bytes are typed at once, so the reader must also keep them apart.
  pty.type("\x7f\x08");
  TuiKey k{};
  ASSERT_EQ(tui_read_key(1, &k), 1);
  EXPECT_EQ(tui_key_value(k), 83 * 256) << "kD is the single byte 127";
  ASSERT_EQ(tui_read_key(1, &k), 1);
  EXPECT_EQ(tui_key_value(k), 8);
  tui_terminal_shutdown();
}

TEST(TuiTerminal, AClosedTerminalTurnsInputOffInsteadOfSpinning) {
  PtyTerminal pty(25, 80);
  TermEnv env("xterm");
  ASSERT_TRUE(tui_terminal_init());
  EXPECT_FALSE(tui_terminal_gone());
  pty.hang_up();
  TuiKey k{};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tui_read_key(1, &k), 0);
  // The second blocking call must return at once as well, not only the one that notices the
  // hang-up.
  EXPECT_EQ(tui_read_key(1, &k), 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(tui_terminal_gone());
  EXPECT_LT(ms, 1000.0);
  tui_terminal_shutdown();
}

TEST(TuiTerminal, AWaitForAKeyEndsWhenTheProgramStops) {
  PtyTerminal pty(25, 80);
  TermEnv env("xterm");
  ASSERT_TRUE(tui_terminal_init());
  // Set before the call and with no key typed, so the blocking read can return only because of the
  // flag.
  g_stop_requested = 1;
  TuiKey k{};
  EXPECT_EQ(tui_read_key(1, &k), 0);
  // The flag is global to the process; left set, it would end the blocking reads of later tests.
  g_stop_requested = 0;
  tui_terminal_shutdown();
}

TEST(TuiTerminal, ColourSequences) {
  struct {
    // The low three bits are the foreground, bit 3 selects bold and bits 4 to 6 the background. PC
    // colours have red and blue the other way round from the terminal's: in 0x1E the foreground 6
    // becomes 3 (33) and the background 1 becomes 4 (44).
    uint8_t attr;
    const char* want;
  } cases[] = {
      {0x1E, "\033[1m\033[33;44m"},
      {0x07, "\033[0m\033[37;40m"},
      {0x4F, "\033[1m\033[37;41m"},
      {0x70, "\033[0m\033[30;47m"},
      // Bit 7 (blink on PCs) is not used.
      {0x9A, "\033[1m\033[32;44m"},
  };
  for (auto& c : cases) {
    char buf[32];
    tui_color_sequence(c.attr, buf, sizeof buf);
    EXPECT_STREQ(buf, c.want) << int(c.attr);
  }
}

TEST(TuiTerminal, CellsNeverReachTheTerminalAsControlBytes) {
  struct {
    uint8_t ch;
    bool utf8;
    std::string want;
  } cases[] = {
      {'A', false, "A"},
      {0x1B, false, "."},
      {0x1B, true, "."},
      {0x07, true, "."},
      {0x7F, false, "."},
      {16, false, ">"},
      {17, true, "\xE2\x97\x84"},
      {0xC9, true, "\xE2\x95\x94"},  // the double frame's top left corner
      {0xC4, true, "\xE2\x94\x80"},
      {0xC9, false, "\xC9"},
      {0xB0, true, "\xE2\x96\x91"},
  };
  for (auto& c : cases) {
    // Three bytes hold the longest result here, one box character in UTF-8. No terminator is
    // relied on, so the string is built from the returned length.
    char out[3];
    int n = tui_cell_bytes(c.ch, c.utf8, out);
    EXPECT_EQ(std::string(out, size_t(n)), c.want) << int(c.ch) << (c.utf8 ? " utf8" : "");
  }
}

}  // namespace
