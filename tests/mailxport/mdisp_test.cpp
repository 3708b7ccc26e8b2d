/*
 * Runs mbox_process_message on small mail files and checks what becomes of the mail: decoded,
 * spooled, forwarded through the queue, dropped or kept in its store. Fake hooks replace the
 * decoder, pickup spool, gateway, POP3 retrieval and key check; they take their answers from
 * g_seen and record their calls there. DispEnv builds the configuration in a scratch directory and
 * puts the globals back afterwards. Constructing it clears g_seen, so a test creates it first,
 * then sets answers, nodes and rules, and calls run last. An answer of 1 lets the mail leave its
 * store, 0 keeps it and -1 stops the run. Forwarding is checked by reading the queue files back
 * from disk.
 */
#include "mailxport/mdisp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "fido/inb.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "mailxport/hdr.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"
#include "mailxport/mfetch.h"
#include "mailxport/pop3.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

// What the fakes saw.
struct Seen {
  int decoded = 0;
  // The fields named "answer", with gate_finds, retr_text and key, are inputs a test sets for the
  // fakes; the rest is what the fakes record.
  int decode_answer = MDEC_DONE;
  uint8_t decode_dialects = 0;
  uint8_t decode_marks = 0;
  uint8_t decode_result = 0;
  bool decode_had_headers = false;
  std::string decode_text;
  int spooled = 0;
  int pickup_answer = 0;
  int gate_calls = 0;
  bool gate_finds = false;
  int retr_calls = 0;
  // Only a negative value is returned as it stands. Otherwise fake_retr writes retr_text and
  // returns its length, so the default 0 means a successful fetch.
  int retr_answer = 0;
  std::string retr_text;
  int key = 0;
  int merges = 0;
};
Seen g_seen;
// Only its address matters: fake_gate returns it as a non-null entry.
int g_gate_entry;

// Copies the classification during the call, so the tests can inspect it after the dispatcher has
// returned.
int fake_decode(MailIntakeCtx*, FileHandle* f, MailClass* cls) {
  ++g_seen.decoded;
  g_seen.decode_dialects = cls->dialects;
  g_seen.decode_marks = cls->marks;
  g_seen.decode_result = cls->result;
  g_seen.decode_had_headers = cls->headers != nullptr;
  char buf[4096];
  // Reads from the position the dispatcher left, at most 4096 bytes. A file not rewound, or one
  // with a stale tail inside that range, therefore shows up in decode_text.
  size_t n = fio_read(buf, 1, sizeof buf, f);
  g_seen.decode_text.assign(buf, n);
  return g_seen.decode_answer;
}
int fake_pickup(FileHandle*, MailClass*) {
  ++g_seen.spooled;
  return g_seen.pickup_answer;
}
void* fake_gate(int, char**, const char*, MailAccount*, HdrNode* headers, int* kind) {
  ++g_seen.gate_calls;
  // The gateway lookup needs the parsed headers, so they must still exist when the hook is called.
  EXPECT_NE(headers, nullptr);
  *kind = 2;
  return g_seen.gate_finds ? &g_gate_entry : nullptr;
}
int fake_retr(MailIntakeCtx*, int, FileHandle* f) {
  ++g_seen.retr_calls;
  // A failure returns before anything is written, so the file still holds only the top of the
  // mail.
  if (g_seen.retr_answer < 0) return g_seen.retr_answer;
  fio_write(g_seen.retr_text.data(), 1, g_seen.retr_text.size(), f);
  return int(g_seen.retr_text.size());
}
int fake_key(void*) { return g_seen.key; }
void fake_merge() { ++g_seen.merges; }

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Holds the whole world of one test. The saved copies are member initialisers, so they are taken
// before the constructor body changes a global. dir is declared first and thus destroyed last,
// after the members that work with files in it.
struct DispEnv {
  ScratchDir dir{"kovmd"};
  GeneralConfig saved = g_cfg;
  MboxHooks saved_hooks = g_mbox_hooks;
  InbHooks saved_inb = g_inb_hooks;
  char** saved_tab = g_msgtab;
  uint32_t saved_count = g_msgtab_count;
  MailAccount accounts[2]{};
  TestNodeTable nodes{4};
  // The nodes keep pointers into this vector and into links, so both get their full size of four
  // here and must not grow. That matches the capacity of the node table.
  std::vector<HdrRule> node_rules = std::vector<HdrRule>(4);
  std::vector<MailFetchLink> links = std::vector<MailFetchLink>(4);
  HdrRule item_rule{};
  HdrRuleSet item{};
  MailIntakeCtx ctx{};
  Pop3Conn conn;
  std::string mail_path;

