// Two systems talking by e-mail only, each with its own configuration:
// node A (2:5020/1, mailbox nodea) queues files for node B (2:5020/100,
// mailbox nodeb), an e-mail node that wants receipts. A's send task hands
// them to exim on 127.0.0.1, exim delivers into B's Maildir, B's fetch task
// takes them from dovecot by POP3 and decodes them into its inbound, writes
// its receipt and sends it back the same way into A's mailbox; A fetches
// and applies it to its queue index.
//
// The two configurations live in one process, one after the other: every
// step runs with the globals of its own system only, and the queue list is
// shut down between the steps, so that the only thing the systems share is
// what travels through exim and dovecot.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_rules.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/net.h"
#include "prog/task_run.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "fido/rcpt.h"
#include "mailxport/mail_out.h"
#include "mailxport/mdec.h"
#include "mailxport/menc_send.h"
#include "mailxport/mfetch.h"
#include "tests/support/exim.h"
#include "tests/support/mailchain.h"
#include "tests/support/scratch.h"
#include "tests/support/peers.h"

using kovtest::read_file;
using kovtest::write_file;

using kovtest::free_port;
using kovtest::stop_daemon;
using kovtest::wait_daemon;
using kovtest::stop_daemon;
using kovtest::wait_daemon;

namespace {

using kovtest::dir_names;

using kovtest::random_bytes;

// One system: its directories, its own address, its node table with the
// one peer it talks to, its mail account, and the configuration it runs
// with. Only the system whose step runs has its configuration in g_cfg.
struct System {
  std::string root, inbound;
  FtnAddr own{};
  GeneralConfig cfg{};
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  MailAccount account[1]{};
  MailLink link{};
  MailFetchLink fetch{};
  HdrRule rule{};
  FtnAddr peer_addr{};
  char peer_name[NODE_NAME_SIZE + 1] = {};

  NodeRecord* peer() { return &table[0]; }

