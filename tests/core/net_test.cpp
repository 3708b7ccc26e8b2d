/*
 * Tests the link state that clients share: going online and offline, dialling once per period, and
 * the hooks that run the dial and hangup scripts. The link tests pass in counting callbacks, so no
 * script runs and the number of calls can be checked. That state lives in globals, so the base
 * fixture resets it around each test. The hook fixture builds on it and points the global
 * configuration at a scratch directory, where the tests write small shell scripts. What the hooks
 * did is then read from return values, the files that the scripts leave and the log.
 */
#include "core/net.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/sock.h"
#include "tests/support/scratch.h"

namespace {

// The counters are atomic because the parallel test may enter the callback from several threads.
std::atomic<int> g_dials{0};
std::atomic<int> g_hangups{0};
std::atomic<int> g_dial_result{1};

int counting_dial() {
  ++g_dials;
  // The pause keeps the first dial running while other threads arrive. Without it, a net_go_online
  // that let two callers dial at the same time could pass the parallel test by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return g_dial_result.load();
}
void counting_hangup() { ++g_hangups; }

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The body is shell text used as it stands, so paths put into it must not contain blanks. Callers
// use paths under sem_ or directly in dir_, not under g_cfg_dir.
bool write_script(const std::string& path, const std::string& body) {
  std::ofstream f(path);
  f << "#!/bin/sh\n" << body << "\n";
  // The file must be closed before the script is run: Linux refuses to execute a file that is
  // still open for writing.
  f.close();
  return chmod(path.c_str(), 0755) == 0;
}

// Starts each test with no period open, the counters at zero and a dial that succeeds. The socket
// timeout is saved and put back because net_go_online overwrites it.
class NetLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_timeout_ = g_sock_timeout;
    g_link_requested = 0;
    g_link_up = 0;
    g_dials = 0;
    g_hangups = 0;
    g_dial_result = 1;
  }
  void TearDown() override {
    g_link_requested = 0;
    g_link_up = 0;
    g_sock_timeout = saved_timeout_;
  }
  uint16_t saved_timeout_ = 0;
};

}  // namespace

TEST_F(NetLinkTest, OnlinePeriodWithoutDialling) {
  EXPECT_EQ(1, net_go_online(70, 90, 0, counting_dial));
  // The timeout is the second argument times 100: 90 gives 9000, and 61 in the later call of the
  // same period gives 6100.
  EXPECT_EQ(9000, g_sock_timeout);
  EXPECT_EQ(1, g_link_requested.load());
  EXPECT_EQ(1, g_link_up.load());
  EXPECT_EQ(0, g_dials.load());
  EXPECT_EQ(1, net_go_online(70, 61, 0, counting_dial));
  EXPECT_EQ(6100, g_sock_timeout);
  // Without want_hangup nothing is run, but the period ends.
  net_go_offline(0, counting_hangup);
  EXPECT_EQ(0, g_hangups.load());
  EXPECT_EQ(0, g_link_requested.load());
  EXPECT_EQ(0, g_link_up.load());
}

TEST_F(NetLinkTest, DialOncePerPeriodAndHangUpOnlyWhenRequested) {
  // Both calls return 1, but only the first runs the callback; the second finds the period already
  // requested.
  EXPECT_EQ(1, net_go_online(60, 60, 1, counting_dial));
  EXPECT_EQ(1, net_go_online(60, 60, 1, counting_dial));
  EXPECT_EQ(1, g_dials.load());
  EXPECT_EQ(1, g_link_up.load());
  net_go_offline(1, counting_hangup);
  EXPECT_EQ(1, g_hangups.load());
  // A second offline in a row finds no requested link: no hang-up.
  net_go_offline(1, counting_hangup);
  EXPECT_EQ(1, g_hangups.load());
  // The next period dials again.
  EXPECT_EQ(1, net_go_online(60, 60, 1, counting_dial));
  EXPECT_EQ(2, g_dials.load());
}

TEST_F(NetLinkTest, AFailedDialKeepsTheLinkDownForThePeriod) {
  g_dial_result = 0;
  // Only the call that made the failed dial returns 0. The later one returns 1 although the link
  // is down, so a caller must read g_link_up to know the link's state.
  EXPECT_EQ(0, net_go_online(60, 60, 1, counting_dial));
  EXPECT_EQ(1, g_link_requested.load());
  EXPECT_EQ(0, g_link_up.load());
  // Later clients of the period do not dial again and see the link down.
  EXPECT_EQ(1, net_go_online(60, 60, 1, counting_dial));
  EXPECT_EQ(1, g_dials.load());
  EXPECT_EQ(0, g_link_up.load());
  net_go_offline(1, counting_hangup);
  // The hang-up depends on the link having been requested, not on its being up, so it also follows
  // a failed dial.
  EXPECT_EQ(1, g_hangups.load());
  g_dial_result = 1;
  EXPECT_EQ(1, net_go_online(60, 60, 1, counting_dial));
  EXPECT_EQ(1, g_link_up.load());
}

