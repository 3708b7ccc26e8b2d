// binkp where it used to fail, through the programs: against binkd both
// ways and against a second kovaline, with a hand-made peer for the
// hostile cases. Each case checks what arrived (bytes), what the sender
// still holds, and what the logs say.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/binkp_support.h"
#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;

constexpr const char* kPassword = "Secret9";

class BinkpFaults : public sys::SystemTest {};

// kovaline as 2:5020/100 beside binkd as 2:5020/200: each has the other as
// its peer with the password given (empty: none), kovaline with its
// listener when `listen` is set.
struct WithBinkd {
  uint16_t our_port = sys::free_port();
  Binkd peer;
  Node a;
  WithBinkd(const std::string& root, const std::string& our_pw, const std::string& their_pw, bool listen,
            const std::string& general = "", const std::string& binkd_extra = "")
      : peer(root, "2:5020/200", "2:5020/100", our_port, their_pw.empty() ? "-" : their_pw, binkd_extra),
        a(root, "a",
          {"2:5020/100", general,
           sys::binkp_peer("binkd", "2:5020/200", peer.port(), our_pw) +
               (listen ? sys::binkp_listener(our_port) : std::string())}) {}
  ::testing::AssertionResult start() {
    if (!a.ok()) return ::testing::AssertionFailure() << a.error();
    a.start();
    if (sys::wait_until([&] { return sys::port_answers(our_port); }, 15000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the listener does not answer\n" << a.log();
  }
};

// Two kovaline nodes: A (2:5020/100) calls B (2:5020/200), which runs
// resident with its listener.
struct KovalinePair {
  uint16_t b_port = sys::free_port();
  Node a, b;
  KovalinePair(const std::string& root, const std::string& b_general = "")
      : a(root, "a", {"2:5020/100", "", sys::binkp_peer("Node B", "2:5020/200", b_port, kPassword)}),
        b(root, "b",
          {"2:5020/200", b_general,
           sys::binkp_peer("Node A", "2:5020/100", sys::free_port(), kPassword) + sys::binkp_listener(b_port)}) {}
  ::testing::AssertionResult start() {
    if (!a.ok() || !b.ok()) return ::testing::AssertionFailure() << a.error() << b.error();
    b.start();
    if (sys::wait_until([&] { return sys::port_answers(b_port); }, 15000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the listener does not answer\n" << b.log();
  }
};

// A name of exactly n bytes ending in ".txt".
std::string name_of(size_t n, char fill) { return std::string(n - 4, fill) + ".txt"; }

// The names that used to break a session or lose their form.
std::vector<std::string> hard_names() {
  return {name_of(79, 'a'), name_of(80, 'b'), name_of(120, 'c'), name_of(255, 'd'), "back\\slash.txt",
          "  lead blank.txt"};
}

// A shell script binkd runs for a received request list: every requested
// name found in `files` goes back in the response list of the SRIF file.
std::string freq_script(const std::string& path, const std::string& files) {
  std::string s =
      "#!/bin/sh\n"
      "req=$(sed -n 's/^RequestList //p' \"$1\" | tr -d '\\r')\n"
      "rsp=$(sed -n 's/^ResponseList //p' \"$1\" | tr -d '\\r')\n"
      "tr -d '\\r' < \"$req\" | while read name rest; do\n"
      "  [ -f \"" + files + "/$name\" ] && echo \"+" + files + "/$name\" >> \"$rsp\"\n"
      "done\n"
      "exit 0\n";
  sys::write(path, s);
  chmod(path.c_str(), 0755);
  return path;
}

// A request list written as the tosser writes it is sent to binkd, which
// answers it with the file in the same session.
TEST_F(BinkpFaults, FileRequestToBinkdIsAnswered) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  std::string files = root_ + "/served";
  sys::make_dirs(files);
  std::string wanted = sys::random_data(30000, 11);
  sys::write(files + "/WANTED.ZIP", wanted);
  std::string script = freq_script(root_ + "/freq.sh", files);
  Binkd peer(root_, "2:5020/200", "2:5020/100", 1, kPassword, "exec \"!" + script + " *S\" *.req\n");
  Node a(root_, "a", {"2:5020/100", "foreign_freqs = true\n", sys::binkp_peer("binkd", "2:5020/200", peer.port(), kPassword)});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(peer.serve());
  sys::write(a.path("outbound/139c00c8.req"), "WANTED.ZIP\r\n");
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(a.path("secure/WANTED.ZIP"), wanted)) << a.log() << peer.log();
  EXPECT_FALSE(sys::exists(a.path("outbound/139c00c8.req"))) << "the request list went";
  EXPECT_EQ(a.log().find("Cannot open the queue file"), std::string::npos) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

// binkd's own ways with names: it keeps 254 bytes of a name, takes a
// backslash in a path for a directory separator when it sends, and stores
// a received backslash as '_'.
std::string binkd_sends_as(const std::string& name) {
  std::string n = name.substr(name.rfind('\\') == std::string::npos ? 0 : name.rfind('\\') + 1);
  return n.substr(0, 254);
}
std::string binkd_stores_as(const std::string& name) {
  std::string n = name.substr(0, 254);
  for (char& c : n)
    if (c == '\\') c = '_';
  return n;
}

// Long names (79 to 255 bytes), a backslash and leading blanks, both ways
// between kovaline and binkd: each arrives under the name it was sent as,
// intact.
TEST_F(BinkpFaults, HardNamesBothWaysWithBinkd) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  WithBinkd w(root_, kPassword, kPassword, true);
  std::vector<std::string> names = hard_names();
  std::vector<std::string> ours, theirs;
  sys::make_dirs(w.peer.dir() + "/files");
  for (size_t i = 0; i < names.size(); ++i) {
    ours.push_back(w.a.queue_file("2:5020/200", names[i], "to binkd " + std::to_string(i) + "\n"));
    std::string file = w.peer.dir() + "/files/" + names[i];
    sys::write(file, "from binkd " + std::to_string(i) + "\n");
    sys::binkd_attach(w.peer, "2:5020/100", file);
    theirs.push_back(file);
  }
  sys::write(w.a.path("sem/btrescan.0"), "");
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.a.wait_log("Outbound scan done", 15000)) << w.a.log();
  // binkd calls the resident kovaline: its files come, ours go.
  ASSERT_EQ(w.peer.call(), 0) << w.peer.log();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(sys::holds(w.a.path("secure/" + binkd_sends_as(names[i])), "from binkd " + std::to_string(i) + "\n"))
        << w.a.log();
    EXPECT_TRUE(sys::holds(w.peer.inbound() + "/" + binkd_stores_as(names[i]), "to binkd " + std::to_string(i) + "\n"))
        << w.peer.log();
    EXPECT_TRUE(sys::wait_until([&] { return !sys::exists(ours[i]); }, 5000)) << ours[i];
    EXPECT_FALSE(sys::exists(theirs[i])) << theirs[i];
  }
  EXPECT_EQ(w.a.log().find("bad file command"), std::string::npos) << w.a.log();
  EXPECT_EQ(w.a.log().find("confirmation of a file not sent"), std::string::npos) << w.a.log();
  EXPECT_EQ(w.a.log().find("time-out"), std::string::npos) << w.a.log();
  EXPECT_EQ(w.a.stop(), 0) << w.a.log();
  EXPECT_EQ(w.a.leftovers(), std::vector<std::string>{});
}

