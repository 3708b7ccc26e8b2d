// The netmail reader: what it hands over of each netmail, and split
// netmail: complete sets are joined into one netmail whose bytes are
// pinned here (SPLIT field zeroed, tear and Origin lines dropped between
// parts, later control lines skipped), in any order of message numbers;
// incomplete, hostile, oversized and unwritable sets leave every part in
// the folder untouched and unprocessed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "fido/msg.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::dir_names;
using kovtest::read_file;
using kovtest::write_file;

// What the fake dispatcher was handed; a message holding "KEEP" is kept,
// every other is processed.
std::vector<std::string> g_handed;

int fake_process(MailIntakeCtx*, FileHandle* fh, int, int) {
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fio_read(buf, 1, sizeof buf, fh)) > 0) s.append(buf, n);
  g_handed.push_back(s);
  return s.find("KEEP") != std::string::npos ? MBOX_KEEP : MBOX_PROCESSED;
}

const FtnAddr kOwn{0, 2, 5020, 1, 0};
const FtnAddr kGate{0, 2, 5020, 10, 0};
const char kId[] = "01 Jan 24 10:00:00 @5020/10 4711";

// A stored netmail from the gateway to the account's user.
std::string netmail(const std::string& text, const char* subject = "part") {
  uint8_t h[MSG_HEADER_SIZE];
  msg_build_stored_header(h, "Gate", "fido", 0, subject, "01 Jan 24  10:00:00", kGate, kOwn);
  return std::string(reinterpret_cast<char*>(h), sizeof h) + text;
}

std::string split_line(const std::string& field, const char* id = kId) {
  return std::string("\x01SPLIT: ") + id + "    " + field + " +++++++++++\r";
}

std::string field(int part, int total) {
  char f[32];
  std::snprintf(f, sizeof f, "%02d/%02d", part, total);
  return f;
}

// The text of one part: its control lines, then the body.
std::string part_text(int part, int total, const std::string& body, const char* id = kId) {
  return "\x01INTL 2:5020/1 2:5020/10\r" + split_line(field(part, total), id) + "\x01MSGID: 2:5020/10 " +
         std::to_string(part) + "\r" + body;
}

struct MfetchJoin : ::testing::Test {
  ScratchDir dir{"kovjoin"};
  GeneralConfig saved = g_cfg;
  MboxFetchHooks saved_hooks = g_mbox_fetch_hooks;
  char** saved_tab = g_msgtab;
  uint32_t saved_count = g_msgtab_count;
  FtnAddr own = kOwn;
  MailAccount acc{};
  MailIntakeCtx ctx{};
  std::string nm, tmp;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_cfg = GeneralConfig{};
    nm = dir.path + "/netmail/";
    tmp = dir.path + "/tmp/";
    mkdir(nm.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", nm.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", tmp.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", tmp.c_str());
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    // Texts in their neutral form "[11:n]".
    g_msgtab = nullptr;
    g_msgtab_count = 0;
    log_close();
    g_cfg.log_mask = 0x7F;
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir.file("main.log").c_str());
    g_netmail_highest = 0;
    acc.type = MAT_NETMAIL;
    std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
    acc.fido_gateway = kGate;
    ctx.account = &acc;
    g_handed.clear();
    g_mbox_fetch_hooks.process = fake_process;
  }
  void TearDown() override {
    log_close();
    g_mbox_fetch_hooks = saved_hooks;
    g_msgtab = saved_tab;
    g_msgtab_count = saved_count;
    g_cfg = saved;
    g_netmail_highest = 0;
  }
  void put(int number, const std::string& text, const char* subject = "part") {
    write_file(nm + std::to_string(number) + ".msg", netmail(text, subject));
  }
  std::string msg(int number) { return read_file(nm + std::to_string(number) + ".msg"); }
  std::string log_text() {
    log_close();
    return read_file(dir.file("main.log"));
  }
  bool logged(int n) { return log_text().find("[11:" + std::to_string(n) + "]") != std::string::npos; }
};

