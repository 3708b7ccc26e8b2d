// kovaline's delivery of spooled mail through the program: remote mail to
// exim found by its MX record through dnsmasq (exim listens on port 25 of
// a loopback address of its own, as the MX names it), returned mail for
// refused and unknown recipients, the retry table for an exchanger that
// does not answer, and what a crash leaves: kill -9 during DATA delivers
// nothing, after the 250 exactly once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <string>

#include "tests/support/exim.h"
#include "tests/support/scratch.h"
#include "tests/system/harness.h"
#include "tests/system/mailsrv_support.h"
#include "tests/system/smtpd_support.h"

namespace {

using mailsrv::RawPop3;
using smtpdtest::RawSmtp;

bool have(const char* path) { return access(path, X_OK) == 0; }

// A loopback address of this test's own (127.x.y.z, never 127.0.0.1).
std::string own_loopback(unsigned salt) {
  std::mt19937 g(unsigned(getpid()) * 7919u + salt + unsigned(std::time(nullptr)));
  return "127." + std::to_string(g() % 200 + 20) + "." + std::to_string(g() % 250 + 1) + "." +
         std::to_string(g() % 250 + 1);
}

// One SMTP transaction; the final reply code.
int send_mail(uint16_t port, const std::string& from, const std::vector<std::string>& to, const std::string& text) {
  RawSmtp c(port);
  if (!c.ok() || c.reply() != 220 || c.cmd("HELO raw.test") != 250) return -1;
  if (c.cmd("MAIL FROM:<" + from + ">") != 250) return -1;
  for (const std::string& t : to)
    if (c.cmd("RCPT TO:<" + t + ">") != 250) return -1;
  if (c.cmd("DATA") != 354) return -1;
  int r = c.cmd(text + ".");
  c.cmd("QUIT");
  return r;
}

class Delivery : public sys::SystemTest {
 protected:
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (geteuid() != 0 || !ensure_test_account(&uid_, &gid_)) GTEST_SKIP() << "needs root and the test account";
  }
  void TearDown() override {
    if (node_) {
      EXPECT_EQ(node_->stop(), 0) << node_->log();
    }
    kovtest::stop_daemon(exim_pid_);
    dns_.kill_now();
    sys::SystemTest::TearDown();
  }
  // dnsmasq answering for far.test (MX to exim's address) and dead.test
  // (MX to an address where nothing listens).
  bool start_dns() {
    dns_port_ = sys::free_port();
    std::string pid = root_ + "/dnsmasq.pid";
    dns_ = sys::spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                       "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(dns_port_),
                       "--pid-file=" + pid, "--local=/test/", "--mx-host=far.test,mx.far.test,10",
                       "--host-record=mx.far.test," + exim_ip_, "--mx-host=dead.test,mx.dead.test,10",
                       "--host-record=mx.dead.test," + dead_ip_, "--user=root"},
                      "/", root_ + "/dnsmasq.out");
    return sys::wait_until([&] { return sys::exists(pid) && sys::port_answers(dns_port_); }, 10000);
  }
  // exim on exim_ip_:25, taking a and b at far.test into one Maildir and
  // refusing "refuse" with a 550.
  std::string start_exim() {
    std::string ex = root_ + "/exim";
    for (const char* d : {"", "/spool", "/log", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp"}) {
      sys::make_dirs(ex + d);
      if (::chown((ex + d).c_str(), uid_, gid_) != 0) return "chown";
    }
    std::string conf = "primary_hostname = mx.far.test\ndomainlist local_domains = far.test\n"
                       "daemon_smtp_ports = 25\nlocal_interfaces = " + exim_ip_ +
                       "\nspool_directory = " + ex + "/spool\nlog_file_path = " + ex + "/log/%slog\npid_file_path = " +
                       ex + "/exim.pid\nkeep_environment =\nexim_user = root\nexim_group = root\n"
                       "tls_advertise_hosts =\nhost_lookup =\nrfc1413_hosts =\nacl_smtp_rcpt = acl_rcpt\n"
                       "begin acl\nacl_rcpt:\n  deny    local_parts = refuse\n          message = refused by test\n"
                       "  accept  domains = +local_domains\n          local_parts = a : b\n"
                       "  deny    message = no such user\n"
                       "begin routers\nlocal:\n  driver = accept\n  domains = +local_domains\n  transport = maildir\n"
                       "begin transports\nmaildir:\n  driver = appendfile\n  directory = " + ex +
                       "/Maildir\n  maildir_format\n  envelope_to_add\n  user = " + std::string(kTestAccount) + "\n";
    sys::write(ex + "/exim.conf", conf);
    std::string cmd = "/usr/sbin/exim4 -C " + ex + "/exim.conf -bd -q30m >" + ex + "/start.out 2>&1";
    if (std::system(cmd.c_str()) != 0) return sys::read(ex + "/start.out");
    for (int i = 0; i < 200 && exim_pid_ <= 0; ++i) {
      usleep(50000);
      exim_pid_ = pid_t(std::atoi(sys::read(ex + "/exim.pid").c_str()));
    }
    if (exim_pid_ <= 0) return "exim: " + sys::read(ex + "/log/paniclog") + sys::read(ex + "/log/mainlog");
    return "";
  }
  void start_node(const std::string& smtp_more, const std::string& more_users = "") {
    t_.ports = {sys::free_port(), sys::free_port(), sys::free_port()};
    t_.dir = root_ + "/a";
    t_.server = "smtp_server = true\npop3_server = true\n";
    t_.dns = "127.0.0.1:" + std::to_string(dns_port_);
    t_.smtp_more = smtp_more;
    t_.users = mailsrv::mailbox_user(kTestAccount, "secret") + more_users;
    mailsrv::make_store(t_.dir);
    node_ = std::make_unique<sys::Node>(root_, "a", sys::NodeConf{"2:5020/100", "", t_.text()});
    ASSERT_TRUE(node_->ok()) << node_->error();
    node_->start();
    ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(t_.ports.smtp); }, 15000)) << node_->log();
  }
  std::string spool() const { return t_.dir + "/mail/spool"; }
  std::string box() const { return t_.dir + "/mail/box/0.box"; }
  std::string mail_log() const { return sys::read(t_.dir + "/log/mail.log"); }
  std::string exim_log() const { return sys::read(root_ + "/exim/log/mainlog"); }
  size_t delivered() const { return sys::names(root_ + "/exim/Maildir/new").size(); }
  // The texts in kovtest's box (returned mail).
  std::vector<std::string> box_texts() {
    std::vector<std::string> out;
    RawPop3 p(t_.ports.pop3);
    if (p.line().rfind("+OK", 0) != 0 || p.cmd("USER kovtest").rfind("+OK", 0) != 0 ||
        p.cmd("PASS secret").rfind("+OK", 0) != 0)
      return out;
    for (size_t i = 1; i <= mailsrv::box_entries(box()); ++i) {
      if (p.cmd("RETR " + std::to_string(i)).rfind("+OK", 0) != 0) continue;
      std::string all;
      for (const std::string& l : p.body()) all += l + "\n";
      out.push_back(all);
    }
    p.cmd("QUIT");
    return out;
  }
  // kill -9, and what the sysop clears after a crash: the semaphores of
  // the instance that is gone.
  void crash() {
    node_->process().kill_now();
    for (const std::string& n : sys::names(t_.dir + "/sem"))
      if (n.rfind("kovup.", 0) == 0 || n == "kovbusy.0") std::remove((t_.dir + "/sem/" + n).c_str());
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string exim_ip_ = own_loopback(1), dead_ip_ = own_loopback(2);
  uint16_t dns_port_ = 0;
  sys::Process dns_;
  pid_t exim_pid_ = 0;
  mailsrv::Tables t_;
  std::unique_ptr<sys::Node> node_;
};

