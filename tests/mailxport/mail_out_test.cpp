// Mail output channels: the bytes each account type leaves behind, names
// taken by counting up, publishing only complete mails, and two tasks
// writing one account's shared files at once.
#include "mailxport/mail_out.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/net.h"
#include "fido/q_store.h"
#include "mailxport/menc_hdr.h"
#include "mailxport/smtp.h"
#include "mailxport/uucp.h"
#include "tests/support/exim.h"
#include "tests/support/scratch.h"

namespace {

// A file that cannot be opened reads as an empty string, so comparing the result with the expected
// bytes also fails when the file was never written.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file or replaces its content. The stream is closed when the function returns, so the
// bytes are on hand for whatever opens the path next.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// directory_iterator gives names in no fixed order; sorting lets the tests compare the result with
// a literal list. Anything left in the directory shows up here, leftovers included.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether text has the shape of pat: '9' a digit, '_' a digit or blank,
// 'A' an upper-case and 'a' a lower-case letter, anything else itself.
bool like(const std::string& text, const std::string& pat) {
  // With equal lengths the loop can index text by positions of pat. The class letters count
  // wherever they stand in pat: the 'a' in "gatesystem" accepts any lower-case letter.
  if (text.size() != pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = text[i];
    // The cast keeps bytes above 0x7F from reaching the ctype functions as negative values, which
    // is undefined behaviour.
    bool ok = pat[i] == '9'   ? std::isdigit(uint8_t(c)) != 0
              : pat[i] == '_' ? (std::isdigit(uint8_t(c)) != 0 || c == ' ')
              : pat[i] == 'A' ? std::isupper(uint8_t(c)) != 0
              : pat[i] == 'a' ? std::islower(uint8_t(c)) != 0
                              : c == pat[i];
    if (!ok) return false;
  }
  return true;
}

// The bytes a channel writes for lines with its line end.
std::string as_written(const std::vector<std::string>& lines, const char* end) {
  // Leading dots are not doubled here, so for the types that double them the result is shorter
  // than what goes over the wire. The body below has 44 characters in 5 lines: 49 bytes with "\n",
  // 54 with "\r\n".
  std::string s;
  for (const std::string& l : lines) s += l + end;
  return s;
}

// One node with an e-mail link, its queue and an account whose
// directories are in the scratch directory.
struct MoutChannel : ::testing::Test {
  ScratchDir dir{"kovmout"};
  MailAccount acc{};
  MailLink link{};
  NodeRecord node{};
  FtnAddr node_addr{0, 2, 5020, 100, 0};
  FtnAddr own_addr{0, 2, 5020, 1, 0};
  // The node record keeps pointers to this name, to node_addr and to link, and the queue points at
  // node and idx. They are fixture members so that they live as long as the contexts that reach
  // them.
  char node_name[64] = "Peer System";
  QueueNode q;
  QueueIndexRecord idx;
  TransferFile tf;
  std::string d;  // the account directory, with '/'
  // One header line, the empty line that ends the header, then a text in which ".end" shows
  // whether a channel doubles leading dots.
  std::vector<std::string> body{"Subject: Hello there", "", "begin 644 x", ".end", "last line"};

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // File names are appended to d directly, so the slash at its end is needed here and in the
    // configured directories copied from it.
    d = dir.path + "/";
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", d.c_str());
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", d.c_str());
    g_cfg.akas = &own_addr;
    g_cfg.aka_count = 1;
    std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
    std::snprintf(acc.mail_domain, sizeof acc.mail_domain, "kov.test");
    std::snprintf(acc.dir, sizeof acc.dir, "%s", d.c_str());
    std::snprintf(acc.dir2, sizeof acc.dir2, "%s", d.c_str());
    std::snprintf(link.address, sizeof link.address, "peer@kov.test");
    std::snprintf(link.subject, sizeof link.subject, "Fido mail");
    link.account_mask = 1;
    node.link_kinds = LINK_MAIL;
    node.name = node_name;
    node.akas = &node_addr;
    node.aka_count = 1;
    node.node_id = 7;
    node.send_link = &link;
    q.node = &node;
    // 0x2A is 42, and the expected file names derive from it. WRK starts at decimal 42 and SOUP
    // uses 2a, while POP_DIR, FOLDER_BAG and MR2I try 2B first and go on to 2C when that is taken.
    q.number = 0x2A;
    q.index = &idx;
    tf.name = "0000abcd.pkt";
    tf.size = 100;
  }
  void TearDown() override {
    // The address pointer leads into this fixture, which is destroyed after the test; left in
    // g_cfg it would dangle.
    g_cfg.akas = nullptr;
    g_cfg.aka_count = 0;
    g_cfg.temp_dir[0] = '\0';
    g_cfg.netmail_dir[0] = '\0';
  }

  MailSendCtx make_ctx(uint8_t type) {
    // The type goes into the shared account, not into the context, so a later make_ctx also
    // changes the type seen through earlier contexts. The fields not set here start at zero, which
    // means no batch open yet.
    acc.type = type;
    MailSendCtx ctx{};
    ctx.queue = &q;
    ctx.account = &acc;
    return ctx;
  }

  // One mail through open, put_line and close; the header file holds the
  // header lines of `lines` (up to the first empty one).
  int send(MailSendCtx* ctx, const std::vector<std::string>& lines, bool final_flush = true) {
    // The result tells where a mail stopped: -100 is the header file, -1 a line, -2 the last
    // flush, and anything else comes from opening or closing the channel. Without final_flush the
    // short texts used here stay in buf, so the channel gets fewer bytes than were announced and
    // closing it has to fail.
    std::string hdr_path = d + "hdr.tmp";
    std::string hdr_text;
    for (const std::string& l : lines) {
      if (l.empty()) break;
      hdr_text += l + "\n";
    }
    spit(hdr_path, hdr_text);
    FileHandle* hdr = fio_open(hdr_path.c_str(), "+b");
    if (hdr == nullptr) return -100;
    uint8_t type = uint8_t(acc.type & MA_TYPE_MASK);
    // The size has to be known before the first line is written, as the channel is told it when it
    // opens. It is computed with the line end of the type, without doubled dots.
    uint64_t size = as_written(lines, menc_line_end(type)).size();
    MencChannel ch{};
    int r = menc_channel_open(ctx, &tf, size, hdr, &ch);
    // The header handle is gone before the first line is written, so the open call must take all
    // it needs from it. Removing the file before r is checked keeps it out of the directory
    // listings of tests that expect a failure.
    fio_close(hdr);
    std::filesystem::remove(hdr_path);
    if (r != 0) return r;
    char buf[MENC_LINE_BUF];
    // len is the fill level of buf. Each put_line takes the old level and returns the new one, so
    // it has to be carried from call to call; a null line writes out what is still held.
    long len = 0;
    for (const std::string& l : lines) {
      len = menc_put_line(&ch, buf, len, l.c_str(), type);
      if (len < 0) return -1;
    }
    if (final_flush && menc_put_line(&ch, buf, len, nullptr, type) < 0) return -2;
    return menc_channel_close(ctx, &ch);
  }
};

