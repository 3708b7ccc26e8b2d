// A pseudo-terminal for the console's tests: the terminal layer works on
// its slave side (g_tui_in_fd, g_tui_out_fd), the test types keys into the
// master side and reads back what the program wrote. A thread drains the
// master, so output never blocks.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "prog/tui_term.h"

struct PtyTerminal {
  int master = -1;
  int slave = -1;
  std::mutex lock;
  std::string output;
  std::atomic<bool> stop{false};
  std::thread drain;
  int saved_in = 0, saved_out = 1;

  PtyTerminal(int lines, int cols) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name == nullptr) return;
    slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    resize(lines, cols);
    saved_in = g_tui_in_fd;
    saved_out = g_tui_out_fd;
    g_tui_in_fd = slave;
    g_tui_out_fd = slave;
    drain = std::thread([this] {
      char buf[4096];
      while (!stop.load()) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          break;
        }
        std::lock_guard<std::mutex> g(lock);
        output.append(buf, size_t(n));
      }
    });
  }
  ~PtyTerminal() {
    stop = true;
    if (drain.joinable()) drain.join();
    g_tui_in_fd = saved_in;
    g_tui_out_fd = saved_out;
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  bool ok() const { return slave >= 0; }
  void resize(int lines, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(lines);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master, TIOCSWINSZ, &ws);
  }
  // Keys as the keyboard sends them.
  void type(const std::string& bytes) {
    ssize_t n = ::write(master, bytes.data(), bytes.size());
    (void)n;
  }
  // What the program wrote so far (and forgets it).
  std::string take() {
    // Whatever is still in the pipe arrives within a few rounds of the
    // drain thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard<std::mutex> g(lock);
    std::string out;
    out.swap(output);
    return out;
  }
  // The master side closed: the terminal is gone for the program.
  void hang_up() {
    stop = true;
    if (drain.joinable()) drain.join();
    if (master >= 0) ::close(master);
    master = -1;
  }
};

// $TERM for the scope.
struct TermEnv {
  std::string saved;
  bool had = false;
  explicit TermEnv(const char* term) {
    const char* t = std::getenv("TERM");
    had = t != nullptr;
    if (had) saved = t;
    if (term != nullptr)
      setenv("TERM", term, 1);
    else
      unsetenv("TERM");
  }
  ~TermEnv() {
    if (had)
      setenv("TERM", saved.c_str(), 1);
    else
      unsetenv("TERM");
  }
  TermEnv(const TermEnv&) = delete;
  TermEnv& operator=(const TermEnv&) = delete;
};
