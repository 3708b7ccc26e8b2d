// Mail intake against real peers on loopback: the fetch cycle with the real
// dispatcher and account rules against dovecot (the commands the server
// sees), a POP3 session cut inside a RETR by a relay (the mail stays on the
// server and the next cycle takes it once), and exim delivering into an mbox
// while the reader rewrites it (nothing lost, nothing changed).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/net.h"
#include "fido/inb.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"
#include "mailxport/pop3.h"
#include "tests/support/node_table.h"
#include "tests/support/exim.h"
#include "tests/support/scratch.h"
#include "tests/support/peers.h"

using kovtest::free_port;
using kovtest::stop_daemon;
using kovtest::wait_daemon;

namespace {

using kovtest::dir_paths;

using kovtest::read_file;
using kovtest::write_file;

// Gives a connected loopback socket that the caller must close, or -1 with nothing left open.
int connect_local(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(port);
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Waits for a daemon to write its pid file and accept connections.

// The value of the first header `name` (with its colon), "" when absent.
std::string header_value(const std::string& mail, const char* name) {
  size_t n = std::strlen(name);
  for (size_t p = 0; p < mail.size();) {
    size_t e = mail.find('\n', p);
    // A last line without a line end runs to the end of the text; p then becomes size + 1 and the
    // loop ends.
    if (e == std::string::npos) e = mail.size();
    // An empty line, bare LF or CR LF, ends the headers, so body text that looks like a header is
    // never matched.
    if (e == p || (e == p + 1 && mail[p] == '\r')) break;
    // The length test comes first so that the comparison, which ignores case, cannot run on into
    // the next line.
    if (e - p >= n && strncasecmp(mail.c_str() + p, name, n) == 0) {
      // Only this one line is taken: a folded continuation is not joined. CR and spaces are
      // trimmed off the end, spaces off the front.
      std::string v = mail.substr(p + n, e - p - n);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    p = e + 1;
  }
  return "";
}

// ---- dovecot ----

struct Dovecot {
  // Root of this server's files. logouts() and left() build their paths from it, so a start on a
  // new root also begins with an empty log.
  std::string t;
  uint16_t port = 0;
  pid_t pid = 0;

  // Empty when started, else why not.
  std::string start(const std::string& root, const std::vector<std::string>& mails) {
    // Steps run in a fixed order: the account ids and port, then directories and mails, then the
    // configuration that names them, and the daemon last. Each failure returns a text for the test
    // to print.
    t = root;
    uid_t uid;
    gid_t gid;
    if (!ensure_test_account(&uid, &gid)) return "no test account";
    port = free_port();
    if (port == 0) return "no free port";
    mkdir(t.c_str(), 0755);
    // mkdir's mode is narrowed by the umask, so the mode is set again; the server runs as another
    // user and must be able to pass through here.
    chmod(t.c_str(), 0755);
    for (const char* sub : {"log", "Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"})
      mkdir((t + "/" + sub).c_str(), 0755);
    for (size_t i = 0; i < mails.size(); ++i) {
      // Names rise with the index, 1700000000.M0.kovtest before 1700000001.M1.kovtest, because the
      // tests rely on mail i being POP3 message i + 1: "RETR 3" has to mean the third mail.
      std::string p = t + "/Maildir/new/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".kovtest";
      write_file(p, mails[i]);
      if (chown(p.c_str(), uid, gid) != 0) return "chown";
    }
    // The maildir itself must belong to the test account too, since the server moves files between
    // new and cur and removes deleted ones.
    for (const char* sub : {"Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"})
      if (chown((t + "/" + sub).c_str(), uid, gid) != 0) return "chown";
    // The password is stored in clear because APOP hashes it with the server's greeting, which a
    // one-way hash in this file would not allow.
    write_file(t + "/dovecot.passwd", "fido:{PLAIN}secret\n");
    std::ofstream conf(t + "/dovecot.conf");
    // The tests read the logout format: del=2/3 means two of three messages deleted. "top=" has to
    // stay at its front, since logouts() finds and cuts the entries there.
    conf << "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " << t << "/dovecot-run\nstate_dir = " << t
         << "/dovecot-state\nlog_path = " << t << "/log/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
         << "auth_mechanisms = plain apop\nmail_location = maildir:" << t << "/Maildir\n"
         << "default_internal_user = kovtest\ndefault_login_user = kovtest\nfirst_valid_uid = 1\n"
         << "pop3_logout_format = top=%t/%p, retr=%r/%b, del=%d/%m, size=%s\n"
         << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << port
         << "\n  }\n}\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << t
         << "/dovecot.passwd\n}\nuserdb {\n  driver = static\n  args = uid=kovtest gid=" << gid << " home=" << t
         << "\n}\n";
    // Closed before the daemon starts, or part of the text could still sit in the stream's buffer.
    conf.close();
    std::string cmd = "/usr/sbin/dovecot -c " + t + "/dovecot.conf >" + t + "/start.out 2>&1";
    // The command returns once the server has gone to the background, so a zero status does not
    // yet mean that it listens. wait_daemon settles that, and each of the two failures returns its
    // own output file.
    if (std::system(cmd.c_str()) != 0) return read_file(t + "/start.out");
    pid = wait_daemon(t + "/dovecot-run/master.pid", port);
    return pid > 0 ? "" : read_file(t + "/log/dovecot.log");
  }
  ~Dovecot() { stop_daemon(pid); }

  // Both directories count: the server moves a mail from new to cur when it opens the box, without
  // removing it.
  int left() const { return int(dir_paths(t + "/Maildir/new").size() + dir_paths(t + "/Maildir/cur").size()); }
  // The logout lines so far, waiting up to 5 s for the n-th.
  std::vector<std::string> logouts(size_t n) const {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      // The whole log is read again in each round, so the list is rebuilt rather than extended.
      out.clear();
      std::string l = read_file(t + "/log/dovecot.log");
      for (size_t p = l.find("top="); p != std::string::npos; p = l.find("top=", p + 1))
        out.push_back(l.substr(p, l.find('\n', p) - p));
      // n = 0 returns after the first read, which gives a plain count. After a timeout the shorter
      // list is returned, so callers check its size.
      if (out.size() >= n) break;
      usleep(50000);
    }
    return out;
  }
};

bool have_dovecot() { return access("/usr/sbin/dovecot", X_OK) == 0; }

// ---- a relay that cuts the connection inside the reply to one command ----

struct CutRelay {
  // One thread serves one connection at a time. The plain fields are set before that thread starts
  // and not changed afterwards; only the two atomics are shared while it runs.
  int listen_fd = -1;
  uint16_t port = 0;
  uint16_t target = 0;
  std::string command;  // cut inside the reply to this line (once)
  size_t after = 0;     // reply bytes passed on before the cut
  // Also makes the cut happen once: after the first, pump() no longer looks for the command.
  std::atomic<int> cuts{0};
  std::atomic<bool> stop{false};
  std::thread th;

  bool start(uint16_t to, const std::string& cmd, size_t bytes) {
    target = to;
    command = cmd;
    after = bytes;
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one, which getsockname reads back below.
    // On failure the destructor closes the socket.
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 4) != 0)
      return false;
    socklen_t al = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    // Started last, because run() reads target, command, after and listen_fd without a lock.
    th = std::thread([this] { run(); });
    return true;
  }
  ~CutRelay() {
    stop = true;
    // The thread sees stop within one 100 ms poll. It is joined before the listening socket is
    // closed, so it never polls a descriptor that is gone.
    if (th.joinable()) th.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }

