// Two kovaline nodes exchange FidoNet files by e-mail with no other mail
// program between them: node A runs its own SMTP and POP3 servers and
// reaches them through its account of type 11 (its sent mail goes straight
// into its spool, its fetch reads its own mailbox); node B uses node A's
// servers as its provider (SMTP out, POP3 in).
#include <unistd.h>

#include <string>

#include "tests/support/scratch.h"
#include "tests/system/harness.h"
#include "tests/system/mailsrv_support.h"

namespace {

// A peer reached by e-mail at user@kov.test through the first account,
// recognised by its address; SEAT in base64.
std::string mail_peer(const std::string& name, const std::string& addr, const std::string& user) {
  return "[[node]]\nname = \"" + name + "\"\nakas = [\"" + sys::Addr::parse(addr).text() +
         "\"]\nfetch_kind = \"mail\"\nsend_kind = \"mail\"\n[node.fetch_link]\naccount_mask = 1\n"
         "[[node.fetch_link.rules]]\ntest = 1\nchain = 2\npattern = \"" + user +
         "@kov.test\"\n[node.send_link]\naddress = \"" + user +
         "@kov.test\"\nsubject = \"Fido mail\"\ndialect = 1\nencoding = 0\npart_limit = 0\naccount_mask = 1\n\n";
}

const char kAccepts[] = "in_fetch_cycle = true\naccept_own = true\naccept_seat = true\naccept_fids = true\n\n";

class OwnMailServer : public sys::SystemTest {
 protected:
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (geteuid() != 0 || !mailsrv::ensure_account("nodea") || !mailsrv::ensure_account("nodeb"))
      GTEST_SKIP() << "needs root and the accounts of the mail users";
  }
  void TearDown() override {
    if (a_) {
      EXPECT_EQ(a_->stop(), 0) << a_->log();
    }
    sys::SystemTest::TearDown();
  }
  std::unique_ptr<sys::Node> a_;
};

TEST_F(OwnMailServer, FilesTravelBothWaysThroughKovalinesOwnServers) {
  mailsrv::Tables t;
  t.ports = {sys::free_port(), sys::free_port(), sys::free_port()};
  t.dir = root_ + "/a";
  t.server = "smtp_server = true\npop3_server = true\n";
  t.users = mailsrv::mailbox_user("nodea", "pa", "box_number = 1\n") +
            mailsrv::mailbox_user("nodeb", "pb", "box_number = 2\n");
  mailsrv::make_store(t.dir);
  std::string own = "[[general.account]]\nname = \"own\"\naccount_type = 11\nmail_user = \"nodea\"\n"
                    "mail_domain = \"kov.test\"\ndir = \"nodea\"\n" + std::string(kAccepts);
  std::string events = "[[event]]\nletter = \"S\"\ntext = \"-s\"\ndisabled = true\n"
                       "[[event]]\nletter = \"F\"\ntext = \"-f\"\ndisabled = true\n";
  a_ = std::make_unique<sys::Node>(root_, "a", sys::NodeConf{"2:5020/100", "",
                                                             t.text() + "\n" + own +
                                                                 mail_peer("Node B", "2:5020/200", "nodeb") + events});
  ASSERT_TRUE(a_->ok()) << a_->error();
  std::string isp = "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"nodeb\"\n"
                    "mail_domain = \"kov.test\"\nsmtp_host = \"127.0.0.1:" + std::to_string(t.ports.smtp) +
                    "\"\npop3_host = \"127.0.0.1:" + std::to_string(t.ports.pop3) +
                    "\"\npop3_user = \"nodeb\"\npop3_password = \"pb\"\n" + std::string(kAccepts);
  sys::Node b(root_, "b", {"2:5020/200", "", isp + mail_peer("Node A", "2:5020/100", "nodea")});
  ASSERT_TRUE(b.ok()) << b.error();
  a_->start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(t.ports.smtp) && sys::port_answers(t.ports.pop3); },
                              15000))
      << a_->log();
  std::string mail_log_a = t.dir + "/log/mail.log";

  // A to B: A's send task writes into its own spool, the delivery puts the
  // mail into nodeb's box, B fetches it by POP3.
  std::string big = sys::random_data(120000, 30);
  std::string src = a_->queue_file("2:5020/200", "tob.bin", big);
  sys::write(a_->path("sem/eventS.now"), "");
  ASSERT_TRUE(sys::wait_until([&] { return !sys::exists(src); }, 30000)) << a_->log();
  ASSERT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(t.dir + "/mail/box/2.box") >= 1; }, 30000))
      << sys::read(mail_log_a) << a_->log();
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_TRUE(sys::holds(b.path("inbound/tob.bin"), big) || sys::holds(b.path("secure/tob.bin"), big)) << b.log();
  EXPECT_EQ(mailsrv::box_entries(t.dir + "/mail/box/2.box"), 0u) << "fetched mail is deleted on the server";

  // B to A: B sends through A's SMTP server into nodea's box, A's fetch
  // task reads its own box.
  std::string small = "a text file\r\nof two lines\r\n";
  std::string back = b.queue_file("2:5020/100", "toa.txt", small);
  ASSERT_EQ(b.run({"-s"}), 0) << b.output();
  EXPECT_FALSE(sys::exists(back)) << b.log();
  ASSERT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(t.dir + "/mail/box/1.box") >= 1; }, 30000))
      << sys::read(mail_log_a);
  sys::write(a_->path("sem/eventF.now"), "");
  ASSERT_TRUE(sys::wait_until(
      [&] { return sys::holds(a_->path("inbound/toa.txt"), small) || sys::holds(a_->path("secure/toa.txt"), small); },
      30000))
      << a_->log();
  EXPECT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(t.dir + "/mail/box/1.box") == 0; }, 10000))
      << "read mail leaves the own box";
  EXPECT_EQ(a_->leftovers(), std::vector<std::string>{});
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

}  // namespace
