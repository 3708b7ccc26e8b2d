// The two spools beside the mail transport: pairs another program leaves
// in the send spool go out through exim with every recipient and every
// line intact; a TransX mail fetched from dovecot for a system that does
// not decode it lands as a pair in the pickup spool.
#include <string>
#include <vector>

#include "tests/system/mailrobot_support.h"

namespace {

using sys::Node;

class MailSpool : public mailrobot::MailChainTest {};

std::string body_of(const std::string& mail) {
  size_t at = mail.find("\n\n");
  return at == std::string::npos ? "" : mail.substr(at + 2);
}

TEST_F(MailSpool, SendSpoolPairsGoOutWhole) {
  std::string spool = root_ + "/spool/";
  sys::make_dirs(spool);
  Node a(root_, "a",
         {"2:5020/100", "send_spool = true\nsmtp_spool_account = 1\nsmtp_spool_dir = \"" + spool + "\"\n",
          mailrobot::account("nodea", chain_) + mailrobot::peer("2:5020/999", "far@elsewhere.test")});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string long_line(998, 'x');
  long_line[0] = 'L';
  std::string body = "first line\n.\n..two dots\n" + long_line + "\n.leading dot\nlast\n";
  sys::write(spool + "7.txt", "From: someone@kov.test\nTo: nodeb@kov.test\nSubject: spooled\n\n" + body);
  // Envelope: domain, sender, then every recipient.
  sys::write(spool + "7.wrk", "kov.test\nsomeone@kov.test\nnodeb@kov.test\nnodea@kov.test\n");
  // A pair whose text is missing stays as it is.
  sys::write(spool + "8.wrk", "kov.test\nsomeone@kov.test\nnodeb@kov.test\n");

  ASSERT_EQ(a.run({"-s", "t"}), 0) << a.output();
  for (const char* user : {"nodeb", "nodea"}) {
    SCOPED_TRACE(user);
    std::string got = mailrobot::only_mail(chain_, user);
    ASSERT_NE(got, "") << a.log() << chain_.logs();
    EXPECT_EQ(body_of(got), body);
  }
  EXPECT_FALSE(sys::exists(spool + "7.wrk"));
  EXPECT_FALSE(sys::exists(spool + "7.txt"));
  EXPECT_TRUE(sys::exists(spool + "8.wrk"));
  EXPECT_NE(a.log().find("Spooled mail " + spool + "7.txt sent to nodeb@kov.test"), std::string::npos) << a.log();

  // An account that does not send by SMTP sends nothing: the pair stays.
  sys::make_dirs(root_ + "/box");
  Node c(root_, "c",
         {"2:5020/300", "send_spool = true\nsmtp_spool_account = 1\nsmtp_spool_dir = \"" + spool + "\"\n",
          "[[general.account]]\nname = \"box\"\naccount_type = 12\nmail_user = \"nodec\"\nmail_domain = "
          "\"kov.test\"\ndir = \"" + root_ + "/box/\"\n\n" + mailrobot::peer("2:5020/999", "far@elsewhere.test")});
  ASSERT_TRUE(c.ok()) << c.error();
  sys::write(spool + "9.txt", "Subject: stays\n\nbody\n");
  sys::write(spool + "9.wrk", "kov.test\nsomeone@kov.test\nnodeb@kov.test\n");
  ASSERT_EQ(c.run({"-s", "t"}), 0) << c.output();
  EXPECT_NE(c.log().find("the account box does not send by SMTP"), std::string::npos) << c.log();
  EXPECT_TRUE(sys::exists(spool + "9.wrk") && sys::exists(spool + "9.txt"));
  EXPECT_EQ(chain_.delivered("nodeb"), 1u);
}

TEST_F(MailSpool, UndecodedTransxMailGoesToThePickupSpool) {
  std::string pickup = root_ + "/pickup/";
  sys::make_dirs(pickup);
  // Two pairs are there already: the mail becomes the third.
  for (const char* n : {"0", "1"}) {
    sys::write(pickup + n + ".txt", "earlier\n");
    sys::write(pickup + n + ".wrk", "From: x@y\nTo: sysop@kov.test\n");
  }
  Node b(root_, "b",
         {"2:5020/200",
          "pickup_spool = true\npickup_accounts = 1\npickup_dir = \"" + pickup + "\"\npickup_user = \"sysop\"\n",
          mailrobot::account("nodeb", chain_) + mailrobot::peer("2:5020/999", "far@elsewhere.test")});
  ASSERT_TRUE(b.ok()) << b.error();
  std::string out;
  ASSERT_EQ(mailrobot::swaks(chain_,
                             {"--from", "peer@remote.test", "--to", "nodeb@kov.test", "--header",
                              "Subject: Transport", "--body", "Trans-Id: 1\nsome TransX body\n"},
                             &out),
            0)
      << out;
  ASSERT_EQ(chain_.delivered("nodeb"), 1u) << chain_.logs();
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_EQ(sys::read(pickup + "2.wrk"), "From: peer@remote.test\nTo: sysop@kov.test\n") << b.log();
  std::string text = sys::read(pickup + "2.txt");
  EXPECT_NE(text.find("Trans-Id: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: Transport"), std::string::npos) << text;
  EXPECT_TRUE(sys::names(chain_.maildir_new("nodeb")).empty()) << b.log();
  EXPECT_EQ(sys::names(pickup).size(), 6u);
}

}  // namespace