  void run() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(listen_fd, nullptr, nullptr);
      if (c < 0) continue;
      // When the server cannot be reached, the client's connection is simply closed.
      int s = connect_local(target);
      if (s >= 0) pump(c, s);
      ::close(c);
      if (s >= 0) ::close(s);
    }
  }

  // Copies bytes both ways until one side ends, stop is set or the cut is made. It closes nothing
  // itself; run() closes both sockets on each way out.
  void pump(int c, int s) {
    std::string line;
    bool counting = false;
    size_t passed = 0;
    char buf[16384];
    while (!stop) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      // The client's side comes first: the command is recognised right after it is passed on and
      // before its reply can be read, so counting starts at the reply's first byte. This relies on
      // the client waiting for each reply before sending more.
      if (p[0].revents) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0 || ::write(s, buf, size_t(n)) != n) return;
        // The line is gathered across reads, since one command may arrive in pieces. The bytes
        // themselves have already been forwarded unchanged.
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            line += buf[i];
            continue;
          }
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (cuts == 0 && strcasecmp(line.c_str(), command.c_str()) == 0) counting = true;
          line.clear();
        }
      }
      if (p[1].revents) {
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0) return;
        size_t give = size_t(n);
        // With after = 12000 and two reads of 8192, the first passes whole and the second is
        // trimmed to 12000 - 8192 = 3808. The client gets exactly 12000 bytes, the reply's status
        // line included.
        if (counting) give = std::min(give, after - passed);
        if (give > 0 && ::write(c, buf, give) != ssize_t(give)) return;
        if (counting) {
          passed += give;
          if (passed >= after) {
            // Counted before the sockets close, so the count is already there when the client
            // notices the dead connection.
            ++cuts;
            return;  // both ends are closed by the caller: a dead line
          }
        }
      }
    }
  }
};

