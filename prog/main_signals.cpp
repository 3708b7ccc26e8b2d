// Signals. SIGINT, SIGTERM and SIGHUP (the terminal was closed) are blocked
// in every thread and taken by one thread with sigwaitinfo, which runs the
// ordinary clean-up (log, files, locks: nothing of that may run in a signal
// handler) and ends the program, with 0 for SIGINT and SIGTERM; a second
// one during the clean-up ends it at once. SIGILL, SIGFPE and SIGSEGV mean
// the process is damaged: their handler only writes a text prepared
// beforehand, puts the terminal's settings back, unlinks the semaphores by
// paths prepared beforehand and aborts.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/cfg_general.h"
#include "core/log.h"
#include "prog/main_run.h"
#include "core/net.h"
#include "core/os_thread.h"
#include "core/sys_state.h"
#include "prog/tui_term.h"

namespace {

constexpr size_t kPathMax = 1024;
constexpr size_t kTextMax = 256;

// What the handlers may touch: plain buffers written only while their
// valid flag is clear, and lock-free atomics.
char g_sig_busy_path[kPathMax];
char g_sig_instance_path[kPathMax];
std::atomic<bool> g_sig_busy_valid{false};
std::atomic<bool> g_sig_instance_valid{false};
std::mutex g_sig_paths_mutex;  // serialises the writers, never taken by a handler

struct FatalText {
  int sig;
  char text[kTextMax];
  size_t len;
};
FatalText g_fatal_texts[] = {{SIGILL, {}, 0}, {SIGFPE, {}, 0}, {SIGSEGV, {}, 0}};
std::atomic<int> g_fatal_entered{0};

// The main thread's alternate signal stack: a stack overflow still reaches
// the handler.
alignas(16) char g_alt_stack[64 * 1024];

std::atomic<bool> g_signals_blocked{false};
std::atomic<bool> g_hup_ignored{false};
std::atomic<bool> g_signal_thread_started{false};

void term_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  // A program started with the hang-up ignored (nohup) keeps ignoring it.
  if (!g_hup_ignored.load()) sigaddset(set, SIGHUP);
}

void set_path(char* buf, std::atomic<bool>* valid, const std::string& path) {
  valid->store(false);
  if (path.empty() || path.size() >= kPathMax) return;
  std::memcpy(buf, path.c_str(), path.size() + 1);
  valid->store(true);
}

void unlink_prepared() {
  if (g_sig_instance_valid.load()) unlink(g_sig_instance_path);
  if (g_sig_busy_valid.load()) unlink(g_sig_busy_path);
}

extern "C" void fatal_signal_handler(int sig) {
  if (g_fatal_entered.exchange(1) != 0) abort();
  for (const FatalText& t : g_fatal_texts) {
    if (t.sig == sig && t.len > 0) {
      ssize_t n = write(STDERR_FILENO, t.text, t.len);
      (void)n;
    }
  }
  tui_tty_restore_signal_safe();
  unlink_prepared();
  g_stop_requested.store(1);
  abort();
}

// Installed by the signal thread once it took the first SIGINT or SIGTERM;
// only that thread has the signals unblocked then, so a second one lands
// here while the clean-up runs, and ends the process at once.
extern "C" void second_signal_handler(int sig) {
  (void)sig;
  tui_tty_restore_signal_safe();
  if (g_sig_instance_valid.load()) unlink(g_sig_instance_path);
  abort();
}

// Programs started by the mailer get the signals the mailer blocks back.
extern "C" void unblock_in_child() {
  sigset_t set;
  term_set(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void* signal_thread(void* unused) {
  (void)unused;
  sigset_t set;
  term_set(&set);
  int sig;
  do {
    siginfo_t info;
    sig = sigwaitinfo(&set, &info);
  } while (sig < 0);
  struct sigaction sa {};
  sa.sa_handler = second_signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  sys_terminate_on_signal(sig);
}

}  // namespace

void sys_signal_paths_update() {
  std::string busy, instance;
  sys_sem_paths(&busy, &instance);
  std::lock_guard<std::mutex> lock(g_sig_paths_mutex);
  set_path(g_sig_busy_path, &g_sig_busy_valid, busy);
  set_path(g_sig_instance_path, &g_sig_instance_valid, instance);
}

void sys_block_signals() {
  if (!g_signals_blocked.load()) {
    struct sigaction old {};
    if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) g_hup_ignored = true;
  }
  sigset_t set;
  term_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!g_signals_blocked.exchange(true)) pthread_atfork(nullptr, nullptr, unblock_in_child);
}

bool sys_install_signals() {
  for (FatalText& t : g_fatal_texts) {
    std::string text = msg(452, t.sig) + "\n";
    t.len = text.size() < kTextMax ? text.size() : kTextMax - 1;
    std::memcpy(t.text, text.data(), t.len);
  }
  sys_signal_paths_update();

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  bool alt = sigaltstack(&ss, nullptr) == 0;
  struct sigaction sa {};
  sa.sa_handler = fatal_signal_handler;
  sigemptyset(&sa.sa_mask);
  // A fault inside the handler ends the process the default way.
  sa.sa_flags = SA_RESETHAND | (alt ? SA_ONSTACK : 0);
  sigaction(SIGILL, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGFPE, &sa, nullptr);

  if (g_signal_thread_started.load()) return true;
  if (!os_thread_start(signal_thread, 0, nullptr)) return false;
  g_signal_thread_started.store(true);
  return true;
}

void sys_terminate_on_signal(int sig) {
  log_msg(LOG_SCREEN, 450);
  sys_instance_sem_remove();
  g_stop_requested.store(1);
  log_msg(LOG_FATAL, 451, sig);
  // Taken before the clean-up frees the configuration.
  int hangup = g_cfg.dial_on_demand ? 1 : 0;
  sys_exit_cleanup();
  net_go_offline(hangup, net_hangup_hook);
  // Asked to stop (or the terminal is gone) and cleaned up: an ordinary
  // end, as service managers expect of a first SIGTERM. No destructors and
  // no exit handlers run while the other threads may still be using what
  // they would free.
  std::fflush(nullptr);
  _exit(sig == SIGHUP ? 128 + SIGHUP : 0);
}
