// kovaline's POP3 server through the program: a resident kovaline takes
// mail by SMTP, delivers it into a mailbox user's box, and serves it by
// POP3 to a raw client, curl, fetchmail, getmail6 and mpop.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/harness.h"
#include "tests/system/mailsrv_support.h"
#include "tests/system/smtpd_support.h"

namespace {

using mailsrv::RawPop3;
using smtpdtest::RawSmtp;

bool have(const char* path) { return access(path, X_OK) == 0; }

// The lower-case hex MD5 of a text, by md5sum.
std::string md5_hex(const std::string& s, const std::string& dir) {
  sys::write(dir + "/md5.in", s);
  std::string out;
  sys::run({"/usr/bin/md5sum", dir + "/md5.in"}, "/", 10000, &out);
  return out.substr(0, 32);
}

class Pop3d : public sys::SystemTest {
 protected:
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (geteuid() != 0 || !ensure_test_account(&uid_, &gid_))
      GTEST_SKIP() << "needs root and the test account (mailbox users own their files)";
  }
  void TearDown() override {
    if (node_) {
      EXPECT_EQ(node_->stop(), 0) << node_->log();
    }
    sys::SystemTest::TearDown();
  }
  void start_node(const std::string& user_more = "keep_days = 0\n", const std::string& more_users = "") {
    t_.ports = {sys::free_port(), sys::free_port(), sys::free_port()};
    t_.dir = root_ + "/a";
    t_.users = mailsrv::mailbox_user(kTestAccount, "Secret", user_more) +
               "[[mailuser.user]]\nname = \"fido\"\ntype = 1\ntarget = \"" + std::string(kTestAccount) + "\"\n" +
               more_users;
    mailsrv::make_store(t_.dir);
    node_ = std::make_unique<sys::Node>(root_, "a", sys::NodeConf{"2:5020/100", "", t_.text()});
    ASSERT_TRUE(node_->ok()) << node_->error();
    node_->start();
    ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(t_.ports.smtp) && sys::port_answers(t_.ports.pop3); },
                                15000))
        << node_->log();
  }
  std::string box() const { return t_.dir + "/mail/box/0.box"; }
  // Sends messages by SMTP and waits until the box holds them all.
  void deliver(const std::vector<std::string>& messages) {
    size_t before = mailsrv::box_entries(box());
    RawSmtp c(t_.ports.smtp);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.reply(), 220);
    ASSERT_EQ(c.cmd("HELO raw.test"), 250);
    for (const std::string& m : messages) {
      ASSERT_EQ(c.cmd("MAIL FROM:<far@outside.test>"), 250);
      ASSERT_EQ(c.cmd("RCPT TO:<fido@kov.test>"), 250);
      ASSERT_EQ(c.cmd("DATA"), 354);
      ASSERT_EQ(c.cmd(m + "."), 250);
    }
    c.cmd("QUIT");
    ASSERT_TRUE(sys::wait_until([&] { return mailsrv::box_entries(box()) == before + messages.size(); }, 30000))
        << sys::read(t_.dir + "/log/mail.log");
  }
  std::string pop3_log() const { return sys::read(t_.dir + "/log/pop3.log"); }
  // A logged-in client.
  std::unique_ptr<RawPop3> login() {
    auto p = std::make_unique<RawPop3>(t_.ports.pop3);
    if (!p->ok() || p->line().rfind("+OK", 0) != 0) return nullptr;
    if (p->cmd(std::string("USER ") + kTestAccount).rfind("+OK", 0) != 0) return nullptr;
    if (p->cmd("PASS Secret").rfind("+OK", 0) != 0) return nullptr;
    return p;
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mailsrv::Tables t_;
  std::unique_ptr<sys::Node> node_;
};

const std::string kFirst = "From: far@outside.test\r\nSubject: one\r\n\r\nFrom the start\r\n..dotted\r\nend\r\n";
const std::string kSecond = "From: far@outside.test\r\nSubject: two\r\n\r\nsecond body\r\n";
const std::string kThird = "From: far@outside.test\r\nSubject: three\r\n\r\nthird body\r\nline 2\r\nline 3\r\n";

