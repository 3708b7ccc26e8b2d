// kovaline's SMTP server through the program: a resident kovaline with its
// server on a free port, configured with kovconf, fed by swaks, msmtp,
// exim and a raw client that sends exactly the bytes a test gives.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/exim.h"
#include "tests/support/scratch.h"
#include "tests/system/harness.h"
#include "tests/system/smtpd_support.h"

namespace {

using smtpdtest::RawSmtp;
using smtpdtest::spooled;

// X_OK asks for a file this user may run; the tests skip themselves when their client tool is
// missing instead of failing.
bool have(const char* path) { return access(path, X_OK) == 0; }

// Shared by the tests below: start_node fills port_, spool_ and node_, so a test calls it before
// it opens a client or reads the spool. Values the server's configuration needs, such as a DNS
// port or a mounted spool, have to exist before that call.
class Smtpd : public sys::SystemTest {
 protected:
  // A resident node with its SMTP server; the spool in spool_dir (made
  // when missing) or under the node.
  void start_node(const std::string& smtp_more = "", const std::string& spool_dir = "",
                  const std::string& dns = "127.0.0.1") {
    // The port is chosen first because it is written into the configuration and is also what the
    // clients connect to.
    port_ = sys::free_port();
    spool_ = spool_dir.empty() ? root_ + "/a/spool" : spool_dir;
    sys::make_dirs(spool_);
    // The configuration gets the spool path with a slash at its end while spool_ has none, since
    // msg_of, dlv_of and spooled add their own.
    sys::NodeConf conf{"2:5020/100", "", smtpdtest::mail_tables(port_, spool_ + "/", root_ + "/a/log/mail.log",
                                                                smtp_more, dns)};
    node_ = std::make_unique<sys::Node>(root_, "a", conf);
    ASSERT_TRUE(node_->ok()) << node_->error();
    node_->start();
    // A started process does not listen yet. Without this wait the first connection of a test
    // could be refused.
    ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(port_); }, 15000)) << node_->log();
  }
  void TearDown() override {
    // node_ is null when the test skipped before start_node, or when it stopped the node itself
    // and reset the pointer.
    if (node_) {
      // The exit status counts as well: a server that works through the test but ends with an
      // error fails it here.
      EXPECT_EQ(node_->stop(), 0);
    }
    sys::SystemTest::TearDown();
  }
  std::string mail_log() const { return sys::read(root_ + "/a/log/mail.log"); }
  std::string msg_of(const std::string& n) const { return sys::read(spool_ + "/" + n + ".msg"); }
  std::string dlv_of(const std::string& n) const { return sys::read(spool_ + "/" + n + ".dlv"); }
  // Nothing half-written left in the spool.
  bool no_temporaries() const {
    // Looks for .tmp anywhere in the name, so a temporary with something after the suffix is found
    // too.
    for (const std::string& n : sys::names(spool_))
      if (n.find(".tmp") != std::string::npos) return false;
    return true;
  }
  uint16_t port_ = 0;
  std::string spool_;
  std::unique_ptr<sys::Node> node_;
};

// Returns swaks' exit status and leaves the SMTP dialogue in *out. The arguments in more come
// last, after the server and the HELO name that the Received check expects.
int swaks(uint16_t port, const std::vector<std::string>& more, std::string* out) {
  std::vector<std::string> argv = {"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(port), "--timeout", "20",
                                   "--helo", "client.test"};
  argv.insert(argv.end(), more.begin(), more.end());
  return sys::run(argv, "/", 60000, out);
}

// accepted is used twice: it gives the exit status expected of swaks and counts the messages that
// must be in the spool at the end.
struct RelayCase {
  const char* name;
  const char* to;
  bool auth;
  bool accepted;
  const char* reply;  // the reply that shows in swaks' output
};

