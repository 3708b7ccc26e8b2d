// Running external programs without a shell.
//
// The command line is split at blanks into at most 49 words; quotes,
// backslashes and every other character have no meaning, so "a b" becomes the
// two words `"a` and `b"`. The list ends at the first word that is exactly
// "<" or ">"; after it, "< file" sets standard input and "> file" standard
// output (the last of each counts), other words are passed over. A word
// that merely contains < or > ("a>b", "2>") is an argument like any other.
// Nothing is interpreted by a shell: no globbing, variables, command
// substitution, pipes or command separators. More than 49 argument words, or
// none, run nothing and count as a failed start.
//
// The program runs with the calling thread's effective user and group as
// its real, effective and saved ids; standard error goes to /dev/null, so do
// standard input and output without a redirection or when the file cannot
// be opened. An output file is created with mode 0666 under the umask. No
// other descriptor of the mailer is inherited.
#pragma once
#include <string>
#include <vector>

constexpr int SYS_RUN_WAIT = 1;

// With SYS_RUN_WAIT: the exit status (0-255), or -1 when the program could
// not be started or did not end normally. Without: the child's pid (> 0) once
// it runs, or -1; such children are reaped without the caller's help.
int sys_run_program(int flags, const char* command_line);

// Where sys_run_argv runs a program: its working directory (null: ours),
// the file on its standard input (null: /dev/null; a file that cannot be
// opened fails the start) and on its standard output (null: /dev/null).
struct SysRunPlace {
  const char* cwd = nullptr;
  const char* input = nullptr;
  const char* output = nullptr;
};
// Runs a program from an argument vector taken as it is (every element is
// one argument, nothing is split or redirected), under the same rules of
// identity and descriptors, and waits: the exit status, or -1.
int sys_run_argv(const std::vector<std::string>& args, const SysRunPlace& place);

// The full path of a program of the configuration directory (dial, hangup,
// between). Such programs are started by this path as one argument of
// sys_run_argv: a search of PATH would let whoever controls PATH (or the
// working directory) choose the program, and a command line would be split
// at a blank in the directory's name.
std::string sys_config_program(const char* name);

// Set once the exit clean-up has run (or must never run, as in a child).
extern volatile unsigned char g_cleanup_done;