TEST_F(MfetchJoin, HandedCopyDropsTearLinesBeforeOriginOrControlLines) {
  const std::string long_line(1 << 20, 'x');
  struct Case {
    std::string text, handed;
  } cases[] = {
      {"a\r---\r * Origin: Gate (2:5020/10)\r", "a\r * Origin: Gate (2:5020/10)\r"},
      {"a\r---\rOrigin\r", "a\rOrigin\r"},
      {"a\r---\r\x01Via 2:5020/10\r", "a\r\x01Via 2:5020/10\r"},
      {"a\r---\rtext\r", "a\r---\rtext\r"},
      {"a\r---\r", "a\r---\r"},
      {"a\r---\r---\r * Origin\r", "a\r---\r * Origin\r"},
      {"a\r----\r * Origin\r", "a\r----\r * Origin\r"},
      {"a\r---\r\x01", "a\r\x01"},
      {"---\r" + long_line + "\r---\r\x01", "---\r" + long_line + "\r\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    g_handed.clear();
    put(1, c.text);
    mbox_read_netmail(&ctx);
    ASSERT_EQ(g_handed.size(), 1u);
    EXPECT_TRUE(g_handed[0] == netmail(c.handed)) << g_handed[0].substr(MSG_HEADER_SIZE, 80);
  }
}

// The three bodies and what of them the joined text keeps.
const std::string kBody1 = "First line\r---\r * Origin: Gate (2:5020/10)\r\x01Via 2:5020/10\r";
const std::string kBody2 = "Second --- line\r---\rnot the end\r---\r\x01Via 2:5020/10\r";
const std::string kBody3 = "Third KEEP\r---\r * Origin: Gate (2:5020/10)\r\x01Via 2:5020/10\r";
const std::string kJoinedText = "\x01INTL 2:5020/1 2:5020/10\r" + split_line("00/00") +
                                "\x01MSGID: 2:5020/10 1\r"
                                "First line\r\x01Via 2:5020/10\r"
                                "Second --- line\r---\rnot the end\r"
                                "Third KEEP\r---\r * Origin: Gate (2:5020/10)\r" +
                                std::string(1, '\0');

TEST_F(MfetchJoin, CompleteSetIsJoinedInPartOrderWhateverTheNumbers) {
  struct Case {
    const char* what;
    int numbers[3];  // the message number of part 1, 2 and 3
  } cases[] = {
      {"in order", {1, 2, 3}},
      {"out of order", {2, 3, 1}},
      {"reversed, with gaps", {9, 5, 3}},
  };
  const std::string bodies[3] = {kBody1, kBody2, kBody3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : dir_names(nm)) unlink((nm + f).c_str());
    g_netmail_highest = 0;
    g_handed.clear();
    int highest = 0;
    for (int p = 0; p < 3; ++p) {
      put(c.numbers[p], part_text(p + 1, 3, bodies[p]), ("part " + std::to_string(p + 1)).c_str());
      highest = std::max(highest, c.numbers[p]);
    }
    mbox_read_netmail(&ctx);
    // The parts are gone; the joined netmail has the next free number and
    // stays because its text asks the dispatcher to keep it.
    std::string joined_name = std::to_string(highest + 1) + ".msg";
    ASSERT_EQ(dir_names(nm), std::vector<std::string>{joined_name});
    std::string joined = read_file(nm + joined_name);
    EXPECT_EQ(joined, netmail(kJoinedText, "part 1"));
    // Handed over once, as every netmail: the tear line before the Origin
    // line goes in the copy.
    ASSERT_EQ(g_handed.size(), 1u);
    std::string handed = g_handed[0];
    EXPECT_EQ(handed.substr(0, MSG_HEADER_SIZE), joined.substr(0, MSG_HEADER_SIZE));
    EXPECT_NE(handed.find("Third KEEP\r * Origin"), std::string::npos);
    EXPECT_EQ(dir_names(tmp), std::vector<std::string>{});
  }
}

TEST_F(MfetchJoin, JoinedNetmailIsProcessedInTheSamePass) {
  put(1, "no split here\r");
  put(2, part_text(2, 2, "tail\r"));
  put(3, part_text(1, 2, "head\r"));
  mbox_read_netmail(&ctx);
  ASSERT_EQ(g_handed.size(), 2u);
  EXPECT_NE(g_handed[0].find("no split here"), std::string::npos);
  EXPECT_NE(g_handed[1].find("head\rtail\r"), std::string::npos) << g_handed[1];
  EXPECT_NE(g_handed[1].find(split_line("00/00")), std::string::npos);
  EXPECT_EQ(dir_names(nm), std::vector<std::string>{});
}

