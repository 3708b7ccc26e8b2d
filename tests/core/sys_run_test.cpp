/*
 * Runs real shell scripts and system tools through sys_run_program and sys_run_argv, then judges
 * them by return value, by the files they leave behind and by the log. The fixture gives every
 * test a fresh scratch directory and points the global g_cfg log into it, so a program must be
 * written there before a command line names it. Argument checks mostly go through args_of, which
 * runs argv.sh and reads back what that script recorded. The tests touch process-wide state such
 * as g_cfg, the umask and the list of children, so they must not run in parallel within one
 * process.
 */
#include "tests/support/scratch.h"
#include "core/sys_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_thread.h"

using kovtest::read_file;
using kovtest::write_file;

namespace {


// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The processes whose parent is this test process, with their states.
std::vector<std::pair<pid_t, char>> my_children() {
  std::vector<std::pair<pid_t, char>> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a ')', so parsing
    // starts after the last one. From "12 (a) b) S 7" the scan takes state S and parent 7.
    size_t paren = stat.rfind(')');
    // A process can end between the directory listing and this read; text without a ')' is passed
    // over.
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == getpid()) out.emplace_back(static_cast<pid_t>(std::atol(e->d_name)), state);
  }
  closedir(d);
  return out;
}

class SysRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole structure is copied before any field changes, so TearDown can restore settings
    // this fixture does not know about.
    saved_cfg_ = g_cfg;
    // mkdtemp replaces the X's in place, which is why this is a writable array and dir_ is taken
    // from it after the call.
    char tmpl[] = "/tmp/kov_run_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The log goes to the scratch directory so the messages can be checked.
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s/kov.log", dir_.c_str());
    g_cfg.log_mask = 0x7F;
    g_cfg.log_echo = false;
    // Writes its arguments one per line, in brackets, to the file named
    // first; copies standard input to standard output; exits with $EXIT_AS
    // when set through an argument "exit=N".
    write_script("argv.sh",
                 "out=$1\nshift\ncode=0\n"
                 "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; case $a in exit=*) code=${a#exit=};; esac; done > \"$out\"\n"
                 "cat\nexit $code\n");
  }
  void TearDown() override {
    // The log is closed while g_cfg still names the scratch file and before the directory goes
    // away.
    log_close();
    g_cfg = saved_cfg_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write_script(const std::string& name, const std::string& body) const {
    // The temporary stream closes at the end of this statement. A script still open for writing
    // could not be executed on Linux (ETXTBSY).
    std::ofstream(path(name)) << "#!/bin/sh\n" << body;
    // A failing ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
  }
  void write_text(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  std::string log_text() {
    // Closing comes before reading. Tests that run another command afterwards count on the log
    // being opened again for its messages.
    log_close();
    return read_file(path("kov.log"));
  }
  // Runs argv.sh with the words and returns what it received.
  std::string args_of(const std::string& words, int* rc = nullptr) {
    // Without this, a command that fails to start would seem to have received the previous call's
    // arguments. Here it reads back as empty text.
    std::remove(path("args.txt").c_str());
    // The second word is the output file, which argv.sh shifts away before recording, so the
    // result covers just the caller's words: "a b" comes back as "[a]\n[b]\n".
    int r = sys_run_program(SYS_RUN_WAIT, (path("argv.sh") + " " + path("args.txt") + " " + words).c_str());
    if (rc != nullptr) *rc = r;
    return read_file(path("args.txt"));
  }

  GeneralConfig saved_cfg_{};
  std::string dir_;
};

}  // namespace

TEST_F(SysRun, RedirectsInputAndOutputAndReturnsTheStatus) {
  write_text("in.txt", "hello\nworld\n");
  write_script("upper.sh", "tr a-z A-Z\nexit 5\n");
  std::string cmd = path("upper.sh") + " < " + path("in.txt") + " > " + path("out.txt");
  EXPECT_EQ(sys_run_program(SYS_RUN_WAIT, cmd.c_str()), 5);
  EXPECT_EQ(read_file(path("out.txt")), "HELLO\nWORLD\n");
  // Found through the search path, output replaced rather than appended.
  cmd = "tr l L < " + path("in.txt") + " > " + path("out.txt");
  EXPECT_EQ(sys_run_program(SYS_RUN_WAIT, cmd.c_str()), 0);
  EXPECT_EQ(read_file(path("out.txt")), "heLLo\nworLd\n");
  // The logged text is the command line as given, redirections included.
  EXPECT_NE(log_text().find("System: " + cmd), std::string::npos);
}