  // user: this system's mailbox; peer: the other system's address and
  // mailbox.
  void make(const std::string& dir, const char* addr, const char* user, const char* peer, const char* peer_user,
            const kovtest::MailChain& chain) {
    root = dir;
    inbound = root + "/in/";
    for (const char* sub : {"", "/in", "/secure", "/queue", "/tmp", "/work", "/files"})
      mkdir((root + sub).c_str(), 0755);
    own = addr_parse(addr);
    cfg = GeneralConfig{};
    std::snprintf(cfg.inbound_dir, sizeof cfg.inbound_dir, "%s", inbound.c_str());
    std::snprintf(cfg.secure_inbound_dir, sizeof cfg.secure_inbound_dir, "%s/secure/", root.c_str());
    std::snprintf(cfg.queue_dir, sizeof cfg.queue_dir, "%s/queue/", root.c_str());
    std::snprintf(cfg.temp_dir, sizeof cfg.temp_dir, "%s/tmp/", root.c_str());
    std::snprintf(cfg.work_dir, sizeof cfg.work_dir, "%s/work/", root.c_str());
    std::snprintf(cfg.log_file, sizeof cfg.log_file, "%s/kov.log", root.c_str());
    std::snprintf(cfg.sysop_name, sizeof cfg.sysop_name, "Sysop %s", user);
    cfg.log_mask = 0xFF;
    cfg.next_queue_number = 1;
    cfg.akas = &own;
    cfg.aka_count = 1;
    cfg.dial_on_demand = false;
    cfg.io_timeout_extra = 0;

    MailAccount& a = account[0];
    a.type = MAT_POP3;
    std::snprintf(a.mail_user, sizeof a.mail_user, "%s", user);
    std::snprintf(a.mail_domain, sizeof a.mail_domain, "kov.test");
    std::snprintf(a.smtp_user, sizeof a.smtp_user, "fido");
    std::snprintf(a.smtp_password, sizeof a.smtp_password, "secret");
    std::snprintf(a.smtp_host, sizeof a.smtp_host, "127.0.0.1:%u", unsigned(chain.smtp_port));
    std::snprintf(a.pop3_user, sizeof a.pop3_user, "%s", user);
    std::snprintf(a.pop3_password, sizeof a.pop3_password, "secret");
    std::snprintf(a.pop3_host, sizeof a.pop3_host, "127.0.0.1:%u", unsigned(chain.pop3_port));
    cfg.accounts = account;
    cfg.account_count = 1;

    // The peer: an e-mail node in the SEAT dialect that sends and fetches
    // through account 0, wants receipts, checks what arrives against its
    // manifests and is recognised by its mail address.
    table = static_cast<NodeRecord*>(std::calloc(2, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(2, sizeof(NodeIndex)));
    NodeRecord& n = table[0];
    n.node_id = 1;
    peer_addr = addr_parse(peer);
    n.akas = &peer_addr;
    n.aka_count = 1;
    n.link_kinds = uint8_t(LINK_MAIL | (LINK_MAIL << NODE_LINK_FETCH_SHIFT) | NODE_LINK_RECEIPTS);
    n.flags = uint8_t(2 | NODE_SELECTED_SEND | NODE_SELECTED_POLL);  // manifest mode 2: receipts per pass
    std::snprintf(peer_name, sizeof peer_name, "Peer %s", peer);
    n.name = peer_name;
    link.style = uint8_t((MDIAL_SEAT << MLS_DIALECT_SHIFT) | (MENC_BASE64 << MLS_ENCODING_SHIFT));
    std::snprintf(link.address, sizeof link.address, "%s@kov.test", peer_user);
    std::snprintf(link.subject, sizeof link.subject, "Fido mail");
    link.account_mask = 1;
    n.send_link = &link;
    rule.flags = uint8_t(1u << HDR_TEST_SHIFT);
    std::snprintf(rule.text, sizeof rule.text, "%s@kov.test", peer_user);
    fetch.rule_count = 1;
    fetch.rules = &rule;
    fetch.account_mask = 1;
    n.fetch_link = &fetch;
    cfg.nodes = table;
    cfg.node_count = 1;
  }
  void release() {
    for (unsigned i = 0; i < 2 && index != nullptr; ++i)
      for (NodeIndexSlot& slot : index[i].slots) std::free(slot.data);
    std::free(table);
    std::free(index);
    table = nullptr;
    index = nullptr;
  }
  std::string log_text() const { return read_file(cfg.log_file); }
};

struct MailE2e : ::testing::Test {
  ScratchDir dir{"kovmail2e"};
  GeneralConfig saved_cfg{};
  MencChannelOps saved_ops{};
  NodeIndex* saved_index = nullptr;
  bool saved = false;
  kovtest::MailChain chain;
  System a, b;
  System* active = nullptr;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    if (access("/usr/sbin/exim4", X_OK) != 0) GTEST_SKIP() << "exim4 is not installed (package exim4-daemon-light)";
    if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot is not installed (package dovecot-pop3d)";
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    saved_cfg = g_cfg;
    saved_ops = g_menc_channel;
    saved_index = g_node_index;
    saved = true;
    g_attach_dir = nullptr;
    menc_out_install();
    if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
    std::string why = chain.start(dir.path + "/chain", uid, gid);
    ASSERT_EQ(why, "");
    a.make(dir.path + "/a", "2:5020/1", "nodea", "2:5020/100", "nodeb", chain);
    b.make(dir.path + "/b", "2:5020/100", "nodeb", "2:5020/1", "nodea", chain);
  }

  void TearDown() override {
    if (!saved) return;
    leave();
    chain.stop();
    a.release();
    b.release();
    g_menc_channel = saved_ops;
    g_node_index = saved_index;
    g_cfg = saved_cfg;
  }

  // Puts a system's configuration into the globals.
  void enter(System* s) {
    leave();
    g_cfg = s->cfg;
    g_node_index = s->index;
    active = s;
  }
  // Ends the running system's step: its queue list is shut down and what
  // its step changed in the configuration is kept for its next step.
  void leave() {
    if (active == nullptr) return;
    q_end_run();
    q_shutdown();
    log_close();
    active->cfg = g_cfg;
    g_cfg = GeneralConfig{};
    g_node_index = nullptr;
    active = nullptr;
  }

  // Runs the send task of a queue through the task runner, to its end.
  static void run_send(QueueNode* q) {
    std::vector<TaskRecord> tasks;
    task_append(tasks, LINK_MAIL, reinterpret_cast<uintptr_t>(q), TASK_OWNS_NOTHING);
    TaskRoutine routines[TASK_SEND_KINDS] = {};
    TaskCleanup cleanups[TASK_SEND_KINDS] = {};
    routines[LINK_MAIL] = menc_send_task;
    cleanups[LINK_MAIL] = menc_send_cleanup;
    uint8_t limits[TASK_KIND_COUNT] = {};
    limits[LINK_MAIL] = 1;
    task_run_batch(tasks.data(), 1, 1, limits, routines, cleanups);
  }

  // The queue of the running system for its peer (the receipt queue when
  // asked for), or null.
  static QueueNode* queue_of_peer(bool receipt) {
    QueueNode* found = nullptr;
    q_list_lock();
    for (QueueNode* q = g_queue_list; q != nullptr; q = q->next)
      if (q->node == &g_cfg.nodes[0] && ((q->flags & QN_RECEIPT) != 0) == receipt) found = q;
    q_list_unlock();
    return found;
  }

