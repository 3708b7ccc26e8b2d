// The file encoder: cutting encoded files into mails, trailers, joined
// files, refusals and clean-up, checked through a channel that keeps what
// it is given; Python's email package reads every kind of mail made; and
// real mail through exim on 127.0.0.1, decoded by munpack and uudeview.
#include "mailxport/menc_send.h"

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
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/net.h"
#include "mailxport/smtp.h"
#include "tests/support/exim.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::dir_paths;

using kovtest::random_bytes;

// Also reads what the decoders wrote. A missing output file reads as empty, so the size check
// fails and prints the decoder's log.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A line end closes a line and does not start a new one: "a\n\n" gives "a" and "", and "a\n" gives
// just "a". Text behind the last '\n' still counts as a line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// ---- a channel that keeps every mail ----

struct Captured {
  std::vector<std::string> mails;
  std::vector<uint64_t> sizes;  // as handed to the opener
  // Anything but 0 is returned before the mail is recorded, so a refused mail leaves `mails` and
  // `sizes` as they were.
  int open_result = 0;
  int fail_put_after = -1;  // lines accepted before put fails
  int puts = 0;
};
// The channel is a table of plain functions with no place for a test object, so they reach the
// running test's record through this pointer. It is valid from SetUp to TearDown.
Captured* g_capture = nullptr;

int cap_open(MailSendCtx*, TransferFile*, uint64_t size, FileHandle*, MencChannel*) {
  if (g_capture->open_result != 0) return g_capture->open_result;
  g_capture->mails.emplace_back();
  g_capture->sizes.push_back(size);
  return 0;
}
// Nothing is buffered here: a line goes straight into the mail, `len` comes back unchanged, and
// the closing call with a null line has nothing to flush. A negative result tells the encoder that
// writing failed.
long cap_put(MencChannel*, char*, long len, const char* line, uint8_t type) {
  if (line == nullptr) return 0;
  if (g_capture->fail_put_after >= 0 && g_capture->puts >= g_capture->fail_put_after) return -1;
  ++g_capture->puts;
  // A doubled dot and the line end depend on the account type, so the captured text has the very
  // bytes that `size` promised to cap_open().
  if (menc_dot_stuffed(type) && line[0] == '.') g_capture->mails.back() += '.';
  g_capture->mails.back() += line;
  g_capture->mails.back() += menc_line_end(type);
  return len;
}
// Not reset by SetUp. A test that reads them must set both to 0 first.
int g_closes = 0, g_aborts = 0;
int cap_close(MailSendCtx*, MencChannel*) {
  ++g_closes;
  return 0;
}
void cap_abort(MailSendCtx*, MencChannel*) { ++g_aborts; }

// One node with an e-mail link through a UUCP-type account (LF line ends,
// no dot-stuffing: the captured text is the mail as a file channel writes
// it).
struct MencSend : ::testing::Test {
  ScratchDir dir{"kovmenc"};
  MailAccount acc{};
  MailLink link{};
  NodeRecord node{};
  FtnAddr node_addr{0, 2, 5020, 100, 0};
  FtnAddr own_addr{0, 2, 5020, 1, 0};
  char node_name[NODE_NAME_SIZE + 1] = "Peer System";
  QueueNode q;
  MailSendCtx ctx{};
  Captured cap;
  MencChannelOps saved_ops{};

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Kept for TearDown, and for the test that wants to see what happens without a capture
    // channel.
    saved_ops = g_menc_channel;
    g_capture = &cap;
    // abort stays null, so a mail that fails halfway is closed instead. One test sets it to see
    // the other path.
    g_menc_channel = {cap_open, cap_put, cap_close, nullptr, nullptr, nullptr};
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
    // Ends in a slash. A test compares the start of the encoder's temporary file name with this
    // text.
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/tmp/", dir.path.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/work/", dir.path.c_str());
    g_cfg.history_out_file[0] = '\0';
    mkdir((dir.path + "/tmp").c_str(), 0755);
    mkdir((dir.path + "/work").c_str(), 0755);
    g_cfg.akas = &own_addr;
    g_cfg.aka_count = 1;
    std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
    std::snprintf(acc.mail_domain, sizeof acc.mail_domain, "kov.test");
    acc.type = MAT_UUCP;
    std::snprintf(link.address, sizeof link.address, "peer@kov.test");
    std::snprintf(link.subject, sizeof link.subject, "Fido mail");
    link.account_mask = 1;
    node.link_kinds = LINK_MAIL;
    node.name = node_name;
    node.akas = &node_addr;
    node.aka_count = 1;
    node.send_link = &link;
    q.node = &node;
    q.number = 0x2A;
    ctx.queue = &q;
    ctx.account = &acc;
  }
  void TearDown() override {
    // The table and the address list are global and would otherwise go on pointing at this test's
    // functions and members.
    g_menc_channel = saved_ops;
    g_capture = nullptr;
    g_cfg.akas = nullptr;
    g_cfg.aka_count = 0;
  }

  void style(uint8_t dialect, uint8_t enc_bits, bool b85 = false) {
    link.style = uint8_t((dialect << MLS_DIALECT_SHIFT) | (enc_bits << MLS_ENCODING_SHIFT) | (b85 ? MLS_B85 : 0));
  }

  // A file of a single segment, so the piece is as long as the file. The fixed id keeps file IDs
  // the same from run to run.
  TransferFile make_tf(const std::string& name, size_t size, uint32_t flags = 0) {
    TransferFile tf;
    tf.name = name;
    tf.size = uint32_t(size);
    tf.piece_size = uint32_t(size);
    tf.segment_count = 1;
    tf.flags = flags;
    tf.file_id = 0x1234ABCD;
    return tf;
  }

  // What the queue engine does for one file of one segment: open, the
  // blocks, finish (or abort when a callback fails). The finish result, or
  // -1 when the open failed, -2 when a block failed.
  int send(TransferFile* tf, const std::string& data) {
    if (menc_begin_file(nullptr, tf, &ctx) != 0) {
      // The first argument tells the encoder how far it came: 0 after a failed open, 1 after a
      // failed block.
      menc_abort_file(0, tf, &ctx);
      return -1;
    }
    // Empty data makes no round at all, yet the file is still finished, which is how an empty file
    // gets its trailer.
    for (size_t pos = 0; pos < data.size(); pos += CODEC_BLOCK_SIZE) {
      size_t n = std::min<size_t>(CODEC_BLOCK_SIZE, data.size() - pos);
      if (menc_encode_block(reinterpret_cast<const uint8_t*>(data.data() + pos), n, &ctx) != 0) {
        menc_abort_file(1, tf, &ctx);
        return -2;
      }
    }
    return menc_send_file(nullptr, tf, &ctx);
  }
  int send(const std::string& name, const std::string& data, uint32_t flags = 0) {
    TransferFile tf = make_tf(name, data.size(), flags);
    return send(&tf, data);
  }

  // Looks into both directories, since the size of a file decides where it is encoded.
  size_t leftover_temp_files() {
    return dir_paths(dir.path + "/tmp").size() + dir_paths(dir.path + "/work").size();
  }
};