// ---- the fetch cycle with the real dispatcher ----

// What the decoder was handed, by subject.
std::map<std::string, std::vector<std::string>> g_decoded;

// Stands in for the decoder at the end of the real chain: it reads the handed file to its end and
// files the text under its subject. A mail handed over twice gives two entries, which is how the
// tests see duplicates.
int record_decode(MailIntakeCtx*, FileHandle* f, MailClass*) {
  std::string s;
  char buf[8192];
  size_t n;
  while ((n = fio_read(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  g_decoded[header_value(s, "Subject:")].push_back(s);
  return MDEC_DONE;
}

// Stored with LF line ends; RETR stores CR LF without the last line end.
std::string as_retr(const std::string& m) {
  // For example "a\nb\n" becomes "a\r\nb\r\n" and then "a\r\nb". Leading dots stay single, so the
  // comparison also proves that the doubling done on the wire was undone.
  std::string out;
  for (char ch : m) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

// Each line differs by its number, so a lost, repeated or swapped piece shows in the comparison.
// 400 lines of "one" make 21090 bytes, 100 lines of "three" make 5390.
std::string body_lines(const char* tag, int lines) {
  std::string b;
  for (int i = 0; i < lines; ++i) b += std::string(tag) + " line " + std::to_string(i) + std::string(40, 'x') + "\n";
  return b;
}

// One, from a polled node; two, refused by the account's rule; three, from
// the node again. The first two are longer than one receive.
const std::vector<std::string>& intake_mails() {
  // The dots are deliberate: lines that begin with one or two, and a last line that is a single
  // dot, which would pass for the end of the reply if dots were handled wrongly.
  static const std::vector<std::string> m = {
      "From: Ann <ann@a.net>\nTo: fido@kov.test\nSubject: one\n\n.leading dot\n..two dots\n" + body_lines("one", 400),
      "From: mallory@evil.test\nTo: fido@kov.test\nSubject: two\n\n" + body_lines("two", 300),
      "From: ann@a.net\nTo: fido@kov.test\nSubject: three\n\n" + body_lines("three", 100) + ".\n",
  };
  return m;
}

// The saved members copy the globals while the fixture is built, before SetUp changes them, and
// TearDown puts them back.
struct MfetchAccept : ::testing::Test {
  ScratchDir dir{"kovmfacc"};
  GeneralConfig saved = g_cfg;
  MboxHooks saved_hooks = g_mbox_hooks;
  MboxFetchHooks saved_fetch = g_mbox_fetch_hooks;
  InbHooks saved_inb = g_inb_hooks;
  char** saved_tab = g_msgtab;
  uint32_t saved_count = g_msgtab_count;
  TestNodeTable nodes{2};
  HdrRule node_rule{};
  MailFetchLink link{};
  HdrRule item_rule{};
  HdrRuleSet item{};
  MailAccount accounts[1]{};
  // Declared after dir, so it is destroyed first: the server stops before its directory goes.
  Dovecot dovecot;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    if (!have_dovecot()) GTEST_SKIP() << "dovecot is not installed (package dovecot-pop3d)";
    // Root is needed to give the mail files to the test account.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // dovecot runs as the test account, which must reach its files.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    g_cfg = GeneralConfig{};
    g_cfg.nodes = nodes.table;
    g_cfg.dial_on_demand = false;
    g_cfg.io_timeout_extra = 0;
    if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
    // Texts in their neutral form "[11:n] args".
    g_msgtab = nullptr;
    g_msgtab_count = 0;
    // Closed before the file name changes, so that new lines go to this test's own log.
    log_close();
    g_cfg.log_mask = 0x7F;
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir.file("main.log").c_str());
    for (const char* sub : {"tmp", "work", "queue", "in"}) mkdir(dir.file(sub).c_str(), 0700);
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir.file("tmp").c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", dir.file("work").c_str());
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.file("queue").c_str());
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/", dir.file("in").c_str());

    NodeRecord* n = nodes.add("2:5020/1", LINK_MAIL, 1);
    // The node carries the mail kind twice, once plainly and once shifted into the fetch bits.
    n->link_kinds |= uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT);
    std::strcpy(n->name, "Ann");
    n->flags |= NODE_SELECTED_POLL;
    // The same test number, 1, is used for this rule and for the account's; only the text to look
    // for differs.
    node_rule.flags = uint8_t(1u << HDR_TEST_SHIFT);
    std::strcpy(node_rule.text, "ann@a.net");
    link.rule_count = 1;
    link.rules = &node_rule;
    n->fetch_link = &link;

    MailAccount& a = accounts[0];
    a.type = MAT_POP3;
    std::strcpy(a.mail_user, "fido");
    std::strcpy(a.mail_domain, "kov.test");
    std::strcpy(a.pop3_user, "fido");
    std::strcpy(a.pop3_password, "secret");
    // The first test looks for method=APOP in the server's log to see that this took effect.
    a.pop_flags = POP3C_ACC_APOP;
    // Mail from mallory is kept by the account's rule (action 1).
    item_rule.flags = uint8_t(1u << HDR_TEST_SHIFT);
    std::strcpy(item_rule.text, "mallory");
    // One byte holds both numbers: the rule count, 1, in the upper bits and the action, 1, in the
    // lower ones.
    item.flags = uint8_t((1u << HDR_COUNT_SHIFT) | 1);
    item.rules = &item_rule;
    a.items = &item;
    a.item_count = 1;
    g_cfg.accounts = accounts;
    g_cfg.account_count = 1;

    g_decoded.clear();
    // Only the decoder is replaced. Retrieval and dispatch are set to the real functions, so the
    // rules decide what gets here.
    g_mbox_hooks.decode_message = record_decode;
    g_mbox_hooks.pop3_retr = mbox_pop3_retr;
    g_mbox_fetch_hooks.process = mbox_process_message;
    g_inb_hooks.mft_merge_current = nullptr;
    std::string why = dovecot.start(dir.file("pop"), intake_mails());
    ASSERT_EQ(why, "");
    // The port is known only once the server has started.
    point_at(dovecot.port);
  }
  // Also runs when SetUp skipped or failed halfway, so it uses nothing but members that exist from
  // construction.
  void TearDown() override {
    log_close();
    g_mbox_hooks = saved_hooks;
    g_mbox_fetch_hooks = saved_fetch;
    g_inb_hooks = saved_inb;
    g_msgtab = saved_tab;
    g_msgtab_count = saved_count;
    // The node points at link, a member declared after the table and therefore destroyed before
    // it; the pointer has to be cleared while both still exist.
    for (unsigned i = 0; i < nodes.count; ++i) nodes.table[i].fetch_link = nullptr;
    g_cfg = saved;
    g_cfg.nodes = nodes.table;  // the table's destructor checks it
  }
  void point_at(uint16_t port) {
    std::snprintf(accounts[0].pop3_host, sizeof accounts[0].pop3_host, "127.0.0.1:%u", unsigned(port));
  }
  std::string log_text() {
    // Closing first makes sure that the text is in the file before it is read.
    log_close();
    return read_file(dir.file("main.log"));
  }
  size_t decoded(const char* subject) {
    // find rather than [], which would add an empty entry for an absent subject. The cut test
    // walks the whole map and would then trip over "two".
    auto it = g_decoded.find(subject);
    return it == g_decoded.end() ? 0 : it->second.size();
  }
};

