// Crashes and signals, through the programs: a kovaline killed by SIGKILL
// (a power cut) leaves its semaphores and busy flags behind; the next plain
// start recognises them as its own and dead, removes them with a log line
// and works, and the next session completes what the killed one began.
// Files another program made are respected as before. SIGTERM ends a
// resident kovaline with 0.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peers.h"
#include "tests/system/binkp_support.h"
#include "tests/system/harness.h"

namespace {

using sys::Node;

constexpr const char* kPassword = "Secret9";

class CrashSystem : public sys::SystemTest {};

// The resident node B (2:5020/200) with its listener; A (2:5020/100) is a
// configured node with the password, its calls written by hand.
struct ResidentB {
  uint16_t port = sys::free_port();
  Node b;
  explicit ResidentB(const std::string& root)
      : b(root, "b",
          {"2:5020/200", "",
           sys::binkp_peer("Node A", "2:5020/100", sys::free_port(), kPassword) + sys::binkp_listener(port)}) {}
  ::testing::AssertionResult start() { return sys::start_resident(b, port); }
};

// Logs in as 2:5020/100 with its (plain) password.
bool login_as_a(sys::RawPeer& p) {
  p.send(sys::raw_command(sys::RAW_NUL, "SYS node a") + sys::raw_command(sys::RAW_NUL, "VER raw/1.0 binkp/1.1") +
         sys::raw_command(sys::RAW_ADR, "2:5020/100@fidonet") + sys::raw_command(sys::RAW_PWD, kPassword));
  return p.wait_for(sys::RAW_OK, 10000);
}

// The offset of the M_GET the answering side sent for `name`, or -1.
long get_offset(const sys::RawPeer& p, const std::string& name) {
  for (const sys::RawFrame& f : p.frames()) {
    if (!f.command || f.cmd != sys::RAW_GET || f.text.compare(0, name.size() + 1, name + " ") != 0) continue;
    size_t last = f.text.rfind(' ');
    return std::stol(f.text.substr(last + 1));
  }
  return -1;
}

// B is killed in the middle of receiving a file: its instance semaphore
// and the busy flag of the caller's address stay. A plain restart works,
// the caller is not told busy, and its next offer of the file is resumed
// where the partial ends and completed.
TEST_F(CrashSystem, ResidentKilledDuringASessionComesBack) {
  ResidentB r(root_);
  ASSERT_TRUE(r.b.ok()) << r.b.error();
  ASSERT_TRUE(r.start());
  const std::string data = sys::random_data(600000, 41);
  const std::string offer = "big.bin 600000 1798000000";
  {
    sys::RawPeer a(r.port);
    ASSERT_TRUE(login_as_a(a)) << r.b.log();
    a.send(sys::raw_command(sys::RAW_FILE, offer + " 0"));
    for (size_t at = 0; at < 300000; at += 4096) a.send(sys::raw_data(data.substr(at, 4096)));
    // The partial holds what the write buffer gave the disk so far.
    ASSERT_TRUE(sys::wait_until(
        [&] {
          for (const std::string& d : sys::names(r.b.path("work")))
            for (const std::string& f : sys::names(r.b.path("work/" + d)))
              if (sys::file_size(r.b.path("work/" + d + "/" + f)) >= 65536) return true;
          return false;
        },
        10000))
        << r.b.log();
    ASSERT_TRUE(sys::exists(r.b.path("outbound/139c0064.bsy")));
    r.b.process().kill_now();
  }
  ASSERT_TRUE(sys::exists(r.b.path("sem/kovup.0")));
  ASSERT_TRUE(sys::exists(r.b.path("outbound/139c0064.bsy")));

  // A plain restart, nothing touched by hand.
  ASSERT_TRUE(r.start());
  EXPECT_TRUE(r.b.wait_log("kovup.0 was left by kovaline process", 5000)) << r.b.log();
  EXPECT_TRUE(r.b.wait_log("139c0064.bsy was left by kovaline process", 5000)) << r.b.log();
  EXPECT_FALSE(r.b.process().status == 255) << r.b.log();
  {
    sys::RawPeer a(r.port);
    ASSERT_TRUE(login_as_a(a)) << "not busy, not refused\n" << r.b.log();
    a.send(sys::raw_command(sys::RAW_FILE, offer + " 0"));
    ASSERT_TRUE(a.wait_for(sys::RAW_GET, 10000)) << r.b.log();
    long from = get_offset(a, "big.bin");
    ASSERT_GE(from, 65536) << "resumed, not begun again";
    ASSERT_LE(from, 300000);
    a.send(sys::raw_command(sys::RAW_FILE, offer + " " + std::to_string(from)));
    for (size_t at = size_t(from); at < data.size(); at += 4096) a.send(sys::raw_data(data.substr(at, 4096)));
    a.send(sys::raw_data("") + sys::raw_command(sys::RAW_EOB, ""));
    EXPECT_TRUE(a.wait_for(sys::RAW_GOT, 10000)) << r.b.log();
  }
  EXPECT_TRUE(sys::holds(r.b.path("secure/big.bin"), data)) << r.b.log();
  EXPECT_EQ(r.b.stop(), 0) << r.b.log();
  EXPECT_EQ(r.b.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(sys::exists(r.b.path("outbound/139c0064.bsy")));
}

// A one-cycle kovaline killed while it calls leaves kovbusy.0 and its
// kovup: the next run removes them and works. An empty kovbusy.0 (another
// program's) is respected: the run ends with 255 and the file stays.
TEST_F(CrashSystem, KilledRunLeavesNothingThatStopsTheNext) {
  // A peer that accepts the call and then says nothing.
  uint16_t port = 0;
  int lfd = kovtest::listen_loopback(&port);
  ASSERT_GE(lfd, 0);
  Node a(root_, "a", {"2:5020/100", "", sys::binkp_peer("Node B", "2:5020/200", port, kPassword)});
  ASSERT_TRUE(a.ok()) << a.error();
  a.queue_file("2:5020/200", "one.txt", "one\n");
  a.start({"-s"});
  ASSERT_TRUE(a.wait_log("binkp: calling 127.0.0.1", 15000)) << a.log();
  ASSERT_TRUE(sys::exists(a.path("sem/kovbusy.0")));
  a.process().kill_now();
  ::close(lfd);
  ASSERT_TRUE(sys::exists(a.path("sem/kovbusy.0")));

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(a.wait_log("kovbusy.0 was left by kovaline process", 1000)) << a.log();
  EXPECT_FALSE(sys::exists(a.path("sem/kovbusy.0")));
  EXPECT_TRUE(sys::names(a.path("sem")).empty() || sys::names(a.path("sem")) == std::vector<std::string>{"task.0"})
      << "only what the mailer beside us may keep";

  sys::write(a.path("sem/kovbusy.0"), "");
  EXPECT_EQ(a.run({"-s"}), 255) << a.output();
  EXPECT_TRUE(sys::exists(a.path("sem/kovbusy.0"))) << "another program's semaphore stays";
}

// A one-cycle kovaline killed while it queues a long flow list leaves a
// transfer queue that the next run must not misread: that run recovers,
// sends every listed file once and removes the list.
TEST_F(CrashSystem, RunKilledWhileQueueingSendsEveryFileOnceAfterwards) {
  ResidentB r(root_);
  ASSERT_TRUE(r.b.ok()) << r.b.error();
  Node a(root_, "a", {"2:5020/100", "", sys::binkp_peer("Node B", "2:5020/200", r.port, kPassword)});
  ASSERT_TRUE(a.ok()) << a.error();
  constexpr int kFiles = 1500;
  std::vector<std::string> sent;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    a.queue_file("2:5020/200", name, "file " + std::to_string(i) + "\n");
    sent.push_back(name);
  }
  const std::string flow = a.flow_path("2:5020/200");

  // Killed as soon as records of its transfer queue are on disk, with more
  // to come: B is not up yet, so nothing can have been sent when that
  // comes late.
  a.start({"-s"});
  auto has_tq = [&] {
    for (const std::string& n : sys::names(a.path("queue")))
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".tq") == 0 && sys::file_size(a.path("queue/" + n)) > 0)
        return true;
    return false;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool seen = false;
  while (!(seen = has_tq()) && a.process().running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  a.process().kill_now();
  ASSERT_TRUE(seen) << "the run never queued: " << a.log();
  ASSERT_TRUE(sys::exists(flow)) << "no line was sent";

  ASSERT_TRUE(r.start());
  ASSERT_EQ(a.run({"-s"}), 0) << a.output() << a.log();
  EXPECT_TRUE(a.wait_log("Recovering the send queue", 1000)) << a.log();
  std::vector<std::string> got = sys::names(r.b.path("secure"));
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent) << "each file once, nothing else\n" << a.log();
  EXPECT_FALSE(sys::exists(flow)) << sys::read(flow);
  EXPECT_TRUE(sys::names(a.path("files")).empty());
  EXPECT_FALSE(has_tq());
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(r.b.stop(), 0) << r.b.log();
}