// Accepted is one mailbox, either with a single '@' and text on both sides or as a bang path.
// Blanks, control characters including DEL, and a leading '-' are refused; a line break, for
// instance, would end the SMTP command that carries the address.
TEST(MoutAddress, Mailboxes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"peer@kov.test", true},  {"uucp!peer", true},         {"a.b-c+d@x.y", true},
      {"", false},              {"-oQ/tmp@x", false},        {"pe er@x", false},
      {"peer@x\r\nRCPT", false}, {"peer\t@x", false},         {"a@b@c", false},
      {"@x", false},            {"peer@", false},            {"p\x7F@x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(menc_out_address_ok(c.text), c.ok) << c.text;
  EXPECT_FALSE(menc_out_address_ok(std::string(255, 'a').c_str()));
  EXPECT_FALSE(menc_out_address_ok(nullptr));
}

// The two account types that speak SMTP here double a leading dot, because a line holding a lone
// dot ends the mail there. The types that write files keep the dot single and differ only in their
// line end.
TEST(MoutPutLine, LineEndsAndDots) {
  struct Case {
    uint8_t type;
    const char* want;
  } cases[] = {
      {MAT_POP3, "..end\r\n"}, {MAT_MBOX, "..end\r\n"},  {MAT_UUCP, ".end\n"},      {MAT_NETMAIL, ".end\r"},
      {MAT_PACKET, ".end\r"},  {MAT_WRK, ".end\n"},      {MAT_SOUP, ".end\n"},      {MAT_FOLDER_BAG, ".end\r\n"},
      {MAT_POP_DIR, ".end\r\n"}, {MAT_MR2I, ".end\r\n"}, {MAT_TOC_MBX, ".end\r\n"}, {MAT_MAIL_DLU, ".end\n"},
  };
  for (const Case& c : cases) {
    // The channel has no file: a short line only goes into the buffer, so nothing is written.
    MencChannel ch{};
    char buf[MENC_LINE_BUF];
    long len = menc_put_line(&ch, buf, 0, ".end", c.type);
    ASSERT_GT(len, 0);
    // The buffer is not treated as zero-terminated; the returned length bounds it. "..end\r\n"
    // gives 7.
    EXPECT_EQ(std::string(buf, size_t(len)), c.want) << int(c.type);
  }
}

TEST_F(MoutChannel, BufferFlushesBefore4090) {
  std::string path = d + "out";
  MencChannel ch{};
  ch.file = fio_open(path.c_str(), "wcb");
  ASSERT_NE(ch.file, nullptr);
  char buf[MENC_LINE_BUF];
  long len = 0;
  std::string line(99, 'x');
  std::string want;
  for (int i = 0; i < 100; ++i) {
    // Each line takes 100 bytes with its end. After 40 lines the buffer can hold 4000; a 41st
    // would make 4100, over the limit of 4090, so the held lines must go to the file first.
    len = menc_put_line(&ch, buf, len, line.c_str(), MAT_UUCP);
    ASSERT_GE(len, 0);
    ASSERT_LE(len, 4090);
    want += line + "\n";
  }
  std::string big(5000, 'y');  // longer than the buffer: goes straight through
  // Lines still in the buffer have to reach the file before this one, or the order would break.
  // The file ends up with 10000 + 5001 bytes.
  len = menc_put_line(&ch, buf, len, big.c_str(), MAT_UUCP);
  want += big + "\n";
  len = menc_put_line(&ch, buf, len, nullptr, MAT_UUCP);
  // A flush returns an empty fill level, which tells it apart from the negative value of a failed
  // write.
  EXPECT_EQ(len, 0);
  fio_close(ch.file);
  EXPECT_EQ(slurp(path), want);
}

// Text handed over in pieces that cut lines (and a leading dot) apart must
// come out as the same lines would line by line, after what was buffered.
TEST_F(MoutChannel, TextInPiecesMatchesLineByLine) {
  struct Case {
    uint8_t type;
    const char* want;
  } cases[] = {
      {MAT_OWN_SERVER, "..head\r\n...a\r\n..b\r\nc.\r\n\r\n"},
      {MAT_UUCP, ".head\n..a\n.b\nc.\n\n"},
      {MAT_NETMAIL, ".head\r..a\r.b\rc.\r\r"},
  };
  // Joined, the pieces are the lines "..a", ".b", "c." and an empty one. The first cut falls
  // between two dots, the second right after a leading dot, and a later one puts a dot at the
  // start of a piece but not of a line.
  const char* pieces[] = {".", ".a\n.", "b\nc", ".\n", "", "\n"};
  for (const Case& c : cases) {
    std::string path = d + "text" + std::to_string(int(c.type));
    MencChannel ch{};
    ch.file = fio_open(path.c_str(), "wcb");
    ASSERT_NE(ch.file, nullptr);
    char buf[MENC_LINE_BUF];
    long len = menc_put_line(&ch, buf, 0, ".head", c.type);
    ASSERT_GT(len, 0);
    // This flag carries the line state over the cuts. After the piece "." it is false, so the dot
    // that opens the next piece is not doubled; after "a\n" it is true again, so the dot of "b"
    // is.
    bool at_line_start = true;
    uint64_t written = 0;
    for (const char* p : pieces) {
      ASSERT_EQ(menc_put_text(&ch, buf, len, p, std::strlen(p), c.type, &at_line_start, &written), 0);
      // The first call also writes the pending ".head" line. Passing its length again would put
      // that line into the file a second time.
      len = 0;
    }
    EXPECT_TRUE(at_line_start);
    EXPECT_EQ(menc_put_line(&ch, buf, 0, nullptr, c.type), 0);
    fio_close(ch.file);
    std::string got = slurp(path);
    EXPECT_EQ(got, c.want) << int(c.type);
    // written counts what the pieces became, with doubled dots and line ends, but not the line
    // buffered before them. For MAT_OWN_SERVER that is 17 + 8 = 25 bytes, for the other two 11 + 6
    // = 17; "\r" and "\n" are equally long, so one literal serves both.
    EXPECT_EQ(written + std::strlen(c.type == MAT_OWN_SERVER ? "..head\r\n" : ".head\n"), got.size()) << int(c.type);
  }
}

