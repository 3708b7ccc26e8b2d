/*
 * Runs small mail texts through mdec_classify and checks which dialects, marks, sender node,
 * matching rule and header copies come back in the MailClass. The usual path is a ClassEnv, whose
 * run() writes the text to a scratch file, opens it, classifies it and closes it; the test then
 * reads the class and hands it to release(). Settings travel through the global g_cfg, so they
 * must be set after the ClassEnv is built and before run(). The last two tests skip files and call
 * the smaller mdec_ functions directly.
 */
#include "mailxport/mclass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "fido/msg.h"
#include "mailxport/hdr.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

// One condition matching a substring of the From: value.
HdrRule from_rule(const char* text) {
  // Starts from zero so that bits not named below, the kind among them, stay 0. A text too long
  // for r.text is cut but still terminated.
  HdrRule r{};
  r.flags = uint8_t(1u << HDR_TEST_SHIFT);  // kind 0 From, substring, "and"
  std::snprintf(r.text, sizeof r.text, "%s", text);
  return r;
}

// Resets g_cfg both on entry and on exit, so a setting such as fix_enabled made in one test or
// table row can't reach the next. The account holds its own user and domain, but run() passes the
// address to match separately, which lets a test leave it out.
struct ClassEnv {
  ScratchDir dir{"kovmc"};
  MailAccount account{};
  std::string path;
  ClassEnv() {
    g_cfg = GeneralConfig{};
    std::strcpy(account.mail_user, "bob");
    std::strcpy(account.mail_domain, "Example.ORG");
    path = dir.file("mail.txt");
  }
  ~ClassEnv() { g_cfg = GeneralConfig{}; }

