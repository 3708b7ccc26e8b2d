// The KovFix robot: each command on the node records it changes (and
// marks for writing back), its answers, the status and help netmails, the
// checks of new addresses, hosts and passwords, and the packet path: who
// may command, what stays of the request in the packet, that no password
// reaches the log.
#include "fido/fix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "tests/support/main_texts.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the CR and NUL bytes that the netmail and packet tests compare. A file that
// cannot be opened reads as "", so a missing file looks the same as an empty one; tests that must
// tell them apart look at folder() instead.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream closes on return, so the data is on disk before the code
// under test opens the path.
void write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Builds the style byte of a MailLink: encoding in bits 1 and 2, dialect from bit 3 up, base 85 in
// the top bit. The tables below use dialects 0 plain, 1 SEAT, 2 FIDS, 3 ALLFIX, 4 TransX and
// encodings 0 MIME, 1 UUE, 2 XXE, 3 TransX. Kov is encoding 3 with the top bit set: style(4, 3) is
// 0x26, style(0, 3, true) is 0x86.
constexpr uint8_t style(int dialect, int encoding, bool b85 = false) {
  return uint8_t((dialect << 3) | (encoding << 1) | (b85 ? 0x80 : 0));
}

// Gives each test a scratch directory, fresh configuration globals and one mail node, 2:5020/50. A
// test sends a command with run() or fix_command(), then looks at the record, at the change marks
// through slot(), at the log and at the netmail folder.
class Fix : public ::testing::Test {
 protected:
  ScratchDir scratch{"kovfix"};
  TestNodeTable nodes{4};
  // The node that run() commands and that slot() looks at by default. Tests point it at another
  // record to try other link kinds.
  NodeRecord* node = nullptr;
  // link and fetch belong to the node made by the latest mail_node() call, not to whatever node
  // points at.
  MailLink* link = nullptr;
  MailFetchLink* fetch = nullptr;
  std::string netmail, saved_dir;
  // g_cfg.akas points into this vector, so it has to live as long as the configuration is in use.
  std::vector<FtnAddr> own;
  std::unique_ptr<MainTexts> texts;

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    g_cfg = GeneralConfig{};
    // Table and index run in parallel: entry i of the index holds the slots of record i of the
    // table. slot() and TearDown() depend on this.
    g_cfg.nodes = nodes.table;
    g_node_index = nodes.index;
    // The trailing slash is needed, because the tests join this path and a file name without
    // adding one.
    netmail = scratch.file("netmail/");
    fs::create_directories(netmail);
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", netmail.c_str());
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", scratch.file("kov.log").c_str());
    g_cfg.log_mask = 0x7F;
    own = {addr_parse("2:5020/1")};
    g_cfg.akas = own.data();
    g_cfg.aka_count = 1;
    // The counter is a global and outlives a test, while the folder starts empty, so both are
    // started again together.
    g_netmail_highest = 0;
    saved_dir = g_cfg_dir;
    // From here on the robot looks for its files in the scratch directory. There is no kovfix.txt
    // there until a test writes one, which is how the missing help text is tried.
    g_cfg_dir = scratch.path;
    fs::copy_file(KOV_TEST_DAT, scratch.file("kov.dat"));
    texts = std::make_unique<MainTexts>();
    ASSERT_TRUE(texts->ok);
    node = mail_node("2:5020/50");
  }
  // Frees what the tests and the robot hung on the node records. Everything goes through
  // std::free, so a rule list or password that a command stores has to come from the malloc family
  // too.
  void TearDown() override {
    log_close();
    for (unsigned i = 0; i < nodes.count; ++i) {
      NodeRecord& n = nodes.table[i];
      // The kind is checked before the cast, since only the fetch link of a mail node is a
      // MailFetchLink with a rule list.
      if (cfg_node_fetch_kind(n) == LINK_MAIL && n.fetch_link != nullptr)
        std::free(static_cast<MailFetchLink*>(n.fetch_link)->rules);
      std::free(n.fetch_link);
      // A node without passwords has no secrets record at all. The strings go before the record
      // that holds their pointers, and either may be null.
      if (n.secrets != nullptr) {
        std::free(n.secrets->fix_password);
        std::free(n.secrets->session_password);
      }
      std::free(n.secrets);
      // The secrets slot points at the same record.
      nodes.index[i].slots[NODE_SLOT_SECRETS].data = nullptr;
    }
    g_cfg_dir = saved_dir;
    texts.reset();
    // The configuration still points at the own addresses and the node table, which die with the
    // fixture.
    g_cfg = GeneralConfig{};
    g_netmail_highest = 0;
  }

  NodeRecord* mail_node(const char* addr) {
    NodeRecord* n = nodes.add(addr, LINK_MAIL, nodes.count + 1);
    std::snprintf(n->name, NODE_NAME_SIZE, "Remote Sysop");
    link = static_cast<MailLink*>(n->send_link);
    std::snprintf(link->address, sizeof link->address, "old@example.org");
    // One byte holds both kinds: the sending kind in the low part, the fetching kind shifted above
    // it. Without the second part TearDown() would not see a mail fetch link and its rules would
    // not be freed.
    n->link_kinds = uint8_t(LINK_MAIL | (LINK_MAIL << NODE_LINK_FETCH_SHIFT));
    // Zeroed memory means an empty rule list: count 0 and a null pointer.
    fetch = static_cast<MailFetchLink*>(std::calloc(1, sizeof(MailFetchLink)));
    n->fetch_link = fetch;
    return n;
  }
  // A null argument means the node has no password of that kind, which differs from an empty one.
  // Call it once for a node: an earlier secrets record is overwritten, not freed. The index slot
  // is left alone.
  void passwords(NodeRecord* n, const char* fix, const char* session) {
    auto* s = static_cast<NodeSecrets*>(std::calloc(1, sizeof(NodeSecrets)));
    s->fix_password = fix != nullptr ? strdup(fix) : nullptr;
    s->session_password = session != nullptr ? strdup(session) : nullptr;
    n->secrets = s;
  }
  // Finds the index entry by the record's distance from the start of the table, so the pointer
  // must be into nodes.table. The result is the mark's bit, not 0 or 1, so compare it with zero.
  uint32_t slot(int s, NodeRecord* n = nullptr) const {
    int i = int((n != nullptr ? n : node) - nodes.table);
    return nodes.index[i].slots[s].flags & NODE_SLOT_CHANGED;
  }
  // Clears the slot marks of all nodes, but the record mark only of the current node. Tests call
  // it between two commands so that a mark seen afterwards comes from the second one.
  void clear_marks() {
    for (unsigned i = 0; i < nodes.count; ++i)
      for (NodeIndexSlot& s : nodes.index[i].slots) s.flags &= ~NODE_SLOT_CHANGED;
    node->state &= uint8_t(~NODE_CHANGED);
  }
  // The command's answers, as written to the reply netmail.
  std::string run(const char* line) {
    // The same file serves every call and is started empty by the open, so an expected "" means
    // that this very command wrote nothing.
    std::string path = scratch.file("reply.txt");
    FileHandle* h = fio_open(path.c_str(), "wcb");
    fix_command(line, node, h);
    fio_close(h);
    return read_all(path);
  }
  // The log is closed first so that its lines are in the file. Logging goes on afterwards:
  // WhatIsIgnored reads the log, sends another command and finds that one too.
  std::string log() {
    log_close();
    return read_all(scratch.file("kov.log"));
  }
  // The set sorts the names, and tests take the last one as the newest netmail.
  std::set<std::string> folder() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(netmail)) out.insert(e.path().filename().string());
    return out;
  }
};

