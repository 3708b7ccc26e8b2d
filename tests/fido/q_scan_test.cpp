// The outbound scan and the mailer-type table.
#include "fido/q_scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/log.h"
#include "fido/mif_sem.h"
#include "fido/ob_bso.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace {

std::vector<std::string> g_added;

QueueNode* record_add(const void*, const char* names, const char*, uint32_t) {
  g_added.push_back(names);
  return nullptr;
}
void no_action(QueueNode*, uint8_t, const char*, uint32_t, const void*, uint32_t) {}
void no_close(QueueNode*) {}
QueueNode* no_request(const char*, const FtnAddr*) { return nullptr; }
int no_arc(const char*) { return 0; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

void set_type(unsigned t) {
  g_cfg.mailer_kind = uint8_t(t);
  g_cfg.mailer_type = uint8_t(t << 1);
}

TEST(QScanTypes, TableSelectsScannersWritersAndState) {
  GeneralConfig saved = g_cfg;
  // type: has scanner, has writer, keeps per-node state, reads the netmail folder.
  struct Row {
    unsigned type;
    bool scan, attach, release, netmail;
  } rows[] = {
      {0, false, false, false, true},  {1, true, true, true, true},     {2, true, true, false, true},
      {3, false, false, false, true},  {4, false, false, false, true},  {5, true, false, true, true},
      {6, true, true, false, true},    {7, false, false, false, true},  {8, false, false, false, true},
      {9, true, true, true, true},     {10, true, true, true, true},    {11, true, true, false, true},
      {12, true, false, false, true},  {13, true, true, true, true},    {14, true, false, false, true},
      {15, true, true, false, true},   {16, true, false, true, true},   {17, true, false, false, false},
      {18, false, false, false, true}, {127, false, false, false, true},
  };
  for (const Row& r : rows) {
    const MailerTypeOps* ops = q_mailer_ops(r.type);
    EXPECT_EQ(ops->scan != nullptr, r.scan) << r.type;
    EXPECT_EQ(ops->attach != nullptr, r.attach) << r.type;
    EXPECT_EQ(ops->release != nullptr, r.release) << r.type;
    EXPECT_EQ(ops->scan_netmail, r.netmail) << r.type;
  }
  set_type(18);
  EXPECT_EQ(q_mailer_type(), MAILER_NONE);
  set_type(9);
  EXPECT_EQ(q_mailer_type(), MAILER_BSO_NODOMAIN);
  g_cfg = saved;
}

class QScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    saved_ = g_cfg;
    log_close();
    for (const char* d : {"out", "queue", "sem", "netmail", "files"}) mkdir(dir.file(d).c_str(), 0777);
    put(g_cfg.mailer_dir, dir.file("out") + "/");
    g_cfg.mailer_dir2[0] = 0;
    put(g_cfg.queue_dir, dir.file("queue") + "/");
    put(g_cfg.mailer_sem_dir, dir.file("sem") + "/");
    put(g_cfg.netmail_dir, dir.file("netmail") + "/");
    put(g_cfg.log_file, dir.file("kov.log"));
    g_cfg.log_mask = 0x7F;
    g_cfg.log_echo = false;
    g_cfg.log_max_kb = 0;
    g_cfg.scan_sem_name[0] = g_cfg.renum_sem_name[0] = g_cfg.rescan_sem_name[0] = 0;
    g_cfg.insession_sem_name[0] = 0;
    g_cfg.nodes = nullptr;
    g_cfg.node_count = 0;
    g_cfg.domains = nullptr;
    g_cfg.domain_count = 0;
    g_cfg.debug_flags = 0;
    g_cfg.idle_level = 0;
    akas_[0] = FtnAddr{0, 2, 5020, 1, 0};
    g_cfg.akas = akas_;
    g_cfg.aka_count = 1;
    g_cfg.cycle_flags = 0;
    g_added.clear();
    g_ob_queue_ops = ObQueueOps{record_add, no_action, no_close, no_request, no_arc};
    set_type(MAILER_BSO);
  }
  void TearDown() override {
    g_ob_queue_ops = g_ob_queue_ops_default;
    g_sessions_active = 0;
    g_q_renum_wait_ticks = 6000;
    g_q_scan_gate_release = nullptr;
    log_close();
    g_cfg = saved_;
  }
  static void put(char* field, const std::string& v) { std::snprintf(field, CFG_PATH_SIZE, "%s", v.c_str()); }
  std::string log_text() {
    log_close();
    return read_file(dir.file("kov.log"));
  }
  void flow(const std::string& dir_path, const std::string& name) {
    std::string f = dir.file("files") + "/" + name;
    std::ofstream(f) << "x";
    std::ofstream(dir_path + "/" + name + ".flo") << "^" << f << "\n";
  }

  ScratchDir dir{"kovqscan"};
  GeneralConfig saved_;
  FtnAddr akas_[1];
};