TEST_F(MoutChannel, SubjectFromHeaderOrDialect) {
  std::string p = d + "h";
  // The lower-case name shows that the header is matched without regard to case, and the line
  // before it that the search goes beyond the first line.
  spit(p, "From: x\nsubject: Parts of x\n");
  FileHandle* h = fio_open(p.c_str(), "+b");
  char out[80];
  menc_out_subject(h, &link, &tf, out, sizeof out);
  EXPECT_STREQ(out, "Parts of x");
  // The search leaves the header file at its start, so the next reader sees it whole.
  EXPECT_EQ(fio_tell(h), 0);
  fio_close(h);
  // Without a header file the dialect decides: SEAT puts a fixed text before the link's subject,
  // TRANSX replaces it altogether.
  link.style = uint8_t(MDIAL_SEAT << MLS_DIALECT_SHIFT);
  menc_out_subject(nullptr, &link, &tf, out, sizeof out);
  EXPECT_STREQ(out, "Ftn Mail Transport - Fido mail");
  link.style = uint8_t(MDIAL_TRANSX << MLS_DIALECT_SHIFT);
  menc_out_subject(nullptr, &link, &tf, out, sizeof out);
  EXPECT_STREQ(out, "Transport");
  tf.flags = MOUT_TF_RECEIPT;
  menc_out_subject(nullptr, &link, &tf, out, sizeof out);
  EXPECT_STREQ(out, "Receipt");
  // The receipt flag is still set from the step above, yet with style 0 the link's own subject is
  // used: "Receipt" belongs to the TRANSX dialect.
  link.style = 0;
  menc_out_subject(nullptr, &link, &tf, out, sizeof out);
  EXPECT_STREQ(out, "Fido mail");
}

// Header lines are read 79 characters at a time: a long line is cut, and
// the rest of a cut line never counts as the start of a line.
TEST_F(MoutChannel, SubjectFromOverlongHeaderLines) {
  struct Case {
    std::string header;
    std::string subject;
  } cases[] = {
      {std::string(80, 'x') + "\nSubject: After\n", "After"},
      {"X-Long: " + std::string(71, 'y') + "Subject: Hidden\nSubject: Shown\n", "Shown"},
      {"Subject: " + std::string(100, 's') + "\n", std::string(70, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::string p = d + "h";
    spit(p, c.header);
    FileHandle* h = fio_open(p.c_str(), "+b");
    ASSERT_NE(h, nullptr);
    // Larger than the longest expected subject, so the cut at 70 comes from reading the header and
    // not from this buffer.
    char out[200];
    menc_out_subject(h, &link, &tf, out, sizeof out);
    EXPECT_EQ(std::string(out), c.subject);
    fio_close(h);
  }
}

TEST_F(MoutChannel, UucpJobFiles) {
  // The remote names in the job hold only the first six letters, "gatesy", followed by the job
  // number.
  std::snprintf(acc.uucp_system, sizeof acc.uucp_system, "gatesystem");
  acc.uucp_grade = 'N';
  acc.uucp_layout = UUCP_LAYOUT_UNIX;
  MailSendCtx ctx = make_ctx(MAT_UUCP);
  std::vector<std::string> lines{"Subject: x", "", ".end", "data"};
  ASSERT_EQ(send(&ctx, lines), 0);
  std::string c, x, dn;
  // The local names are chosen by the channel, so the three files are found by their prefix and
  // the expected contents are built from the names found.
  for (const std::string& n : names_in(dir.path)) {
    if (n.rfind("C.", 0) == 0) c = n;
    if (n.rfind("X.", 0) == 0) x = n;
    if (n.rfind("D.", 0) == 0) dn = n;
  }
  ASSERT_FALSE(c.empty());
  ASSERT_FALSE(x.empty());
  ASSERT_FALSE(dn.empty());
  EXPECT_EQ(names_in(dir.path).size(), 3u);  // no temporary left
  std::string ctext = slurp(d + c);
  // The text starts with "S " and the local data name. Searching behind them keeps a local name
  // from being taken for the remote one; the 9 added below is the length of " D.gatesy".
  size_t jpos = ctext.find(" D.gatesy", 2 + dn.size());
  ASSERT_NE(jpos, std::string::npos);
  jpos += 9;
  std::string job = ctext.substr(jpos, ctext.find(" uucp", jpos) - jpos);
  EXPECT_FALSE(job.empty());
  EXPECT_LE(job.size(), 6u);
  EXPECT_EQ(ctext, "S " + dn + " D.gatesy" + job + " uucp - " + dn + " 0666\nS " + x + " X.gatesy" + job +
                       " uucp - " + x + " 0666\n");
  EXPECT_EQ(slurp(d + x), "# Kovaline 2.24\nU fido gatesystem\nZ\nF D.gatesy" + job + "\nI D.gatesy" + job +
                              "\nC rmail peer@kov.test\n");
  std::string data = slurp(d + dn);
  // The day is padded with a blank, hence '_', and the line ends in a bare "\n" like the mail
  // below it.
  std::string from = "From fido@kov.test Aaa Aaa _9 99:99:99 9999 remote gatesystem\n";
  ASSERT_GE(data.size(), from.size());
  EXPECT_TRUE(like(data.substr(0, from.size()), from)) << data;
  EXPECT_EQ(data.substr(from.size()), "Subject: x\n\n.end\ndata\n");
}

// The recipient ends up in the "C rmail" line of the X. file, where a leading '-' reads as an
// option and a blank starts another argument. The refusal has to come before the first job file is
// created, so the directory stays empty.
TEST_F(MoutChannel, UucpRefusesHostileRecipient) {
  std::snprintf(acc.uucp_system, sizeof acc.uucp_system, "gatesystem");
  acc.uucp_layout = UUCP_LAYOUT_UNIX;
  std::snprintf(link.address, sizeof link.address, "-oQ/tmp/x peer@kov.test");
  MailSendCtx ctx = make_ctx(MAT_UUCP);
  EXPECT_EQ(send(&ctx, body), MOUT_FAILED);
  EXPECT_TRUE(names_in(dir.path).empty());
}

TEST_F(MoutChannel, WrkSequence) {
  // 41 is the last number used, so 42 would be next. Its .wrk file exists already, so the mail
  // gets 43, and 43 is also what the sequence file must say afterwards.
  spit(d + "sequence.seq", "41\n");
  spit(d + "42.wrk", "");
  QueueRecord cc;
  cc.size_type = q_size_type(QR_RECIPIENT, 10);
  cc.recipient.address = "cc@other.test";
  idx.records = &cc;
  MailSendCtx ctx = make_ctx(MAT_WRK);
  ASSERT_EQ(send(&ctx, body), 0);
  // The record is a local variable while idx belongs to the fixture; the pointer must not outlive
  // this function.
  idx.records = nullptr;
  EXPECT_EQ(slurp(d + "sequence.seq"), "43\n");
  // The .wrk file is the envelope, one item a line: domain, sender, recipient, then the copy
  // recipients. The mail text is in the .txt file of the same number.
  EXPECT_EQ(slurp(d + "43.wrk"), "kov.test\nfido@kov.test\npeer@kov.test\ncc@other.test\n");
  EXPECT_EQ(slurp(d + "43.txt"), as_written(body, "\n"));
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"42.wrk", "43.txt", "43.wrk", "sequence.seq"}));
}