TEST_F(Pop3d, SessionCommandsTable) {
  start_node();
  deliver({kFirst, kSecond, kThird});
  // Stored as the owner's files.
  struct stat st{};
  ASSERT_EQ(::stat((t_.dir + "/mail/users/" + kTestAccount).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);

  RawPop3 p(t_.ports.pop3);
  ASSERT_TRUE(p.ok());
  std::string greeting = p.line();
  ASSERT_EQ(greeting.rfind("+OK", 0), 0u) << greeting;
  size_t lt = greeting.find('<'), gt = greeting.find('>');
  ASSERT_NE(lt, std::string::npos);
  std::string stamp = greeting.substr(lt, gt - lt + 1);
  EXPECT_EQ(p.cmd("STAT").rfind("-ERR", 0), 0u);  // not before login
  EXPECT_EQ(p.cmd("CAPA"), "+OK capability list follows");
  std::vector<std::string> capa = p.body();
  EXPECT_NE(std::find(capa.begin(), capa.end(), "EXPIRE 1 USER"), capa.end());
  EXPECT_EQ(p.cmd("APOP kovtest 00000000000000000000000000000000").rfind("-ERR", 0), 0u);
  // APOP with a lower-case digest and the password in another case: the
  // digest is of the stored password, so the case of that one counts.
  EXPECT_EQ(p.cmd("APOP kovtest " + md5_hex(stamp + "Secret", root_)).rfind("+OK", 0), 0u) << pop3_log();

  // A second session for the same user is refused.
  {
    RawPop3 q(t_.ports.pop3);
    ASSERT_EQ(q.line().rfind("+OK", 0), 0u);
    EXPECT_EQ(q.cmd("USER kovtest").rfind("+OK", 0), 0u);
    EXPECT_EQ(q.cmd("PASS secret"), "-ERR mailbox in use");
  }

  std::string stat = p.cmd("STAT");
  ASSERT_EQ(stat.rfind("+OK 3 ", 0), 0u) << stat;
  EXPECT_EQ(p.cmd("LIST"), "+OK");
  std::vector<std::string> list = p.body();
  ASSERT_EQ(list.size(), 3u);
  long total = 0;
  for (const std::string& l : list) total += std::atol(l.substr(l.find(' ') + 1).c_str());
  EXPECT_EQ(stat, "+OK 3 " + std::to_string(total));

  // The box holds them in the order they were delivered: by subject.
  std::map<std::string, int> num;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(p.cmd("TOP " + std::to_string(i) + " 0"), "+OK");
    for (const std::string& l : p.body())
      if (l.rfind("Subject: ", 0) == 0) num[l.substr(9)] = i;
  }
  ASSERT_EQ(num.size(), 3u);
  const std::string one = std::to_string(num["one"]), two = std::to_string(num["two"]),
                    three = std::to_string(num["three"]);
  // RETR: no envelope line, the dots as sent, the size as LIST says.
  std::string r = p.cmd("RETR " + one);
  ASSERT_EQ(r.rfind("+OK", 0), 0u);
  std::vector<std::string> m1 = p.body();
  ASSERT_FALSE(m1.empty());
  EXPECT_EQ(m1[0].rfind("Received: from raw.test", 0), 0u) << m1[0];
  long size = 0;
  for (const std::string& l : m1) size += long(l.size()) + 2;
  // The dot of "..dotted" is the transparency dot of the transmission:
  // the message line is ".dotted".
  EXPECT_NE(std::find(m1.begin(), m1.end(), ".dotted"), m1.end());
  EXPECT_NE(std::find(m1.begin(), m1.end(), "From the start"), m1.end());
  EXPECT_NE(std::find(m1.begin(), m1.end(), "X-Rcpt: fido@kov.test"), m1.end());
  EXPECT_EQ(list[size_t(num["one"] - 1)], one + " " + std::to_string(size));

  EXPECT_EQ(p.cmd("TOP " + three + " 1"), "+OK");
  std::vector<std::string> top = p.body();
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(top[top.size() - 2], "");
  EXPECT_EQ(top.back(), "third body");
  EXPECT_EQ(p.cmd("TOP " + three + " x").rfind("-ERR", 0), 0u);

  EXPECT_EQ(p.cmd("UIDL"), "+OK");
  std::vector<std::string> uidl = p.body();
  ASSERT_EQ(uidl.size(), 3u);
  EXPECT_EQ(p.cmd("DELE 2").rfind("+OK", 0), 0u);
  EXPECT_EQ(p.cmd("DELE 2"), "-ERR message already deleted");
  EXPECT_EQ(p.cmd("RETR 2"), "-ERR message deleted");
  EXPECT_EQ(p.cmd("TOP 2 0"), "-ERR message deleted");
  EXPECT_EQ(p.cmd("LIST 4"), "-ERR no such message");
  EXPECT_EQ(p.cmd("LIST 0"), "-ERR no such message");
  // Numbers stay: the listings skip the deleted one.
  EXPECT_EQ(p.cmd("UIDL"), "+OK");
  std::vector<std::string> uidl2 = p.body();
  EXPECT_EQ(uidl2, (std::vector<std::string>{uidl[0], uidl[2]}));
  EXPECT_EQ(p.cmd("RSET").rfind("+OK", 0), 0u);
  EXPECT_EQ(p.cmd("STAT"), stat);
  EXPECT_EQ(p.cmd("CAPA"), "+OK capability list follows");
  capa = p.body();
  EXPECT_NE(std::find(capa.begin(), capa.end(), "EXPIRE NEVER"), capa.end());
  EXPECT_EQ(p.cmd("DELE 1").rfind("+OK", 0), 0u);
  EXPECT_EQ(p.cmd("QUIT").rfind("+OK", 0), 0u);

  // The next session sees two messages with the UIDLs they had.
  auto q = login();
  ASSERT_TRUE(q) << pop3_log();
  EXPECT_EQ(q->cmd("UIDL"), "+OK");
  std::vector<std::string> after = q->body();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].substr(2), uidl[1].substr(2));
  EXPECT_EQ(after[1].substr(2), uidl[2].substr(2));
  // A connection lost in the transaction state deletes nothing.
  EXPECT_EQ(q->cmd("DELE 1").rfind("+OK", 0), 0u);
  q.reset();
  ASSERT_TRUE(sys::wait_until([&] { return pop3_log().find("Connection lost") != std::string::npos; }, 10000))
      << pop3_log();
  auto r2 = login();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->cmd("STAT").rfind("+OK 2 ", 0), 0u);
  EXPECT_EQ(r2->cmd("QUIT").rfind("+OK", 0), 0u);
  // The password never shows in the log.
  EXPECT_EQ(pop3_log().find("Secret"), std::string::npos);
  EXPECT_NE(pop3_log().find("PASS xxxxxx"), std::string::npos) << pop3_log();
}