TEST_F(MfetchAccept, RuleRefusedMailIsOnlyTopped) {
  mbox_fetch_account(0, nullptr);
  // The server writes this line after the client has left, so it may lag behind the fetch.
  std::vector<std::string> lo = dovecot.logouts(1);
  ASSERT_EQ(lo.size(), 1u) << read_file(dovecot.t + "/log/dovecot.log");
  // All three mails are looked at with TOP, but only the two that pass the rules are retrieved and
  // deleted. The refused one is the mail left on the server.
  EXPECT_NE(lo[0].find("top=3/"), std::string::npos) << lo[0];
  EXPECT_NE(lo[0].find("retr=2/"), std::string::npos) << lo[0];
  EXPECT_NE(lo[0].find("del=2/3"), std::string::npos) << lo[0];
  EXPECT_NE(read_file(dovecot.t + "/log/dovecot.log").find("method=APOP"), std::string::npos);
  EXPECT_EQ(dovecot.left(), 1);
  const auto& m = intake_mails();
  ASSERT_EQ(decoded("one"), 1u);
  ASSERT_EQ(decoded("three"), 1u);
  EXPECT_EQ(decoded("two"), 0u);
  EXPECT_EQ(g_decoded["one"][0], as_retr(m[0]));
  EXPECT_EQ(g_decoded["three"][0], as_retr(m[2]));
  std::string log = log_text();
  EXPECT_NE(log.find("[11:281]"), std::string::npos) << log;
  EXPECT_TRUE(dir_paths(dir.file("tmp")).empty());
  EXPECT_TRUE(dir_paths(dir.file("work")).empty());
}

