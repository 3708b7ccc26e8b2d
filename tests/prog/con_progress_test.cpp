// The transfer progress areas: the bar and rate arithmetic, the pacing of
// callers, drawing into a window, and the skip and abort keys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/os_time.h"
#include "prog/con_hooks.h"
#include "prog/con_progress.h"
#include "prog/tui_win.h"
#include "tests/support/pty.h"

namespace {

TEST(ConProgress, BarRateAndScale) {
  // The bar has 50 cells, so 500 of 1000 gives 25. Counts beyond the total stop at 50, and a total
  // of zero must not be used as a divisor.
  EXPECT_EQ(con_prog_cells(400 + 100, 1000), 25) << "a resumed transfer counts what was there";
  EXPECT_EQ(con_prog_cells(0, 1000), 0);
  EXPECT_EQ(con_prog_cells(2000, 1000), 50);
  EXPECT_EQ(con_prog_cells(1, 0), 50) << "a file of no bytes is whole at once";
  EXPECT_EQ(con_prog_scale(100000000), 2);
  EXPECT_EQ(con_prog_scale(40000000), 0);
  // Files over 4 GB: the counters are 64 bits wide.
  EXPECT_EQ(con_prog_cells(3ull << 30, 6ull << 30), 25);
  EXPECT_EQ(con_prog_cells(6ull << 30, 6ull << 30), 50);
  // 3000 bytes in one second pass the limit for plain bytes and become 3000 / 1024 = 2 KB/s, while
  // 1024 is still shown in bytes. A duration of 0 counts as one second.
  EXPECT_EQ(con_prog_rate_text(con_prog_rate(3000, 1)), "2 KB/s");
  EXPECT_EQ(con_prog_rate_text(con_prog_rate(900, 3)), "300 B/s");
  EXPECT_EQ(con_prog_rate_text(con_prog_rate(1024, 0)), "1024 B/s");
}

double ms_for(int calls, bool moving) {
  ProgressArea a{};
  a.total_known = 1;
  a.total = 1u << 30;
  prog_start(nullptr, &a, "x");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    // 20000 calls add 81920000 bytes, well below the total of 1073741824, so the transfer never
    // reaches its end while it is timed.
    if (moving) a.done += 4096;
    EXPECT_EQ(prog_update(nullptr, &a), PROG_GO_ON);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ConProgress, OnlyACallerThatMovesNothingIsPaced) {
  // Saved and put back at the end, since g_cfg is shared with the other tests in this program.
  uint8_t idle = g_cfg.idle_level;
  g_cfg.idle_level = 1;
  prog_enable(1);
  EXPECT_LT(ms_for(20000, true), 200.0) << "a transfer is never slowed per call";
  // 50 calls taking at least 45 ms means a pause of nearly a millisecond each; a moving transfer
  // makes 20000 calls in under 200 ms.
  EXPECT_GE(ms_for(50, false), 45.0) << "a caller polling in a loop yields the processor";
  prog_enable(0);
  EXPECT_LT(ms_for(20000, true), 200.0);
  g_cfg.idle_level = idle;
}

class ConProgressWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(tui_terminal_init());
    // Keeps the bar in plain characters, which the tests compare: # for filled cells, : for empty
    // ones and | for the ends.
    g_win_graphics = false;
    tui_windows_init();
    con_hooks_install();
    g_console_on = true;
    prog_enable(1);
    w_ = tui_win_open(2, 1, 18, 80, '1', 0, 1);
    ASSERT_NE(w_, nullptr);
    a_.total_known = 1;
    a_.total = 1000;
    a_.bar_attr = 0x2F;
    prog_init(w_, &a_, 4);
  }
  void TearDown() override {
    g_console_on = false;
    prog_enable(0);
    g_con_hooks = ConHooks{};
    tui_win_close_all();
    tui_terminal_shutdown();
  }
  std::string row(int r, int col, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(char(tui_win_cell(w_, r, col + i).ch));
    return s;
  }
  int update_now() {
    // Puts the next update into the past so that the call draws at once instead of waiting for its
    // turn.
    a_.next_update = os_ticks_now(0) - 1;
    return prog_update(w_, &a_);
  }
  // Declared before the terminal so that TERM is set before the terminal is created and restored
  // after it is gone.
  TermEnv env_{"xterm"};
  PtyTerminal pty_{25, 80};
  TuiWindow* w_ = nullptr;
  ProgressArea a_{};
};