// With no sequence file the number is the queue's own, 0x2A written in decimal, and none is
// created.
TEST_F(MoutChannel, WrkWithoutSequenceStartsAtQueueNumber) {
  MailSendCtx ctx = make_ctx(MAT_WRK);
  ASSERT_EQ(send(&ctx, body), 0);
  EXPECT_TRUE(std::filesystem::exists(d + "42.wrk"));
  EXPECT_TRUE(std::filesystem::exists(d + "42.txt"));
  EXPECT_FALSE(std::filesystem::exists(d + "sequence.seq"));
}

TEST_F(MoutChannel, MailDluNames) {
  spit(d + "MAIL.$01", "keep1");
  spit(d + "MAIL.$02", "keep2");
  QueueRecord cc1, cc2;
  cc1.size_type = q_size_type(QR_RECIPIENT, 4);
  cc1.recipient.address = "a@x";
  cc2.size_type = q_size_type(QR_RECIPIENT, 4);
  cc2.recipient.address = "b@y";
  cc1.next = &cc2;
  idx.records = &cc1;
  MailSendCtx ctx = make_ctx(MAT_MAIL_DLU);
  ASSERT_EQ(send(&ctx, body), 0);
  idx.records = nullptr;
  // With copies the recipient gets "/CC" and a list follows, with a comma after each address but
  // the last; then come the subject and the whole mail. 01 and 02 are taken, which leaves 03.
  EXPECT_EQ(slurp(d + "MAIL.$03"), "peer@kov.test/CC\na@x,\nb@y\nHello there\n" + as_written(body, "\n"));
  EXPECT_EQ(slurp(d + "MAIL.$01"), "keep1");
}

TEST_F(MoutChannel, MailDluAllTaken) {
  // The extension has two hexadecimal digits, so numbering ends at FF. With all of them taken the
  // channel must fail instead of starting over and replacing an old mail.
  for (int n = 1; n <= 255; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "MAIL.$%02X", n);
    spit(d + name, "old");
  }
  MailSendCtx ctx = make_ctx(MAT_MAIL_DLU);
  EXPECT_EQ(send(&ctx, body), MOUT_FAILED);
  EXPECT_EQ(names_in(dir.path).size(), 255u);
  EXPECT_EQ(slurp(d + "MAIL.$FF"), "old");
}

TEST_F(MoutChannel, PopFile) {
  spit(d + "2B.POP", "taken");
  MailSendCtx ctx = make_ctx(MAT_POP_DIR);
  ASSERT_EQ(send(&ctx, body), 0);
  // A hex escape swallows the hex digits that follow it, so "\x05" and the "1" before the name
  // stand in separate literals; together they would be the single byte 0x51.
  std::string want = std::string("\x05\x01") + "peer@kov.test\r\x07\x05\x0B" + "Joe Sysop <fido@kov.test>\r\n\x05" +
                     "1Joe Sysop <fido@kov.test>\r\n\x05\x0F" + "Hello there\r\n\r\n" + as_written(body, "\r\n");
  EXPECT_EQ(slurp(d + "2C.POP"), want);
  EXPECT_EQ(slurp(d + "2B.POP"), "taken");
}

TEST_F(MoutChannel, FolderBag) {
  spit(d + "2b.msg", "taken");
  MailSendCtx ctx = make_ctx(MAT_FOLDER_BAG);
  // The index line holds the second at which it was written, which the test cannot know. The
  // seconds from before to after are tried in turn, and one of them has to give the whole line.
  time_t before = std::time(nullptr);
  ASSERT_EQ(send(&ctx, body), 0);
  time_t after = std::time(nullptr);
  EXPECT_EQ(slurp(d + "2c.msg"), as_written(body, "\r\n"));
  std::string line = slurp(d + "FOLDER.BAG");
  const std::string S(1, '\xDE');
  bool matched = false;
  for (time_t t = before; t <= after && !matched; ++t) {
    char day[16], clock[16];
    struct tm tm;
    localtime_r(&t, &tm);
    std::strftime(day, sizeof day, "%y-%m-%d", &tm);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    // The index gives the number in upper case, "2C.msg", while the file on disk is 2c.msg.
    std::string want = "1" + S + "1" + S + day + S + clock + S + "Hello there" + S + "peer@kov.test" + S +
                       "Peer System" + S + "fido@kov.test" + S + "Joe Sysop" + S + "0K" + S + "2C.msg" + S + "\r\n";
    matched = line == want;
  }
  EXPECT_TRUE(matched) << line;
}

