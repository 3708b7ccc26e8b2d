// kovaline's mailing lists through the program: a resident kovaline with
// its SMTP server, delivery and POP3 server, the lists and their members
// in mailuser.kov as a sysop writes them for kovconf, swaks as the mail
// client. The list robot's command table, posts to a list of three (own
// copy, digest member), the digest sent by the daily maintenance with its
// issue number written back, and the confirmation sequence of a list
// whose members must confirm again. The daily maintenance runs at local
// midnight: the node runs in a time zone where midnight is a few seconds
// away, enough for a loaded machine to have the resident up by then.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/harness.h"
#include "tests/system/mailsrv_support.h"

namespace {

using mailsrv::RawPop3;

// Checks that the program may be executed, not merely that the path exists.
bool have(const char* path) { return access(path, X_OK) == 0; }

// The mailbox users: system accounts of the same names, boxes 1-4.
const char* const kUsers[] = {"kovla", "kovlb", "kovlc", "kovld"};

// Index i gets box number i + 1, so kUsers[0] owns box 1. box() below repeats that + 1, and the
// two must change together.
std::string users_toml() {
  std::string out;
  for (int i = 0; i < 4; ++i)
    out += mailsrv::mailbox_user(kUsers[i], "pw", "box_number = " + std::to_string(i + 1) + "\n");
  return out;
}

// One member table, meant to follow the text of the list it belongs to: in TOML it attaches to the
// latest [[mailuser.user]] above it. Whatever is passed in `more` lands in the same table, so it
// must be whole lines ending in a newline.
std::string member(const std::string& address, const std::string& more = "") {
  return "[[mailuser.user.list.members]]\naddress = \"" + address + "\"\nreceives = true\nmay_post = true\n" + more;
}

// A POSIX time zone in which local midnight comes `secs` seconds from now.
std::string tz_midnight_in(int secs) {
  // The zone's offset is what must be added to UTC so that the local clock reads 24:00:00 less
  // `secs`. With secs = 12 at 10:00:00 UTC, sod is 36000 and delta is 86388 - 36000 = 50388,
  // folded below to -36012. The result is "KOV+10:00:12", where the local time is 23:59:48.
  time_t now = std::time(nullptr);
  long sod = long(now % 86400);
  // In C++ the remainder keeps the sign of the left operand, so this is negative during the last
  // `secs` seconds of the UTC day: at 23:59:59 with secs = 12 it is -11, which the next line lifts
  // to 86389.
  long delta = ((86400 - secs) - sod) % 86400;
  if (delta < 0) delta += 86400;
  // Offsets that differ by a whole day show the same time of day, so one above 12 hours is
  // replaced by its counterpart on the other side of UTC. That keeps the hours field at 12 or
  // less.
  if (delta > 43200) delta -= 86400;
  long a = delta < 0 ? -delta : delta;
  char b[64];
  // POSIX counts offsets west of Greenwich as positive, the reverse of delta, hence the swapped
  // sign. At 20:00:00 UTC with secs = 12, delta is 14388 and the zone is "KOV-03:59:48", which is
  // east of UTC.
  std::snprintf(b, sizeof b, "KOV%c%02ld:%02ld:%02ld", delta >= 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  return b;
}

// One node per test, used in a fixed order: build() writes the configuration and creates node_,
// start() runs the resident, and the helpers after them read its boxes, log and configuration. The
// helpers take ports and paths from t_, so they have no meaning before build(). A test may stop
// the node and start it again on the same directory.
class Lists : public sys::SystemTest {
 protected:
  void SetUp() override {
    sys::SystemTest::SetUp();
    // A skip here returns from SetUp and the test body is not run, but TearDown still is, with
    // node_ empty.
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the accounts of the mail users";
    for (const char* u : kUsers)
      if (!mailsrv::ensure_account(u)) GTEST_SKIP() << "needs the account " << u;
    if (!have("/usr/bin/swaks")) GTEST_SKIP() << "swaks is needed";
  }
  void TearDown() override {
    // The resident is stopped before the base class deals with the scratch directory, since it
    // works inside it. node_ is null when the test was skipped before build().
    if (node_) {
      EXPECT_EQ(node_->stop(), 0) << node_->log();
    }
    sys::SystemTest::TearDown();
  }
  void build(const std::string& lists) {
    t_.ports = {sys::free_port(), sys::free_port(), sys::free_port()};
    // Must be the directory Node makes from root_ and the name "a" below. The store is prepared
    // there and the helpers look for boxes, spool and log under it.
    t_.dir = root_ + "/a";
    t_.server = "smtp_server = true\npop3_server = true\n";
    t_.smtp_more = "robot_name = \"listserv\"\nlist_robot_option = true\n";
    // The lists come after the four plain users, so that member tables at the end of `lists`
    // attach to a list and not to a mailbox user.
    t_.users = users_toml() + lists;
    mailsrv::make_store(t_.dir);
    node_ = std::make_unique<sys::Node>(root_, "a", sys::NodeConf{"2:5020/100", "", t_.text()});
    ASSERT_TRUE(node_->ok()) << node_->error();
  }
  // `env` is how a test hands the resident its time zone. Returning only once both ports answer
  // lets the caller send mail and log in at once.
  void start(const sys::Env& env = {}) {
    node_->start({"-da"}, env);
    ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(t_.ports.smtp) && sys::port_answers(t_.ports.pop3); },
                                15000))
        << node_->log();
  }
  // One mail by swaks; its exit status.
  int mail(const std::string& from, const std::string& to, const std::string& subject, const std::string& body,
           const std::vector<std::string>& headers = {}) {
    // `from` is the envelope sender, and "<>" makes it the empty one that bounces carry. Each
    // value is an argument of its own, so bodies with line breaks and headers with spaces need no
    // quoting.
    std::vector<std::string> argv = {"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(t_.ports.smtp),
                                     "--timeout", "20", "--helo", "client.test", "--from", from, "--to", to,
                                     "--header", "Subject: " + subject, "--body", body};
    for (const std::string& h : headers) argv.insert(argv.end(), {"--add-header", h});
    std::string out;
    int rc = sys::run(argv, "/", 60000, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
  std::string box(int user) const { return t_.dir + "/mail/box/" + std::to_string(user + 1) + ".box"; }
  // Read from the box file and not over POP3, so polling it opens no session with the server.
  size_t count(int user) const { return mailsrv::box_entries(box(user)); }
  // Holds as soon as there are at least n messages. A test that needs an exact number lets the
  // spool empty first and then compares count().
  bool wait_count(int user, size_t n, int ms = 30000) const {
    return sys::wait_until([&] { return count(user) >= n; }, ms);
  }
  // Every message in the user's box, fetched by POP3.
  std::vector<std::string> fetch(int user) const {
    // A refused login gives an empty result, which callers notice as a missing message. Nothing is
    // deleted in the session, so the same box can be fetched again and its count stays as it was.
    std::vector<std::string> out;
    RawPop3 p(t_.ports.pop3);
    if (p.line().rfind("+OK", 0) != 0 || p.cmd(std::string("USER ") + kUsers[user]).rfind("+OK", 0) != 0 ||
        p.cmd("PASS pw").rfind("+OK", 0) != 0)
      return out;
    // The number of messages comes from the box file. POP3 numbers them from 1, and one that the
    // server refuses to return is skipped.
    size_t n = count(user);
    for (size_t i = 1; i <= n; ++i) {
      if (p.cmd("RETR " + std::to_string(i)).rfind("+OK", 0) != 0) continue;
      std::string all;
      // Lines are joined with a bare newline, which is what search texts such as ">> subscribe
      // kovl\n" rely on.
      for (const std::string& l : p.body()) all += l + "\n";
      out.push_back(all);
    }
    p.cmd("QUIT");
    return out;
  }
  // The one message of the user's box that holds `needle`.
  std::string find(int user, const std::string& needle) const {
    // The first match in box order wins, so a needle has to tell its message from earlier ones.
    // Each call fetches the whole box in a new session.
    for (const std::string& m : fetch(user))
      if (m.find(needle) != std::string::npos) return m;
    return "";
  }
  std::string mail_log() const { return sys::read(t_.dir + "/log/mail.log"); }
  bool wait_mail_log(const std::string& needle, int times = 1, int ms = 30000) const {
    return sys::wait_until(
        [&] {
          // The whole log is read again on each poll and the hits are counted from its start, so
          // lines written before the call count too.
          std::string l = mail_log();
          int n = 0;
          for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) ++n;
          return n >= times;
        },
        ms);
  }
  std::string dump() const {
    std::string out;
    EXPECT_EQ(sys::run({sys::program("kovconf"), "dump", node_->dir(), "mailuser.kov"}, node_->dir(), 30000, &out), 0)
        << out;
    return out;
  }
  // The dump's table of the member with that address (empty: none).
  static std::string member_of(const std::string& dump, const std::string& address) {
    // A member's part runs from its header to the next "[[" of whatever table, so the last member
    // of a list does not swallow the user that follows. Looking only inside member tables keeps
    // the list's own owner_address from matching.
    const std::string head = "[[mailuser.user.list.members]]";
    for (size_t at = dump.find(head); at != std::string::npos;) {
      size_t next = dump.find("[[", at + head.size());
      std::string part = dump.substr(at, next == std::string::npos ? std::string::npos : next - at);
      // The closing quote makes the address match to its end, not just as a prefix.
      if (part.find("address = \"" + address + "\"") != std::string::npos) return part;
      // The search resumes at the "[[" just found, not after it, because that may be the next
      // member's header.
      at = next == std::string::npos ? next : dump.find(head, next);
    }
    return "";
  }
  // Whether text holds the pieces in this order.
  static ::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& pieces) {
    // The search goes on behind each piece found, so a piece listed twice must occur twice in the
    // text. Other text between the pieces is allowed.
    size_t at = 0;
    for (const std::string& p : pieces) {
      size_t f = text.find(p, at);
      if (f == std::string::npos) return ::testing::AssertionFailure() << "missing after offset " << at << ": " << p;
      at = f + p.size();
    }
    return ::testing::AssertionSuccess();
  }
  // Waits until no .dlv file is left in the spool; other files there are ignored. Tests call it
  // before exact counts, when a late delivery could still change a box.
  void wait_spool_empty() {
    EXPECT_TRUE(sys::wait_until(
        [&] {
          // The length test comes first because size() - 4 would wrap around for a shorter name.
          for (const std::string& n : sys::names(t_.dir + "/mail/spool"))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dlv") == 0) return false;
          return true;
        },
        30000))
        << mail_log();
  }

  // Kept after build() because the helpers need its ports and directory.
  mailsrv::Tables t_;
  std::unique_ptr<sys::Node> node_;
};

