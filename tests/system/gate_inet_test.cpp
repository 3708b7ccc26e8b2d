// Internet mail into FidoNet through the programs: mail handed to exim
// (swaks, or straight into the Maildir dovecot serves), fetched by
// kovaline by POP3 and gated as its gateway.kov (built from TOML by
// kovconf) says: a netmail *.MSG that crashmail exports, an echomail
// packet that crashmail tosses with the entry's password, a hundred mails
// with a hundred MSGIDs, a reply that threads, and an attachment that
// reaches the FidoNet node over binkp.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/gate_support.h"
#include "tests/system/harness.h"
#include "tests/system/mailrobot_support.h"

namespace {

constexpr const char* kPacketPassword = "Pw1";
constexpr const char* kSessionPassword = "Secret9";
constexpr const char* kUplink = "2:5020/200";

// The gateway of node 2:5020/100: a fixed FTN user for fido@kov.test
// (netmail *.MSG) and the Internet list list@lists.example gated into the
// echo INET.LIST (packets of type 2+ with the entry's password), both on
// account 0.
std::string gateway_toml() {
  return gatesys::gateway("2:5020/100", "fidonet.example",
                          "[[gateway.headers_in]]\nname = \"Organization:\"\naction = 1\n"
                          "[[gateway.headers_in]]\nname = \"\"\naction = 0\n") +
         gatesys::entry(2, 1,
                        "packet_mode = 2\npassword = \"" + std::string(kPacketPassword) +
                            "\"\nftn_addr = \"2:5020/200.0\"\nlocal_name = \"list\"\n"
                            "sender_address = \"list@lists.example\"\narea = \"INET.LIST\"\n"
                            "origin = \"Lists at the gate\"\n") +
         gatesys::entry(0, 1, "ftn_addr = \"2:5020/200.0\"\nfull_name = \"Fido User\"\nlocal_name = \"fido\"\n");
}

// crashmail as the tosser beside one system: its netmail folder and
// inbound, the areas given, the nodes with their packet passwords.
std::string crashmail_prefs(const std::string& dir, const std::string& aka, const std::string& inbound,
                            const std::string& netmail, const std::string& more) {
  for (const char* d : {"out", "tmp", "pkt", "bad", "area"}) sys::make_dirs(dir + "/" + d);
  std::string prefs = dir + "/crashmail.prefs";
  sys::write(prefs, "SYSOP \"Sysop\"\nLOGFILE \"" + dir + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + dir +
                        "/dupes\" 1000\nDUPEMODE BAD\nDEFAULTZONE 2\nINBOUND \"" + inbound + "\"\nOUTBOUND \"" +
                        dir + "/out\"\nTEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" + dir + "/tmp\"\nPACKETDIR \"" +
                        dir + "/pkt\"\nSTATSFILE \"" + dir + "/stats\"\nAKA " + aka +
                        "\nDOMAIN \"fidonet\"\n" + more + "NETMAIL \"NETMAIL\" " + aka + " MSG \"" + netmail +
                        "\"\nAREA \"BAD\" " + aka + " MSG \"" + dir + "/bad\"\n");
  return prefs;
}

// The uplink's tosser: tosses the gateway's packets into INET.LIST, and
// only with the entry's packet password.
std::string uplink_prefs(const std::string& dir, const std::string& inbound) {
  sys::make_dirs(dir + "/netmail");
  return crashmail_prefs(dir, kUplink, inbound, dir + "/netmail",
                         "NODE 2:5020/100 \"\" \"" + std::string(kPacketPassword) +
                             "\"\nAREA \"INET.LIST\" 2:5020/200 MSG \"" + dir +
                             "/area\"\nEXPORT 2:5020/100\n");
}

std::vector<std::string> msgs_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : sys::names(dir))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".msg") == 0 && n != "1.msg") out.push_back(dir + "/" + n);
  return out;
}

std::vector<std::string> with_suffix(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const std::string& n : sys::names(dir))
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(dir + "/" + n);
  return out;
}