TEST_F(QScanTest, WaitsForRunningSessionsAndLogsOnce) {
  g_sessions_active = 1;
  auto t0 = std::chrono::steady_clock::now();
  std::thread leaver([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_sessions_active = 0;
  });
  q_rescan_outbound();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  leaver.join();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 5000);
  std::string log = log_text();
  EXPECT_EQ(count_of(log, "[11:567]"), 1u) << log;
  EXPECT_EQ(count_of(log, "[11:236]"), 1u);
  EXPECT_EQ(count_of(log, "[11:237]"), 1u);
  EXPECT_GT(g_last_rescan_time.load(), 0);
}

// The rescan semaphore touched after a scan began asks for another scan,
// also when the touch falls in the same second as that scan's end.
TEST_F(QScanTest, RescanSemaphoreTouchedInTheSecondTheScanEndedIsSeen) {
  g_cfg.rescan_interval = 0;
  std::string sem = dir.file("sem") + "/btrescan.0";
  std::ofstream(sem) << "";
  struct stat st {};
  for (int tries = 0; tries < 5; ++tries) {
    q_rescan_outbound();
    ASSERT_EQ(utimensat(AT_FDCWD, sem.c_str(), nullptr, 0), 0);  // the tosser
    ASSERT_EQ(::stat(sem.c_str(), &st), 0);
    if (st.st_mtime == g_last_rescan_time.load()) break;
  }
  ASSERT_EQ(st.st_mtime, g_last_rescan_time.load()) << "no touch fell in the second the scan ended";
  EXPECT_TRUE(mif_rescan_needed());
  // Seen once more by the scheduler a moment later, not only now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(mif_rescan_needed());
}

TEST_F(QScanTest, RenumberSemaphoreThatStaysDelaysButDoesNotStop) {
  set_type(MAILER_ADDR_CRC);  // a type with a renumber semaphore
  std::ofstream(dir.file("sem") + "/fdrenum.1") << "";
  g_q_renum_wait_ticks = 30;  // 300 ms instead of a minute
  auto t0 = std::chrono::steady_clock::now();
  q_rescan_outbound();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 250);
  std::string log = log_text();
  EXPECT_EQ(count_of(log, "[11:568]"), 1u) << log;
  EXPECT_EQ(count_of(log, "[11:570]"), 1u) << log;
  EXPECT_EQ(count_of(log, "[11:237]"), 1u) << "the scan still ran";
}

TEST_F(QScanTest, EachTypeRunsItsOwnScanner) {
  std::string out = dir.file("out");
  flow(out, "139c0064");
  struct Case {
    unsigned type;
    bool dir1, dir2;
    size_t want;
  } cases[] = {
      {MAILER_BSO, true, false, 1},          {MAILER_BSO_NODOMAIN, true, false, 1},
      {MAILER_BSO_OPTIONAL, true, false, 1}, {MAILER_BSO_OPTIONAL, false, false, 0},
      {MAILER_FILEBOX, false, true, 1},      {MAILER_FILEBOX, true, false, 0},
      {MAILER_NONE, true, true, 0},          {40, true, true, 0},
  };
  for (const Case& c : cases) {
    set_type(c.type);
    if (c.dir1)
      put(g_cfg.mailer_dir, out + "/");
    else
      g_cfg.mailer_dir[0] = 0;
    if (c.dir2)
      put(g_cfg.mailer_dir2, out + "/");
    else
      g_cfg.mailer_dir2[0] = 0;
    g_added.clear();
    q_rescan_outbound();
    EXPECT_EQ(g_added.size(), c.want) << "type " << c.type;
  }
}

TEST_F(QScanTest, GatewayReleaseUnlessKeptByTheCycle) {
  static int released;
  released = 0;
  g_q_scan_gate_release = [] { ++released; };
  q_rescan_outbound();
  EXPECT_EQ(released, 1);
  g_cfg.cycle_flags = 0x08;
  q_rescan_outbound();
  EXPECT_EQ(released, 1);
}

TEST_F(QScanTest, AttachDispatchByType) {
  FtnAddr dest{0, 2, 5020, 100, 0};
  std::string file = dir.file("files") + "/pkt";
  std::string flo = dir.file("out") + "/139c0064.flo";  // the main zone: the outbound itself
  set_type(MAILER_NONE);
  ob_attach_dispatch(file.c_str(), dest);
  set_type(25);
  ob_attach_dispatch(file.c_str(), dest);
  struct stat st;
  EXPECT_NE(stat(flo.c_str(), &st), 0);
  set_type(MAILER_BSO);
  ob_attach_dispatch(file.c_str(), dest);
  EXPECT_EQ(read_file(flo), "^" + file + "\n");
  set_type(MAILER_DOTTED);
  ob_attach_dispatch(file.c_str(), dest);
  EXPECT_EQ(read_file(dir.file("out") + "/N.2.5020.100.0."), "^" + file + "\n");
}

TEST_F(QScanTest, ReleaseFreesTheFlowList) {
  NodeRecord n{};
  n.outbound_items = new ObFlowItem{"/x/a.flo", 3, new ObFlowItem{"/x/b.flo", 4, nullptr}};
  set_type(MAILER_BSO);
  q_scan_release_node(&n);
  EXPECT_EQ(n.outbound_items, nullptr);
  q_scan_release_node(&n);  // nothing left: no harm
  q_scan_release_node(nullptr);
}

}  // namespace
