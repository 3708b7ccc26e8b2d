// binkp where it used to fail, through the programs: against binkd both
// ways and against a second kovaline, with a hand-made peer for the
// hostile cases. Each case checks what arrived (bytes), what the sender
// still holds, and what the logs say.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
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
            const std::string& binkd_extra = "", bool big_frames = false)
      : peer(root, "2:5020/200", "2:5020/100", our_port, their_pw.empty() ? "-" : their_pw,
             binkd_extra + (big_frames ? "oblksize 32767\n" : "")),
        a(root, "a",
          {"2:5020/100", "",
           frames(sys::binkp_peer("binkd", "2:5020/200", peer.port(), our_pw), big_frames) +
               (listen ? sys::binkp_listener(our_port) : std::string())}) {}
  // The largest frames binkp has, for the transfers of gigabytes.
  static std::string frames(std::string node, bool big) {
    for (size_t at; big && (at = node.find("frame_size = 4096")) != std::string::npos;)
      node.replace(at, 17, "frame_size = 32767");
    return node;
  }
  ::testing::AssertionResult start() { return sys::start_resident(a, our_port); }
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
    if (!a.ok()) return ::testing::AssertionFailure() << a.error();
    return sys::start_resident(b, b_port);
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

// The receiving node's work and inbound directories on small file systems
// (tmpfs, 16 KiB each): a file that does not fit cannot be kept. One that
// fits the write buffer fails only when it is synced at its end, one larger
// than the buffer already while it comes.
struct SmallDisks {
  std::vector<std::unique_ptr<TmpfsMount>> mounts;
  bool ok = true;
  explicit SmallDisks(const Node& n) {
    for (const char* d : {"work", "inbound", "secure"}) {
      mounts.push_back(std::make_unique<TmpfsMount>(n.path(d), 16));
      ok = ok && mounts.back()->mounted;
    }
  }
};

struct TooBig {
  std::string name, data;
};
std::vector<TooBig> too_big() { return {{"medium.bin", sys::random_data(40000, 20)}, {"big.bin", sys::random_data(1 << 20, 21)}}; }

// A disk that runs full: the file is answered with M_SKIP and never
// confirmed, so the peer keeps it; what fits still arrives in the session.
// binkd calls the resident kovaline, then kovaline calls binkd.
TEST_F(BinkpFaults, FullDiskConfirmsNothingWithBinkd) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  WithBinkd w(root_, kPassword, kPassword, true);
  SmallDisks disks(w.a);
  if (!disks.ok) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  std::vector<TooBig> files = too_big();
  std::vector<std::string> sources;
  for (const TooBig& f : files) sources.push_back(w.peer.queue_file("2:5020/100", f.name, f.data));
  std::string small = "a small file\n";
  w.peer.queue_file("2:5020/100", "small.txt", small);
  ASSERT_TRUE(w.start());
  for (bool binkd_calls : {true, false}) {
    SCOPED_TRACE(binkd_calls ? "binkd calls" : "kovaline calls");
    if (binkd_calls) {
      EXPECT_EQ(w.peer.call(), 0) << w.peer.log();
      EXPECT_TRUE(sys::holds(w.a.path("secure/small.txt"), small)) << w.a.log();
    } else {
      EXPECT_EQ(w.a.stop(), 0) << w.a.log();
      ASSERT_TRUE(w.peer.serve());
      EXPECT_EQ(w.a.run({"-f"}), 0) << w.a.output();
      w.peer.stop();
    }
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].name);
      EXPECT_FALSE(sys::exists(w.a.path("secure/" + files[i].name)));
      EXPECT_TRUE(sys::holds(sources[i], files[i].data)) << "binkd keeps its file\n" << w.peer.log();
      EXPECT_NE(sys::read(w.peer.flow_path("2:5020/100")).find(files[i].name), std::string::npos);
      EXPECT_EQ(w.peer.log().find("GOT " + files[i].name), std::string::npos) << w.peer.log();
      EXPECT_TRUE(w.a.wait_log("binkp: cannot write " + files[i].name, 5000, binkd_calls ? 1 : 2)) << w.a.log();
    }
    EXPECT_EQ(w.a.log_count("data frame without a file"), 0) << w.a.log();
    EXPECT_EQ(w.a.leftovers(), std::vector<std::string>{}) << "no partial is kept of a file that did not fit";
  }
}