// The body of a mail: what follows its header block of `hdr` lines.
size_t count_lines_matching(const std::string& mail, bool (*pred)(const std::string&)) {
  size_t n = 0;
  for (const std::string& l : split_lines(mail)) n += pred(l);
  return n;
}
// 45 bytes of data make a base64 line of 60 characters. Padding is not accepted, so this finds
// full data lines; it fits data whose length is a multiple of 45.
bool is_b64_data(const std::string& l) {
  if (l.size() != 60) return false;
  for (char c : l)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  return true;
}

struct CutCase {
  uint32_t data_lines;  // full 45-byte lines of data
  uint32_t part_limit;
  uint32_t mails;
};

TEST_F(MencSend, CutsByPartLimitAndTheLastMailTakesTheRest) {
  style(MDIAL_PLAIN, MENC_BASE64);
  // The base64 trailer adds 3 lines: 997 data lines are 1000 encoded lines.
  const CutCase cases[] = {{997, 300, 4}, {897, 300, 3}, {997, 0, 1}, {997, 1000, 1}, {997, 999, 2}};
  // At a limit of 300, 1000 encoded lines need four mails (300, 300, 300 and 100), while 897 + 3 =
  // 900 lines fill exactly three with no empty fourth. A limit of 0 means no cutting, 1000 is just
  // enough for one mail, and 999 is one line short.
  for (const CutCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.data_lines) + " at " + std::to_string(c.part_limit));
    cap.mails.clear();
    cap.sizes.clear();
    link.part_limit = c.part_limit;
    std::string data = random_bytes(c.data_lines * 45, c.data_lines);
    ASSERT_EQ(send("0000abcd.pkt", data), 0);
    ASSERT_EQ(cap.mails.size(), c.mails);
    size_t total = 0;
    for (uint32_t i = 0; i < c.mails; ++i) {
      // The data lines are counted over the mails together. One lost or sent twice at a cut would
      // change the total.
      total += count_lines_matching(cap.mails[i], is_b64_data);
      EXPECT_EQ(cap.sizes[i], cap.mails[i].size()) << "mail " << i + 1;
      // An uncut mail has no "(n/count)" in its subject.
      if (c.mails > 1) {
        EXPECT_NE(cap.mails[i].find("Subject: Fido mail (" + std::to_string(i + 1) + "/" + std::to_string(c.mails) + ")\n"),
                  std::string::npos);
      }
    }
    EXPECT_EQ(total, c.data_lines);
    // Nothing is lost at the end: the closing boundary and the empty line
    // behind it arrive, the last mail ending the file.
    std::string all;
    for (auto& m : cap.mails) all += m;
    // The closing boundary may fall into any part, so the mails are searched as one text. It must
    // be there, and once only.
    size_t close_at = all.find("_=--\n");
    EXPECT_NE(close_at, std::string::npos);
    EXPECT_EQ(all.find("_=--\n", close_at + 1), std::string::npos);
    const std::string& last = cap.mails.back();
    EXPECT_EQ(last.substr(last.size() - 2), "\n\n");
  }
  // 900 lines: the last of three mails has 300 lines after its header.
  link.part_limit = 300;
  cap.mails.clear();
  ASSERT_EQ(send("x.pkt", random_bytes(897 * 45, 3)), 0);
  ASSERT_EQ(cap.mails.size(), 3u);
  std::string last = cap.mails[2];
  // In a later part the first empty line ends the partial header and the rest is encoded text. 897
  // data lines less the 600 already sent leave 297, and the trailer's 3 make it 300.
  std::string body = last.substr(last.find("\n\n") + 2);
  EXPECT_EQ(split_lines(body).size(), 300u);
  EXPECT_EQ(leftover_temp_files(), 0u);
}

