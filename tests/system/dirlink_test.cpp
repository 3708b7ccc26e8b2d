// The directory link through the programs: kovaline drops what it sends
// into a shared directory and collects what the peer leaves there. The
// peer is binkd's node file box (what kovaline drops goes out to a second
// binkd, what binkd receives kovaline collects) or a second kovaline, with
// the manifests and receipts of the queue; the directory is the peer's, so
// planted links and a kill in the middle of a copy must do no harm.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;
using sys::NodeConf;

constexpr const char* kPassword = "Secret9";

class DirlinkSystem : public sys::SystemTest {};

struct Payload {
  std::string name, data;
};

// A [[node]] reached through directories: we send into `out` and collect
// from `in` (both with their trailing '/').
std::string dir_peer(const std::string& name, const std::string& addr, const std::string& out, const std::string& in,
                     const std::string& more = "", const std::string& send_more = "") {
  return "[[node]]\nname = \"" + name + "\"\nakas = [\"" + sys::Addr::parse(addr).text() +
         "\"]\nfetch_kind = \"dir\"\nsend_kind = \"dir\"\nsecure = true\n" + more + "[node.fetch_link]\nlink_dir = \"" +
         in + "\"\n[node.send_link]\nlink_dir = \"" + out + "\"\n" + send_more + "\n";
}

// The manifests and receipts of the queue between two node-table nodes.
std::string tracked(unsigned id) {
  return "manifest_mode = 1\nreceipts = true\nreceipt_hours = 24\nnode_id = " + std::to_string(id) + "\n";
}

// Manifest entries live a week.
constexpr const char* kGeneral = "keep_days = 7\n";

TEST_F(DirlinkSystem, BinkdFileBoxIsThePeer) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  // binkd one (2:5020/200) keeps 2:5020/300's traffic in a file box that
  // is kovaline's link directory; binkd two (2:5020/300) calls it.
  std::string obox = root_ + "/box/out", ibox = root_ + "/box/in";
  sys::make_dirs(obox);
  sys::make_dirs(ibox);
  uint16_t two_port = sys::free_port();
  Binkd one(root_ + "/one", "2:5020/200", "2:5020/300", two_port, kPassword);
  Binkd two(root_ + "/two", "2:5020/300", "2:5020/200", one.port(), kPassword);
  std::string conf = sys::read(one.dir() + "/binkd.conf");
  ASSERT_EQ(conf.substr(conf.size() - 3), " -\n");
  sys::write(one.dir() + "/binkd.conf", conf.substr(0, conf.size() - 1) + " " + obox + " " + ibox + "\n");
  Node a(root_, "a", {"2:5020/100", kGeneral, dir_peer("Far node", "2:5020/300", obox + "/", ibox + "/")});
  ASSERT_TRUE(a.ok()) << a.error();

  std::vector<Payload> out = {{"big.bin", sys::random_data(3 * 1024 * 1024 + 5, 1)}, {"note.txt", "to binkd\r\n"}};
  std::vector<Payload> back = {{"answer.bin", sys::random_data(777777, 2)}, {"empty.dat", ""}};
  for (const Payload& p : out) a.queue_file("2:5020/300", p.name, p.data);
  for (const Payload& p : back) two.queue_file("2:5020/200", p.name, p.data);

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  for (const Payload& p : out) EXPECT_TRUE(sys::holds(obox + "/" + p.name, p.data)) << a.log();
  EXPECT_FALSE(sys::exists(a.flow_path("2:5020/300"))) << a.log();
  EXPECT_EQ(a.log_count("Sent to 2:5020/300: big.bin"), 1) << a.log();

  ASSERT_TRUE(one.serve()) << sys::read(one.dir() + "/binkd.out");
  ASSERT_EQ(two.call(), 0) << two.log();
  one.stop();
  for (const Payload& p : out) EXPECT_TRUE(sys::holds(two.inbound() + "/" + p.name, p.data)) << one.log() << two.log();
  // Our temporary directory in the box is not binkd's business.
  EXPECT_EQ(sys::names(two.inbound()), (std::vector<std::string>{"big.bin", "note.txt"})) << one.log();
  EXPECT_EQ(one.log().find(".kovaline.tmp"), std::string::npos) << one.log();
  for (const Payload& p : back) EXPECT_TRUE(sys::holds(ibox + "/" + p.name, p.data)) << one.log();
  EXPECT_EQ(sys::names(obox), std::vector<std::string>{}) << "binkd sent the box empty\n" << one.log();

  ASSERT_EQ(a.run({"-f"}), 0) << a.output();
  for (const Payload& p : back) EXPECT_TRUE(sys::holds(a.path("secure/" + p.name), p.data)) << a.log();
  EXPECT_EQ(sys::names(ibox), std::vector<std::string>{}) << a.log();
  EXPECT_EQ(a.log_count("Received from 2:5020/300: answer.bin, 777777 bytes"), 1) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

