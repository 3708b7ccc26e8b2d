// A stand-in for the send queue under the outbound scanners: every call a
// scanner makes (files queued, post-send actions, held queues closed, file
// requests) is recorded; names of files that exist are "queued" to one
// fake queue per address. Installed through g_ob_queue_ops.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_nodes.h"
#include "fido/ob_bso.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"

namespace obfake {

// names and flags stay exactly as the scanner passed them. queued is true only when the call was
// not count-only and the file existed at that moment.
struct AddCall {
  FtnAddr addr;
  std::string names;
  std::string alias;
  uint32_t flags;
  bool by_queue;
  bool queued;
};
struct ActionCall {
  FtnAddr addr;
  uint8_t kind;
  std::string path;
  uint32_t offset;
  std::string data;
};
struct RequestCall {
  FtnAddr addr;
  std::string text;
};

// queue_for fills queues, nodes and addr_of together, so each queue handed out has a record and a
// way back to its address. The maps own the objects, so raw pointers to them stay valid as long as
// the Recorder lives.
struct Recorder {
  std::vector<AddCall> adds;
  std::vector<ActionCall> actions;
  std::vector<RequestCall> requests;
  int closes = 0;
  // Set to false, requests are still recorded but fake_request returns null.
  bool requests_answer = true;
  std::map<std::string, std::unique_ptr<QueueNode>> queues;
  std::map<std::string, std::unique_ptr<NodeRecord>> nodes;
  std::map<const QueueNode*, FtnAddr> addr_of;