// The same between two kovaline nodes: A keeps the files queued and their
// sources in place.
TEST_F(BinkpFaults, FullDiskConfirmsNothingBetweenKovalines) {
  KovalinePair p(root_);
  SmallDisks disks(p.b);
  if (!disks.ok) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  std::vector<TooBig> files = too_big();
  std::vector<std::string> sources;
  for (const TooBig& f : files) sources.push_back(p.a.queue_file("2:5020/200", f.name, f.data));
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.a.run({"-s"}), 0) << p.a.output();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_FALSE(sys::exists(p.b.path("secure/" + files[i].name)));
    EXPECT_TRUE(sys::holds(sources[i], files[i].data));
    EXPECT_NE(sys::read(p.a.flow_path("2:5020/200")).find(files[i].name), std::string::npos) << p.a.log();
    EXPECT_EQ(p.a.log_count("Sent to 2:5020/200: " + files[i].name), 0) << p.a.log();
    EXPECT_TRUE(p.a.wait_log("binkp: the remote skips " + files[i].name, 1000)) << p.a.log();
    EXPECT_TRUE(p.b.wait_log("binkp: cannot write " + files[i].name, 5000)) << p.b.log();
  }
  EXPECT_EQ(p.b.stop(), 0) << p.b.log();
  EXPECT_EQ(p.b.leftovers(), std::vector<std::string>{});
}

// Which inbound each side's file lands in, for every way the session
// password can be set: the session is secure only when both sides have it.
TEST_F(BinkpFaults, PasswordTableWithBinkd) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  // Where binkd files ours is binkd's own choice (it files a session it
  // has the password for as secure even when we answer non-secure); where
  // binkd's file lands here is what is checked.
  struct Way {
    const char* ours;    // binkd's inbound for our file: "in", "inu", "" (refused)
    const char* theirs;  // ours for binkd's file: "secure", "inbound", ""
  };
  struct Case {
    const char* what;
    std::string our_pw, their_pw;
    Way binkd_calls, we_call;
  } cases[] = {
      {"both", kPassword, kPassword, {"in", "secure"}, {"in", "secure"}},
      {"only ours", kPassword, "", {"", ""}, {"inu", "inbound"}},
      {"only theirs", "", kPassword, {"in", "inbound"}, {"", ""}},
      {"none", "", "", {"inu", "inbound"}, {"inu", "inbound"}},
      {"wrong", kPassword, "Other1", {"", ""}, {"", ""}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool binkd_calls : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (binkd_calls ? ", binkd calls" : ", kovaline calls"));
      std::string dir = root_ + "/case" + std::to_string(n++);
      sys::make_dirs(dir);
      WithBinkd w(dir, c.our_pw, c.their_pw, binkd_calls);
      const Way& way = binkd_calls ? c.binkd_calls : c.we_call;
      std::string mine = w.a.queue_file("2:5020/200", "to_binkd.txt", "ours\n");
      std::string theirs = w.peer.queue_file("2:5020/100", "from_binkd.txt", "theirs\n");
      if (binkd_calls) {
        sys::write(w.a.path("sem/btrescan.0"), "");
        ASSERT_TRUE(w.start());
        ASSERT_TRUE(w.a.wait_log("Outbound scan done", 15000)) << w.a.log();
        w.peer.call();
      } else {
        ASSERT_TRUE(w.a.ok()) << w.a.error();
        ASSERT_TRUE(w.peer.serve());
        w.a.run({"-fs"});
      }
      for (const char* d : {"in", "inu"})
        EXPECT_EQ(sys::exists(w.peer.dir() + "/" + d + "/to_binkd.txt"), way.ours == std::string(d))
            << d << "\n" << w.a.log() << w.peer.log();
      for (const char* d : {"secure", "inbound"})
        EXPECT_EQ(sys::exists(w.a.path(std::string(d) + "/from_binkd.txt")), way.theirs == std::string(d))
            << d << "\n" << w.a.log() << w.peer.log();
      // Nothing was lost where the session was refused.
      if (way.ours[0] == '\0') {
        EXPECT_TRUE(sys::exists(mine));
      }
      if (way.theirs[0] == '\0') {
        EXPECT_TRUE(sys::exists(theirs));
      }
      if (binkd_calls) {
        EXPECT_EQ(w.a.stop(), 0);
      } else {
        w.peer.stop();
      }
    }
  }
}

// A resident kovaline (2:5020/200) with its listener, the time-out of its
// answering sessions short, for callers written by hand.
struct Listener {
  uint16_t port = sys::free_port();
  Node b;
  explicit Listener(const std::string& root)
      : b(root, "b",
          {"2:5020/200", "",
           sys::binkp_peer("Node A", "2:5020/100", sys::free_port(), kPassword) +
               "[server]\nbinkp_listener = true\n[server.binkp]\nport = " + std::to_string(port) +
               "\ndomain = \"fidonet\"\nframe_size = 4096\ntimeout = 2\n\n"}) {}
  ::testing::AssertionResult start() { return sys::start_resident(b, port); }
};