// The list starts without members, so those seen later came through the robot. Its owner is kovlb,
// whose box therefore receives the notices about members joining and leaving.
const char kKovl[] =
    "[[mailuser.user]]\nname = \"kovl\"\nfull_name = \"Kov list\"\ntype = 3\n"
    "[mailuser.user.list]\nopen_subscription = true\nmembers_post = true\nnew_members_post = true\n"
    "new_members_flag2 = true\nposter_by_envelope = true\ndigest_days = 127\nowner = \"kovlb@kov.test\"\n"
    "owner_login = true\nowner_address = \"kovlb@kov.test\"\nlist_password = \"sesame\"\n";

TEST_F(Lists, RobotCommandTable) {
  build(kKovl);
  start();
  // A member's commands, one a line; the subject is read first.
  ASSERT_EQ(mail("kovla@kov.test", "listserv@kov.test", "commands",
                 "subscribe kovl\nsubscribe kovl\nsubscribe kovl to kovlc@kov.test\ndigest kovl\ndigest kovl\n"
                 "undigest kovl\nlist\nhelp\nconfirm kovl\nunsubscribe kovl\nunsubscribe kovl\n"),
            0);
  // The owner's commands after the password, and a wrong password.
  ASSERT_EQ(mail("kovlb@kov.test", "listserv@kov.test", "owner",
                 "password sesame\nsubscribe kovl to kovlc@kov.test\nsubscribe kovl to kovlc@kov.test\n"
                 "users kovl\nunsubscribe kovl from kovlc@kov.test\n"),
            0);
  // The mail comes from the owner's own address, yet the command after the failed password must be
  // refused: the sender alone does not make an owner.
  ASSERT_EQ(mail("kovlb@kov.test", "listserv@kov.test", "guess", "password wrong\nusers kovl\n"), 0);
  // What no robot answers, and a reply of another robot, which is.
  struct Silent {
    // The header added to an otherwise valid help request, and the reason the log must then give
    // for staying silent.
    const char* header;
    const char* log;
  };
  // The last entry spells the robot's own address in other letter case, so recognising itself must
  // not depend on case.
  const Silent silent[] = {
      {"Auto-Submitted: auto-replied", "sent by a machine (Auto-Submitted: auto-replied)"},
      {"List-Id: <other.lists.test>", "sent by a machine (List-Id)"},
      {"Precedence: junk", "sent by a machine (Precedence: junk)"},
      {"Mailing-list: other", "comes from a mailing list"},
      {"X-Listserv: ListServ@KOV.test", "answered by this robot itself"},
  };
  // All are sent before any log line is awaited, and the waiting is done once further down.
  for (const Silent& s : silent) ASSERT_EQ(mail("kovla@kov.test", "listserv@kov.test", "quiet", "help\n", {s.header}), 0);
  ASSERT_EQ(mail("<>", "listserv@kov.test", "bounce", "help\n"), 0);
  // The same header as in the last silent case but with a foreign address: it is the address that
  // decides, not the presence of the header.
  ASSERT_EQ(mail("kovla@kov.test", "listserv@kov.test", "robot reply", "help\n", {"X-Listserv: robot@other.test"}), 0);

  // kovla: the command reply and the answer to the other robot; kovlb: two
  // replies and the owner's four notices; kovlc: welcome and goodbye.
  ASSERT_TRUE(wait_count(0, 2)) << mail_log();
  // Two replies plus four notices make 6: kovla and kovlc each join once and leave once. The
  // repeated subscribe and unsubscribe commands change nothing and must add no notice.
  ASSERT_TRUE(wait_count(1, 6)) << mail_log();
  ASSERT_TRUE(wait_count(2, 2)) << mail_log();
  for (const Silent& s : silent) EXPECT_TRUE(wait_mail_log(s.log)) << s.header << "\n" << mail_log();
  EXPECT_TRUE(wait_mail_log("a mail with an empty sender is not answered")) << mail_log();
  wait_spool_empty();

  // The robot treats the subject as the first command and quotes it, which makes the subject a
  // handy mark for finding the reply to a given mail.
  std::string r = find(0, ">> commands");
  // The newline in ">> subscribe kovl\n" keeps it from matching the longer "subscribe kovl to"
  // command, so the two plain attempts are really both found.
  EXPECT_TRUE(in_order(r, {"From: Mailing list server <listserv@kov.test>", "Subject: Your mail to the list server",
                           "X-Listserv: listserv@kov.test", "Auto-Submitted: auto-replied", ">> commands",
                           ">> subscribe kovl\n", "Welcome to the list kovl.", ">> subscribe kovl\n",
                           "You are a member of kovl already.", ">> subscribe kovl to kovlc@kov.test",
                           "Not allowed: only the list's owner", ">> digest kovl", "You will get kovl as a digest.",
                           ">> digest kovl", "You get kovl as a digest already.", ">> undigest kovl",
                           "You will get every post of kovl again.", ">> list", "The lists of listserv@kov.test:",
                           "kovl: Kov list", ">> help", "Commands, one a line", ">> confirm kovl",
                           "confirm takes the list's name and the code", ">> unsubscribe kovl",
                           "You have left the list kovl.", ">> unsubscribe kovl", "You are not a member of kovl."}))
      << r;
  std::string o = find(1, ">> owner");
  EXPECT_TRUE(in_order(o, {">> password ********", "The password is taken", "kovlc@kov.test subscribed to kovl",
                           "kovlc@kov.test is a member of kovl already", ">> users kovl", "The members of Kov list:",
                           "kovlc@kov.test", "last post never", ">> unsubscribe kovl from kovlc@kov.test",
                           "kovlc@kov.test was taken off kovl."}))
      << o;
  // The ordered check shows that a masked line exists; this one shows that the password appears
  // nowhere else in the reply.
  EXPECT_EQ(o.find("sesame"), std::string::npos) << o;
  std::string guess = find(1, "guess");
  EXPECT_NE(guess.find("Not allowed: only the list's owner may do this"), std::string::npos) << guess;
  EXPECT_NE(find(1, "kovla@kov.test subscribed to the list kovl."), "");
  EXPECT_NE(find(1, "kovla@kov.test has left the list kovl."), "");
  EXPECT_NE(find(1, "kovlc@kov.test was taken off the list kovl by its owner."), "");
  // find() returns an empty string when no such mail came, and the inner search then fails the
  // check as well.
  EXPECT_NE(find(2, "Subject: Welcome to kovl").find("You are now a member of the list kovl."), std::string::npos);
  EXPECT_NE(find(2, "Subject: You are no longer on kovl").find("Your address kovlc@kov.test was taken off"),
            std::string::npos);
  EXPECT_NE(find(0, ">> robot reply"), "");

  std::string log = mail_log();
  EXPECT_NE(log.find("kovla@kov.test: not allowed to add members to kovl"), std::string::npos) << log;
  EXPECT_NE(log.find("kovlb@kov.test: not allowed to see the members of kovl"), std::string::npos) << log;
  EXPECT_NE(log.find("kovlb@kov.test: password ********"), std::string::npos) << log;
  EXPECT_EQ(log.find("sesame"), std::string::npos) << log;
  // A wrong password is masked in the log like the right one, since a mistyped one may be close to
  // the real one.
  EXPECT_EQ(log.find("password wrong"), std::string::npos) << log;
  // Everybody left again: the chain in mailuser.kov is empty, and kovconf
  // still reads the whole file.
  std::string d = dump();
  EXPECT_EQ(d.find("[[mailuser.user.list.members]]"), std::string::npos) << d;
  EXPECT_NE(d.find("name = \"kovld\""), std::string::npos) << d;
}