TEST_F(MoutChannel, Mr2i) {
  MailSendCtx ctx = make_ctx(MAT_MR2I);
  ASSERT_EQ(send(&ctx, body), 0);
  std::string text = as_written(body, "\r\n");
  EXPECT_EQ(slurp(d + "2b.out"), text);
  std::string line = slurp(d + "MR2I.OUT");
  char head[80];
  // The number is set right in 35 columns and the size in 12. The size is that of the text file,
  // 54 bytes for this body, with no doubled dot.
  std::snprintf(head, sizeof head, "%35s OUT %12zu ", "2b", text.size());
  ASSERT_GT(line.size(), std::strlen(head));
  EXPECT_EQ(line.substr(0, std::strlen(head)), head);
  EXPECT_TRUE(like(line.substr(std::strlen(head)), "99/99/99 99:99" + std::string(16, ' ') +
                                                        "fido@kov.test\x01Hello there\x01\x01peer@kov.test\r\n"))
      << line;
}

TEST_F(MoutChannel, TocAndMbx) {
  spit(d + "OUT.TOC", std::string(MOUT_TOC_HEADER, '\0'));
  MailSendCtx ctx = make_ctx(MAT_TOC_MBX);
  std::vector<std::string> second{"Subject: Second", "", "x"};
  time_t before = std::time(nullptr);
  ASSERT_EQ(send(&ctx, body), 0);
  ASSERT_EQ(send(&ctx, second), 0);
  std::string toc = slurp(d + "OUT.TOC"), mbx = slurp(d + "OUT.MBX");
  ASSERT_EQ(toc.size(), MOUT_TOC_HEADER + 2 * MOUT_TOC_ENTRY);
  const uint8_t* t = reinterpret_cast<const uint8_t*>(toc.data());
  // The entry count is kept in two places of the header, and both have to be raised with each
  // mail.
  EXPECT_EQ(le_get16(t + 72), 2);
  EXPECT_EQ(le_get16(t + 98), 2);
  uint32_t off = 0;
  const std::vector<std::string>* mails[] = {&body, &second};
  for (int i = 0; i < 2; ++i) {
    const uint8_t* e = t + MOUT_TOC_HEADER + i * MOUT_TOC_ENTRY;
    std::string text = as_written(*mails[i], "\r\n");
    EXPECT_EQ(le_get32(e + 0), off);
    uint32_t len = le_get32(e + 4);
    ASSERT_LE(off + len, mbx.size());
    std::string mail = mbx.substr(off, len);
    EXPECT_TRUE(like(mail.substr(0, len - text.size()), "From ???@??? Aaa Aaa 99 99:99:99 9999\r\n"));
    EXPECT_EQ(mail.substr(len - text.size()), text);
    time_t when = time_t(le_get32(e + 8));
    EXPECT_GE(when, before);
    uint8_t want[MOUT_TOC_ENTRY];
    // The time is taken from the entry itself, since only its lower bound is known; the remaining
    // bytes must then match an entry built from the same values.
    menc_out_toc_entry(want, off, len, when, "Peer System", i == 0 ? "Hello there" : "Second");
    EXPECT_EQ(std::memcmp(e, want, MOUT_TOC_ENTRY), 0) << i;
    off += len;
  }
  EXPECT_EQ(off, mbx.size());
}

TEST(MoutToc, EntryBytes) {
  // The date in an entry is local time, so the zone has to be fixed before its bytes can be
  // compared. 1000000000 is 01:46:40 on 9 September 2001 in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  uint8_t e[MOUT_TOC_ENTRY];
  std::string subject(70, 's');
  menc_out_toc_entry(e, 0x11223344, 500, time_t(1000000000), "A system name of more than 32 chars", subject.c_str());
  uint8_t want[MOUT_TOC_ENTRY] = {};
  le_put32(want, 0x11223344);
  le_put32(want + 4, 500);
  le_put32(want + 8, 1000000000);
  le_put16(want + 12, 7);
  le_put16(want + 14, 432);
  le_put16(want + 16, 3);
  std::memcpy(want + 18, "01:46 AM 09/09/01 +0000", 23);
  // Name and subject are cut to their fields. The subject keeps 63 of its 70 characters, bytes 114
  // to 176, and byte 177 stays zero, so it can be read as a C string.
  std::memcpy(want + 50, "A system name of more than 32 ch", 32);
  std::memset(want + 114, 's', 63);
  std::memset(want + 178, 0xFF, 8);
  want[198] = 1;
  EXPECT_EQ(std::memcmp(e, want, sizeof want), 0);
  char date[32];
  // In a POSIX zone string the sign is reversed: -5:30 lies ahead of UTC, so 01:46 becomes 07:16
  // and is printed with +0530.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  menc_out_toc_date(time_t(1000000000), date);
  EXPECT_STREQ(date, "07:16 AM 09/09/01 +0530");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(MoutChannel, SoupBatch) {
  MailSendCtx ctx = make_ctx(MAT_SOUP);
  std::vector<std::string> second{"Subject: Second", "", "x"};
  ASSERT_EQ(send(&ctx, body), 0);
  ASSERT_EQ(send(&ctx, second), 0);
  EXPECT_FALSE(std::filesystem::exists(d + "2a.msg"));  // not before the task ends
  ASSERT_EQ(menc_out_end_task(&ctx), 0);
  EXPECT_EQ(ctx.batch_file, nullptr);
  std::string a = as_written(body, "\n"), b = as_written(second, "\n");
  // A "#! rnews" line before each mail gives its length in bytes, 49 and 19 here, which is how a
  // reader finds the next one. The batch as a whole has a single line in REPLIES.
  EXPECT_EQ(slurp(d + "2a.msg"),
            "#! rnews " + std::to_string(a.size()) + "\n" + a + "#! rnews " + std::to_string(b.size()) + "\n" + b);
  EXPECT_EQ(slurp(d + "REPLIES"), "2A mail u\r\n");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"2a.msg", "REPLIES"}));
}

// The addressee field of a stored message has 36 bytes with its terminating zero, so 35 characters
// fit. This address has 27 + 9 = 36, so the field says "UUCP" and the real address opens the text
// as a "To:" line.
TEST_F(MoutChannel, NetmailLongRecipientGoesToUucp) {
  std::string rcpt = std::string(27, 'r') + "@kov.test";  // 36 characters
  std::snprintf(link.address, sizeof link.address, "%s", rcpt.c_str());
  acc.fido_gateway = FtnAddr{0, 2, 5020, 9, 0};
  MailSendCtx ctx = make_ctx(MAT_NETMAIL);
  ASSERT_EQ(send(&ctx, body), 0);
  std::vector<std::string> names = names_in(dir.path);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(names[0].size() - 4), ".msg");
  std::string m = slurp(d + names[0]);
  // The fixed offsets read below lie in the header in front of the text; without this check a
  // short file would be read past its end.
  ASSERT_GT(m.size(), 190u);
  EXPECT_STREQ(m.c_str() + 36, "UUCP");
  EXPECT_STREQ(m.c_str(), "fido");
  EXPECT_EQ(le_get16(reinterpret_cast<const uint8_t*>(m.data()) + 186), 0x101);
  size_t to = m.find("To: " + rcpt + "\r");
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(m.substr(to), "To: " + rcpt + "\r" + as_written(body, "\r"));
}

