// The e-mail road through the programs: node A sends with `kovaline -s`
// through exim (SMTP AUTH) into node B's Maildir, node B fetches with
// `kovaline -f` through dovecot by POP3 and decodes the files into its
// inbound.
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/mailchain.h"
#include "tests/system/harness.h"

namespace {

using sys::Node;

// The account a node sends and fetches through: user@kov.test at exim
// and dovecot.
std::string mail_account(const std::string& user, const kovtest::MailChain& chain) {
  std::string smtp = "127.0.0.1:" + std::to_string(chain.smtp_port);
  std::string pop3 = "127.0.0.1:" + std::to_string(chain.pop3_port);
  return "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"" + user +
         "\"\nmail_domain = \"kov.test\"\nsmtp_host = \"" + smtp +
         "\"\nsmtp_user = \"fido\"\nsmtp_password = \"secret\"\npop3_host = \"" + pop3 +
         "\"\npop3_user = \"" + user +
         "\"\npop3_password = \"secret\"\nin_fetch_cycle = true\naccept_own = true\naccept_seat = true\n"
         "accept_fids = true\n\n";
}

// A peer reached by e-mail at user@kov.test through account 0, in the
// dialect given, recognised by its address.
std::string mail_peer(const std::string& name, const std::string& addr, const std::string& user, int dialect,
                      int encoding, unsigned part_limit, unsigned mask = 1) {
  std::string m = "account_mask = " + std::to_string(mask) + "\n";
  return "[[node]]\nname = \"" + name + "\"\nakas = [\"" + sys::Addr::parse(addr).text() +
         "\"]\nfetch_kind = \"mail\"\nsend_kind = \"mail\"\n[node.fetch_link]\n" + m +
         "[[node.fetch_link.rules]]\ntest = 1\nchain = 2\npattern = \"" + user +
         "@kov.test\"\n[node.send_link]\naddress = \"" + user +
         "@kov.test\"\nsubject = \"Fido mail\"\ndialect = " + std::to_string(dialect) +
         "\nencoding = " + std::to_string(encoding) + "\npart_limit = " + std::to_string(part_limit) + "\n" +
         m + "\n";
}

class MailSystem : public sys::SystemTest {
 protected:
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (access("/usr/sbin/exim4", X_OK) != 0 || access("/usr/sbin/dovecot", X_OK) != 0)
      GTEST_SKIP() << "exim4 and dovecot are needed";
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

struct MailCase {
  const char* name;
  int dialect, encoding;
  unsigned part_limit;
};

TEST_F(MailSystem, FilesSentByOneNodeArriveAtTheOther) {
  const MailCase cases[] = {
      {"SEAT, base64, whole", 1, 0, 0},
      {"SEAT, UUE, in parts of 20000 bytes", 1, 1, 20000},
      {"plain, base64, in parts of 300 lines", 0, 0, 300},
  };
  int round = 0;
  for (const MailCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = std::to_string(++round);
    Node a(root_, "a" + tag,
           {"2:5020/100", "",
            mail_account("nodea", chain_) +
                mail_peer("Node B", "2:5020/200", "nodeb", c.dialect, c.encoding, c.part_limit)});
    Node b(root_, "b" + tag,
           {"2:5020/200", "",
            mail_account("nodeb", chain_) +
                mail_peer("Node A", "2:5020/100", "nodea", c.dialect, c.encoding, c.part_limit)});
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    std::string big = sys::random_data(150000 + size_t(round), unsigned(round));
    std::string small = "a text file\r\nof two lines\r\n";
    std::string big_src = a.queue_file("2:5020/200", "data" + tag + ".bin", big);
    std::string small_src = a.queue_file("2:5020/200", "note" + tag + ".txt", small);

    ASSERT_EQ(a.run({"-s"}), 0) << a.output();
    EXPECT_FALSE(sys::exists(big_src)) << a.log();
    EXPECT_FALSE(sys::exists(small_src));
    EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200")));
    EXPECT_GE(chain_.delivered("nodeb"), 2u) << a.log() << chain_.logs();
    EXPECT_NE(chain_.logs().find("A=cram:fido"), std::string::npos) << "sent with SMTP AUTH\n"
                                                                    << chain_.logs();

    ASSERT_EQ(b.run({"-f"}), 0) << b.output();
    std::string in = b.path("inbound/");
    EXPECT_TRUE(sys::holds(in + "data" + tag + ".bin", big) ||
                sys::holds(b.path("secure/data" + tag + ".bin"), big))
        << b.log();
    EXPECT_TRUE(sys::holds(in + "note" + tag + ".txt", small) ||
                sys::holds(b.path("secure/note" + tag + ".txt"), small))
        << b.log();
    EXPECT_TRUE(sys::names(chain_.maildir_new("nodeb")).empty()) << "fetched mail is deleted on the server";
    // The inbound history: its header record and one for node A.
    EXPECT_EQ(sys::file_size(b.path("log/in.his")), 2 * 104) << b.log();
    EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
  }
}

// Two e-mail nodes whose masks differ but name the same account: two send
// tasks, run one after the other (a total of one task at a time), and the
// second takes over the first one's SMTP connection.
TEST_F(MailSystem, SendTasksOfOneAccountShareTheConnection) {
  std::string unused =
      "[[general.account]]\nname = \"unused\"\naccount_type = 0\nmail_user = \"none\"\n"
      "mail_domain = \"kov.test\"\n\n";
  std::string peers = mail_peer("Node B", "2:5020/200", "nodeb", 1, 0, 0, 2) +
                      mail_peer("Node C", "2:5020/300", "nodeb", 1, 0, 0, 3);
  Node a(root_, "a",
         {"2:5020/100", "send_limit_mail = 1\nsend_total_limit = 0\n",
          unused + mail_account("nodea", chain_) + peers});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string one = sys::random_data(3000, 11), two = sys::random_data(4000, 12);
  a.queue_file("2:5020/200", "one.bin", one);
  a.queue_file("2:5020/300", "two.bin", two);
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_EQ(a.log_count("Starting thread"), 2) << a.log();
  EXPECT_EQ(chain_.delivered("nodeb"), 2u) << a.log() << chain_.logs();
  // Both arrivals came through one client port, and one session ended.
  std::string mainlog = sys::read(chain_.t + "/log/mainlog");
  std::set<std::string> ports;
  for (size_t at = mainlog.find(" <= "); at != std::string::npos; at = mainlog.find(" <= ", at + 1)) {
    size_t p = mainlog.find("[127.0.0.1]:", at);
    ports.insert(mainlog.substr(p, mainlog.find(' ', p) - p));
  }
  EXPECT_EQ(ports.size(), 1u) << mainlog;
  size_t quits = 0;
  for (size_t at = mainlog.find("closed by QUIT"); at != std::string::npos;
       at = mainlog.find("closed by QUIT", at + 1))
    ++quits;
  EXPECT_EQ(quits, 1u) << mainlog;
  EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200")));
  EXPECT_FALSE(sys::exists(a.flow_path("2:5020/300")));
}

}  // namespace
