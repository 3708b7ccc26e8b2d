// The KovFix robot through the programs: binkd, as the linked node, sends
// packets that crashwrite made, with netmail to KovFix; kovaline polls it,
// carries out the commands of the one with the right password (nodes.kov
// shows the changes), refuses the other, and leaves its answers in the
// netmail folder, where crashmail SCAN, as the tosser beside it, exports
// them. The status and help requests of the command line go the same way.
// No password reaches the log.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;

constexpr const char* kPassword = "Secret9";

class FixSystem : public sys::SystemTest {};

// Every *.pkt under dir (any depth), joined.
std::string packets_under(const std::string& dir) {
  std::string out;
  for (const std::string& n : sys::names(dir)) {
    std::string p = dir + "/" + n;
    if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".pkt") == 0 || n.compare(n.size() - 4, 4, ".out") == 0))
      out += sys::read(p);
    else if (n.find('.') == std::string::npos)
      out += packets_under(p);
  }
  return out;
}

TEST_F(FixSystem, RobotNetmailFromAPasswordProtectedSession) {
  if (!Binkd::installed() || access("/usr/bin/crashmail", X_OK) != 0 || access("/usr/bin/crashwrite", X_OK) != 0)
    GTEST_SKIP() << "binkd and crashmail needed";
  Binkd peer(root_, "2:5020/200", "2:5020/100", sys::free_port(), kPassword);
  std::string link = "host = \"127.0.0.1:" + std::to_string(peer.port()) +
                     "\"\ndomain = \"fidonet\"\ntimeout = 30\nframe_size = 4096\n";
  Node a(root_, "a",
         {"2:5020/100", "fix_enabled = true\n",
          "[[node]]\nname = \"Peer Sysop\"\nakas = [\"2:5020/200.0\"]\nnode_id = 7\nfetch_kind = \"binkp\"\n"
          "send_kind = \"binkp\"\nsecure = true\n[node.secrets]\nsession_password = \"" +
              std::string(kPassword) + "\"\nfix_password = \"Sesame\"\n[node.fetch_link]\n" + link +
              "[node.send_link]\n" + link});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(peer.serve()) << sys::read(peer.dir() + "/binkd.out");
  // The tosser keeps its high-water mark in 1.msg of the folder.
  std::string mark(190, '\0');
  mark[186] = 0x08;
  sys::write(a.path("netmail/1.msg"), mark);
  sys::write(a.path("kovfix.txt"), "KovFix knows %STATUS, %PAUSE, %RESUME and more.\r");

  // Two packets from the peer: one with the KovFix password (in other
  // case), one with a guess.
  std::string cw = root_ + "/cw";
  auto packet = [&](const std::string& name, const char* subject, const std::string& commands) {
    std::string dir = cw + "/" + name;
    sys::make_dirs(dir);
    sys::write(dir + "/text.txt", commands);
    std::string out;
    int rc = sys::run({"/usr/bin/crashwrite", "DIR", dir, "FROMNAME", "Peer Sysop", "FROMADDR", "2:5020/200",
                       "TONAME", "KOVFIX", "TOADDR", "2:5020/100", "SUBJECT", subject, "TEXT", dir + "/text.txt",
                       "PKTFROMADDR", "2:5020/200", "PKTTOADDR", "2:5020/100"},
                      dir, 30000, &out);
    EXPECT_EQ(rc, 0) << out;
    for (const std::string& n : sys::names(dir))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pkt") == 0) {
        std::string target = peer.dir() + "/files/" + name + ".pkt";
        sys::make_dirs(peer.dir() + "/files");
        sys::write(target, sys::read(dir + "/" + n));
        sys::append(peer.flow_path("2:5020/100"), "^" + target + "\n");
      }
  };
  std::string host = "localhost:" + std::to_string(peer.port());
  packet("good", "sesame", "%PAUSE\n%PASSWORD NewSecret1\n%SITE " + host + "\n%STATUS\n");
  packet("bad", "Guess123", "%RESUME\n%PASSWORD Takeover\n");
  ASSERT_EQ(a.run({"-f", "2:5020/200"}), 0) << a.output();
  ASSERT_FALSE(sys::exists(peer.flow_path("2:5020/100"))) << peer.log() << a.log();

  // The node as nodes.kov holds it now.
  std::string dump;
  ASSERT_EQ(sys::run({sys::program("kovconf"), "dump", a.dir(), "nodes.kov"}, a.dir(), 30000, &dump), 0) << dump;
  EXPECT_NE(dump.find("paused = true"), std::string::npos) << dump;
  EXPECT_NE(dump.find("fix_password = \"NewSecret1\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("host = \"" + host + "\""), std::string::npos) << dump;

  // The command line asks for status and help.
  ASSERT_EQ(a.run({"-n", "2:5020/200"}), 0) << a.output();
  ASSERT_EQ(a.run({"-h"}), 0) << a.output();

  // crashmail, as the tosser beside kovaline, exports the answers.
  std::string cm = root_ + "/crashmail";
  for (const char* d : {"in", "out", "tmp", "pkt", "bad"}) sys::make_dirs(cm + "/" + d);
  std::string prefs = cm + "/crashmail.prefs";
  sys::write(prefs, "SYSOP \"Sysop of a\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + cm +
                        "/dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + cm + "/in\"\nOUTBOUND \"" + cm +
                        "/out\"\nTEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" + cm + "/tmp\"\nPACKETDIR \"" + cm +
                        "/pkt\"\nSTATSFILE \"" + cm + "/stats\"\nAKA 2:5020/100\nDOMAIN \"fidonet\"\n"
                        "NODE 2:5020/200 \"\" \"\" PACKNETMAIL\nROUTE \"*:*/*.*\" \"2:5020/200\" 2:5020/100\n"
                        "NETMAIL \"NETMAIL\" 2:5020/100 MSG \"" + a.path("netmail") + "\"\nAREA \"BAD\" 2:5020/100 MSG \"" +
                        cm + "/bad\"\n");
  std::string out;
  ASSERT_EQ(sys::run({"/usr/bin/crashmail", "SCAN", "SETTINGS", prefs}, cm, 60000, &out), 0) << out;
  std::string exported = packets_under(cm + "/pkt") + packets_under(cm + "/out");
  ASSERT_FALSE(exported.empty()) << out << sys::read(cm + "/crashmail.log");
  EXPECT_NE(exported.find(std::string("Peer Sysop\0KovFix\0KovFix answer\0", 32)), std::string::npos);
  EXPECT_NE(exported.find("%PASSWORD: changed.\r"), std::string::npos);
  EXPECT_NE(exported.find("%SITE: your host is now " + host + ".\r"), std::string::npos);
  EXPECT_NE(exported.find("Your request was not carried out: the password is wrong.\r"), std::string::npos);
  EXPECT_NE(exported.find("Link status of 2:5020/200\r"), std::string::npos);
  EXPECT_NE(exported.find("binkp to " + host + "\r"), std::string::npos);
  EXPECT_NE(exported.find("KovFix knows %STATUS"), std::string::npos);
  for (const char* secret : {"Sesame", "sesame", "NewSecret1", "Guess123", "Takeover"}) {
    EXPECT_EQ(a.log().find(secret), std::string::npos) << secret << " in the log\n" << a.log();
    EXPECT_EQ(exported.find(secret), std::string::npos) << secret << " exported";
  }
  EXPECT_NE(a.log().find("changed its KovFix password"), std::string::npos) << a.log();
  EXPECT_NE(a.log().find("with a wrong password"), std::string::npos) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  peer.stop();
}

}  // namespace