TEST_F(NetLinkTest, ParallelClientsDialOnce) {
  std::vector<std::thread> th;
  std::atomic<int> ones{0};
  for (int i = 0; i < 8; ++i)
    th.emplace_back([&] {
      if (net_go_online(60, 60, 1, counting_dial) == 1) ++ones;
    });
  // The threads hold references to ones, so they must be joined before it is read or goes out of
  // scope.
  for (auto& t : th) t.join();
  EXPECT_EQ(1, g_dials.load());
  EXPECT_EQ(8, ones.load());
  EXPECT_EQ(1, g_link_up.load());
}

// Adds real script hooks to the link tests. It replaces g_cfg and g_cfg_dir for the length of a
// test and restores both afterwards.
class NetHookTest : public NetLinkTest {
 protected:
  void SetUp() override {
    NetLinkTest::SetUp();
    ASSERT_TRUE(dir_.ok());
    saved_cfg_ = g_cfg;
    saved_dir_ = g_cfg_dir;
    // Closed before log_file changes, so that no log opened under the earlier settings stays in
    // use.
    log_close();
    // A blank in the directory name must not split the script paths.
    g_cfg_dir = dir_.file("my cfg");
    // The trailing slash matters: the tests append "noconn" directly to sem_.
    sem_ = dir_.file("sem") + "/";
    ASSERT_EQ(0, mkdir(g_cfg_dir.c_str(), 0755));
    ASSERT_EQ(0, mkdir(sem_.c_str(), 0755));
    std::snprintf(g_cfg.mailer_sem_dir, sizeof g_cfg.mailer_sem_dir, "%s", sem_.c_str());
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir_.file("main.log").c_str());
    g_cfg.log_mask = 0x7F;
    g_cfg.log_echo = false;
  }
  void TearDown() override {
    log_close();
    g_cfg = saved_cfg_;
    g_cfg_dir = saved_dir_;
    NetLinkTest::TearDown();
  }
  std::string log_text() {
    // Closing the log first makes sure that its text is in the file before it is read.
    log_close();
    return read_file(dir_.file("main.log"));
  }
  ScratchDir dir_{"kovnet"};
  GeneralConfig saved_cfg_{};
  std::string saved_dir_;
  std::string sem_;
};

TEST_F(NetHookTest, DialScriptThatCreatesNoconnFailsTheDial) {
  // A dial script reports failure by creating noconn in the semaphore directory. The hook removes
  // that file after seeing it.
  ASSERT_TRUE(write_script(g_cfg_dir + "/dial", "touch " + sem_ + "noconn"));
  EXPECT_EQ(0, net_dial_hook());
  EXPECT_FALSE(exists(sem_ + "noconn"));
  // The message as this process shows it (its number, or its text once
  // the language file is loaded).
  EXPECT_NE(std::string::npos, log_text().find(msg(498)));
  // Through the link functions: the period stays offline.
  EXPECT_EQ(0, net_go_online(60, 60, 1, net_dial_hook));
  EXPECT_EQ(0, g_link_up.load());
}

TEST_F(NetHookTest, SuccessfulDialRemovesAStaleNoconnFirst) {
  // A noconn left from an earlier failed dial does not fail this one.
  { std::ofstream(sem_ + "noconn") << "old"; }
  ASSERT_TRUE(write_script(g_cfg_dir + "/dial", "echo dialled > " + dir_.file("dialled")));
  // This script does not create noconn, so a result of 1 needs the old file to be gone before the
  // hook looks for it.
  EXPECT_EQ(1, net_dial_hook());
  EXPECT_TRUE(exists(dir_.file("dialled")));
  EXPECT_FALSE(exists(sem_ + "noconn"));
  EXPECT_EQ(std::string::npos, log_text().find("498"));
}

TEST_F(NetHookTest, HangupRunsTheConfiguredScript) {
  ASSERT_TRUE(write_script(g_cfg_dir + "/hangup", "echo down > " + dir_.file("hungup")));
  // A script that leaves no noconn counts as a successful dial. The period must be opened first,
  // or net_go_offline would not run the hang-up.
  ASSERT_TRUE(write_script(g_cfg_dir + "/dial", "exit 0"));
  EXPECT_EQ(1, net_go_online(60, 60, 1, net_dial_hook));
  net_go_offline(1, net_hangup_hook);
  EXPECT_TRUE(exists(dir_.file("hungup")));
  EXPECT_EQ(0, g_link_requested.load());
}

TEST_F(NetHookTest, ScriptsAreNeverLookedUpInPath) {
  // A "dial" and "hangup" in a PATH directory must not run: only the
  // configuration directory's (missing here) would.
  std::string bin = dir_.file("bin");
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  ASSERT_TRUE(write_script(bin + "/dial", "touch " + dir_.file("path-dial")));
  ASSERT_TRUE(write_script(bin + "/hangup", "touch " + dir_.file("path-hangup")));
  const char* old = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer from getenv.
  std::string saved = old != nullptr ? old : "";
  // bin goes first, so a lookup through PATH would find these scripts before others. The earlier
  // entries stay, so that the scripts could still find touch.
  setenv("PATH", (bin + ":" + saved).c_str(), 1);
  net_dial_hook();
  net_hangup_hook();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(exists(dir_.file("path-dial")));
  EXPECT_FALSE(exists(dir_.file("path-hangup")));
}
