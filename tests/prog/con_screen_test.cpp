// The console's screens on a pseudo-terminal: set-up with and without a
// usable terminal, the status window's values, and the log window, whose
// bursts are drawn once they pause.
#include <gtest/gtest.h>

#include <string>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "prog/cli.h"
#include "prog/con_hooks.h"
#include "prog/con_screen.h"
#include "tests/support/main_texts.h"
#include "tests/support/pty.h"

namespace {

// Reads n cells of the window's own buffer, left to right from the given row and column. It shows
// what was written to the window, not what reached the terminal; the burst test reads
// tui_screen_cell for that.
std::string row_text(TuiWindow* w, int row, int col, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char(tui_win_cell(w, row, col + i).ch));
  return s;
}

// The member order matters: the terminal and TERM are set up before the constructor body starts
// the console, and they go away only after the destructor body has shut it down.
struct ConsoleOn {
  PtyTerminal pty{25, 80};
  TermEnv term{"xterm"};
  TuiWindow* status = nullptr;
  ConsoleOn() {
    g_cfg.fullscreen = true;
    g_cfg.ascii_frames = true;
    std::snprintf(g_cfg.system_name, sizeof g_cfg.system_name, "Test System");
    con_screen_init(true);
    // Without a console, status stays null, so tests assert g_console_on before they use it.
    if (g_console_on.load()) con_status_window_create(&status);
  }
  // The window closes before the console does. The hooks and globals are then reset, because later
  // tests in the same process share them.
  ~ConsoleOn() {
    con_status_window_close(status);
    con_screen_shutdown();
    g_con_hooks = ConHooks{};
    g_tui_wait_hook = nullptr;
    g_log_window = nullptr;
    g_cfg.fullscreen = false;
    g_cfg.ascii_frames = false;
  }
};

TEST(ConScreen, WithoutAConsoleTheProgramSaysItsNameAndNothingIsDrawn) {
  MainTexts texts;
  g_cfg.fullscreen = false;
  g_cfg.send_total_limit = 2;
  testing::internal::CaptureStdout();
  con_screen_init(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kovaline 2.24\n");
  EXPECT_FALSE(g_console_on.load());
  // A pointer that is not null to begin with, so the null found afterwards must have been stored
  // by the call.
  TuiWindow* w = reinterpret_cast<TuiWindow*>(1);
  con_status_window_create(&w);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(g_log_show_pid, 1) << "parallel tasks: their lines carry the thread";
  g_cfg.send_total_limit = 0;
  g_log_show_pid = 0;
}

TEST(ConScreen, AConsoleThatCannotStartLeavesTheProgramWithoutOne) {
  MainTexts texts;
  // One row short of the 25 the console needs, which is what the message on stderr reports.
  PtyTerminal pty(24, 80);
  TermEnv term("xterm");
  g_cfg.fullscreen = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  con_screen_init(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kovaline 2.24\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("less than 25 lines"), std::string::npos);
  EXPECT_FALSE(g_console_on.load());
  g_cfg.fullscreen = false;
}

TEST(ConScreen, TitleBarAndStatusWindow) {
  MainTexts texts;
  uint8_t saved = g_resident;
  g_resident = 1;
  std::snprintf(g_status_lines[STATUS_BINKP], STATUS_LINE_SIZE, "3 sessions");
  {
    ConsoleOn con;
    ASSERT_TRUE(g_console_on.load());
    ASSERT_NE(con.status, nullptr);
    TuiWindow* d = tui_desktop();
    EXPECT_EQ(row_text(d, 1, 1, 18), "-- Kovaline 2.24 -");
    // The 17 characters from column 64 fill the row up to its last column, 80.
    EXPECT_EQ(row_text(d, 1, 64, 17), "-- Test System --") << "the name ends in column 78";
    // 3725 seconds are 1 x 3600 + 2 x 60 + 5, shown as 1:02:05.
    con_status_window_update(con.status, 'A', "-f b", 3725);
    EXPECT_EQ(row_text(con.status, 4, 3, 32), "Next event:    A, due in 1:02:05");
    EXPECT_EQ(row_text(con.status, 5, 18, 4), "-f b");
    EXPECT_EQ(row_text(con.status, 8, 18, 10), "3 sessions");
    con_status_window_update(con.status, 0, nullptr, 0);
    // The two blanks after "none" prove that the longer text drawn before was wiped.
    EXPECT_EQ(row_text(con.status, 4, 18, 6), "none  ");
    con_status_window_text(con.status, "Scanning the outbound");
    EXPECT_EQ(row_text(con.status, 2, 3, 28), "State: Scanning the outbound");
  }
  g_resident = saved;
  g_status_lines[STATUS_BINKP][0] = '\0';
}

TEST(ConScreen, LogLinesScrollInAndABurstIsDrawnWhenItPauses) {
  MainTexts texts;
  ConsoleOn con;
  ASSERT_NE(g_log_window, nullptr);
  // Throws away the set-up output, so the next take holds only what the burst sent.
  con.pty.take();
  for (int i = 0; i < 200; ++i) con_log_window_line(("line number " + std::to_string(i)).c_str());
  TuiWindow* w = g_log_window;
  int last = w->view_top + w->view_height;  // window row of the view's last line
  EXPECT_EQ(row_text(w, last, 3, 15), "line number 199");
  EXPECT_EQ(row_text(w, last - 1, 3, 15), "line number 198");
  con_log_flush();
  std::string out = con.pty.take();
  size_t drawn = 0;
  for (size_t at = out.find("line number"); at != std::string::npos; at = out.find("line number", at + 1)) ++drawn;
  EXPECT_LT(drawn, 200u) << "not every line of a burst goes to the terminal";
  // What the terminal was sent for the view's last line (screen row 24).
  std::string shown;
  // Columns 3 to 17 hold the 15 characters of "line number 199".
  for (int col = 3; col < 18; ++col) {
    uint8_t ch = 0, attr = 0;
    tui_screen_cell(24, col, &ch, &attr);
    shown.push_back(char(ch));
  }
  EXPECT_EQ(shown, "line number 199") << "the last line shows once the burst is over";
  // A peer's text in a line stays text.
  con_log_flush();
  // The text carries a raw clear-screen sequence, which must not come out in the terminal's
  // output.
  con_log_window_line("from the peer: `\x1F\033[2J");
  con_log_flush();
  out = con.pty.take();
  EXPECT_EQ(out.find("\033[2J"), std::string::npos);
}

}  // namespace