  DispEnv() {
    // Starts from an empty configuration, so a test sees only the flags it sets itself. The node
    // table has to be attached after this wipe.
    g_cfg = GeneralConfig{};
    g_cfg.nodes = nodes.table;
    // Texts in their neutral form "[11:n] args", whatever table is loaded.
    g_msgtab = nullptr;
    g_msgtab_count = 0;
    // Closes a log that may still be open from before, so that the next line logged opens the file
    // named below.
    log_close();
    g_cfg.log_mask = 0x7F;
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir.file("main.log").c_str());
    // The directory settings end in a slash because file names are appended to them directly.
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.path.c_str());
    ::mkdir(dir.file("work").c_str(), 0700);
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", dir.file("work").c_str());
    // Numbering starts at 1, which lets tq_files find new queue files by trying low numbers.
    g_cfg.next_queue_number = 1;
    for (MailAccount& a : accounts) {
      std::strcpy(a.mail_user, "bob");
      std::strcpy(a.mail_domain, "example.org");
    }
    // The second account is the default one, so account masks in the tests use bit 1, that is 1u
    // << 1. The first keeps type 0 and serves the POP3 tests.
    accounts[1].type = MAT_MBOX;
    g_cfg.accounts = accounts;
    g_cfg.account_count = 2;
    // Clears counters and answers left by the previous environment; anything put into g_seen
    // before this point is lost.
    g_seen = Seen{};
    g_mbox_hooks = {fake_key, fake_decode, fake_gate, fake_pickup, fake_retr};
    g_inb_hooks.mft_merge_current = fake_merge;
    ctx.account = &accounts[1];
    mail_path = dir.file("msg.txt");
  }
  ~DispEnv() {
    // The queue is shut down while g_cfg still names the scratch directory; restoring the
    // configuration first would leave it with other paths.
    q_end_run();
    q_shutdown();
    // links and node_rules are destroyed before nodes, so the table must not keep pointers into
    // them.
    for (unsigned i = 0; i < nodes.count; ++i) nodes.table[i].fetch_link = nullptr;
    log_close();
    g_mbox_hooks = saved_hooks;
    g_inb_hooks = saved_inb;
    g_msgtab = saved_tab;
    g_msgtab_count = saved_count;
    g_cfg = saved;
    g_cfg.nodes = nodes.table;  // the table's destructor checks it
  }

  // A node known by a From: substring, polled or not.
  NodeRecord* add_node(const char* from_text, bool polled, uint8_t state = 0) {
    // The count before the add is the index of the new node, shared by its rule and its link. The
    // first node gets index 0 and address 2:5020/1.
    unsigned i = nodes.count;
    NodeRecord* n = nodes.add(("2:5020/" + std::to_string(i + 1)).c_str(), LINK_MAIL, i + 1);
    // The mail link is entered a second time in the shifted fetch bits, beside the plain LINK_MAIL
    // given to add.
    n->link_kinds |= uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT);
    std::strcpy(n->name, "Peer");
    if (polled) n->flags |= NODE_SELECTED_POLL;
    n->state = state;
    // Only the test number is set; the header kind stays 0, which selects From: here.
    node_rules[i].flags = uint8_t(1u << HDR_TEST_SHIFT);
    std::snprintf(node_rules[i].text, sizeof node_rules[i].text, "%s", from_text);
    links[i].rule_count = 1;
    links[i].rules = &node_rules[i];
    n->fetch_link = &links[i];
    return n;
  }
  // One account item matching From: "ann" with this action.
  void add_rule(uint8_t action) {
    item_rule.flags = uint8_t(1u << HDR_TEST_SHIFT);
    std::strcpy(item_rule.text, "ann");
    // Rule count and action share one byte: a count of 1 sits in the shifted bits and the action
    // in the low ones.
    item.flags = uint8_t((1u << HDR_COUNT_SHIFT) | action);
    item.rules = &item_rule;
    // The item goes to the account current at this moment, so a test that changes ctx.account must
    // do so before calling add_rule. A second call overwrites the first rule.
    ctx.account->items = &item;
    ctx.account->item_count = 1;
  }

  // Writes the mail to disk and hands the open file to the dispatcher. With complete set to 0 the
  // text counts as only the top of a POP3 mail. The number turns up as the 3 in the expected log
  // lines.
  int run(const std::string& text, int complete = 1, int number = 3) {
    kovtest::write_file(mail_path, text);
    FileHandle* f = fio_open(mail_path.c_str(), "+b");
    EXPECT_NE(f, nullptr);
    // -99 is no answer of the dispatcher, so a file that did not open cannot pass for a result.
    if (f == nullptr) return -99;
    int r = mbox_process_message(&ctx, f, number, complete);
    fio_close(f);
    return r;
  }
  std::string log_text() {
    // Closing first makes sure that buffered lines are on disk. It can be called again, as some
    // failure messages do.
    log_close();
    return kovtest::read_file(dir.file("main.log"));
  }
};

// Relies on the neutral text form: message 284 is found as "[11:284]", and the closing bracket
// keeps 28 from matching 284.
bool logged(const std::string& log, int n) {
  return log.find("[11:" + std::to_string(n) + "]") != std::string::npos;
}

// The queue files in the scratch directory.
std::vector<std::string> tq_files(const std::string& dir) {
  std::vector<std::string> out;
  // Tries numbers 1 to 39, ample for a test that queues one mail. The paths follow the current
  // configuration, so the DispEnv must still be alive.
  for (int n = 1; n < 40; ++n) {
    std::string p = q_file_path(uint32_t(n), "tq");
    if (exists(p)) out.push_back(p);
  }
  (void)dir;
  return out;
}

// The From: line contains "ann", which add_node("ann") and add_rule look for, and the To: line is
// the address of the test accounts. What happens to this mail thus depends on the setup alone.
const std::string kPlain = "From: Ann <ann@a.net>\nTo: bob@example.org\nSubject: hello\n\nbody line\n";

}  // namespace

