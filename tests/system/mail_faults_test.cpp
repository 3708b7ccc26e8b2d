// What goes wrong on the mail road, through the programs, with one exim +
// dovecot for the suite: exim refuses some addresses (550 for "refuse",
// 452 for "busy"), mails whose subject holds "toobig" after their data
// (552), and takes at most 2 MB (SIZE). Each file either arrives
// identical or stays where it was (queued at the sender, on the server or
// in the mailbox, or set aside whole in the queue's bad folder), and the
// log line names the mail or the file, the node and the cause. Nothing
// corrupt reaches an inbound, and memory stays bounded on lines of a
// gigabyte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/mail_support.h"

namespace {

using sys::Node;

// exim refuses as the suite expects.
void refusing_chain(kovtest::MailChain* chain) {
  chain->exim_main = "message_size_limit = 2M\n";
  chain->acl_rcpt_first =
      "  deny    local_parts = refuse\n"
      "          message = refused by the test\n"
      "  defer   local_parts = busy\n"
      "          message = 452 4.2.2 mailbox busy\n";
  chain->acl_data =
      "  deny    condition = ${if match{$h_subject:}{toobig}}\n"
      "          message = 552 5.3.4 too big for the test\n"
      "  accept\n";
}

class MailFaults : public mailsys::ChainSuite<refusing_chain> {
 protected:
  // Node B fetches nodeb@kov.test by POP3 (from `pop3`, when given) and
  // knows node A; node A sends to B in the SEAT dialect.
  std::string b_tables(const std::string& pop3 = "") {
    std::string acc = mailsys::account("nodeb", chain_);
    if (!pop3.empty()) {
      size_t at = acc.find("pop3_host = \"");
      acc.replace(at, acc.find('\n', at) - at, "pop3_host = \"" + pop3 + "\"");
    }
    mailsys::Peer a;
    a.name = "Node A";
    a.addr = "2:5020/100";
    a.user = "nodea";
    a.dialect = 1;
    return acc + mailsys::peer(a);
  }
  mailsys::Peer to_b(const std::string& name = "Node B", const std::string& addr = "2:5020/200") {
    mailsys::Peer b;
    b.name = name;
    b.addr = addr;
    b.user = "nodeb";
    b.dialect = 1;
    return b;
  }
  // Sends one file from a fresh node A to B and waits until exim has it.
  std::string send_one(const std::string& name, const std::string& data) {
    Node a(root_, "a-" + name, {"2:5020/100", "", mailsys::account("nodea", chain_) + mailsys::peer(to_b())});
    EXPECT_TRUE(a.ok()) << a.error();
    a.queue_file("2:5020/200", name, data);
    EXPECT_EQ(a.run({"-s"}), 0) << a.output();
    EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200"))) << a.log();
    EXPECT_TRUE(sys::wait_until([&] { return mailsys::mails(chain_, "nodeb").size() == 1; }, 20000)) << chain_.logs();
    std::vector<std::string> m = mailsys::mails(chain_, "nodeb");
    return m.empty() ? std::string() : m[0];
  }

};

// A mail whose data were changed on the way is set aside whole, with a
// line that names it; nothing of it reaches the inbound, and it leaves the
// server only once it is safe.
TEST_F(MailFaults, ChangedCharacterSetsTheMailAside) {
  std::string data = sys::random_data(30000, 1);
  std::string path = send_one("changed.bin", data);
  ASSERT_FALSE(path.empty());
  std::string mail = sys::read(path);
  size_t at = mail.find("Content-Transfer-Encoding: Base64");
  ASSERT_NE(at, std::string::npos);
  at = mail.find("\n\n", at) + 100;
  mail[at] = mail[at] == 'A' ? 'B' : 'A';
  sys::write(path, mail);
  std::string msgid = mail.substr(mail.find("Message-ID: <") + 13);
  msgid = msgid.substr(0, msgid.find('>'));

  Node b(root_, "b", {"2:5020/200", "", b_tables()});
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_TRUE(sys::names(b.path("inbound")).empty()) << b.log();
  EXPECT_TRUE(sys::names(b.path("secure")).empty());
  std::vector<std::string> bad = sys::names(b.path("queue/bad"));
  ASSERT_EQ(bad.size(), 1u) << b.log();
  // Kept whole, as the server gave it: CR LF line ends, without the line
  // end that went with the final dot.
  std::string served;
  for (char ch : mail) served += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  served.resize(served.size() - 2);
  EXPECT_TRUE(sys::holds(b.path("queue/bad/" + bad[0]), served));
  EXPECT_EQ(b.log_count("Mail 1 of account isp (From \"Sysop of a-changed.bin\" <nodea@kov.test>, Message-ID <" +
                        msgid + ">) set aside as " + b.path("queue/bad/" + bad[0]) +
                        ": changed.bin: the data do not match the announced CRC-32"),
            1)
      << b.log();
  EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty()) << "deleted on the server once set aside";
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// The size or CRC a dialect announces no longer matches the data (a line
// changed on the way): each mail is set aside whole with a line that says
// which field disagreed, and nothing of it reaches the inbound.
TEST_F(MailFaults, AnnouncedSizesAndCrcsAreChecked) {
  struct Case {
    const char* label;
    int dialect;
    const char* encoding;
    const char* file;
    size_t size;
    const char* key;  // the line whose value is changed
    const char* value;
    const char* why;
  } cases[] = {
      {"FIDS", 2, "encoding = 1", "fids.bin", 5000, "X-FIDS-File-Size: ", "5001",
       "fids.bin: 5000 bytes arrived, the mail announced 5001"},
      {"ALLFIX", 3, "encoding = 1", "allfix.bin", 5000, "ALLFIX_FILE_SIZE: ", "4999",
       "allfix.bin: 5000 bytes arrived, the mail announced 4999"},
      {"ALLFIX CRC", 3, "encoding = 1", "allcrc.bin", 5000, "ALLFIX_FILE_PART_CRC: ", "0BADC0DE",
       "allcrc.bin: the data do not match the announced CRC-32 0BADC0DE"},
      {"TransX", 4, "encoding = 3", "transx.bin", 5000, "Trans-File-Part-Crc: ", "0BADC0DE",
       "transx.bin: the data do not match the announced CRC-32 0BADC0DE"},
  };
  std::string peers;
  int k = 0;
  for (const Case& c : cases) {
    mailsys::Peer p = to_b(c.label, "2:5020/" + std::to_string(210 + k++));
    p.dialect = c.dialect;
    p.encoding = c.encoding;
    peers += mailsys::peer(p);
  }
  Node a(root_, "a", {"2:5020/100", "", mailsys::account("nodea", chain_) + peers});
  ASSERT_TRUE(a.ok()) << a.error();
  k = 0;
  for (const Case& c : cases) {
    a.queue_file("2:5020/" + std::to_string(210 + k), c.file, sys::random_data(c.size, unsigned(20 + k)));
    ++k;
  }
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  const size_t n = sizeof cases / sizeof cases[0];
  ASSERT_TRUE(sys::wait_until([&] { return mailsys::mails(chain_, "nodeb").size() == n; }, 20000)) << chain_.logs();
  for (const std::string& path : mailsys::mails(chain_, "nodeb")) {
    std::string mail = sys::read(path);
    const Case* c = nullptr;
    for (const Case& x : cases)
      if (mail.find(x.file) != std::string::npos) c = &x;
    ASSERT_NE(c, nullptr) << mail.substr(0, 2000);
    size_t at = mail.find(c->key);
    ASSERT_NE(at, std::string::npos) << c->label << "\n" << mail.substr(0, 2000);
    at += std::strlen(c->key);
    mail.replace(at, mail.find('\n', at) - at, c->value);
    sys::write(path, mail);
  }

  Node b(root_, "b", {"2:5020/200", "", b_tables()});
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_TRUE(sys::names(b.path("inbound")).empty()) << b.log();
  EXPECT_TRUE(sys::names(b.path("secure")).empty());
  EXPECT_EQ(sys::names(b.path("queue/bad")).size(), n) << b.log();
  // One line names the mail, where it was put and the field that disagreed.
  std::string log = b.log();
  for (const Case& c : cases) {
    int lines = 0;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      if (line.find(") set aside as ") != std::string::npos && line.find(c.why) != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1) << c.label << "\n" << log;
  }
  EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty()) << "deleted on the server once set aside";
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// Segment numbers that cannot be (a part past the total, a total of
// none, a total no sender writes, a negative part), in split MIME mails
// and in the dialects' own segment lines: each mail is refused with a line
// naming it and set aside whole; nothing is decoded, nothing waits in the
// queue for pieces that cannot come.
TEST_F(MailFaults, ImpossibleSegmentNumbersAreSetAside) {
  std::string box = root_ + "/mbox";
  Node b(root_, "b",
         {"2:5020/200", "", mailsys::mbox_account(box) + mailsys::foreign_peer("Tools", "2:5020/900", "@tools.test")});
  ASSERT_TRUE(b.ok()) << b.error();
  std::string uue;
  {
    sys::write(root_ + "/s.bin", sys::random_data(2000, 11));
    ASSERT_EQ(sys::run({"/bin/sh", "-c", "uuencode s.bin s.bin"}, root_, 10000, &uue), 0);
  }
  auto partial = [](const char* numbers) {
    return std::string("MIME-Version: 1.0\nContent-Type: message/partial; id=\"split@tools.test\"; ") + numbers +
           "\n\nSubject: inner\n\nbody\n";
  };
  struct Case {
    std::string id, mail, why;
  } cases[] = {
      {"p1", partial("number=5; total=3"), "split@tools.test: impossible segment number 5 of 3"},
      {"p2", partial("number=0; total=0"), "split@tools.test: impossible segment number 0 of 0"},
      {"p3", partial("number=1; total=4294967295"), "split@tools.test: impossible segment number 1 of 4294967295"},
      {"s1", "Subject: seat\n\nFtn-File: s.bin\nFtn-Seg: 5-3\n" + uue, "s.bin: impossible segment number 5-3"},
      {"s2", "Subject: seat\n\nFtn-File: s.bin\nFtn-Seg: -1-3\n" + uue, "s.bin: impossible segment number -1-3"},
  };
  std::string text;
  for (Case& c : cases) {
    c.mail = "From tester@tools.test Sun Dec 27 10:00:00 2026\nFrom: Tester <tester@tools.test>\nTo: nodeb@kov.test\n"
             "Message-ID: <" + c.id + "@tools.test>\n" + c.mail + "\n";
    text += c.mail;
  }
  sys::write(box, text);
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_TRUE(sys::names(b.path("inbound")).empty()) << b.log();
  EXPECT_EQ(sys::file_size(box), 0) << "every mail left the mailbox once it was set aside";
  const size_t n = sizeof cases / sizeof cases[0];
  std::vector<std::string> bad = sys::names(b.path("queue/bad"));
  EXPECT_EQ(bad.size(), n) << b.log();
  std::string kept;
  for (const std::string& f : bad) kept += sys::read(b.path("queue/bad/" + f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(b.log_count("Message-ID <" + c.id + "@tools.test>) set aside as "), 1) << b.log();
    EXPECT_EQ(b.log_count(": " + c.why), 1) << b.log();
    EXPECT_NE(kept.find(c.mail.substr(c.mail.find('\n') + 1)), std::string::npos) << "kept whole";
  }
  for (const std::string& f : sys::names(b.path("queue")))
    EXPECT_FALSE(f.size() > 3 && f.compare(f.size() - 3, 3, ".in") == 0) << f;
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// A mailbox cut in the middle of a mail: a base64 attachment without its
// closing boundary, uuencoded data without "end". Both mails are set aside,
// the mailbox loses them, the mail before them arrives.
TEST_F(MailFaults, TruncatedMailboxKeepsWhatWasCut) {
  std::string box = root_ + "/mbox";
  Node b(root_, "b",
         {"2:5020/200", "", mailsys::mbox_account(box) + mailsys::foreign_peer("Tools", "2:5020/900", "@tools.test")});
  ASSERT_TRUE(b.ok()) << b.error();
  std::string good = sys::random_data(3000, 2), cut = sys::random_data(20000, 3);
  // uuencoded by the shell's own tool (its "begin" line to its "end").
  auto uue = [&](const std::string& data, const char* name) {
    sys::write(root_ + "/" + name, data);
    std::string enc;
    EXPECT_EQ(sys::run({"/bin/sh", "-c", std::string("uuencode ") + name + " " + name}, root_, 10000, &enc), 0);
    return enc;
  };
  auto head = [](const char* id, const char* subject) {
    return std::string("From tester@tools.test Sun Dec 27 10:00:00 2026\nFrom: Tester <tester@tools.test>\n"
                       "To: nodeb@kov.test\nMessage-ID: <") +
           id + ">\nSubject: " + subject + "\n";
  };
  std::string good_mail = head("good@tools.test", "good") + "\n" + uue(good, "good.bin") + "\n";
  std::string b64_mail;
  {
    // base64 of `cut` by the shell's own tool, cut after half its lines.
    sys::write(root_ + "/cut.bin", cut);
    std::string enc;
    ASSERT_EQ(sys::run({"/bin/sh", "-c", "base64 -w 76 cut.bin"}, root_, 10000, &enc), 0);
    b64_mail = head("b64@tools.test", "cut base64") +
               "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
               "Content-Type: application/octet-stream; name=cut.bin\nContent-Transfer-Encoding: base64\n\n" +
               enc.substr(0, enc.size() / 2);
  }
  std::string uue_mail = head("uue@tools.test", "cut uue") + "\n" + uue(cut, "cutu.bin");
  uue_mail.resize(uue_mail.size() / 2);
  struct Case {
    const char* id;
    std::string mail;
    const char* why;
  } cases[] = {{"b64@tools.test", b64_mail, "cut.bin: the attachment ends before its end"},
               {"uue@tools.test", uue_mail, "cutu.bin: the attachment ends before its end"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    sys::write(box, good_mail + c.mail);
    ASSERT_EQ(b.run({"-f"}), 0) << b.output();
    EXPECT_TRUE(sys::holds(b.path("inbound/good.bin"), good)) << b.log();
    EXPECT_EQ(sys::names(b.path("inbound")), std::vector<std::string>{"good.bin"}) << "nothing cut is in the inbound";
    EXPECT_EQ(sys::file_size(box), 0) << "both mails left the mailbox";
    std::vector<std::string> bad = sys::names(b.path("queue/bad"));
    ASSERT_EQ(bad.size(), 1u) << b.log();
    EXPECT_TRUE(sys::holds(b.path("queue/bad/" + bad[0]), c.mail)) << "the mail is kept whole, as the mailbox had it";
    EXPECT_EQ(b.log_count(std::string("Message-ID <") + c.id + ">) set aside as " + b.path("queue/bad/" + bad[0]) +
                          ": " + c.why),
              1)
        << b.log();
    unlink(b.path("inbound/good.bin").c_str());
    unlink(b.path("queue/bad/" + bad[0]).c_str());
  }
}

// An inbound that is full: the mail stays on the server with a line that
// names it, and arrives once there is room.
TEST_F(MailFaults, FullInboundLeavesTheMailOnTheServer) {
  std::string data = sys::random_data(1 << 20, 4);
  ASSERT_FALSE(send_one("full.bin", data).empty());
  Node b(root_, "b", {"2:5020/200", "", b_tables()});
  ASSERT_TRUE(b.ok()) << b.error();
  {
    TmpfsMount small(b.path("inbound"), 256);
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(b.run({"-f"}), 0) << b.output();
    EXPECT_TRUE(sys::names(b.path("inbound")).empty()) << b.log();
    EXPECT_EQ(mailsys::mails(chain_, "nodeb").size(), 1u) << b.log();
    EXPECT_EQ(b.log_count("Mail 1 of account isp (From \"Sysop of a-full.bin\" <nodea@kov.test>, Message-ID <"), 1)
        << b.log();
    EXPECT_EQ(b.log_count("left in its store: the received files could not be stored"), 1) << b.log();
  }
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_TRUE(sys::holds(b.path("inbound/full.bin"), data)) << b.log();
  EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty());
  EXPECT_FALSE(sys::exists(b.path("queue/bad")));
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// POP3 cut in the middle of RETR: the mail stays on the server and
// arrives whole with the next fetch.
TEST_F(MailFaults, Pop3CutMidRetrKeepsTheMail) {
  std::string data = sys::random_data(300000, 5);
  ASSERT_FALSE(send_one("retr.bin", data).empty());
  mailsys::CutProxy proxy(chain_.pop3_port, 100000, false);
  ASSERT_NE(proxy.port(), 0);
  Node b(root_, "b", {"2:5020/200", "", b_tables("127.0.0.1:" + std::to_string(proxy.port()))});
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_TRUE(proxy.cut());
  EXPECT_TRUE(sys::names(b.path("inbound")).empty()) << b.log();
  EXPECT_EQ(mailsys::mails(chain_, "nodeb").size(), 1u);
  EXPECT_EQ(b.log_count("Mail 1: could not be stored"), 1) << b.log();
  ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  EXPECT_TRUE(sys::holds(b.path("inbound/retr.bin"), data)) << b.log();
  EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty());
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// The send side: every mail that does not go out leaves its file queued
// and a line naming the file, the node and what the server said; the
// mails that can go out do, also after a login that failed in the same
// task slot.
TEST_F(MailFaults, RefusedMailsStayQueued) {
  mailsys::CutProxy proxy(chain_.smtp_port, 60000, true);
  ASSERT_NE(proxy.port(), 0);
  std::string smtp = "127.0.0.1:" + std::to_string(chain_.smtp_port);
  std::string dead = "127.0.0.1:" + std::to_string(sys::free_port());
  auto acc = [&](const char* name, const std::string& host, const char* password) {
    return "[[general.account]]\nname = \"" + std::string(name) +
           "\"\naccount_type = 0\nmail_user = \"nodea\"\nmail_domain = \"kov.test\"\nsmtp_host = \"" + host +
           "\"\nsmtp_user = \"fido\"\nsmtp_password = \"" + password + "\"\n\n";
  };
  std::string accounts = acc("deadhost", dead, "secret") + acc("wrongpw", smtp, "wrong") + acc("good", smtp, "secret") +
                         acc("cut", "127.0.0.1:" + std::to_string(proxy.port()), "secret");
  struct Dest {
    const char* file;
    const char* node;
    const char* addr;
    const char* address;
    const char* subject;
    unsigned mask;
    size_t size;
    const char* log;  // what the log says of it; null: it arrives
  } dests[] = {
      {"dead.bin", "Dead", "2:5020/301", "nodeb@kov.test", "Fido mail", 1, 3000,
       "dead.bin for Dead (2:5020/301): not sent, no usable connection to the mail server "},
      {"wrongpw.bin", "Wrong", "2:5020/302", "nodeb@kov.test", "Fido mail", 2, 3000,
       "wrongpw.bin for Wrong (2:5020/302): not sent, no usable connection to the mail server "},
      {"good.bin", "Good", "2:5020/303", "nodeb@kov.test", "Fido mail", 4, 3000, nullptr},
      {"refuse.bin", "Refuser", "2:5020/304", "refuse@kov.test", "Fido mail", 4, 3000,
       "refuse.bin for Refuser (2:5020/304): the server 127.0.0.1:"},
      {"busy.bin", "Busy", "2:5020/305", "busy@kov.test", "Fido mail", 4, 3000,
       "busy.bin for Busy (2:5020/305): the server 127.0.0.1:"},
      {"toobig.bin", "Toobig", "2:5020/306", "nodeb@kov.test", "toobig", 4, 3000,
       "toobig.bin for Toobig (2:5020/306): the server 127.0.0.1:"},
      {"size.bin", "Sized", "2:5020/307", "nodeb@kov.test", "Fido mail", 4, 3 << 20,
       "size.bin for Sized (2:5020/307): the mail of "},
      {"cut.bin", "Cut", "2:5020/308", "nodeb@kov.test", "Fido mail", 8, 200000,
       "cut.bin for Cut (2:5020/308): the connection to 127.0.0.1:"},
  };
  std::string peers;
  for (const Dest& d : dests) {
    mailsys::Peer p;
    p.name = d.node;
    p.addr = d.addr;
    p.user = "nodeb";
    p.address = d.address;
    p.subject = d.subject;
    p.dialect = 1;
    p.mask = d.mask;
    peers += mailsys::peer(p);
  }
  Node a(root_, "a", {"2:5020/100", "send_limit_mail = 1\nsend_total_limit = 0\n", accounts + peers});
  ASSERT_TRUE(a.ok()) << a.error();
  std::vector<std::string> sources;
  for (const Dest& d : dests) sources.push_back(a.queue_file(d.addr, d.file, sys::random_data(d.size, d.mask)));
  size_t mainlog_before = sys::read(chain_.t + "/log/mainlog").size();
  ASSERT_EQ(a.run({"-s"}, 120000), 0) << a.output();
  std::string log = a.log();
  for (size_t i = 0; i < sizeof dests / sizeof dests[0]; ++i) {
    const Dest& d = dests[i];
    SCOPED_TRACE(d.file);
    if (d.log == nullptr) {
      EXPECT_FALSE(sys::exists(sources[i])) << log;
      continue;
    }
    EXPECT_TRUE(sys::exists(sources[i])) << "stays queued";
    EXPECT_TRUE(sys::exists(a.flow_path(d.addr)));
    EXPECT_NE(log.find(d.log), std::string::npos) << log;
  }
  EXPECT_NE(log.find("refused the address refuse@kov.test: 550 refused by the test"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot take the mail now: 452 4.2.2 mailbox busy"), std::string::npos) << log;
  EXPECT_NE(log.find("refused the mail: 552 5.3.4 too big for the test"), std::string::npos) << log;
  EXPECT_NE(log.find("is larger than the 2097152 bytes the server"), std::string::npos) << log;
  EXPECT_TRUE(proxy.cut());
  // exim saw one mail: the good one, sent with a login; nothing came
  // without one, and the oversized mail was never begun.
  EXPECT_TRUE(sys::wait_until([&] { return mailsys::mails(chain_, "nodeb").size() == 1; }, 20000)) << chain_.logs();
  std::string mainlog = sys::read(chain_.t + "/log/mainlog").substr(mainlog_before);
  size_t arrivals = 0;
  for (size_t at = mainlog.find(" <= "); at != std::string::npos; at = mainlog.find(" <= ", at + 1)) {
    ++arrivals;
    EXPECT_NE(mainlog.find("A=cram:fido", at), std::string::npos) << mainlog;
  }
  EXPECT_EQ(arrivals, 1u) << mainlog;

  // The cut connection passes now: that file goes out with the next run.
  ASSERT_EQ(a.run({"-s"}, 120000), 0) << a.output();
  EXPECT_FALSE(sys::exists(sources[7])) << a.log();
  EXPECT_TRUE(sys::exists(sources[3]));
}

// Writes head, then `count` copies of `unit`, then tail into path, a
// megabyte at a time.
void write_huge(const std::string& path, const std::string& head, const std::string& unit, size_t count,
                const std::string& tail) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
  std::string block;
  size_t per = (1 << 20) / unit.size();
  for (size_t i = 0; i < per; ++i) block += unit;
  for (size_t done = 0; done < count; done += per) {
    size_t n = std::min(per, count - done) * unit.size();
    ASSERT_EQ(std::fwrite(block.data(), 1, n, f), n);
  }
  ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// Whether path holds `count` copies of `unit` and nothing else.
::testing::AssertionResult holds_repeated(const std::string& path, const std::string& unit, size_t count) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ::testing::AssertionFailure() << path << " is missing";
  std::string want;
  while (want.size() < (1 << 20)) want += unit;
  want.resize((1 << 20) / unit.size() * unit.size());
  std::string got(want.size(), '\0');
  uint64_t total = 0;
  bool same = true;
  for (;;) {
    size_t n = std::fread(got.data(), 1, got.size(), f);
    if (n == 0) break;
    if (std::memcmp(got.data(), want.data(), n) != 0) same = false;
    total += n;
  }
  std::fclose(f);
  if (!same) return ::testing::AssertionFailure() << path << " holds other bytes";
  if (total != uint64_t(count) * unit.size())
    return ::testing::AssertionFailure() << path << " holds " << total << " bytes, not " << count * unit.size();
  return ::testing::AssertionSuccess();
}

// A header line of a gigabyte, fetched by POP3 and read from a Unix
// mailbox, and a base64 line of a gigabyte: each mail is decoded, and the
// mailer never holds more than a bounded part of it.
TEST_F(MailFaults, GigabyteLinesStayInBoundedMemory) {
  const size_t kGiB = size_t(1) << 30;
  // A gigabyte held anywhere shows far above either bound; AddressSanitizer's
  // shadow memory and quarantine add their own tens of megabytes.
#if defined(__SANITIZE_ADDRESS__)
  const long kMaxRssKb = 192 * 1024;
#else
  const long kMaxRssKb = 64 * 1024;
#endif
  std::string small = sys::random_data(5000, 9);
  std::string head = "From: Tester <tester@tools.test>\nTo: nodeb@kov.test\nMessage-ID: <huge@tools.test>\nX-Huge: ";
  std::string rest = "\nSubject: huge header\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=hh\n\n--hh\n"
                     "Content-Type: application/octet-stream; name=hh.bin\nContent-Transfer-Encoding: base64\n\n";
  {
    std::string enc;
    sys::write(root_ + "/hh.bin", small);
    ASSERT_EQ(sys::run({"/bin/sh", "-c", "base64 -w 76 hh.bin"}, root_, 10000, &enc), 0);
    rest += enc + "--hh--\n";
  }

  // POP3.
  {
    std::string tmp = chain_.t + "/mail/nodeb/Maildir/tmp/huge.mail";
    write_huge(tmp, head, "h", kGiB, rest);
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(ensure_test_account(&uid, &gid));
    ASSERT_EQ(chown(tmp.c_str(), uid, gid), 0);
    ASSERT_EQ(rename(tmp.c_str(), (chain_.maildir_new("nodeb") + "/huge.mail").c_str()), 0);
    Node b(root_, "b", {"2:5020/200", "", mailsys::account("nodeb", chain_) +
                                              mailsys::foreign_peer("Tools", "2:5020/900", "@tools.test")});
    ASSERT_TRUE(b.ok()) << b.error();
    long rss = 0;
    ASSERT_EQ(mailsys::run_measured(b, {"-f"}, 300000, &rss), 0) << sys::read(b.path("log/measured.txt"));
    EXPECT_LT(rss, kMaxRssKb) << "peak RSS of the POP3 fetch";
    EXPECT_TRUE(sys::holds(b.path("inbound/hh.bin"), small)) << b.log();
    EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty());
  }

  // A Unix mailbox: the same header line, then a base64 line of 1 GiB.
  std::string box = root_ + "/mbox";
  Node m(root_, "m",
         {"2:5020/201", "", mailsys::mbox_account(box) + mailsys::foreign_peer("Tools", "2:5020/900", "@tools.test")});
  ASSERT_TRUE(m.ok()) << m.error();
  write_huge(box, "From tester@tools.test Sun Dec 27 10:00:00 2026\n" + head, "h", kGiB, rest + "\n");
  long rss = 0;
  ASSERT_EQ(mailsys::run_measured(m, {"-f"}, 300000, &rss), 0) << sys::read(m.path("log/measured.txt"));
  EXPECT_LT(rss, kMaxRssKb) << "peak RSS of the mailbox read";
  EXPECT_TRUE(sys::holds(m.path("inbound/hh.bin"), small)) << m.log();
  EXPECT_EQ(sys::file_size(box), 0);

  write_huge(box,
             "From tester@tools.test Sun Dec 27 10:00:00 2026\nFrom: Tester <tester@tools.test>\nTo: nodeb@kov.test\n"
             "Subject: huge base64\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=hh\n\n--hh\n"
             "Content-Type: application/octet-stream; name=line.bin\nContent-Transfer-Encoding: base64\n\n",
             "QUJD", kGiB / 4, "\n--hh--\n\n");
  ASSERT_EQ(mailsys::run_measured(m, {"-f"}, 300000, &rss), 0) << sys::read(m.path("log/measured.txt"));
  EXPECT_LT(rss, kMaxRssKb) << "peak RSS of the base64 line";
  EXPECT_TRUE(holds_repeated(m.path("inbound/line.bin"), "ABC", kGiB / 4)) << m.log();
  unlink(m.path("inbound/line.bin").c_str());
  EXPECT_EQ(sys::file_size(box), 0);
  EXPECT_EQ(m.leftovers(), std::vector<std::string>{});
}

}  // namespace