// The same amount of data makes four mails in the plain dialect. Here the file is already divided
// by its segments, so the part limit must not cut it again.
TEST_F(MencSend, SegmentedDialectSendsOneMailPerSegment) {
  style(MDIAL_SEAT, MENC_BASE64);
  link.part_limit = 300;
  ASSERT_EQ(send("0000abcd.pkt", random_bytes(997 * 45, 1)), 0);
  EXPECT_EQ(cap.mails.size(), 1u);
}

TEST_F(MencSend, LongLinesNeverLoseTheEnd) {
  // Plain text with lines longer than a copied line: each is re-broken into
  // several lines, so the mails hold fewer source lines than planned; the
  // last mail still carries everything.
  style(MDIAL_PLAIN, MENC_BASE64);
  link.part_limit = 10;
  std::string text;
  // 30 long lines and "THE END" are 31 source lines, which at 10 to a mail are planned as four
  // mails.
  for (int i = 0; i < 30; ++i) text += std::string(500, char('a' + i % 26)) + "\n";
  text += "THE END\n";
  ASSERT_EQ(send("note.txt", text, QF_PLAIN_TEXT), 0);
  ASSERT_EQ(cap.mails.size(), 4u);
  std::string joined;
  for (size_t i = 0; i < cap.mails.size(); ++i) {
    const std::string& m = cap.mails[i];
    // the plain-text header ends at its first empty line; part 1 also
    // carries the enclosed header
    size_t at = m.find("\n\n") + 2;
    // Part 1 has a second header, the enclosed one, which ends at the next empty line and must be
    // stepped over too.
    if (i == 0) at = m.find("\n\n", at) + 2;
    joined += m.substr(at);
  }
  // Breaking long lines adds line ends, so they are removed from both texts before comparing. What
  // remains must be the same characters in the same order.
  std::string a = text, b = joined;
  a.erase(std::remove(a.begin(), a.end(), '\n'), a.end());
  b.erase(std::remove(b.begin(), b.end(), '\n'), b.end());
  EXPECT_EQ(a, b);
  // Being last in the file, this is the text that would be lost if the last mail stopped at its
  // planned number of lines.
  EXPECT_EQ(cap.mails.back().substr(cap.mails.back().size() - 8), "THE END\n");
}

TEST_F(MencSend, LineOfExactlyTheLimitKeepsItsLineEnd) {
  style(MDIAL_PLAIN, MENC_BASE64);
  // The text fills a copied line completely and its '\n' comes only with the next read. That '\n'
  // must still end this line, without being lost and without adding an empty one.
  std::string text = std::string(MENC_COPY_LINE, 'x') + "\nnext\n";
  ASSERT_EQ(send("note.txt", text, QF_PLAIN_TEXT), 0);
  ASSERT_EQ(cap.mails.size(), 1u);
  EXPECT_NE(cap.mails[0].find(std::string(MENC_COPY_LINE, 'x') + "\nnext\n"), std::string::npos);
}

TEST_F(MencSend, MoreThan65535MailsRefused) {
  style(MDIAL_PLAIN, MENC_BASE64);
  link.part_limit = 1;
  std::string text;
  // 65536 lines at one per mail need one mail more than a 16-bit count can hold.
  for (int i = 0; i < 65536; ++i) text += "a\n";
  EXPECT_EQ(send("big.txt", text, QF_PLAIN_TEXT), MENC_FAILED);
  // The refusal comes before the channel is opened, so the receiver does not get the first mails
  // of a set that cannot be completed.
  EXPECT_TRUE(cap.mails.empty());
  EXPECT_EQ(leftover_temp_files(), 0u);
  // The count itself is not capped: 65536 comes back as it is, and the refusal is up to the
  // sending code. No limit gives one mail, and so does a text of no lines, because an empty file
  // is still sent.
  EXPECT_EQ(menc_mail_count(65535, 1, false), 65535u);
  EXPECT_EQ(menc_mail_count(65536, 1, false), 65536u);
  EXPECT_EQ(menc_mail_count(5, 0, false), 1u);
  EXPECT_EQ(menc_mail_count(0, 10, false), 1u);
}

// The second argument is the number of accounts configured. With several bits set the highest one
// wins, and an empty mask gives -1.
TEST(MencSendAccount, HighestBitOfTheMask) {
  EXPECT_EQ(menc_account_index(0xA, 4), 3);  // bits 1 and 3: account 3
  EXPECT_EQ(menc_account_index(0x1, 4), 0);
  EXPECT_EQ(menc_account_index(0, 4), -1);
  EXPECT_EQ(menc_account_index(0x10, 4), -1);  // account 4 is not configured
}