TEST_F(Delivery, RemoteByMxBouncesAndRetries) {
  if (!have("/usr/sbin/exim4") || !have("/usr/sbin/dnsmasq")) GTEST_SKIP() << "exim4 and dnsmasq are needed";
  ASSERT_TRUE(start_dns()) << sys::read(root_ + "/dnsmasq.out");
  ASSERT_EQ(start_exim(), "");
  start_node("relay_patterns = [\"127.0.0.1\"]\nretry_minutes = [7, 30]\ntimeout_mail = 20\ntimeout_rcpt = 20\ntimeout_data = 20\ntimeout_end = 20\n");

  // Two recipients at one exchanger: one MAIL, two RCPT, one DATA.
  std::string text = "From: kovtest@kov.test\r\nSubject: to both\r\n\r\n..a dotted line\r\nbody\r\n";
  ASSERT_EQ(send_mail(t_.ports.smtp, "kovtest@kov.test", {"a@far.test", "b@far.test"}, text), 250);
  ASSERT_TRUE(sys::wait_until([&] { return delivered() == 2; }, 30000)) << mail_log() << exim_log();
  // exim writes its deliveries one after the other, after its 250.
  EXPECT_TRUE(sys::wait_until(
      [&] {
        std::string l = exim_log();
        return kovtest::dir_names(root_ + "/exim/spool/input").empty() &&
               l.find("=> a <a@far.test>") != std::string::npos && l.find("=> b <b@far.test>") != std::string::npos;
      },
      30000))
      << exim_log();
  std::string el = exim_log();
  size_t arrivals = 0;
  for (size_t at = el.find(" <= "); at != std::string::npos; at = el.find(" <= ", at + 1)) ++arrivals;
  EXPECT_EQ(arrivals, 1u) << el;
  EXPECT_NE(el.find("=> a <a@far.test>"), std::string::npos) << el;
  EXPECT_NE(el.find("=> b <b@far.test>"), std::string::npos) << el;
  // The dot of the transmission stays a transparency dot: exim stores
  // the line as the sender wrote it.
  for (const std::string& f : kovtest::dir_paths(root_ + "/exim/Maildir/new")) {
    std::string m = sys::read(f);
    EXPECT_NE(m.find("\n.a dotted line\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("\n..a dotted line\n"), std::string::npos) << m;
  }
  ASSERT_TRUE(sys::wait_until([&] { return smtpdtest::spooled(spool()).empty(); }, 10000));

  // A refused recipient comes back at once; the other one is delivered.
  ASSERT_EQ(send_mail(t_.ports.smtp, "kovtest@kov.test", {"refuse@far.test", "a@far.test"},
                      "Subject: half\r\n\r\nhalf refused\r\n"),
            250);
  ASSERT_TRUE(sys::wait_until([&] { return delivered() == 3 && mailsrv::box_entries(box()) == 1; }, 30000))
      << mail_log() << exim_log();
  std::vector<std::string> back = box_texts();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("Subject: Returned message"), std::string::npos) << back[0];
  EXPECT_NE(back[0].find("From: mailer-daemon@kov.test"), std::string::npos);
  EXPECT_NE(back[0].find("The address you sent it to (refuse@far.test) was rejected at the server."), std::string::npos)
      << back[0];
  EXPECT_NE(back[0].find("refused by test"), std::string::npos);
  EXPECT_NE(back[0].find("Subject: half"), std::string::npos) << "the original is attached";

  // An exchanger that does not answer: the message stays, due again by the
  // retry table.
  time_t before = std::time(nullptr);
  ASSERT_EQ(send_mail(t_.ports.smtp, "kovtest@kov.test", {"x@dead.test"}, "Subject: dead\r\n\r\nwaiting\r\n"), 250);
  std::string sts;
  ASSERT_TRUE(sys::wait_until(
      [&] {
        std::vector<std::string> left = smtpdtest::spooled(spool());
        if (left.size() != 1) return false;
        std::string s = sys::read(spool() + "/" + left[0] + ".sts");
        if (s.size() != 6 || s[4] != 1) return false;
        sts = s;
        return true;
      },
      30000))
      << mail_log();
  uint32_t next = uint8_t(sts[0]) | uint32_t(uint8_t(sts[1])) << 8 | uint32_t(uint8_t(sts[2])) << 16 |
                  uint32_t(uint8_t(sts[3])) << 24;
  EXPECT_GE(int64_t(next), int64_t(before) + 7 * 60);
  EXPECT_LE(int64_t(next), int64_t(std::time(nullptr)) + 7 * 60);
  EXPECT_NE(mail_log().find(dead_ip_), std::string::npos) << mail_log();
  EXPECT_EQ(mailsrv::box_entries(box()), 1u) << "no bounce before the last attempt";

  // An unknown local user is returned at once, an unknown domain too.
  ASSERT_EQ(send_mail(t_.ports.smtp, "kovtest@kov.test", {"a@nowhere.test"}, "Subject: nowhere\r\n\r\nlost\r\n"), 250);
  ASSERT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(box()) == 2; }, 30000)) << mail_log();
  back = box_texts();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_NE(back[1].find("The address you sent it to (a@nowhere.test) does not exist."), std::string::npos) << back[1];
}