  // Classifies `text` and keeps the class for inspection.
  MailClass run(const std::string& text, const char* addr = "bob@example.org") {
    // The same path is overwritten on each call, so an environment holds one mail at a time.
    kovtest::write_file(path, text);
    MailClass c{};
    FileHandle* f = fio_open(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    // A function that returns a value can't use ASSERT_, so a failed open is recorded above and
    // the zeroed class goes back to the caller.
    if (f == nullptr) return c;
    mdec_classify(f, &c, &account, addr);
    fio_close(f);
    return c;
  }
};

// The header list is freed separately from the rest of the class, and its pointer is cleared
// before mdec_class_free sees the class. Call this after the last look at the strings or list
// nodes.
void release(MailClass* c) {
  hdr_list_free(c->headers);
  c->headers = nullptr;
  mdec_class_free(c);
}

// Gives the first node of that name, or null. The comparison is exact, so callers pass the name as
// the list stores it: lower case with the colon, as in "subject:".
const HdrNode* find(const HdrNode* list, const char* name) {
  for (; list != nullptr; list = list->next)
    if (std::strcmp(list->name, name) == 0) return list;
  return nullptr;
}

// Lets a table row expect a missing string as "(null)" and keeps a null pointer out of the
// std::string constructor, where it would be undefined behaviour.
std::string str(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

// Neighbouring rows differ in one detail to pin a limit. With the subject "Transport", a Trans-
// line as third body line gives MC_DIAL_TRANSX, while the same line after seven others gives 0.
// Dialects and marks are compared as whole values, so an extra bit fails a row too.
TEST(MclassTable, HeaderBlocksGiveTheirClass) {
  struct Case {
    const char* what;
    std::string mail;
    bool fix_enabled;
    uint8_t dialects;
    uint8_t marks;
    const char* reply_to;
  } cases[] = {
      {"plain mail to the account", "From: Ann <ann@a.net>\nTo: Bob <BOB@example.org>\n\nhello\n", false, 0,
       MC_MARK_ADDRESSED, "ann@a.net"},
      {"cc to the account counts", "From: ann@a.net\nTo: x@y.z\nCc: bob@example.org, z@q.r\n\n", false, 0,
       MC_MARK_ADDRESSED, "ann@a.net"},
      {"a longer address is not the account", "From: ann@a.net\nTo: jimbob@example.org\n\n", false, 0, 0,
       "ann@a.net"},
      {"the account inside a longer domain is not the account", "From: ann@a.net\nTo: bob@example.org.evil\n\n",
       false, 0, 0, "ann@a.net"},
      {"FREQ with trailing blanks", "From: a@b.c\nSubject: FREQ   \n\n", false, MC_DIAL_FREQ, 0, "a@b.c"},
      {"freq please is no file request", "From: a@b.c\nSubject: freq please\n\n", false, 0, 0, "a@b.c"},
      {"TransX needs a Trans- body line", "From: a@b.c\nSubject: Transport\n\nx\ny\nTrans-Id: 1\n", false,
       MC_DIAL_TRANSX, 0, "a@b.c"},
      {"Transport alone is not TransX", "From: a@b.c\nSubject: Transport\n\nsome text\n", false, 0, 0, "a@b.c"},
      {"Receipt subject with Trans- line", "From: a@b.c\nSubject: Receipt\n\nTrans-Receipt: x\n", false,
       MC_DIAL_TRANSX, 0, "a@b.c"},
      {"Trans- line on the eighth body line is not read",
       "From: a@b.c\nSubject: Transport\n\n1\n2\n3\n4\n5\n6\n7\nTrans-Id: 1\n", false, 0, 0, "a@b.c"},
      {"Trans- line without TransX subject", "From: a@b.c\nSubject: hi\n\nTrans-Id: 1\n", false, 0, 0, "a@b.c"},
      {"SEAT subject", "From: a@b.c\nSubject: Ftn Mail Transport 17\n\n", false, MC_DIAL_SEAT, 0, "a@b.c"},
      {"SEAT body line", "From: a@b.c\nSubject: file\n\nFtn-File-ID: 1\n", false, MC_DIAL_SEAT, 0, "a@b.c"},
      {"Fido2Int mailer", "From: a@b.c\nX-Mailer: FidoNet 2 Internet v1\n\n", false, MC_DIAL_FIDO2INT, 0, "a@b.c"},
      {"own product", "From: a@b.c\nX-Mailer: Kovaline 2.24\n\n", false, MC_DIAL_OWN, 0, "a@b.c"},
      {"own product through a gateway is not own", "From: a@b.c\nX-Mailer: Kovaline 2.24 Gateway\n\n", false, 0, 0,
       "a@b.c"},
      {"FIDS header", "From: a@b.c\nX-FIDS-Id: 12\n\n", false, MC_DIAL_FIDS, 0, "a@b.c"},
      {"ALLFIX id line", "From: a@b.c\n\nALLFIX_MSG_ID: 1a2B-0003\n", false, MC_DIAL_ALLFIX, 0, "a@b.c"},
      {"ALLFIX line without an id", "From: a@b.c\n\nALLFIX_MSG_ID: hello\n", false, 0, 0, "a@b.c"},
      {"robot subject", "From: a@b.c\nSubject: KovFix pass\n\n", true, 0, MC_MARK_FIX, "a@b.c"},
      {"robot subject alone", "From: a@b.c\nSubject: kovfix\n\n", true, 0, MC_MARK_FIX, "a@b.c"},
      {"robot word must end", "From: a@b.c\nSubject: kovfixer\n\n", true, 0, 0, "a@b.c"},
      {"robot off", "From: a@b.c\nSubject: KovFix pass\n\n", false, 0, 0, "a@b.c"},
      {"Reply-To wins over From", "From: a@b.c\nReply-To: Ann <r@b.c>\n\n", false, 0, 0, "r@b.c"},
      {"ReplyAddr when no Reply-To", "From: a@b.c\nReplyAddr: q@b.c\n\n", false, 0, 0, "q@b.c"},
      {"no header at all", "", false, 0, 0, "(null)"},
      {"a header without the empty line", "From: a@b.c", false, 0, 0, "a@b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before fix_enabled is set, because its constructor resets g_cfg.
    ClassEnv env;
    g_cfg.fix_enabled = c.fix_enabled;
    MailClass m = env.run(c.mail);
    EXPECT_EQ(m.dialects, c.dialects);
    EXPECT_EQ(m.marks, c.marks);
    EXPECT_EQ(str(m.reply_to), c.reply_to);
    // This test sets up no node table, so no row can have a sender node.
    EXPECT_EQ(m.node, nullptr);
    release(&m);
  }
}

TEST(MclassTable, CopiesKeepTheirCaseAndTheListIsLowerCased) {
  ClassEnv env;
  MailClass m = env.run("From: Ann <Ann@A.net>\nTo: Bob <Bob@Example.org>\nSubject: Hello World\n"
                        "Date: Mon, 1 Jan 2024 10:00:00 +0000\n\nbody\n");
  EXPECT_EQ(str(m.from), "Ann <Ann@A.net>");
  EXPECT_EQ(str(m.to), "Bob <Bob@Example.org>");
  EXPECT_EQ(str(m.subject), "Hello World");
  EXPECT_EQ(str(m.date), "Mon, 1 Jan 2024 10:00:00 +0000");
  // With no Reply-To: the address is taken out of From:, without the display name and with its
  // case kept.
  EXPECT_EQ(str(m.reply_to), "Ann@A.net");
  const HdrNode* s = find(m.headers, "subject:");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->value, "hello world");
  release(&m);
}

// The To: line names the account's own user and domain, yet no mark is set: the match depends on
// the address passed in, not on the account's fields.
TEST(MclassTable, NoAccountAddressMarksNothing) {
  ClassEnv env;
  MailClass m = env.run("From: a@b.c\nTo: bob@example.org\n\n", nullptr);
  EXPECT_EQ(m.marks, 0);
  release(&m);
}

TEST(MclassTable, LeavesTheFileAfterTheBodyLinesRead) {
  // Opens the file itself instead of using run(), which would close it before the read position
  // could be checked.
  ClassEnv env;
  kovtest::write_file(env.path, "From: a@b.c\n\n1\n2\n3\n4\n5\n6\n7\n8\n");
  FileHandle* f = fio_open(env.path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  MailClass m{};
  mdec_classify(f, &m, &env.account, nullptr);
  char line[16];
  // Classifying consumes the headers, the empty line and seven body lines, so the next read must
  // give the eighth.
  ASSERT_NE(fio_gets(line, f), nullptr);
  EXPECT_STREQ(line, "8\n");
  fio_close(f);
  release(&m);
}

TEST(MclassTable, OverlongBodyLineCountsOnceAndHidesNoLineStart) {
  ClassEnv env;
  // The long line's tail starts with "Trans-" only inside the line.
  std::string mail = "From: a@b.c\nSubject: Transport\n\n" + std::string(511, 'x') + "Trans-Id: 1\n";
  MailClass m = env.run(mail);
  // The subject is one that would qualify, so the bit stays clear only if the rest of the long
  // line isn't taken for a new line. Other dialect bits are not checked here.
  EXPECT_EQ(m.dialects & MC_DIAL_TRANSX, 0);
  release(&m);
}

// The text after the binary header has only a From: line. To: and Subject: must therefore come
// from the header, while the sender exists in both places and the text has to win.
TEST(MclassNetmail, MissingHeadersComeFromTheMessageHeader) {
  ClassEnv env;
  env.account.type = MAT_NETMAIL;
  MsgHeader h{};
  std::strcpy(h.from, "Ann Sender");
  std::strcpy(h.to, "bob@example.org");
  std::strcpy(h.subject, "netmail subject");
  uint8_t raw[MSG_HEADER_SIZE];
  msg_header_encode(h, raw);
  // The length is given explicitly because the encoded header can contain zero bytes, at which a
  // plain C string constructor would stop.
  std::string mail(reinterpret_cast<char*>(raw), MSG_HEADER_SIZE);
  mail += "From: ann@a.net\n\nbody\r";
  MailClass m = env.run(mail);
  EXPECT_EQ(m.dialects, MC_DIAL_NETMAIL);
  const HdrNode* to = find(m.headers, "to:");
  ASSERT_NE(to, nullptr);
  EXPECT_STREQ(to->value, "bob@example.org");
  const HdrNode* subj = find(m.headers, "subject:");
  ASSERT_NE(subj, nullptr);
  EXPECT_STREQ(subj->value, "netmail subject");
  // The mail's own From: stays the only one.
  int froms = 0;
  // Adds 1 for each name equal to "from:", so a second one added from the message header would
  // give 2.
  for (const HdrNode* n = m.headers; n != nullptr; n = n->next) froms += std::strcmp(n->name, "from:") == 0;
  EXPECT_EQ(froms, 1);
  EXPECT_EQ(str(m.reply_to), "ann@a.net");
  release(&m);
}

// Five bytes can't hold a message header. The netmail dialect is still reported, so it follows
// from the account type and not from a header that was read.
TEST(MclassNetmail, ShortFileIsNoCrash) {
  ClassEnv env;
  env.account.type = MAT_PACKET;
  MailClass m = env.run("short");
  EXPECT_EQ(m.dialects, MC_DIAL_NETMAIL);
  release(&m);
}

TEST(MclassGateway, EnvelopeFromTheFilterHeader) {
  struct Case {
    const char* what;
    const char* text_b;  // null: the whole value
    const char* mail;
    const char* envelope;
    uint8_t marks;
  } cases[] = {
      {"whole value, the account", nullptr, "X-Envelope-To: BOB@example.org\nFrom: a@b.c\n\n", "bob@example.org",
       MC_MARK_ADDRESSED},
      {"whole value, another address", nullptr, "X-Envelope-To: ann@example.org\n\n", "ann@example.org", 0},
      {"from text_b on", "for ", "X-Envelope-To: by mx for bob@example.org\n\n", "for bob@example.org",
       MC_MARK_ADDRESSED},
      {"text_b missing: no envelope", "for ", "X-Envelope-To: bob@example.org\n\n", "(null)", 0},
      {"of two filter headers the one nearest the body gives it", nullptr,
       "X-Envelope-To: ann@example.org\nX-Envelope-To: bob@example.org\n\n", "bob@example.org", MC_MARK_ADDRESSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassEnv env;
    env.account.type = MAT_POP3 | MA_TYPE_GATEWAY;
    // Written without the colon that names in the header list carry. Both buffers live until the
    // end of the row, longer than the account needs them.
    char filter[] = "x-envelope-to";
    char tb[16] = "";
    env.account.text_a = filter;
    if (c.text_b != nullptr) {
      std::snprintf(tb, sizeof tb, "%s", c.text_b);
      env.account.text_b = tb;
      // The flag is set together with the pointer; rows without text_b leave both unset and get
      // the whole value.
      env.account.flags2 = MA_FLAGS2_TEXT_B;
    }
    MailClass m = env.run(c.mail);
    EXPECT_EQ(str(m.envelope), c.envelope);
    EXPECT_EQ(m.marks, c.marks);
    release(&m);
  }
}

TEST(MclassRules, AccountRulesAndSenderNodes) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, const char*>> items;  // action, From: substring
    std::vector<const char*> nodes;                      // From: substring of each node's rule
    uint8_t marks;
    int rule_index;
    int node;  // index into the table, -1 none
  } cases[] = {
      {"action 0", {{0, "ann"}}, {"ann"}, MC_MARK_DELETE, 0, -1},
      {"action 1", {{1, "ann"}}, {"ann"}, MC_MARK_KEEP, 0, -1},
      {"action 2 skips the node search", {{2, "ann"}}, {"ann"}, MC_MARK_FORWARD, 0, -1},
      {"the last item is tried first", {{0, "ann"}, {1, "a.net"}}, {}, MC_MARK_KEEP, 1, -1},
      {"an item that does not match", {{0, "zed"}}, {"ann"}, 0, 0, 0},
      {"two matching nodes: the first is the sender", {}, {"nobody", "ann", "a.net"}, 0, 0, 1},
      {"no node matches", {}, {"zed"}, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassEnv env;
    TestNodeTable table(8);
    std::vector<HdrRule> item_rules;
    // Reserving keeps the elements in place: items[i].rules points into this vector, and a
    // reallocation during push_back would leave it dangling. node_rules needs the same.
    item_rules.reserve(c.items.size());
    std::vector<HdrRuleSet> items(c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      item_rules.push_back(from_rule(c.items[i].second));
      // One byte carries both the number of rules, here 1, shifted up, and the action in the low
      // bits.
      items[i].flags = uint8_t((1u << HDR_COUNT_SHIFT) | c.items[i].first);
      items[i].rules = &item_rules[i];
    }
    env.account.items = items.empty() ? nullptr : items.data();
    env.account.item_count = uint8_t(items.size());
    std::vector<MailFetchLink> links(c.nodes.size());
    std::vector<HdrRule> node_rules;
    node_rules.reserve(c.nodes.size());
    // A node whose fetch link is no e-mail link is never the sender.
    NodeRecord* other = table.add("2:5020/9", LINK_FTP, 9);
    other->link_kinds |= uint8_t(LINK_DIR << NODE_LINK_FETCH_SHIFT);
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      NodeRecord* n = table.add(("2:5020/" + std::to_string(i + 1)).c_str(), LINK_MAIL, uint32_t(i + 1));
      n->link_kinds |= uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT);
      node_rules.push_back(from_rule(c.nodes[i]));
      links[i].rule_count = 1;
      links[i].rules = &node_rules[i];
      n->fetch_link = &links[i];
    }
    MailClass m = env.run("From: Ann <ann@a.net>\nSubject: x\n\n");
    EXPECT_EQ(m.marks, c.marks);
    // In the row with two matching items, index 1 with action 1 is expected and not index 0, since
    // the search runs from the last item. Rows where no item applies expect a null rule, and their
    // index isn't checked.
    if (!c.items.empty() && c.marks != 0) {
      EXPECT_EQ(m.rule, &items[size_t(c.rule_index)]);
      EXPECT_EQ(m.rule_index, c.rule_index);
    } else {
      EXPECT_EQ(m.rule, nullptr);
    }
    // Slot 0 holds the FTP node added first, so node i of the row sits in slot i + 1. For the row
    // with two matching nodes, index 1 means slot 2, the address 2:5020/2.
    EXPECT_EQ(m.node, c.node < 0 ? nullptr : &table.table[c.node + 1]);
    // The links and their rules belong to this scope and are destroyed before the table, which was
    // declared earlier. Clearing the pointers keeps the table from holding dead ones when its
    // destructor runs.
    for (unsigned i = 0; i < table.count; ++i) table.table[i].fetch_link = nullptr;
    release(&m);
  }
}

// The rule's text doesn't occur in "kovfix list", so the node can be found only because the
// subject was recognised as a robot request. That needs fix_enabled, set after the environment has
// reset g_cfg.
TEST(MclassRules, RobotMarkSatisfiesASubjectRule) {
  ClassEnv env;
  TestNodeTable table(2);
  g_cfg.fix_enabled = true;
  NodeRecord* n = table.add("2:5020/1", LINK_MAIL, 1);
  n->link_kinds |= uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT);
  HdrRule r{};
  r.flags = uint8_t(HDR_SUBJECT | (1u << HDR_TEST_SHIFT));
  std::strcpy(r.text, "no such subject");
  MailFetchLink link{};
  link.rule_count = 1;
  link.rules = &r;
  n->fetch_link = &link;
  MailClass m = env.run("From: a@b.c\nSubject: kovfix list\n\n");
  EXPECT_EQ(m.node, n);
  // link is a local that dies before the table, so the node must let go of it first.
  n->fetch_link = nullptr;
  release(&m);
}