// Mailboxes as one Unix mbox per user: body lines that look like an
// envelope line are quoted in the file and not in what POP3 sends, and
// deleting the middle one of three leaves the others whole at their new
// places.
TEST_F(Pop3d, MboxStoreQuotesAndPurgesInPlace) {
  t_.smtp_more = "store_kind = 3\n";
  // The users make their own mbox files there, as in /var/mail; a file
  // another user put under one's name is not delivered into.
  std::string dir = t_.dir = root_ + "/a";
  mailsrv::make_store(dir);
  ASSERT_EQ(::chmod((dir + "/mail/mbox").c_str(), 01777), 0);
  ASSERT_TRUE(mailsrv::ensure_account("alice"));
  sys::write(dir + "/mail/mbox/alice", "");
  ::chmod((dir + "/mail/mbox/alice").c_str(), 0666);
  start_node("keep_days = 0\n", mailsrv::mailbox_user("alice", "wonder", "box_number = 1\n"));
  deliver({kFirst, kSecond, kThird});
  std::string mbox = t_.dir + "/mail/mbox/" + kTestAccount;
  struct stat st{};
  ASSERT_EQ(::stat(mbox.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  std::string file = sys::read(mbox);
  EXPECT_NE(file.find("\n>From the start\n"), std::string::npos) << file;
  auto envelopes = [](const std::string& f) {
    size_t n = f.rfind("From ", 0) == 0 ? 1 : 0;
    for (size_t at = f.find("\nFrom "); at != std::string::npos; at = f.find("\nFrom ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(envelopes(file), 3u) << file;

  auto p = login();
  ASSERT_TRUE(p) << pop3_log();
  std::map<std::string, int> num;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(p->cmd("RETR " + std::to_string(i)).rfind("+OK", 0), 0u);
    std::vector<std::string> m = p->body();
    for (const std::string& l : m)
      if (l.rfind("Subject: ", 0) == 0) num[l.substr(9)] = i;
    if (std::find(m.begin(), m.end(), "Subject: one") != m.end()) {
      EXPECT_NE(std::find(m.begin(), m.end(), "From the start"), m.end());
      EXPECT_EQ(std::find(m.begin(), m.end(), ">From the start"), m.end());
    }
  }
  ASSERT_EQ(num.size(), 3u);
  ASSERT_EQ(p->cmd("DELE " + std::to_string(num["two"])).rfind("+OK", 0), 0u);
  ASSERT_EQ(p->cmd("QUIT").rfind("+OK", 0), 0u);
  p.reset();

  EXPECT_EQ(envelopes(sys::read(mbox)), 2u);
  auto q = login();
  ASSERT_TRUE(q) << pop3_log();
  EXPECT_EQ(q->cmd("STAT").rfind("+OK 2 ", 0), 0u);
  std::vector<std::string> subjects;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(q->cmd("RETR " + std::to_string(i)).rfind("+OK", 0), 0u);
    std::vector<std::string> m = q->body();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0].rfind("From ", 0), std::string::npos) << m[0];
    std::string subject;
    for (const std::string& l : m)
      if (l.rfind("Subject: ", 0) == 0) subject = l.substr(9);
    subjects.push_back(subject);
    // Whole up to its last line, without the mbox's separating empty line.
    EXPECT_EQ(m.back(), subject == "one" ? "end" : "line 3") << subject;
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(q->cmd("QUIT").rfind("+OK", 0), 0u);

  // alice's name holds root's world-writable file: her mail stays in the
  // spool and the file stays empty.
  {
    RawSmtp c(t_.ports.smtp);
    ASSERT_EQ(c.reply(), 220);
    ASSERT_EQ(c.cmd("HELO raw.test"), 250);
    ASSERT_EQ(c.cmd("MAIL FROM:<>"), 250);
    ASSERT_EQ(c.cmd("RCPT TO:<alice@kov.test>"), 250);
    ASSERT_EQ(c.cmd("DATA"), 354);
    ASSERT_EQ(c.cmd("Subject: for alice\r\n\r\nsecret\r\n."), 250);
  }
  ASSERT_TRUE(sys::wait_until(
      [&] { return sys::read(t_.dir + "/log/mail.log").find("mbox/alice for alice") != std::string::npos; }, 30000))
      << sys::read(t_.dir + "/log/mail.log");
  EXPECT_EQ(sys::read(t_.dir + "/mail/mbox/alice"), "");
  EXPECT_EQ(mailsrv::box_entries(t_.dir + "/mail/box/1.box"), 0u);
}

TEST_F(Pop3d, CurlListsRetrievesAndDeletes) {
  if (!have("/usr/bin/curl")) GTEST_SKIP() << "curl is needed";
  start_node();
  deliver({kFirst, kSecond});
  std::string url = "pop3://kovtest:Secret@127.0.0.1:" + std::to_string(t_.ports.pop3) + "/";
  auto curl = [&](const std::vector<std::string>& more, std::string* out) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "20"};
    argv.insert(argv.end(), more.begin(), more.end());
    return sys::run(argv, "/", 30000, out);
  };
  std::string out;
  ASSERT_EQ(curl({url}, &out), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  // The message "one", whichever number it has.
  std::string one, two;
  for (const char* n : {"1", "2"}) {
    ASSERT_EQ(curl({url + n}, &out), 0);
    (out.find("\r\nSubject: one\r\n") != std::string::npos ? one : two) = n;
    if (one == n) {
      EXPECT_NE(out.find("\r\n.dotted\r\n"), std::string::npos) << out;
      EXPECT_EQ(out.rfind("From ", 0), std::string::npos);
    }
  }
  ASSERT_FALSE(one.empty() || two.empty());
  ASSERT_EQ(curl({"-X", "TOP " + two + " 0", url}, &out), 0);
  EXPECT_NE(out.find("Subject: two"), std::string::npos);
  EXPECT_EQ(out.find("second body"), std::string::npos) << out;
  ASSERT_EQ(curl({"-X", "DELE " + one, "-I", url}, &out), 0) << out;
  // A new session numbers what is left from 1 again: the message "two".
  ASSERT_EQ(curl({url}, &out), 0);
  EXPECT_EQ(out.rfind("1 ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  ASSERT_EQ(curl({url + "1"}, &out), 0);
  EXPECT_NE(out.find("\r\nSubject: two\r\n"), std::string::npos) << out;
  EXPECT_EQ(mailsrv::box_entries(box()), 1u);
  // The deleted message's file is gone with its entry.
  EXPECT_EQ(sys::names(t_.dir + "/mail/users/" + kTestAccount).size(), 1u);
}

TEST_F(Pop3d, FetchmailKeepsAndSecondRunGetsNothingNew) {
  if (!have("/usr/bin/fetchmail")) GTEST_SKIP() << "fetchmail is needed";
  start_node();
  deliver({kFirst, kSecond, kThird});
  std::string rc = root_ + "/fetchmailrc";
  std::string got = root_ + "/fetched";
  sys::write(rc, "poll 127.0.0.1 port " + std::to_string(t_.ports.pop3) +
                     " proto pop3 uidl timeout 20\n  user kovtest pass \"Secret\" keep sslproto ''\n  mda \"/bin/sh -c 'cat >> " +
                     got + "'\"\n");
  chmod(rc.c_str(), 0600);
  sys::Env env{{"HOME=" + root_}};
  std::string out;
  int status = sys::run({"/usr/bin/fetchmail", "-f", rc, "-i", root_ + "/fetchids", "--nosyslog", "-N"}, root_, 60000,
                        &out, env);
  EXPECT_EQ(status, 0) << out << pop3_log();
  std::string mails = sys::read(got);
  EXPECT_NE(mails.find("Subject: one"), std::string::npos) << mails;
  EXPECT_NE(mails.find("Subject: three"), std::string::npos);
  EXPECT_EQ(mailsrv::box_entries(box()), 3u) << "--keep leaves the mail";
  // The second run knows the UIDLs: nothing new (fetchmail's 1).
  status = sys::run({"/usr/bin/fetchmail", "-f", rc, "-i", root_ + "/fetchids", "--nosyslog", "-N"}, root_, 60000,
                    &out, env);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(sys::read(got), mails);
  deliver({"Subject: four\r\n\r\nfour\r\n"});
  status = sys::run({"/usr/bin/fetchmail", "-f", rc, "-i", root_ + "/fetchids", "--nosyslog", "-N"}, root_, 60000,
                    &out, env);
  EXPECT_EQ(status, 0) << out;
  std::string all = sys::read(got);
  EXPECT_EQ(all.substr(0, mails.size()), mails);
  EXPECT_NE(all.find("Subject: four", mails.size()), std::string::npos);
  EXPECT_EQ(all.find("Subject: one", mails.size()), std::string::npos) << "only the new one";
}

TEST_F(Pop3d, Getmail6WithApopAndMpop) {
  if (!have("/usr/bin/getmail") || !have("/usr/bin/mpop")) GTEST_SKIP() << "getmail6 and mpop are needed";
  start_node();
  deliver({kFirst, kSecond});
  // getmail6 logs in with APOP and deletes what it took.
  std::string gdir = root_ + "/getmail";
  sys::make_dirs(gdir);
  std::string mbox = gdir + "/mbox";
  sys::write(mbox, "");
  ASSERT_EQ(::chown(mbox.c_str(), uid_, gid_), 0);
  sys::write(gdir + "/getmailrc",
             "[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = " + std::to_string(t_.ports.pop3) +
                 "\nusername = kovtest\npassword = Secret\nuse_apop = true\n[destination]\ntype = Mboxrd\nuser = " +
                 std::string(kTestAccount) + "\npath = " + mbox + "\n[options]\ndelete = true\nread_all = true\nverbose = 1\n");
  std::string out;
  int status = sys::run({"/usr/bin/getmail", "--getmaildir", gdir, "--rcfile", "getmailrc"}, gdir, 60000, &out);
  EXPECT_EQ(status, 0) << out << pop3_log();
  std::string got = sys::read(mbox);
  EXPECT_NE(got.find("Subject: one"), std::string::npos) << got;
  EXPECT_NE(got.find("Subject: two"), std::string::npos);
  EXPECT_NE(pop3_log().find("kovtest logged in"), std::string::npos);
  EXPECT_NE(pop3_log().find("APOP kovtest"), std::string::npos) << pop3_log();
  EXPECT_EQ(mailsrv::box_entries(box()), 0u);

  // mpop: USER/PASS, keeps the mail, and knows it the second time.
  deliver({kThird});
  std::string mdir = root_ + "/mpop";
  sys::make_dirs(mdir);
  std::string mout = mdir + "/mbox";
  sys::write(mout, "");
  std::vector<std::string> argv = {"/usr/bin/mpop", "--host=127.0.0.1", "--port=" + std::to_string(t_.ports.pop3),
                                   "--user=kovtest", "--passwordeval=echo Secret", "--auth=user", "--tls=off",
                                   "--delivery=mbox," + mout, "--keep=on", "--uidls-file=" + mdir + "/uidls",
                                   "--timeout=20"};
  sys::Env env{{"HOME=" + mdir}};
  status = sys::run(argv, mdir, 60000, &out, env);
  EXPECT_EQ(status, 0) << out << pop3_log();
  std::string first = sys::read(mout);
  EXPECT_NE(first.find("Subject: three"), std::string::npos) << out;
  status = sys::run(argv, mdir, 60000, &out, env);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(sys::read(mout), first) << "the second run gets nothing new";
  EXPECT_EQ(mailsrv::box_entries(box()), 1u);
}

}  // namespace
