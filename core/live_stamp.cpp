#include "core/live_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char kTag[] = "kovaline";
// A stamp is one short line; more than this is no stamp of ours.
constexpr size_t kMaxStamp = 200;

std::string read_small(const char* path, size_t max) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string();
  std::string out(max, '\0');
  ssize_t n = ::read(fd, out.data(), max);
  ::close(fd);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

std::string first_line(std::string s) {
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

// The start time of process pid (field 22 of its stat line): 1, 0 when no
// such process exists, -1 when /proc does not say.
int start_of(long pid, unsigned long long* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  std::string st(1024, '\0');
  ssize_t n = ::read(fd, st.data(), st.size());
  ::close(fd);
  // A process that ended between the open and the read.
  if (n < 0) return errno == ESRCH ? 0 : -1;
  st.resize(size_t(n));
  // The command name (field 2) may hold blanks and parentheses: the fields
  // after it start behind the last ')'.
  size_t close = st.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = st.c_str() + close + 1;
  while (*p == ' ') ++p;
  // A zombie has ended; only its parent has not looked yet.
  if (*p == 'Z' || *p == 'X') return 0;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (errno != 0 || end == p) return -1;
  *start = v;
  return 1;
}

std::string boot_id() { return first_line(read_small("/proc/sys/kernel/random/boot_id", 64)); }

std::string pid_namespace() {
  char buf[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  // "pid:[4026531836]": the number is the namespace.
  std::string s = buf;
  size_t a = s.find('['), b = s.find(']');
  return a != std::string::npos && b != std::string::npos && b > a + 1 ? s.substr(a + 1, b - a - 1) : std::string();
}

struct Stamp {
  long pid = 0;
  unsigned long long start = 0;
  std::string boot, ns;
};

bool parse(const std::string& text, Stamp* s) {
  std::string line = first_line(text);
  char tag[16], boot[64], ns[32];
  long pid = 0;
  unsigned long long start = 0;
  char extra;
  if (line.size() > kMaxStamp ||
      std::sscanf(line.c_str(), "%15s %ld %llu %63s %31s %c", tag, &pid, &start, boot, ns, &extra) != 5)
    return false;
  if (std::strcmp(tag, kTag) != 0 || pid <= 0) return false;
  s->pid = pid;
  s->start = start;
  s->boot = boot;
  s->ns = ns;
  return true;
}

// Our own stamp, once: none of its parts changes while the process runs
// (a fork's child is another process and makes no stamped files).
std::once_flag g_self_once;
std::string g_self_text;
Stamp g_self;

void make_self() {
  Stamp s;
  s.pid = long(::getpid());
  s.boot = boot_id();
  s.ns = pid_namespace();
  if (s.boot.empty() || s.ns.empty() || start_of(s.pid, &s.start) != 1) return;
  g_self = s;
  g_self_text = live_stamp_line(s.pid, s.start, s.boot, s.ns);
}

const Stamp* self() {
  std::call_once(g_self_once, make_self);
  return g_self_text.empty() ? nullptr : &g_self;
}

LiveStampState judge(const std::string& text, long* pid) {
  Stamp s;
  if (!parse(text, &s)) return LIVE_STAMP_NONE;
  if (pid != nullptr) *pid = s.pid;
  const Stamp* me = self();
  if (me == nullptr) return LIVE_STAMP_NONE;
  // Made before the machine last started: nothing of then runs now.
  if (s.boot != me->boot) return LIVE_STAMP_DEAD;
  if (s.ns != me->ns) return LIVE_STAMP_NONE;
  unsigned long long start = 0;
  int found = start_of(s.pid, &start);
  if (found < 0) return LIVE_STAMP_NONE;
  // Gone, or the number now belongs to a process started at another time.
  return found == 1 && start == s.start ? LIVE_STAMP_ALIVE : LIVE_STAMP_DEAD;
}

}  // namespace

std::string live_stamp_line(long pid, unsigned long long start, const std::string& boot, const std::string& ns) {
  char buf[kMaxStamp];
  std::snprintf(buf, sizeof buf, "%s %ld %llu %s %s\n", kTag, pid, start, boot.c_str(), ns.c_str());
  return buf;
}

std::string live_stamp_text() {
  self();
  return g_self_text;
}

bool live_stamp_write(int fd) {
  std::string t = live_stamp_text();
  if (t.empty()) return true;
  return ::pwrite(fd, t.data(), t.size(), 0) == ssize_t(t.size());
}

LiveStampState live_stamp_check(const char* path, long* pid) {
  if (path == nullptr) return LIVE_STAMP_NONE;
  return judge(read_small(path, kMaxStamp + 1), pid);
}

bool live_stamp_remove_dead(const char* path, long* pid) {
  if (path == nullptr) return false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text(kMaxStamp + 1, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  text.resize(n > 0 ? size_t(n) : 0);
  struct stat held {}, now {};
  bool removed = false;
  if (judge(text, pid) == LIVE_STAMP_DEAD && ::fstat(fd, &held) == 0 && ::lstat(path, &now) == 0 &&
      held.st_dev == now.st_dev && held.st_ino == now.st_ino)
    removed = ::unlink(path) == 0;
  ::close(fd);
  return removed;
}
