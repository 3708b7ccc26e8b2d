// binkp through the programs: kovaline called from the command line and
// kovaline resident, against binkd and against a second kovaline, with
// the traffic queued in BSO flow files as the mailer beside it queues it.
#include <signal.h>

#include <string>

#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;
using sys::NodeConf;

// Both ends get this password, which makes the sessions secure: received files are looked for in
// secure/, not in inbound/.
constexpr const char* kPassword = "Secret9";

class BinkpSystem : public sys::SystemTest {};

// The files of a queue: name and contents.
struct Payload {
  std::string name, data;
};

std::vector<Payload> payloads(unsigned seed) {
  // 716817 bytes are 175 blocks of 4096 and 17 more, so with frames of that size the last one is
  // short. The empty file covers a transfer that has no data at all.
  return {{"big.bin", sys::random_data(700 * 1024 + 17, seed)},
          {"small.txt", "a small text\r\n"},
          {"empty.dat", ""}};
}

// Nodes A (2:5020/100) and B (2:5020/200), each with its listener and the
// other as its binkp peer, both resident.
struct ResidentPair {
  // The ports must stay declared before the nodes: members are initialised in the order of
  // declaration, and the configuration of each node already needs both numbers.
  uint16_t a_port = sys::free_port(), b_port = sys::free_port();
  Node a, b;
  ResidentPair(const std::string& root, const std::string& a_general)
      : a(root, "a",
          {"2:5020/100", a_general,
           sys::binkp_peer("Node B", "2:5020/200", b_port, kPassword) + sys::binkp_listener(a_port)}),
        b(root, "b",
          {"2:5020/200", "",
           sys::binkp_peer("Node A", "2:5020/100", a_port, kPassword) + sys::binkp_listener(b_port)}) {}
  ::testing::AssertionResult start() {
    if (!a.ok() || !b.ok()) return ::testing::AssertionFailure() << a.error() << b.error();
    a.start();
    b.start();
    // Both listeners have to answer before a test goes on, since either node may call the other.
    if (sys::wait_until([&] { return sys::port_answers(a_port) && sys::port_answers(b_port); }, 15000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the listeners do not answer\n" << a.log() << b.log();
  }
};

// The command line run makes the call here and binkd answers. Node a has no listener, so nothing
// answers on our_port.
TEST_F(BinkpSystem, SendsToBinkdWithCramMd5) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  uint16_t our_port = sys::free_port();
  Binkd peer(root_, "2:5020/200", "2:5020/100", our_port, kPassword);
  Node a(root_, "a", {"2:5020/100", "", sys::binkp_peer("binkd peer", "2:5020/200", peer.port(), kPassword)});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(peer.serve()) << sys::read(peer.dir() + "/binkd.out");

  std::vector<Payload> files = payloads(1);
  // The paths of the queued sources are kept to check afterwards that sending removed them.
  std::vector<std::string> sources;
  for (const Payload& p : files) sources.push_back(a.queue_file("2:5020/200", p.name, p.data));
  // A file the mailer keeps after sending (no prefix).
  std::string kept = a.queue_file("2:5020/200", "kept.txt", "stays in place\n", 0);

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  for (const Payload& p : files) EXPECT_TRUE(sys::holds(peer.inbound() + "/" + p.name, p.data)) << a.log();
  EXPECT_TRUE(sys::holds(peer.inbound() + "/kept.txt", "stays in place\n"));
  for (const std::string& s : sources) EXPECT_FALSE(sys::exists(s)) << s << " was sent and must go";
  EXPECT_TRUE(sys::exists(kept));
  // The prefix decides about the source, not about the queue: kept.txt stays on disk, but its line
  // is done with as well, so the flow file has nothing left to hold.
  EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200"))) << "every line of the flow file was sent";
  EXPECT_TRUE(sys::names(peer.inbound_nonsecure()).empty());
  std::string blog = peer.log();
  // The arrival of the files would not tell how the password was presented, so binkd's own log has
  // to show the MD5 form.
  EXPECT_NE(blog.find("pwd protected session (MD5)"), std::string::npos) << blog;
  for (const Payload& p : files) {
    EXPECT_NE(blog.find("rcvd: " + p.name), std::string::npos) << blog;
    // Exactly one line for each file: a second one would mean that a file was reported as sent
    // twice.
    EXPECT_EQ(a.log_count("Sent to 2:5020/200: " + p.name), 1) << a.log();
  }
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  peer.stop();
}

// The other direction: binkd has the files and makes the call, and the resident node takes them.
// The files are queued before the call, so one session has to bring them all.
TEST_F(BinkpSystem, ResidentKovalineAnswersBinkd) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  uint16_t our_port = sys::free_port();
  Binkd peer(root_, "2:5020/200", "2:5020/100", our_port, kPassword);
  Node a(
      root_, "a",
      {"2:5020/100", "",
       sys::binkp_peer("binkd peer", "2:5020/200", peer.port(), kPassword) + sys::binkp_listener(our_port)});
  ASSERT_TRUE(a.ok()) << a.error();
  std::vector<Payload> files = payloads(2);
  for (const Payload& p : files) peer.queue_file("2:5020/100", p.name, p.data);

