#include "fido/mif_sem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/live_stamp.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "fido/ob_bso.h"
#include "fido/ob_px.h"

std::atomic<time_t> g_last_rescan_time{0};
std::atomic<int64_t> g_rescan_scan_start_ns{0};
std::atomic<int> g_scan_waiting{0};
std::atomic<int> g_sessions_active{0};
std::atomic<long> g_mif_clock_skew{0};

namespace {

// The co-operating mailer types that have semaphores or busy flags.
enum : uint8_t {
  MT_FD = 0,
  MT_BT = 1,
  MT_DBRIDGE = 2,
  MT_IM = 3,
  MT_MD = 4,
  MT_T = 5,
  MT_RESCAN_NOW = 8,
  MT_BSO_NODOMAIN = 9,
  MT_ZONEDIR = 10,
  MT_FIDOQUE = 11,
  MT_PX = 13,
  MT_FDQ = 14,
  MT_QQUEUE = 15,
  MT_BEE = 16,
};

uint8_t mailer_type() { return g_cfg.mailer_kind; }
bool sem_dir_set() { return g_cfg.mailer_sem_dir[0] != '\0'; }

// snprintf into a name buffer; a name that does not fit is no name at all,
// since a cut name would point at some other file.
void put(char* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(char* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, MIF_NAME_SIZE, fmt, ap);
  va_end(ap);
  if (n < 0 || size_t(n) >= MIF_NAME_SIZE) out[0] = '\0';
}

// Formats an expanded template with its one argument. Done by hand rather
// than by printf: a configured name with two '#' would otherwise ask printf
// for a second argument that is not there.
void format_one(char* out, const char* expanded, const char* arg) {
  std::string r;
  for (const char* p = expanded; *p != '\0'; ++p) {
    if (*p == '%' && p[1] == '%') {
      r += '%';
      ++p;
    } else if (*p == '%' && (p[1] == 'i' || p[1] == 's')) {
      r += arg;
      ++p;
    } else {
      r += *p;
    }
  }
  if (r.size() >= MIF_NAME_SIZE) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
}

// A configured name that is used as written (no '#' expansion).
void configured_path(char* out, const char* name) {
  put(out, "%s", name);
  if (out[0] != '\0') mif_make_path(out);
}

// A configured name with '#' standing for the task text.
void configured_template(char* out, const char* name, const char* format, const char* arg) {
  char expanded[MIF_NAME_SIZE];
  mif_expand_template(name, expanded, format);
  format_one(out, expanded, arg);
  if (out[0] != '\0') mif_make_path(out);
}

uint32_t crc_text(const char* text) { return util_crc32_update(text, std::strlen(text), 0xFFFFFFFFu); }

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The BSO directory that holds the busy flags of `a` (with its '/'), or
// empty when there is none.
std::string bso_dir(const FtnAddr& a, uint8_t type) {
  std::string base = type == MT_T ? g_cfg.mailer_dir2 : g_cfg.mailer_dir;
  if (base.empty()) return std::string();
  if (type == MT_ZONEDIR) {
    if (base.back() != '/') base += '/';
    return base + "zone" + std::to_string(a.zone) + "/";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  uint16_t main_zone = g_cfg.akas != nullptr ? g_cfg.akas[0].zone : 0;
  if (a.zone == main_zone) return base + "/";
  char ext[8];
  std::snprintf(ext, sizeof ext, ".%03x", a.zone);
  if (type == MT_BSO_NODOMAIN) return base + ext + "/";
  size_t slash = base.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
  std::string cand;
  if (a.domain == 0 || g_cfg.domains == nullptr || a.domain > g_cfg.domain_count) {
    cand = base + ext;
  } else {
    const char* dname = g_cfg.domains[a.domain - 1].name;
    cand = parent + std::string(dname, strnlen(dname, sizeof g_cfg.domains[0].name)) + ext;
  }
  if (is_dir(cand)) return cand + "/";
  std::string pattern = parent + "*" + ext;
  FindData fd{};
  std::string found;
  for (int r = os_find_first(pattern.c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd)) {
    if ((fd.attr & ATTR_DIR) != 0) {
      found = parent + fd.name + "/";
      break;
    }
  }
  os_find_close(&fd);
  return found;
}

bool has_wildcards(const char* s) { return std::strpbrk(s, "*?[") != nullptr; }

constexpr uint32_t kMsgDeadRemoved = 810;  // %s, %ld: the file, the dead process

// A flag is live while its modification or status-change time lies within
// the age limit.
bool flag_is_live(const struct stat& st, time_t now) {
  return st.st_mtime > now - MIF_BUSY_STALE_SECS || st.st_ctime > now - MIF_BUSY_STALE_SECS;
}

// Removes a flag a killed kovaline left (its stamp names a process that is
// gone), with a log line: true when it went.
bool remove_if_dead(const std::string& path) {
  long pid = 0;
  if (!live_stamp_remove_dead(path.c_str(), &pid)) return false;
  log_msg(LOG_SESSION, kMsgDeadRemoved, path.c_str(), pid);
  return true;
}

// Walks the flags matching the wildcard form of `a`, deleting stale ones,
// and stops at the first live one: 1 when one was found.
int sweep_flags(const FtnAddr& a) {
  char pattern[MIF_NAME_SIZE];
  mif_busy_name(pattern, a, -1);
  if (pattern[0] == '\0') return 0;
  time_t now = time(nullptr) + g_mif_clock_skew.load();
  struct stat st;
  if (!has_wildcards(pattern)) {
    if (::stat(pattern, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (remove_if_dead(pattern)) return 0;
    if (flag_is_live(st, now)) return 1;
    ::unlink(pattern);
    return 0;
  }
  const char* slash = std::strrchr(pattern, '/');
  std::string dir = slash != nullptr ? std::string(pattern, size_t(slash - pattern) + 1) : std::string();
  int live = 0;
  FindData fd{};
  for (int r = os_find_first(pattern, 0, &fd); r == 0; r = os_find_next(&fd)) {
    std::string path = dir + fd.name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (remove_if_dead(path)) continue;
    if (flag_is_live(st, now)) {
      live = 1;
      break;
    }
    ::unlink(path.c_str());
  }
  os_find_close(&fd);
  return live;
}

// Creates a flag only when no file of that name exists: a flag is never
// taken over. 1 created, 0 it exists, -1 it could not be made.
int create_exclusive(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  live_stamp_write(fd);
  ::close(fd);
  return 1;
}

// The in-session semaphore: made (or made again) with our stamp.
void create_stamped(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  live_stamp_write(fd);
  ::close(fd);
}

// The stamped files of one directory (a semaphore directory, or an
// outbound with `only` = "*.bsy") that a killed kovaline left: removed.
void remove_dead_in(const std::string& dir, const char* only) {
  std::vector<std::string> names;
  FindData fd{};
  for (int r = os_find_first((dir + (only ? only : "*")).c_str(), 0, &fd); r == 0; r = os_find_next(&fd))
    if (!(fd.attr & ATTR_DIR) && fd.size < 256) names.push_back(dir + fd.name);
  os_find_close(&fd);
  for (const std::string& n : names) remove_if_dead(n);
}

// A BSO outbound and its point directories.
void remove_dead_in_outbound(const std::string& dir) {
  remove_dead_in(dir, "*.bsy");
  std::vector<std::string> points;
  FindData fd{};
  for (int r = os_find_first((dir + "*.pnt").c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd))
    if (fd.attr & ATTR_DIR) points.push_back(dir + fd.name + "/");
  os_find_close(&fd);
  for (const std::string& p : points) remove_dead_in(p, "*.bsy");
}

// The flags each node's lock created, so that the last unlock removes
// exactly those and never one another program made. Guarded by
// g_owned_lock, taken inside a node's mutex.
OsMutex g_owned_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<const NodeRecord*, std::vector<std::string>> g_owned_flags;
// For records that come without a mutex of their own (temporary nodes).
OsMutex g_spare_node_lock = PTHREAD_MUTEX_INITIALIZER;

OsMutex* node_mutex(NodeRecord* n) { return n->lock != nullptr ? n->lock : &g_spare_node_lock; }

void remove_owned(const NodeRecord* n) {
  os_mutex_lock(&g_owned_lock);
  auto it = g_owned_flags.find(n);
  if (it != g_owned_flags.end()) {
    for (const std::string& p : it->second) ::unlink(p.c_str());
    g_owned_flags.erase(it);
  }
  os_mutex_unlock(&g_owned_lock);
}

NodeRecord* node_at(int i) {
  if (i < 0 || g_cfg.nodes == nullptr || i >= int(g_cfg.node_count)) return nullptr;
  return &g_cfg.nodes[i];
}

}  // namespace

// ---------------------------------------------------------------- names

void mif_expand_template(const char* tmpl, char* out, const char* format) {
  std::string r;
  for (const char* p = tmpl; *p != '\0'; ++p) {
    if (*p == '#')
      r += format;
    else if (*p == '%')
      r += "%%";
    else
      r += *p;
  }
  if (r.size() >= MIF_NAME_SIZE) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
}

void mif_make_path(char* name) {
  if (!cfg_translate_path(name, MIF_NAME_SIZE)) {
    name[0] = '\0';
    return;
  }
  if (std::strchr(name, '/') != nullptr) return;
  char tmp[MIF_NAME_SIZE];
  put(tmp, "%s%s", g_cfg.mailer_sem_dir, name);
  std::memcpy(name, tmp, std::strlen(tmp) + 1);
}

void mif_scan_sem_name(char* out) {
  out[0] = '\0';
  if (!sem_dir_set()) return;
  int task = g_cfg.task_number;
  if (g_cfg.scan_sem_name[0] != '\0') {
    configured_template(out, g_cfg.scan_sem_name, "%i", std::to_string(task).c_str());
    return;
  }
  switch (mailer_type()) {
    case MT_FD:
    case MT_FDQ: put(out, "%sfdscan.%i", g_cfg.mailer_sem_dir, task); break;
    case MT_MD: put(out, "%smdscan.%i", g_cfg.mailer_sem_dir, task); break;
    default: break;
  }
}

void mif_renum_sem_name(char* out) {
  out[0] = '\0';
  if (!sem_dir_set()) return;
  if (g_cfg.renum_sem_name[0] != '\0') {
    configured_path(out, g_cfg.renum_sem_name);
    return;
  }
  switch (mailer_type()) {
    case MT_FD:
    case MT_FDQ: put(out, "%sfdrenum.*", g_cfg.mailer_sem_dir); break;
    case MT_MD: put(out, "%smdrenum.*", g_cfg.mailer_sem_dir); break;
    default: break;
  }
}

void mif_rescan_sem_name(char* out) {
  out[0] = '\0';
  if (!sem_dir_set()) return;
  if (g_cfg.rescan_sem_name[0] != '\0') {
    configured_path(out, g_cfg.rescan_sem_name);
    return;
  }
  const char* fmt = nullptr;
  switch (mailer_type()) {
    case MT_FD:
    case MT_FDQ: fmt = "fdrescan.now"; break;
    case MT_BT: fmt = "btrescan.0"; break;
    case MT_DBRIDGE: fmt = "dbridge.rsn"; break;
    case MT_IM: fmt = "imrescan.now"; break;
    case MT_MD: fmt = "mdrescan.now"; break;
    case MT_RESCAN_NOW: fmt = "rescan.now"; break;
    case MT_BEE: fmt = "rescan.bee"; break;
    default: break;
  }
  if (fmt != nullptr) put(out, "%s%s", g_cfg.mailer_sem_dir, fmt);
}

void mif_insession_sem_name(char* out, int task_number) {
  out[0] = '\0';
  std::string text = std::to_string(task_number);
  if (g_cfg.insession_sem_name[0] != '\0') {
    configured_template(out, g_cfg.insession_sem_name, "%s", text.c_str());
    return;
  }
  const char* fmt = nullptr;
  switch (mailer_type()) {
    case MT_FD:
    case MT_FDQ: fmt = "fdinsess."; break;
    case MT_BT: fmt = "task."; break;
    case MT_IM: fmt = "iminsess."; break;
    case MT_MD: fmt = "mdinsess."; break;
    case MT_T: fmt = "T-$$-"; break;
    default: break;
  }
  if (fmt != nullptr) put(out, "%s%s%s", g_cfg.mailer_sem_dir, fmt, text.c_str());
}

void mif_busy_name(char* out, const FtnAddr& a, int task) {
  out[0] = '\0';
  if (!sem_dir_set()) return;
  const char* sd = g_cfg.mailer_sem_dir;
  char text[24];
  uint8_t type = mailer_type();
  switch (type) {
    case MT_FD:
    case MT_FDQ:
    case MT_T: {
      if (type == MT_T && g_cfg.mailer_dir2[0] != '\0') break;  // BSO below
      char mark = type == MT_T ? '`' : '\'';
      addr_format(text, a);
      unsigned long crc = crc_text(text);
      if (task < 0)
        put(out, "%s%08lx.%c*", sd, crc, mark);
      else
        put(out, "%s%08lx.%c%02x", sd, crc, mark, unsigned(task));
      return;
    }
    case MT_IM: {
      uint8_t b[8];
      const uint16_t w[4] = {a.zone, a.net, a.node, a.point};
      for (int i = 0; i < 4; ++i) {
        b[2 * i] = uint8_t(w[i]);
        b[2 * i + 1] = uint8_t(w[i] >> 8);
      }
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", unsigned(util_crc32_update(b, sizeof b, 0xFFFFFFFFu)));
      hex[7] = '\0';
      if (task < 0)
        put(out, "%sX%s.*", sd, hex);
      else
        put(out, "%sX%s.%02x", sd, hex, unsigned(task));
      return;
    }
    case MT_MD: {
      addr_format(text, a);
      unsigned long crc = crc_text(text);
      if (task < 0)
        put(out, "%s%08lx.*", sd, crc);
      else
        put(out, "%s%08lx.%02i\x92", sd, crc, task);
      return;
    }
    case MT_RESCAN_NOW: {
      addr_format(text, a);
      unsigned long crc = crc_text(text);
      put(out, task < 0 ? "%s%lx.*" : "%s%lx.bsy", sd, crc);
      return;
    }
    case MT_BT:
    case MT_BSO_NODOMAIN:
    case MT_ZONEDIR: break;
    default: return;
  }
  // BSO: the node's outbound directory; the task number is not used.
  std::string dir = bso_dir(a, type);
  if (dir.empty()) return;
  if (a.point != 0)
    put(out, "%s%04x%04x.pnt/%08x.bsy", dir.c_str(), a.net, a.node, unsigned(a.point));
  else
    put(out, "%s%04x%04x.bsy", dir.c_str(), a.net, a.node);
}

// ----------------------------------------------------------- semaphores

void mif_scan_sem_create() {
  char name[MIF_NAME_SIZE];
  mif_scan_sem_name(name);
  if (name[0] != '\0') fio_create_empty(name);
}

void mif_scan_sem_remove() {
  char name[MIF_NAME_SIZE];
  mif_scan_sem_name(name);
  if (name[0] != '\0') fio_delete_name(name);
}

int mif_renum_sem_exists() {
  char name[MIF_NAME_SIZE];
  mif_renum_sem_name(name);
  return name[0] != '\0' && fio_exists(name) ? 1 : 0;
}

int mif_file_changed_since(const char* path, time_t t) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return 0;
  time_t now = time(nullptr);
  return (st.st_mtime > t && st.st_mtime < now) || (st.st_ctime > t && st.st_ctime < now) ? 1 : 0;
}

namespace {

constexpr int64_t kNsPerSec = 1000000000;

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * kNsPerSec + t.tv_nsec; }

int64_t clock_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return ns_of(t);
}

// The rescan semaphore as our own last touch left it: that state is no news.
struct SemStamp {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
};
std::mutex g_own_touch_lock;
SemStamp g_own_touch;

SemStamp stamp_of(const struct stat& st) {
  return SemStamp{true, st.st_dev, st.st_ino, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

bool same_stamp(const SemStamp& a, const SemStamp& b) {
  return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino && a.mtime == b.mtime && a.ctime == b.ctime;
}

// Whether the rescan semaphore changed since the last scan began, by
// anyone but our own last touch; a stamp in the future is not yet news.
// Under g_own_touch_lock.
bool rescan_sem_news_locked(const char* name) {
  struct stat st;
  if (::stat(name, &st) != 0) return false;
  SemStamp seen = stamp_of(st);
  // A file system that keeps whole seconds (or two, as FAT) dates a change
  // up to two seconds early, and cannot tell our touch from another one in
  // the same seconds: there a stamp counts from the second before the scan
  // began, and our own touch counts too. A rescan too many, never one too
  // few.
  bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  if (!coarse && same_stamp(seen, g_own_touch)) return false;
  int64_t since = g_rescan_scan_start_ns.load();
  int64_t from = coarse ? (since / kNsPerSec - 1) * kNsPerSec : since;
  int64_t now = clock_ns(CLOCK_REALTIME);
  auto dated = [&](int64_t t) { return t >= from && t <= now; };
  return dated(seen.mtime) || dated(seen.ctime);
}

}  // namespace

void mif_rescan_scan_begins() {
  // The coarse clock is the one files are stamped with: a change made
  // after this reading never carries an earlier time.
  g_rescan_scan_start_ns = clock_ns(CLOCK_REALTIME_COARSE);
}

bool mif_rescan_needed() {
  time_t last = g_last_rescan_time.load();
  if (g_cfg.rescan_interval != 0 && time(nullptr) - last > time_t(g_cfg.rescan_interval)) return true;
  char name[MIF_NAME_SIZE];
  mif_rescan_sem_name(name);
  if (name[0] != '\0') {
    std::lock_guard<std::mutex> lock(g_own_touch_lock);
    if (rescan_sem_news_locked(name)) return true;
  }
  std::string route = g_cfg_dir + "/route.kov";
  if (mif_file_changed_since(route.c_str(), last)) return true;
  std::string dir;
  std::vector<const char*> files;
  switch (mailer_type()) {
    case MT_PX:
      dir = g_cfg.mailer_sem_dir;
      files = {"pxobfat.dat", "pxattach.dat", "pxobmail.dat"};
      break;
    case MT_FIDOQUE: dir = g_cfg.mailer_dir; files = {"fidoque.dat"}; break;
    case MT_FDQ: dir = g_cfg.mailer_dir; files = {"filqueue.fd"}; break;
    case MT_QQUEUE: dir = g_cfg.mailer_dir; files = {"qqueue.dat"}; break;
    default: break;
  }
  for (const char* f : files)
    if (mif_file_changed_since((dir + f).c_str(), last)) return true;
  return false;
}

void mif_rescan_sem_touch() {
  char name[MIF_NAME_SIZE];
  mif_rescan_sem_name(name);
  if (name[0] == '\0') return;
  time_t now = time(nullptr);
  g_last_rescan_time = now;
  std::lock_guard<std::mutex> lock(g_own_touch_lock);
  // A change of someone else's that this touch covers up must still ask
  // for a rescan: then the touch is not taken for our own.
  bool news = rescan_sem_news_locked(name);
  struct stat st;
  if (::stat(name, &st) != 0) fio_create_empty(name);
  // Dated in whole seconds: a change made by anyone afterwards differs
  // from our stamp even within the same tick of the clock.
  fio_set_mtime(name, now);
  g_own_touch = !news && ::stat(name, &st) == 0 ? stamp_of(st) : SemStamp{};
}

void mif_session_enter() {
  os_mutex_lock(&g_session_lock);
  while (g_scan_waiting.load() != 0) {
    os_mutex_unlock(&g_session_lock);
    os_sleep_ms(10, 0);
    os_mutex_lock(&g_session_lock);
  }
  if (sem_dir_set()) {
    char name[MIF_NAME_SIZE];
    mif_insession_sem_name(name, g_cfg.task_number);
    if (name[0] != '\0') {
      if (mailer_type() == MT_T)
        ::mkdir(name, 0770);
      else
        create_stamped(name);
    }
  }
  g_sessions_active.fetch_add(1);
  os_mutex_unlock(&g_session_lock);
}

void mif_session_leave() {
  os_mutex_lock(&g_session_lock);
  // An unbalanced leave must not drive the count below 0: the outbound
  // scan would wait for it forever.
  int now = g_sessions_active.load();
  if (now > 0) g_sessions_active.store(--now);
  if (now == 0 && sem_dir_set()) {
    char name[MIF_NAME_SIZE];
    mif_insession_sem_name(name, g_cfg.task_number);
    if (name[0] != '\0') {
      if (mailer_type() == MT_T)
        ::rmdir(name);
      else
        fio_delete_name(name);
    }
  }
  os_mutex_unlock(&g_session_lock);
}

// ----------------------------------------------------------- busy flags

int mif_busy_create(const FtnAddr& addr) {
  if (!sem_dir_set()) return MIF_BUSY_NONE;
  char name[MIF_NAME_SIZE];
  mif_busy_name(name, addr, g_cfg.task_number);
  if (name[0] == '\0') return MIF_BUSY_NONE;
  int r = create_exclusive(name);
  if (r > 0) return MIF_BUSY_CREATED;
  // Someone else's flag; a flag that cannot be made at all (no such
  // directory) leaves the address unguarded, as a missing semaphore
  // directory does.
  return r == 0 ? MIF_BUSY_TAKEN : MIF_BUSY_NONE;
}

int mif_busy_remove(const FtnAddr& addr) {
  if (!sem_dir_set()) return 0;
  char name[MIF_NAME_SIZE];
  mif_busy_name(name, addr, g_cfg.task_number);
  if (name[0] == '\0') return 0;
  return fio_delete_name(name);
}

int mif_busy_check(const FtnAddr& addr) {
  if (!sem_dir_set()) return 0;
  return sweep_flags(addr);
}

int mif_node_lock(NodeRecord* node) {
  if (node == nullptr || node->akas == nullptr || node->aka_count == 0 || !sem_dir_set()) return 1;
  OsMutex* m = node_mutex(node);
  os_mutex_lock(m);
  if (node->busy_refs != 0) {
    // Saturates rather than wrapping to 0, which would drop the flags
    // while their users still run.
    if (node->busy_refs < UINT8_MAX) ++node->busy_refs;
    os_mutex_unlock(m);
    return 1;
  }
  // Flags a previous holder of this record left behind are ours too.
  remove_owned(node);
  std::vector<std::string> mine;
  for (unsigned i = 0; i < node->aka_count; ++i) {
    const FtnAddr& a = node->akas[i];
    sweep_flags(a);
    char name[MIF_NAME_SIZE];
    mif_busy_name(name, a, g_cfg.task_number);
    if (name[0] != '\0' && create_exclusive(name) > 0) mine.push_back(name);
  }
  os_mutex_lock(&g_owned_lock);
  if (!mine.empty()) g_owned_flags[node] = std::move(mine);
  os_mutex_unlock(&g_owned_lock);
  mif_lock_extra(node);
  node->busy_refs = 1;
  os_mutex_unlock(m);
  return 1;
}

void mif_node_unlock(NodeRecord* node) {
  if (node == nullptr || node->akas == nullptr || node->aka_count == 0 || !sem_dir_set()) return;
  OsMutex* m = node_mutex(node);
  os_mutex_lock(m);
  if (node->busy_refs <= 1) {
    mif_unlock_extra(node);
    remove_owned(node);
    node->busy_refs = 0;
  } else {
    --node->busy_refs;
  }
  os_mutex_unlock(m);
}

int mif_node_lock(int node) {
  NodeRecord* n = node_at(node);
  return n != nullptr ? mif_node_lock(n) : 1;
}

void mif_node_unlock(int node) {
  if (NodeRecord* n = node_at(node)) mif_node_unlock(n);
}

namespace {

// "name.zzz": three hexadecimal digits after the last dot.
bool is_zone_dir_name(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || std::strlen(dot + 1) != 3) return false;
  for (const char* p = dot + 1; *p; ++p)
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

void mif_remove_dead_flags() {
  if (!sem_dir_set()) return;
  remove_dead_in(g_cfg.mailer_sem_dir, nullptr);
  uint8_t type = mailer_type();
  bool bso = type == MT_BT || type == MT_BSO_NODOMAIN || type == MT_ZONEDIR || (type == MT_T && g_cfg.mailer_dir2[0]);
  if (!bso) return;
  std::string base = type == MT_T ? g_cfg.mailer_dir2 : g_cfg.mailer_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) return;
  // The main zone's outbound, the outbounds of the other zones and
  // domains beside it (name.zzz), and type 10's zone directories in it.
  std::vector<std::string> dirs{base + "/"};
  size_t slash = base.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
  FindData fd{};
  for (int r = os_find_first((parent + "*.*").c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd))
    if ((fd.attr & ATTR_DIR) && is_zone_dir_name(fd.name)) dirs.push_back(parent + fd.name + "/");
  os_find_close(&fd);
  if (type == MT_ZONEDIR) {
    for (int r = os_find_first((base + "/zone*").c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd))
      if (fd.attr & ATTR_DIR) dirs.push_back(base + "/" + fd.name + "/");
    os_find_close(&fd);
  }
  for (const std::string& d : dirs) remove_dead_in_outbound(d);
}

void mif_lock_extra(NodeRecord* node) {
  if (mailer_type() == MT_PX) ob_px_flag_set(node);
}

void mif_unlock_extra(NodeRecord* node) {
  switch (mailer_type()) {
    case MT_BT:
    case MT_T:
    case MT_BSO_NODOMAIN:
    case MT_ZONEDIR:
    case MT_BEE: ob_bso_purge_sent_flo(node); break;
    case MT_PX: ob_px_flag_clear(node); break;
    default: break;
  }
}