// The leading numbers in the case names give the order of the rules: the first that fits decides.
// Cases come in pairs where possible, once with the permission and once without, so that a refusal
// is shown to come from the missing flag.
TEST(MdispRules, EachRuleDecidesAsTable) {
  enum Setup : unsigned {
    NONE = 0,
    SPOOLS_OFF = 0x1,
    PICKUP_ON = 0x2,
    PICKUP_ACCOUNT = 0x4,
    FREQ_BY_MAIL = 0x8,
    FREQ_ACCOUNT = 0x10,
    FREQ_ROBOT = 0x20,
    GATEWAY_ON = 0x40,
    GATE_FINDS = 0x80,
    GATEWAY_ACCOUNT = 0x100,
  };
  struct Case {
    const char* what;
    std::string mail;
    unsigned setup;
    uint8_t accept;
    int rule;  // account rule action, -1 none
    int node;  // 0 none, 1 polled, 2 not polled, 3 not polled and excluded
    int answer;
    // One mail can log several messages: the unpolled node appears once for 269 and again for 271,
    // with the same setup.
    int message;    // logged (0: none checked)
    int decoded;    // times the decoder was called
    int spooled;
    bool forwarded;  // a queue was written
  } cases[] = {
      {"known polled node: accepted and decoded", kPlain, NONE, 0, -1, 1, 1, 268, 1, 0, false},
      {"known node not polled: kept", kPlain, NONE, 0, -1, 2, 0, 269, 0, 0, false},
      {"excluded node: kept", kPlain, NONE, 0, -1, 3, 0, 270, 0, 0, false},
      {"known node not selected names why", kPlain, NONE, 0, -1, 2, 0, 271, 0, 0, false},
      {"1 TransX into the pickup spool",
       "From: x@y.z\nTo: bob@example.org\nSubject: Transport\n\nTrans-Id: 1\n", PICKUP_ON | PICKUP_ACCOUNT, 0, -1, 0,
       1, 272, 0, 1, false},
      {"1 TransX with the spools off, accepted",
       "From: x@y.z\nTo: bob@example.org\nSubject: Transport\n\nTrans-Id: 1\n", SPOOLS_OFF, MA_ACCEPT_TRANSX, -1, 0, 1,
       273, 1, 0, false},
      {"1 TransX with the spools on and no pickup: refused",
       "From: x@y.z\nTo: bob@example.org\nSubject: Transport\n\nTrans-Id: 1\n", NONE, MA_ACCEPT_TRANSX, -1, 0, 0, 0,
       0, 0, false},
      {"1 TransX with the spools off, not accepted: refused",
       "From: x@y.z\nTo: bob@example.org\nSubject: Transport\n\nTrans-Id: 1\n", SPOOLS_OFF, 0, -1, 0, 0, 284, 0, 0,
       false},
      {"2 Fido2Int", "From: x@y.z\nX-Mailer: FidoNet 2 Internet\n\n", NONE, MA_ACCEPT_FIDO2INT, -1, 0, 1, 274, 1, 0,
       false},
      {"2 Fido2Int not accepted", "From: x@y.z\nX-Mailer: FidoNet 2 Internet\n\n", NONE, 0, -1, 0, 0, 284, 0, 0,
       false},
      {"3 own product", "From: x@y.z\nX-Mailer: Kovaline 2.24\n\n", NONE, MA_ACCEPT_OWN, -1, 0, 1, 275, 1, 0, false},
      {"4 FIDS", "From: x@y.z\nX-FIDS-Id: 1\n\n", NONE, MA_ACCEPT_FIDS, -1, 0, 1, 276, 1, 0, false},
      {"4 FIDS not accepted: refused and kept", "From: x@y.z\nX-FIDS-Id: 1\n\n", NONE, MA_ACCEPT_SEAT, -1, 0, 0, 284,
       0, 0, false},
      {"5 file request", "From: x@y.z\nSubject: FREQ\n\n", FREQ_BY_MAIL | FREQ_ACCOUNT, 0, -1, 0, 1, 277, 1, 0,
       false},
      {"5 file request without freq by mail", "From: x@y.z\nSubject: FREQ\n\n", FREQ_ACCOUNT, 0, -1, 0, 0, 284, 0, 0,
       false},
      {"6 ALLFIX", "From: x@y.z\n\nALLFIX_MSG_ID: 12-34\n", NONE, MA_ACCEPT_ALLFIX, -1, 0, 1, 278, 1, 0, false},
      {"7 SEAT", "From: x@y.z\nSubject: Ftn Mail Transport\n\n", NONE, MA_ACCEPT_SEAT, -1, 0, 1, 279, 1, 0, false},
      {"8 rule action 2: forwarded", kPlain, NONE, 0, 2, 0, 1, 280, 0, 0, true},
      {"9 rule action 1: kept", kPlain, NONE, 0, 1, 0, 0, 281, 0, 0, false},
      {"10 rule action 0: deleted unread", kPlain, NONE, 0, 0, 0, 1, 282, 0, 0, false},
      {"11 robot account treats it as a file request", kPlain, FREQ_BY_MAIL | FREQ_ROBOT, 0, -1, 0, 1, 277, 1, 0,
       false},
      {"12 gateway finds an entry", kPlain, GATEWAY_ON | GATE_FINDS, 0, -1, 0, 1, 283, 1, 0, false},
      {"12 gateway finds none", kPlain, GATEWAY_ON, 0, -1, 0, 0, 284, 0, 0, false},
      {"13 otherwise refused", kPlain, NONE, 0, -1, 0, 0, 284, 0, 0, false},
      {"not addressed: dialects and node are dropped", "From: Ann <ann@a.net>\nTo: z@q.r\nX-FIDS-Id: 1\n\n",
       GATEWAY_ACCOUNT, MA_ACCEPT_FIDS, -1, 1, 0, 284, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh environment per case gives an empty log, queue and set of counters.
    DispEnv env;
    MailAccount* a = env.ctx.account;
    a->accept = c.accept;
    // Added to the mailbox type, not put in its place. Without this bit the account accepts mails
    // that have no To: line, as the Fido2Int case shows; with it the mail must name the account.
    if (c.setup & GATEWAY_ACCOUNT) a->type |= MA_TYPE_GATEWAY;
    if (c.setup & SPOOLS_OFF) g_cfg.session_flags |= 0x80;
    if (c.setup & PICKUP_ON) g_cfg.spool_flags |= 0x02;
    // Bit 1 stands for accounts[1], the account in use; the two frequency masks below are built
    // the same way.
    if (c.setup & PICKUP_ACCOUNT) g_cfg.pickup_accounts = 1u << 1;
    g_cfg.freq_by_mail = (c.setup & FREQ_BY_MAIL) != 0;
    if (c.setup & FREQ_ACCOUNT) g_cfg.freq_accounts = 1u << 1;
    if (c.setup & FREQ_ROBOT) g_cfg.freq_robot_accounts = 1u << 1;
    if (c.setup & GATEWAY_ON) g_cfg.queue_flags |= 0x04;
    g_seen.gate_finds = (c.setup & GATE_FINDS) != 0;
    if (c.rule >= 0) env.add_rule(uint8_t(c.rule));
    // Node 3 differs from node 2 only in the state value 0x40, which must change the reason logged
    // from 269 to 270.
    if (c.node != 0) env.add_node("ann", c.node == 1, c.node == 3 ? 0x40 : 0);

    EXPECT_EQ(env.run(c.mail), c.answer);
    std::string log = env.log_text();
    if (c.message != 0) {
      EXPECT_TRUE(logged(log, c.message)) << log;
    }
    EXPECT_EQ(g_seen.decoded, c.decoded);
    EXPECT_EQ(g_seen.spooled, c.spooled);
    EXPECT_EQ(!tq_files(env.dir.path).empty(), c.forwarded);
    // The merge hook runs exactly once for a mail, whether it was decoded, forwarded, dropped or
    // kept.
    EXPECT_EQ(g_seen.merges, 1);
    // rfind from position 0 tests for a prefix. The robot case sends an ordinary mail, so the file
    // request dialect can only have come from the account mask.
    if (std::string(c.what).rfind("11 ", 0) == 0) {
      EXPECT_TRUE(g_seen.decode_dialects & MC_DIAL_FREQ);
    }
    if (c.setup & GATE_FINDS) {
      EXPECT_TRUE(g_seen.decode_marks & MC_MARK_GATEWAY);
      // fake_gate sets the kind to 2, and it must reach the decoder in these bits of the result.
      EXPECT_EQ(g_seen.decode_result & MC_RESULT_GATE_KIND, 2);
      EXPECT_TRUE(g_seen.decode_had_headers);
    } else if (g_seen.decoded) {
      // The file-request robot keeps them for its loop guards.
      EXPECT_EQ(g_seen.decode_had_headers, (g_seen.decode_dialects & MC_DIAL_FREQ) != 0);
    }
  }
}

TEST(MdispRules, DialectLabelOfAKnownNode) {
  DispEnv env;
  g_cfg.fix_enabled = true;
  env.add_node("ann", true);
  EXPECT_EQ(env.run("From: ann@a.net\nTo: bob@example.org\nSubject: kovfix help\n\n"), 1);
  // The arguments are the mail number 3, the dialect label, then the name and address that
  // add_node gave the node.
  EXPECT_NE(env.log_text().find("[11:268] 3 KovFix  Peer 2:5020/1"), std::string::npos) << env.log_text();
}

TEST(MdispRules, TransxFromANodeWithTheSpoolsOnAndNoPickupIsDecoded) {
  // Deleting it unread would lose it: it goes to the decoder instead.
  DispEnv env;
  // The known node makes the difference: the same mail from an unknown sender is refused in the
  // table above.
  env.add_node("ann", true);
  EXPECT_EQ(env.run("From: ann@a.net\nTo: bob@example.org\nSubject: Transport\n\nTrans-Id: 1\n"), 1);
  EXPECT_EQ(g_seen.decoded, 1);
  EXPECT_EQ(g_seen.spooled, 0);
}

TEST(MdispRules, PickupFailureKeepsTheMail) {
  DispEnv env;
  env.add_node("ann", true);
  // pickup_accounts stays 0, so for a known node the general pickup flag is enough to reach the
  // spool.
  g_cfg.spool_flags |= 0x02;
  g_seen.pickup_answer = -1;
  EXPECT_EQ(env.run("From: ann@a.net\nTo: bob@example.org\nSubject: Transport\n\nTrans-Id: 1\n"), 0);
  EXPECT_EQ(g_seen.spooled, 1);
}

TEST(MdispDecode, AnswersOfTheDecoder) {
  struct Case {
    const char* what;
    int decode_answer;
    int answer;
    bool forwarded;
  } cases[] = {
      {"done", MDEC_DONE, 1, false},
      {"local failure keeps the mail", MDEC_RETRY, 0, false},
      {"forward asked", MDEC_FORWARD, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DispEnv env;
    env.add_node("ann", true);
    g_seen.decode_answer = c.decode_answer;
    // No account rule is set, so a queue file in the last case can only come from the decoder
    // asking for it.
    EXPECT_EQ(env.run(kPlain), c.answer);
    EXPECT_EQ(!tq_files(env.dir.path).empty(), c.forwarded);
  }
}

// A mail whose data are unsound leaves its store only once it is saved
// whole in the queue's bad folder; when the folder cannot be written it
// stays. Either way the log names it.
TEST(MdispDecode, UnsoundMailIsSetAsideWholeFirst) {
  const std::string mail = "From: Ann <ann@a.net>\nTo: bob@example.org\nMessage-ID: <m1@a.net>\nSubject: x\n\nbody\n";
  {
    DispEnv env;
    env.add_node("ann", true);
    g_seen.decode_answer = MDEC_BAD;
    EXPECT_EQ(env.run(mail), MBOX_PROCESSED);
    std::string bad = env.dir.path + "/" + MBOX_BAD_DIR + "/";
    std::vector<std::string> saved = kovtest::dir_names(bad);
    // Must stop the test on failure, because the next lines index saved[0].
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].substr(saved[0].size() - 4), ".eml");
    // Compares the complete text, headers included: once the store drops the mail, this file is
    // the only copy.
    EXPECT_EQ(kovtest::read_file(bad + saved[0]), mail);
    std::string log = env.log_text();
    // The line carries the number, account name, sender, Message-ID and path, enough to find the
    // saved file and tell whose mail it was.
    EXPECT_NE(log.find("[11:830] 3 " + std::string(env.accounts[1].name) + " Ann <ann@a.net> <m1@a.net> " + bad +
                       saved[0]),
              std::string::npos)
        << log;
  }
  {
    DispEnv env;
    env.add_node("ann", true);
    g_seen.decode_answer = MDEC_BAD;
    // Something that is not a folder where the folder goes.
    kovtest::write_file(env.dir.path + "/" + MBOX_BAD_DIR, "in the way");
    EXPECT_EQ(env.run(mail), MBOX_KEEP);
    std::string log = env.log_text();
    EXPECT_TRUE(logged(log, 838)) << log;
    EXPECT_TRUE(logged(log, 831)) << log;
    EXPECT_FALSE(logged(log, 830)) << log;
  }
}