TEST_F(Lists, PostsOwnCopyDigestAndIssueNumber) {
  sys::make_dirs(root_ + "/arch");
  // The footer has a line that starts with a dot, as does the first post. SMTP and POP3 both
  // double such dots on the wire, so each must come out single in posts, archive and digest.
  sys::write(root_ + "/footer.txt", "-- \n.trio footer\n");
  // The three members differ in one setting each: kovla gets posts as usual, kovlb no copy of its
  // own, kovlc the digest. kovld owns the list without being a member. The issue number starts at
  // 7, to be seen in the digest and then as 8 in the configuration.
  std::string trio = std::string("[[mailuser.user]]\nname = \"trio\"\nfull_name = \"Trio\"\ntype = 3\n") +
                     "[mailuser.user.list]\nmembers_post = true\nposter_by_envelope = true\ndigest_days = 127\n"
                     "digest_volume = 3\ndigest_issue = 7\nowner = \"kovld@kov.test\"\nfooter_file = \"" +
                     root_ + "/footer.txt\"\narchive = \"" + root_ + "/arch/trio\"\n" + member("kovla@kov.test") +
                     member("kovlb@kov.test", "no_own_copy = true\n") + member("kovlc@kov.test", "digest = true\n");
  build(trio);
  start();
  ASSERT_EQ(mail("kovlb@kov.test", "trio@kov.test", "first post", "hello trio\n.dotted line\n"), 0);
  // The first post must have arrived before the second is sent, or their order in the archive and
  // the digest would be left to chance.
  ASSERT_TRUE(wait_count(0, 1)) << mail_log();
  ASSERT_EQ(mail("kovla@kov.test", "trio@kov.test", "second post", "again\n"), 0);
  ASSERT_EQ(mail("kovld@kov.test", "trio@kov.test", "outsider", "let me in\n"), 0);
  // kovla: both posts; kovlb: only the other's post; kovld: the refusal,
  // once as poster and once as owner; kovlc: nothing before the digest.
  ASSERT_TRUE(wait_count(0, 2)) << mail_log();
  ASSERT_TRUE(wait_count(1, 1)) << mail_log();
  ASSERT_TRUE(wait_count(3, 2)) << mail_log();
  // The waits above are met by "at least" that many messages. The exact counts below, and above
  // all the zero for kovlc, mean something only once deliveries are finished.
  wait_spool_empty();
  EXPECT_EQ(count(0), 2u);
  EXPECT_EQ(count(1), 1u);
  EXPECT_EQ(count(2), 0u) << "a digest member gets no single posts";
  EXPECT_EQ(find(1, "first post"), "") << "no own copy";
  std::string first = find(0, "first post");
  // The blank line before the text shows that the body starts right after the headers, with
  // nothing put in front of it.
  EXPECT_TRUE(in_order(first, {"Subject: first post", "Mailing-list: trio", "\n\nhello trio\n.dotted line\n",
                               "-- \n.trio footer\n"}))
      << first;
  EXPECT_NE(find(1, "second post"), "");
  EXPECT_NE(find(3, "Only members may post to trio."), "");
  // Both accepted posts go to one file. Its name is taken from the directory, as the configuration
  // gives only the path it starts from.
  std::vector<std::string> arch = sys::names(root_ + "/arch");
  ASSERT_EQ(arch.size(), 1u);
  std::string a = sys::read(root_ + "/arch/" + arch[0]);
  EXPECT_TRUE(in_order(a, {"====================", "first post", "\n.dotted line\n", "====================",
                           "second post"}))
      << a;
  // Mail travels with CR LF line ends, but the archive must hold plain newlines.
  EXPECT_EQ(a.find('\r'), std::string::npos);
  // The time zone is given through the environment at start, so the resident has to be ended and
  // started anew. The posts collected for the digest must survive that restart.
  ASSERT_EQ(node_->stop(), 0) << node_->log();

  // At the next midnight the digest goes to kovlc alone.
  start({{"TZ=" + tz_midnight_in(12)}});
  // Midnight was set 12 seconds ahead when the resident was started, so it falls well inside this
  // wait.
  ASSERT_TRUE(wait_count(2, 1, 30000)) << mail_log() << node_->log();
  wait_spool_empty();
  std::string dg = find(2, "digest");
  EXPECT_TRUE(in_order(dg, {"From: Trio <trio@kov.test>", "Subject: Trio digest", "Mailing-list: trio",
                            "Trio digest, volume 3, issue 7, ", "Topics of this issue:",
                            "  first post:  kovlb@kov.test", "  second post:  kovla@kov.test", "Subject: first post",
                            "hello trio\n.dotted line\n", "Subject: second post", "again\n", "-- \n.trio footer\n"}))
      << dg;
  // Unchanged counts show that members who already had the single posts get no digest.
  EXPECT_EQ(count(0), 2u);
  EXPECT_EQ(count(1), 1u);
  // The number is read back through kovconf, so it has been written to mailuser.kov and not just
  // advanced in memory.
  std::string d = dump();
  EXPECT_NE(d.find("digest_issue = 8"), std::string::npos) << d;
  // Once the digest is out, its .dig and .idx files must be gone from the spool, or the same posts
  // could appear in the next issue.
  for (const std::string& n : sys::names(t_.dir + "/mail/spool"))
    EXPECT_TRUE(n.find(".dig") == std::string::npos && n.find(".idx") == std::string::npos) << n;
}