TEST_F(Smtpd, SwaksRelayTable) {
  if (!have("/usr/bin/swaks")) GTEST_SKIP() << "swaks is needed";
  start_node();
  // The two foreign rows differ just in auth, so the login alone turns 550 into 250. The replies
  // repeat the address in the case the client used, though the user is found in any case.
  const RelayCase cases[] = {
      {"local user", "fido@kov.test", false, true, "250 <fido@kov.test> recipient OK"},
      {"alias, any case", "PostMaster@KOV.test", false, true, "250 <PostMaster@KOV.test> recipient OK"},
      {"unknown user", "nobody@kov.test", false, false, "550 <nobody@kov.test> no such user here"},
      {"relay refused", "someone@foreign.test", false, false, "550 <someone@foreign.test> relaying denied"},
      {"relay after AUTH", "someone@foreign.test", true, true, "250 <someone@foreign.test> recipient OK"},
  };
  size_t accepted = 0;
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> more = {"--from", "sender@outside.test", "--to", c.to};
    if (c.auth) more.insert(more.end(), {"--auth", "LOGIN", "--auth-user", "fido", "--auth-password", "secret"});
    std::string out;
    int rc = swaks(port_, more, &out);
    // Compares two truth values, so a refused row fails the test when swaks ends with 0, just as
    // an accepted one does when it ends with an error.
    EXPECT_EQ(rc == 0, c.accepted) << out;
    EXPECT_NE(out.find(c.reply), std::string::npos) << out;
    if (c.accepted) ++accepted;
  }
  std::vector<std::string> got = spooled(spool_);
  // Three rows are accepted, so a matching count also makes the indexes 0 to 2 below valid.
  ASSERT_EQ(got.size(), accepted);
  // Each envelope: the sender as given, then the recipient as given.
  std::vector<std::string> envelopes;
  for (const std::string& n : got) envelopes.push_back(dlv_of(n));
  // The spool's names need not follow the order of the table. Sorted by bytes the upper-case P
  // comes before f and s, which gives the order PostMaster, fido, someone.
  std::sort(envelopes.begin(), envelopes.end());
  EXPECT_EQ(envelopes[0], "sender@outside.test\nPostMaster@KOV.test\n");
  EXPECT_EQ(envelopes[1], "sender@outside.test\nfido@kov.test\n");
  EXPECT_EQ(envelopes[2], "sender@outside.test\nsomeone@foreign.test\n");
  for (const std::string& n : got) {
    std::string m = msg_of(n);
    // rfind with position 0 tests for a prefix: the server's Received header must be the very
    // first thing in the file. The text compared ends after "for ", leaving open what follows it.
    EXPECT_EQ(m.rfind("Received: from client.test ([127.0.0.1] \"EHLO client.test\")\r\n  by kov.test (Kovaline 2.24 Linux)\r\n  for ", 0), 0u) << m;
  }
  EXPECT_TRUE(no_temporaries());
  EXPECT_NE(mail_log().find("relaying denied"), std::string::npos);
}

TEST_F(Smtpd, MsmtpAuthenticatesWithCramMd5AndLogin) {
  if (!have("/usr/bin/msmtp")) GTEST_SKIP() << "msmtp is needed";
  start_node();
  // The last row has the right password for sleepy, so its refusal can come just from the user
  // being disabled; the row before it fails on the password alone.
  struct Case {
    const char* auth;
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {"cram-md5", "fido", "secret", true},
      {"login", "fido", "secret", true},
      {"cram-md5", "fido", "wrong", false},
      {"login", "sleepy", "secret", false},  // disabled
  };
  // Written with bare line feeds; the spooled copy is expected with CR LF, the line ends SMTP uses
  // on the wire.
  std::string body = "From: fido@kov.test\nTo: far@foreign.test\nSubject: via msmtp\n\nHello.\n";
  sys::write(root_ + "/body.txt", body);
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " " + c.user + " " + c.password);
    std::string out;
    // The shell is there for the redirection of the body. msmtp runs the passwordeval command and
    // takes its output as the password, so it never asks at a terminal.
    int rc = sys::run({"/bin/sh", "-c",
                       std::string("msmtp --host=127.0.0.1 --port=") + std::to_string(port_) +
                           " --tls=off --auth=" + c.auth + " --user=" + c.user + " --passwordeval='echo " +
                           c.password + "' --from=fido@kov.test far@foreign.test < " + root_ + "/body.txt"},
                      "/", 60000, &out);
    EXPECT_EQ(rc == 0, c.accepted) << out;
    if (c.accepted) ++accepted;
  }
  std::vector<std::string> got = spooled(spool_);
  ASSERT_EQ(got.size(), accepted);
  for (const std::string& n : got) {
    // The recipient is in a foreign domain, which SwaksRelayTable shows refused without a login; a
    // spooled message thus proves that the authentication took effect.
    EXPECT_EQ(dlv_of(n), "fido@kov.test\nfar@foreign.test\n");
    EXPECT_NE(msg_of(n).find("\r\nSubject: via msmtp\r\n\r\nHello.\r\n"), std::string::npos);
  }
}