class Crash : public Delivery {};

TEST_F(Crash, KillDuringDataDeliversNothingAfter250ExactlyOnce) {
  start_node("");
  // During DATA: the connection and the process go; nothing is delivered.
  {
    RawSmtp c(t_.ports.smtp);
    ASSERT_EQ(c.reply(), 220);
    ASSERT_EQ(c.cmd("HELO raw.test"), 250);
    ASSERT_EQ(c.cmd("MAIL FROM:<far@outside.test>"), 250);
    ASSERT_EQ(c.cmd("RCPT TO:<kovtest@kov.test>"), 250);
    ASSERT_EQ(c.cmd("DATA"), 354);
    ASSERT_TRUE(c.send("Subject: cut\r\n\r\n" + std::string(100000, 'x') + "\r\n"));
    ASSERT_TRUE(sys::wait_until(
        [&] {
          for (const std::string& n : sys::names(spool()))
            if (n.find(".msg.tmp") != std::string::npos && sys::file_size(spool() + "/" + n) > 0) return true;
          return false;
        },
        10000));
    crash();
  }
  node_->start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(t_.ports.smtp); }, 15000)) << node_->log();
  EXPECT_TRUE(smtpdtest::spooled(spool()).empty());

  // After the 250: killed before the delivery, delivered once after the
  // restart.
  {
    RawSmtp c(t_.ports.smtp);
    ASSERT_EQ(c.reply(), 220);
    ASSERT_EQ(c.cmd("HELO raw.test"), 250);
    ASSERT_EQ(c.cmd("MAIL FROM:<far@outside.test>"), 250);
    ASSERT_EQ(c.cmd("RCPT TO:<kovtest@kov.test>"), 250);
    ASSERT_EQ(c.cmd("DATA"), 354);
    ASSERT_EQ(c.cmd("Subject: kept\r\n\r\nkept\r\n."), 250);
    crash();
  }
  EXPECT_EQ(smtpdtest::spooled(spool()).size(), 1u);
  EXPECT_EQ(mailsrv::box_entries(box()), 0u);
  node_->start();
  ASSERT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(box()) == 1; }, 30000)) << mail_log();
  ASSERT_TRUE(sys::wait_until([&] { return smtpdtest::spooled(spool()).empty(); }, 10000));
  std::vector<std::string> got = box_texts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Subject: kept"), std::string::npos);
  EXPECT_EQ(got[0].find("Subject: cut"), std::string::npos);
  EXPECT_EQ(mailsrv::box_entries(box()), 1u);
}

