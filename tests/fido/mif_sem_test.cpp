// Mailer co-operation: semaphore names, sessions, busy flags and node locks,
// and busy flags shared with a real binkd.
#include "fido/mif_sem.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/live_stamp.h"
#include "core/sys_state.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void touch(const std::string& p) { std::ofstream(p).put('\0'); }
using kovtest::read_file;
using kovtest::write_file;

void set_mtime(const std::string& p, time_t t) {
  struct utimbuf u{t, t};
  ::utime(p.c_str(), &u);
}

// g_cfg as the tests need it, restored afterwards.
class MifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_cfg;
    saved_dir_ = g_cfg_dir;
    ASSERT_TRUE(dir_.ok());
    sem_ = dir_.path + "/sem/";
    out_ = dir_.path + "/out";
    ::mkdir(sem_.c_str(), 0777);
    ::mkdir(out_.c_str(), 0777);
    std::memset(g_cfg.scan_sem_name, 0, sizeof g_cfg.scan_sem_name);
    std::memset(g_cfg.renum_sem_name, 0, sizeof g_cfg.renum_sem_name);
    std::memset(g_cfg.rescan_sem_name, 0, sizeof g_cfg.rescan_sem_name);
    std::memset(g_cfg.insession_sem_name, 0, sizeof g_cfg.insession_sem_name);
    set(g_cfg.mailer_sem_dir, sem_);
    set(g_cfg.mailer_dir, out_ + "/");
    g_cfg.mailer_dir2[0] = '\0';
    g_cfg.task_number = 3;
    g_cfg.rescan_interval = 0;
    main_aka_ = FtnAddr{0, 2, 5020, 200, 0};
    g_cfg.akas = &main_aka_;
    g_cfg.aka_count = 1;
    domains_[0] = DomainEntry{2, "fidonet"};
    domains_[1] = DomainEntry{3, "othernet"};
    g_cfg.domains = domains_;
    g_cfg.domain_count = 0;
    g_cfg.nodes = nullptr;
    g_cfg.node_count = 0;
    g_cfg_dir = dir_.path;
    g_sessions_active = 0;
    g_mif_clock_skew = 0;
    g_last_rescan_time = 0;
    g_rescan_scan_start_ns = 0;
  }
  void TearDown() override {
    g_cfg = saved_;
    g_cfg_dir = saved_dir_;
    g_mif_clock_skew = 0;
    g_sessions_active = 0;
  }
  static void set(char* field, const std::string& v) {
    std::memset(field, 0, CFG_PATH_SIZE);
    std::memcpy(field, v.c_str(), std::min(v.size(), CFG_PATH_SIZE - 1));
  }
  static std::string busy(const FtnAddr& a, int task) {
    char b[MIF_NAME_SIZE];
    mif_busy_name(b, a, task);
    return b;
  }
  // A node record with its own mutex, as the node table gives them.
  void make_node(NodeRecord* n, FtnAddr* akas, uint8_t count) {
    std::memset(n, 0, sizeof *n);
    n->akas = akas;
    n->aka_count = count;
    n->lock = &node_lock_;
  }

  GeneralConfig saved_{};
  std::string saved_dir_;
  ScratchDir dir_{"kovmif"};
  std::string sem_, out_;
  FtnAddr main_aka_{};
  DomainEntry domains_[2]{};
  OsMutex node_lock_ = PTHREAD_MUTEX_INITIALIZER;
};

// ------------------------------------------------------------ names