TEST_F(MfetchAccept, SessionCutInsideRetrLeavesTheMailForTheNextCycle) {
  // Each byte count falls short of its mail: 40 and 12000 against over 21000 for "one", 3000
  // against over 5000 for "three". The relay therefore always cuts before the end of the reply.
  struct Case {
    const char* what;
    const char* command;
    size_t after;
    const char* cut;  // the subject of the mail being fetched
  } cases[] = {
      {"inside the first lines", "RETR 1", 40, "one"},
      {"in the middle of the data", "RETR 1", 12000, "one"},
      {"after an earlier mail was taken and deleted", "RETR 3", 3000, "three"},
  };
  const auto& m = intake_mails();
  std::map<std::string, std::string> want = {{"one", as_retr(m[0])}, {"three", as_retr(m[2])}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case uses the server that SetUp started.
    if (&c != &cases[0]) {
      // A fresh server holding the three mails.
      stop_daemon(dovecot.pid);
      // Cleared at once, so that if the new start fails early the destructor does not stop the old
      // process a second time.
      dovecot.pid = 0;
      std::string root = dir.file(std::string("pop") + std::to_string(&c - cases));
      ASSERT_EQ(dovecot.start(root, m), "");
    }
    g_decoded.clear();
    // Asking for zero lines returns without waiting; the later checks count from here.
    size_t logouts_before = dovecot.logouts(0).size();
    {
      // The block ends the relay and its thread before the second cycle, which talks to the server
      // directly.
      CutRelay relay;
      ASSERT_TRUE(relay.start(dovecot.port, c.command, c.after));
      point_at(relay.port);
      mbox_fetch_account(0, nullptr);
      EXPECT_EQ(relay.cuts, 1);
    }
    EXPECT_EQ(decoded(c.cut), 0u);
    // Dropped without QUIT: the server has removed nothing.
    std::vector<std::string> lo = dovecot.logouts(logouts_before + 1);
    ASSERT_GT(lo.size(), logouts_before);
    // This holds in the third case too, where "one" had already been taken and marked deleted:
    // POP3 removes marked mails only after QUIT.
    EXPECT_EQ(dovecot.left(), 3);

    point_at(dovecot.port);
    mbox_fetch_account(0, nullptr);
    // One logout line for the cut session and one for this full cycle.
    lo = dovecot.logouts(logouts_before + 2);
    ASSERT_GT(lo.size(), logouts_before + 1);
    EXPECT_NE(lo.back().find("del=2/3"), std::string::npos) << lo.back();
    EXPECT_EQ(dovecot.left(), 1);
    ASSERT_EQ(decoded(c.cut), 1u);
    EXPECT_EQ(decoded("two"), 0u);
    // In the third case "one" is present twice, once from each cycle, so every copy is compared,
    // not just the first.
    for (const auto& [subject, texts] : g_decoded) {
      ASSERT_TRUE(want.count(subject)) << subject;
      for (const std::string& s : texts) EXPECT_EQ(s, want[subject]) << subject;
    }
    // A mail deleted before the cut was never committed (no QUIT): the
    // server still holds it and the next cycle takes it again.
    EXPECT_GE(decoded("one"), 1u);
    EXPECT_TRUE(dir_paths(dir.file("tmp")).empty());
    EXPECT_TRUE(dir_paths(dir.file("work")).empty());
  }
}

