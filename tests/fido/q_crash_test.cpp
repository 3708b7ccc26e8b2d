// The send queue after a kill -9: a queueing process is killed at points
// spread over all its writes, and after q_recover the next run queues every
// file exactly once and queue.idx is consistent. Also the leftovers of an
// interrupted index compaction and packing step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/os_find.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

std::vector<std::string> names(const std::string& pattern) {
  std::vector<std::string> v;
  FindData fd{};
  for (int r = os_find_first(pattern.c_str(), 0x27, &fd); r == 0; r = os_find_next(&fd)) v.push_back(fd.name);
  os_find_close(&fd);
  return v;
}

// A queue directory, payload files and two nodes: one plain, one whose
// files are kept in persistent copies (its own .rq and index entries).
struct CrashEnv {
  ScratchDir dir{"kovqc"};
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  std::vector<std::string> plain, kept;
  FtnAddr a{}, b{};

  CrashEnv() {
    g_cfg = GeneralConfig{};
    std::string q = dir.path + "/q";
    ::mkdir(q.c_str(), 0777);
    ::mkdir((dir.path + "/files").c_str(), 0777);
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", q.c_str());
    g_cfg.next_queue_number = 1;
    table = static_cast<NodeRecord*>(std::calloc(2, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(2, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_node_index = index;
    g_attach_dir = nullptr;
    a = addr_parse("2:5020/1");
    b = addr_parse("2:5020/2");
    add_node(a, 1);
    add_node(b, 2);
    for (int i = 0; i < 6; ++i) plain.push_back(payload("p" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) kept.push_back(payload("k" + std::to_string(i)));
  }
  ~CrashEnv() {
    q_shutdown();
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      std::free(table[i].akas);
      std::free(table[i].name);
    }
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    g_cfg = GeneralConfig{};
  }
  void add_node(const FtnAddr& addr, uint32_t id) {
    NodeRecord& n = table[g_cfg.node_count++];
    n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n.akas[0] = addr;
    n.aka_count = 1;
    n.node_id = id;
    n.link_kinds = LINK_FTP;
    n.name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
  }
  std::string payload(const std::string& name) {
    std::string p = dir.path + "/files/" + name;
    std::ofstream(p) << "data of " << name;
    return p;
  }
  std::string qdir() const { return g_cfg.queue_dir; }

  // One run's queueing: flow-file items with their marks, persistent
  // copies, then the end of the cycle with its compaction.
  void queue_all(bool finish) {
    QueueNode* q = nullptr;
    std::string flow = dir.path + "/files/00000001.flo";
    for (size_t i = 0; i < plain.size(); ++i) {
      const void* dest = q ? static_cast<const void*>(q) : &a;
      uint32_t how = q ? Q_ADD_QUEUE : Q_ADD_ADDR;
      QueueNode* got = q_add_files(dest, plain[i].c_str(), nullptr, how | Q_ADD_KEEP_OPEN | Q_ADD_DELETE);
      if (!got) continue;
      q = got;
      q_add_action(q, QA_WRITE, flow.c_str(), uint32_t(i * 20), "~", 1);
    }
    if (q) q_close_held(q);
    for (const std::string& k : kept) q_add_files(&b, k.c_str(), nullptr, Q_ADD_ADDR | Q_ADD_KEEP_COPY);
    if (!finish) return;
    q_end_run();
    q_shutdown_compact();
  }

  // How often each path is queued in the transfer queues (.tq) now.
  std::map<std::string, int> queued() const {
    std::map<std::string, int> count;
    for (const std::string& n : names(qdir() + "*.tq")) {
      FileHandle* f = fio_open((qdir() + n).c_str(), "rbCs");
      if (!f) continue;
      QueueRecord* head = q_read_chain(f);
      fio_close(f);
      for (QueueRecord* r = head; r; r = r->next)
        if (q_record_type(*r) == QR_FILE) ++count[r->file.path];
      q_free_chain(head);
    }
    return count;
  }

  // queue.idx whole, each live entry's .rq there, no number twice.
  void expect_index_consistent(const std::string& when) const {
    std::string idx = qdir() + "queue.idx";
    if (!exists(idx)) return;
    std::vector<uint8_t> b = read_bytes(idx);
    EXPECT_EQ(b.size() % QIDX_RECORD_SIZE, 0u) << when;
    std::set<uint32_t> seen;
    for (size_t off = 0; off + QIDX_RECORD_SIZE <= b.size(); off += QIDX_RECORD_SIZE) {
      QueueIndexRecord e{};
      qidx_decode(b.data() + off, &e);
      if (e.number == 0 || (e.flags & (QI_FINISHED | QI_WAIT_DROPPED))) continue;
      EXPECT_TRUE(seen.insert(e.number).second) << when << ": number " << e.number << " twice";
      EXPECT_TRUE(exists(q_file_path(e.number, "rq"))) << when << ": entry " << e.number << " without its .rq";
    }
  }
};

// The child: counts the write steps and kills itself at the chosen one,
// telling the parent which step that was.
int g_target = 0;
int g_seen = 0;
int g_report_fd = -1;

void crash_hook(const char* step) {
  if (++g_seen != g_target) return;
  ssize_t n = ::write(g_report_fd, step, std::strlen(step));
  (void)n;
  ::raise(SIGKILL);
}

std::string* g_step_log = nullptr;
void count_hook(const char* step) {
  ++g_seen;
  *g_step_log += step;
  *g_step_log += '\n';
}

// Runs the queueing in a child killed at write step `target` (0: list the
// steps, one a line, and end normally). The step name, or the list.
std::string run_child(CrashEnv& env, int target) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_report_fd = fds[1];
    g_target = target;
    g_seen = 0;
    std::string log;
    g_step_log = &log;
    g_q_crash_hook = target ? crash_hook : count_hook;
    env.queue_all(true);
    if (!target) {
      ssize_t w = ::write(fds[1], log.c_str(), log.size());
      (void)w;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (target) {
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "step " << target << " was never reached";
  } else {
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  return out;
}

TEST(QStoreCrash, KillAtTwentyPointsThenRecover) {
  std::vector<std::string> all;
  {
    CrashEnv env;
    std::string list = run_child(env, 0);
    for (size_t p = 0, e; (e = list.find('\n', p)) != std::string::npos; p = e + 1) all.push_back(list.substr(p, e - p));
  }
  const int total = int(all.size());
  ASSERT_GE(total, 20) << "too few write steps to kill at";
  // The first step of each kind and the last one, the rest spread evenly.
  std::set<int> targets;
  std::set<std::string> kinds;
  for (int i = 0; i < total; ++i)
    if (kinds.insert(all[size_t(i)]).second) targets.insert(i + 1);
  targets.insert(total);
  for (int i = 0; targets.size() < 20; ++i) targets.insert(1 + (i * 7919) % total);
  std::set<std::string> steps;
  for (int target : targets) {
    CrashEnv env;
    std::string step = run_child(env, target);
    steps.insert(step);
    std::string when = "killed at step " + std::to_string(target) + " (" + step + ")";
    q_recover();
    EXPECT_TRUE(names(env.qdir() + "*.tq").empty()) << when;
    EXPECT_FALSE(exists(env.qdir() + "queueidx.tmp")) << when;
    env.expect_index_consistent(when + ", recovered");

    // The next run finds every file once.
    env.queue_all(false);
    std::map<std::string, int> got = env.queued();
    for (const std::string& p : env.plain) EXPECT_EQ(got[p], 1) << when << ": " << p;
    for (const std::string& p : env.kept) EXPECT_EQ(got[p], 1) << when << ": " << p;
    EXPECT_EQ(got.size(), env.plain.size() + env.kept.size()) << when;
    q_end_run();
    q_shutdown_compact();
    env.expect_index_consistent(when + ", next run");
    for (const std::string& p : env.plain) EXPECT_TRUE(exists(p)) << when << ": a source went before sending";
  }
  // The kill points cover every kind of write.
  for (const char* s : {"linked", "header", "appended", "index added", "index written", "compact copied",
                        "compact renamed"})
    EXPECT_TRUE(steps.count(s)) << "no kill at " << s;
}

TEST(QStoreRecover, InterruptedCompactionAndPacking) {
  std::vector<uint8_t> entry(QIDX_RECORD_SIZE);
  QueueIndexRecord e{};
  e.number = 5;
  e.flags = QI_KEPT;
  qidx_encode(e, entry.data());
  std::vector<uint8_t> other = entry;
  other[8] = 6;  // another number
  struct Case {
    const char* what;
    bool idx;                    // queue.idx there, holding `entry`
    std::vector<uint8_t> tmp;    // queueidx.tmp
    bool want_idx;
    std::vector<uint8_t> want;   // queue.idx afterwards
  } cases[] = {
      {"index there: the copy goes", true, other, true, entry},
      {"index missing, whole copy", false, other, true, other},
      {"index missing, empty copy", false, {}, true, {}},
      {"index missing, torn copy", false, std::vector<uint8_t>(other.begin(), other.end() - 3), false, {}},
  };
  for (const Case& c : cases) {
    CrashEnv env;
    if (c.idx) write_bytes(env.qdir() + "queue.idx", entry);
    write_bytes(env.qdir() + "queueidx.tmp", c.tmp);
    q_recover();
    EXPECT_FALSE(exists(env.qdir() + "queueidx.tmp")) << c.what;
    EXPECT_EQ(exists(env.qdir() + "queue.idx"), c.want_idx) << c.what;
    if (c.want_idx) {
      EXPECT_EQ(read_bytes(env.qdir() + "queue.idx"), c.want) << c.what;
    }
  }

  // A packing step cut short: its copy goes with the temporary files it
  // lists, like the transfer queue; the sources stay.
  CrashEnv env;
  std::string temp = env.payload("bundle.tmp"), source = env.payload("source.pkt");
  FileHandle* f = fio_open((env.qdir() + "3.ttq").c_str(), "c+bCs");
  ASSERT_NE(f, nullptr);
  QueueRecord last;
  last.self_offset = 0xFFFFFFFFu;
  QueueRecord r;
  r.size_type = q_size_type(QR_FILE, 0);
  r.file.path = temp;
  r.file.flags = QF_TEMPORARY;
  ASSERT_EQ(q_append_encoded(&last, f, r), 0);
  r.file.path = source;
  r.file.flags = QF_DELETE;
  ASSERT_EQ(q_append_encoded(&last, f, r), 0);
  fio_close(f);
  write_bytes(env.qdir() + "3.tq", {});
  q_recover();
  EXPECT_FALSE(exists(env.qdir() + "3.ttq"));
  EXPECT_FALSE(exists(env.qdir() + "3.tq"));
  EXPECT_FALSE(exists(temp));
  EXPECT_TRUE(exists(source));
  EXPECT_EQ(file_size(source), long(std::string("data of source.pkt").size()));
}

}  // namespace