  a.start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(our_port); }, 15000)) << a.log();
  ASSERT_EQ(peer.call(), 0) << peer.log();
  for (const Payload& p : files) EXPECT_TRUE(sys::holds(a.path("secure/" + p.name), p.data)) << a.log();
  EXPECT_TRUE(sys::names(a.path("inbound")).empty());
  EXPECT_NE(peer.log().find("pwd protected session (MD5)"), std::string::npos) << peer.log();
  EXPECT_FALSE(sys::exists(peer.flow_path("2:5020/100"))) << "binkd saw every file arrive";
  // The resident program writes its log on its own time, and binkd may have finished before this
  // line is there, hence a wait instead of a single look.
  EXPECT_TRUE(a.wait_log("Received from 2:5020/200: big.bin", 5000)) << a.log();
  EXPECT_EQ(a.stop(), 0) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

// Two kovaline programs: B resident with its listener, A started from the
// command line. Each has files for the other; both go in the one session.
TEST_F(BinkpSystem, KovalineCallsAResidentKovaline) {
  uint16_t a_port = sys::free_port(), b_port = sys::free_port();
  Node a(root_, "a", {"2:5020/100", "", sys::binkp_peer("Node B", "2:5020/200", b_port, kPassword)});
  Node b(root_, "b",
         {"2:5020/200", "",
          sys::binkp_peer("Node A", "2:5020/100", a_port, kPassword) + sys::binkp_listener(b_port)});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  std::vector<Payload> to_b = payloads(3), to_a = {{"answer.bin", sys::random_data(123457, 4)}};
  for (const Payload& p : to_b) a.queue_file("2:5020/200", p.name, p.data);
  for (const Payload& p : to_a) b.queue_file("2:5020/100", p.name, p.data);
  // B's tosser tells its mailer that the outbound changed.
  sys::write(b.path("sem/btrescan.0"), "");

  b.start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(b_port); }, 15000)) << b.log();
  // B must have scanned its outbound before A calls. Otherwise the session could be over before B
  // knows of answer.bin, and the test would fail by chance.
  ASSERT_TRUE(b.wait_log("Outbound scan done", 15000)) << b.log();
  // A is told only to send, yet answer.bin has to come back over the same connection.
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  for (const Payload& p : to_b)
    EXPECT_TRUE(sys::holds(b.path("secure/" + p.name), p.data)) << a.log() << b.log();
  for (const Payload& p : to_a)
    EXPECT_TRUE(sys::holds(a.path("secure/" + p.name), p.data)) << a.log() << b.log();
  // A has ended by now, so its queue can be checked at once; B still runs and may clear its own a
  // little later, which is why that check further down waits.
  EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200")));
  EXPECT_TRUE(b.wait_log("Sent to 2:5020/100: answer.bin", 5000)) << b.log();
  EXPECT_TRUE(sys::wait_until([&] { return !sys::exists(b.flow_path("2:5020/100")); }, 5000));
  EXPECT_EQ(b.stop(), 0) << b.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// Selectors on the command line: an address mask sends to the nodes it
// matches only; "b" to every binkp node.
TEST_F(BinkpSystem, SelectorsChooseTheNodesSentTo) {
  uint16_t b_port = sys::free_port(), c_port = sys::free_port();
  Node a(root_, "a",
         {"2:5020/100", "",
          sys::binkp_peer("Node B", "2:5020/200", b_port, kPassword) +
              sys::binkp_peer("Node C", "2:5021/300", c_port, kPassword)});
  Node b(
      root_, "b",
      {"2:5020/200", "",
       sys::binkp_peer("Node A", "2:5020/100", sys::free_port(), kPassword) + sys::binkp_listener(b_port)});
  Node c(
      root_, "c",
      {"2:5021/300", "",
       sys::binkp_peer("Node A", "2:5020/100", sys::free_port(), kPassword) + sys::binkp_listener(c_port)});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << a.error() << b.error() << c.error();
  a.queue_file("2:5020/200", "for_b.txt", "to B\n");
  a.queue_file("2:5021/300", "for_c.txt", "to C\n");
  b.start();
  c.start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(b_port) && sys::port_answers(c_port); }, 15000));

  ASSERT_EQ(a.run({"-s", "2:5020/*"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(b.path("secure/for_b.txt"), "to B\n")) << a.log();
  EXPECT_FALSE(sys::exists(c.path("secure/for_c.txt"))) << a.log();
  // C is up and its file is queued, so the selector alone keeps the file back.
  EXPECT_TRUE(sys::exists(a.flow_path("2:5021/300"))) << "C's file waits";

  // With a new file for B, the second run has work for both nodes and shows that "b" reaches each
  // of them.
  a.queue_file("2:5020/200", "again_b.txt", "to B again\n");
  ASSERT_EQ(a.run({"-s", "b"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(b.path("secure/again_b.txt"), "to B again\n")) << a.log();
  EXPECT_TRUE(sys::holds(c.path("secure/for_c.txt"), "to C\n")) << a.log();
  EXPECT_FALSE(sys::exists(a.flow_path("2:5021/300")));
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(c.stop(), 0);
}

// -fs against a peer that has nothing for us: our files still go.
TEST_F(BinkpSystem, PollAndSendWhenThePeerHasNothing) {
  uint16_t b_port = sys::free_port();
  Node a(root_, "a", {"2:5020/100", "", sys::binkp_peer("Node B", "2:5020/200", b_port, kPassword)});
  Node b(
      root_, "b",
      {"2:5020/200", "",
       sys::binkp_peer("Node A", "2:5020/100", sys::free_port(), kPassword) + sys::binkp_listener(b_port)});
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  std::vector<Payload> files = payloads(5);
  for (const Payload& p : files) a.queue_file("2:5020/200", p.name, p.data);
  b.start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(b_port); }, 15000)) << b.log();
  ASSERT_EQ(a.run({"-fs"}), 0) << a.output();
  for (const Payload& p : files) EXPECT_TRUE(sys::holds(b.path("secure/" + p.name), p.data)) << a.log();
  EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200")));
  // The poll half of -fs has nothing to fetch, and that must neither fail the run nor leave a file
  // here.
  EXPECT_TRUE(sys::names(a.path("secure")).empty());
  EXPECT_EQ(b.stop(), 0);
}

