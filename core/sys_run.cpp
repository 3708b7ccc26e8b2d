#include "core/sys_run.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/log.h"
#include "core/util.h"

volatile unsigned char g_cleanup_done = 0;

namespace {

constexpr size_t MAX_ARGS = 49;

struct CommandLine {
  std::string text;  // the split copy; argv points into it
  std::vector<char*> argv;
  const char* input = nullptr;
  const char* output = nullptr;
  const char* cwd = nullptr;
  bool input_required = false;
  bool too_long = false;
};

// Words up to the first "<" or ">" are the program and its arguments; after
// that, "<" and ">" each take the next word as a file name and any other
// word is passed over.
void split_command(const char* command_line, CommandLine* cl) {
  cl->text = command_line;
  char* pos = nullptr;
  char* w = util_strtok(cl->text.data(), " ", &pos);
  for (; w != nullptr; w = util_strtok(nullptr, " ", &pos)) {
    if (std::strcmp(w, "<") == 0 || std::strcmp(w, ">") == 0) break;
    if (cl->argv.size() == MAX_ARGS) {
      cl->too_long = true;
      return;
    }
    cl->argv.push_back(w);
  }
  while (w != nullptr) {
    bool in = std::strcmp(w, "<") == 0;
    bool out = std::strcmp(w, ">") == 0;
    if (in || out) {
      char* file = util_strtok(nullptr, " ", &pos);
      if (file == nullptr) break;
      (in ? cl->input : cl->output) = file;
    }
    w = util_strtok(nullptr, " ", &pos);
  }
  cl->argv.push_back(nullptr);
}

// The descriptor moved to 3 or above, so that placing 0, 1 and 2 never
// overwrites another source; -1 stays -1.
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

[[noreturn]] void child_fail(int err_fd, int err) {
  ssize_t n = write(err_fd, &err, sizeof err);
  (void)n;
  _exit(127);
}

// Runs in the forked child, where only one thread exists; it only makes
// system calls (no allocation, no locks, no log) until exec. The errno of
// a failure goes back through err_fd, which exec closes on success.
[[noreturn]] void child_exec(const CommandLine& cl, int err_fd) {
  g_cleanup_done = 1;
  // Real, effective and saved ids all become the calling thread's
  // effective ones, so the program can never regain root's rights.
  gid_t gid = static_cast<gid_t>(syscall(SYS_getegid));
  uid_t uid = static_cast<uid_t>(syscall(SYS_geteuid));
  if (syscall(SYS_setresgid, gid, gid, gid) != 0) child_fail(err_fd, errno);
  if (syscall(SYS_setresuid, uid, uid, uid) != 0) child_fail(err_fd, errno);
  if (cl.cwd != nullptr && chdir(cl.cwd) != 0) child_fail(err_fd, errno);

  // The files are opened under the program's identity.
  int null_fd = above_std(open("/dev/null", O_RDWR | O_CLOEXEC));
  int in_fd = cl.input != nullptr ? above_std(open(cl.input, O_RDONLY | O_CLOEXEC)) : -1;
  if (cl.input_required && in_fd < 0) child_fail(err_fd, errno);
  int out_fd = cl.output != nullptr
                   ? above_std(open(cl.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666))
                   : -1;
  if (null_fd < 0) {
    close(0);
    close(1);
    close(2);
  } else {
    dup2(null_fd, 2);
  }
  int src_in = in_fd >= 0 ? in_fd : null_fd;
  int src_out = out_fd >= 0 ? out_fd : null_fd;
  if (src_in >= 0) dup2(src_in, 0);
  if (src_out >= 0) dup2(src_out, 1);
  // Nothing else of the mailer (sockets, locks, files) reaches the program.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
      if (fd != err_fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execvp(cl.argv[0], cl.argv.data());
  child_fail(err_fd, errno);
}

// The child's errno when it could not start the program, else 0 (the pipe
// closed at exec).
int read_child_errno(int fd) {
  int err = 0;
  size_t got = 0;
  char* p = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    ssize_t n = read(fd, p + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof err ? (err != 0 ? err : EIO) : 0;
}

pid_t wait_child(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

int run_waiting(const CommandLine& cl) {
  int errp[2];
  if (pipe2(errp, O_CLOEXEC) != 0) {
    log_msg(LOG_TRACE, 382, errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(errp[0]);
    child_exec(cl, errp[1]);
  }
  int fork_err = errno;
  close(errp[1]);
  if (pid < 0) {
    close(errp[0]);
    log_msg(LOG_TRACE, 382, fork_err);
    return -1;
  }
  int err = read_child_errno(errp[0]);
  close(errp[0]);
  int status = 0;
  pid_t r = wait_child(pid, &status);
  con_repaint_after_program();
  if (err != 0) {
    log_msg(LOG_TRACE, 382, err);
    return -1;
  }
  if (r != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A double fork: the intermediate child starts the program and exits at
// once, so the program is reparented and never left as a zombie of ours.
int run_detached(const CommandLine& cl) {
  int errp[2], pidp[2];
  if (pipe2(errp, O_CLOEXEC) != 0) {
    log_msg(LOG_TRACE, 382, errno);
    return -1;
  }
  if (pipe2(pidp, O_CLOEXEC) != 0) {
    int e = errno;
    close(errp[0]);
    close(errp[1]);
    log_msg(LOG_TRACE, 382, e);
    return -1;
  }
  pid_t mid = fork();
  if (mid == 0) {
    g_cleanup_done = 1;
    close(errp[0]);
    close(pidp[0]);
    pid_t pid = fork();
    if (pid == 0) {
      close(pidp[1]);
      child_exec(cl, errp[1]);
    }
    int e = pid < 0 ? errno : 0;
    if (pid < 0) {
      ssize_t n = write(errp[1], &e, sizeof e);
      (void)n;
    }
    ssize_t n = write(pidp[1], &pid, sizeof pid);
    (void)n;
    _exit(0);
  }
  int fork_err = errno;
  close(errp[1]);
  close(pidp[1]);
  if (mid < 0) {
    close(errp[0]);
    close(pidp[0]);
    log_msg(LOG_TRACE, 382, fork_err);
    return -1;
  }
  int status = 0;
  wait_child(mid, &status);
  pid_t pid = -1;
  ssize_t got;
  do {
    got = read(pidp[0], &pid, sizeof pid);
  } while (got < 0 && errno == EINTR);
  close(pidp[0]);
  int err = read_child_errno(errp[0]);
  close(errp[0]);
  if (err != 0) {
    log_msg(LOG_TRACE, 382, err);
    return -1;
  }
  if (got != static_cast<ssize_t>(sizeof pid) || pid <= 0) return -1;
  return static_cast<int>(pid);
}

}  // namespace

int sys_run_program(int flags, const char* command_line) {
  log_write(LOG_TRACE, "System: %s", command_line);
  bool wait = (flags & SYS_RUN_WAIT) != 0;
  CommandLine cl;
  split_command(command_line, &cl);
  int result = -1;
  // A cut-off command line would run a different command than configured.
  if (!cl.too_long && cl.argv.size() > 1) result = wait ? run_waiting(cl) : run_detached(cl);
  if (wait && result == -1) log_msg(LOG_ERROR, 383);
  return result;
}

int sys_run_argv(const std::vector<std::string>& args, const SysRunPlace& place) {
  if (args.empty()) return -1;
  CommandLine cl;
  for (const std::string& a : args) cl.argv.push_back(const_cast<char*>(a.c_str()));
  cl.argv.push_back(nullptr);
  cl.cwd = place.cwd;
  cl.input = place.input;
  cl.input_required = place.input != nullptr;
  cl.output = place.output;
  return run_waiting(cl);
}

std::string sys_config_program(const char* name) {
  std::string dir = g_cfg_dir.empty() ? std::string(".") : g_cfg_dir;
  if (dir.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) dir = std::string(cwd) + "/" + dir;
  }
  if (dir.back() != '/') dir += '/';
  return dir + name;
}
