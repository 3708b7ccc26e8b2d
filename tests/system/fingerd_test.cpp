// kovaline's finger responder through the program, asked by the finger
// client (port 79, as the client always calls), beside the POP3 and SMTP
// services of the same resident kovaline.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/scratch.h"
#include "tests/system/harness.h"
#include "tests/system/mailsrv_support.h"
#include "tests/system/smtpd_support.h"

namespace {

using mailsrv::RawPop3;
using smtpdtest::RawSmtp;

constexpr uint16_t kFingerPort = 79;

// The fixture skips the test unless the client, root rights, the accounts and a free port 79 are
// all there. It owns the node so that shutdown is checked however the test ends.
class Fingerd : public sys::SystemTest {
 protected:
  // A GTEST_SKIP returns from SetUp at once and the test body is not run. The port is probed last
  // because a finger server already running there would answer in place of the node under test.
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (access("/usr/bin/finger", X_OK) != 0) GTEST_SKIP() << "the finger client is needed";
    if (geteuid() != 0 || !ensure_test_account(&uid_, &gid_) || !mailsrv::ensure_account("alice"))
      GTEST_SKIP() << "needs root and the accounts of the mail users";
    if (sys::port_answers(kFingerPort)) GTEST_SKIP() << "port 79 is taken";
  }
  // TearDown also runs after a skip or an early ASSERT, when node_ may still be null. Otherwise
  // the node has to stop with exit code 0.
  void TearDown() override {
    if (node_) {
      EXPECT_EQ(node_->stop(), 0) << node_->log();
    }
    sys::SystemTest::TearDown();
  }
  std::string finger(const std::string& args) {
    std::string out;
    int rc = sys::run({"/bin/sh", "-c", "/usr/bin/finger " + args}, "/", 30000, &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<sys::Node> node_;
};

TEST_F(Fingerd, UsersPlansAndNewMail) {
  mailsrv::Tables t;
  t.ports = {sys::free_port(), sys::free_port(), kFingerPort};
  t.dir = root_ + "/a";
  std::string plans = root_ + "/plans";
  sys::make_dirs(plans);
  // alice's own plan; kovtest's plan a link to a file only root may read.
  sys::write(plans + "/alice.plan", "Reading the nodelist.\n");
  // Owned by root but mode 0644: alice can read the plan without owning it, and that is enough for
  // it to be shown.
  ASSERT_EQ(::chown((plans + "/alice.plan").c_str(), 0, 0), 0);
  ::chmod((plans + "/alice.plan").c_str(), 0644);
  sys::write(root_ + "/secret", "root only\n");
  ::chmod((root_ + "/secret").c_str(), 0600);
  ASSERT_EQ(::symlink((root_ + "/secret").c_str(), (plans + "/kovtest.plan").c_str()), 0);
  // The kovtest entry reaches the secret through a link, carol's names it directly. Her case
  // therefore tests the file's permissions, not the link check.
  t.users = mailsrv::mailbox_user("alice", "wonder", "box_number = 1\nplan = \"" + plans + "/alice.plan\"\n") +
            mailsrv::mailbox_user(kTestAccount, "secret", "box_number = 2\nplan = \"" + plans + "/kovtest.plan\"\n") +
            mailsrv::mailbox_user("carol", "secret", "box_number = 3\nplan = \"" + root_ + "/secret\"\n");
  mailsrv::make_store(t.dir);
  node_ = std::make_unique<sys::Node>(root_, "a", sys::NodeConf{"2:5020/100", "", t.text()});
  ASSERT_TRUE(node_->ok()) << node_->error();
  node_->start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(kFingerPort) && sys::port_answers(t.ports.pop3); }, 15000))
      << node_->log();

  std::string a = finger("alice@127.0.0.1");
  EXPECT_NE(a.find("Reading the nodelist."), std::string::npos) << a;
  EXPECT_NE(a.find("Login: alice"), std::string::npos) << a;
  EXPECT_NE(a.find("Name: alice Sysop"), std::string::npos);
  EXPECT_NE(a.find("Never logged in."), std::string::npos);
  EXPECT_NE(a.find("No new mail."), std::string::npos);
  // find() gives npos, the largest value, for a missing text. A missing "Login: alice" would pass
  // this comparison, so the separate checks above are needed.
  EXPECT_LT(a.find("Reading the nodelist."), a.find("Login: alice")) << "the plan comes first";
  // The long form sends "/W alice".
  std::string l = finger("-l alice@127.0.0.1");
  EXPECT_NE(l.find("Login: alice"), std::string::npos) << l;
  EXPECT_NE(finger("nobody@127.0.0.1").find("nobody: no such user."), std::string::npos);
  EXPECT_NE(finger("@127.0.0.1").find("No list of users"), std::string::npos);
  // Neither a link nor a file its owner may not read is shown.
  std::string k = finger(std::string(kTestAccount) + "@127.0.0.1");
  // The login line proves that the request was answered, so the missing secret below means a
  // withheld plan and not an empty reply.
  EXPECT_NE(k.find("Login: kovtest"), std::string::npos) << k;
  EXPECT_EQ(k.find("root only"), std::string::npos) << k;
  std::string c = finger("carol@127.0.0.1");
  EXPECT_NE(c.find("Login: carol"), std::string::npos) << c;
  EXPECT_EQ(c.find("root only"), std::string::npos) << c;

  // Mail for alice is new until she has read it.
  {
    RawSmtp s(t.ports.smtp);
    ASSERT_EQ(s.reply(), 220);
    ASSERT_EQ(s.cmd("HELO raw.test"), 250);
    ASSERT_EQ(s.cmd("MAIL FROM:<far@outside.test>"), 250);
    ASSERT_EQ(s.cmd("RCPT TO:<alice@kov.test>"), 250);
    ASSERT_EQ(s.cmd("DATA"), 354);
    ASSERT_EQ(s.cmd("Subject: hi\r\n\r\nhello\r\n."), 250);
  }
  // Delivery may finish after the 250 reply, so the box is polled; 1.box belongs to alice through
  // box_number = 1.
  ASSERT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(t.dir + "/mail/box/1.box") == 1; }, 30000))
      << sys::read(t.dir + "/log/mail.log");
  EXPECT_NE(finger("alice@127.0.0.1").find("New mail."), std::string::npos);
  {
    RawPop3 p(t.ports.pop3);
    // rfind with position 0 can match only at the start, so 0 means that the line begins with
    // "+OK".
    ASSERT_EQ(p.line().rfind("+OK", 0), 0u);
    ASSERT_EQ(p.cmd("USER alice").rfind("+OK", 0), 0u);
    ASSERT_EQ(p.cmd("PASS wonder").rfind("+OK", 0), 0u);
    ASSERT_EQ(p.cmd("RETR 1").rfind("+OK", 0), 0u);
    // The message text has to be read off first, or the reply to QUIT would be taken from it.
    p.body();
    ASSERT_EQ(p.cmd("QUIT").rfind("+OK", 0), 0u);
  }
  std::string after = finger("alice@127.0.0.1");
  // No DELE was sent, so the answer changes because the mail was read, not because the client
  // deleted it.
  EXPECT_NE(after.find("No new mail."), std::string::npos) << after;
  EXPECT_NE(after.find("Last login"), std::string::npos) << after;
}

}  // namespace