TEST_F(SysRun, ExitStatusPassesThrough) {
  // 255 is the largest exit status and must stay distinct from -1, the result for a program that
  // failed to run or was killed.
  for (int code : {0, 1, 3, 42, 255}) {
    // No outcome tested here equals -2, so a result that was not stored cannot pass as a status or
    // as -1.
    int rc = -2;
    args_of("exit=" + std::to_string(code), &rc);
    EXPECT_EQ(rc, code);
  }
}

TEST_F(SysRun, KilledProgramGivesMinusOneAndMessage383) {
  // $$ is the script's own shell, so the process started by the runner dies from a signal and has
  // no exit status to pass on.
  write_script("die.sh", "kill -9 $$\n");
  EXPECT_EQ(sys_run_program(SYS_RUN_WAIT, path("die.sh").c_str()), -1);
  EXPECT_NE(log_text().find(msg(383)), std::string::npos);
}

TEST_F(SysRun, ProgramThatCannotStartGivesMinusOne) {
  write_text("noexec.sh", "#!/bin/sh\nexit 0\n");  // not executable
  struct Case {
    std::string cmd;
    int err;  // errno the child reports, 0 when nothing is started at all
    int err2;  // also accepted (a search path with unreadable directories)
  } cases[] = {
      {path("missing-program"), ENOENT, ENOENT},
      {"kov-no-such-program-anywhere arg", ENOENT, EACCES},
      {path("noexec.sh"), EACCES, EACCES},
      {"", 0, 0},
      {"    ", 0, 0},
      {"< " + path("noexec.sh"), 0, 0},
  };
  auto has_382 = [](const std::string& log, const Case& c) {
    return log.find(msg(382, c.err)) != std::string::npos || log.find(msg(382, c.err2)) != std::string::npos;
  };
  // Every command runs twice. Both runs return -1 and, if a start was attempted, log message 382
  // with the errno; message 383 belongs to the waiting run alone. For noexec.sh that means 382
  // with EACCES twice and 383 once.
  for (const Case& c : cases) {
    EXPECT_EQ(sys_run_program(SYS_RUN_WAIT, c.cmd.c_str()), -1) << c.cmd;
    std::string log = log_text();
    EXPECT_NE(log.find(msg(383)), std::string::npos) << c.cmd;
    if (c.err != 0) {
      EXPECT_TRUE(has_382(log, c)) << c.cmd;
    }
    // The second run is checked for the absence of message 383, so the first run's log has to go.
    std::remove(path("kov.log").c_str());

    EXPECT_EQ(sys_run_program(0, c.cmd.c_str()), -1) << c.cmd;
    log = log_text();
    if (c.err != 0) {
      EXPECT_TRUE(has_382(log, c)) << c.cmd;
    }
    EXPECT_EQ(log.find(msg(383)), std::string::npos) << c.cmd;
    std::remove(path("kov.log").c_str());
  }
}