TEST(MdispKeys, SkipKeepsAndAbortStops) {
  int window;
  struct Case {
    int key;
    int answer;
    int message;
  } cases[] = {{MBOX_KEY_SKIP, 0, 267}, {MBOX_KEY_ABORT, -1, 266}};
  for (const Case& c : cases) {
    DispEnv env;
    // fake_key ignores its argument, so any non-null address will do as a window.
    env.ctx.window = &window;
    env.add_node("ann", true);
    g_seen.key = c.key;
    EXPECT_EQ(env.run(kPlain), c.answer);
    EXPECT_TRUE(logged(env.log_text(), c.message));
    // The node is polled and its mail would be decoded, so a count of 0 proves that the key is
    // checked before the decoder runs.
    EXPECT_EQ(g_seen.decoded, 0);
  }
}

// kPlain has 68 bytes, so a body of 3000 makes a file of 3069, above 1 KB, while a body of 1000
// makes 1069, within 2 KB. For a POP3 top the LIST size counts instead: a file of only 79 bytes is
// kept under a 1 KB limit because LIST says 5000. A limit of 0 means none.
TEST(MdispSize, LimitKeepsBigMail) {
  struct Case {
    const char* what;
    uint16_t limit_kb;
    size_t body;
    int complete;
    long list_size;  // POP3 LIST size
    int answer;
    int retr;
  } cases[] = {
      {"complete mail above the limit", 1, 3000, 1, 0, 0, 0},
      {"complete mail at the limit", 2, 1000, 1, 0, 1, 0},
      {"no limit", 0, 300000, 1, 0, 1, 0},
      {"POP3 top, LIST size above the limit: not fetched", 1, 10, 0, 5000, 0, 0},
      {"POP3 top within the limit: fetched whole", 10, 10, 0, 5000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DispEnv env;
    env.ctx.account = &env.accounts[0];  // POP3
    env.ctx.link = &env.conn;
    env.conn.msg_size = int32_t(c.list_size);
    g_cfg.max_receive_kb = c.limit_kb;
    env.add_node("ann", true);
    g_seen.retr_text = kPlain + std::string(c.body, 'x') + "\n";
    EXPECT_EQ(env.run(kPlain + std::string(c.body, 'x') + "\n", c.complete), c.answer);
    // A mail above the limit must be turned down before it is transferred, so RETR is not called
    // for it.
    EXPECT_EQ(g_seen.retr_calls, c.retr);
    if (c.answer == 0) {
      EXPECT_TRUE(logged(env.log_text(), 285));
    }
  }
}

TEST(MdispPop3, TopAcceptedIsFetchedWholeIntoTheSameFile) {
  DispEnv env;
  env.ctx.account = &env.accounts[0];
  env.ctx.link = &env.conn;
  env.add_node("ann", true);
  std::string whole = kPlain + "line 2\nline 3\n";
  g_seen.retr_text = whole;
  // The top is longer than the whole text would be at its start: the
  // file must not keep a tail of it.
  EXPECT_EQ(env.run(kPlain + std::string(5000, 'T') + "\n", 0), 1);
  EXPECT_EQ(g_seen.retr_calls, 1);
  EXPECT_EQ(g_seen.decode_text, whole);
}

TEST(MdispPop3, RetrFailure) {
  struct Case {
    int retr_answer;
    int answer;
  } cases[] = {{POP3C_ERR_LOST, -1}, {POP3C_ERR_REFUSED, 0}, {POP3C_ERR_LOCAL, 0}};
  // Only a lost connection ends the run with -1. After a refusal or a local error the session can
  // go on, so just this mail is kept.
  for (const Case& c : cases) {
    DispEnv env;
    env.ctx.account = &env.accounts[0];
    env.ctx.link = &env.conn;
    env.add_node("ann", true);
    g_seen.retr_answer = c.retr_answer;
    EXPECT_EQ(env.run(kPlain, 0), c.answer);
    EXPECT_TRUE(logged(env.log_text(), 286));
    EXPECT_EQ(g_seen.decoded, 0);
  }
}

TEST(MdispPop3, RefusedTopIsNotFetched) {
  DispEnv env;
  env.ctx.account = &env.accounts[0];
  env.ctx.link = &env.conn;
  EXPECT_EQ(env.run(kPlain, 0), 0);
  // Neither node nor rule matches, so the headers alone settle it and no transfer is spent on the
  // body.
  EXPECT_EQ(g_seen.retr_calls, 0);
}

TEST(MdispEnvelope, ReaderEnvelopeAndAddressedMark) {
  // A UUCP account's envelope comes from the reader; a gateway account is
  // not addressed by itself.
  DispEnv env;
  env.ctx.account->type = MAT_UUCP | MA_TYPE_GATEWAY;
  char envelope[] = "bob@example.org";
  env.ctx.link = envelope;
  g_cfg.queue_flags |= 0x04;
  g_seen.gate_finds = true;
  EXPECT_EQ(env.run("From: ann@a.net\nTo: z@q.r\n\n"), 1);
  EXPECT_EQ(g_seen.gate_calls, 1);
  // The envelope names the account's own address, yet the mark stays clear; the mail gets through
  // by the gateway entry alone.
  EXPECT_EQ(g_seen.decode_marks & MC_MARK_ADDRESSED, 0);
}

// ------------------------------------------------------------ forwarding

namespace {

struct QueueView {
  std::vector<uint8_t> types;
  QueueMail mail;
  MailDestination dest{};
  QueueFile file;
};

// Copies what the tests need out of the record chain before it is freed. types keeps the file
// order, and for a repeated kind the last record wins. A file that does not open gives an empty
// view, which the size check in the caller catches.
QueueView read_queue(const std::string& tq) {
  QueueView v;
  FileHandle* f = fio_open(tq.c_str(), "rbCs");
  if (f == nullptr) return v;
  QueueRecord* head = q_read_chain(f);
  fio_close(f);
  for (QueueRecord* r = head; r != nullptr; r = r->next) {
    v.types.push_back(q_record_type(*r));
    if (q_record_type(*r) == QR_MAIL) v.mail = r->mail;
    if (q_record_type(*r) == QR_MAIL_DEST) v.dest = r->dest;
    if (q_record_type(*r) == QR_FILE) v.file = r->file;
  }
  q_free_chain(head);
  return v;
}

}  // namespace

TEST(MdispForward, RuleForwardQueuesTheWrappedMail) {
  DispEnv env;
  env.add_rule(2);
  std::string original = "From: Ann <ann@a.net>\nTo: bob@example.org\nSubject: hello\nReply-To: <back@a.net>\n\n"
                         "first line\n" + std::string(700, 'L') + "\nlast line\n";
  EXPECT_EQ(env.run(original), 1);
  std::vector<std::string> tqs = tq_files(env.dir.path);
  ASSERT_EQ(tqs.size(), 1u);
  QueueView v = read_queue(tqs[0]);
  // The queue's own record, the envelope, the file (and what q_add_files
  // adds behind it).
  ASSERT_GE(v.types.size(), 3u);
  EXPECT_EQ(v.types[0], QR_MAIL_DEST);
  EXPECT_EQ(v.types[1], QR_MAIL);
  EXPECT_EQ(v.types[2], QR_FILE);
  EXPECT_EQ(v.mail.user, "bob");
  EXPECT_EQ(v.mail.domain, "example.org");
  EXPECT_EQ(v.mail.recipient, "back@a.net");
  EXPECT_STREQ(v.dest.link.address, "back@a.net");
  EXPECT_EQ(v.dest.link.part_limit, 0u);
  EXPECT_EQ(v.dest.link.account_mask, 1u << 1);
  EXPECT_EQ(v.dest.link.style, 0);
  // The wrapped text is a temporary file, so the record must ask for its deletion after sending.
  EXPECT_EQ(v.file.flags & (QF_DELETE | QF_PLAIN_TEXT | QF_FORWARDED), QF_DELETE | QF_PLAIN_TEXT | QF_FORWARDED);
  std::string wrapped = kovtest::read_file(v.file.path);
  EXPECT_EQ(wrapped.rfind("From: Kovaline <bob@example.org>\nTo: back@a.net\nSubject: ", 0), 0u) << wrapped;
  EXPECT_NE(wrapped.find("\nX-Mailer: Kovaline 2.24\n"), std::string::npos);
  EXPECT_NE(wrapped.find("\nAuto-Submitted: auto-replied\n"), std::string::npos);
  // The original is carried unchanged, long line included.
  size_t at = wrapped.find("Content-Type: message/rfc822\n\n");
  ASSERT_NE(at, std::string::npos);
  // 30 is the length of the searched text: 28 characters and two line feeds. inner thus starts at
  // the first byte of the original.
  std::string inner = wrapped.substr(at + 30);
  size_t end = inner.find("--=_");
  ASSERT_NE(end, std::string::npos);
  // The extra line feed belongs to the boundary that follows, not to the carried mail.
  EXPECT_EQ(inner.substr(0, end), original + "\n");

  // What a mail reader makes of it.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  std::string script = env.dir.file("check.py");
  kovtest::write_file(script,
                      "import email, sys\n"
                      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                      "assert m.is_multipart(), 'not multipart'\n"
                      "parts = m.get_payload()\n"
                      "assert [p.get_content_type() for p in parts] == ['text/plain', 'message/rfc822'], parts\n"
                      "inner = parts[1].get_payload(0)\n"
                      "orig = email.message_from_binary_file(open(sys.argv[2], 'rb'))\n"
                      "assert inner['Subject'] == orig['Subject']\n"
                      "assert inner.get_payload() == orig.get_payload(), (inner.get_payload(), orig.get_payload())\n");
  std::string orig_path = env.dir.file("orig.txt");
  kovtest::write_file(orig_path, original);
  // The time limit keeps a hanging interpreter from blocking the test run; a failed assert in the
  // script gives a non-zero status.
  std::string cmd = "timeout 30 python3 " + script + " " + v.file.path + " " + orig_path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(MdispForward, UserPartFromToWhenTheAccountHasNoUser) {
  DispEnv env;
  env.ctx.account->mail_user[0] = '\0';
  env.add_rule(2);
  EXPECT_EQ(env.run("From: ann@a.net\nTo: Carl <carl@example.org>\n\nx\n"), 1);
  std::vector<std::string> tqs = tq_files(env.dir.path);
  ASSERT_EQ(tqs.size(), 1u);
  // With no user configured, the part before the @ in To: is taken: carl, from the address and not
  // from the display name Carl.
  EXPECT_EQ(read_queue(tqs[0]).mail.user, "carl");
}

TEST(MdispForward, UucpAccountStartsWithTheEnvelopeLine) {
  DispEnv env;
  env.ctx.account->type = MAT_UUCP;
  std::strcpy(env.ctx.account->uucp_system, "hub");
  env.add_rule(2);
  EXPECT_EQ(env.run(kPlain), 1);
  std::vector<std::string> tqs = tq_files(env.dir.path);
  ASSERT_EQ(tqs.size(), 1u);
  std::string wrapped = kovtest::read_file(read_queue(tqs[0]).file.path);
  // The envelope line has to be the very first line, ahead of the headers. It uses the account's
  // address and its uucp_system, here hub.
  EXPECT_EQ(wrapped.rfind("From bob@example.org remote hub\nFrom: Kovaline <bob@example.org>\n", 0), 0u);
}

// Answering such mail could start a loop between two machines or pass an option to a mail program.
// The mail is still dropped with answer 1, but nothing is queued and message 579 says so.
TEST(MdispForward, UnusableOrAutomaticSendersGetNoAnswer) {
  struct Case {
    const char* what;
    std::string mail;
  } cases[] = {
      {"no sender", "To: bob@example.org\nSubject: x\nX: ann\n\n"},
      {"an option as address", "From: -oQ/tmp/x@a.net ann\n\n"},
      {"mailer daemon", "From: MAILER-DAEMON@a.net\nX: ann\n\n"},
      {"bulk mail", "From: ann@a.net\nPrecedence: bulk\n\n"},
      {"list mail", "From: ann@a.net\nPrecedence: list\n\n"},
      {"auto-submitted", "From: ann@a.net\nAuto-Submitted: auto-replied\n\n"},
      {"null return path", "From: ann@a.net\nReturn-Path: <>\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DispEnv env;
    // Matches every mail: the condition looks for any From: or X: value.
    env.item_rule.flags = uint8_t(3 | (2u << HDR_TEST_SHIFT));
    std::strcpy(env.item_rule.text, "x:");
    env.item.flags = uint8_t((1u << HDR_COUNT_SHIFT) | 2);
    HdrRule rules[2] = {};
    // The chain bit ties this rule to the next one, and the count of 2 below makes both part of
    // the item. The pattern stays empty here, so the text of the header does not matter.
    rules[0].flags = uint8_t(HDR_FROM | (2u << HDR_TEST_SHIFT) | (1u << HDR_CHAIN_SHIFT));
    rules[1].flags = uint8_t(HDR_KIND_NAMED | (2u << HDR_TEST_SHIFT));
    std::strcpy(rules[1].text, "x:");
    // Offset 3 lies just past "x:" and its terminating zero, so header name and pattern share one
    // buffer; the pattern is empty.
    rules[1].pattern_offset = 3;
    env.item.flags = uint8_t((2u << HDR_COUNT_SHIFT) | 2);
    env.item.rules = rules;
    env.ctx.account->items = &env.item;
    env.ctx.account->item_count = 1;
    EXPECT_EQ(env.run(c.mail), 1);
    EXPECT_TRUE(tq_files(env.dir.path).empty());
    EXPECT_TRUE(logged(env.log_text(), 579));
  }
}

TEST(MdispForward, LocalFailureKeepsTheMail) {
  DispEnv env;
  // This directory is never created, so the wrapped text cannot be written. The mail must then
  // stay, as no forwarded copy exists.
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", env.dir.file("missing").c_str());
  env.add_rule(2);
  EXPECT_EQ(env.run(kPlain), 0);
  EXPECT_TRUE(tq_files(env.dir.path).empty());
}

TEST(MdispForward, NetmailCarriedMailLeavesTheMessageHeaderAndKludges) {
  DispEnv env;
  env.ctx.account->type = MAT_NETMAIL;
  env.add_rule(2);
  // Stands for the binary message header of 190 bytes before the text. None of it may appear in
  // the forwarded mail.
  std::string mail(190, '\0');
  mail += "From: ann@a.net\nTo: bob@example.org\n\n\x01MSGID: 1 2\rtext line\r";
  EXPECT_EQ(env.run(mail), 1);
  std::vector<std::string> tqs = tq_files(env.dir.path);
  ASSERT_EQ(tqs.size(), 1u);
  std::string wrapped = kovtest::read_file(read_queue(tqs[0]).file.path);
  // The line starting with byte 1 is gone, and the carriage return that ended the text line has
  // become a line feed.
  EXPECT_NE(wrapped.find("message/rfc822\n\nFrom: ann@a.net\nTo: bob@example.org\n\ntext line\n\n--=_"),
            std::string::npos)
      << wrapped;
}

TEST(MdispForward, HeaderOnlyCopiesTenMoreLines) {
  DispEnv env;
  g_mbox_forward_header_only = true;
  env.add_rule(2);
  std::string body;
  for (int i = 1; i <= 20; ++i) body += "b" + std::to_string(i) + "\n";
  EXPECT_EQ(env.run("From: ann@a.net\n\n" + body), 1);
  // DispEnv does not restore this global, so it is reset right after the run, before an ASSERT can
  // leave the test and affect later ones.
  g_mbox_forward_header_only = false;
  std::vector<std::string> tqs = tq_files(env.dir.path);
  ASSERT_EQ(tqs.size(), 1u);
  std::string wrapped = kovtest::read_file(read_queue(tqs[0]).file.path);
  // Of the 20 body lines, b10 must be directly followed by the boundary, so exactly ten are
  // carried.
  EXPECT_NE(wrapped.find("\nb10\n\n--=_"), std::string::npos) << wrapped;
  EXPECT_EQ(wrapped.find("b11"), std::string::npos);
}

// Stricter than the standard on purpose in places: a quoted local part and a leading hyphen are
// refused although mail syntax allows them. A trailing line feed is refused too, since it would
// break a header line.
TEST(MdispPieces, Rfc5321Mailboxes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"ann@a.net", true},
      {"a.b+c_d@sub.example-host.org", true},
      {"x@[192.0.2.1]", true},
      {"x@[IPv6:2001:db8::1]", true},
      {"", false},
      {"ann", false},
      {"@a.net", false},
      {"ann@", false},
      {"-oQ@a.net", false},  // legal, but an option on a command line
      {"a b@a.net", false},
      {"a..b@a.net", false},
      {".a@a.net", false},
      {"a.@a.net", false},
      {"\"a\"@a.net", false},
      {"a@b@c.net", false},
      {"a@-a.net", false},
      {"a@a-.net", false},
      {"a@a..net", false},
      {"a@a.net\n", false},
      {"a;rm@a.net", false},
      {"a@a.net;x", false},
      {"a@a.net>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mbox_address_ok(c.text), c.ok) << c.text;
  // The part before the @ may have 64 characters and no more; a domain label ends at 63, so the 64
  // letters b in the last check are one too many.
  EXPECT_TRUE(mbox_address_ok((std::string(64, 'a') + "@a.net").c_str()));
  EXPECT_FALSE(mbox_address_ok((std::string(65, 'a') + "@a.net").c_str()));
  EXPECT_FALSE(mbox_address_ok(("a@" + std::string(64, 'b') + ".net").c_str()));
}