TEST_F(Lists, ConfirmationExpirySequence) {
  // Taken before the node exists, so it is a lower bound for the times the maintenance writes
  // later.
  uint32_t now = uint32_t(std::time(nullptr));
  std::string past = std::to_string(now - 10);
  // Each member stands at another stage, so one maintenance run shows the whole sequence. kovla's
  // period began 31 days ago, past the 30 allowed; the next three have had 1, 2 and 3 requests and
  // a deadline 10 seconds gone; kovlb's period has just begun and must be left alone.
  std::string conf = std::string("[[mailuser.user]]\nname = \"conf\"\nfull_name = \"Conf list\"\ntype = 3\n") +
                     "[mailuser.user.list]\nexpiry_days = 30\ndrop_lapsed = true\nowner = \"kovld@kov.test\"\n" +
                     member("kovla@kov.test", "period_start = " + std::to_string(now - 31 * 86400) + "\n") +
                     member("once@kov.test", "requests_sent = 1\nconfirm_code = 5\nconfirm_deadline = " + past + "\n") +
                     member("twice@kov.test", "requests_sent = 2\nconfirm_code = 5\nconfirm_deadline = " + past + "\n") +
                     member("thrice@kov.test", "requests_sent = 3\nconfirm_code = 5\nconfirm_deadline = " + past + "\n") +
                     member("kovlb@kov.test", "period_start = " + std::to_string(now) + "\n");
  build(conf);
  start({{"TZ=" + tz_midnight_in(12)}});
  // The first request after the period, the second and third, the last
  // notice (the owner hears of it) and the member is gone.
  ASSERT_TRUE(wait_mail_log("did not confirm the membership of conf")) << mail_log() << node_->log();
  ASSERT_TRUE(wait_count(0, 1)) << mail_log();
  ASSERT_TRUE(wait_count(3, 1)) << mail_log();
  // One dump serves the checks that follow, taken after the lapse is logged and both mails have
  // arrived.
  std::string d = dump();
  struct Want {
    const char* address;
    // What the member's table must contain; nullptr means that it must show no request at all.
    const char* state;
  };
  const Want want[] = {{"kovla@kov.test", "requests_sent = 1"},
                       {"once@kov.test", "requests_sent = 2"},
                       {"twice@kov.test", "requests_sent = 3"},
                       {"kovlb@kov.test", nullptr}};
  for (const Want& w : want) {
    std::string m = member_of(d, w.address);
    ASSERT_NE(m, "") << w.address << "\n" << d;
    if (w.state != nullptr)
      EXPECT_NE(m.find(w.state), std::string::npos) << m;
    else
      EXPECT_EQ(m.find("requests_sent"), std::string::npos) << m;
  }
  // Three unanswered requests are the limit, and with drop_lapsed set the member is removed, not
  // sent a fourth.
  EXPECT_EQ(member_of(d, "thrice@kov.test"), "") << d;
  // A fresh code, and two days to answer from now.
  std::string a = member_of(d, "kovla@kov.test");
  // A std::smatch refers into the string it searched, so each string searched here is a named
  // variable that outlives the use of mm.
  std::smatch mm;
  ASSERT_TRUE(std::regex_search(a, mm, std::regex("confirm_deadline = ([0-9]+)"))) << a;
  long deadline = std::atol(mm[1].str().c_str());
  // 172800 is two days in seconds. The maintenance ran at some moment between `now` and this
  // check, so its deadline must lie between those two times plus two days.
  EXPECT_GE(deadline, long(now) + 172800);
  EXPECT_LE(deadline, long(std::time(nullptr)) + 172800);
  std::string once = member_of(d, "once@kov.test");
  ASSERT_TRUE(std::regex_search(once, mm, std::regex("confirm_deadline = ([0-9]+)"))) << once;
  // The old deadline was now - 10. Two days added to that would fall 10 seconds short, so this
  // passes only if the time is counted from the run itself.
  EXPECT_GE(std::atol(mm[1].str().c_str()), long(now) + 172800) << "a late request still leaves two days";

  std::string req = find(0, "Subject: Please confirm your membership of Conf list");
  ASSERT_TRUE(std::regex_search(req, mm, std::regex("confirm conf ([0-9]+)"))) << req;
  std::string code = mm[1].str();
  // The code in the mail and the one stored must agree, or the member's answer could not be
  // accepted.
  EXPECT_NE(a.find("confirm_code = " + code), std::string::npos) << a;
  EXPECT_NE(req.find("every 30 days"), std::string::npos) << req;
  EXPECT_NE(find(3, "thrice@kov.test did not confirm the membership of conf."), "");

  // A wrong code, then the right one.
  std::string wrong = code == "1" ? "2" : "1";
  // Both attempts go in one mail and yield one reply, so the box grows from 1 to 2. The wrong code
  // comes first to show that it does not spoil the right one.
  ASSERT_EQ(mail("kovla@kov.test", "listserv@kov.test", "confirm", "confirm conf " + wrong + "\nconfirm conf " + code + "\n"),
            0);
  ASSERT_TRUE(wait_count(0, 2)) << mail_log();
  std::string r = find(0, ">> confirm conf " + code);
  EXPECT_TRUE(in_order(r, {">> confirm conf " + wrong, "That is not the confirmation code",
                           ">> confirm conf " + code, "Your membership of conf is confirmed."}))
      << r;
  // Dumped anew, as d dates from before the confirmation. Confirming clears the request count,
  // leaving the member like kovlb, who was never asked.
  std::string after = member_of(dump(), "kovla@kov.test");
  EXPECT_EQ(after.find("requests_sent"), std::string::npos) << after;
  wait_spool_empty();
}

}  // namespace