// A file offered with an option that was never agreed (GZ, BZ2): skipped,
// so the peer keeps it, and logged; nothing is written.
TEST_F(BinkpFaults, UnagreedCompressionIsSkipped) {
  Listener l(root_);
  ASSERT_TRUE(l.start());
  for (const char* opt : {"GZ", "BZ2"}) {
    SCOPED_TRACE(opt);
    sys::RawPeer peer(l.port);
    ASSERT_TRUE(peer.login("2:5020/300@fidonet")) << l.b.log();
    std::string name = std::string("packed.") + opt;
    peer.send(sys::raw_command(sys::RAW_FILE, name + " 10 1798000000 0 " + opt) + sys::raw_data("0123456789") +
              sys::raw_data("") + sys::raw_command(sys::RAW_EOB, ""));
    ASSERT_TRUE(peer.wait_for(sys::RAW_SKIP, 5000)) << l.b.log();
    bool named = false;
    for (const sys::RawFrame& f : peer.frames()) {
      if (f.command && f.cmd == sys::RAW_SKIP) named = f.text == name + " 10 1798000000";
      EXPECT_FALSE(f.command && (f.cmd == sys::RAW_GOT || f.cmd == sys::RAW_GET)) << f.text;
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(l.b.wait_log("binkp: " + name + " comes with option " + opt + ", which was not agreed", 5000))
        << l.b.log();
    // The skip began another batch, with nothing in it.
    peer.send(sys::raw_command(sys::RAW_EOB, ""));
    EXPECT_TRUE(peer.wait_closed(5000));
    EXPECT_FALSE(sys::exists(l.b.path("inbound/" + name)));
  }
  EXPECT_EQ(l.b.stop(), 0) << l.b.log();
  EXPECT_EQ(l.b.leftovers(), std::vector<std::string>{});
}

// Hostile callers: the listener stays up, each session ends with its
// reason in the log next to the caller, and no caller fills the log.
TEST_F(BinkpFaults, HostileCallersLeaveTheListenerUpAndTheLogBounded) {
  Listener l(root_);
  ASSERT_TRUE(l.start());
  const unsigned char zone0[] = {0x80, 0x06, 0x01, '2', ':', '1', '/', '1', 0x80, 0x0c, 0x01, '2', ':',
                                 '1',  '/',  '2',  ' ', '0', ':', '0', '/', '0', 0x80, 0x02, 0x02, '-',
                                 0x80, 0x08, 0x03, 'a', ' ', '1', ' ', '1', ' ', '0', 0x00, 0x01, 'x'};
  std::string flood;
  for (int i = 0; i < 202000; ++i) flood += sys::raw_command(sys::RAW_NUL, "x");
  std::string huge = sys::raw_command(sys::RAW_NUL, std::string(32766, 'h'));
  struct Case {
    const char* what;
    std::string bytes;
    bool login;        // log in first as an unknown caller
    const char* says;  // the reason in the log
  } cases[] = {
      {"garbage", "GET / HTTP/1.0\r\n\r\n" + sys::random_data(4000, 5), false, "connection closed by the remote"},
      {"a 32767-byte frame, then close", huge, false, "connection closed by the remote"},
      {"an M_NUL flood", flood, false, "connection closed by the remote"},
      {"a 30,000-byte name", sys::raw_command(sys::RAW_FILE, std::string(30000, 'n') + " 10 1 0"), true,
       "a file name that cannot be stored"},
      {"zone 0 in a later M_ADR", std::string(reinterpret_cast<const char*>(zone0), sizeof zone0), false,
       "an address of ours or of zone 0"},
      {"our own address", sys::raw_command(sys::RAW_ADR, "2:5020/200@fidonet") + sys::raw_command(sys::RAW_PWD, "-"),
       false, "an address of ours or of zone 0"},
      {"M_BSY", sys::raw_command(sys::RAW_ADR, "2:5020/301@fidonet") + sys::raw_command(sys::RAW_BSY, "busy here"),
       false, "the remote ended the session: busy here"},
      {"silence", sys::raw_command(sys::RAW_NUL, "SYS quiet"), false, "time-out"},
  };
  long before = sys::file_size(l.b.path("log/kovaline.log"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int seen = l.b.log_count(c.says);
    {
      sys::RawPeer peer(l.port);
      ASSERT_TRUE(peer.connected());
      if (c.login) {
        ASSERT_TRUE(peer.login("2:5020/300@fidonet")) << l.b.log();
      }
      peer.send(c.bytes);
      if (std::string(c.what) == "silence") {
        EXPECT_TRUE(peer.wait_closed(10000)) << "the session times out";
      } else if (c.login) {
        peer.wait_for(sys::RAW_SKIP, 5000);
      } else {
        peer.wait_closed(500);
      }
    }
    EXPECT_TRUE(l.b.wait_log(c.says, 10000, seen + 1)) << l.b.log().substr(0, 20000);
    EXPECT_TRUE(sys::port_answers(l.port)) << "the listener is up";
  }
  // After all of them an ordinary caller is served.
  sys::RawPeer last(l.port);
  EXPECT_TRUE(last.login("2:5020/302@fidonet")) << l.b.log().substr(0, 20000);
  last.close();
  EXPECT_TRUE(l.b.wait_log("(caller 127.0.0.1", 1000));
  EXPECT_LE(l.b.log_count("further handshake lines of this caller are not logged"), 3);
  long grown = sys::file_size(l.b.path("log/kovaline.log")) - before;
  EXPECT_LT(grown, 64 * 1024) << "the log grew by " << grown << " bytes";
  EXPECT_EQ(l.b.stop(), 0) << l.b.log().substr(0, 20000);
  EXPECT_TRUE(sys::names(l.b.path("inbound")).empty());
  EXPECT_TRUE(sys::names(l.b.path("secure")).empty());
}

// Files over 4 GiB, sparse where they are made (the received copy is not):
// sent to binkd and received from it, they arrive whole and identical, are
// confirmed at once and leave the outbound. The largest frames keep the
// 4.5 GiB within the test's time.
constexpr uint64_t kOver4GiB = 4831838208ull;  // 4.5 GiB

bool make_big(const std::string& path) {
  return sys::make_sparse(path, kOver4GiB, sys::random_data(65536, 31), sys::random_data(65536, 32));
}

TEST_F(BinkpFaults, FileOver4GiBToBinkd) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  WithBinkd w(root_, kPassword, kPassword, false, "", true);
  ASSERT_TRUE(w.a.ok()) << w.a.error();
  std::string ours = w.a.path("files/big4g.bin"), copy = root_ + "/big4g.copy";
  ASSERT_TRUE(make_big(ours) && make_big(copy));
  w.a.attach("2:5020/200", ours);
  ASSERT_TRUE(w.peer.serve());
  ASSERT_EQ(w.a.run({"-s"}, 120000), 0) << w.a.output();
  std::string got = w.peer.inbound() + "/big4g.bin";
  EXPECT_TRUE(sys::same_content(copy, got)) << w.a.log();
  std::remove(got.c_str());
  EXPECT_FALSE(sys::exists(ours)) << "confirmed, so the source went\n" << w.a.log();
  EXPECT_EQ(w.a.log_count("Sent to 2:5020/200: big4g.bin, 4831838208 bytes"), 1) << w.a.log();
  EXPECT_EQ(w.a.log().find("time-out"), std::string::npos) << w.a.log();
  w.peer.stop();
}

TEST_F(BinkpFaults, FileOver4GiBFromBinkd) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  WithBinkd w(root_, kPassword, kPassword, false, "", true);
  ASSERT_TRUE(w.a.ok()) << w.a.error();
  sys::make_dirs(w.peer.dir() + "/files");
  std::string theirs = w.peer.dir() + "/files/big4g.bin", copy = root_ + "/big4g.copy";
  ASSERT_TRUE(make_big(theirs) && make_big(copy));
  sys::binkd_attach(w.peer, "2:5020/100", theirs);
  ASSERT_TRUE(w.peer.serve());
  ASSERT_EQ(w.a.run({"-f"}, 120000), 0) << w.a.output();
  std::string got = w.a.path("secure/big4g.bin");
  EXPECT_TRUE(sys::same_content(copy, got)) << w.a.log();
  std::remove(got.c_str());
  EXPECT_FALSE(sys::exists(theirs)) << "binkd saw it confirmed\n" << w.peer.log();
  EXPECT_EQ(w.a.log_count("Received from 2:5020/200: big4g.bin, 4831838208 bytes"), 1) << w.a.log();
  w.peer.stop();
  EXPECT_EQ(w.a.leftovers(), std::vector<std::string>{});
}

}  // namespace