// Mail that would go round for ever comes back to its sender: two
// forwards naming each other, and a message that has passed through too
// many servers already.
TEST_F(Delivery, LoopsAreReturned) {
  start_node("", "[[mailuser.user]]\nname = \"ping\"\ntype = 2\nforward = \"pong@kov.test\"\n"
                 "[[mailuser.user]]\nname = \"pong\"\ntype = 2\nforward = \"ping@kov.test\"\n");
  ASSERT_EQ(send_mail(t_.ports.smtp, "kovtest@kov.test", {"ping@kov.test"}, "Subject: round\r\n\r\nround\r\n"), 250);
  std::string many;
  for (int i = 0; i < 40; ++i) many += "Received: from hop" + std::to_string(i) + ".test\r\n";
  ASSERT_EQ(send_mail(t_.ports.smtp, "kovtest@kov.test", {"kovtest@kov.test"}, many + "Subject: far\r\n\r\nfar\r\n"),
            250);
  ASSERT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(box()) == 2; }, 30000)) << mail_log();
  ASSERT_TRUE(sys::wait_until([&] { return smtpdtest::spooled(spool()).empty(); }, 10000));
  std::vector<std::string> back = box_texts();
  ASSERT_EQ(back.size(), 2u);
  for (const std::string& b : back) {
    EXPECT_NE(b.find("Subject: Returned message"), std::string::npos) << b;
    EXPECT_NE(b.find("caught in a loop"), std::string::npos) << b;
  }
  // Each returns its own original, in whichever order they came back.
  bool round_first = back[0].find("Subject: round") != std::string::npos;
  EXPECT_NE(back[round_first ? 0 : 1].find("Subject: round"), std::string::npos) << back[0] << back[1];
  EXPECT_NE(back[round_first ? 1 : 0].find("Subject: far"), std::string::npos) << back[0] << back[1];
}

// A mailbox busy in a POP3 session takes no mail for the moment: without a
// retry table the message waits in the spool, neither returned nor lost.
TEST_F(Delivery, BusyMailboxWithoutRetryTableKeepsTheMessage) {
  start_node("");
  RawPop3 p(t_.ports.pop3);
  ASSERT_EQ(p.line().rfind("+OK", 0), 0u);
  ASSERT_EQ(p.cmd("USER kovtest").rfind("+OK", 0), 0u);
  ASSERT_EQ(p.cmd("PASS secret").rfind("+OK", 0), 0u);
  ASSERT_EQ(send_mail(t_.ports.smtp, "kovtest@kov.test", {"kovtest@kov.test"}, "Subject: later\r\n\r\nlater\r\n"),
            250);
  std::vector<std::string> left;
  ASSERT_TRUE(sys::wait_until(
      [&] {
        left = smtpdtest::spooled(spool());
        if (left.size() != 1) return false;
        std::string s = sys::read(spool() + "/" + left[0] + ".sts");
        return s.size() == 6 && s[4] == 1;
      },
      30000))
      << mail_log();
  EXPECT_EQ(sys::read(spool() + "/" + left[0] + ".dlv"), "kovtest@kov.test\nkovtest@kov.test\n");
  EXPECT_EQ(mail_log().find("not delivered after every attempt"), std::string::npos) << mail_log();
  EXPECT_EQ(mailsrv::box_entries(box()), 0u);
  EXPECT_EQ(p.cmd("QUIT").rfind("+OK", 0), 0u);
}

}  // namespace
