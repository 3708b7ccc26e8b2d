/*
 * Runs a program in a tmux pane by calling the tmux command and reading what it prints. The
 * methods of Tmux go through run, which names the test's own socket, so another tmux server of the
 * same user is not touched. start comes first, as it creates the session that the keys, the screen
 * reads and the status queries act on. The wait methods repeat such a query until it holds or the
 * time is up.
 */
#include "tests/system/tmux_support.h"

#include <unistd.h>

#include "tests/system/harness.h"

namespace sys {

bool tmux_installed() { return access("/usr/bin/tmux", X_OK) == 0; }

Tmux::Tmux(const std::string& dir) : socket_(dir + "/tmux.sock") {}

Tmux::~Tmux() {
  // No session was made without start, so there is no server to end.
  if (started_) run({"kill-server"});
}

std::string Tmux::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/tmux", "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  sys::run(argv, "", 10000, &out);
  return out;
}

bool Tmux::start(const std::vector<std::string>& argv, const std::string& cwd, int cols, int lines,
                 const std::vector<std::string>& env) {
  // env(1) puts $TERM into the program's environment: tmux itself sets the
  // pane's TERM from its default-terminal.
  std::string command = "cd '" + cwd + "' && exec env";
  // The quotes keep a value with blanks one word for the shell, as in exec env 'TERM=xterm'
  // 'prog'.
  for (const std::string& e : env) command += " '" + e + "'";
  for (const std::string& a : argv) command += " '" + a + "'";
  // /dev/null as the configuration keeps the user's own tmux settings out.
  std::vector<std::string> args{"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
                                std::to_string(lines), command};
  run(args);
  started_ = true;
  run({"set-option", "-g", "remain-on-exit", "on"});
  return wait_until([&] { return !run({"list-panes", "-F", "#{pane_pid}"}).empty(); }, 5000);
}

std::string Tmux::screen() { return run({"capture-pane", "-p"}); }
std::string Tmux::screen_attrs() { return run({"capture-pane", "-p", "-e"}); }

void Tmux::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args{"send-keys"};
  args.insert(args.end(), names.begin(), names.end());
  run(args);
}

// With -l a text such as Enter is typed as letters, not pressed as a key.
void Tmux::type(const std::string& text) { run({"send-keys", "-l", text}); }

bool Tmux::wait_screen(const std::string& needle, int ms) {
  return wait_until([&] { return screen().find(needle) != std::string::npos; }, ms);
}

bool Tmux::wait_screen_gone(const std::string& needle, int ms) {
  return wait_until([&] { return screen().find(needle) == std::string::npos; }, ms);
}

// Tests just the first character, since the output ends with a line feed.
bool Tmux::dead() { return run({"display-message", "-p", "#{pane_dead}"}).rfind("1", 0) == 0; }

int Tmux::exit_status() {
  std::string s = run({"display-message", "-p", "#{pane_dead_status}"});
  return s.empty() ? -1 : std::atoi(s.c_str());
}

bool Tmux::wait_dead(int ms) {
  return wait_until([&] { return dead(); }, ms);
}

void Tmux::kill_pane() { run({"kill-pane"}); }

}  // namespace sys