// Two kovaline nodes share one directory, a subdirectory per direction.
// Each sends with a manifest; each collector checks the files against it
// and answers with receipts, which travel back the same way and close the
// sender's queue.
TEST_F(DirlinkSystem, TwoNodesThroughOneSharedDirectory) {
  std::string shared = root_ + "/shared";
  std::string a2b = shared + "/a2b/", b2a = shared + "/b2a/";
  sys::make_dirs(a2b);
  sys::make_dirs(b2a);
  Node a(root_, "a", {"2:5020/100", kGeneral, dir_peer("Node B", "2:5020/200", a2b, b2a, tracked(2))});
  Node b(root_, "b", {"2:5020/200", kGeneral, dir_peer("Node A", "2:5020/100", b2a, a2b, tracked(1))});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  std::vector<Payload> to_b = {{"big.bin", sys::random_data(2 * 1024 * 1024 + 3, 3)}, {"small.txt", "hello\n"}};
  std::vector<Payload> to_a = {{"reply.bin", sys::random_data(65536, 4)}};
  for (const Payload& p : to_b) a.queue_file("2:5020/200", p.name, p.data);
  for (const Payload& p : to_a) b.queue_file("2:5020/100", p.name, p.data);

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_EQ(sys::names(a2b).size(), to_b.size() + 1) << "the files and their manifest";
  // B collects A's files, then sends its own and its receipts for A's.
  ASSERT_EQ(b.run({"-fs"}), 0) << b.output();
  for (const Payload& p : to_b) EXPECT_TRUE(sys::holds(b.path("secure/" + p.name), p.data)) << b.log();
  EXPECT_EQ(sys::names(a2b), std::vector<std::string>{}) << b.log();
  EXPECT_EQ(b.log_count("Manifest entry added: "), 2) << b.log();
  EXPECT_EQ(b.log_count(" positive"), 2) << b.log();
  // A collects B's file (checked against B's manifest) and the receipts.
  ASSERT_EQ(a.run({"-fs"}), 0) << a.output();
  for (const Payload& p : to_a) EXPECT_TRUE(sys::holds(a.path("secure/" + p.name), p.data)) << a.log();
  EXPECT_EQ(a.log_count("(+)"), 2) << "both receipts matched a sent file\n" << a.log();
  EXPECT_EQ(a.log_count(" positive"), 1) << a.log();
  // B takes A's receipt for its file.
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_EQ(b.log_count("(+)"), 1) << b.log();
  EXPECT_EQ(sys::names(a2b), std::vector<std::string>{});
  EXPECT_EQ(sys::names(b2a), std::vector<std::string>{});
  for (Node* n : {&a, &b}) {
    // Every file acknowledged: nothing is tracked any more.
    for (const std::string& f : sys::names(n->path("queue")))
      EXPECT_TRUE(f == "queue.idx" || f == "queue.no" || f == "manifest.q") << n->dir() << ": " << f;
    EXPECT_EQ(n->leftovers(), std::vector<std::string>{});
  }
}

