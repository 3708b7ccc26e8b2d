// 10,000 log lines with the full-screen console on (each line scrolls the
// log window of an 80 x 25 terminal, a pseudo-terminal whose other side is
// read as a terminal would) against the console off (the log file only).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/log.h"
#include "prog/con_screen.h"
#include "tests/support/pty.h"
#include "tests/support/scratch.h"

namespace {

constexpr int kLines = 10000;

void log_lines(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i)
      log_write(LOG_FILE, "Received from 2:5020/%d: file%05d.pkt, %d bytes", 200 + i % 7, i, 1000 + i);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

struct LogFile {
  ScratchDir dir{"kovbench"};
  LogFile() {
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir.file("kovaline.log").c_str());
    g_cfg.log_mask = 0x7F;
  }
  ~LogFile() {
    log_close();
    g_cfg.log_file[0] = '\0';
  }
};

void BM_LogConsoleOff(benchmark::State& state) {
  LogFile log;
  g_console_on = false;
  log_lines(state);
}

void BM_LogConsoleOn(benchmark::State& state) {
  LogFile log;
  TermEnv term("xterm");
  PtyTerminal pty(25, 80);
  g_cfg.fullscreen = true;
  con_screen_init(true);
  if (!g_console_on.load()) {
    state.SkipWithError("no console on the pseudo-terminal");
    return;
  }
  TuiWindow* status = nullptr;
  con_status_window_create(&status);
  log_lines(state);
  con_status_window_close(status);
  con_screen_shutdown();
}

BENCHMARK(BM_LogConsoleOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogConsoleOn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