  // Domain 0, zone 2, net 5020, node 1, point 0 gives "0:2:5020/1.0". Five 32-bit numbers and
  // their separators need at most 55 bytes with the terminator.
  static std::string key(const FtnAddr& a) {
    char b[64];
    std::snprintf(b, sizeof b, "%u:%u:%u/%u.%u", a.domain, a.zone, a.net, a.node, a.point);
    return b;
  }
  QueueNode* queue_for(const FtnAddr& a) {
    // A null slot marks an address seen for the first time; later calls return the same queue.
    auto& q = queues[key(a)];
    if (!q) {
      q = std::make_unique<QueueNode>();
      auto& n = nodes[key(a)];
      n = std::make_unique<NodeRecord>();
      q->node = n.get();
      // The action callback gets only a queue pointer, so this reverse map is how it finds the
      // address.
      addr_of[q.get()] = a;
    }
    return q.get();
  }
  // Creates the queue when needed, so a test can prepare the record before a scan.
  NodeRecord* node_for(const FtnAddr& a) { return queue_for(a)->node; }
  // The files queued (not counted only), in order.
  std::vector<std::string> queued() const {
    std::vector<std::string> v;
    for (const AddCall& c : adds)
      if (c.queued) v.push_back(c.names);
    return v;
  }
  // Runs the recorded post-send actions as the session would after every
  // item was sent.
  void run_actions() const {
    for (const ActionCall& c : actions) {
      QueueAction a;
      // The recorded kind keeps the QA_CLOSE_HELD bit; only the copy given to q_run_action loses
      // it.
      a.kind = uint8_t(c.kind & ~QA_CLOSE_HELD);
      a.offset = c.offset;
      a.length = uint32_t(c.data.size());
      a.name = c.path;
      a.data.assign(c.data.begin(), c.data.end());
      q_run_action(a);
    }
  }
};

// The fakes use this without a null check, so they may run only while an Install is alive.
inline Recorder* g_rec = nullptr;

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline QueueNode* fake_add(const void* dest, const char* names, const char* alias, uint32_t flags) {
  AddCall c{};
  c.by_queue = (flags & Q_ADD_QUEUE) != 0;
  // Q_ADD_QUEUE decides what dest points to. at() throws for a queue that queue_for did not
  // create.
  c.addr = c.by_queue ? g_rec->addr_of.at(static_cast<const QueueNode*>(dest)) : *static_cast<const FtnAddr*>(dest);
  c.names = names;
  c.alias = alias ? alias : "";
  c.flags = flags;
  std::string full = names;
  // Only a name without a slash gets the directory, by plain concatenation, so g_attach_dir must
  // bring its own trailing slash.
  if (full.find('/') == std::string::npos && g_attach_dir && *g_attach_dir) full = std::string(g_attach_dir) + full;
  c.queued = !(flags & Q_ADD_COUNT_ONLY) && file_exists(full);
  g_rec->adds.push_back(c);
  return c.queued ? g_rec->queue_for(c.addr) : nullptr;
}
inline void fake_action(QueueNode* q, uint8_t kind, const char* path, uint32_t offset, const void* data,
                        uint32_t length) {
  // Null data is stored as an empty string whatever the length; otherwise exactly length bytes are
  // copied, zero bytes included.
  g_rec->actions.push_back({g_rec->addr_of.at(q), kind, path, offset,
                            data ? std::string(static_cast<const char*>(data), length) : std::string()});
}
inline void fake_close(QueueNode*) { ++g_rec->closes; }
inline QueueNode* fake_request(const char* text, const FtnAddr* dest) {
  g_rec->requests.push_back({*dest, text});
  return g_rec->requests_answer ? g_rec->queue_for(*dest) : nullptr;
}
inline int fake_arc(const char*) { return 0; }

// Installs a recorder for the scope (the previous one comes back after).
struct Install {
  Recorder rec;
  // The member initializers save the old recorder and operations before the constructor body
  // replaces them. Nested installs must therefore end in reverse order.
  Recorder* prev_rec = g_rec;
  ObQueueOps prev_ops = g_ob_queue_ops;
  Install() {
    g_rec = &rec;
    g_ob_queue_ops = ObQueueOps{fake_add, fake_action, fake_close, fake_request, fake_arc};
  }
  ~Install() {
    g_ob_queue_ops = prev_ops;
    g_rec = prev_rec;
  }
  // g_rec points into this object, so a copy would restore the globals a second time.
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;
};

inline bool same(const FtnAddr& a, const FtnAddr& b) {
  return a.domain == b.domain && a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

}  // namespace obfake

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/cfg_general.h"
#include "core/log.h"
#include "fido/ob_rec.h"
#include "tests/support/scratch.h"

namespace obfake {

inline void put_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}
inline std::string get_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Advances one character per hit, so overlapping matches count: "aa" occurs twice in "aaa".
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The configuration the queue-file scanners read, in a scratch directory:
// out/ (mailer_dir), out2/ (mailer_dir2), sem/ (mailer_sem_dir),
// netmail/, work/, queue/ and files/ for the files to send; the log in
// kov.log; the fake queue installed; lock waits of 300 ms.
class QueueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Taken before the first change, since TearDown puts back the whole structure from it.
    saved_ = g_cfg;
    log_close();
    for (const char* d : {"out", "out2", "sem", "netmail", "work", "queue", "files"})
      ::mkdir(dir.file(d).c_str(), 0777);
    put(g_cfg.mailer_dir, dir.file("out") + "/");
    put(g_cfg.mailer_dir2, dir.file("out2") + "/");
    put(g_cfg.mailer_sem_dir, dir.file("sem") + "/");
    put(g_cfg.netmail_dir, dir.file("netmail") + "/");
    put(g_cfg.work_dir, dir.file("work") + "/");
    put(g_cfg.queue_dir, dir.file("queue") + "/");
    put(g_cfg.log_file, dir.file("kov.log"));
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "%s", "Local Sysop");
    g_cfg.log_mask = 0x7F;
    g_cfg.log_echo = false;
    g_cfg.log_max_kb = 0;
    g_cfg.mailer_options = 0;
    g_cfg.task_number = 3;
    g_cfg.debug_flags = 0;
    g_cfg.idle_level = 0;
    g_cfg.domains = nullptr;
    g_cfg.domain_count = 0;
    g_cfg.drive_map = nullptr;
    g_cfg.drive_map_count = 0;
    // g_cfg.akas points into the fixture itself, so g_cfg must be restored before the fixture is
    // destroyed.
    akas_[0] = FtnAddr{0, 2, 5020, 1, 0};
    g_cfg.akas = akas_;
    g_cfg.aka_count = 1;
    g_cfg.send_crash = true;
    g_cfg.crash_now = false;
    g_cfg.send_hold = false;
    g_cfg.foreign_freqs = true;
    // 30 ticks for 300 ms makes a tick 10 ms; the 6000 set in TearDown are 60 seconds.
    g_ob_lock_wait_ticks = 30;
    fake_ = std::make_unique<Install>();
  }
  void TearDown() override {
    // Puts the previous queue operations back first; rec() must not be used after this.
    fake_.reset();
    g_ob_lock_wait_ticks = 6000;
    log_close();
    g_cfg = saved_;
  }
  // field must be an array of at least CFG_PATH_SIZE bytes; a longer path is cut to fit.
  static void put(char* field, const std::string& v) { std::snprintf(field, CFG_PATH_SIZE, "%s", v.c_str()); }
  Recorder& rec() { return fake_->rec; }
  std::string log_text() {
    log_close();
    return get_file(dir.file("kov.log"));
  }
  // A file to send in files/.
  std::string payload(const std::string& name) {
    std::string p = dir.file("files") + "/" + name;
    // The content follows from the name: "a.zip" holds "data of a.zip", 13 bytes.
    put_file(p, "data of " + name);
    return p;
  }

  // Declared first and so destroyed last, after the fake queue is gone.
  ScratchDir dir{"kovobq"};
  GeneralConfig saved_;
  FtnAddr akas_[1];
  std::unique_ptr<Install> fake_;
};

}  // namespace obfake