// The pause bit is in the node record itself, so the change shows in the record's state and not in
// a slot mark. Pausing is silent even when it works; resuming answers, but only if the node was
// paused.
TEST_F(Fix, PauseAndResume) {
  EXPECT_EQ(run("%PAUSE"), "");
  EXPECT_TRUE(node->flags & NODE_PAUSED);
  EXPECT_TRUE(node->state & NODE_CHANGED);
  clear_marks();
  EXPECT_EQ(run("%pause"), "") << "a second pause changes nothing";
  EXPECT_FALSE(node->state & NODE_CHANGED);
  EXPECT_EQ(run("%resume"), "%RESUME: your traffic is sent again.\r");
  EXPECT_FALSE(node->flags & NODE_PAUSED);
  EXPECT_TRUE(node->state & NODE_CHANGED);
  clear_marks();
  EXPECT_EQ(run("%RESUME"), "") << "not paused: no answer";
  EXPECT_FALSE(node->state & NODE_CHANGED);
}

TEST_F(Fix, EmailAddressAndItsRule) {
  // Addresses are compared without regard to case. An equal one is neither answered nor marked for
  // writing back.
  EXPECT_EQ(run("%email OLD@example.org"), "") << "the same address in other case";
  EXPECT_EQ(slot(NODE_SLOT_SEND), 0u);
  // Two rules, the second with chain value 2 as the end of the list. The robot has to relink this
  // rule when it appends its own.
  fetch->rule_count = 2;
  fetch->rules = static_cast<HdrRule*>(std::calloc(2, sizeof(HdrRule)));
  fetch->rules[1].flags = uint8_t(2u << HDR_CHAIN_SHIFT);
  // The extra spaces after the command name are not part of the address.
  EXPECT_EQ(run("%EMAIL   new@example.net"), "%EMAIL: mail now goes to new@example.net.\r");
  EXPECT_STREQ(link->address, "new@example.net");
  EXPECT_TRUE(slot(NODE_SLOT_SEND));
  // Two marks are needed, because one command changes two records: the address is in the sending
  // link and the new rule in the fetching link.
  EXPECT_TRUE(slot(NODE_SLOT_FETCH));
  ASSERT_EQ(fetch->rule_count, 3);
  EXPECT_EQ((fetch->rules[1].flags >> HDR_CHAIN_SHIFT) & 3, 1) << "B is or-ed with the new rule";
  // The appended rule is now the last one, so it carries the chain value 2 that the rule before it
  // gave up for 1. Its text is the new address.
  const HdrRule& r = fetch->rules[2];
  EXPECT_EQ(r.flags & HDR_KIND_MASK, 0);
  EXPECT_EQ(r.flags & HDR_NEGATE, 0);
  EXPECT_EQ((r.flags >> HDR_TEST_SHIFT) & 3, 1);
  EXPECT_EQ((r.flags >> HDR_CHAIN_SHIFT) & 3, 2);
  EXPECT_STREQ(r.text, "new@example.net");
  EXPECT_NE(log().find("changed its e-mail address to new@example.net"), std::string::npos) << log();
  // With 250 rules the address still changes, but no rule is added.
  fetch->rules = static_cast<HdrRule*>(std::realloc(fetch->rules, 250 * sizeof(HdrRule)));
  // The array has exactly 250 entries, so a 251st rule would be written past its end. The command
  // must still change the address and answer.
  fetch->rule_count = 250;
  EXPECT_NE(run("%email third@example.net"), "");
  EXPECT_STREQ(link->address, "third@example.net");
  EXPECT_EQ(fetch->rule_count, 250);
}