// Words are split at runs of blanks and by no other rule. Quotes do not group, so "a b" arrives as
// two words with one quote mark each, and a '<' or '>' inside a word such as c<d or 2>g redirects
// nothing.
TEST_F(SysRun, WordsArePassedLiterally) {
  struct Case {
    std::string words;
    std::string args;
  } cases[] = {
      {"plain  two   blanks", "[plain]\n[two]\n[blanks]\n"},
      {"\"a b\" 'c d'", "[\"a]\n[b\"]\n['c]\n[d']\n"},
      {"x;y ; $(id) `id` $HOME * a\\ b", "[x;y]\n[;]\n[$(id)]\n[`id`]\n[$HOME]\n[*]\n[a\\]\n[b]\n"},
      {"a|b && c<d e>f 2>g", "[a|b]\n[&&]\n[c<d]\n[e>f]\n[2>g]\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    int rc = -2;
    EXPECT_EQ(args_of(c.words, &rc), c.args) << c.words;
    EXPECT_EQ(rc, 0) << c.words;
  }
  // A command separator starts nothing of its own.
  args_of("a ; touch " + path("pwned"));
  EXPECT_FALSE(exists(path("pwned")));
  // The blank splits this into "$(touch" and a path ending in ')', two plain arguments.
  args_of("$(touch " + path("pwned2") + ")");
  EXPECT_FALSE(exists(path("pwned2")));
}

TEST_F(SysRun, RedirectionWordsAfterTheArguments) {
  write_text("in.txt", "input\n");
  // Everything after the first "<" or ">" is redirection; other words there
  // are passed over; the last of each kind counts.
  std::string words = "one two > " + path("first.txt") + " junk < " + path("in.txt") + " > " + path("out.txt") + " three";
  EXPECT_EQ(args_of(words), "[one]\n[two]\n");
  // argv.sh copies its standard input to standard output, so this text shows both that in.txt was
  // opened and that the later ">" won.
  EXPECT_EQ(read_file(path("out.txt")), "input\n");
  EXPECT_EQ(read_file(path("first.txt")), "");
  // A missing input file means /dev/null; a dangling ">" changes nothing.
  EXPECT_EQ(args_of("x < " + path("nofile") + " > " + path("out2.txt")), "[x]\n");
  // Existence is tested separately because empty text from read_file does not tell an empty file
  // from a missing one.
  EXPECT_TRUE(exists(path("out2.txt")));
  EXPECT_EQ(read_file(path("out2.txt")), "");
  int rc = -2;
  EXPECT_EQ(args_of("y >", &rc), "[y]\n");
  EXPECT_EQ(rc, 0);
}

TEST_F(SysRun, OutputFileModeFollowsTheUmask) {
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early.
  mode_t old = umask(022);
  int rc = sys_run_program(SYS_RUN_WAIT, ("echo hi > " + path("o1.txt")).c_str());
  umask(077);
  int rc2 = sys_run_program(SYS_RUN_WAIT, ("echo hi > " + path("o2.txt")).c_str());
  umask(old);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rc2, 0);
  struct stat st;
  ASSERT_EQ(stat(path("o1.txt").c_str(), &st), 0);
  // Creation mode 0666 less umask 022 gives 0644; with 077 it gives 0600. The mask 07777 drops the
  // file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(path("o2.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path("o1.txt")), "hi\n");
}