// Case is ignored for the two subject checks but not for ALLFIX lines. After the subject word only
// the end, a blank or a tab is accepted, so "kovfix:" fails.
TEST(MclassPieces, SubjectsAndAllfixLines) {
  EXPECT_TRUE(mdec_is_freq_subject("freq"));
  EXPECT_TRUE(mdec_is_freq_subject("FReQ \t "));
  EXPECT_FALSE(mdec_is_freq_subject("freq please"));
  EXPECT_FALSE(mdec_is_freq_subject(" freq"));
  EXPECT_FALSE(mdec_is_freq_subject(""));
  EXPECT_TRUE(mdec_is_fix_subject("KOVFIX"));
  EXPECT_TRUE(mdec_is_fix_subject("kovfix\thelp"));
  EXPECT_FALSE(mdec_is_fix_subject("kovfix:"));
  // The tag has 11 characters and four blanks follow, which puts the id at the 16th.
  // ALLFIX_MSG_ID: has 14 and needs just one blank.
  EXPECT_TRUE(mdec_is_allfix_line("ALLFIX_ACK:    ab-cd"));
  EXPECT_TRUE(mdec_is_allfix_line("ALLFIX_ERR:    0-0 trailing"));
  EXPECT_FALSE(mdec_is_allfix_line("ALLFIX_ACK: ab-cd"));  // the id starts at the 16th character
  // The id needs characters on both sides of the hyphen; this line lacks the right part and the
  // next one the left.
  EXPECT_FALSE(mdec_is_allfix_line("ALLFIX_MSG_ID: ab-"));
  EXPECT_FALSE(mdec_is_allfix_line("ALLFIX_MSG_ID: -12"));
  // Only 14 characters long, so the line ends before the place where the id would start.
  EXPECT_FALSE(mdec_is_allfix_line("ALLFIX_MSG_ID:"));
  EXPECT_FALSE(mdec_is_allfix_line("allfix_msg_id: 12-34"));
}

