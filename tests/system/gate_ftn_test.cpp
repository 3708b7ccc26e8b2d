// FidoNet to Internet through the programs: netmail to the gateway AKA,
// written by crashwrite and left in the netmail folder as the editor's
// *.MSG, or queued by the mailer as a packet for the gateway AKA, leaves
// `kovaline -s` as Internet mail through exim, whose DATA ACL checks the
// header syntax, into the Maildirs of every address its text names; the
// source is marked sent only once the mail went. Replies thread, and the
// body's transfer encoding follows the settings.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/system/gate_support.h"
#include "tests/system/harness.h"
#include "tests/system/mail_support.h"

namespace {

using sys::Node;

constexpr const char* kGateAka = "2:5020/999";
constexpr const char* kPeer = "2:5020/200";

void gate_chain(kovtest::MailChain* chain) {
  // A header a FidoNet text could forge or break is refused here.
  chain->acl_data = "  require verify = header_syntax\n  accept\n";
}

class GateFtnSystem : public mailsys::ChainSuite<gate_chain> {
 protected:
  bool tools() const { return access("/usr/bin/crashwrite", X_OK) == 0; }
  // The node: the SMTP account through exim, and a gateway whose kind-4
  // entry takes netmail of 2:5020/* at the gateway AKA; a To: line at the
  // top of the text gives the recipient (list B), other lines are kept.
  std::string tables(unsigned encoding = 0, const std::string& entry_more = "",
                     const std::string& gateway_more = "") const {
    return mailsys::account("nodea", chain_) +
           gatesys::gateway(kGateAka, "fidonet.example",
                            "line_width = 30\nblank_char = 95\nbody_encoding = " + std::to_string(encoding) +
                                "\n" + gateway_more + "[[gateway.headers_out]]\nname = \"To:\"\naction = 2\n"
                                "[[gateway.headers_out]]\nname = \"\"\naction = 1\n") +
           gatesys::entry(4, 1, "ftn_addr = \"" + std::string(kPeer) + "\"\naddress_masks = \"2:5020/*\"\n" + entry_more);
  }
  // A packet of one netmail from kPeer to the gateway, as crashwrite writes
  // it; its path.
  std::string write_packet(const std::string& dir, const std::string& text, const std::string& subject,
                           bool attach = false) {
    sys::make_dirs(dir);
    sys::write(dir + "/text.txt", text);
    std::string out;
    std::vector<std::string> argv{"/usr/bin/crashwrite", "DIR", dir, "FROMNAME", "Joe Bloggs", "FROMADDR", kPeer,
                                  "TONAME", "Kovaline", "TOADDR", kGateAka, "SUBJECT", subject, "TEXT",
                                  dir + "/text.txt", "PKTFROMADDR", kPeer, "PKTTOADDR", kGateAka};
    if (attach) argv.push_back("FILEATTACH");
    int rc = sys::run(argv, dir, 30000, &out);
    EXPECT_EQ(rc, 0) << out;
    for (const std::string& n : sys::names(dir))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pkt") == 0) return dir + "/" + n;
    ADD_FAILURE() << "crashwrite wrote no packet: " << out;
    return "";
  }
  // The netmail of a packet as the *.MSG the sysop's editor leaves in the
  // folder (local, not sent): the packed header's fields at their stored
  // offsets, the zones from the packet header, the same text.
  static std::string stored_from_packet(const std::string& pkt) {
    constexpr size_t kMsg = 58;
    std::string h(190, '\0');
    auto copy16 = [&](size_t to, size_t from) { h.replace(to, 2, pkt, from, 2); };
    copy16(168, kMsg + 2);  // origin node
    copy16(166, kMsg + 4);  // destination node
    copy16(172, kMsg + 6);  // origin net
    copy16(174, kMsg + 8);  // destination net
    copy16(178, 34);        // origin zone
    copy16(176, 36);        // destination zone
    h.replace(144, 19, pkt, kMsg + 14, 19);
    size_t p = kMsg + 34;
    const size_t fields[3] = {36, 0, 72};  // to, from, subject
    for (size_t at : fields) {
      size_t end = pkt.find('\0', p);
      h.replace(at, end - p, pkt, p, end - p);
      p = end + 1;
    }
    h[186] = 0x01;  // private
    h[187] = 0x01;  // local (0x100)
    size_t end = pkt.find('\0', p);
    return h + pkt.substr(p, end - p) + std::string(1, '\0');
  }
  // Queues the packet for the gateway AKA as the mailer does (a flow-file
  // line that keeps the file); its path.
  static std::string queue_packet(const Node& node, const std::string& bytes) {
    std::string queued = node.path("files/gate.pkt");
    sys::make_dirs(node.path("files"));
    sys::write(queued, bytes);
    node.attach(kGateAka, queued, 0);
    return queued;
  }
  // The one mail of a user (waiting for exim's deliveries).
  std::string one_mail(const char* user) {
    EXPECT_EQ(chain_.delivered(user), 1u) << chain_.logs();
    std::vector<std::string> m = mailsys::mails(chain_, user);
    return m.size() == 1 ? sys::read(m[0]) : std::string();
  }
  static std::string headers(const std::string& mail) { return mail.substr(0, mail.find("\n\n") + 1); }
};

const char kText[] = "To: nodea@kov.test\nGw-BCC: nodeb@kov.test\n\nHello through the gateway.\n";

void expect_gated(const std::string& a, const std::string& b) {
  for (const std::string* m : {&a, &b}) {
    std::string h = m->substr(0, m->find("\n\n") + 1);
    EXPECT_NE(h.find("\nTo: nodea@kov.test\n"), std::string::npos) << *m;
    EXPECT_NE(h.find("\nFrom: \"Joe Bloggs\" <Joe_Bloggs@"), std::string::npos) << *m;
    EXPECT_NE(h.find("\nSubject: Gated hello\n"), std::string::npos) << *m;
    EXPECT_EQ(h.find("Gw-BCC"), std::string::npos) << *m;
    EXPECT_EQ(h.find("nodeb"), std::string::npos) << "the blind copy shows in no header: " << *m;
    EXPECT_NE(m->find("\n\nHello through the gateway.\n"), std::string::npos) << *m;
  }
}

TEST_F(GateFtnSystem, NetmailOfTheFolderReachesBothAddressesAndIsMarkedSentAfterwards) {
  if (!tools()) GTEST_SKIP() << "crashwrite needed";
  Node a(root_, "a", {"2:5020/100", "", tables()});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string pkt = write_packet(root_ + "/cw", kText, "Gated hello");
  ASSERT_FALSE(pkt.empty());
  std::string msg = a.path("netmail/2.msg");
  sys::write(msg, stored_from_packet(sys::read(pkt)));

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  std::string ma = one_mail("nodea"), mb = one_mail("nodeb");
  expect_gated(ma, mb);
  std::string after = sys::read(msg);
  ASSERT_GT(after.size(), 190u) << "the netmail stays, marked";
  EXPECT_EQ(uint8_t(after[186]) & 0x08, 0x08) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});

  // Sent once: the next run sends nothing again.
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_EQ(chain_.delivered("nodea"), 1u);
}