// The peer's semaphore: a fresh one makes the send give up (the file stays
// queued); one older than stale_file_hours is deleted and the send goes
// ahead. Our busy file exists only during the session.
TEST_F(DirlinkSystem, PeerSemaphoreHoldsTheSend) {
  std::string out = root_ + "/out/", in = root_ + "/in/";
  sys::make_dirs(out);
  sys::make_dirs(in);
  std::string sem = root_ + "/peer.bsy", busy = root_ + "/ours.bsy";
  std::string link = "check_semaphore = true\nsem_pattern = \"" + root_ + "/*.bsy\"\nmake_busy_file = true\n"
                     "busy_file = \"" + root_ + "/ours.lck\"\n";
  Node a(root_, "a", {"2:5020/100", "stale_file_hours = 1\n", dir_peer("Node B", "2:5020/200", out, in, "", link)});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string src = a.queue_file("2:5020/200", "mail.pkt", "packet bytes");
  sys::write(sem, "");

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_EQ(sys::names(out), std::vector<std::string>{}) << a.log();
  EXPECT_TRUE(sys::exists(src));
  EXPECT_EQ(a.log_count("The peer of 2:5020/200 is at work in the directory: nothing sent"), 1) << a.log();

  // Two hours old: stale.
  struct utimbuf old{time(nullptr) - 7200, time(nullptr) - 7200};
  ASSERT_EQ(utime(sem.c_str(), &old), 0);
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(out + "mail.pkt", "packet bytes")) << a.log();
  EXPECT_FALSE(sys::exists(sem));
  EXPECT_FALSE(sys::exists(src));
  EXPECT_FALSE(sys::exists(root_ + "/ours.lck"));
  EXPECT_EQ(a.log_count("Stale semaphore " + sem + " deleted"), 1) << a.log();
}

