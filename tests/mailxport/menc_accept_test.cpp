// The whole road of a file queued for an e-mail node: q_add_files, the send
// task run by the task runner, the account's real SMTP channel, exim on
// 127.0.0.1 delivering into a Maildir, and independent decoders reading what
// arrived. Also refusals that must leave the file queued, the road through
// a SOCKS proxy, and two send tasks sharing one file-based account.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/addr.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/log.h"
#include "core/net.h"
#include "prog/task_run.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "mailxport/mail_out.h"
#include "mailxport/menc_hdr.h"
#include "mailxport/menc_send.h"
#include "mailxport/smtp.h"
#include "tests/support/danted.h"
#include "tests/support/scratch.h"
#include "tests/support/exim.h"
#include "tests/support/peers.h"

using kovtest::read_file;
using kovtest::write_file;

using kovtest::free_port;
using kovtest::port_answers;

namespace {

using kovtest::dir_paths;

using kovtest::random_bytes;

bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// exim on 127.0.0.1 with CRAM-MD5 and LOGIN for fido/secret, no TLS,
// delivering every mail for kov.test into one Maildir; local part
// "refuse" is answered with 550.
struct Exim {
  std::string t;  // its directory
  uint16_t port = 0;
  pid_t pid = 0;

  bool start(const std::string& dir, uid_t uid, gid_t gid, uint16_t want_port, std::string* why) {
    t = dir;
    port = want_port != 0 ? want_port : free_port();
    for (const char* sub : {"", "/spool", "/log", "/Maildir"}) mkdir((t + sub).c_str(), 0755);
    if (chown((t + "/Maildir").c_str(), uid, gid) != 0) return false;
    std::ofstream conf(t + "/exim.conf");
    conf << kovtest::exim_conf_head(port, t)
         << "auth_advertise_hosts = *\n"
            "message_size_limit = 512M\n"
            "acl_smtp_rcpt = acl_rcpt\n"
            "begin acl\n"
            "acl_rcpt:\n"
            "  deny    local_parts = refuse\n"
            "          message = refused by test\n"
            "  accept  domains = +local_domains\n"
            "  deny    message = relay not permitted\n"
            "begin routers\n"
            "local:\n"
            "  driver = accept\n"
            "  domains = +local_domains\n"
            "  transport = maildir\n"
            "begin transports\n"
            "maildir:\n"
            "  driver = appendfile\n"
            "  directory = " << t << "/Maildir\n"
            "  maildir_format\n"
            "  user = kovtest\n"
            "begin authenticators\n"
            "cram:\n"
            "  driver = cram_md5\n"
            "  public_name = CRAM-MD5\n"
            "  server_secret = ${if eq{$auth1}{fido}{secret}fail}\n"
            "  server_set_id = $auth1\n"
            "login:\n"
            "  driver = plaintext\n"
            "  public_name = LOGIN\n"
            "  server_prompts = Username:: : Password::\n"
            "  server_condition = ${if and {{eq{$auth1}{fido}}{eq{$auth2}{secret}}}}\n"
            "  server_set_id = $auth1\n";
    conf.close();
    pid = kovtest::exim_start("/usr/sbin/exim4", t, port, why);
    return pid > 0;
  }
  void stop() {
    kovtest::stop_daemon(pid);
    pid = 0;
  }
  std::string mainlog() const { return read_file(t + "/log/mainlog"); }
  // The delivered mails once there are at least n (or after 20 s).
  std::vector<std::string> delivered(size_t n) const {
    std::vector<std::string> f;
    for (int i = 0; i < 400; ++i) {
      f = dir_paths(t + "/Maildir/new");
      if (f.size() >= n) break;
      usleep(50000);
    }
    return f;
  }
  // Waits until exim has nothing left in its queue: whatever was accepted
  // is delivered (used before concluding that nothing arrived).
  void settle() const {
    for (int i = 0; i < 100; ++i) {
      if (dir_paths(t + "/spool/input").empty()) return;
      usleep(50000);
    }
  }
};

// One e-mail node (2:5020/100) sending through account 0, which is of
// type 0 and talks to the fixture's exim; the real output channels are
// installed. Files are queued with q_add_files and sent by menc_send_task
// run through the task runner.
struct MencRoad : ::testing::Test {
  ScratchDir dir{"kovmacc"};
  GeneralConfig saved_cfg{};
  MencChannelOps saved_ops{};
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  MailAccount accounts[1]{};
  FtnAddr own_addr{0, 2, 5020, 1, 0};
  NodeRecord* node = nullptr;
  MailLink* link = nullptr;
  Exim exim;
  bool exim_wanted = true;
  bool saved = false;  // the globals are ours to put back
  static constexpr unsigned kMaxNodes = 4;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    saved_cfg = g_cfg;
    saved_ops = g_menc_channel;
    saved = true;
    g_cfg = GeneralConfig{};
    const std::string& d = dir.path;
    for (const char* sub : {"/queue", "/tmp", "/work", "/files", "/out"}) mkdir((d + sub).c_str(), 0755);
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/queue/", d.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/tmp/", d.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/work/", d.c_str());
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s/kov.log", d.c_str());
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
    g_cfg.log_mask = LOG_TRACE;
    g_cfg.next_queue_number = 1;
    g_cfg.akas = &own_addr;
    g_cfg.aka_count = 1;
    g_cfg.dial_on_demand = false;
    g_cfg.io_timeout_extra = 0;
    table = static_cast<NodeRecord*>(std::calloc(kMaxNodes, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(kMaxNodes, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_node_index = index;
    g_attach_dir = nullptr;
    g_cfg.accounts = accounts;
    g_cfg.account_count = 1;
    menc_out_install();

    MailAccount& a = accounts[0];
    a.type = MAT_POP3;
    std::snprintf(a.mail_user, sizeof a.mail_user, "fido");
    std::snprintf(a.mail_domain, sizeof a.mail_domain, "kov.test");
    std::snprintf(a.smtp_user, sizeof a.smtp_user, "fido");
    std::snprintf(a.smtp_password, sizeof a.smtp_password, "secret");
    node = add_node("2:5020/100", 1);
    link = static_cast<MailLink*>(node->send_link);
    std::snprintf(link->address, sizeof link->address, "fido@kov.test");

    if (!exim_wanted) return;
    if (access("/usr/sbin/exim4", X_OK) != 0) GTEST_SKIP() << "exim4 is not installed (package exim4-daemon-light)";
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
    if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    const char* want = std::getenv("KOV_MENC_EXIM_PORT");
    std::string why;
    ASSERT_TRUE(exim.start(d + "/exim", uid, gid, want != nullptr ? uint16_t(std::atoi(want)) : 0, &why)) << why;
    std::snprintf(a.smtp_host, sizeof a.smtp_host, "127.0.0.1:%u", unsigned(exim.port));
  }

  void TearDown() override {
    if (!saved) return;
    exim.stop();
    q_end_run();
    q_shutdown();
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      for (NodeIndexSlot& slot : index[i].slots) std::free(slot.data);
      std::free(table[i].akas);
      std::free(table[i].send_link);
      std::free(table[i].name);
    }
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    log_close();
    g_menc_channel = saved_ops;
    g_cfg = saved_cfg;
  }

  NodeRecord* add_node(const char* addr, uint32_t account_mask) {
    NodeRecord& n = table[g_cfg.node_count];
    n.node_id = ++g_cfg.node_count;
    n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n.akas[0] = addr_parse(addr);
    n.aka_count = 1;
    n.link_kinds = LINK_MAIL;
    n.flags = NODE_SELECTED_SEND;
    n.name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    std::snprintf(n.name, NODE_NAME_SIZE, "Peer %s", addr);
    auto* ml = static_cast<MailLink*>(std::calloc(1, sizeof(MailLink)));
    std::snprintf(ml->subject, sizeof ml->subject, "Fido mail");
    ml->account_mask = account_mask;
    n.send_link = ml;
    return &n;
  }

  void style(MailLink* l, uint8_t dialect, MailEncoding enc, uint32_t part_limit) {
    l->style = uint8_t((dialect << MLS_DIALECT_SHIFT) | (uint8_t(enc) << MLS_ENCODING_SHIFT));
    l->part_limit = part_limit;
  }

  // Writes the file and queues it for the node; the queue.
  QueueNode* queue_file(NodeRecord* n, const std::string& name, const std::string& data) {
    std::string path = dir.path + "/files/" + name;
    write_file(path, data);
    return q_add_files(&n->akas[0], path.c_str(), nullptr, Q_ADD_ADDR);
  }

  // Runs one send task per queue through the task runner, all at once
  // (the runner spaces their starts) and to their end.
  void run_tasks(const std::vector<QueueNode*>& queues) {
    std::vector<TaskRecord> tasks;
    for (QueueNode* q : queues) task_append(tasks, LINK_MAIL, reinterpret_cast<uintptr_t>(q), TASK_OWNS_NOTHING);
    TaskRoutine routines[TASK_SEND_KINDS] = {};
    TaskCleanup cleanups[TASK_SEND_KINDS] = {};
    routines[LINK_MAIL] = menc_send_task;
    cleanups[LINK_MAIL] = menc_send_cleanup;
    uint8_t limits[TASK_KIND_COUNT] = {};
    limits[LINK_MAIL] = uint8_t(queues.size());
    task_run_batch(tasks.data(), uint32_t(tasks.size()), uint32_t(tasks.size()), limits, routines, cleanups);
  }
  void run_task(QueueNode* q) { run_tasks({q}); }

  std::string log_text() {
    log_close();
    return read_file(g_cfg.log_file);
  }

  // Moves the delivered mails away, so that the next case starts empty.
  void clear_maildir() {
    for (const std::string& f : dir_paths(exim.t + "/Maildir/new")) std::filesystem::remove(f);
  }
};

std::string subject_of(const std::string& mail) {
  size_t at = mail.find("\nSubject: ");
  if (at == std::string::npos) return "";
  return mail.substr(at + 10, mail.find('\n', at + 1) - at - 10);
}

// ---- everything queued arrives, decodable by other programs ----

enum Decoder { DEC_MUNPACK, DEC_UUDEVIEW, DEC_UUDECODE };

struct RoadCase {
  const char* what;
  MailEncoding enc;
  size_t size;
  uint32_t part_limit;
  size_t mails;
  Decoder decoder;
};

TEST_F(MencRoad, QueuedFilesArriveAndDecode) {
  for (const char* p : {"munpack", "uudeview", "uudecode"})
    if (!have_program(p)) GTEST_SKIP() << p << " is not installed (packages mpack, uudeview, sharutils)";
  // 997 lines of 45 bytes are 1000 encoded lines with the base64 trailer.
  // XXE and UUE sizes are whole 45-byte lines: uudeview drops a short last
  // XXE group.
  const RoadCase cases[] = {
      {"base64, one mail", MENC_BASE64, 100000, 0, 1, DEC_MUNPACK},
      {"base64, 4 parts", MENC_BASE64, 997 * 45, 300, 4, DEC_UUDEVIEW},
      {"uue", MENC_UUE, 400 * 45, 0, 1, DEC_UUDECODE},
      {"xxe", MENC_XXE, 400 * 45, 0, 1, DEC_UUDEVIEW},
  };
  unsigned k = 0;
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ++k;
    clear_maildir();
    style(link, MDIAL_PLAIN, c.enc, c.part_limit);
    std::string name = "0000abc" + std::to_string(k) + ".pkt";
    std::string data = random_bytes(c.size, k);
    QueueNode* q = queue_file(node, name, data);
    ASSERT_NE(q, nullptr);
    run_task(q);
    std::vector<std::string> files = exim.delivered(c.mails);
    ASSERT_EQ(files.size(), c.mails) << exim.mainlog() << log_text();
    if (c.mails > 1) {
      std::set<std::string> subjects;
      for (const std::string& f : files) subjects.insert(subject_of(read_file(f)));
      std::set<std::string> want;
      for (size_t i = 1; i <= c.mails; ++i)
        want.insert("Fido mail (" + std::to_string(i) + "/" + std::to_string(c.mails) + ")");
      EXPECT_EQ(subjects, want);
    }
    std::string out = dir.path + "/out/" + std::to_string(k);
    mkdir(out.c_str(), 0755);
    std::string log;
    switch (c.decoder) {
      case DEC_MUNPACK:
        log = run("cd " + out + " && timeout 60 munpack -q -C " + out + " " + files[0]);
        break;
      case DEC_UUDECODE:
        log = run("timeout 60 uudecode -o " + out + "/" + name + " " + files[0]);
        break;
      case DEC_UUDEVIEW:
        if (c.mails > 1) {
          // uudeview joins the parts into the message they enclose, which is
          // then decoded like any single mail.
          std::string join = out + "/join";
          mkdir(join.c_str(), 0755);
          std::string cmd = "timeout 60 uudeview -i -q -o -p " + join + "/";
          for (const std::string& f : files) cmd += " " + f;
          log = run(cmd);
          std::vector<std::string> joined = dir_paths(join);
          ASSERT_EQ(joined.size(), 1u) << log;
          log += run("timeout 60 uudeview -i -q -o -p " + out + "/ " + joined[0]);
        } else {
          log = run("timeout 60 uudeview -i -q -o -p " + out + "/ " + files[0]);
        }
        break;
    }
    std::string got = read_file(out + "/" + name);
    EXPECT_EQ(got.size(), data.size()) << log;
    EXPECT_TRUE(got == data);
  }
  // Every mail went in as the account's user, logged in by CRAM-MD5.
  std::string mainlog = exim.mainlog();
  EXPECT_NE(mainlog.find("A=cram:fido "), std::string::npos) << mainlog;
  EXPECT_EQ(mainlog.find("A=login"), std::string::npos) << mainlog;
}

// ---- refusals leave the file queued ----

TEST_F(MencRoad, RefusedRecipientStaysQueuedUntilTheRefusalIsLifted) {
  style(link, MDIAL_PLAIN, MENC_BASE64, 0);
  std::snprintf(link->address, sizeof link->address, "refuse@kov.test");
  std::string data = random_bytes(5000, 1);
  QueueNode* q = queue_file(node, "0000beef.pkt", data);
  ASSERT_NE(q, nullptr);
  run_task(q);
  exim.settle();
  EXPECT_TRUE(dir_paths(exim.t + "/Maildir/new").empty());
  EXPECT_NE(exim.mainlog().find("refused by test"), std::string::npos) << exim.mainlog();
  // Refused again on a second try: still nothing lost.
  run_task(q);
  exim.settle();
  EXPECT_TRUE(dir_paths(exim.t + "/Maildir/new").empty());
  // The node's mail address is changed: the file goes out now.
  std::snprintf(link->address, sizeof link->address, "fido@kov.test");
  run_task(q);
  std::vector<std::string> files = exim.delivered(1);
  ASSERT_EQ(files.size(), 1u) << exim.mainlog() << log_text();
  std::string mail = read_file(files[0]);
  EXPECT_NE(mail.find("filename=\"0000beef.pkt\""), std::string::npos) << mail.substr(0, 2000);
  // Sent: it left the queue, a further task sends nothing.
  run_task(q);
  exim.settle();
  usleep(300000);
  EXPECT_EQ(dir_paths(exim.t + "/Maildir/new").size(), 1u);
}

TEST_F(MencRoad, WrongPasswordLeavesTheFileQueued) {
  style(link, MDIAL_PLAIN, MENC_BASE64, 0);
  std::snprintf(accounts[0].smtp_password, sizeof accounts[0].smtp_password, "wrong");
  QueueNode* q = queue_file(node, "0000cafe.pkt", random_bytes(3000, 2));
  ASSERT_NE(q, nullptr);
  run_task(q);
  exim.settle();
  EXPECT_TRUE(dir_paths(exim.t + "/Maildir/new").empty());
  std::string mainlog = exim.mainlog();
  EXPECT_NE(mainlog.find("535 Incorrect authentication data"), std::string::npos) << mainlog;
  EXPECT_EQ(mainlog.find("<="), std::string::npos) << mainlog;
  // With the right password the same queued file goes out.
  std::snprintf(accounts[0].smtp_password, sizeof accounts[0].smtp_password, "secret");
  run_task(q);
  std::vector<std::string> files = exim.delivered(1);
  ASSERT_EQ(files.size(), 1u) << exim.mainlog() << log_text();
  EXPECT_NE(exim.mainlog().find("A=cram:fido "), std::string::npos);
}

// ---- two send tasks on one file-based account ----

struct MencRoadFiles : MencRoad {
  void SetUp() override {
    exim_wanted = false;
    MencRoad::SetUp();
  }
};

// Two nodes sending through the same account, each with a task of its own,
// at once: every mail of both ends up whole in the account's shared files.
TEST_F(MencRoadFiles, TwoTasksOnOneAccountKeepTheSharedFilesConsistent) {
  constexpr int kFiles = 10;
  constexpr int kParts = 10;  // 997 lines of 45 bytes at 100 lines a mail
  const std::string acct = dir.path + "/acct/";
  mkdir(acct.c_str(), 0755);
  std::snprintf(accounts[0].dir, sizeof accounts[0].dir, "%s", acct.c_str());
  std::snprintf(accounts[0].dir2, sizeof accounts[0].dir2, "%s", acct.c_str());
  NodeRecord* other = add_node("2:5020/200", 1);
  auto* other_link = static_cast<MailLink*>(other->send_link);
  std::snprintf(link->address, sizeof link->address, "a@kov.test");
  std::snprintf(other_link->address, sizeof other_link->address, "b@kov.test");
  style(link, MDIAL_PLAIN, MENC_BASE64, 100);
  style(other_link, MDIAL_PLAIN, MENC_BASE64, 100);
  const int total = 2 * kFiles * kParts;
  for (uint8_t type : {MAT_TOC_MBX, MAT_FOLDER_BAG}) {
    SCOPED_TRACE(int(type));
    accounts[0].type = type;
    if (type == MAT_TOC_MBX) write_file(acct + "OUT.TOC", std::string(MOUT_TOC_HEADER, '\0'));
    QueueNode* qa = nullptr;
    QueueNode* qb = nullptr;
    for (int i = 0; i < kFiles; ++i) {
      qa = queue_file(node, "a" + std::to_string(type) + "_" + std::to_string(i) + ".pkt", random_bytes(997 * 45, unsigned(i)));
      qb = queue_file(other, "b" + std::to_string(type) + "_" + std::to_string(i) + ".pkt", random_bytes(997 * 45, unsigned(100 + i)));
    }
    ASSERT_NE(qa, nullptr);
    ASSERT_NE(qb, nullptr);
    ASSERT_NE(qa, qb);
    run_tasks({qa, qb});
  }
  // OUT.TOC: one entry per mail, each pointing at its own whole mail in
  // OUT.MBX, the mails one behind the other.
  std::string toc = read_file(acct + "OUT.TOC"), mbx = read_file(acct + "OUT.MBX");
  ASSERT_EQ(toc.size(), MOUT_TOC_HEADER + size_t(total) * MOUT_TOC_ENTRY) << log_text();
  const uint8_t* t = reinterpret_cast<const uint8_t*>(toc.data());
  EXPECT_EQ(le_get16(t + MOUT_TOC_ADDED), total);
  EXPECT_EQ(le_get16(t + MOUT_TOC_DONE), total);
  uint64_t covered = 0;
  std::map<std::string, int> per_recipient;
  for (int i = 0; i < total; ++i) {
    const uint8_t* e = t + MOUT_TOC_HEADER + size_t(i) * MOUT_TOC_ENTRY;
    uint32_t off = le_get32(e), len = le_get32(e + 4);
    ASSERT_EQ(off, covered) << i;
    ASSERT_LE(uint64_t(off) + len, mbx.size());
    std::string mail = mbx.substr(off, len);
    EXPECT_EQ(mail.rfind("From ", 0), 0u) << i;
    std::string subject(reinterpret_cast<const char*>(e + 114));
    EXPECT_NE(mail.find("\r\nSubject: " + subject + "\r\n"), std::string::npos) << i << " " << subject;
    EXPECT_EQ(mail.find("\r\nFrom ", 5), std::string::npos) << i;  // no second mail inside
    size_t to = mail.find("\r\nTo: ");
    ASSERT_NE(to, std::string::npos);
    per_recipient[mail.substr(to + 6, 1)]++;
    covered += len;
  }
  EXPECT_EQ(covered, mbx.size());
  EXPECT_EQ(per_recipient["a"], total / 2);
  EXPECT_EQ(per_recipient["b"], total / 2);
  // FOLDER.BAG: one whole line per mail, each naming a file of its own.
  std::string bag = read_file(acct + "FOLDER.BAG");
  std::set<std::string> names;
  std::map<std::string, int> bag_recipient;
  size_t pos = 0, end;
  int lines = 0;
  const std::string S(1, MOUT_BAG_SEP);
  while ((end = bag.find("\r\n", pos)) != std::string::npos) {
    std::string l = bag.substr(pos, end - pos);
    pos = end + 2;
    ++lines;
    size_t last = l.rfind(S);
    ASSERT_NE(last, std::string::npos);
    size_t start = l.rfind(S, last - 1) + 1;
    std::string name = l.substr(start, last - start);
    names.insert(name);
    std::string lower = name;
    for (char& ch : lower) ch = char(std::tolower(uint8_t(ch)));
    EXPECT_TRUE(std::filesystem::exists(acct + lower)) << name;
    if (l.find(S + "a@kov.test" + S) != std::string::npos) bag_recipient["a"]++;
    if (l.find(S + "b@kov.test" + S) != std::string::npos) bag_recipient["b"]++;
  }
  EXPECT_EQ(pos, bag.size());
  EXPECT_EQ(lines, total);
  EXPECT_EQ(names.size(), size_t(total));
  EXPECT_EQ(bag_recipient["a"], total / 2);
  EXPECT_EQ(bag_recipient["b"], total / 2);
  for (const std::string& f : dir_paths(acct)) EXPECT_EQ(f.find(".kvt"), std::string::npos) << f;
}

// ---- the road through a SOCKS proxy ----
// The SOCKS library reads its configuration once per process, so the send
// runs in a fresh copy of this test program started with SOCKS_CONF set.

using kovtest::Danted;
using kovtest::kDanted;

// The child side: sends one queued file through the proxy the parent
// configured. Skipped unless started by the test below.
struct MencRoadSocksChild : MencRoad {
  void SetUp() override {
    if (std::getenv("KOV_MENC_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of the SOCKS test";
    MencRoad::SetUp();
  }
};

TEST_F(MencRoadSocksChild, Run) {
  style(link, MDIAL_PLAIN, MENC_BASE64, 0);
  QueueNode* q = queue_file(node, "0000d00d.pkt", random_bytes(20000, 3));
  ASSERT_NE(q, nullptr);
  run_task(q);
  std::vector<std::string> files = exim.delivered(1);
  ASSERT_EQ(files.size(), 1u) << exim.mainlog() << log_text();
  EXPECT_NE(exim.mainlog().find("A=cram:fido "), std::string::npos);
}

TEST(MencRoadSocks, SmtpConnectionGoesThroughDante) {
  if (access(kDanted, X_OK) != 0) GTEST_SKIP() << "danted is not installed (package dante-server)";
  if (access("/usr/sbin/exim4", X_OK) != 0) GTEST_SKIP() << "exim4 is not installed (package exim4-daemon-light)";
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir dir("kovmaccs");
  ASSERT_TRUE(dir.ok());
  Danted danted;
  ASSERT_TRUE(danted.start(dir)) << read_file(danted.log);
  uint16_t exim_port = free_port();
  std::string conf = dir.file("client.conf");
  {
    std::ofstream f(conf);
    f << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: direct\n  command: bind\n}\n"
      << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = " << danted.port
      << "\n  protocol: tcp\n  proxyprotocol: socks_v5\n  method: none\n  command: connect\n}\n";
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "SOCKS_", 6) == 0 || std::strncmp(*e, "KOV_MENC_", 9) == 0) continue;
    env.push_back(*e);
  }
  env.push_back("SOCKS_CONF=" + conf);
  env.push_back("SOCKS_AUTOADD_LANROUTES=no");
  env.push_back("KOV_MENC_CHILD=1");
  env.push_back("KOV_MENC_EXIM_PORT=" + std::to_string(exim_port));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "mailxport_tests";
  char arg1[] = "--gtest_filter=MencRoadSocksChild.Run";
  char* argv[] = {arg0, arg1, nullptr};
  std::string out = dir.file("child.out");
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  close(fd);
  ASSERT_GT(pid, 0);
  int status = -1;
  for (int i = 0; i < 1200; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    usleep(100 * 1000);
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::string child = read_file(out);
  EXPECT_EQ(status, 0) << child;
  EXPECT_NE(child.find("[  PASSED  ] 1 test"), std::string::npos) << child;
  // The proxy's log shows our connection to exim's port.
  std::string log = read_file(danted.log);
  EXPECT_NE(log.find("tcp/connect"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1." + std::to_string(exim_port)), std::string::npos) << log;
}

}  // namespace