TEST_F(MifTest, BuiltInNamesByType) {
  struct Case {
    uint8_t type;
    const char* scan;
    const char* renum;
    const char* rescan;
    const char* insess;
  };
  const Case cases[] = {
      {0, "fdscan.3", "fdrenum.*", "fdrescan.now", "fdinsess.3"},
      {14, "fdscan.3", "fdrenum.*", "fdrescan.now", "fdinsess.3"},
      {4, "mdscan.3", "mdrenum.*", "mdrescan.now", "mdinsess.3"},
      {1, "", "", "btrescan.0", "task.3"},
      {2, "", "", "dbridge.rsn", ""},
      {3, "", "", "imrescan.now", "iminsess.3"},
      {5, "", "", "", "T-$$-3"},
      {8, "", "", "rescan.now", ""},
      {16, "", "", "rescan.bee", ""},
      {7, "", "", "", ""},
      {6, "", "", "", ""},
      {9, "", "", "", ""},
      {10, "", "", "", ""},
      {11, "", "", "", ""},
      {12, "", "", "", ""},
      {13, "", "", "", ""},
      {15, "", "", "", ""},
      {17, "", "", "", ""},
      {40, "", "", "", ""},
  };
  auto full = [&](const char* n) { return n[0] != '\0' ? sem_ + n : std::string(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    g_cfg.mailer_kind = c.type;
    char b[MIF_NAME_SIZE];
    mif_scan_sem_name(b);
    EXPECT_EQ(b, full(c.scan));
    mif_renum_sem_name(b);
    EXPECT_EQ(b, full(c.renum));
    mif_rescan_sem_name(b);
    EXPECT_EQ(b, full(c.rescan));
    mif_insession_sem_name(b, 3);
    EXPECT_EQ(b, full(c.insess));
  }
}

TEST_F(MifTest, ConfiguredNames) {
  g_cfg.mailer_kind = 0;
  char b[MIF_NAME_SIZE];
  std::strcpy(g_cfg.scan_sem_name, "busy#.sem");
  mif_scan_sem_name(b);
  EXPECT_EQ(b, sem_ + "busy3.sem");
  std::strcpy(g_cfg.scan_sem_name, "a%b#%");
  mif_scan_sem_name(b);
  EXPECT_EQ(b, sem_ + "a%b3%");
  // Two '#' give the number twice, not a read of a missing argument.
  std::strcpy(g_cfg.scan_sem_name, "s#x#");
  mif_scan_sem_name(b);
  EXPECT_EQ(b, sem_ + "s3x3");
  std::strcpy(g_cfg.insession_sem_name, "in#.%");
  mif_insession_sem_name(b, 12);
  EXPECT_EQ(b, sem_ + "in12.%");
  // Rescan and renumber names are used as written.
  std::strcpy(g_cfg.rescan_sem_name, "re#scan");
  mif_rescan_sem_name(b);
  EXPECT_EQ(b, sem_ + "re#scan");
  std::string abs = dir_.path + "/elsewhere/renum.*";
  set(g_cfg.renum_sem_name, abs);
  mif_renum_sem_name(b);
  EXPECT_EQ(b, abs);

  mif_expand_template("x#%y", b, "%s");
  EXPECT_STREQ(b, "x%s%%y");
}

TEST_F(MifTest, EmptySemDirMeansNoSemaphoresButCountsSessions) {
  g_cfg.mailer_sem_dir[0] = '\0';
  const FtnAddr a{0, 2, 5020, 100, 0};
  for (uint8_t type : {0, 1, 3, 4, 5, 8, 9, 10, 14, 16}) {
    SCOPED_TRACE(int(type));
    g_cfg.mailer_kind = type;
    char b[MIF_NAME_SIZE];
    mif_scan_sem_name(b);
    EXPECT_STREQ(b, "");
    mif_renum_sem_name(b);
    EXPECT_STREQ(b, "");
    mif_rescan_sem_name(b);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(busy(a, 3), "");
    EXPECT_EQ(mif_busy_create(a), MIF_BUSY_NONE);
    EXPECT_EQ(mif_busy_check(a), 0);
    EXPECT_EQ(mif_renum_sem_exists(), 0);
  }
  g_cfg.mailer_kind = 0;
  mif_session_enter();
  EXPECT_EQ(g_sessions_active.load(), 1);
  mif_session_leave();
  EXPECT_EQ(g_sessions_active.load(), 0);
  // Leaving more often than entering does not go below 0.
  mif_session_leave();
  EXPECT_EQ(g_sessions_active.load(), 0);
}

TEST_F(MifTest, BusyNamesByType) {
  const FtnAddr node{0, 2, 5020, 100, 0};
  const FtnAddr point{0, 2, 999, 1, 5};
  struct Case {
    uint8_t type;
    FtnAddr a;
    int task;
    std::string want;
  };
  const Case cases[] = {
      {0, node, 3, sem_ + "62d65f3b.'03"},
      {14, node, -1, sem_ + "62d65f3b.'*"},
      {5, point, 0x1f, sem_ + "3fcfdd63.`1f"},
      {3, point, 3, sem_ + "X51d2e52.03"},
      {3, point, -1, sem_ + "X51d2e52.*"},
      {4, node, 7, sem_ + "62d65f3b.07\x92"},
      {4, node, -1, sem_ + "62d65f3b.*"},
      {8, node, 3, sem_ + "62d65f3b.bsy"},
      {8, node, -1, sem_ + "62d65f3b.*"},
      {1, node, 3, out_ + "/139c0064.bsy"},
      {1, point, -1, out_ + "/03e70001.pnt/00000005.bsy"},
      {9, FtnAddr{0, 3, 1, 2, 0}, 3, out_ + ".003/00010002.bsy"},
      {10, node, 3, out_ + "/zone2/139c0064.bsy"},
      {2, node, 3, ""},
      {13, node, 3, ""},
      // Points: the point directory inside the node's outbound directory.
      {1, FtnAddr{0, 2, 999, 1, 5}, 3, out_ + "/03e70001.pnt/00000005.bsy"},
      {9, FtnAddr{0, 3, 1, 2, 7}, -1, out_ + ".003/00010002.pnt/00000007.bsy"},
      {10, FtnAddr{0, 2, 5020, 100, 0x1234}, 3, out_ + "/zone2/139c0064.pnt/00001234.bsy"},
      {0, point, 3, sem_ + "3fcfdd63.'03"},
      {8, point, 3, sem_ + "3fcfdd63.bsy"},
      // Types without busy flags.
      {6, node, 3, ""},
      {7, node, 3, ""},
      {11, node, 3, ""},
      {12, node, 3, ""},
      {15, node, 3, ""},
      {16, node, 3, ""},
      {17, node, 3, ""},
      {40, node, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    g_cfg.mailer_kind = c.type;
    EXPECT_EQ(busy(c.a, c.task), c.want);
  }
  // Type 5 goes BSO when its second directory is set.
  g_cfg.mailer_kind = 5;
  set(g_cfg.mailer_dir2, dir_.path + "/bso/");
  EXPECT_EQ(busy(node, 3), dir_.path + "/bso/139c0064.bsy");
  EXPECT_EQ(busy(point, 3), dir_.path + "/bso/03e70001.pnt/00000005.bsy");
}

// A '%' in a directory is a character like any other, never a conversion.
TEST_F(MifTest, PercentInDirectoriesIsKept) {
  std::string sem = dir_.path + "/s%s%n%d/", out = dir_.path + "/o%s%n";
  set(g_cfg.mailer_sem_dir, sem);
  set(g_cfg.mailer_dir, out + "/");
  const FtnAddr node{0, 2, 5020, 100, 0};
  const FtnAddr point{0, 2, 999, 1, 5};
  struct Case {
    uint8_t type;
    FtnAddr a;
    std::string want;
  } cases[] = {
      {0, node, sem + "62d65f3b.'03"},
      {3, point, sem + "X51d2e52.03"},
      {4, node, sem + "62d65f3b.03\x92"},
      {8, node, sem + "62d65f3b.bsy"},
      {1, point, out + "/03e70001.pnt/00000005.bsy"},
      {10, node, out + "/zone2/139c0064.bsy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    g_cfg.mailer_kind = c.type;
    EXPECT_EQ(busy(c.a, 3), c.want);
  }
  char b[MIF_NAME_SIZE];
  g_cfg.mailer_kind = 0;
  mif_scan_sem_name(b);
  EXPECT_EQ(b, sem + "fdscan.3");
  mif_insession_sem_name(b, 3);
  EXPECT_EQ(b, sem + "fdinsess.3");
  g_cfg.mailer_kind = 16;
  mif_rescan_sem_name(b);
  EXPECT_EQ(b, sem + "rescan.bee");
  // Configured names: '%' stays single, '#' is the task.
  std::strcpy(g_cfg.scan_sem_name, "%d#%s");
  mif_scan_sem_name(b);
  EXPECT_EQ(b, sem + "%d3%s");
  std::strcpy(g_cfg.insession_sem_name, "%#%%");
  mif_insession_sem_name(b, 4);
  EXPECT_EQ(b, sem + "%4%%");
  std::strcpy(g_cfg.renum_sem_name, "r%s.*");
  mif_renum_sem_name(b);
  EXPECT_EQ(b, sem + "r%s.*");
}

TEST_F(MifTest, BsoOtherZoneDirectories) {
  g_cfg.mailer_kind = 1;
  g_cfg.domain_count = 2;
  const FtnAddr z3{0, 3, 1, 2, 0};
  // No zone directory at all: no flag.
  EXPECT_EQ(busy(z3, 3), "");
  // Some directory for that zone found by pattern.
  ::mkdir((dir_.path + "/any.003").c_str(), 0777);
  EXPECT_EQ(busy(z3, 3), dir_.path + "/any.003/00010002.bsy");
  // The outbound's own zone directory comes first.
  ::mkdir((out_ + ".003").c_str(), 0777);
  EXPECT_EQ(busy(z3, 3), out_ + ".003/00010002.bsy");
  // With a domain: the domain's directory beside the outbound.
  FtnAddr z3d = z3;
  z3d.domain = 2;
  ::mkdir((dir_.path + "/othernet.003").c_str(), 0777);
  EXPECT_EQ(busy(z3d, 3), dir_.path + "/othernet.003/00010002.bsy");
}

// ------------------------------------------------------- semaphores

TEST_F(MifTest, OverlappingSessionsKeepTheInSessionFile) {
  g_cfg.mailer_kind = 0;
  std::string f = sem_ + "fdinsess.3";
  mif_session_enter();
  EXPECT_TRUE(exists(f));
  ::unlink(f.c_str());
  mif_session_enter();  // made again by every enter
  EXPECT_TRUE(exists(f));
  mif_session_leave();
  EXPECT_TRUE(exists(f));
  mif_session_leave();
  EXPECT_FALSE(exists(f));
  EXPECT_EQ(g_sessions_active.load(), 0);

  g_cfg.mailer_kind = 5;  // a directory
  std::string d = sem_ + "T-$$-3";
  mif_session_enter();
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  mif_session_leave();
  EXPECT_FALSE(exists(d));
}

TEST_F(MifTest, ScanRenumAndRescanSemaphores) {
  g_cfg.mailer_kind = 0;
  mif_scan_sem_create();
  EXPECT_TRUE(exists(sem_ + "fdscan.3"));
  mif_scan_sem_remove();
  EXPECT_FALSE(exists(sem_ + "fdscan.3"));

  EXPECT_EQ(mif_renum_sem_exists(), 0);
  touch(sem_ + "fdrenum.7");
  EXPECT_EQ(mif_renum_sem_exists(), 1);

  time_t before = time(nullptr);
  mif_rescan_sem_touch();
  std::string r = sem_ + "fdrescan.now";
  struct stat st;
  ASSERT_EQ(::stat(r.c_str(), &st), 0);
  EXPECT_GE(g_last_rescan_time.load(), before);
  // An existing semaphore gets the time stamp of the touch.
  set_mtime(r, before - 1000);
  mif_rescan_sem_touch();
  ASSERT_EQ(::stat(r.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, g_last_rescan_time.load());
}

TEST_F(MifTest, RescanNeeded) {
  g_cfg.mailer_kind = 14;
  time_t now = time(nullptr);
  // Nothing changed after the last rescan (which lies in the future here,
  // so that no change can fall between it and now).
  g_last_rescan_time = now + 100;
  g_rescan_scan_start_ns = int64_t(now + 100) * 1000000000;
  touch(sem_ + "fdrescan.now");
  touch(out_ + "/filqueue.fd");
  touch(dir_.path + "/route.kov");
  EXPECT_FALSE(mif_rescan_needed());
  g_cfg.rescan_interval = 60;
  g_last_rescan_time = now - 61;
  EXPECT_TRUE(mif_rescan_needed());
  g_cfg.rescan_interval = 0;

  // Each watched file alone, changed between the last rescan and now.
  const std::string watched[] = {sem_ + "fdrescan.now", out_ + "/filqueue.fd", dir_.path + "/route.kov"};
  for (const std::string& w : watched) {
    SCOPED_TRACE(w);
    for (const std::string& o : watched) ::unlink(o.c_str());
    g_last_rescan_time = now - 100;
    g_rescan_scan_start_ns = int64_t(now - 100) * 1000000000;
    EXPECT_FALSE(mif_rescan_needed());
    touch(w);
    set_mtime(w, now - 50);
    // The status-change time of a fresh file is now, not before now: only
    // the modification time counts in this second.
    EXPECT_TRUE(mif_rescan_needed());
  }
  EXPECT_EQ(mif_file_changed_since((dir_.path + "/none").c_str(), 0), 0);
}

// Our own touch of the rescan semaphore (after sending) is no reason to
// rescan; a touch of the other programs is, also in the same second as
// ours, and also when ours covers it up.
TEST_F(MifTest, OwnRescanTouchIsNoNewsButOthersAre) {
  g_cfg.mailer_kind = 0;
  const std::string r = sem_ + "fdrescan.now";
  auto stamped = [&] {
    struct stat st {};
    ::stat(r.c_str(), &st);
    return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  };
  auto other_touches = [&] { ASSERT_EQ(utimensat(AT_FDCWD, r.c_str(), nullptr, 0), 0); };
  g_rescan_scan_start_ns = int64_t(time(nullptr) - 100) * 1000000000;

  mif_rescan_sem_touch();  // made by us
  ASSERT_TRUE(exists(r));
  EXPECT_FALSE(mif_rescan_needed());
  other_touches();
  EXPECT_TRUE(mif_rescan_needed());
  mif_rescan_sem_touch();  // re-dated by us over the other one's touch
  EXPECT_TRUE(mif_rescan_needed());

  // A scan that begins after all this has seen it.
  int64_t last = stamped();
  while ([] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }() <= last)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mif_rescan_scan_begins();
  EXPECT_FALSE(mif_rescan_needed());
  mif_rescan_sem_touch();
  EXPECT_FALSE(mif_rescan_needed());
  other_touches();
  EXPECT_TRUE(mif_rescan_needed());
}

// ------------------------------------------------------- busy flags

TEST_F(MifTest, BusyFlagIsExclusiveAndNeverTakenOver) {
  g_cfg.mailer_kind = 1;
  const FtnAddr a{0, 2, 5020, 100, 0};
  std::string f = out_ + "/139c0064.bsy";
  EXPECT_EQ(mif_busy_check(a), 0);
  EXPECT_EQ(mif_busy_create(a), MIF_BUSY_CREATED);
  EXPECT_EQ(mif_busy_check(a), 1);
  // A second user (another session, another program) does not get it.
  EXPECT_EQ(mif_busy_create(a), MIF_BUSY_TAKEN);
  EXPECT_EQ(mif_busy_remove(a), 1);
  EXPECT_FALSE(exists(f));
  // A flag written this very second by the other mailer is live.
  touch(f);
  EXPECT_EQ(mif_busy_check(a), 1);
  EXPECT_EQ(mif_busy_create(a), MIF_BUSY_TAKEN);
  EXPECT_TRUE(exists(f));
  // A point whose directory is missing cannot be guarded: no flag, no error.
  EXPECT_EQ(mif_busy_create(FtnAddr{0, 2, 999, 1, 5}), MIF_BUSY_NONE);
}

TEST_F(MifTest, StaleFlagsGoLiveOnesStay) {
  g_cfg.mailer_kind = 0;
  const FtnAddr a{0, 2, 5020, 100, 0};
  std::string other = sem_ + "62d65f3b.'07";
  touch(other);
  EXPECT_EQ(mif_busy_check(a), 1);
  EXPECT_TRUE(exists(other));
  // Half a day and a second later it is stale and is deleted when met.
  g_mif_clock_skew = MIF_BUSY_STALE_SECS + 1;
  EXPECT_EQ(mif_busy_check(a), 0);
  EXPECT_FALSE(exists(other));
  // Just within the limit it stays.
  touch(other);
  g_mif_clock_skew = MIF_BUSY_STALE_SECS - 5;
  EXPECT_EQ(mif_busy_check(a), 1);
  EXPECT_TRUE(exists(other));
}

// A flag that a killed kovaline left (its stamp names a process that is
// gone) counts for nothing and goes, at once, not after half a day; a flag
// of ours that runs, or one without our stamp, stays live.
TEST_F(MifTest, FlagsOfAKilledKovalineGoAtOnce) {
  std::string mine = live_stamp_text();
  if (mine.empty()) GTEST_SKIP() << "no /proc here";
  g_cfg.mailer_kind = 1;
  const FtnAddr a{0, 2, 5020, 100, 0};
  std::string f = out_ + "/139c0064.bsy";
  ASSERT_EQ(mif_busy_create(a), MIF_BUSY_CREATED);
  EXPECT_EQ(read_file(f), mine) << "our flags carry our stamp";
  EXPECT_EQ(mif_busy_check(a), 1);
  pid_t c = fork();
  if (c == 0) _exit(0);
  waitpid(c, nullptr, 0);
  char tag[16], boot[64], ns[32];
  long pid = 0;
  unsigned long long start = 0;
  std::sscanf(mine.c_str(), "%15s %ld %llu %63s %31s", tag, &pid, &start, boot, ns);
  std::string dead = live_stamp_line(long(c), start, boot, ns);
  write_file(f, dead);
  EXPECT_EQ(mif_busy_check(a), 0);
  EXPECT_FALSE(exists(f));
  // The sweep at start: the outbound, a point directory, another zone, and
  // the in-session semaphore in the semaphore directory.
  ::mkdir((out_ + "/139c0064.pnt").c_str(), 0777);
  ::mkdir((dir_.path + "/out.003").c_str(), 0777);
  std::vector<std::string> gone = {out_ + "/139c00c8.bsy", out_ + "/139c0064.pnt/00000005.bsy",
                                   dir_.path + "/out.003/00010002.bsy", sem_ + "task.3"};
  std::vector<std::string> kept = {out_ + "/139c00c9.bsy", sem_ + "btrescan.0", out_ + "/139c0065.bsy"};
  for (const std::string& p : gone) write_file(p, dead);
  write_file(kept[0], "");
  write_file(kept[1], "");
  write_file(kept[2], mine);
  mif_remove_dead_flags();
  for (const std::string& p : gone) EXPECT_FALSE(exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(exists(p)) << p;
}

TEST_F(MifTest, NodeLockCountsReferences) {
  g_cfg.mailer_kind = 0;
  FtnAddr akas[2] = {{0, 2, 5020, 100, 0}, {0, 2, 999, 1, 5}};
  NodeRecord n;
  make_node(&n, akas, 2);
  std::string f1 = sem_ + "62d65f3b.'03", f2 = sem_ + "3fcfdd63.'03";
  EXPECT_EQ(mif_node_lock(&n), 1);
  EXPECT_TRUE(exists(f1));
  EXPECT_TRUE(exists(f2));
  ::unlink(f1.c_str());
  EXPECT_EQ(mif_node_lock(&n), 1);  // only counted: not made again
  EXPECT_FALSE(exists(f1));
  EXPECT_EQ(n.busy_refs, 2);
  mif_node_unlock(&n);
  EXPECT_EQ(n.busy_refs, 1);
  EXPECT_TRUE(exists(f2));  // still in use
  mif_node_unlock(&n);
  EXPECT_EQ(n.busy_refs, 0);
  EXPECT_FALSE(exists(f2));
}

TEST_F(MifTest, NodeLockLeavesOtherProgramsFlags) {
  g_cfg.mailer_kind = 1;
  FtnAddr akas[1] = {{0, 2, 5020, 100, 0}};
  NodeRecord n;
  make_node(&n, akas, 1);
  std::string f = out_ + "/139c0064.bsy";
  touch(f);  // held by the other mailer
  EXPECT_EQ(mif_node_lock(&n), 1);
  EXPECT_EQ(n.busy_refs, 1);
  mif_node_unlock(&n);
  EXPECT_EQ(n.busy_refs, 0);
  EXPECT_TRUE(exists(f));

  // A stale flag is swept and replaced by ours, which the unlock removes.
  g_mif_clock_skew = MIF_BUSY_STALE_SECS + 1;
  EXPECT_EQ(mif_node_lock(&n), 1);
  g_mif_clock_skew = 0;
  EXPECT_TRUE(exists(f));
  EXPECT_EQ(mif_busy_create(akas[0]), MIF_BUSY_TAKEN);
  mif_node_unlock(&n);
  EXPECT_FALSE(exists(f));
}

TEST_F(MifTest, NodeLockByIndexAndWithoutSemDir) {
  g_cfg.mailer_kind = 0;
  FtnAddr akas[1] = {{0, 2, 5020, 100, 0}};
  NodeRecord nodes[1];
  make_node(&nodes[0], akas, 1);
  g_cfg.nodes = nodes;
  g_cfg.node_count = 1;
  EXPECT_EQ(mif_node_lock(0), 1);
  EXPECT_EQ(nodes[0].busy_refs, 1);
  EXPECT_EQ(mif_node_lock(5), 1);  // out of range: nothing
  mif_node_unlock(0);
  EXPECT_EQ(nodes[0].busy_refs, 0);
  EXPECT_FALSE(exists(sem_ + "62d65f3b.'03"));
  g_cfg.mailer_sem_dir[0] = '\0';
  EXPECT_EQ(mif_node_lock(0), 1);
  EXPECT_EQ(nodes[0].busy_refs, 0);
  g_cfg.nodes = nullptr;
  g_cfg.node_count = 0;
}

// ------------------------------------------------- with a real binkd

bool have_binkd() { return access("/usr/sbin/binkd", X_OK) == 0; }

// A listening socket on a free loopback port.
int listen_free(uint16_t* port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return s;
}

// A connection accepted within ms, or -1.
int accept_within(int ls, int ms) {
  pollfd p{ls, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string frame(uint8_t cmd, const std::string& text) {
  std::string b;
  size_t len = text.size() + 1;
  b += char(0x80 | (len >> 8));
  b += char(len & 0xff);
  b += char(cmd);
  return b + text;
}

// binkd calling one node of ours once, as a child process.
struct BinkdCall {
  pid_t pid = -1;
  ~BinkdCall() { stop(); }
  bool start(const std::string& conf, const std::string& node) {
    std::string bin = "/usr/sbin/binkd";
    char* argv[] = {bin.data(), const_cast<char*>("-p"), const_cast<char*>("-P"),
                    const_cast<char*>(node.c_str()), const_cast<char*>(conf.c_str()), nullptr};
    return posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ) == 0;
  }
  // Waits up to ms for the end: true when it ended.
  bool wait_end(int ms) {
    for (int i = 0; i < ms / 20 && pid > 0; ++i) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid <= 0;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_end(3000)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

class MifBinkd : public MifTest {
 protected:
  void SetUp() override {
    MifTest::SetUp();
    if (!have_binkd()) GTEST_SKIP() << "binkd is not installed";
    g_cfg.mailer_kind = 1;  // BSO outbound shared with binkd
    ls_ = listen_free(&port_);
    ASSERT_GE(ls_, 0);
    uint16_t iport = 0;
    int tmp = listen_free(&iport);  // binkd -p does not listen; any free number
    ::close(tmp);
    std::string b = dir_.path + "/b";
    for (const char* d : {"", "/in", "/inu", "/tmp"}) ::mkdir((b + d).c_str(), 0777);
    conf_ = dir_.path + "/binkd.conf";
    log_ = b + "/binkd.log";
    std::ofstream c(conf_);
    c << "domain fidonet " << out_ << " 2\n"
      << "address 2:5020/200@fidonet\n"
      << "sysname \"kovtest\"\nsysop \"kovtest\"\nlocation \"Loopback\"\n"
      << "nodeinfo 115200,TCP,BINKP\n"
      << "iport " << iport << "\n"
      << "inbound " << b << "/in\ninbound-nonsecure " << b << "/inu\ntemp-inbound " << b << "/tmp\n"
      << "log " << log_ << "\nloglevel 7\nconlog 0\n"
      << "pid-file " << b << "/binkd.pid\n"
      // No -md: binkd sends its password and waits for our answer, holding
      // the node's busy flag meanwhile.
      << "node 2:5020/100@fidonet 127.0.0.1:" << port_ << " Secret9 -\n";
    c.close();
    std::ofstream(dir_.path + "/file.txt") << "hello\n";
    std::ofstream(out_ + "/139c0064.flo") << dir_.path << "/file.txt\n";
  }
  void TearDown() override {
    if (ls_ >= 0) ::close(ls_);
    MifTest::TearDown();
  }
  std::string log_text() {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int ls_ = -1;
  uint16_t port_ = 0;
  std::string conf_, log_;
};

TEST_F(MifBinkd, OurNodeLockKeepsBinkdAway) {
  FtnAddr akas[1] = {{0, 2, 5020, 100, 0}};
  NodeRecord n;
  make_node(&n, akas, 1);
  ASSERT_EQ(mif_node_lock(&n), 1);
  ASSERT_TRUE(exists(out_ + "/139c0064.bsy"));
  BinkdCall b;
  ASSERT_TRUE(b.start(conf_, "2:5020/100@fidonet"));
  EXPECT_TRUE(b.wait_end(15000)) << log_text();
  int c = accept_within(ls_, 200);
  EXPECT_LT(c, 0) << "binkd called a node we hold busy\n" << log_text();
  if (c >= 0) ::close(c);
  EXPECT_EQ(log_text().find("call to 2:5020/100"), std::string::npos) << log_text();
  EXPECT_TRUE(exists(out_ + "/139c0064.flo"));
  mif_node_unlock(&n);
  EXPECT_FALSE(exists(out_ + "/139c0064.bsy"));

  // Unlocked, the next poll sends the file: a second binkd takes the
  // node's place on the port.
  ::close(ls_);
  ls_ = -1;
  std::string r = dir_.path + "/r";
  for (const char* d : {"", "/in", "/inu", "/tmp", "/out"}) ::mkdir((r + d).c_str(), 0777);
  uint16_t rport = 0;
  int tmp = listen_free(&rport);  // the receiver's outgoing side never listens
  ::close(tmp);
  std::string rconf = r + "/binkd.conf", rlog = r + "/binkd.log";
  {
    std::ofstream c(rconf);
    c << "domain fidonet " << r << "/out 2\naddress 2:5020/100@fidonet\n"
      << "sysname \"peer\"\nsysop \"peer\"\nlocation \"Loopback\"\nnodeinfo 115200,TCP,BINKP\n"
      << "iport " << port_ << "\noport " << rport << "\n"
      << "inbound " << r << "/in\ninbound-nonsecure " << r << "/inu\ntemp-inbound " << r << "/tmp\n"
      << "log " << rlog << "\nloglevel 7\nconlog 0\npid-file " << r << "/binkd.pid\n"
      << "node 2:5020/200@fidonet - Secret9 -\n";
  }
  pid_t server = -1;
  std::string bin = "/usr/sbin/binkd";
  char* argv[] = {bin.data(), const_cast<char*>("-s"), rconf.data(), nullptr};
  ASSERT_EQ(posix_spawn(&server, bin.c_str(), nullptr, nullptr, argv, environ), 0);
  auto listening = [&]() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (s >= 0) ::close(s);
    return ok;
  };
  bool up = false;
  for (int i = 0; i < 100 && !(up = listening()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BinkdCall again;
  if (up) {
    EXPECT_TRUE(again.start(conf_, "2:5020/100@fidonet"));
    EXPECT_TRUE(again.wait_end(30000)) << log_text();
  }
  std::string got = r + "/in/file.txt";
  for (int i = 0; i < 50 && !exists(got); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ASSERT_TRUE(up) << "the receiving binkd did not listen";
  EXPECT_TRUE(exists(got)) << log_text();
  EXPECT_FALSE(exists(out_ + "/139c0064.bsy"));
}

TEST_F(MifBinkd, WeRespectTheFlagOfBinkdsSession) {
  BinkdCall b;
  ASSERT_TRUE(b.start(conf_, "2:5020/100@fidonet"));
  int c = accept_within(ls_, 15000);
  ASSERT_GE(c, 0) << log_text();
  // Our address makes binkd take the node's busy flag; then we stay silent.
  std::string hello = frame(0, "SYS fake") + frame(1, "2:5020/100@fidonet");
  ASSERT_EQ(::send(c, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  std::string f = out_ + "/139c0064.bsy";
  for (int i = 0; i < 500 && !exists(f); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(exists(f)) << log_text();

  const FtnAddr a{0, 2, 5020, 100, 0};
  EXPECT_EQ(mif_busy_check(a), 1);
  EXPECT_EQ(mif_busy_create(a), MIF_BUSY_TAKEN);
  FtnAddr akas[1] = {a};
  NodeRecord n;
  make_node(&n, akas, 1);
  EXPECT_EQ(mif_node_lock(&n), 1);
  mif_node_unlock(&n);
  EXPECT_TRUE(exists(f)) << "we removed binkd's flag";

  ::close(c);  // binkd ends its session and removes its own flag
  EXPECT_TRUE(b.wait_end(15000)) << log_text();
  EXPECT_FALSE(exists(f)) << log_text();
  EXPECT_EQ(mif_busy_check(a), 0);
}

}  // namespace