TEST_F(Smtpd, DataIsKeptAsTransmittedAndOnlyCrLfDotCrLfEndsIt) {
  start_node();
  // Far beyond the 998 characters SMTP allows in a text line, and beyond the 2000-character
  // command refused below: the limit on commands must not apply to data.
  std::string long_line(5000, 'x');
  RawSmtp c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.reply(), 220);
  ASSERT_EQ(c.cmd("EHLO raw.test"), 250);
  // A second greeting is allowed and starts over.
  ASSERT_EQ(c.cmd("EHLO raw.test"), 250);
  ASSERT_EQ(c.cmd("MAIL FROM:<a@outside.test>"), 250);
  ASSERT_EQ(c.cmd("RCPT TO:<fido@kov.test>"), 250);
  ASSERT_EQ(c.cmd("DATA"), 354);
  // The doubled dot and the dot of .hidden must both reach the spool unchanged, as the server does
  // not undo dot-stuffing. The text ends with CR LF, which is also the first half of the end mark.
  std::string data = "Subject: dots\r\n\r\n..\r\n.hidden\r\n" + long_line + "\r\nend\r\n";
  // cmd adds CR LF after the dot, so the server sees CR LF . CR LF here and answers once for the
  // whole message.
  ASSERT_EQ(c.cmd(data + "."), 250);
  std::vector<std::string> got = spooled(spool_);
  ASSERT_EQ(got.size(), 1u);
  std::string m = msg_of(got[0]);
  // The server puts its own header in front, so the comparison starts at the first line sent. It
  // runs to the end of the file and would show an end mark stored by mistake.
  size_t body = m.find("Subject: dots\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(m.substr(body), data);

  // Each way another server may read as the end of the data: the whole
  // thing stays one message up to the real end and is refused, so nothing
  // after the fake end runs as a command.
  const char* const smuggles[] = {"\n.\n", "\r.\n", "\n.\r\n", "\r\n.\n", "\r\n.\r"};
  // The five rounds share one connection, so each refusal must also leave the session ready for
  // the next MAIL.
  for (const char* sm : smuggles) {
    SCOPED_TRACE(testing::PrintToString(std::string(sm)));
    ASSERT_EQ(c.cmd("MAIL FROM:<a@outside.test>"), 250);
    ASSERT_EQ(c.cmd("RCPT TO:<fido@kov.test>"), 250);
    ASSERT_EQ(c.cmd("DATA"), 354);
    std::string text = std::string("Subject: s\r\n\r\nhello") + sm +
                       "MAIL FROM:<evil@outside.test>\r\nRCPT TO:<fido@kov.test>\r\nDATA\r\nsmuggled\r\n.";
    std::string reply;
    // cmd reads a single reply. A server that stopped at the fake end would answer 250 for the
    // short message first, and its further replies would upset the codes checked in the next
    // round.
    EXPECT_EQ(c.cmd(text, &reply), 550) << reply;
    // Still the one message from the first part: neither half of the smuggled text was spooled.
    EXPECT_EQ(spooled(spool_).size(), 1u);
  }
  // Shows that replies and commands are still in step after the refusals; a left-over reply would
  // be read here instead.
  EXPECT_EQ(c.cmd("NOOP"), 250);
  // A command line longer than any command is refused whole.
  EXPECT_EQ(c.cmd("NOOP " + std::string(2000, 'n')), 500);
  EXPECT_EQ(c.cmd("QUIT"), 221);
  EXPECT_TRUE(no_temporaries());
}

TEST_F(Smtpd, SizeIsAdvertisedAndEnforced) {
  start_node();
  RawSmtp c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.reply(), 220);
  std::string ehlo;
  ASSERT_EQ(c.cmd("EHLO raw.test", &ehlo), 250);
  // reply joins the lines with a plain line feed, hence \n and not CR LF. The hyphen after the
  // code means more lines follow; 67108864 is 64 * 1024 * 1024.
  EXPECT_NE(ehlo.find("250-SIZE 67108864\n"), std::string::npos) << ehlo;
  EXPECT_NE(ehlo.find("AUTH LOGIN CRAM-MD5"), std::string::npos) << ehlo;
  // The declared size is over the advertised limit and does not even fit in 32 bits; the refusal
  // comes at MAIL, before any data is sent.
  EXPECT_EQ(c.cmd("MAIL FROM:<a@outside.test> SIZE=99999999999"), 552);
  EXPECT_EQ(c.cmd("QUIT"), 221);
}

