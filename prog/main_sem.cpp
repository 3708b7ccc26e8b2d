// The program semaphores: kovbusy.0 (this program, or another one, is busy
// with the outbound) and kovup.%x (one per running instance).
//
// Both are created exclusively, so that of two starts at the same moment
// only one can pass, and a file that another program made is never deleted
// by the process that found it. Ours carry the owner stamp of
// core/live_stamp.h: one that a killed kovaline left behind is removed at
// the next start, with a log line, so that a mailer comes back by itself
// after a crash or a power cut. A file without our stamp (another
// program's, an empty one) is respected as it always was.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "prog/cli.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/live_stamp.h"
#include "core/log.h"
#include "prog/main_run.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "fido/q_store.h"

namespace {

constexpr uint32_t kFiles = 0x27;  // find attributes: files, not directories
// Numbers tried before giving up: far more instances than can ever run.
constexpr unsigned kMaxInstances = 0x1000;

// The busy semaphore's path and whether the file there is ours. main, the
// scheduler and the dialogs use it. Ours is the file we created, known by
// its device and inode: another program may delete it and make its own
// under the same name, and that one is never ours.
std::mutex g_busy_mutex;
std::string g_busy_path;
bool g_busy_owned = false;

// What tells one file from another of the same name: device and inode, and
// the birth time where the file system keeps one (an inode number may be
// given again to a file made after ours was deleted).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool has_btime = false;
  int64_t btime_ns = 0;
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && has_btime == o.has_btime && btime_ns == o.btime_ns;
  }
};
FileId g_busy_id;

// The identity of the file at fd (path empty) or at path; false when it
// cannot be read.
bool file_id(int fd, const char* path, FileId* id) {
  struct statx sx {};
  int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
  if (::statx(fd, path, flags, STATX_INO | STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_INO)) return false;
  id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id->ino = sx.stx_ino;
  id->has_btime = (sx.stx_mask & STATX_BTIME) != 0;
  id->btime_ns = id->has_btime ? int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec : 0;
  return true;
}

// The instance semaphore; the keep-alive thread re-creates it, the clean-up
// removes it. Under one lock, so that a removed file is never re-created.
std::mutex g_instance_mutex;
std::string g_instance_path;

std::atomic<bool> g_keepalive_started{false};

// A running instance re-dates its semaphore every 60 seconds; one without
// our stamp that has not been touched for this long was left behind by a
// killed instance of an earlier version.
constexpr time_t kInstanceStaleSecs = 300;

constexpr uint32_t kMsgDeadRemoved = 810;  // %s, %ld: the file, the dead process

bool any_match(const std::string& pattern) {
  FindData fd{};
  int r = os_find_first(pattern.c_str(), kFiles, &fd);
  os_find_close(&fd);
  return r == 0;
}

// Whether a "kovup.*" file of a live instance exists in sem_dir. Those a
// killed kovaline left are removed; unstamped stale ones are left where
// they are: they only no longer count.
bool live_instance(const char* sem_dir) {
  std::string dir = sem_dir;
  time_t now = time(nullptr);
  std::vector<std::string> found;
  FindData fd{};
  for (int r = os_find_first((dir + "kovup.*").c_str(), kFiles, &fd); r == 0; r = os_find_next(&fd))
    found.push_back(dir + fd.name);
  os_find_close(&fd);
  bool live = false;
  for (const std::string& path : found) {
    if (sys_sem_remove_dead(path)) continue;
    switch (live_stamp_check(path.c_str())) {
      case LIVE_STAMP_ALIVE: live = true; break;
      case LIVE_STAMP_DEAD: break;  // gone by now, or not ours to remove
      case LIVE_STAMP_NONE: {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && now - st.st_mtime < kInstanceStaleSecs) live = true;
        break;
      }
    }
  }
  return live;
}

// Creates the instance semaphore exclusively with our stamp: 1, 0 when it
// exists, -1 when it cannot be made.
int instance_create(const std::string& name) {
  FileHandle* h = fio_open(name.c_str(), "wn");
  if (h == nullptr) return errno == EEXIST ? 0 : -1;
  live_stamp_write(h->fd);
  fio_close(h);
  return 1;
}

}  // namespace

bool sys_sem_remove_dead(const std::string& path) {
  long pid = 0;
  if (!live_stamp_remove_dead(path.c_str(), &pid)) return false;
  log_msg(LOG_SESSION, kMsgDeadRemoved, path.c_str(), pid);
  return true;
}

std::string sys_busy_sem_name(const char* sem_dir) { return std::string(sem_dir) + "kovbusy.0"; }

std::string sys_instance_sem_name(const char* sem_dir, unsigned n) {
  char num[16];
  std::snprintf(num, sizeof num, "kovup.%x", n);
  return std::string(sem_dir) + num;
}

namespace {

// Creates path exclusively; when it is made it is ours. 1 created, 0 it
// exists (it is left alone), -1 it could not be created. Under the lock.
int busy_create_locked(const std::string& path) {
  FileHandle* h = fio_open(path.c_str(), "wn");
  if (h == nullptr) return errno == EEXIST ? 0 : -1;
  FileId id;
  bool known = file_id(h->fd, "", &id) && live_stamp_write(h->fd);
  fio_close(h);
  if (!known) {
    // A file we cannot tell from another program's later one is not kept.
    fio_delete_name(path.c_str());
    return -1;
  }
  g_busy_path = path;
  g_busy_id = id;
  g_busy_owned = true;
  return 1;
}

// Whether the file at our path is still the one we created; forgets it
// when not. Under the lock.
bool busy_still_ours_locked() {
  if (!g_busy_owned) return false;
  FileId id;
  if (file_id(AT_FDCWD, g_busy_path.c_str(), &id) && id == g_busy_id) return true;
  g_busy_owned = false;
  return false;
}

}  // namespace

