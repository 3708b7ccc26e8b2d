// kovaline in a terminal, as a sysop runs it: a tmux server of the test's
// own (its socket in the test's directory) with one pane of a given size,
// the program started in it with $TERM set, keys sent to it and the screen
// read back, with or without its attributes. The server goes with the
// object, also when the test fails.
#pragma once
#include <string>
#include <vector>

namespace sys {

bool tmux_installed();

class Tmux {
 public:
  explicit Tmux(const std::string& dir);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts argv in cwd in a pane of cols x lines with the variables given
  // ("NAME=value"); the pane stays after the program ends. False when tmux
  // could not start it.
  bool start(const std::vector<std::string>& argv, const std::string& cwd, int cols, int lines,
             const std::vector<std::string>& env);
  // The screen as text (capture-pane -p), or with attributes (-e).
  std::string screen();
  std::string screen_attrs();
  // Keys by tmux name ("M-e", "F8", "Escape", "Enter", "Down") or, with
  // literal, the text as it is typed.
  void keys(const std::vector<std::string>& names);
  void type(const std::string& text);
  // Polls the screen every 50 ms until it holds (or no longer holds) the
  // needle; false after ms.
  bool wait_screen(const std::string& needle, int ms);
  bool wait_screen_gone(const std::string& needle, int ms);
  // Whether the program in the pane has ended, and its exit status.
  bool dead();
  int exit_status();
  bool wait_dead(int ms);
  // Closes the pane as closing a terminal window does (the program gets a
  // hang-up).
  void kill_pane();

 private:
  std::string run(const std::vector<std::string>& args);
  std::string socket_;
  bool started_ = false;
};

}  // namespace sys