TEST_F(Smtpd, EximRelaysIntoUsWithLongLinesKept) {
  if (!have("/usr/sbin/exim4")) GTEST_SKIP() << "exim4 is needed";
  uid_t uid;
  gid_t gid;
  // exim never runs a transport as root.
  if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
  start_node();
  std::string ex = root_ + "/exim";
  // The empty string stands for the directory itself, made before the two inside it.
  for (const char* d : {"", "/spool", "/log"}) sys::make_dirs(ex + d);
  // exim normally treats a route to its own host as a mistake; self = send in the router and
  // allow_localhost in the transport let it deliver to the server on the loopback address.
  std::string conf = kovtest::exim_conf_head(sys::free_port(), ex) +
                     "begin routers\nto_kovaline:\n  driver = manualroute\n  domains = kov.test\n"
                     "  route_list = * 127.0.0.1 byname\n  self = send\n  transport = to_kovaline\n"
                     "begin transports\nto_kovaline:\n  driver = smtp\n  port = " +
                     std::to_string(port_) + "\n  allow_localhost\n  hosts_try_auth =\n  user = " + std::string(kTestAccount) + "\n";
  sys::write(ex + "/exim.conf", conf);
  // 998 is the longest text line the SMTP standard allows without its CR LF, so exim may pass it
  // on and the server has to keep it in one piece.
  std::string line998(998, 'L');
  std::string message = "From: far@outside.test\nTo: fido@kov.test\nSubject: through exim\n\nfirst\n" + line998 +
                        "\n..dots\nlast\n";
  sys::write(ex + "/message", message);
  std::string out;
  // -odi makes exim deliver in the foreground instead of leaving the message to a background
  // process.
  int rc = sys::run({"/bin/sh", "-c",
                     "/usr/sbin/exim4 -C " + ex + "/exim.conf -odi -f far@outside.test fido@kov.test < " + ex +
                         "/message"},
                    "/", 60000, &out);
  // Status 0 says that exim took the message, not that it delivered it; the spool and the => line
  // in its main log show that.
  ASSERT_EQ(rc, 0) << out << sys::read(ex + "/log/mainlog") << sys::read(ex + "/log/paniclog");
  ASSERT_TRUE(sys::wait_until([&] { return spooled(spool_).size() == 1; }, 10000)) << sys::read(ex + "/log/mainlog");
  std::string m = msg_of(spooled(spool_)[0]);
  EXPECT_NE(m.find("\r\n" + line998 + "\r\n"), std::string::npos);
  EXPECT_NE(m.find("\r\n...dots\r\n"), std::string::npos);  // as transmitted: the dot doubled
  EXPECT_EQ(dlv_of(spooled(spool_)[0]), "far@outside.test\nfido@kov.test\n");
  EXPECT_NE(sys::read(ex + "/log/mainlog").find("=> fido@kov.test"), std::string::npos);
}

// The sender's domain checked with a DNS server that answers NXDOMAIN the
// way recursive servers do, without the authoritative bit.
TEST_F(Smtpd, SendersOfDomainsThatDoNotExistAreRefused) {
  if (!have("/usr/bin/python3")) GTEST_SKIP() << "python3 is needed";
  // Chosen ahead of start_node because the address goes into dns_servers.
  uint16_t dns_port = sys::free_port();
  std::string ready = root_ + "/dns.ready";
  sys::Process dns = sys::spawn({"/usr/bin/python3", KOV_SOURCE_DIR "/tests/support/dns_responder.py",
                                 std::to_string(dns_port), "nxdomain", "--tcp", "--ready", ready},
                                "/", root_ + "/dns.out");
  // The responder is a separate process; its ready file tells that it can be asked, so the node's
  // first lookup does not go unanswered.
  ASSERT_TRUE(sys::wait_until([&] { return sys::exists(ready); }, 10000));
  start_node("check_sender_domain = true\n", "", "127.0.0.1:" + std::to_string(dns_port));
  RawSmtp c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.reply(), 220);
  ASSERT_EQ(c.cmd("HELO raw.test"), 250);
  EXPECT_EQ(c.cmd("MAIL FROM:<someone@gone.test>"), 553);
  EXPECT_EQ(c.cmd("MAIL FROM:<nobody@kov.test>"), 553);  // a local domain, no such user
  // Accepted although the DNS server answers NXDOMAIN: for a local domain the user list decides.
  EXPECT_EQ(c.cmd("MAIL FROM:<fido@kov.test>"), 250);
  EXPECT_EQ(c.cmd("MAIL FROM:<>"), 250);  // bounces have no sender to check
  EXPECT_EQ(c.cmd("QUIT"), 221);
  EXPECT_NE(mail_log().find("Sender domain refused: someone@gone.test"), std::string::npos) << mail_log();
  dns.kill_now();
}