// A first SIGTERM runs the clean-up and ends a resident kovaline with 0.
// The exit asked for while a caller is sending: the program waits for the
// session, and once the caller is gone it ends with 0; what arrived so far
// stays for the next session to resume.
TEST_F(CrashSystem, ExitWaitsForAnAnsweringSession) {
  ResidentB r(root_);
  ASSERT_TRUE(r.b.ok()) << r.b.error();
  ASSERT_TRUE(r.start());
  const std::string data = sys::random_data(300000, 43);
  auto partial = [&] {
    for (const std::string& d : sys::names(r.b.path("work")))
      for (const std::string& f : sys::names(r.b.path("work/" + d)))
        if (sys::file_size(r.b.path("work/" + d + "/" + f)) > 0) return true;
    return false;
  };
  {
    sys::RawPeer a(r.port);
    ASSERT_TRUE(login_as_a(a)) << r.b.log();
    a.send(sys::raw_command(sys::RAW_FILE, "slow.bin 600000 1798000000 0"));
    for (size_t at = 0; at < data.size(); at += 4096) a.send(sys::raw_data(data.substr(at, 4096)));
    ASSERT_TRUE(sys::wait_until(partial, 10000)) << r.b.log();
    sys::write(r.b.path("sem/kovexit.now"), "");
    ASSERT_TRUE(r.b.wait_log("Waiting for the running sessions to end", 10000)) << r.b.log();
    EXPECT_EQ(r.b.process().wait(500), -1) << "ended under a running session\n" << r.b.log();
  }
  EXPECT_EQ(r.b.stop(20000), 0) << r.b.log();
  EXPECT_TRUE(r.b.wait_log("Exit clean-up done", 1000)) << r.b.log();
  EXPECT_FALSE(sys::exists(r.b.path("sem/kovup.0")));
  EXPECT_TRUE(partial()) << "what arrived is kept for the resume";
}

TEST_F(CrashSystem, SigtermEndsTheResidentWithZero) {
  ResidentB r(root_);
  ASSERT_TRUE(r.b.ok()) << r.b.error();
  ASSERT_TRUE(r.start());
  r.b.process().signal(SIGTERM);
  EXPECT_EQ(r.b.process().wait(30000), 0) << r.b.log();
  EXPECT_FALSE(sys::exists(r.b.path("sem/kovup.0")));
  EXPECT_FALSE(sys::exists(r.b.path("sem/kovbusy.0")));
}

}  // namespace