TEST_F(SysRun, AtMostFortyNineWords) {
  std::string words;
  for (int i = 0; i < 47; ++i) words += " w" + std::to_string(i);
  int rc = -2;
  std::string got = args_of(words, &rc);  // argv.sh, args.txt and 47 more
  EXPECT_EQ(rc, 0);
  // w46 is the last of the 47 words, so finding it shows that nothing was cut off at exactly 49.
  EXPECT_NE(got.find("[w46]"), std::string::npos);
  // One more word makes 50. The whole command is refused, and the empty result shows that argv.sh
  // did not run with a shortened list.
  got = args_of(words + " w47", &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(got, "") << "a cut-off command line must not run";
}

TEST_F(SysRun, DescriptorsOfTheMailerAreNotInherited) {
  int fd0 = open(path("held.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd0, 0);
  // F_DUPFD picks the lowest free descriptor from 100 up, well clear of the few that ls opens
  // itself, so a leak is unmistakable.
  int fd = fcntl(fd0, F_DUPFD, 100);  // no close-on-exec, like a plain open
  close(fd0);
  ASSERT_GE(fd, 100);
  write_script("fds.sh", "ls /proc/self/fd\n");
  EXPECT_EQ(sys_run_program(SYS_RUN_WAIT, (path("fds.sh") + " > " + path("fds.txt")).c_str()), 0);
  close(fd);
  std::istringstream in(read_file(path("fds.txt")));
  std::vector<int> fds;
  for (int n; in >> n;) fds.push_back(n);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(fds.empty());
  // 0, 1, 2 and the descriptor ls itself uses for the listing.
  for (int n : fds) EXPECT_LE(n, 3) << "inherited descriptor " << n;
}

TEST_F(SysRun, NoWaitReturnsTheProgramsPidAndLeavesNoChild) {
  // The pid is written under a temporary name and then renamed, so once pid.txt exists it is
  // complete. The sleep keeps the program alive while the children are listed.
  write_script("pid.sh", "echo $$ > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nsleep 1\n");
  int pid = sys_run_program(0, (path("pid.sh") + " " + path("pid.txt")).c_str());
  ASSERT_GT(pid, 0);
  // Already reparented: the program is not a child of ours.
  for (const auto& [child, state] : my_children()) EXPECT_NE(child, pid) << "state " << state;
  // Waits at most 500 times 10 ms, about five seconds, for the program to report.
  for (int i = 0; i < 500 && !exists(path("pid.txt")); ++i) usleep(10 * 1000);
  // Equality shows that the returned number is the program's own pid and not that of a process in
  // between.
  EXPECT_EQ(std::atoi(read_file(path("pid.txt")).c_str()), pid);

  for (int i = 0; i < 5; ++i) EXPECT_GT(sys_run_program(0, "true"), 0);
  // Give short-lived programs time to end; none may stay behind as a zombie.
  usleep(300 * 1000);
  for (const auto& [child, state] : my_children()) EXPECT_NE(state, 'Z') << "zombie " << child;
  EXPECT_TRUE(my_children().empty());
}

TEST_F(SysRun, ProgramRunsWithTheThreadsIdentityOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(ensure_test_account(&uid, &gid));
  // mkdtemp creates the directory with mode 0700. The added search permission lets the test
  // account reach pub by name without being able to list the directory.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(mkdir(path("pub").c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask, so it is set again explicitly.
  ASSERT_EQ(chmod(path("pub").c_str(), 0777), 0);
  write_text("secret.txt", "secret\n");
  ASSERT_EQ(chmod(path("secret.txt").c_str(), 0600), 0);

  // -99 marks a step that was not reached, as when the first identity switch fails.
  int rc_user = -99, rc_status = -99, rc_secret = -99, rc_back = -99;
  // The switch is made in a separate thread so that the test's own thread can be shown to keep
  // root. Results are checked after the join, since an ASSERT inside the lambda would end just the
  // lambda.
  std::thread t([&] {
    rc_user = os_set_user(kTestAccount);
    if (rc_user != 0) return;
    rc_status = sys_run_program(SYS_RUN_WAIT, ("cat /proc/self/status > " + path("pub/status.txt")).c_str());
    rc_secret = sys_run_program(SYS_RUN_WAIT,
                                ("cat < " + path("secret.txt") + " > " + path("pub/leak.txt")).c_str());
    rc_back = os_set_user("root");
  });
  t.join();
  ASSERT_EQ(rc_user, 0);
  EXPECT_EQ(rc_back, 0);
  EXPECT_EQ(rc_status, 0);
  std::istringstream in(read_file(path("pub/status.txt")));
  // The four fields are the real, effective, saved and filesystem ids. A root id left in any of
  // them could give the program its rights back.
  long u[4] = {-1, -1, -1, -1}, g[4] = {-1, -1, -1, -1};
  std::string groups = "?";
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "Uid:") ls >> u[0] >> u[1] >> u[2] >> u[3];
    if (key == "Gid:") ls >> g[0] >> g[1] >> g[2] >> g[3];
    if (key == "Groups:") std::getline(ls, groups);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(u[i], static_cast<long>(uid)) << "uid field " << i;
    EXPECT_EQ(g[i], static_cast<long>(gid)) << "gid field " << i;
  }
  // Blanks on both sides make group 0 match as a whole number, so a group such as 10 does not
  // count.
  EXPECT_EQ((" " + groups + " ").find(" 0 "), std::string::npos) << groups;
  struct stat st;
  ASSERT_EQ(stat(path("pub/status.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  // The redirection is opened with the program's rights: root's secret is
  // not readable, so the program reads /dev/null.
  EXPECT_EQ(rc_secret, 0);
  EXPECT_EQ(read_file(path("pub/leak.txt")), "");
  // The test's own thread stayed root.
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(SysRun, ArgumentVectorIsTakenAsItIs) {
  write_text("in.txt", "from stdin\n");
  ::mkdir(path("work").c_str(), 0700);
  SysRunPlace place;
  std::string work = path("work");
  // The strings behind these pointers are locals that outlive both calls using place.
  place.cwd = work.c_str();
  std::string input = path("in.txt");
  place.input = input.c_str();
  std::string out = path("work/out.txt");
  place.output = out.c_str();
  // Blanks, redirections and leading dashes stay inside their argument.
  std::vector<std::string> args = {path("argv.sh"), "args.txt", "a b", "<", "> x", "-rf", "exit=3"};
  EXPECT_EQ(sys_run_argv(args, place), 3) << log_text();
  EXPECT_EQ(read_file(path("work/args.txt")), "[a b]\n[<]\n[> x]\n[-rf]\n[exit=3]\n");
  EXPECT_EQ(read_file(out), "from stdin\n");
  // A standard input that cannot be opened fails the start.
  std::string missing = path("missing");
  place.input = missing.c_str();
  // This differs from a command line, where a missing input file is replaced by /dev/null.
  EXPECT_EQ(sys_run_argv(args, place), -1);
  EXPECT_EQ(sys_run_argv({}, SysRunPlace{}), -1);
}
