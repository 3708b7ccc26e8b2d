// Internet mail into FidoNet through the programs: mail handed to exim
// (swaks, or straight into the Maildir dovecot serves), fetched by
// kovaline by POP3 and gated as its gateway.kov (built from TOML by
// kovconf) says: a netmail *.MSG that crashmail exports, an echomail
// packet that crashmail tosses with the entry's password, a hundred mails
// with a hundred MSGIDs, a reply that threads, and an attachment that
// reaches the FidoNet node over binkp, and Russian mail in KOI8-R and
// ISO-8859-5 that arrives as netmail in the FidoNet code page.
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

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

// text (UTF-8) in the character set `to`, as iconv has it; "" when it
// cannot.
std::string in_charset(const std::string& text, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == iconv_t(-1)) return "";
  std::string out(text.size() * 2, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* o = out.data();
  size_t out_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (r == size_t(-1) || in_left != 0) return "";
  out.resize(out.size() - out_left);
  return out;
}

// An RFC 2047 Q-encoded word of bytes in charset.
std::string q_word(const char* charset, const std::string& bytes) {
  std::string w = "=?" + std::string(charset) + "?q?";
  for (unsigned char c : bytes) {
    char hexbuf[4];
    std::snprintf(hexbuf, sizeof hexbuf, "=%02X", c);
    w += c == ' ' ? std::string("_") : (c < 0x80 && std::isalnum(c)) ? std::string(1, char(c)) : std::string(hexbuf);
  }
  return w + "?=";
}

// The index of the set whose FidoNet name is `name` in codepage.dat (a
// table of 4-byte offsets to descriptors that open with that name), or -1.
int codepage_index(const std::string& dat, const std::string& name) {
  for (size_t i = 0; (i + 1) * 4 <= 1024 && (i + 1) * 4 <= dat.size(); ++i) {
    const auto* t = reinterpret_cast<const unsigned char*>(dat.data()) + i * 4;
    size_t off = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
    if (off == 0 || off + 20 > dat.size()) continue;
    if (std::string(dat.c_str() + off) == name) return int(i);
  }
  return -1;
}

class GateInet : public mailrobot::MailChainTest {
 protected:
  // The gateway node with its POP3 account at the chain and the uplink as
  // a binkp peer.
  // `gateway` replaces the usual gateway description.
  std::unique_ptr<sys::Node> node(uint16_t peer_port = 0, const std::string& gateway = "") {
    std::string tables = mailrobot::account("nodea", chain_) +
                         sys::binkp_peer("Uplink", kUplink, peer_port ? peer_port : sys::free_port(),
                                         kSessionPassword) +
                         (gateway.empty() ? gateway_toml() : gateway);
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

// With translation on, Russian mail in KOI8-R and in ISO-8859-5 (text
// and RFC 2047 subject) arrives as netmail in CP866, the code page the
// gateway names, marked so by its CHRS kludge.
TEST_F(GateInet, RussianMailArrivesAsNetmailInTheFtnCodePage) {
  std::string dat = sys::read(sys::program("codepage.dat"));
  int cp866 = codepage_index(dat, "CP866");
  ASSERT_GE(cp866, 0) << "no CP866 in codepage.dat";
  auto gw = node(0, gatesys::gateway("2:5020/100", "fidonet.example",
                                     "translate = true\nftn_charset = " + std::to_string(cp866) + "\n") +
                        gatesys::entry(0, 1, "ftn_addr = \"2:5020/200.0\"\nfull_name = \"Fido User\"\n"
                                             "local_name = \"fido\"\n"));
  ASSERT_TRUE(gw->ok()) << gw->error();
  // The sets live beside the configuration, as the sysop installs them.
  sys::write(gw->path("codepage.dat"), dat);

  struct Case {
    const char* charset;
    const char* subject;  // UTF-8
    const char* text;     // UTF-8
  } cases[] = {
      {"koi8-r", "Привет из сети", "Здравствуй, Фидо!\nЭто письмо в КОИ-8.\n"},
      {"iso-8859-5", "Вопрос о шлюзе", "Добрый день.\nЁлки и ёжики в ISO-8859-5.\n"},
  };
  for (const Case& c : cases) {
    std::string subject = in_charset(c.subject, c.charset);
    std::string text = in_charset(c.text, c.charset);
    ASSERT_FALSE(subject.empty() || text.empty()) << c.charset;
    swaks({"--header", "To: Fido User <fido@kov.test>", "--header", "Subject: " + q_word(c.charset, subject),
           "--header", "MIME-Version: 1.0", "--header",
           "Content-Type: text/plain; charset=" + std::string(c.charset), "--header",
           "Content-Transfer-Encoding: 8bit", "--body", text});
  }
  ASSERT_EQ(chain_.delivered("nodea"), 2u) << chain_.logs();

  ASSERT_EQ(gw->run({"-f"}), 0) << gw->output();
  EXPECT_EQ(on_server(), 0u) << gw->log();
  std::vector<std::string> nm = msgs_in(gw->path("netmail"));
  ASSERT_EQ(nm.size(), 2u) << gw->log();
  // The server drops a mail from its folder when the session ends with
  // the mail marked deleted: that change is not older than the netmail.
  auto mtime = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return std::pair<long, long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  std::string box = chain_.maildir_new("nodea");
  std::string cur = box.substr(0, box.size() - 3) + "cur";
  auto dropped = std::max(mtime(box), mtime(cur));
  std::vector<std::string> msgs;
  for (const std::string& p : nm) {
    msgs.push_back(sys::read(p));
    EXPECT_LE(mtime(p), dropped) << "mail deleted from the server before its netmail was written";
  }
  for (const Case& c : cases) {
    std::string subject = in_charset(c.subject, "CP866");
    std::string text = in_charset(c.text, "CP866");
    std::replace(text.begin(), text.end(), '\n', '\r');
    ASSERT_FALSE(subject.empty() || text.empty());
    const std::string* found = nullptr;
    for (const std::string& m : msgs)
      if (m.size() > 190 && subject == m.c_str() + 72) found = &m;
    ASSERT_NE(found, nullptr) << c.charset << ": no netmail with the subject in CP866";
    const std::string& m = *found;
    EXPECT_NE(m.find(text), std::string::npos) << c.charset << ": " << m.substr(190);
    EXPECT_NE(m.find("\x01" "CHRS: CP866 2\r"), std::string::npos) << c.charset << ": " << m.substr(190);
  }
  EXPECT_EQ(gw->leftovers(), std::vector<std::string>{});
}

}  // namespace