TEST_F(Fix, EmailMustBeAnAddress) {
  // Each line breaks the address in one way: no @, two of them, angle brackets, an empty side, a
  // bad character in the host, a space, a line break. The space case shows that the whole rest of
  // the line is the argument, not just its first word.
  for (const char* bad : {"%email nobody", "%email a@b@c", "%email <x@y.z>", "%email x@", "%email @y.z",
                          "%email x@bad_host", "%email x y@z.org", "%email x@z.org\nBcc: y@z"}) {
    std::string answer = run(bad);
    EXPECT_NE(answer.find("is not an e-mail address"), std::string::npos) << bad << ": " << answer;
    EXPECT_STREQ(link->address, "old@example.org") << bad;
  }
  // One look after the loop is enough, as no mark is cleared inside it: a single wrong acceptance
  // would still show here.
  EXPECT_EQ(slot(NODE_SLOT_SEND), 0u);
}

// A new header style may force a new encoding. SEAT keeps MIME but turns XXE into UUE: style(1,
// 2), 0x0C, becomes style(1, 1), 0x0A. FIDS and ALLFIX turn MIME into UUE, and TransX brings its
// own encoding. Plain headers turn the TransX encoding into UUE, but keep it when the top bit says
// it is Kov. An unknown style leaves the byte as it was.
TEST_F(Fix, Transport) {
  struct Case {
    uint8_t before;
    const char* subject;
    const char* line;
    uint8_t after;
    const char* answer;
    bool marked;
  } cases[] = {
      {style(0, 2), "Subj", "%transport SEAT", style(1, 1), "%TRANSPORT: headers now in the SEAT style.\r", true},
      {style(0, 0), "Subj", "%transport seat", style(1, 0), "%TRANSPORT: headers now in the SEAT style.\r", true},
      {style(1, 2), "Subj", "%transport SEAT", style(1, 1), "%TRANSPORT: headers now in the SEAT style.\r", true},
      {style(0, 0), "Subj", "%transport TransX", style(4, 3),
       "%TRANSPORT: headers now in the TransX style, encoding TransX.\r", true},
      {style(4, 3), "Subj", "%transport TRANSX", style(4, 3),
       "%TRANSPORT: headers now in the TransX style, encoding TransX.\r", true},
      {style(1, 0, true), "Subj", "%transport ALLFIX", style(3, 1), "%TRANSPORT: headers now in the ALLFIX style, encoding UUE.\r", true},
      {style(1, 0), "Subj", "%transport FIDS", style(2, 1), "%TRANSPORT: headers now in the FIDS style, encoding UUE.\r", true},
      {style(1, 3), "Subj", "%transport NONE", style(0, 1), "%TRANSPORT: plain headers now.\r", true},
      {style(1, 3, true), "Subj", "%transport none", style(0, 3, true), "%TRANSPORT: plain headers now.\r", true},
      {style(1, 0), "Subj", "%transport Morse", style(1, 0), "%TRANSPORT: Morse is not known; nothing was changed.\r", false},
  };
  for (const Case& c : cases) {
    link->style = c.before;
    // Set again for each case, because a change to TransX empties it.
    std::snprintf(link->subject, sizeof link->subject, "%s", c.subject);
    clear_marks();
    EXPECT_EQ(run(c.line), c.answer) << c.line;
    EXPECT_EQ(link->style, c.after) << c.line << " from " << int(c.before);
    // The expected mark is a column of its own and not a comparison of before and after: going
    // from TransX to TransX leaves the byte equal and is marked all the same.
    EXPECT_EQ(slot(NODE_SLOT_SEND) != 0, c.marked) << c.line << " from " << int(c.before);
    // Dialect 4 is TransX, which uses the subject field for its link password. An ordinary subject
    // must not stay there and be taken for one.
    if (((c.after >> 3) & 7) == 4) {
      EXPECT_STREQ(link->subject, "") << c.line;
    }
  }
}