TEST_F(MoutChannel, PacketHoldsTheMailsOfOneTask) {
  acc.fido_gateway = FtnAddr{0, 2, 5020, 9, 0};
  acc.fido_flags = 0x02;  // kill/sent
  MailSendCtx ctx = make_ctx(MAT_PACKET);
  std::vector<std::string> second{"Subject: Second", "", "x"};
  ASSERT_EQ(send(&ctx, body), 0);
  ASSERT_EQ(send(&ctx, second), 0);
  ASSERT_NE(ctx.packet_path, nullptr);
  // Ending the task clears packet_path, so the name is copied first.
  std::string path = ctx.packet_path;
  ASSERT_EQ(menc_out_end_task(&ctx), 0);
  EXPECT_EQ(ctx.packet_path, nullptr);
  std::string p = slurp(path);
  ASSERT_GT(p.size(), 58u);
  const uint8_t* h = reinterpret_cast<const uint8_t*>(p.data());
  EXPECT_EQ(le_get16(h + 18), 2);  // packet type 2
  EXPECT_EQ(le_get16(h + 2), 9);   // destination node
  std::string t1 = as_written(body, "\r") + std::string(1, '\0');
  std::string t2 = as_written(second, "\r") + std::string(1, '\0');
  size_t a = p.find(t1), b = p.find(t2);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // The last message ends with its own zero byte, and two more close the packet. They may be
  // written only once, after the final mail.
  EXPECT_EQ(p.substr(p.size() - t2.size() - 2), t2 + std::string(2, '\0'));
  EXPECT_EQ(le_get16(h + 58), 2);       // first packed message
  // 0x181 is the 0x101 of the netmail test plus 0x80, the kill/sent bit that the account's flag
  // asks for.
  EXPECT_EQ(le_get16(h + 58 + 10), 0x181);  // private, local, kill/sent
}

// A mail that fails inside a task's batch file leaves the mails before it
// as they were.
TEST_F(MoutChannel, FailedMailCutFromBatch) {
  acc.fido_gateway = FtnAddr{0, 2, 5020, 9, 0};
  for (uint8_t type : {uint8_t(MAT_PACKET), uint8_t(MAT_SOUP)}) {
    MailSendCtx ctx = make_ctx(type);
    ASSERT_EQ(send(&ctx, body), 0);
    ASSERT_NE(ctx.batch_file, nullptr);
    // The batch stays open between mails. Without the flush, reading it by path could miss bytes
    // still held by the file handle.
    fio_flush(ctx.batch_file);
    std::string path = ctx.packet_path;
    std::string good = slurp(path);
    EXPECT_EQ(send(&ctx, {"Subject: broken", "", "half"}, false), MOUT_FAILED);
    fio_flush(ctx.batch_file);
    EXPECT_EQ(slurp(path), good) << int(type);
    // The batch must remain usable after the cut: the next mail is appended where the broken one
    // began.
    ASSERT_EQ(send(&ctx, {"Subject: after", "", "x"}), 0);
    ASSERT_EQ(menc_out_end_task(&ctx), 0);
    // Both types run in the same directory, so the files of the first are cleared away before the
    // second starts.
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) std::filesystem::remove(e.path());
  }
}

TEST_F(MoutChannel, IncompleteMailIsDropped) {
  struct Case {
    uint8_t type;
  } cases[] = {{MAT_WRK}, {MAT_FOLDER_BAG}, {MAT_POP_DIR}, {MAT_MR2I}, {MAT_MAIL_DLU}, {MAT_TOC_MBX}};
  for (const Case& c : cases) {
    // OUT.TOC is put back to an empty table for each type. It has to come out unchanged and be the
    // sole name left: no mail file, no index line, no temporary.
    spit(d + "OUT.TOC", std::string(MOUT_TOC_HEADER, '\0'));
    MailSendCtx ctx = make_ctx(c.type);
    EXPECT_EQ(send(&ctx, body, false), MOUT_FAILED) << int(c.type);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"OUT.TOC"})) << int(c.type);
    EXPECT_EQ(slurp(d + "OUT.TOC"), std::string(MOUT_TOC_HEADER, '\0'));
  }
}

TEST_F(MoutChannel, OwnServerNotRunning) {
  MailSendCtx ctx = make_ctx(MAT_OWN_SERVER);
  EXPECT_EQ(send(&ctx, body), MOUT_FAILED);
}

TEST_F(MoutChannel, PopBeforeSmtpWhoseLoginFailsSendsNothing) {
  MailSendCtx ctx = make_ctx(MAT_POP3);
  SmtpConn conn;
  ctx.smtp = &conn;
  // This makes the POP3 login a condition for the SMTP connection, so its failure has to end the
  // open call before conn gets a socket.
  acc.pop_before_smtp = true;
  EXPECT_EQ(send(&ctx, body), MOUT_FAILED);
  EXPECT_EQ(conn.sock, -1);  // no SMTP connection was tried
}