struct TrailerCase {
  const char* what;
  uint8_t dialect;
  uint8_t enc_bits;
  bool b85;
  // Compared with the end of the mail. Since the file is empty, this covers the intro line, the
  // encoding's zero-length line and the trailer.
  const char* ending;
};

// The size handed to the channel is the mail as that channel writes it,
// for every encoding and for files whose last line starts with a dot
// (14 bytes in UUE), with LF and with CR LF and doubled dots.
TEST_F(MencSend, MailSizeIsWhatTheChannelWrites) {
  struct Enc {
    uint8_t dialect, bits;
    bool b85;
  } encs[] = {{MDIAL_PLAIN, MENC_BASE64, false}, {MDIAL_PLAIN, MENC_UUE, false}, {MDIAL_SEAT, MENC_XXE, false},
              {MDIAL_PLAIN, 0, true},             {MDIAL_ALLFIX, MENC_UUE, false}, {MDIAL_TRANSX, MENC_B86, false}};
  // The UUCP type writes LF and leaves dots alone; the POP3 type writes CR LF and doubles a
  // leading dot. The size has to be right for both, although the encoder's temporary file is the
  // same kind of text.
  for (uint8_t type : {uint8_t(MAT_UUCP), uint8_t(MAT_POP3)}) {
    acc.type = type;
    for (const Enc& e : encs) {
      // 45 bytes fill one UUE line. 14 and 59 (45 + 14) end in a line of 14 bytes, whose length
      // character is 32 + 14 = 46, the dot. That is the line which grows by one byte on a
      // dot-stuffed channel.
      for (size_t size : {size_t(0), size_t(1), size_t(14), size_t(45), size_t(59), size_t(9180), size_t(20014)}) {
        SCOPED_TRACE(std::to_string(type) + " " + std::to_string(e.dialect) + "/" + std::to_string(e.bits) +
                     (e.b85 ? " b85 " : " ") + std::to_string(size));
        style(e.dialect, e.bits, e.b85);
        cap.mails.clear();
        cap.sizes.clear();
        ASSERT_EQ(send("s.pkt", random_bytes(size, unsigned(size) + 1)), 0);
        ASSERT_EQ(cap.mails.size(), 1u);
        // Compares the size announced before the first line with the bytes that arrived.
        EXPECT_EQ(cap.sizes[0], cap.mails[0].size());
      }
    }
  }
  acc.type = MAT_UUCP;
}

TEST_F(MencSend, EmptyFileTrailers) {
  const TrailerCase cases[] = {
      {"plain uue", MDIAL_PLAIN, MENC_UUE, false, "\nbegin 644 e.pkt\n`\nend\n\n"},
      {"plain xxe", MDIAL_PLAIN, MENC_XXE, false, "\nbegin 644 e.pkt\n+\nend\n\n"},
      {"allfix", MDIAL_ALLFIX, MENC_UUE, false, "ALLFIX_FILE_PART_BEGIN: 1/1\n`\nALLFIX_FILE_PART_END\n\n"},
      {"transx", MDIAL_TRANSX, MENC_B86, false, "Trans-File-Part-Begin\n:3++\nTrans-File-Part-End\nTrans-File-Part-Total: 1\n\n"},
      {"base-85", MDIAL_PLAIN, MENC_B86, true, "\nKov encoding: e.pkt\n:0\n"},
  };
  // An empty file still needs a complete frame. UUE marks the zero-length line with a backquote
  // and XXE with '+'. ALLFIX and Transx close with their own end lines in place of "end", and
  // base-85 has no empty line behind its last one.
  for (const TrailerCase& c : cases) {
    SCOPED_TRACE(c.what);
    cap.mails.clear();
    style(c.dialect, c.enc_bits, c.b85);
    ASSERT_EQ(send("e.pkt", ""), 0);
    ASSERT_EQ(cap.mails.size(), 1u);
    const std::string& m = cap.mails[0];
    std::string end = c.ending;
    // Stops the test here when the mail is too short; the subtraction below would otherwise wrap
    // around to a huge position.
    ASSERT_GE(m.size(), end.size());
    EXPECT_EQ(m.substr(m.size() - end.size()), end);
  }
}

// A file flagged QF_MAIL_SPECIAL is encoded but held back, and the next file is added behind it.
// The first file without the flag ends the group and sends it, so the header names that last file.
TEST_F(MencSend, JoinedFilesGoOutAsOneMailWithTheLastHeaders) {
  style(MDIAL_SEAT, MENC_UUE);
  ASSERT_EQ(send("first.txt", "first file\n", QF_MAIL_SPECIAL), 0);
  EXPECT_TRUE(cap.mails.empty());
  ASSERT_EQ(send("second.pkt", "second file\n"), 0);
  ASSERT_EQ(cap.mails.size(), 1u);
  EXPECT_NE(cap.mails[0].find("Ftn-File: second.pkt\n"), std::string::npos);
  EXPECT_EQ(cap.mails[0].find("first.txt"), std::string::npos);
  // Both files' data, encoded one behind the other.
  EXPECT_GT(cap.mails[0].size(), 0u);
  // The group shares one temporary file, which has to be gone once the mail is out.
  EXPECT_EQ(leftover_temp_files(), 0u);
}