TEST_F(MfetchJoin, IncompleteSetWaitsUntouched) {
  // Parts 1 and 3 of 3: neither joined nor handed over as a whole, in any
  // number of passes.
  put(1, part_text(1, 3, kBody1));
  put(2, part_text(3, 3, kBody3));
  std::string one = msg(1), three = msg(2);
  for (int pass = 0; pass < 2; ++pass) {
    mbox_read_netmail(&ctx);
    EXPECT_TRUE(g_handed.empty());
    EXPECT_EQ(dir_names(nm), (std::vector<std::string>{"1.msg", "2.msg"}));
    EXPECT_EQ(msg(1), one);
    EXPECT_EQ(msg(2), three);
  }
  EXPECT_FALSE(logged(587));
  // The missing part arrives: the next pass joins all three.
  put(3, part_text(2, 3, kBody2));
  mbox_read_netmail(&ctx);
  EXPECT_EQ(dir_names(nm), std::vector<std::string>{"4.msg"});
  EXPECT_EQ(msg(4), netmail(kJoinedText));
}

TEST_F(MfetchJoin, UnreadablePartKeepsTheSet) {
  // A part cut inside its header is no netmail the folder walk can read.
  put(1, part_text(1, 2, "head\r"));
  write_file(nm + "2.msg", netmail(part_text(2, 2, "tail\r")).substr(0, 100));
  mbox_read_netmail(&ctx);
  EXPECT_TRUE(g_handed.empty());
  EXPECT_EQ(dir_names(nm), (std::vector<std::string>{"1.msg", "2.msg"}));

  // A part that goes between the folder walk and the join.
  MboxSplit set;
  ASSERT_TRUE(mbox_split_of((nm + "1.msg").c_str(), &set));
  EXPECT_EQ(set.part, 1);
  EXPECT_EQ(set.total, 2);
  std::string out = dir.file("joined");
  FileHandle* f = fio_open(out.c_str(), "cwbCs");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(mbox_netmail_join({nm + "1.msg", nm + "gone.msg"}, set, f));
  fio_close(f);
  // And one whose SPLIT line no longer names the set.
  put(3, part_text(2, 2, "tail\r", "02 Jan 24 10:00:00 @5020/10 4712"));
  f = fio_open(out.c_str(), "cwbCs");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(mbox_netmail_join({nm + "1.msg", nm + "3.msg"}, set, f));
  fio_close(f);
}