// Which encodings a header style accepts. SEAT takes MIME and UUE but not XXE; FIDS and ALLFIX
// refuse MIME and XXE; the TransX encoding needs TransX headers and Kov needs plain ones. From
// style(0, 3) to Kov only the top bit changes, 0x06 to 0x86, and going from Kov to MIME has to
// clear that bit as well, giving 0.
TEST_F(Fix, Encoding) {
  struct Case {
    uint8_t before;
    const char* arg;
    uint8_t after;
    const char* answer;
  } cases[] = {
      {style(4, 3), "UUENCODE", style(4, 3), "UUE cannot be used with TransX headers; nothing was changed.\r"},
      {style(1, 0), "uuencode", style(1, 1), "encoding now UUE.\r"},
      {style(2, 1), "MIME", style(2, 1), "this encoding cannot be used with these headers; nothing was changed.\r"},
      {style(3, 1), "XXencode", style(3, 1), "this encoding cannot be used with these headers; nothing was changed.\r"},
      {style(1, 1), "Base64", style(1, 0), "encoding now MIME (base64).\r"},
      {style(1, 1), "XXencode", style(1, 1), "XXE cannot be used with SEAT headers; nothing was changed.\r"},
      {style(0, 1), "xxencode", style(0, 2), "encoding now XXE.\r"},
      {style(4, 1), "TransX", style(4, 3), "encoding now TransX.\r"},
      {style(1, 1), "TransX", style(1, 1), "the TransX encoding needs TransX headers; nothing was changed.\r"},
      {style(0, 1), "Kov", style(0, 3, true), "encoding now Kov (base 85).\r"},
      {style(0, 3), "Kov", style(0, 3, true), "encoding now Kov (base 85).\r"},
      {style(1, 1), "kov", style(1, 1), "the Kov encoding needs plain headers; nothing was changed.\r"},
      {style(0, 3, true), "MIME", style(0, 0), "encoding now MIME (base64).\r"},
      {style(1, 1), "yEnc", style(1, 1), ""},
  };
  for (const Case& c : cases) {
    link->style = c.before;
    clear_marks();
    std::string line = std::string("%ENCODING ") + c.arg;
    // The table leaves out the prefix that all these answers share.
    EXPECT_EQ(run(line.c_str()), std::string("%ENCODING: ") + c.answer) << line;
    EXPECT_EQ(link->style, c.after) << line;
    // Here the mark can be derived: each accepted case in the table changes the byte, and each
    // refused one leaves it alone.
    EXPECT_EQ(slot(NODE_SLOT_SEND) != 0, c.before != c.after) << line;
  }
}