TEST_F(ConProgressWindow, TheBarFillsAndTheEndFillsItWhole) {
  EXPECT_EQ(row(5, 9, 3), "|::");
  EXPECT_EQ(row(6, 9, 1), "0");
  EXPECT_EQ(row(6, 34, 2), "50");
  EXPECT_EQ(row(6, 60, 3), "100");
  // The 400 bytes already there count for the bar, giving (400 + 100) / 1000 of 50 cells, but not
  // for the rate, which shows the 100 bytes of this session.
  a_.present = 400;
  prog_start(w_, &a_, "Sending %s", "big.bin");
  EXPECT_EQ(row(4, 5, 15), "Sending big.bin");
  a_.done = 100;
  EXPECT_EQ(update_now(), PROG_GO_ON);
  EXPECT_EQ(a_.bar_cells, 25);
  EXPECT_EQ(row(5, 10, 26), std::string(25, '#') + ":");
  EXPECT_EQ(tui_win_cell(w_, 5, 10).attr, 0x2F);
  EXPECT_EQ(row(5, 65, 7), "100 B/s");
  // Between updates nothing is drawn.
  a_.done = 300;
  // With the next update 25 ticks ahead the bar stays at 25 cells, although 700 of 1000 bytes
  // would make 35.
  a_.next_update = os_ticks_now(25);
  prog_update(w_, &a_);
  EXPECT_EQ(a_.bar_cells, 25);
  // Finishing fills the bar even though done has not reached the total.
  EXPECT_EQ(prog_finish(w_, &a_), PROG_GO_ON);
  EXPECT_EQ(a_.bar_cells, 50);
  EXPECT_EQ(row(5, 10, 51), std::string(50, '#') + "|");
}

TEST_F(ConProgressWindow, WithoutASizeARunningCount) {
  a_.total_known = 0;
  prog_start(w_, &a_, "Receiving");
  a_.done = 5000;
  update_now();
  // 5000 / 1024 is 4. The trailing blanks matter: they wipe what a longer earlier text left in the
  // row.
  EXPECT_EQ(row(5, 7, 20), "4 KB (4 KB/s)       ");
  EXPECT_EQ(prog_finish(w_, &a_), PROG_GO_ON) << "nothing to finish without a size";
}

TEST_F(ConProgressWindow, SkipAndAbortKeysOnlyInTheTopWindow) {
  // Turns on the key check inside prog_update, which the results below depend on.
  a_.key_checks = 1;
  prog_start(w_, &a_, "Sending");
  pty_.type("\x13");  // ^S: Alt-S
  a_.done = 10;
  EXPECT_EQ(update_now(), PROG_SKIP);
  pty_.type("\x14");  // ^T: Alt-T
  a_.done = 20;
  EXPECT_EQ(update_now(), PROG_ABORT);
  // Another window on top: the key is not seen here.
  TuiWindow* top = tui_win_open(1, 1, 25, 80, 0, TUI_OPEN_TOP, 5);
  pty_.type("\x14");
  a_.done = 30;
  // The update must leave the key unread; taking it and dropping it would lose input meant for the
  // upper window, as the next check shows.
  EXPECT_EQ(update_now(), PROG_GO_ON);
  TuiKey k{};
  EXPECT_EQ(tui_win_getkey(top, &k, TUI_GETKEY_WAIT), 1) << "the key stays for the window on top";
  EXPECT_EQ(tui_key_value(k), 0x1400);
}

}  // namespace