// Two send tasks of one account write its shared files at once.
TEST_F(MoutChannel, TwoTasksShareIndexFiles) {
  constexpr int kMails = 40;
  spit(d + "OUT.TOC", std::string(MOUT_TOC_HEADER, '\0'));
  uint8_t types[] = {MAT_TOC_MBX, MAT_FOLDER_BAG, MAT_MR2I, MAT_WRK};
  for (uint8_t type : types) {
    if (type == MAT_WRK) spit(d + "sequence.seq", "0\n");
    // Each thread has its own context but both share the account, as two send tasks would.
    // make_ctx writes the account type, so it has to run before the threads start.
    MailSendCtx ctxs[2] = {make_ctx(type), make_ctx(type)};
    std::vector<std::string> lines[2] = {{"Subject: task0", "", "aaaa"}, {"Subject: task1", "", "bbbbbbbb"}};
    int fails[2] = {0, 0};
    // k picks the context, the lines and the failure count, so the threads share no variable they
    // write. Failures are counted and checked after the joins instead of ending the thread.
    auto run = [&](int k) {
      for (int i = 0; i < kMails; ++i) {
        // The header file of each mail lives in its own name.
        std::string hp = d + "hdr" + std::to_string(k) + "." + std::to_string(i);
        spit(hp, lines[k][0] + "\n");
        FileHandle* hdr = fio_open(hp.c_str(), "+b");
        MencChannel ch{};
        char buf[MENC_LINE_BUF];
        long len = 0;
        uint64_t size = as_written(lines[k], menc_line_end(type)).size();
        int r = menc_channel_open(&ctxs[k], &tf, size, hdr, &ch);
        fio_close(hdr);
        std::filesystem::remove(hp);
        if (r != 0) {
          ++fails[k];
          continue;
        }
        for (const std::string& l : lines[k]) len = menc_put_line(&ch, buf, len, l.c_str(), type);
        menc_put_line(&ch, buf, len, nullptr, type);
        if (menc_channel_close(&ctxs[k], &ch) != 0) ++fails[k];
      }
    };
    std::thread t0(run, 0), t1(run, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(fails[0] + fails[1], 0) << int(type);
  }
  // OUT.TOC: every entry points at its own mail in OUT.MBX.
  std::string toc = slurp(d + "OUT.TOC"), mbx = slurp(d + "OUT.MBX");
  ASSERT_EQ(toc.size(), MOUT_TOC_HEADER + 2 * kMails * MOUT_TOC_ENTRY);
  const uint8_t* t = reinterpret_cast<const uint8_t*>(toc.data());
  EXPECT_EQ(le_get16(t + 72), 2 * kMails);
  EXPECT_EQ(le_get16(t + 98), 2 * kMails);
  uint64_t total = 0;
  for (int i = 0; i < 2 * kMails; ++i) {
    const uint8_t* e = t + MOUT_TOC_HEADER + i * MOUT_TOC_ENTRY;
    uint32_t off = le_get32(e), len = le_get32(e + 4);
    ASSERT_LE(off + len, mbx.size());
    std::string mail = mbx.substr(off, len);
    EXPECT_EQ(mail.rfind("From ???@??? ", 0), 0u);
    // The zero-terminated subject tells which task wrote the entry, and the mail it points at must
    // end in that task's text. An entry mixed up with the other task's mail fails here.
    std::string subj(reinterpret_cast<const char*>(e + 114));
    std::string tail = subj == "task0" ? "Subject: task0\r\n\r\naaaa\r\n" : "Subject: task1\r\n\r\nbbbbbbbb\r\n";
    EXPECT_EQ(mail.substr(mail.size() - tail.size()), tail);
    total += len;
  }
  // The lengths in the entries have to account for the whole of OUT.MBX: 40 mails of 63 bytes and
  // 40 of 67 make 5200. A mail without an entry would leave the sum short.
  EXPECT_EQ(total, mbx.size());
  // FOLDER.BAG and MR2I.OUT: one whole line per mail, each naming its own
  // file.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0, e;
    while ((e = text.find("\r\n", pos)) != std::string::npos) {
      out.push_back(text.substr(pos, e - pos));
      pos = e + 2;
    }
    // Text behind the last line end would be a line that was not written whole.
    EXPECT_EQ(pos, text.size());
    return out;
  };
  std::set<std::string> bag_names;
  for (const std::string& l : lines_of(slurp(d + "FOLDER.BAG"))) {
    // The line ends with a separator, so the file name lies between the last two. It is upper case
    // there and lower case on disk.
    size_t end = l.rfind('\xDE');
    size_t start = l.rfind('\xDE', end - 1) + 1;
    std::string name = l.substr(start, end - start);
    bag_names.insert(name);
    std::string lower = name;
    for (char& ch : lower) ch = char(std::tolower(uint8_t(ch)));
    EXPECT_TRUE(std::filesystem::exists(d + lower)) << name;
  }
  // A name given to two mails would be held once in the set, so 80 different names show that no
  // number was handed out twice.
  EXPECT_EQ(bag_names.size(), size_t(2 * kMails));
  std::set<std::string> out_names;
  for (const std::string& l : lines_of(slurp(d + "MR2I.OUT"))) {
    std::string num = l.substr(0, 35);
    num.erase(0, num.find_first_not_of(' '));
    out_names.insert(num);
    EXPECT_TRUE(std::filesystem::exists(d + num + ".out")) << num;
  }
  EXPECT_EQ(out_names.size(), size_t(2 * kMails));
  // The send-spool pairs: every .wrk has its .txt.
  int wrk = 0;
  for (const std::string& n : names_in(dir.path))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".wrk") {
      ++wrk;
      EXPECT_TRUE(std::filesystem::exists(d + n.substr(0, n.size() - 4) + ".txt")) << n;
    }
  EXPECT_EQ(wrk, 2 * kMails);
  // No temporary of either task may be left under its .kvt name.
  for (const std::string& n : names_in(dir.path)) EXPECT_EQ(n.find(".kvt"), std::string::npos) << n;
}

}  // namespace

namespace {
TEST(MoutInstall, FillsTheSendTaskTable) {
  // The table is global, so the test puts the old one back. The checks are EXPECT and not ASSERT
  // so that a mismatch does not skip that step.
  MencChannelOps saved = g_menc_channel;
  menc_out_install();
  EXPECT_EQ(g_menc_channel.open, &menc_channel_open);
  EXPECT_EQ(g_menc_channel.put_line, &menc_put_line);
  EXPECT_EQ(g_menc_channel.close, &menc_channel_close);
  EXPECT_EQ(g_menc_channel.abort, &menc_out_abort);
  EXPECT_EQ(g_menc_channel.end_task, &menc_out_end_task);
  g_menc_channel = saved;
}
}  // namespace

// ---- the SMTP channels against exim ----

namespace {

void quiet_log(int, const char*, ...) {}

// Adds a private exim on a free local port to the mail fixture. Mails go out through conn, which
// the tests hang into their contexts, and local recipients end up in a Maildir in the scratch
// directory. A skip in SetUp still runs TearDown.
struct MoutExim : MoutChannel {
  uint16_t port = 0;
  pid_t pid = 0;
  std::string host;
  SmtpConn conn;
  std::string t;