// ---- exim delivering into the mbox being read ----

const char* exim_binary() {
  for (const char* p : {"/usr/sbin/exim4", "/usr/sbin/exim"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}
bool have_swaks() { return std::system("command -v swaks >/dev/null 2>&1") == 0; }

// The reader's dispatcher: odd sequence numbers are taken, even ones kept;
// every mail takes a little while, so that deliveries arrive during a pass.
std::map<int, std::vector<std::string>> g_taken;
// Counts every handover, including even mails offered again in later passes.
std::atomic<int> g_handed{0};

int take_odd(MailIntakeCtx*, FileHandle* fh, int, int) {
  std::string s;
  char buf[8192];
  size_t n;
  while ((n = fio_read(buf, 1, sizeof buf, fh)) > 0) s.append(buf, n);
  ++g_handed;
  usleep(20000);
  // A mail without the header gives 0, which is even, so it is kept and turns up in the final
  // check instead of vanishing.
  int seq = atoi(header_value(s, "X-Seq:").c_str());
  if (seq % 2 == 0) return MBOX_KEEP;
  g_taken[seq].push_back(s);
  return MBOX_PROCESSED;
}

// Splits an mbox at its "From " lines.
std::vector<std::string> split_mbox(const std::string& box) {
  std::vector<std::string> out;
  size_t start = 0;
  // The match starts at the line end, and p + 1 leaves that byte with the earlier mail: "From
  // a\nx\n\nFrom b\ny\n" gives "From a\nx\n\n" and "From b\ny\n". The first "From " has no line
  // end before it, so it makes no empty piece.
  for (size_t p = box.find("\nFrom "); p != std::string::npos; p = box.find("\nFrom ", p + 1)) {
    out.push_back(box.substr(start, p + 1 - start));
    start = p + 1;
  }
  if (start < box.size()) out.push_back(box.substr(start));
  return out;
}

TEST(MfetchAcceptMbox, EximDeliveringDuringRewriteLosesNothing) {
  const char* exim = exim_binary();
  if (exim == nullptr) GTEST_SKIP() << "exim4 is not installed (package exim4-daemon-light)";
  if (!have_swaks()) GTEST_SKIP() << "swaks is not installed (package swaks)";
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
  ScratchDir dir{"kovmfbox"};
  ASSERT_TRUE(dir.ok());
  const std::string& t = dir.path;
  GeneralConfig saved = g_cfg;
  MboxFetchHooks saved_fetch = g_mbox_fetch_hooks;
  uint16_t port = free_port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(chmod(t.c_str(), 0755), 0);
  for (const char* sub : {"spool", "log", "mail", "Ref", "tmp"}) mkdir((t + "/" + sub).c_str(), 0755);
  // exim makes its lock file beside the mbox as the delivering user.
  ASSERT_EQ(chown((t + "/mail").c_str(), uid, gid), 0);
  ASSERT_EQ(chown((t + "/Ref").c_str(), uid, gid), 0);
  std::string box = t + "/mail/fido";
  {
    std::ofstream conf(t + "/exim.conf");
    // The mbox delivery takes both a lock file and an fcntl lock and tries up to 60 times, 1 s
    // apart, so it can wait about a minute for the reader to let go of the box.
    conf << kovtest::exim_conf_head(port, t)
         << "acl_smtp_rcpt = acl_rcpt\n"
            "begin acl\n"
            "acl_rcpt:\n"
            "  accept  domains = +local_domains\n"
            "  deny    message = relay not permitted\n"
            "begin routers\n"
            // A reference copy of every mail, then the mbox delivery.
            "reference:\n"
            "  driver = accept\n"
            "  domains = +local_domains\n"
            "  transport = reference\n"
            "  unseen\n"
            "local:\n"
            "  driver = accept\n"
            "  domains = +local_domains\n"
            "  transport = mbox\n"
            "begin transports\n"
            "reference:\n"
            "  driver = appendfile\n"
            "  directory = " << t << "/Ref\n"
            "  maildir_format\n"
            "  user = kovtest\n"
            "mbox:\n"
            "  driver = appendfile\n"
            "  file = " << box << "\n"
            "  use_lockfile\n"
            "  use_fcntl_lock\n"
            "  lock_interval = 1s\n"
            "  lock_retries = 60\n"
            "  mode = 0600\n"
            "  user = kovtest\n";
  }
  std::string why;
  pid_t pid = kovtest::exim_start(exim, t, port, &why, "1m");
  ASSERT_GT(pid, 0) << why;

  // True means only that exim accepted the mail over SMTP; delivery follows later, which is why
  // the test also counts completed messages.
  auto send = [&](int seq) {
    std::string c = "swaks --server 127.0.0.1 --port " + std::to_string(port) +
                    " --from a@kov.test --to fido@kov.test --header 'Subject: seq " + std::to_string(seq) +
                    "' --header 'X-Seq: " + std::to_string(seq) + "' --body 'body of mail " + std::to_string(seq) +
                    "' --timeout 20 >/dev/null 2>&1";
    return std::system(c.c_str()) == 0;
  };
  auto completed = [&] {
    std::string l = read_file(t + "/log/mainlog");
    int n = 0;
    // exim logs this word once for a message when all its deliveries are done, here the reference
    // copy and the mbox.
    for (size_t p = l.find(" Completed"); p != std::string::npos; p = l.find(" Completed", p + 1)) ++n;
    return n;
  };
  auto wait_completed = [&](int n) {
    // Waits at most 1200 times 50 ms, one minute, and returns the count reached, so the caller's
    // comparison shows any shortfall.
    for (int i = 0; i < 1200 && completed() < n; ++i) usleep(50000);
    return completed();
  };

  constexpr int kBefore = 8;
  constexpr int kDuring = 16;
  // Eight mails are in the box before the first pass, so the reader has something to rewrite when
  // the others begin to arrive.
  for (int i = 1; i <= kBefore; ++i) ASSERT_TRUE(send(i)) << i;
  ASSERT_EQ(wait_completed(kBefore), kBefore) << read_file(t + "/log/mainlog");

  g_cfg = GeneralConfig{};
  g_cfg.log_mask = 0;
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/tmp/", t.c_str());
  g_mbox_fetch_hooks.process = take_odd;
  g_taken.clear();
  g_handed = 0;
  MailAccount acc{};
  acc.type = MAT_MBOX;
  std::snprintf(acc.dir, sizeof acc.dir, "%s", box.c_str());
  MailIntakeCtx ctx{};
  ctx.account = &acc;

  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = kBefore + 1; i <= kBefore + kDuring; ++i)
      if (send(i)) ++sent;
  });
  int passes = 0;
  // If a send fails, sent never reaches 16; the limit of 200 passes then ends the loop. No fatal
  // check may stand between here and join(), since leaving with the thread still running would end
  // the process.
  while (sent < kDuring && passes < 200) {
    mbox_read_unix_mbox(&ctx);
    ++passes;
    usleep(200000);
  }
  sender.join();
  EXPECT_EQ(sent, kDuring);
  const int total = kBefore + sent;
  EXPECT_EQ(wait_completed(total), total) << read_file(t + "/log/mainlog");
  // Takes the odd mails delivered after the last pass in the loop. Nothing is being delivered now,
  // so the box stays as this pass leaves it.
  mbox_read_unix_mbox(&ctx);
  EXPECT_GT(passes, 1);
  // Holds only if some mail was offered more than once, so kept mails went through at least one
  // rewrite and were read again.
  EXPECT_GT(g_handed, total);

  // Every mail is either taken once or left in the box, byte for byte as
  // exim wrote it: the "From " line, the reference copy, one empty line.
  std::map<int, std::string> ref;
  for (const std::string& f : dir_paths(t + "/Ref/new")) {
    std::string s = read_file(f);
    // Two copies with one number would fall together here, which the size check below would show.
    ref[atoi(header_value(s, "X-Seq:").c_str())] = s;
  }
  ASSERT_EQ(int(ref.size()), total);
  std::map<int, int> seen;
  // A fatal check inside the lambda leaves only the lambda, so the remaining mails are still
  // looked at.
  auto check = [&](const std::string& mail, const char* where) {
    int seq = atoi(header_value(mail, "X-Seq:").c_str());
    ++seen[seq];
    ASSERT_TRUE(ref.count(seq)) << where << " " << mail;
    ASSERT_EQ(mail.rfind("From a@kov.test ", 0), 0u) << where << " " << mail;
    // The first line is dropped and the rest compared with the reference plus the empty line that
    // exim adds after each mail in an mbox.
    EXPECT_EQ(mail.substr(mail.find('\n') + 1), ref[seq] + "\n") << where << " " << seq;
  };
  for (const auto& [seq, texts] : g_taken) {
    EXPECT_EQ(seq % 2, 1);
    EXPECT_EQ(texts.size(), 1u) << seq;
    for (const std::string& s : texts) check(s, "taken");
  }
  std::string left = read_file(box);
  for (const std::string& s : split_mbox(left)) {
    check(s, "left");
    EXPECT_EQ(atoi(header_value(s, "X-Seq:").c_str()) % 2, 0);
  }
  // seen counts taken and left mails together: 0 means lost, and 2 means both taken and left, or
  // stored twice.
  for (int i = 1; i <= total; ++i) EXPECT_EQ(seen[i], 1) << i;
  struct stat st;
  ASSERT_EQ(stat(box.c_str(), &st), 0);
  // The rewrite must keep the owner and the 0600 mode that exim gave the box, or later deliveries
  // could fail.
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((box + ".lock").c_str(), F_OK), 0);
  EXPECT_TRUE(dir_paths(t + "/tmp").empty());
  EXPECT_EQ(read_file(t + "/log/paniclog"), "");

  stop_daemon(pid);
  g_mbox_fetch_hooks = saved_fetch;
  g_cfg = saved;
}

}  // namespace