TEST_F(MfetchJoin, FailedWriteKeepsEveryPart) {
  // The folder fills up while the joined netmail is written: the file size
  // limit makes every write beyond 1 KB fail, as a full disk would.
  put(1, part_text(1, 2, std::string(700, 'a') + "\r"));
  put(2, part_text(2, 2, std::string(700, 'b') + "\r"));
  std::string one = msg(1), two = msg(2);
  // The log line must still fit.
  log_msg(LOG_ERROR, 586);
  struct rlimit old_lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct sigaction ign {
  }, old_act{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_act);
  struct rlimit lim = old_lim;
  lim.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  mbox_read_netmail(&ctx);
  setrlimit(RLIMIT_FSIZE, &old_lim);
  sigaction(SIGXFSZ, &old_act, nullptr);
  EXPECT_TRUE(g_handed.empty());
  EXPECT_EQ(dir_names(nm), (std::vector<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(msg(1), one);
  EXPECT_EQ(msg(2), two);
  EXPECT_TRUE(logged(587));
}

TEST_F(MfetchJoin, OversizedSetIsRefused) {
  std::string big(MBOX_JOIN_MAX / 2 + 1000, 'x');
  put(1, part_text(1, 2, big + "\r"));
  put(2, part_text(2, 2, big + "\r"));
  mbox_read_netmail(&ctx);
  EXPECT_TRUE(g_handed.empty());
  EXPECT_EQ(dir_names(nm), (std::vector<std::string>{"1.msg", "2.msg"}));
  EXPECT_TRUE(logged(587));
}

TEST_F(MfetchJoin, DebugKeepLeavesTheFolderAsItIs) {
  g_cfg.debug_flags = MBOX_DEBUG_KEEP;
  put(1, part_text(1, 2, "head\r"));
  put(2, part_text(2, 2, "tail\r"));
  std::string one = msg(1), two = msg(2);
  mbox_read_netmail(&ctx);
  ASSERT_EQ(g_handed.size(), 1u);
  EXPECT_NE(g_handed[0].find("head\rtail\r"), std::string::npos);
  EXPECT_EQ(dir_names(nm), (std::vector<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(msg(1), one);
  EXPECT_EQ(msg(2), two);
  EXPECT_EQ(dir_names(tmp), std::vector<std::string>{});
}

TEST_F(MfetchJoin, HostileSplitLinesNeitherJoinNorLose) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // the messages of the folder
    size_t handed;                   // messages handed over
    size_t left;                     // messages left in the folder
  } cases[] = {
      {"part 0", {part_text(0, 3, "x\r")}, 1, 0},
      {"part above the total", {part_text(4, 3, "x\r")}, 1, 0},
      {"total 0", {part_text(1, 0, "x\r")}, 1, 0},
      {"total above the limit", {part_text(1, 1000, "x\r")}, 1, 0},
      {"total beyond 32 bits", {"\x01SPLIT: a 1/4294967297 +\rx\r"}, 1, 0},
      {"no number", {"\x01SPLIT: a x/3 +\rx\r"}, 1, 0},
      {"a line longer than any buffer", {"\x01SPLIT: " + std::string(10000, 'i') + " 1/1 +\rx\r"}, 1, 0},
      {"SPLIT line deep in the text", {std::string(9000, 'y') + "\r\x01SPLIT: a 1/1 +\rx\r"}, 1, 0},
      {"huge total waits", {part_text(1, 999, "x\r")}, 0, 1},
      {"totals that disagree", {part_text(1, 2, "x\r"), part_text(2, 3, "y\r")}, 0, 2},
      {"one of one", {part_text(1, 1, "x\r")}, 1, 0},
      {"same part twice: the older is taken",
       {part_text(1, 2, "first\r"), part_text(1, 2, "second\r"), part_text(2, 2, "z\r")},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : dir_names(nm)) unlink((nm + f).c_str());
    g_netmail_highest = 0;
    g_handed.clear();
    for (size_t i = 0; i < c.texts.size(); ++i) put(int(i + 1), c.texts[i]);
    mbox_read_netmail(&ctx);
    EXPECT_EQ(g_handed.size(), c.handed);
    EXPECT_EQ(dir_names(nm).size(), c.left);
  }
  // The duplicate that lost stays as it was.
  EXPECT_NE(msg(2).find("second\r"), std::string::npos);

  // Many sets that claim the largest total: only the parts found are kept
  // in memory, and every one waits.
  for (const std::string& f : dir_names(nm)) unlink((nm + f).c_str());
  g_handed.clear();
  for (int i = 1; i <= 300; ++i) put(i, part_text(1, 999, "x\r", ("id" + std::to_string(i)).c_str()));
  mbox_read_netmail(&ctx);
  EXPECT_TRUE(g_handed.empty());
  EXPECT_EQ(dir_names(nm).size(), 300u);
}

TEST(MfetchSplitLine, PartFieldAndIdentifier) {
  struct Case {
    std::string line;
    bool ok;
    const char* id;
    int part, total;
    size_t at, len;
  } cases[] = {
      {"\x01SPLIT: 30 Mar 90 11:12:34 @494/4       123   02/03 +++++++++++\r", true,
       " 30 Mar 90 11:12:34 @494/4       123   ", 2, 3, 46, 5},
      {"\x01SPLIT: x 1/1", true, " x ", 1, 1, 10, 3},
      {"\x01SPLIT: x 3/3\r\n", true, " x ", 3, 3, 10, 3},
      {"\x01SPLIT: x 999/999", true, " x ", 999, 999, 10, 7},
      {"\x01SPLIT: x 0/3", false, "", 0, 0, 0, 0},
      {"\x01SPLIT: x 4/3", false, "", 0, 0, 0, 0},
      {"\x01SPLIT: x 1/1000", false, "", 0, 0, 0, 0},
      {"\x01SPLIT: x 0000000001/2", false, "", 0, 0, 0, 0},
      {"\x01SPLIT: x -1/3", false, "", 0, 0, 0, 0},
      {"\x01SPLIT: x 1/3x", false, "", 0, 0, 0, 0},
      {"\x01SPLIT: @5020/10 +++", false, "", 0, 0, 0, 0},
      {"\x01SPLIT:", false, "", 0, 0, 0, 0},
      {"\x01SPLIT:1/1", true, "", 1, 1, 7, 3},
      {"\x01split: x 1/1", false, "", 0, 0, 0, 0},
      {"SPLIT: x 1/1", false, "", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MboxSplit s;
    size_t at = 0, len = 0;
    ASSERT_EQ(mbox_split_parse(c.line.data(), c.line.size(), &s, &at, &len), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.part, c.part);
    EXPECT_EQ(s.total, c.total);
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(len, c.len);
  }
}

}  // namespace
