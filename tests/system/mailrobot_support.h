// The mail chain fixture of the spool, robot and character-set tests: exim
// and dovecot on 127.0.0.1 (tests/support/mailchain.h), a node's account
// at them, and swaks to hand exim a mail the way a mail client does.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/mailchain.h"
#include "tests/system/harness.h"

namespace mailrobot {

// The account user@kov.test at exim (SMTP AUTH) and dovecot (POP3).
inline std::string account(const std::string& user, const kovtest::MailChain& chain, const std::string& extra = "") {
  return "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"" + user +
         "\"\nmail_domain = \"kov.test\"\nsmtp_host = \"127.0.0.1:" + std::to_string(chain.smtp_port) +
         "\"\nsmtp_user = \"fido\"\nsmtp_password = \"secret\"\npop3_host = \"127.0.0.1:" +
         std::to_string(chain.pop3_port) + "\"\npop3_user = \"" + user +
         "\"\npop3_password = \"secret\"\nin_fetch_cycle = true\n" + extra + "\n";
}

// A FidoNet peer reached by e-mail at address through account 0 (a node
// must be configured for kovaline to run at all).
inline std::string peer(const std::string& addr, const std::string& mail) {
  return "[[node]]\nname = \"Peer\"\nakas = [\"" + sys::Addr::parse(addr).text() +
         "\"]\nfetch_kind = \"mail\"\nsend_kind = \"mail\"\n[node.fetch_link]\naccount_mask = 1\n"
         "[node.send_link]\naddress = \"" + mail + "\"\naccount_mask = 1\n\n";
}

// swaks delivering one mail to exim without authentication: its exit status.
inline int swaks(const kovtest::MailChain& chain, const std::vector<std::string>& more, std::string* out) {
  std::vector<std::string> argv = {"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(chain.smtp_port),
                                   "--timeout", "20", "--helo", "client.test"};
  argv.insert(argv.end(), more.begin(), more.end());
  return sys::run(argv, "/", 60000, out);
}

// The single mail in the user's Maildir once exim delivered it, or "".
inline std::string only_mail(const kovtest::MailChain& chain, const char* user) {
  chain.delivered(user);
  std::vector<std::string> n = sys::names(chain.maildir_new(user));
  return n.size() == 1 ? sys::read(chain.maildir_new(user) + "/" + n[0]) : "";
}

class MailChainTest : public sys::SystemTest {
 protected:
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (access("/usr/sbin/exim4", X_OK) != 0 || access("/usr/sbin/dovecot", X_OK) != 0 ||
        access("/usr/bin/swaks", X_OK) != 0)
      GTEST_SKIP() << "exim4, dovecot and swaks are needed";
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
    std::string why = chain_.start(root_ + "/chain", uid, gid);
    ASSERT_EQ(why, "");
    started_ = true;
  }
  void TearDown() override {
    if (started_) chain_.stop();
    sys::SystemTest::TearDown();
  }
  kovtest::MailChain chain_;
  bool started_ = false;
};

}  // namespace mailrobot