// A resident kovaline notices files the tosser queues while it runs: a
// crash file goes out at once once the tosser touches the rescan
// semaphore; a normal one waits in the queue until the peer calls.
TEST_F(BinkpSystem, ResidentKovalineSendsWhatIsQueuedWhileItRuns) {
  // Only A gets the crash settings; B is given none.
  ResidentPair pair(root_, "send_crash = true\ncrash_now = true\n");
  ASSERT_TRUE(pair.start());
  Node& a = pair.a;
  Node& b = pair.b;

  std::string crash = sys::random_data(40000, 6);
  a.queue_file("2:5020/200", "crash.bin", crash, '^', 'c');
  // The semaphore comes after the queueing: touched first, it could start a scan that finds no
  // file yet.
  sys::write(a.path("sem/btrescan.0"), "");
  // The size is polled because it is cheap to ask for; the contents are compared once, when all
  // 40000 bytes are there.
  EXPECT_TRUE(sys::wait_until(
      [&] { return sys::file_size(b.path("secure/crash.bin")) == long(crash.size()); }, 30000))
      << a.log() << b.log();
  EXPECT_TRUE(sys::holds(b.path("secure/crash.bin"), crash));
  // A clears its queue after the confirmation, which can be later than the moment the file shows
  // up at B.
  EXPECT_TRUE(sys::wait_until([&] { return !sys::exists(a.flow_path("2:5020/200", 'c')); }, 10000))
      << a.log();

  // A normal file, announced the same way, goes when B polls A.
  std::string normal = sys::random_data(5000, 7);
  ASSERT_TRUE(a.wait_log("Outbound scan done", 10000));
  // Earlier scans are in the log already. With 2 of them counted, the wait below asks for a third,
  // so the check that normal.bin has not gone is made after a scan that followed its queueing.
  int scans = a.log_count("Outbound scan done");
  a.queue_file("2:5020/200", "normal.bin", normal);
  sys::write(a.path("sem/btrescan.0"), "");
  ASSERT_TRUE(a.wait_log("Outbound scan done", 15000, scans + 1)) << a.log();
  EXPECT_FALSE(sys::exists(b.path("secure/normal.bin"))) << "a normal file waits for the next session";
  Node& poller = b;
  // The poller is B itself: its resident run ends first, then the same node starts again for a
  // single poll, while A stays up to answer it.
  ASSERT_EQ(poller.stop(), 0);
  ASSERT_EQ(poller.run({"-f"}), 0) << poller.output();
  EXPECT_TRUE(sys::holds(b.path("secure/normal.bin"), normal)) << a.log() << b.log();
  EXPECT_EQ(a.stop(), 0) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

// Without the tosser's semaphore the rescan interval finds the file.
TEST_F(BinkpSystem, RescanIntervalFindsWhatTheTosserQueued) {
  // No semaphore is written in this test, so the interval of 1 has to bring a scan, and the call
  // after it, within the 20 seconds allowed below.
  ResidentPair pair(root_, "send_crash = true\ncrash_now = true\nrescan_interval = 1\n");
  ASSERT_TRUE(pair.start());
  Node& a = pair.a;
  Node& b = pair.b;
  std::string data = sys::random_data(20000, 9);
  // The flavour 'c' puts the file in the crash queue; a normal one would wait for B to call, which
  // B never does here.
  a.queue_file("2:5020/200", "later.bin", data, '^', 'c');
  EXPECT_TRUE(
      sys::wait_until([&] { return sys::file_size(b.path("secure/later.bin")) == long(data.size()); }, 20000))
      << a.log() << b.log();
  EXPECT_TRUE(sys::holds(b.path("secure/later.bin"), data));
  EXPECT_EQ(a.stop(), 0) << a.log();
  EXPECT_EQ(b.stop(), 0) << b.log();
}

}  // namespace