TEST(MclassAccountBit, OwnBitOrTheAnsweringNeighbour) {
  // No ClassEnv is used here, so the test saves and restores g_cfg itself. Without that,
  // g_cfg.accounts would go on pointing at the local array after the test. The checks are EXPECT_,
  // which don't return early and skip the restore.
  GeneralConfig saved = g_cfg;
  MailAccount acc[5]{};
  const char* users[5] = {"bob", "Bob", "bob", "ann", "ann"};
  for (int i = 0; i < 5; ++i) {
    std::strcpy(acc[i].mail_user, users[i]);
    std::strcpy(acc[i].mail_domain, "example.org");
  }
  // Accounts 0 to 2 share one address apart from case, and only account 1 has the type bit. All
  // three therefore answer with its position, 1 << 1 = 2.
  acc[1].type = MA_TYPE_OWN_ONLY;
  g_cfg.accounts = acc;
  g_cfg.account_count = 5;
  EXPECT_EQ(mdec_account_bit(&acc[0]), 1u << 1);
  EXPECT_EQ(mdec_account_bit(&acc[1]), 1u << 1);
  EXPECT_EQ(mdec_account_bit(&acc[2]), 1u << 1);
  // Account 4 has the same address but no type bit yet, so nobody answers for account 3. Once the
  // bit is set below, the result becomes 1 << 4 = 16.
  EXPECT_EQ(mdec_account_bit(&acc[3]), 0u);
  acc[4].type = MA_TYPE_OWN_ONLY;
  EXPECT_EQ(mdec_account_bit(&acc[3]), 1u << 4);
  // Not an element of g_cfg.accounts, so it has no position to turn into a bit and the result is
  // 0.
  MailAccount stray{};
  EXPECT_EQ(mdec_account_bit(&stray), 0u);
  g_cfg = saved;
}