TEST_F(Fix, Subject) {
  // Spaces before the subject are dropped, those inside it are kept.
  EXPECT_EQ(run("%subject   Two words"), "%SUBJECT: your mail subject is now Two words.\r");
  EXPECT_STREQ(link->subject, "Two words");
  EXPECT_TRUE(slot(NODE_SLOT_SEND));
  clear_marks();
  // Equal apart from case counts as unchanged, so there is no answer and no mark.
  EXPECT_EQ(run("%SUBJECT two WORDS"), "");
  EXPECT_EQ(slot(NODE_SLOT_SEND), 0u);
  // Nothing of it may start another header line.
  EXPECT_NE(run("%subject New\nBcc: x@y.z"), "");
  // The text is cut at the line break and the first part is used, whereas %EMAIL refuses such a
  // line as a whole.
  EXPECT_STREQ(link->subject, "New");
  // With TransX headers the command is ignored without an answer. Otherwise a subject change would
  // overwrite the link password.
  link->style = style(4, 3);
  link->subject[0] = '\0';
  EXPECT_EQ(run("%subject linkpassword"), "") << "TransX keeps its link password there";
  EXPECT_STREQ(link->subject, "");
}

TEST_F(Fix, SiteOfFtpAndBinkpLinks) {
  NodeRecord* ftp = nodes.add("2:5020/60", LINK_FTP, 9);
  auto* fl = static_cast<FtpLink*>(std::calloc(1, sizeof(FtpLink)));
  std::snprintf(fl->host, sizeof fl->host, "ftp.example.org");
  ftp->send_link = fl;
  node = ftp;
  // The same host on a link with no change mark: nothing to say and nothing to write back.
  EXPECT_EQ(run("%site ftp.example.org"), "") << "unchanged and nothing changed before";
  // A port may follow the host and is stored with it in the same field.
  EXPECT_EQ(run("%site new.example.org:2121"), "%SITE: your host is now new.example.org:2121.\r");
  EXPECT_STREQ(fl->host, "new.example.org:2121");
  EXPECT_TRUE(slot(NODE_SLOT_SEND, ftp));
  // The link changed earlier and is not written back yet: the same host
  // is answered again.
  EXPECT_EQ(run("%site NEW.example.org:2121"), "%SITE: your host is now NEW.example.org:2121.\r");
  // Refused are an empty host, a space, port 0, a character that no host name has, and a second
  // colon. The check of the stored host also shows that the capitals of the repeated request above
  // were answered but not stored.
  for (const char* bad : {"%site ", "%site host name", "%site host:0", "%site host;reboot", "%site h:1:2"}) {
    EXPECT_NE(run(bad).find("is not a host name"), std::string::npos) << bad;
    EXPECT_STREQ(fl->host, "new.example.org:2121") << bad;
  }
  EXPECT_NE(log().find("changed its host to new.example.org:2121"), std::string::npos);
  // A mail node has no site; a binkp node has.
  node = nodes.table;
  // The first record is the mail node from SetUp(). The command is passed over in silence, as for
  // any link kind it does not fit.
  EXPECT_EQ(run("%site x.example.org"), "");
  NodeRecord* bink = nodes.add("2:5020/70", LINK_BINKP, 10);
  auto* bl = static_cast<BinkLink*>(std::calloc(1, sizeof(BinkLink)));
  bink->send_link = bl;
  node = bink;
  EXPECT_EQ(run("%SITE bink.example.org"), "%SITE: your host is now bink.example.org.\r");
  EXPECT_STREQ(bl->host, "bink.example.org");
}

