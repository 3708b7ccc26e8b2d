// The helpers of the outbound scan (queue files written behind it, the
// read-ahead of the flow lists, one look at a file many lists name): the
// same queue files as the scan makes alone, and a queue directory that
// fills up loses no flow line.
#include "fido/q_behind.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/log.h"
#include "fido/ob_bso.h"
#include "fido/q_add.h"
#include "fido/q_scan.h"
#include "fido/q_store.h"
#include "fido/route.h"
#include "tests/support/scratch.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every .tq of the queue directory by name.
std::map<std::string, std::string> queue_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tq") out[e.path().filename().string()] = slurp(e.path().string());
  return out;
}

// The records of a queue file, as type and payload, in chain order.
std::vector<std::string> chain_of(const std::string& bytes) {
  char tmpl[] = "/tmp/kovqchain.XXXXXX";
  int fd = mkstemp(tmpl);
  std::vector<std::string> out;
  if (fd < 0) return out;
  ::close(fd);
  std::ofstream(tmpl, std::ios::binary) << bytes;
  if (FileHandle* f = fio_open(tmpl, "rbCs")) {
    QueueRecord* head = q_read_chain(f);
    for (QueueRecord* r = head; r; r = r->next)
      out.push_back(std::to_string(q_record_type(*r)) + ":" + std::string(r->payload.begin(), r->payload.end()));
    q_free_chain(head);
    fio_close(f);
  }
  ::unlink(tmpl);
  return out;
}

class QBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    saved_ = g_cfg;
    log_close();
    for (const char* d : {"out", "q", "files", "netmail"}) mkdir(dir.file(d).c_str(), 0777);
    put(g_cfg.mailer_dir, dir.file("out") + "/");
    g_cfg.mailer_dir2[0] = 0;
    g_cfg.mailer_sem_dir[0] = 0;
    put(g_cfg.netmail_dir, dir.file("netmail") + "/");
    put(g_cfg.queue_dir, dir.file("q") + "/");
    put(g_cfg.log_file, dir.file("kov.log"));
    g_cfg.mailer_kind = MAILER_BSO;
    g_cfg.mailer_type = uint8_t(MAILER_BSO << 1);
    g_cfg.log_mask = 0x7F;
    g_cfg.log_echo = false;
    g_cfg.log_max_kb = 0;
    g_cfg.nodes = nullptr;
    g_cfg.node_count = 0;
    g_cfg.domains = nullptr;
    g_cfg.domain_count = 0;
    g_cfg.debug_flags = 0;
    akas_[0] = FtnAddr{0, 2, 5020, 1, 0};
    g_cfg.akas = akas_;
    g_cfg.aka_count = 1;
    g_ob_queue_ops = g_ob_queue_ops_default;
  }
  void TearDown() override {
    q_shutdown();
    log_close();
    g_cfg = saved_;
  }
  static void put(char* field, const std::string& v) { std::snprintf(field, CFG_PATH_SIZE, "%s", v.c_str()); }

  // An outbound of `nodes` nodes: a normal flow list each, and for every
  // third node a crash list too, which lands in the same queue; every list
  // also names one of five files of a file echo, as a tosser sends one
  // file to many links. Node 0's list is long enough to be written out
  // before its hold ends.
  void make_outbound(int nodes) {
    for (int n = 0; n < nodes; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/%04x%04x", 5020, n + 2);
      int lines = n == 0 ? 1500 : 1 + n % 7;
      std::ofstream flo(dir.file("out") + name + ".flo");
      for (int k = 0; k < lines; ++k) {
        std::string f = dir.file("files") + "/n" + std::to_string(n) + "_" + std::to_string(k) + ".dat";
        std::ofstream(f) << "payload " << n << ' ' << k;
        flo << (k % 3 == 0 ? "^" : k % 3 == 1 ? "#" : "") << f << "\n";
      }
      std::string echo = dir.file("files") + "/echo" + std::to_string(n % 5) + ".zip";
      std::ofstream(echo) << "echo file " << n % 5;
      flo << echo << "\n";
      if (n % 3 == 0) {
        std::string f = dir.file("files") + "/crash" + std::to_string(n) + ".pkt";
        std::ofstream(f) << "crash";
        std::ofstream(dir.file("out") + name + ".clo") << "^" << f << "\n";
      }
    }
  }
  // One scan of the outbound, with its helpers or without, as the files
  // it left in the queue directory.
  std::map<std::string, std::string> scan(bool helped) {
    g_cfg.next_queue_number = 1;
    route_load();
    if (helped) {
      q_behind_begin();
      q_add_scan_begin();
      ob_bso_read_ahead_begin();
    }
    ob_bso_scan();
    if (helped) {
      q_behind_end();
      ob_bso_read_ahead_end();
      q_add_scan_end();
    }
    route_free();
    auto files = queue_files(dir.file("q"));
    q_shutdown();
    return files;
  }

  ScratchDir dir{"kovqbehind"};
  GeneralConfig saved_;
  FtnAddr akas_[1];
};

TEST_F(QBehindTest, ScanMakesTheSameQueueFilesWithItsHelpersAsAlone) {
  make_outbound(60);
  std::map<std::string, std::string> plain = scan(false);
  ASSERT_EQ(plain.size(), 60u);
  std::map<std::string, std::string> behind = scan(true);
  EXPECT_EQ(behind, plain);
  EXPECT_EQ(slurp(dir.file("kov.log")).find("11:433]"), std::string::npos);
}

// A queue directory on a small file system: the queues whose files do not
// fit are said, and what is left of them on disk is a chain that ends at
// a whole record, never one that leads into a part; the flow lists stay
// as they were, to be queued by the next scan.
TEST_F(QBehindTest, FullQueueDirectoryLeavesWholeChainsAndTheFlowListsAlone) {
  make_outbound(60);
  std::map<std::string, std::string> plain = scan(false);
  std::string q = dir.file("q");
  if (::mount("tmpfs", q.c_str(), "tmpfs", 0, "size=48k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::map<std::string, std::string> flows;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("out"))) flows[e.path().string()] = slurp(e.path().string());
  std::map<std::string, std::string> behind = scan(true);
  ::umount2(q.c_str(), MNT_DETACH);
  size_t whole = 0;
  for (const auto& [name, bytes] : behind) {
    std::vector<std::string> got = chain_of(bytes), want = chain_of(plain[name]);
    ASSERT_LE(got.size(), want.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << name << " record " << i;
    if (got.size() == want.size()) ++whole;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, plain.size());
  log_close();
  // The text is 11:433, "Cannot open the queue file", with the file name.
  EXPECT_NE(slurp(dir.file("kov.log")).find("11:433] " + q + "/"), std::string::npos);
  for (const auto& [path, bytes] : flows) EXPECT_EQ(slurp(path), bytes) << path;
}

}  // namespace