TEST_F(GateFtnSystem, PacketQueuedForTheGatewayIsGatedAndItsMessageMarkedInPlace) {
  if (!tools()) GTEST_SKIP() << "crashwrite needed";
  Node a(root_, "a", {"2:5020/100", "", tables()});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string pkt = write_packet(root_ + "/cw", kText, "Gated hello");
  ASSERT_FALSE(pkt.empty());
  std::string queued = queue_packet(a, sys::read(pkt));
  std::string before = sys::read(queued);
  constexpr size_t kAttr = 58 + 10;  // the first message's attribute word
  ASSERT_GT(before.size(), kAttr + 2);
  ASSERT_EQ(uint8_t(before[kAttr]) & 0x08, 0);

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  expect_gated(one_mail("nodea"), one_mail("nodeb"));
  std::string after = sys::read(queued);
  ASSERT_EQ(after.size(), before.size()) << a.log();
  EXPECT_EQ(uint8_t(after[kAttr]), uint8_t(before[kAttr] | 0x08)) << a.log();
  // Nothing else in the packet changed.
  after[kAttr] = before[kAttr];
  EXPECT_TRUE(after == before);

  // A sent message is not gated again.
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_EQ(chain_.delivered("nodea"), 1u);
}

TEST_F(GateFtnSystem, RemoteFileAttachNeitherSendsNorDeletesTheFileItNames) {
  if (!tools()) GTEST_SKIP() << "crashwrite needed";
  // The entry lets files go along with mail (flag bit 1).
  Node a(root_, "a", {"2:5020/100", "", tables(0, "flags = 2\n")});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string victim = a.path("secret.txt");
  sys::write(victim, "the system's own file\n");
  std::string pkt = write_packet(root_ + "/cw", "To: nodea@kov.test\n\nTake this.\n", victim, true);
  ASSERT_FALSE(pkt.empty());
  std::string bytes = sys::read(pkt);
  ASSERT_EQ(uint8_t(bytes[58 + 10]) & 0x10, 0x10) << "a file-attach message";
  queue_packet(a, bytes);

  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  // The text goes; the file it names neither goes nor is deleted.
  std::string m = one_mail("nodea");
  EXPECT_NE(m.find("\n\nTake this.\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("the system's own file"), std::string::npos) << m;
  EXPECT_EQ(m.find("secret.txt\""), std::string::npos) << m;
  EXPECT_TRUE(sys::holds(victim, "the system's own file\n"));
  EXPECT_GE(a.log_count("secret.txt"), 1) << a.log();
}

// A stored *.MSG from the peer to the gateway with the kludges given.
std::string stored_msg(const std::string& to, const std::string& subject, const std::string& kludges,
                       const std::string& text, unsigned attr = 0x0001) {
  std::string h(190, '\0');
  auto put16 = [&](size_t at, unsigned v) {
    h[at] = char(v & 0xFF);
    h[at + 1] = char((v >> 8) & 0xFF);
  };
  std::memcpy(&h[0], "Joe Bloggs", 10);
  std::memcpy(&h[36], to.data(), to.size());
  std::memcpy(&h[72], subject.data(), subject.size());
  std::memcpy(&h[144], "27 Dec 26  10:11:12", 19);
  put16(166, 999);
  put16(168, 200);
  put16(172, 5020);
  put16(174, 5020);
  put16(176, 2);
  put16(178, 2);
  put16(186, attr);
  return h + "\x01INTL 2:5020/999 2:5020/200\r" + kludges + text + std::string(1, '\0');
}

TEST_F(GateFtnSystem, ReplyToAGatedMessageThreads) {
  Node a(root_, "a", {"2:5020/100", "", tables()});
  ASSERT_TRUE(a.ok()) << a.error();
  // The MSGID the gateway gave an Internet mail <first.1@kov.test>.
  sys::write(a.path("netmail/7.msg"),
             stored_msg("nodea@kov.test", "Re: first", "\x01MSGID: 2:5020/200 5f3a0001\r"
                        "\x01REPLY: <first.1@kov.test> 8c1e2f3a\r", "A reply.\r"));
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  std::string h = headers(one_mail("nodea"));
  EXPECT_NE(h.find("\nIn-Reply-To: <first.1@kov.test>\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\nMessage-ID: <"), std::string::npos) << h;
}

TEST_F(GateFtnSystem, EightBitBodyGoesAsTheSettingsChoose) {
  struct Case {
    unsigned choice;
    const char* cte;
    const char* body;
  } cases[] = {{0, "8bit", "Gr\xfc\xdf Gott =)\n"}, {1, "quoted-printable", "Gr=fc=df Gott =3d)\n"}};
  for (const Case& c : cases) {
    mailsys::empty_mailboxes(chain_);
    std::string name = "e" + std::to_string(c.choice);
    Node a(root_, name, {"2:5020/100", "", tables(c.choice)});
    ASSERT_TRUE(a.ok()) << a.error();
    sys::write(a.path("netmail/3.msg"), stored_msg("nodea@kov.test", "Umlauts", "", "Gr\xfc\xdf Gott =)\r"));
    ASSERT_EQ(a.run({"-s"}), 0) << a.output();
    std::string m = one_mail("nodea");
    EXPECT_NE(headers(m).find(std::string("\nContent-Transfer-Encoding: ") + c.cte + "\n"), std::string::npos) << m;
    EXPECT_NE(m.find(std::string("\n\n") + c.body), std::string::npos) << m;
  }
}

TEST_F(GateFtnSystem, LocalFileAttachGoesAsAPartOfTheMail) {
  // The entry lets files go along, the settings as parts of one mail.
  Node a(root_, "a", {"2:5020/100", "", tables(0, "flags = 2\n", "multipart = true\n")});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string file = a.path("report.txt");
  sys::write(file, "hello file\n");
  constexpr unsigned kPvtFilLocal = 0x0001 | 0x0010 | 0x0100;
  sys::write(a.path("netmail/4.msg"), stored_msg("nodea@kov.test", file, "", "See the report.\r", kPvtFilLocal));
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  std::string m = one_mail("nodea");
  size_t at = m.find("boundary=\"");
  ASSERT_NE(at, std::string::npos) << m;
  std::string b = m.substr(at + 10, m.find('"', at + 10) - at - 10);
  EXPECT_NE(m.find("\n--" + b + "\nContent-Type: text/plain; charset=us-ascii\n\nSee the report.\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("\n--" + b + "\nContent-Type: application/octet-stream; name=\"report.txt\"\n"), std::string::npos)
      << m;
  EXPECT_NE(m.find("\naGVsbG8gZmlsZQo="), std::string::npos) << "the file, base64: " << m;
  EXPECT_NE(m.find("\n--" + b + "--\n"), std::string::npos) << m;
  EXPECT_TRUE(sys::holds(file, "hello file\n")) << "kept: not kill-file-sent";
  EXPECT_EQ(uint8_t(sys::read(a.path("netmail/4.msg"))[186]) & 0x08, 0x08) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

}  // namespace