// Follows a broken group to its end. The members after the failure are refused too, since a mail
// lacking one of its files must not leave. The member without the flag is refused as well, but
// clears the state, so the next file starts afresh.
TEST_F(MencSend, FailedJoinFailsOnlyItsGroup) {
  style(MDIAL_PLAIN, MENC_UUE);
  TransferFile a = make_tf("a.txt", 3, QF_MAIL_SPECIAL);
  ASSERT_EQ(menc_begin_file(nullptr, &a, &ctx), 0);
  menc_abort_file(1, &a, &ctx);  // a block of the first file failed
  // -1 means the file was refused when opened, before any of its data was encoded.
  EXPECT_EQ(send("b.txt", "bbb", QF_MAIL_SPECIAL), -1);
  EXPECT_EQ(send("c.txt", "ccc"), -1);  // the group's last file: fails, ends the group
  EXPECT_EQ(send("d.pkt", "ddd"), 0);   // a file of its own goes out
  ASSERT_EQ(cap.mails.size(), 1u);
  EXPECT_NE(cap.mails[0].find("begin 644 d.pkt"), std::string::npos);
  EXPECT_EQ(leftover_temp_files(), 0u);
}

TEST_F(MencSend, GroupLeftOpenAtQueueEndIsSent) {
  style(MDIAL_PLAIN, MENC_UUE);
  ASSERT_EQ(send("only.txt", "text\n", QF_MAIL_SPECIAL), 0);
  EXPECT_TRUE(cap.mails.empty());
  // The queue ran out before a file without the flag came, so the group is sent from here.
  EXPECT_EQ(menc_flush_joined(nullptr, &ctx), 0);
  ASSERT_EQ(cap.mails.size(), 1u);
  EXPECT_NE(cap.mails[0].find("begin 644 only.txt"), std::string::npos);
  // Nothing is held back any more, so a second call succeeds and sends nothing.
  EXPECT_EQ(menc_flush_joined(nullptr, &ctx), 0);
  EXPECT_EQ(cap.mails.size(), 1u);
  EXPECT_EQ(leftover_temp_files(), 0u);
}

TEST_F(MencSend, LargeFilesAreEncodedInTheWorkDirectory) {
  style(MDIAL_PLAIN, MENC_BASE64);
  // The place is chosen from the size given in the TransferFile, so no data of that length has to
  // be encoded. One byte above the threshold goes to the work directory; exactly the threshold
  // still goes to the temp directory.
  TransferFile big = make_tf("big.pkt", MENC_WORK_DIR_THRESHOLD + 1);
  ASSERT_EQ(menc_begin_file(nullptr, &big, &ctx), 0);
  // rfind() from position 0 asks whether the name starts with the directory.
  EXPECT_EQ(std::string(ctx.temp_name).rfind(g_cfg.work_dir, 0), 0u);
  // Aborting removes the temporary file, which the count at the end of the test confirms.
  menc_abort_file(1, &big, &ctx);
  TransferFile small = make_tf("small.pkt", MENC_WORK_DIR_THRESHOLD);
  ASSERT_EQ(menc_begin_file(nullptr, &small, &ctx), 0);
  EXPECT_EQ(std::string(ctx.temp_name).rfind(g_cfg.temp_dir, 0), 0u);
  menc_abort_file(1, &small, &ctx);
  EXPECT_EQ(leftover_temp_files(), 0u);
}

TEST_F(MencSend, ChannelResultsAndCleanUp) {
  style(MDIAL_PLAIN, MENC_BASE64);
  // The opener's result must reach the caller unchanged, so that "not now" can be told from a real
  // failure.
  cap.open_result = MENC_NOT_NOW;
  EXPECT_EQ(send("a.pkt", "data"), MENC_NOT_NOW);
  cap.open_result = MENC_FAILED;
  EXPECT_EQ(send("a.pkt", "data"), MENC_FAILED);
  cap.open_result = 0;
  // The channel takes three lines and then fails, which leaves a mail half written. With no abort
  // function in the table, closing is the one way to end it.
  cap.fail_put_after = 3;
  g_closes = g_aborts = 0;
  EXPECT_EQ(send("a.pkt", "data"), MENC_FAILED);
  EXPECT_EQ(g_closes, 1);
  // A channel that can drop a half-written mail is asked to.
  g_menc_channel.abort = cap_abort;
  // The counter runs on from one send to the next. Without the reset this mail would fail on its
  // first line and not halfway.
  cap.puts = 0;
  EXPECT_EQ(send("a.pkt", "data"), MENC_FAILED);
  // Still 1 from the mail before: a mail that was aborted must not be closed as well.
  EXPECT_EQ(g_closes, 1);
  EXPECT_EQ(g_aborts, 1);
  EXPECT_EQ(leftover_temp_files(), 0u);
  // Without the channels built, no mail can leave and none is reported sent.
  g_menc_channel = saved_ops;
  EXPECT_EQ(send("a.pkt", "data"), MENC_FAILED);
  EXPECT_EQ(leftover_temp_files(), 0u);
}