  // The queue.idx entries of the running system.
  static std::vector<QueueIndexRecord> index_entries() {
    std::vector<QueueIndexRecord> out;
    FileHandle* f = qidx_open();
    if (f == nullptr) return out;
    uint8_t rec[QIDX_RECORD_SIZE];
    for (long at = 0; fio_seek(f, at, SEEK_SET) == 0 && fio_read(rec, 1, sizeof rec, f) == sizeof rec;
         at += QIDX_RECORD_SIZE) {
      QueueIndexRecord e;
      qidx_decode(rec, &e);
      out.push_back(e);
    }
    fio_close(f);
    return out;
  }

  const std::string one = random_bytes(30000, 1), two = random_bytes(200000, 2);
  uint32_t send_and_fetch();

  std::string logs() { return "A:\n" + a.log_text() + "\nB:\n" + b.log_text() + "\nchain:\n" + chain.logs(); }
};

// A queues two files for B, the second one split into several mails; B
// fetches them. The number of A's tracked queue.
uint32_t MailE2e::send_and_fetch() {
  enter(&a);
  a.link.part_limit = 65536;  // bytes a segment
  write_file(a.root + "/files/0000aaaa.pkt", one);
  write_file(a.root + "/files/big.zip", two);
  QueueNode* q = q_add_files(&a.peer()->akas[0], (a.root + "/files/0000aaaa.pkt").c_str(), nullptr, Q_ADD_ADDR);
  EXPECT_NE(q, nullptr);
  if (q == nullptr) return 0;
  EXPECT_EQ(q_add_files(&a.peer()->akas[0], (a.root + "/files/big.zip").c_str(), nullptr, Q_ADD_ADDR), q);
  run_send(q);
  leave();
  // One mail for the small file, four for the big one.
  EXPECT_EQ(chain.delivered("nodeb"), 5u) << logs();

  enter(&a);
  std::vector<QueueIndexRecord> sent = index_entries();
  EXPECT_EQ(sent.size(), 1u) << logs();
  uint32_t number = sent.empty() ? 0 : sent[0].number;
  if (!sent.empty()) {
    EXPECT_EQ(sent[0].files, 2);
    EXPECT_EQ(sent[0].acked, 0);
    EXPECT_TRUE(fio_exists_name(q_file_path(number, "rq").c_str())) << "the sent files are tracked";
  }
  leave();

  enter(&b);
  mbox_fetch_account(0, nullptr);
  EXPECT_EQ(dir_names(b.inbound), (std::vector<std::string>{"0000aaaa.pkt", "big.zip"})) << logs();
  EXPECT_TRUE(read_file(b.inbound + "0000aaaa.pkt") == one);
  EXPECT_TRUE(read_file(b.inbound + "big.zip") == two);
  EXPECT_TRUE(dir_names(chain.maildir_new("nodeb")).empty()) << "the fetched mails are deleted on the server";
  EXPECT_TRUE(dir_names(b.root + "/tmp").empty());
  return number;
}

TEST_F(MailE2e, FilesArriveIdentical) {
  send_and_fetch();
  leave();
}

// B answers with a receipt that travels back the same way.
TEST_F(MailE2e, ReceiptComesBackAndAcknowledgesTheFiles) {
  uint32_t number = send_and_fetch();
  ASSERT_FALSE(HasFailure());
  // The end of B's inbound pass: its collected receipts are queued and
  // sent back to A.
  rcpt_flush_pending();
  QueueNode* back = queue_of_peer(true);
  ASSERT_NE(back, nullptr) << "B wrote no receipt for A\n" << logs();
  run_send(back);
  leave();
  ASSERT_EQ(chain.delivered("nodea"), 1u) << logs();

  // A fetches the receipt and applies it: both files are acknowledged.
  enter(&a);
  mbox_fetch_account(0, nullptr);
  std::vector<QueueIndexRecord> after = index_entries();
  ASSERT_EQ(after.size(), 1u) << logs();
  EXPECT_EQ(after[0].number, number);
  EXPECT_EQ(after[0].files, 2);
  EXPECT_EQ(after[0].acked, after[0].files) << logs();
  // A finished, acknowledged queue leaves the index at compaction, its
  // tracking file with it.
  q_end_run();
  q_shutdown_compact();
  EXPECT_TRUE(index_entries().empty()) << logs();
  EXPECT_FALSE(fio_exists_name(q_file_path(number, "rq").c_str()));
  leave();
}

}  // namespace