// The same names between two kovaline nodes; a second file of a long name
// keeps the name and gets a counter, not an 8.3 form.
TEST_F(BinkpFaults, HardNamesBetweenTwoKovalines) {
  KovalinePair p(root_);
  std::vector<std::string> names = hard_names();
  for (size_t i = 0; i < names.size(); ++i) p.a.queue_file("2:5020/200", names[i], "first " + std::to_string(i));
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.a.run({"-s"}), 0) << p.a.output();
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(sys::holds(p.b.path("secure/" + names[i]), "first " + std::to_string(i)))
        << names[i] << "\n" << p.a.log() << p.b.log();
  std::string again = name_of(120, 'c');
  p.a.queue_file("2:5020/200", again, "second");
  ASSERT_EQ(p.a.run({"-s"}), 0) << p.a.output();
  std::string kept = again.substr(0, again.size() - 4) + ".1.txt";
  EXPECT_TRUE(sys::holds(p.b.path("secure/" + kept), "second")) << p.b.log();
  EXPECT_TRUE(p.b.wait_log(" stored as ccc", 5000)) << p.b.log();
  EXPECT_EQ(p.b.stop(), 0) << p.b.log();
  EXPECT_EQ(p.a.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(p.b.leftovers(), std::vector<std::string>{});
}

}  // namespace