TEST_F(MencSend, DotStuffedChannelSizeCountsTheDots) {
  style(MDIAL_PLAIN, MENC_BASE64);
  acc.type = MAT_POP3;
  ASSERT_EQ(send("t.txt", ".one\n..two\nthree\n", QF_PLAIN_TEXT), 0);
  ASSERT_EQ(cap.mails.size(), 1u);
  EXPECT_EQ(cap.sizes[0], cap.mails[0].size());
  // A line that starts with a dot gets one more, so ".one" arrives as "..one" and "..two" as
  // "...two". The size checked above includes these added bytes.
  EXPECT_NE(cap.mails[0].find("\r\n..one\r\n...two\r\nthree\r\n"), std::string::npos);
}

// ---- Python's email package reads every kind of mail ----

bool have_python_email() {
  // Imports the two modules the check script uses. Only exit status 0 counts, so a missing python3
  // skips the test too.
  return std::system("python3 -c 'import email.parser, email.policy' >/dev/null 2>&1") == 0;
}

// Reports every defect Python finds, one line per defect, for the mails in
// the files named; a single mail is parsed whole (its MIME structure must
// be complete); the parts of a cut file by their headers, part 1 also by
// its enclosed header.
const char kPyCheck[] = R"PY(
import sys, email.parser, email.policy
pol = email.policy.default
bad = 0
def report(name, where, defects):
    global bad
    for d in defects:
        print(name, where, type(d).__name__, d)
        bad += 1
for name in sys.argv[1:]:
    text = open(name, encoding='ascii').read()
    head = email.parser.HeaderParser(policy=pol).parsestr(text)
    report(name, 'head', head.defects)
    for k, v in head.items():
        report(name, k, getattr(v, 'defects', ()))
    if head.get_content_type() == 'message/partial':
        if head.get_param('number') == '1':
            inner = text.split('\n\n', 1)[1]
            ih = email.parser.HeaderParser(policy=pol).parsestr(inner)
            report(name, 'enclosed', ih.defects)
            for k, v in ih.items():
                report(name, 'enclosed ' + k, getattr(v, 'defects', ()))
        continue
    msg = email.parser.Parser(policy=pol).parsestr(text)
    for part in msg.walk():
        report(name, part.get_content_type(), part.defects)
sys.exit(1 if bad else 0)
)PY";

struct PyCase {
  const char* what;
  uint8_t dialect;
  uint8_t enc_bits;
  bool b85;
  uint32_t flags;
  // 0 means the mail is not cut. With 40, the 5000 bytes of data take about 112 lines, so several
  // parts are certain.
  uint32_t part_limit;
};

TEST_F(MencSend, PythonFindsNoDefects) {
  if (!have_python_email()) GTEST_SKIP() << "python3 with the email package is not installed";
  const PyCase cases[] = {
      {"plain base64", MDIAL_PLAIN, MENC_BASE64, false, 0, 0},
      {"plain base64 in parts", MDIAL_PLAIN, MENC_BASE64, false, 0, 40},
      {"plain uue", MDIAL_PLAIN, MENC_UUE, false, 0, 0},
      {"plain uue in parts", MDIAL_PLAIN, MENC_UUE, false, 0, 40},
      {"plain xxe", MDIAL_PLAIN, MENC_XXE, false, 0, 0},
      {"plain base-85", MDIAL_PLAIN, MENC_B86, true, 0, 0},
      {"seat base64", MDIAL_SEAT, MENC_BASE64, false, 0, 0},
      {"seat uue", MDIAL_SEAT, MENC_UUE, false, 0, 0},
      {"fids base64", MDIAL_FIDS, MENC_BASE64, false, 0, 0},
      {"fids uue", MDIAL_FIDS, MENC_UUE, false, 0, 40},
      {"allfix", MDIAL_ALLFIX, MENC_UUE, false, 0, 0},
      {"transx", MDIAL_TRANSX, MENC_B86, false, 0, 0},
      {"transx receipt", MDIAL_TRANSX, MENC_B86, false, QF_PLAIN_TEXT | QF_RECEIPT, 0},
      {"plain text", MDIAL_PLAIN, MENC_BASE64, false, QF_PLAIN_TEXT, 0},
  };
  node.link_kinds = LINK_MAIL | NODE_LINK_RECEIPTS;  // the Ftn- lines too
  // A subject and a sysop name that need quoting or cleaning.
  std::snprintf(link.subject, sizeof link.subject, "files \"for\" you\r\nX-Evil: 1");
  // Quotes matter where the name stands in a quoted string, and brackets where it stands in a
  // comment behind the address, as in the Transx and plain-text headers.
  std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe (\"JS\") Sysop");
  std::vector<std::string> files;
  int k = 0;
  for (const PyCase& c : cases) {
    cap.mails.clear();
    style(c.dialect, c.enc_bits, c.b85);
    link.part_limit = c.part_limit;
    std::string data = (c.flags & QF_PLAIN_TEXT) ? std::string("a text\nof two lines\n") : random_bytes(5000, unsigned(k));
    // The attachment name has a quote and spaces in it, so the name parameters of the MIME headers
    // are put to the test as well.
    ASSERT_EQ(send(std::string("we\"ird name ") + std::to_string(k) + ".pkt", data, c.flags), 0) << c.what;
    if (c.part_limit != 0) {
      EXPECT_GT(cap.mails.size(), 1u) << c.what;
    }
    for (size_t i = 0; i < cap.mails.size(); ++i) {
      // The files are named by case and part number. The odd attachment name stays inside the mail
      // and never reaches the command line.
      std::string f = dir.file("mail" + std::to_string(k) + "_" + std::to_string(i));
      write_file(f, cap.mails[i]);
      files.push_back(f);
    }
    ++k;
  }
  write_file(dir.file("check.py"), kPyCheck);
  std::string cmd = "python3 " + dir.file("check.py");
  for (auto& f : files) cmd += " " + f;
  // Python's error output is caught too, so that a crash of the script shows in the failure
  // message.
  cmd += " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = pclose(p);
  // Not zero when a defect was found, and also when the script itself stopped, for example at a
  // byte that is not ASCII.
  EXPECT_EQ(rc, 0) << out;
  // The name is global and outlives this test.
  std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
}