int sys_busy_sem_try_create(const char* sem_dir) {
  int result;
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    result = busy_create_locked(sys_busy_sem_name(sem_dir));
  }
  sys_signal_paths_update();
  return result;
}

void sys_busy_sem_create() {
  int made = sys_busy_sem_try_create(g_cfg.semaphore_dir);
  if (made == 0 && sys_sem_remove_dead(sys_busy_sem_name(g_cfg.semaphore_dir)))
    made = sys_busy_sem_try_create(g_cfg.semaphore_dir);
  if (made != 0) return;
  std::fputs(msg(449).c_str(), stderr);
  std::fflush(stderr);
  g_nodes_dirty = 0;
  std::exit(255);
}

int sys_busy_sem_touch() {
  int result;
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    if (busy_still_ours_locked()) {
      // Ours already: only re-dated, the file stays the same.
      ::utimensat(AT_FDCWD, g_busy_path.c_str(), nullptr, 0);
      result = 1;
    } else {
      // Made where the configuration says now (the semaphore directory may
      // have changed since the last one), and only when no other program
      // holds it: one that appeared since the idle check is its own.
      result = busy_create_locked(sys_busy_sem_name(g_cfg.semaphore_dir));
    }
  }
  sys_signal_paths_update();
  return result;
}

void sys_busy_sem_remove() {
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    if (!g_busy_owned) return;
    if (busy_still_ours_locked()) fio_delete_name(g_busy_path.c_str());
    g_busy_owned = false;
  }
  sys_signal_paths_update();
}

bool sys_busy_sem_foreign() {
  std::string path = sys_busy_sem_name(g_cfg.semaphore_dir);
  if (!fio_exists_name(path.c_str()) || sys_busy_sem_owned()) return false;
  // One a killed kovaline left is no reason to wait.
  return !sys_sem_remove_dead(path);
}

bool sys_busy_sem_owned() {
  bool was, ours;
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    was = g_busy_owned;
    ours = busy_still_ours_locked();
  }
  // The signal handler must not unlink a file that is no longer ours.
  if (was != ours) sys_signal_paths_update();
  return ours;
}

// Used by the signal code to prepare the handler's paths.
void sys_sem_paths(std::string* busy, std::string* instance) {
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    *busy = g_busy_owned ? g_busy_path : std::string();
  }
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  *instance = g_instance_path;
}

InstanceStart sys_instance_sem_decide(const char* sem_dir, const char* queue_dir, bool resident) {
  if (live_instance(sem_dir)) return resident ? INST_REFUSE : INST_PLAIN;
  // Transfer queues, a packing step or an index compaction that a crash
  // interrupted.
  std::string q = queue_dir;
  bool left = any_match(q + "*.tq") || any_match(q + "*.ttq") || any_match(q + "queueidx.tmp");
  return left ? INST_RECOVER : INST_PLAIN;
}

int sys_instance_sem_alloc(const char* sem_dir, std::string* path) {
  for (unsigned n = 0; n < kMaxInstances; ++n) {
    std::string name = sys_instance_sem_name(sem_dir, n);
    int made = instance_create(name);
    if (made > 0) {
      *path = name;
      return static_cast<int>(n);
    }
    if (made < 0) return -1;
  }
  return -1;
}

void sys_instance_sem_create() {
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    if (!g_instance_path.empty()) return;
  }
  switch (sys_instance_sem_decide(g_cfg.semaphore_dir, g_cfg.queue_dir, g_resident != 0)) {
    case INST_RECOVER:
      // Before our own semaphore exists: no other instance may be using the
      // queue files that are being recovered.
      q_recover();
      break;
    case INST_REFUSE:
      std::fputs(msg(546).c_str(), stderr);
      std::fflush(stderr);
      g_nodes_dirty = 0;
      std::exit(255);
    case INST_PLAIN:
      break;
  }
  std::string path;
  if (sys_instance_sem_alloc(g_cfg.semaphore_dir, &path) < 0) return;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    g_instance_path = path;
  }
  sys_signal_paths_update();
}

std::string sys_instance_sem_path() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  return g_instance_path;
}

void sys_instance_sem_remove() {
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    if (g_instance_path.empty()) return;
    fio_delete_name(g_instance_path.c_str());
    g_instance_path.clear();
  }
  sys_signal_paths_update();
}

void* sys_instance_keepalive_thread(void* unused) {
  (void)unused;
  if (g_keepalive_started.exchange(true)) return nullptr;
  time_t reference = time(nullptr);
  for (;;) {
    os_sleep_ms(2000, 0);
    time_t now = time(nullptr);
    if (now - reference <= 60) continue;
    reference += 60;
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    if (g_instance_path.empty()) continue;
    // Re-dated in place: re-creating it would drop its stamp. One that
    // someone removed is made again.
    if (::utimensat(AT_FDCWD, g_instance_path.c_str(), nullptr, 0) != 0 && errno == ENOENT)
      instance_create(g_instance_path);
  }
}