TEST_F(Fix, PasswordNeverLogged) {
  // The node starts without a secrets record, so the command has to create one, enter it in the
  // index slot and mark that slot.
  EXPECT_EQ(run("%password Sesame99"), "%PASSWORD: changed.\r");
  ASSERT_NE(node->secrets, nullptr);
  // Index 0 belongs to the node made in SetUp(). Record and slot must hold the same pointer, or
  // the two would disagree about the node's passwords.
  EXPECT_EQ(nodes.index[0].slots[NODE_SLOT_SECRETS].data, node->secrets);
  EXPECT_STREQ(node->secrets->fix_password, "Sesame99");
  EXPECT_TRUE(slot(NODE_SLOT_SECRETS));
  // The second change finds a secrets record and replaces the string in it. Leading spaces are not
  // part of the password.
  EXPECT_EQ(run("%PASSWORD   Other1"), "%PASSWORD: changed.\r");
  EXPECT_STREQ(node->secrets->fix_password, "Other1");
  // Too long to be stored with the other secrets, or empty: refused.
  std::string longer = "%password " + std::string(300, 'p');
  EXPECT_NE(run(longer.c_str()).find("nothing was changed"), std::string::npos);
  EXPECT_NE(run("%password   ").find("nothing was changed"), std::string::npos);
  EXPECT_STREQ(node->secrets->fix_password, "Other1");
  // Both texts are searched for in one copy of the log. The two checks that follow show that the
  // commands were logged, so the passwords are not missing merely because the log is empty.
  std::string l = log();
  EXPECT_EQ(l.find("Sesame99"), std::string::npos) << l;
  EXPECT_EQ(l.find("Other1"), std::string::npos) << l;
  EXPECT_NE(l.find("KovFix: %password"), std::string::npos) << l;
  EXPECT_NE(l.find("changed its KovFix password"), std::string::npos) << l;
}

TEST_F(Fix, WhatIsIgnored) {
  EXPECT_EQ(run("pause"), "");
  EXPECT_FALSE(node->flags & NODE_PAUSED);
  EXPECT_EQ(log().find("pause"), std::string::npos) << "a line without % is not logged";
  // An unknown command gets no answer but is logged, unlike a line without the percent sign.
  EXPECT_EQ(run("%LIST"), "");
  EXPECT_NE(log().find("KovFix: %LIST"), std::string::npos);
  // Commands of another link kind.
  NodeRecord* bink = nodes.add("2:5020/70", LINK_BINKP, 10);
  bink->send_link = std::calloc(1, sizeof(BinkLink));
  node = bink;
  // These four change fields that a mail link has and a binkp link has not. They must stop at the
  // link kind before touching the link, whose memory has another layout.
  for (const char* l : {"%email a@b.org", "%transport SEAT", "%encoding MIME", "%subject x"}) EXPECT_EQ(run(l), "") << l;
  EXPECT_EQ(slot(NODE_SLOT_SEND, bink), 0u);
  // A null reply handle: the commands are carried out, nothing written.
  node = nodes.table;
  // The list runs through accepted, refused and ignored commands, because each of these ways could
  // try to write an answer.
  for (const char* l : {"%pause", "%resume", "%email z@example.org", "%transport TransX", "%encoding Kov",
                        "%site x", "%subject y", "%password p", "%transport x", "%email bad"})
    fix_command(l, node, nullptr);
  // The address of the first %email is in place, and the bad one at the end of the list did not
  // change it.
  EXPECT_STREQ(link->address, "z@example.org");
}

TEST_F(Fix, StatusAndHelpNetmails) {
  // Gives the two receipt lines of the status something to show, the second with its number of
  // hours.
  node->link_kinds |= NODE_LINK_RECEIPTS;
  node->receipt_hours = 12;
  link->style = style(1, 1);
  // The null reply handle does not matter here: the status is written as a netmail of its own and
  // not among the answers.
  fix_command("%STATUS", node, nullptr);
  std::set<std::string> names = folder();
  ASSERT_EQ(names.size(), 1u);
  std::string m = read_all(netmail + *names.begin());
  // A stored netmail starts with a header of 190 bytes, and the text follows it. The length is
  // checked before the header is decoded from the raw bytes.
  ASSERT_GT(m.size(), 190u);
  MsgHeader h;
  msg_header_decode(reinterpret_cast<const uint8_t*>(m.data()), &h);
  EXPECT_STREQ(h.from, "KovFix");
  EXPECT_STREQ(h.to, "Remote Sysop");
  EXPECT_STREQ(h.subject, "KovFix status");
  EXPECT_EQ(h.attr, MSG_ATTR_PVT | MSG_ATTR_KS | MSG_ATTR_LOCAL);
  EXPECT_EQ(h.dest_node, 50);
  EXPECT_NE(m.find("Link status of 2:5020/50\r"), std::string::npos);
  EXPECT_NE(m.find("E-mail to  : old@example.org\r"), std::string::npos);
  EXPECT_NE(m.find("Headers    : SEAT\rEncoding   : UUE\r"), std::string::npos);
  EXPECT_NE(m.find("Receipts   : on\rReceipt wait   : 12 hours\r"), std::string::npos) << m.substr(190);
  // The text of a stored netmail ends with a NUL byte.
  EXPECT_EQ(m.back(), '\0');
  // No help text: logged, no netmail.
  fix_command("%help", node, nullptr);
  // Still only the status netmail: a missing help text must not produce an empty one.
  EXPECT_EQ(folder().size(), 1u);
  EXPECT_NE(log().find("cannot open the help text"), std::string::npos);
  write_all(scratch.file("kovfix.txt"), "Commands:\r%STATUS\r");
  fix_command("%HELP", node, nullptr);
  names = folder();
  ASSERT_EQ(names.size(), 2u);
  // The help netmail was written after the status, so it has the last name in the folder.
  std::string help = read_all(netmail + *names.rbegin());
  EXPECT_NE(help.find("Commands:\r%STATUS\r"), std::string::npos);
}