  void SetUp() override {
    MoutChannel::SetUp();
    const char* exim = access("/usr/sbin/exim4", X_OK) == 0 ? "/usr/sbin/exim4" : nullptr;
    if (exim == nullptr) GTEST_SKIP() << "exim4 is not installed (package exim4-daemon-light)";
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
    g_cfg.dial_on_demand = false;
    g_cfg.io_timeout_extra = 0;
    if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
    conn = SmtpConn();
    conn.log = quiet_log;
    port = kovtest::free_port();
    ASSERT_NE(port, 0);
    host = "127.0.0.1:" + std::to_string(port);
    t = dir.path + "/exim";
    // exim delivers as the test account, which must be able to pass through the scratch directory
    // and, with the chown below, write to the Maildir.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    mkdir(t.c_str(), 0755);
    for (const char* sub : {"spool", "log", "Maildir"}) mkdir((t + "/" + sub).c_str(), 0755);
    ASSERT_EQ(chown((t + "/Maildir").c_str(), uid, gid), 0);
    std::ofstream conf(t + "/exim.conf");
    // The first matching ACL rule decides, so the refusal of the "refuse" mailbox must stand
    // before the rule that accepts the local domain. The authenticator knows a separate secret for
    // each of the two users and fails for others.
    conf << kovtest::exim_conf_head(port, t)
         << "auth_advertise_hosts = *\n"
         << "acl_smtp_rcpt = acl_rcpt\n"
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
            "  server_secret = ${if eq{$auth1}{fido}{secret}{${if eq{$auth1}{fido2}{secret2}fail}}}\n"
            "  server_set_id = $auth1\n";
    // The configuration has to be written out before exim is started on it.
    conf.close();
    std::string why;
    pid = kovtest::exim_start(exim, t, port, &why);
    ASSERT_GT(pid, 0) << why;
    std::snprintf(acc.smtp_host, sizeof acc.smtp_host, "%s", host.c_str());
    std::snprintf(acc.smtp_user, sizeof acc.smtp_user, "fido");
    std::snprintf(acc.smtp_password, sizeof acc.smtp_password, "secret");
    // Both blocks lead to the same server but log in as different users, so the exim log shows
    // which block a mail was sent with.
    std::snprintf(acc.smtp2_host, sizeof acc.smtp2_host, "%s", host.c_str());
    std::snprintf(acc.smtp2_user, sizeof acc.smtp2_user, "fido2");
    std::snprintf(acc.smtp2_password, sizeof acc.smtp2_password, "secret2");
  }

  void TearDown() override {
    // The connection is closed while the server still runs; the scratch configuration goes last.
    smtpc_close(&conn);
    kovtest::stop_daemon(pid);
    MoutChannel::TearDown();
  }

  // Delivery happens after the SMTP dialogue, so the directory is polled, for up to 400 x 50 ms =
  // 20 seconds. After that the list is returned as it stands, so the caller has to check its size.
  std::vector<std::string> delivered(size_t n) {
    std::vector<std::string> f;
    for (int i = 0; i < 400; ++i) {
      f.clear();
      // With the error code a directory that does not exist yet reads as empty instead of
      // throwing.
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(t + "/Maildir/new", ec)) f.push_back(e.path());
      if (f.size() >= n) break;
      usleep(50000);
    }
    return f;
  }
};

TEST_F(MoutExim, DotStuffedMailArrivesIntact) {
  std::snprintf(link.address, sizeof link.address, "fido@kov.test");
  MailSendCtx ctx = make_ctx(MAT_POP3);
  ctx.smtp = &conn;
  // On the wire these become "..end" and "...two"; the server takes one dot off each again, so the
  // stored mail must show the lines as they are here.
  std::vector<std::string> lines{"Subject: dots", "", ".end", "..two", "last"};
  ASSERT_EQ(send(&ctx, lines), 0);
  // The second account type goes through the second server block.
  ctx = make_ctx(MAT_MBOX);
  ctx.smtp = &conn;
  ASSERT_EQ(send(&ctx, {"Subject: second", "", "x"}), 0);
  smtpc_close(&conn);
  auto files = delivered(2);
  ASSERT_EQ(files.size(), 2u) << slurp(t + "/log/mainlog");
  std::string a = slurp(files[0]), b = slurp(files[1]);
  // The two files come in no fixed order, so the mail is picked by its subject.
  std::string& dots = a.find("Subject: dots") != std::string::npos ? a : b;
  EXPECT_NE(dots.find("\n\n.end\n..two\nlast\n"), std::string::npos) << dots;
  std::string log = slurp(t + "/log/mainlog");
  // The blank after the name matters: without it the line of fido2 would satisfy the search for
  // fido as well.
  EXPECT_NE(log.find("A=cram:fido "), std::string::npos) << log;
  EXPECT_NE(log.find("A=cram:fido2 "), std::string::npos) << log;
}

// A recipient the server turns down is reported as MOUT_NOT_NOW, unlike the MOUT_FAILED of a
// broken mail or a failed login.
TEST_F(MoutExim, RefusedRecipientIsNotSentNow) {
  std::snprintf(link.address, sizeof link.address, "refuse@kov.test");
  MailSendCtx ctx = make_ctx(MAT_POP3);
  ctx.smtp = &conn;
  EXPECT_EQ(send(&ctx, body), MOUT_NOT_NOW);
}

TEST_F(MoutExim, UnfinishedMailIsNotDelivered) {
  std::snprintf(link.address, sizeof link.address, "fido@kov.test");
  MailSendCtx ctx = make_ctx(MAT_POP3);
  ctx.smtp = &conn;
  EXPECT_EQ(send(&ctx, {"Subject: broken", "", "half"}, false), MOUT_FAILED);
  // The connection has to be dropped: finishing the DATA phase in the regular way would make the
  // server deliver the half mail. The next send opens a new connection through the same object.
  EXPECT_EQ(conn.sock, -1);
  ASSERT_EQ(send(&ctx, {"Subject: whole", "", "all"}), 0);
  smtpc_close(&conn);
  auto files = delivered(1);
  // The first call returns as soon as one mail is there. The pause and the second listing give a
  // wrongly accepted half mail time to show up.
  usleep(300000);
  files = delivered(1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(slurp(files[0]).find("Subject: whole"), std::string::npos);
}

}  // namespace
