// What the fuzz targets of the other mailers' queue files share: a scratch
// configuration (every directory of the mailer in one memory-backed
// directory, no log), a stand-in queue that takes every name, and the
// checks after each scan: names and request texts bounded by what a record
// can hold, every mark inside the file, and the marks, once run, changing
// bytes in place without growing the file.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "fido/ob_bso.h"
#include "fido/ob_rec.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "fuzz/fuzz_scratch.h"

namespace obfuzz {

inline std::string g_dir;
inline QueueNode g_queue;
inline NodeRecord g_node;
inline std::vector<QueueAction> g_actions;
inline FtnAddr g_akas[1] = {{0, 2, 5020, 1, 0}};

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "queue file fuzz: %s\n", what);
    std::abort();
  }
}

inline QueueNode* take_all(const void*, const char* names, const char* alias, uint32_t flags) {
  check(names != nullptr, "no names");
  check(std::string(names).size() < 1024, "name longer than a record");
  if (alias) check(std::string(alias).size() < 256, "transfer name longer than its field");
  return (flags & 0x200) ? nullptr : &g_queue;
}
inline void keep_action(QueueNode*, uint8_t kind, const char* path, uint32_t offset, const void* data,
                        uint32_t length) {
  QueueAction a;
  a.kind = uint8_t(kind & ~0x10);
  a.name = path;
  a.offset = offset;
  a.length = length;
  if (data) a.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  g_actions.push_back(a);
}
inline void no_close(QueueNode*) {}
inline QueueNode* take_request(const char* text, const FtnAddr*) {
  check(std::string(text).size() <= 1024, "request longer than a record");
  return &g_queue;
}
inline int no_arc(const char*) { return 0; }

// Sets up once; `file` is the queue file's name inside the directory.
inline std::string setup(const char* file) {
  if (g_dir.empty()) {
    char shm[] = "/dev/shm/obq_fuzz.XXXXXX";
    char tmp[] = "/tmp/obq_fuzz.XXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    check(made != nullptr, "mkdtemp");
    g_dir = std::string(made) + "/";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
    for (char* d : {g_cfg.mailer_dir, g_cfg.mailer_dir2, g_cfg.mailer_sem_dir, g_cfg.netmail_dir})
      std::snprintf(d, CFG_PATH_SIZE, "%s", g_dir.c_str());
    // No work directory: an attach's covering netmail is not written.
    std::snprintf(g_cfg.work_dir, CFG_PATH_SIZE, "%snowork/", g_dir.c_str());
    g_cfg.log_file[0] = 0;
    g_cfg.log_mask = 0;
    g_cfg.log_echo = false;
    g_cfg.akas = g_akas;
    g_cfg.aka_count = 1;
    g_cfg.foreign_freqs = true;
    g_cfg.send_crash = true;
    g_ob_lock_wait_ticks = 0;
    g_queue.node = &g_node;
    g_ob_queue_ops = ObQueueOps{take_all, keep_action, no_close, take_request, no_arc};
  }
  return g_dir + file;
}

// Writes the input as the queue file, scans it, runs the marks and checks
// what they did.
inline void run(const char* file, const uint8_t* data, size_t size, void (*scan)()) {
  std::string path = setup(file);
  if (!fuzz_write_file(path, data, size)) return;
  g_actions.clear();
  scan();
  for (const QueueAction& a : g_actions) {
    if (a.kind != QA_WRITE) continue;
    check(a.name == path, "mark on another file");
    check(uint64_t(a.offset) + a.data.size() <= size, "mark outside the file");
  }
  for (const QueueAction& a : g_actions)
    if (a.kind == QA_WRITE) q_run_action(a);
  struct stat st {};
  check(::stat(path.c_str(), &st) == 0 && size_t(st.st_size) == size, "marks changed the file's size");
  ob_takes_forget(path);
}

}  // namespace obfuzz