// ---- the packet path ----

class FixPacket : public Fix {
 protected:
  std::string packet;
  void SetUp() override {
    Fix::SetUp();
    // Both are needed before a command is obeyed: the first is what the request must carry as its
    // subject, the second makes the session a protected one. The node must exist already, hence
    // after Fix::SetUp().
    passwords(node, "Sesame", "SessionPw");
    packet = scratch.file("in.pkt");
  }
  // Writes a packet with a single netmail to our own address. The from address goes into the
  // packet header, the message header and the INTL line alike, so a test can claim to be another
  // node.
  void write_packet(const char* to, const char* subject, const std::string& body, const char* from = "2:5020/50") {
    FileHandle* h = fio_open(packet.c_str(), "wcb");
    FtnAddr orig = addr_parse(from), dest = own[0];
    pkt_write_header(PKT_FORMAT_2, orig, dest, "", h);
    MsgHeader m{};
    std::snprintf(m.from, sizeof m.from, "Remote Sysop");
    std::snprintf(m.to, sizeof m.to, "%s", to);
    std::snprintf(m.subject, sizeof m.subject, "%s", subject);
    std::snprintf(m.date, sizeof m.date, "01 Jan 26  12:00:00");
    m.orig_node = orig.node;
    m.orig_net = orig.net;
    m.dest_node = dest.node;
    m.dest_net = dest.net;
    pkt_write_msg_header(m, h);
    // The message header is given only net and node numbers; the zone travels in this control line
    // at the start of the text.
    std::string text = "\x01INTL 2:5020/1 " + std::string(from) + "\r" + body;
    // The extra byte is the string's own NUL, which ends the message text. The two zero bytes
    // after it end the packet.
    fio_write(text.c_str(), 1, text.size() + 1, h);
    fio_write("\0\0", 1, 2, h);
    fio_close(h);
  }
  // The session node is handed through to the callback as its context; null means that there was
  // no session.
  int filter(void* session) { return pkt_filter(packet.c_str(), fix_netmail_cb, 0, session); }
  // The answers of the one reply netmail, or "" when none was written.
  std::string answer() {
    std::set<std::string> names = folder();
    if (names.empty()) return "";
    std::string m = read_all(netmail + *names.rbegin());
    // The answers start after the line of the last TZUTC control, or right after the 190 byte
    // header if there is none. The closing NUL stays in the result, and WhoMayCommand compares it.
    size_t text = m.rfind("\x01TZUTC");
    text = text == std::string::npos ? 190 : m.find('\r', text) + 1;
    return m.substr(text);
  }
};