// The directory belongs to the peer too: whatever links it plants, we
// neither read through them nor write through them, and no file of ours is
// overwritten or lost.
TEST_F(DirlinkSystem, PlantedLinksAreRefused) {
  std::string out = root_ + "/out/", in = root_ + "/in/", elsewhere = root_ + "/elsewhere/";
  for (const std::string& d : {out, in, elsewhere}) sys::make_dirs(d);
  Node a(root_, "a", {"2:5020/100", kGeneral, dir_peer("Node B", "2:5020/200", out, in)});
  ASSERT_TRUE(a.ok()) << a.error();
  // Collecting: a link to a private file and a link to a directory.
  sys::write(elsewhere + "secret.txt", "not for the peer\n");
  ASSERT_EQ(symlink((elsewhere + "secret.txt").c_str(), (in + "stolen.txt").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (in + "subdir").c_str()), 0);
  sys::write(in + "real.txt", "a real file\n");
  // Sending: a link where our file is to go, pointing at a file of ours.
  sys::write(elsewhere + "victim.txt", "must stay\n");
  ASSERT_EQ(symlink((elsewhere + "victim.txt").c_str(), (out + "mail.pkt").c_str()), 0);
  std::string src = a.queue_file("2:5020/200", "mail.pkt", "packet bytes");
  std::string other = a.queue_file("2:5020/200", "other.txt", "another file");

  ASSERT_EQ(a.run({"-fs"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(a.path("secure/real.txt"), "a real file\n")) << a.log();
  EXPECT_FALSE(sys::exists(a.path("secure/stolen.txt"))) << a.log();
  EXPECT_EQ(a.log_count(in + "stolen.txt is not a regular file: left alone"), 1) << a.log();
  EXPECT_TRUE(sys::holds(elsewhere + "secret.txt", "not for the peer\n"));
  EXPECT_EQ(sys::names(in), (std::vector<std::string>{"stolen.txt", "subdir"}));
  EXPECT_TRUE(sys::holds(elsewhere + "victim.txt", "must stay\n"));
  EXPECT_EQ(a.log_count(out + "mail.pkt exists already"), 1) << a.log();
  EXPECT_TRUE(sys::exists(src)) << "a file that could not be sent stays queued";
  EXPECT_TRUE(sys::holds(out + "other.txt", "another file")) << a.log();

  // Our temporary directory replaced by a link: nothing goes through it.
  ASSERT_EQ(unlink((out + "mail.pkt").c_str()), 0);
  ASSERT_EQ(unlink((out + "other.txt").c_str()), 0);
  ASSERT_EQ(system(("rm -rf '" + out + ".kovaline.tmp'").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (out + ".kovaline.tmp").c_str()), 0);
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_EQ(sys::names(out), std::vector<std::string>{}) << a.log();
  EXPECT_EQ(sys::names(elsewhere), (std::vector<std::string>{"secret.txt", "victim.txt"}));
  EXPECT_TRUE(sys::exists(src));
  EXPECT_GE(a.log_count("Cannot create " + out + "mail.pkt"), 1) << a.log();

  // Once the peer has cleaned up, the file goes.
  ASSERT_EQ(unlink((out + ".kovaline.tmp").c_str()), 0);
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(out + "mail.pkt", "packet bytes")) << a.log();
  EXPECT_FALSE(sys::exists(src));
}

// kill -9 in the middle of a copy, both ways: the peer never sees a part of
// the file under its name, the source is still there, and the next run
// moves the whole file.
TEST_F(DirlinkSystem, KillDuringCopyLeavesNoHalfFile) {
  std::string out = root_ + "/out/", in = root_ + "/in/";
  sys::make_dirs(out);
  sys::make_dirs(in);
  Node a(root_, "a", {"2:5020/100", kGeneral, dir_peer("Node B", "2:5020/200", out, in)});
  ASSERT_TRUE(a.ok()) << a.error();
  // At idle level 3 every block waits a millisecond: a copy of 24 MB takes
  // seconds.
  std::string data = sys::random_data(24 * 1024 * 1024, 5);
  std::string src = a.queue_file("2:5020/200", "huge.bin", data);
  std::string tmp_dir = out + ".kovaline.tmp";

  a.start({"-s", "-p", "3"});
  auto temp_grows = [&] {
    std::vector<std::string> t = sys::names(tmp_dir);
    return t.size() == 1 && sys::file_size(tmp_dir + "/" + t[0]) > 0;
  };
  ASSERT_TRUE(sys::wait_until(temp_grows, 20000)) << a.log();
  a.process().kill_now();
  // What the sysop clears after a crash.
  std::remove(a.path("sem/kovbusy.0").c_str());
  EXPECT_EQ(sys::names(out), std::vector<std::string>{}) << "nothing visible under a name";
  EXPECT_TRUE(sys::holds(src, data));

  // The temporary of the killed run, two hours old, goes with the next run.
  std::vector<std::string> left = sys::names(tmp_dir);
  ASSERT_EQ(left.size(), 1u);
  struct utimbuf old{time(nullptr) - 7200, time(nullptr) - 7200};
  ASSERT_EQ(utime((tmp_dir + "/" + left[0]).c_str(), &old), 0);
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(out + "huge.bin", data)) << a.log();
  EXPECT_EQ(sys::names(tmp_dir), std::vector<std::string>{});
  EXPECT_FALSE(sys::exists(src));

  // Collecting: the source stays until its copy is whole in the inbound.
  ASSERT_EQ(rename((out + "huge.bin").c_str(), (in + "huge.bin").c_str()), 0);
  a.start({"-f", "-p", "3"});
  auto receiving = [&] {
    for (const std::string& n : sys::names(a.path("secure")))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".kvt" && sys::file_size(a.path("secure/" + n)) > 0) return true;
    return false;
  };
  ASSERT_TRUE(sys::wait_until(receiving, 20000)) << a.log();
  a.process().kill_now();
  std::remove(a.path("sem/kovbusy.0").c_str());
  EXPECT_TRUE(sys::holds(in + "huge.bin", data)) << "the source is kept";
  EXPECT_FALSE(sys::exists(a.path("secure/huge.bin"))) << "no part under the name";
  ASSERT_EQ(a.run({"-f"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(a.path("secure/huge.bin"), data)) << a.log();
  EXPECT_EQ(sys::names(in), std::vector<std::string>{});
}

}  // namespace