class GateInet : public mailrobot::MailChainTest {
 protected:
  // The gateway node with its POP3 account at the chain and the uplink as
  // a binkp peer.
  std::unique_ptr<sys::Node> node(uint16_t peer_port = 0) {
    std::string tables = mailrobot::account("nodea", chain_) +
                         sys::binkp_peer("Uplink", kUplink, peer_port ? peer_port : sys::free_port(),
                                         kSessionPassword) +
                         gateway_toml();
    auto n = std::make_unique<sys::Node>(root_, "gw", sys::NodeConf{"2:5020/100", "", tables});
    // The tosser keeps its high-water mark in 1.msg of the folder.
    sys::write(n->path("netmail/1.msg"), std::string(191, '\0'));
    return n;
  }
  // The mails at the server: read mail moves from new/ to cur/ there, and
  // what counts is that it is still there.
  size_t on_server() const {
    std::string cur = chain_.maildir_new("nodea");
    cur.replace(cur.size() - 3, 3, "cur");
    return sys::names(chain_.maildir_new("nodea")).size() + sys::names(cur).size();
  }
  int swaks(const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"--to", "nodea@kov.test", "--from", "joe@example.com"};
    argv.insert(argv.end(), more.begin(), more.end());
    std::string out;
    int rc = mailrobot::swaks(chain_, argv, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
};

TEST_F(GateInet, NetmailForAUserEchomailForAListAndRepliesThread) {
  auto gw = node();
  ASSERT_TRUE(gw->ok()) << gw->error();
  swaks({"--header", "To: Fido User <fido@kov.test>", "--header", "Subject: Hello Fido", "--header",
         "In-Reply-To: <MSGID_2=3a5020=2f200_1a2b3c4d@fidonet.example>", "--body", "Dear Fido,\nthanks.\n"});
  swaks({"--header", "To: list@lists.example", "--header", "Subject: List talk", "--header",
         "Organization: Example Org", "--body", "A post to the list.\n"});
  // The list sends back what this gateway gated out of a message without
  // MSGID: it must not come in again.
  swaks({"--header", "To: list@lists.example", "--header", "Subject: Echo of our own", "--header",
         "Message-Id: <NOMSGID_2=3a5020=2f100_261227_101112__1a2b3c4d@fidonet.example>", "--body", "Loop\n"});
  ASSERT_EQ(chain_.delivered("nodea"), 3u) << chain_.logs();

  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  EXPECT_EQ(on_server(), 0u) << "gated mail leaves the server" << gw->log();
  EXPECT_EQ(gw->leftovers(), std::vector<std::string>{});

  // The netmail: a *.MSG for the fixed user, threading to the FidoNet
  // message it answers.
  std::vector<std::string> nm = msgs_in(gw->path("netmail"));
  ASSERT_EQ(nm.size(), 1u) << gw->log();
  std::string m = sys::read(nm[0]);
  ASSERT_GT(m.size(), 190u);
  EXPECT_STREQ(m.c_str() + 36, "Fido User");
  EXPECT_STREQ(m.c_str() + 72, "Hello Fido");
  EXPECT_NE(m.find("\x01REPLY: 2:5020/200 1a2b3c4d\r"), std::string::npos) << m.substr(190);
  EXPECT_NE(m.find("Dear Fido,\rthanks.\r"), std::string::npos) << m.substr(190);

  // The tosser beside the gateway exports it to the node.
  std::string cm = root_ + "/cm";
  std::string prefs = crashmail_prefs(cm, "2:5020/100", gw->path("inbound"), gw->path("netmail"),
                                      "NODE 2:5020/200 \"\" \"\"\nROUTE \"2:5020/200\" 2:5020/200 2:5020/100\n");
  std::string out;
  ASSERT_EQ(sys::run({"/usr/bin/crashmail", "SCAN", "SETTINGS", prefs}, cm, 60000, &out), 0) << out;
  std::vector<std::string> exported = with_suffix(cm + "/out", ".out");
  ASSERT_EQ(exported.size(), 1u) << out << sys::read(cm + "/crashmail.log");
  std::string pkt = sys::read(exported[0]);
  EXPECT_NE(pkt.find("Dear Fido,\rthanks.\r"), std::string::npos);

  // The echomail: a packet for the uplink, which its tosser takes with the
  // entry's password into the list's area.
  std::vector<std::string> pkts = with_suffix(gw->path("inbound"), ".pkt");
  ASSERT_EQ(pkts.size(), 1u) << gw->log();
  std::string up = root_ + "/up";
  std::string uprefs = uplink_prefs(up, gw->path("inbound"));
  ASSERT_EQ(sys::run({"/usr/bin/crashmail", "TOSS", "SETTINGS", uprefs}, up, 60000, &out), 0) << out;
  std::vector<std::string> tossed = msgs_in(up + "/area");
  ASSERT_EQ(tossed.size(), 1u) << "the loop is not gated: " << out << sys::read(up + "/crashmail.log");
  std::string e = sys::read(tossed[0]);
  EXPECT_STREQ(e.c_str() + 72, "List talk");
  EXPECT_NE(e.find("A post to the list.\r"), std::string::npos) << e.substr(190);
  EXPECT_NE(e.find(" * Origin: Lists at the gate (2:5020/100)"), std::string::npos) << e.substr(190);
  EXPECT_NE(e.find("Organization: Example Org\r"), std::string::npos) << "kept header line";
  EXPECT_TRUE(msgs_in(up + "/bad").empty()) << sys::read(up + "/crashmail.log");
}

// Mail leaves the server only once its FidoNet message is on disk: with
// the netmail folder full the mail stays and is gated by the next run.
TEST_F(GateInet, AMailStaysOnTheServerUntilItsNetmailIsWritten) {
  auto gw = node();
  ASSERT_TRUE(gw->ok()) << gw->error();
  TmpfsMount fs(gw->path("netmail"), 64);
  if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  sys::write(gw->path("netmail/1.msg"), std::string(191, '\0'));
  std::string fill = gw->path("netmail/fill.bin");
  for (int i = 0; i < 64 && sys::file_size(fill) < 64 * 1024; ++i) sys::append(fill, std::string(4096, 'f'));
  swaks({"--header", "To: fido@kov.test", "--header", "Subject: Kept", "--body", "Wait for me.\n"});
  ASSERT_EQ(chain_.delivered("nodea"), 1u) << chain_.logs();

  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  EXPECT_EQ(on_server(), 1u) << "deleted before its netmail was written\n" << gw->log();
  EXPECT_TRUE(msgs_in(gw->path("netmail")).empty());

  unlink(fill.c_str());
  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  EXPECT_EQ(on_server(), 0u) << gw->log();
  std::vector<std::string> nm = msgs_in(gw->path("netmail"));
  ASSERT_EQ(nm.size(), 1u) << gw->log();
  EXPECT_NE(sys::read(nm[0]).find("Wait for me.\r"), std::string::npos);
  EXPECT_EQ(gw->leftovers(), std::vector<std::string>{});
}

TEST_F(GateInet, AHundredMailsInOneCycleHaveAHundredMsgids) {
  auto gw = node();
  ASSERT_TRUE(gw->ok()) << gw->error();
  // Straight into the Maildir, as exim would have put them: a hundred
  // list mails without Message-IDs that could be mapped.
  std::string box = chain_.maildir_new("nodea");
  struct stat st {};
  ASSERT_EQ(stat(box.c_str(), &st), 0);
  for (int i = 0; i < 100; ++i) {
    std::string f = box + "/" + std::to_string(1000 + i) + ".gate" + std::to_string(i) + ".test";
    sys::write(f, "From: poster" + std::to_string(i) + "@example.com\nTo: list@lists.example\nSubject: Post " +
                      std::to_string(i) + "\nMessage-ID: <post" + std::to_string(i) +
                      "@example.com>\n\nBody of post " + std::to_string(i) + "\n");
    ASSERT_EQ(chown(f.c_str(), st.st_uid, st.st_gid), 0);
  }
  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  EXPECT_EQ(on_server(), 0u) << gw->log();

  std::string up = root_ + "/up";
  std::string uprefs = uplink_prefs(up, gw->path("inbound"));
  std::string out;
  ASSERT_EQ(sys::run({"/usr/bin/crashmail", "TOSS", "SETTINGS", uprefs}, up, 60000, &out), 0) << out;
  std::vector<std::string> tossed = msgs_in(up + "/area");
  EXPECT_EQ(tossed.size(), 100u) << out << sys::read(up + "/crashmail.log");
  EXPECT_TRUE(msgs_in(up + "/bad").empty()) << "a dupe goes to BAD: " << sys::read(up + "/crashmail.log");
  std::set<std::string> ids;
  for (const std::string& t : tossed) {
    std::string m = sys::read(t);
    size_t p = m.find("\x01MSGID: ");
    if (p != std::string::npos) ids.insert(m.substr(p, m.find('\r', p) - p));
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST_F(GateInet, AnAttachmentReachesTheNodeOverBinkp) {
  if (!sys::Binkd::installed()) GTEST_SKIP() << "binkd needed";
  uint16_t port = sys::free_port();
  sys::Binkd peer(root_, kUplink, "2:5020/100", port, kSessionPassword);
  auto gw = node(peer.port());
  ASSERT_TRUE(gw->ok()) << gw->error();
  ASSERT_TRUE(peer.serve());
  std::string data = sys::random_data(30000, 7);
  std::string file = root_ + "/report.bin";
  sys::write(file, data);
  swaks({"--header", "To: fido@kov.test", "--header", "Subject: The report", "--attach", file});
  ASSERT_EQ(chain_.delivered("nodea"), 1u) << chain_.logs();
  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  ASSERT_EQ(msgs_in(gw->path("netmail")).size(), 2u) << gw->log();

  ASSERT_EQ(gw->run({"-s"}), 0) << gw->output();
  ASSERT_TRUE(sys::wait_until([&] { return sys::exists(peer.inbound() + "/report.bin"); }, 20000))
      << gw->log() << peer.log();
  EXPECT_TRUE(sys::holds(peer.inbound() + "/report.bin", data));
  // Sent with kill-file-sent: nothing of it stays in the inbound.
  EXPECT_FALSE(sys::exists(gw->path("inbound/report.bin")));
  peer.stop();
}

}  // namespace