// ---- real mail through exim ----

const char* exim_binary() {
  // Takes the first path that can be executed; the null result is what makes the tests skip.
  for (const char* p : {"/usr/sbin/exim4", "/usr/sbin/exim"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// The name goes into a shell command as it is, so pass plain program names.
bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The SMTP hand-off of an account of type 0, driven straight through the
// SMTP client: envelope at open, dot-stuffed CR LF lines, end of data at
// close.
std::string g_exim_host;
int smtp_open(MailSendCtx* ctx, TransferFile*, uint64_t, FileHandle*, MencChannel* ch) {
  if (ch->smtp == nullptr) return MENC_FAILED;
  if (smtpc_open(ch->smtp, g_exim_host.c_str(), ctx->account->mail_domain, nullptr, nullptr) != 0) return MENC_FAILED;
  MailLink* link = menc_queue_link(ctx->queue);
  int r = smtpc_envelope(ch->smtp, ctx->account->mail_user, ctx->account->mail_domain, link->address, nullptr);
  // A refused address is reported as "not now", while other errors of the envelope count as
  // failures.
  if (r == SMTP_ERR_ADDR) return MENC_NOT_NOW;
  return r == 0 ? 0 : MENC_FAILED;
}
// Collects lines in `buf` and returns the new fill level, which comes back as `len` with the next
// line. The buffer is sent when the next line might not fit, and once more for the closing call
// with a null line.
long smtp_put(MencChannel* ch, char* buf, long len, const char* line, uint8_t type) {
  // Three bytes more than the line: a dot that may be doubled and the CR LF. ".ab" becomes "..ab"
  // and CR LF, which is 3 + 3 = 6 bytes.
  size_t add = line != nullptr ? std::strlen(line) + 3 : 0;
  if (line == nullptr || size_t(len) + add > MENC_LINE_BUF - 6) {
    if (len > 0 && smtpc_send_data(ch->smtp, buf, size_t(len)) != 0) return -1;
    // The buffer has been sent, so the line at hand goes to its start.
    len = 0;
  }
  if (line == nullptr) return len;
  if (menc_dot_stuffed(type) && line[0] == '.') buf[len++] = '.';
  std::memcpy(buf + len, line, std::strlen(line));
  len += long(std::strlen(line));
  std::memcpy(buf + len, "\r\n", 2);
  return len + 2;
}
// Lines still in the buffer must have been flushed by a put with a null line before this, as the
// end of data closes the message.
int smtp_close(MailSendCtx*, MencChannel* ch) { return smtpc_end_data(ch->smtp); }

// Replaces the capture channel of MencSend by a real SMTP connection to an exim started for the
// test. Mail travels from the encoder through smtp_open(), smtp_put() and smtp_close() to the
// daemon, which files it in a Maildir under the scratch directory.
struct MencExim : MencSend {
  uint16_t port = 0;
  pid_t pid = 0;
  SmtpConn conn;

  void SetUp() override {
    // First, as it makes the directories and fills the link and account that are changed below.
    // TearDown undoes things in the opposite order. It also runs after a skip, so port, pid and
    // conn need their initial values.
    MencSend::SetUp();
    const char* exim = exim_binary();
    if (exim == nullptr) GTEST_SKIP() << "exim4 is not installed (package exim4-daemon-light)";
    uid_t uid;
    gid_t gid;
    // Root is needed to give the Maildir to another user and for exim to deliver as that user.
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
    g_cfg.dial_on_demand = false;
    g_cfg.io_timeout_extra = 0;
    if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
    conn = SmtpConn();
    conn.log = log_write;
    ctx.smtp = &conn;
    // This type makes smtp_put() double leading dots, which SMTP requires.
    acc.type = MAT_POP3;
    // The domain is one that exim takes as local; its access rule denies other recipients.
    std::snprintf(link.address, sizeof link.address, "fido@kov.test");
    g_menc_channel = {smtp_open, smtp_put, smtp_close, nullptr, nullptr, nullptr};

    port = kovtest::free_port();
    ASSERT_NE(port, 0);
    // Set before a test sends, since smtp_open() reads the host and port from here.
    g_exim_host = "127.0.0.1:" + std::to_string(port);

    const std::string& t = dir.path;
    // The delivering user is not the owner of the scratch directory and has to be able to pass
    // through it.
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);
    for (const char* sub : {"spool", "log", "Maildir", "out"}) mkdir((t + "/" + sub).c_str(), 0755);
    // The transport runs as the test account and creates its files in here.
    ASSERT_EQ(chown((t + "/Maildir").c_str(), uid, gid), 0);
    std::ofstream conf(t + "/exim.conf");
    conf << kovtest::exim_conf_head(port, t)
         << "message_size_limit = 512M\n"
            "acl_smtp_rcpt = acl_rcpt\n"
            "begin acl\n"
            "acl_rcpt:\n"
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
            "  user = kovtest\n";
    // Closed, and so written out, before exim starts and reads it.
    conf.close();
    std::string why;
    pid = kovtest::exim_start(exim, t, port, &why);
    ASSERT_GT(pid, 0) << why;
  }

  void TearDown() override {
    smtpc_close(&conn);
    kovtest::stop_daemon(pid);
    MencSend::TearDown();
  }

  // exim takes a mail first and delivers it afterwards, so the files appear some time after the
  // send returned. This looks 400 times at 50 ms, about 20 seconds, and then returns what is
  // there; the caller checks the number.
  std::vector<std::string> delivered(size_t n) {
    std::vector<std::string> f;
    for (int i = 0; i < 400; ++i) {
      f = dir_paths(dir.path + "/Maildir/new");
      if (f.size() >= n) break;
      usleep(50000);
    }
    return f;
  }

  // The exit status is dropped. The tests judge a decoder by the file it wrote and use this output
  // to explain a failure.
  std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
  }
};

TEST_F(MencExim, Base64FileDecodedByMunpack) {
  if (!have_program("munpack")) GTEST_SKIP() << "munpack is not installed (package mpack)";
  style(MDIAL_PLAIN, MENC_BASE64);
  std::string data = random_bytes(100000, 7);
  ASSERT_EQ(send("0000abcd.pkt", data), 0);
  auto files = delivered(1);
  ASSERT_EQ(files.size(), 1u);
  std::string out = dir.path + "/out";
  // The time limit keeps a decoder that waits for input from hanging the test run.
  std::string log = run("cd " + out + " && timeout 60 munpack -q -C " + out + " " + files[0]);
  std::string got = read_all(out + "/0000abcd.pkt");
  EXPECT_EQ(got.size(), data.size()) << log;
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 100000 random bytes.
  EXPECT_TRUE(got == data);
}

TEST_F(MencExim, PartsJoinedByUudeview) {
  if (!have_program("uudeview")) GTEST_SKIP() << "uudeview is not installed (package uudeview)";
  style(MDIAL_PLAIN, MENC_BASE64);
  link.part_limit = 300;
  std::string data = random_bytes(997 * 45, 8);  // 1000 encoded lines with the trailer
  ASSERT_EQ(send("0000abcd.pkt", data), 0);
  auto files = delivered(4);
  ASSERT_EQ(files.size(), 4u);
  // The delivered files need not be in the order of the parts, so the subjects are collected and
  // then searched.
  std::string subjects;
  for (auto& f : files) {
    std::string m = read_all(f);
    size_t at = m.find("\nSubject: ");
    // 10 is the length of "\nSubject: ". The search for the line's end starts behind that first
    // '\n', or it would find the same one again.
    subjects += m.substr(at + 10, m.find('\n', at + 1) - at - 10) + ";";
  }
  // The "/4" and the ';' make it an exact match of the whole end of a subject, so each of the four
  // parts must have arrived.
  for (int i = 1; i <= 4; ++i)
    EXPECT_NE(subjects.find("Fido mail (" + std::to_string(i) + "/4);"), std::string::npos) << subjects;
  // uudeview joins the parts into the message they enclose; that message
  // is then decoded like any single mail.
  std::string join = dir.path + "/join";
  mkdir(join.c_str(), 0755);
  std::string cmd = "timeout 60 uudeview -i -q -o -p " + join + "/";
  for (auto& f : files) cmd += " " + f;
  std::string log = run(cmd);
  auto joined = dir_paths(join);
  // One file means that all parts were recognised as one set by their shared id. Several would
  // mean they were decoded separately.
  ASSERT_EQ(joined.size(), 1u) << log;
  std::string out = dir.path + "/out";
  // The second run works on the joined message, whose header is the one that part 1 enclosed.
  log += run("timeout 60 uudeview -i -q -o -p " + out + "/ " + joined[0]);
  std::string got = read_all(out + "/0000abcd.pkt");
  EXPECT_EQ(got.size(), data.size()) << log;
  EXPECT_TRUE(got == data);
}

}  // namespace