TEST_F(FixPacket, PasswordInAnyCaseInAProtectedSession) {
  write_packet("KOVFIX", "sesame", "%PAUSE\r%email new@example.org\r");
  // A handled request stays in the packet unless the configuration asks for its removal; see
  // KillHandledDropsTheRequest.
  EXPECT_EQ(filter(node), PKT_FILTER_KEPT);
  EXPECT_TRUE(node->flags & NODE_PAUSED);
  EXPECT_STREQ(link->address, "new@example.org");
  EXPECT_NE(answer().find("%EMAIL: mail now goes to new@example.org.\r"), std::string::npos) << answer();
  // The request stays in the packet, marked received, its subject blanked.
  std::string p = read_all(packet);
  EXPECT_EQ(p.find("sesame"), std::string::npos);
  // Addressee and sender stand next to each other in the message. Their 7 and 13 bytes, with both
  // NULs, make the length of 20, and the subject starts right after them.
  size_t at = p.find(std::string("KOVFIX\0Remote Sysop\0", 20));
  ASSERT_NE(at, std::string::npos);
  // Six spaces for the six letters of the password: the length stays the same, so nothing behind
  // the subject moves.
  EXPECT_EQ(p.compare(at + 20, 7, std::string("      \0", 7)), 0);
  // The addressee is 34 bytes into the packed message, so at - 34 is its start. The attribute word
  // is at offset 10, low byte first.
  uint16_t attr = uint16_t(uint8_t(p[at - 34 + 10]) | uint8_t(p[at - 34 + 11]) << 8);
  EXPECT_TRUE(attr & MSG_ATTR_RCV);
  EXPECT_NE(p.find("%PAUSE\r"), std::string::npos);
  std::string l = log();
  // The search leaves out the first letter, so it finds the password as configured and as typed in
  // the request.
  EXPECT_EQ(l.find("esame"), std::string::npos) << l;
}

TEST_F(FixPacket, KillHandledDropsTheRequest) {
  g_cfg.netmail_kill_handled = true;
  write_packet("KovFix", "Sesame", "%PAUSE\r");
  EXPECT_EQ(filter(node), PKT_FILTER_DELETED);
  EXPECT_TRUE(node->flags & NODE_PAUSED);
}

TEST_F(FixPacket, WhoMayCommand) {
  // Three more nodes: one with both passwords, one whose session has none, and one that was given
  // no KovFix password.
  NodeRecord* other = mail_node("2:5020/60");
  passwords(other, "Other", "OtherPw");
  NodeRecord* open = mail_node("2:5020/70");
  passwords(open, "Open", nullptr);
  NodeRecord* nofix = mail_node("2:5020/80");
  passwords(nofix, nullptr, "NoFixPw");
  // A refusal is answered only if the sender's own protected session brought the request;
  // otherwise the claimed sender is not proven and nothing is sent. An empty subject does not pass
  // for a node that has no KovFix password.
  struct Case {
    const char* what;
    const char* from;
    const char* subject;
    NodeRecord* session;
    bool reply;
  } cases[] = {
      {"no session", "2:5020/50", "Sesame", nullptr, false},
      {"another node's session", "2:5020/50", "Sesame", other, false},
      {"a session without a password", "2:5020/70", "Open", open, false},
      {"wrong password", "2:5020/50", "Sesam", node, true},
      {"no KovFix password", "2:5020/80", "", nofix, true},
      {"unknown node", "2:5020/99", "Sesame", node, false},
  };
  for (const Case& c : cases) {
    // Pause bits, old replies and the netmail counter are cleared, so what is found below comes
    // from this case alone.
    for (NodeRecord* n : {node, other, open, nofix}) n->flags = 0;
    for (const std::string& f : folder()) fs::remove(netmail + f);
    g_netmail_highest = 0;
    write_packet("KovFix", c.subject, "%PAUSE\r", c.from);
    EXPECT_EQ(filter(c.session), PKT_FILTER_KEPT) << c.what;
    for (NodeRecord* n : {node, other, open, nofix}) EXPECT_FALSE(n->flags & NODE_PAUSED) << c.what;
    std::string a = answer();
    if (c.reply)
      EXPECT_EQ(a, "Your request was not carried out: the password is wrong.\r" + std::string(1, '\0')) << c.what;
    else
      EXPECT_TRUE(folder().empty()) << c.what;
    // The subject is blanked in refused requests too, since even a wrong one may be close to a
    // password. An empty search text would match at once, so the case without a subject looks for
    // a byte pair that does not occur.
    EXPECT_EQ(read_all(packet).find(c.subject[0] != '\0' ? c.subject : "\x01\x02"), std::string::npos) << c.what;
  }
  // Netmail to someone else is not the robot's.
  write_packet("Sysop", "Sesame", "%PAUSE\r");
  // With another addressee the message passes through as it was: its subject is not blanked and
  // its text is not obeyed.
  EXPECT_EQ(filter(node), PKT_FILTER_KEPT);
  EXPECT_NE(read_all(packet).find("Sesame"), std::string::npos);
  EXPECT_FALSE(node->flags & NODE_PAUSED);
}

}  // namespace