TEST_F(Smtpd, FullSpoolGivesNo250) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string dir = root_ + "/full";
  // fs is declared before the node starts, so the server opens its spool on the small file system.
  TmpfsMount fs(dir, 256);
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs here";
  start_node("", dir);
  RawSmtp c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.reply(), 220);
  ASSERT_EQ(c.cmd("HELO raw.test"), 250);
  ASSERT_EQ(c.cmd("MAIL FROM:<a@outside.test>"), 250);
  ASSERT_EQ(c.cmd("RCPT TO:<fido@kov.test>"), 250);
  ASSERT_EQ(c.cmd("DATA"), 354);
  std::string text = "Subject: big\r\n\r\n";
  // 6000 lines of 72 bytes with their CR LF make 432000 bytes, meant to be more than the mount can
  // hold.
  for (int i = 0; i < 6000; ++i) text += std::string(70, 'b') + "\r\n";
  std::string reply;
  int code = c.cmd(text + ".", &reply);
  // 452 is a temporary refusal in SMTP, so a sending server keeps the mail and tries again.
  EXPECT_EQ(code, 452) << reply;
  EXPECT_TRUE(spooled(dir).empty());
  // The partial file has to be gone too, not just unfinished: the small message below needs the
  // room it took.
  EXPECT_TRUE(sys::names(dir).empty()) << testing::PrintToString(sys::names(dir));
  // The server goes on: a small message fits again.
  ASSERT_EQ(c.cmd("MAIL FROM:<a@outside.test>"), 250);
  ASSERT_EQ(c.cmd("RCPT TO:<fido@kov.test>"), 250);
  ASSERT_EQ(c.cmd("DATA"), 354);
  EXPECT_EQ(c.cmd("Subject: small\r\n\r\nhi\r\n."), 250);
  EXPECT_EQ(spooled(dir).size(), 1u);
  EXPECT_EQ(c.cmd("QUIT"), 221);
  // The local fs is destroyed when the test body ends, before TearDown runs, so the node is
  // stopped here while its spool is still there. The reset keeps TearDown from stopping it a
  // second time.
  EXPECT_EQ(node_->stop(), 0);
  node_.reset();
}

// A FidoNet node whose e-mail link points at this server: `kovaline -s` of
// the sending node hands its file to us, and the spool holds the mail in
// the node's dialect, accepted for the local user.
TEST_F(Smtpd, FidoNetNodeMailIsAccepted) {
  start_node();
  // The sending side logs in as fido, a user the server's own configuration has, and its smtp_host
  // carries the port the server listens on.
  std::string account = "[[general.account]]\nname = \"own\"\naccount_type = 0\nmail_user = \"fido\"\n"
                        "mail_domain = \"kov.test\"\nsmtp_host = \"127.0.0.1:" + std::to_string(port_) +
                        "\"\nsmtp_user = \"fido\"\nsmtp_password = \"secret\"\n\n";
  // The peer's address 2:5020/100.0 is the one queue_file names below, so the file goes out over
  // this mail link.
  std::string peer = "[[node]]\nname = \"Mail server node\"\nakas = [\"2:5020/100.0\"]\nsend_kind = \"mail\"\n"
                     "[node.send_link]\naddress = \"fido@kov.test\"\nsubject = \"Fido mail\"\ndialect = 1\n"
                     "encoding = 0\naccount_mask = 1\n\n";
  sys::Node b(root_, "b", {"2:5020/200", "", account + peer});
  ASSERT_TRUE(b.ok()) << b.error();
  std::string data = sys::random_data(30000, 21);
  std::string src = b.queue_file("2:5020/100", "fido.bin", data);
  ASSERT_EQ(b.run({"-s"}), 0) << b.output();
  // The sender takes the file out of its queue after the mail is handed over.
  EXPECT_FALSE(sys::exists(src)) << b.log();
  ASSERT_TRUE(sys::wait_until([&] { return !spooled(spool_).empty(); }, 10000)) << b.log() << mail_log();
  std::vector<std::string> got = spooled(spool_);
  ASSERT_EQ(got.size(), 1u);
  // Sender and recipient are the same here: the first comes from the account's mail_user and
  // mail_domain, the second from the link's address.
  EXPECT_EQ(dlv_of(got[0]), "fido@kov.test\nfido@kov.test\n");
  std::string m = msg_of(got[0]);
  EXPECT_NE(m.find("fido.bin"), std::string::npos) << m.substr(0, 2000);
  EXPECT_NE(m.find("Ftn-"), std::string::npos) << "the SEAT dialect's headers";
  EXPECT_TRUE(no_temporaries());
}

}  // namespace
