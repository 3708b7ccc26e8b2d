// The program semaphores: kovbusy.0 (this program, or another one, is busy
// with the outbound) and kovup.%x (one per running instance).
//
// Both are created exclusively, so that of two starts at the same moment
// only one can pass, and a file that another program made is never deleted
// by the process that found it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <mutex>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "prog/cli.h"
#include "core/fio.h"
#include "core/lang.h"
#include "prog/main_run.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "fido/q_store.h"

namespace {

constexpr uint32_t kFiles = 0x27;  // find attributes: files, not directories
// Numbers tried before giving up: far more instances than can ever run.
constexpr unsigned kMaxInstances = 0x1000;

// The busy semaphore's path and whether the file there is ours. main, the
// scheduler and the dialogs use it.
std::mutex g_busy_mutex;
std::string g_busy_path;
bool g_busy_owned = false;

// The instance semaphore; the keep-alive thread re-creates it, the clean-up
// removes it. Under one lock, so that a removed file is never re-created.
std::mutex g_instance_mutex;
std::string g_instance_path;

std::atomic<bool> g_keepalive_started{false};

// A running instance re-dates its semaphore every 60 seconds; one that
// has not been touched for this long was left behind by a killed one.
constexpr time_t kInstanceStaleSecs = 300;

bool any_match(const std::string& pattern) {
  FindData fd{};
  int r = os_find_first(pattern.c_str(), kFiles, &fd);
  os_find_close(&fd);
  return r == 0;
}

// Whether a "kovup.*" file of a live instance exists in sem_dir. Stale ones
// are left where they are: they only no longer count.
bool live_instance(const char* sem_dir) {
  std::string dir = sem_dir;
  time_t now = time(nullptr);
  bool live = false;
  FindData fd{};
  for (int r = os_find_first((dir + "kovup.*").c_str(), kFiles, &fd); r == 0 && !live; r = os_find_next(&fd)) {
    struct stat st;
    if (::stat((dir + fd.name).c_str(), &st) != 0) continue;
    live = now - st.st_mtime < kInstanceStaleSecs;
  }
  os_find_close(&fd);
  return live;
}

}  // namespace

std::string sys_busy_sem_name(const char* sem_dir) { return std::string(sem_dir) + "kovbusy.0"; }

std::string sys_instance_sem_name(const char* sem_dir, unsigned n) {
  char num[16];
  std::snprintf(num, sizeof num, "kovup.%x", n);
  return std::string(sem_dir) + num;
}

int sys_busy_sem_try_create(const char* sem_dir) {
  std::string path = sys_busy_sem_name(sem_dir);
  int result;
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    g_busy_path = path;
    FileHandle* h = fio_open(path.c_str(), "wn");
    if (h != nullptr) {
      fio_close(h);
      g_busy_owned = true;
      result = 1;
    } else {
      result = errno == EEXIST ? 0 : -1;
    }
  }
  sys_signal_paths_update();
  return result;
}

void sys_busy_sem_create() {
  if (sys_busy_sem_try_create(g_cfg.semaphore_dir) != 0) return;
  std::fputs(msg(449).c_str(), stderr);
  std::fflush(stderr);
  g_nodes_dirty = 0;
  std::exit(255);
}

int sys_busy_sem_touch() {
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    // A file we do not hold is made where the configuration says now (the
    // semaphore directory may have changed since the last one).
    if (g_busy_path.empty() || !g_busy_owned) g_busy_path = sys_busy_sem_name(g_cfg.semaphore_dir);
    if (fio_create_empty(g_busy_path.c_str())) g_busy_owned = true;
  }
  sys_signal_paths_update();
  return 1;
}

void sys_busy_sem_remove() {
  {
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    if (!g_busy_owned) return;
    fio_delete_name(g_busy_path.c_str());
    g_busy_owned = false;
  }
  sys_signal_paths_update();
}

bool sys_busy_sem_owned() {
  std::lock_guard<std::mutex> lock(g_busy_mutex);
  return g_busy_owned;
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
    FileHandle* h = fio_open(name.c_str(), "wn");
    if (h != nullptr) {
      fio_close(h);
      *path = name;
      return static_cast<int>(n);
    }
    if (errno != EEXIST) return -1;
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
    if (!g_instance_path.empty()) fio_create_empty(g_instance_path.c_str());
  }
}
