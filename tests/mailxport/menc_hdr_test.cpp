// Mail header blocks: hand-written texts for every dialect, encoding and
// part position, the Date line in several time zones, header.txt sections,
// and texts that try to break out of their header line.
#include "mailxport/menc_hdr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "mailxport/menc_send.h"
#include "tests/support/scratch.h"

namespace {

// Binary mode keeps the bytes as they were written, with no line-end translation. A file that
// cannot be opened gives an empty string, so the failure shows up in the caller's comparison and
// not here.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the value of every line that starts with `key` by "*".
std::string blank_value(std::string text, const std::string& key) {
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    // A hit in the middle of a line does not count: "Trans-Date: " contains "Date: ", so blanking
    // "Date: " must step over it. Without this check the Transx date would be blanked by the wrong
    // key.
    if (pos != 0 && text[pos - 1] != '\n') {
      pos += key.size();
      continue;
    }
    size_t end = text.find('\n', pos);
    // The line end stays, so "Date: Thu, 01 Jan 1970\n" turns into "Date: *\n". On a last line
    // with no line end the count is far too large, and replace() cuts it to what is left of the
    // string.
    text.replace(pos + key.size(), end - pos - key.size(), "*");
    // Continues behind the "*", so the line just changed is not found again.
    pos += key.size() + 1;
  }
  return text;
}

// Gives the text behind the first line that starts with `key`, up to its line end. A missing key
// gives "", the same as a line with an empty value, so callers that need the line must also check
// the length or content.
std::string line_value(const std::string& text, const std::string& key) {
  size_t pos = text.rfind(key, 0) == 0 ? 0 : text.find("\n" + key);
  if (pos == std::string::npos) return "";
  // When the key opens the text there is no line end in front of it to skip. In the other cases
  // pos stands on the '\n' of the search text, so one more character is stepped over.
  pos += (pos == 0 && text[0] != '\n' ? 0 : 1) + key.size();
  return text.substr(pos, text.find('\n', pos) - pos);
}

// One node with an e-mail link, its queue, an account and a file.
struct MencHdr : ::testing::Test {
  ScratchDir dir{"kovhdr"};
  MailAccount acc{};
  MailLink link{};
  NodeRecord node{};
  NodeSecrets secrets{};
  // Appears in the expected texts as 2:5020/100, and own_addr below as 2:5020/1.
  FtnAddr node_addr{0, 2, 5020, 100, 0};
  FtnAddr own_addr{0, 2, 5020, 1, 0};
  char node_name[NODE_NAME_SIZE + 1] = "Peer System";
  QueueNode q;
  QueueIndexRecord idx;
  QueueRecord cc_rec;
  MailSendCtx ctx{};
  TransferFile tf;
  // Preset, so the expected texts can hold a fixed Message-ID. A test that wants a generated one
  // empties it first.
  char msgid[MENC_MSGID_SIZE] = "1.2.3.kov@kov.test";
  std::string saved_cfg_dir;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    saved_cfg_dir = g_cfg_dir;
    // The scratch directory stands in for the configuration directory, so a header.txt that a test
    // writes into `dir` is the one found.
    g_cfg_dir = dir.path;
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
    // The global configuration now points into this fixture object, which dies with the test.
    // TearDown has to clear the pointer and the count again.
    g_cfg.akas = &own_addr;
    g_cfg.aka_count = 1;
    std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
    std::snprintf(acc.mail_domain, sizeof acc.mail_domain, "kov.test");
    acc.type = MAT_POP3;
    std::snprintf(link.address, sizeof link.address, "peer@kov.test");
    std::snprintf(link.subject, sizeof link.subject, "Fido mail");
    link.account_mask = 1;
    node.link_kinds = LINK_MAIL;
    node.name = node_name;
    node.akas = &node_addr;
    node.aka_count = 1;
    node.send_link = &link;
    q.node = &node;
    // Gives the leading 0000002A of the file IDs in the SEAT and ALLFIX texts.
    q.number = 0x2A;
    ctx.queue = &q;
    ctx.account = &acc;
    // These three numbers make up the MIME boundary: 11, 22 and 33 give "=_11.22.33_=".
    ctx.boundary_time = 11;
    ctx.boundary_counter = 22;
    ctx.boundary_clock = 33;
    tf.name = "0000abcd.pkt";
    tf.size = 12345;
    tf.file_id = 0x1234ABCD;
    // The CRC of the whole file and that of the piece differ on purpose, so an expected text fails
    // if one is written where the other belongs.
    tf.crc = 0xDEADBEEF;
    tf.piece_crc = 0xCAFEBABE;
    // Written in hex in the Ftn-Date line: 100000000 is 5F5E100.
    tf.mtime = 100000000;
    tf.segment_count = 1;
    tf.piece_size = 12345;
    // Bytes 00, 11, 22 up to FF, which read as 00112233445566778899AABBCCDDEEFF in the Ftn-Auth
    // line.
    for (int i = 0; i < 16; ++i) tf.md5[i] = uint8_t(i * 0x11);
  }
  void TearDown() override {
    g_cfg_dir = saved_cfg_dir;
    g_cfg.akas = nullptr;
    g_cfg.aka_count = 0;
  }

  // Packs the dialect, the encoding and the base-85 flag into the one style byte of the link. It
  // overwrites the whole byte, so a later call drops what an earlier one set.
  void style(uint8_t dialect, uint8_t enc_bits, bool b85 = false) {
    link.style = uint8_t((dialect << MLS_DIALECT_SHIFT) | (enc_bits << MLS_ENCODING_SHIFT) | (b85 ? MLS_B85 : 0));
  }
  void add_cc(const char* address) {
    cc_rec.size_type = q_size_type(QR_RECIPIENT, uint32_t(std::strlen(address) + 1));
    cc_rec.recipient.address = address;
    idx.records = &cc_rec;
    q.index = &idx;
  }

  // The block for mail n of count, and its line-end count.
  std::string headers(uint16_t n, uint16_t count, int* lines = nullptr) {
    // The file is named after the mail number, so a second call with the same n uses the same file
    // again.
    std::string path = dir.file("hdr" + std::to_string(n));
    FileHandle* f = fio_open(path.c_str(), "c+b");
    EXPECT_NE(f, nullptr);
    int r = menc_write_headers(&ctx, msgid, &tf, n, count, f);
    EXPECT_EQ(fio_close(f), 0);
    std::string text = read_all(path);
    // A caller that passes `lines` judges the result itself, as the test of a refused mail does.
    // Without it, the returned count must equal the number of '\n' characters in the block.
    if (lines != nullptr) *lines = r;
    else {
      size_t ends = 0;
      for (char c : text) ends += c == '\n';
      EXPECT_EQ(size_t(r), ends);
    }
    return text;
  }
};

// The first lines of a block with a Message-ID. The "*" matches what blank_value() leaves in the
// Date line, since the real value depends on the clock.
const char kRfcStart[] =
    "Message-ID: <1.2.3.kov@kov.test>\n"
    "Date: *\n"
    "Mime-Version: 1.0\n"
    "X-Mailer: Kovaline 2.24\n";

// What follows the start of an uncut base64 mail: the mail's own header, then the opening boundary
// and the header of its one attachment. The last empty line is where the encoded data begins.
const char kSingleBase64[] =
    "To: peer@kov.test\n"
    "From: \"Joe Sysop\" <fido@kov.test>\n"
    "Subject: Fido mail\n"
    "Content-Type: multipart/mixed; boundary=\"=_11.22.33_=\"\n"
    "\n"
    "--=_11.22.33_=\n"
    "Content-Type: application/octet-stream; name=\"0000abcd.pkt\"\n"
    "Content-Transfer-Encoding: Base64\n"
    "Content-Disposition: attachment; filename=\"0000abcd.pkt\"\n"
    "\n";

// The outer header of part n. For n = 1 and count = 3 the subject ends in "(1/3)" and the type
// line has number=1 and total=3. The id is the shared Message-ID without its angle brackets, which
// is how a reader finds the parts that belong together.
std::string partial(int n, int count) {
  return std::string(kRfcStart) + "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail (" +
         std::to_string(n) + "/" + std::to_string(count) + ")\nContent-Type: message/partial; number=" +
         std::to_string(n) + "; total=" + std::to_string(count) + ";\n  id=\"1.2.3.kov@kov.test\"\n\n";
}

// Checks where the enclosed header goes. Part 1 of 3 has its partial header and then the complete
// header of the uncut mail; parts 2 and 3 have the partial header alone. Joining the bodies in
// order therefore gives the uncut mail back.
TEST_F(MencHdr, PlainBase64SingleAndParts) {
  style(MDIAL_PLAIN, MENC_BASE64);
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "), std::string(kRfcStart) + kSingleBase64);
  EXPECT_EQ(blank_value(headers(1, 3), "Date: "), partial(1, 3) + kRfcStart + kSingleBase64);
  EXPECT_EQ(blank_value(headers(2, 3), "Date: "), partial(2, 3));
  EXPECT_EQ(blank_value(headers(3, 3), "Date: "), partial(3, 3));
}

TEST_F(MencHdr, FirstMailMakesTheSharedMessageId) {
  style(MDIAL_PLAIN, MENC_BASE64);
  // An empty buffer asks the first mail to make an id and leave it there. The later parts must use
  // that same id, or a reader could not join them.
  msgid[0] = '\0';
  std::string one = headers(1, 3);
  ASSERT_NE(msgid[0], '\0');
  std::string id = msgid;
  EXPECT_NE(id.find(".kov@kov.test"), std::string::npos);
  std::string two = headers(2, 3);
  // The second mail found the buffer filled and must not have replaced its content.
  EXPECT_EQ(msgid, id);
  EXPECT_EQ(line_value(one, "Message-ID: "), "<" + id + ">");
  EXPECT_EQ(line_value(two, "Message-ID: "), "<" + id + ">");
  EXPECT_NE(two.find("  id=\"" + id + "\"\n"), std::string::npos);
}

struct Golden {
  const char* what;
  uint8_t dialect;
  uint8_t enc_bits;
  // With this set the intro line is "Kov encoding:" and not "begin 644".
  bool b85;
  const char* text;  // after the four lines of the RFC 822 start
};

// Another test takes the xxe row by its index, as kSingles[1], so new rows belong at the end.
const Golden kSingles[] = {
    {"plain uue", MDIAL_PLAIN, MENC_UUE, false,
     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail\n"
     "Content-Type: text/plain; charset=us-ascii\n\nbegin 644 0000abcd.pkt\n"},
    {"plain xxe", MDIAL_PLAIN, MENC_XXE, false,
     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail\n"
     "Content-Type: text/plain; charset=us-ascii\n\nbegin 644 0000abcd.pkt\n"},
    {"plain base-85", MDIAL_PLAIN, 3, true,
     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail\n"
     "Content-Type: text/plain; charset=us-ascii\n\nKov encoding: 0000abcd.pkt\n"},
    {"fids uue", MDIAL_FIDS, MENC_UUE, false,
     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail\n"
     "Content-Type: text/plain; charset=us-ascii\n"
     "X-FIDS-Agent: Kovaline 2.24\nX-FIDS-Fido-From: 2:5020/1\nX-FIDS-Fido-To: 2:5020/100\n"
     "X-FIDS-File-Name: 0000abcd.pkt\nX-FIDS-File-Size: 12345\nX-FIDS-File-CRC: CAFEBABE\n"
     "\nbegin 644 0000abcd.pkt\n"},
    {"fids base64", MDIAL_FIDS, MENC_BASE64, false,
     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail\n"
     "Content-Type: multipart/mixed; boundary=\"=_11.22.33_=\"\n"
     "X-FIDS-Agent: Kovaline 2.24\nX-FIDS-Fido-From: 2:5020/1\nX-FIDS-Fido-To: 2:5020/100\n"
     "X-FIDS-File-Name: 0000abcd.pkt\nX-FIDS-File-Size: 12345\nX-FIDS-File-CRC: CAFEBABE\n"
     "\n--=_11.22.33_=\nContent-Type: application/octet-stream; name=\"0000abcd.pkt\"\n"
     "Content-Transfer-Encoding: Base64\nContent-Disposition: attachment; filename=\"0000abcd.pkt\"\n\n"},
    {"seat uue", MDIAL_SEAT, MENC_UUE, false,
     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Ftn Mail Transport - Fido mail\n"
     "Content-Type: text/plain; charset=us-ascii\n"
     "\nFtn-File: 0000abcd.pkt\nFtn-Encoding: uuencode\nFtn-Date: 5F5E100\n"
     "\nFtn-File-ID: 0000002A1234ABCD-fido@kov.test\nFtn-Crc32: DEADBEEF\nFtn-Seg: 1-1\n"
     "Ftn-Seg-Crc32: CAFEBABE\nFtn-Seg-ID: 0000002A1234ABCD-fido@kov.test\n"
     "\nbegin 644 0000abcd.pkt\n"},
};

TEST_F(MencHdr, SingleMailGoldens) {
  for (const Golden& g : kSingles) {
    // Adds the row's name to a failure message, which otherwise shows the two texts without saying
    // which dialect and encoding made them.
    SCOPED_TRACE(g.what);
    style(g.dialect, g.enc_bits, g.b85);
    EXPECT_EQ(blank_value(headers(1, 1), "Date: "), std::string(kRfcStart) + g.text);
  }
}

// Sends the middle segment of three with both options of the link set, then changes the node's
// secrets alone to see which cipher name is announced.
TEST_F(MencHdr, SeatWithAuthAndScramblerCrypt) {
  style(MDIAL_SEAT, MENC_BASE64);
  link.options = MLO_FTN_AUTH | MLO_FTN_CRYPT;
  secrets.flags = NSEC_ENCRYPT | NSEC_SCRAMBLER;
  node.secrets = &secrets;
  tf.segment_count = 3;
  // Segments count from 0 here and from 1 in the mail: 1 of 3 is written as "Ftn-Seg: 2-3", and
  // the segment ID ends in 2. The file ID of a file in several segments has an M in that place; a
  // single segment adds nothing.
  tf.segment_no = 1;
  std::string want = std::string(kRfcStart) +
                     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\n"
                     "Subject: Ftn Mail Transport - Fido mail\n"
                     "Content-Type: multipart/mixed; boundary=\"=_11.22.33_=\"\n"
                     "\nFtn-File: 0000abcd.pkt\nFtn-Encoding: base64\nFtn-Date: 5F5E100\n"
                     "Ftn-Auth: 00112233445566778899AABBCCDDEEFF\nFtn-Crypt: X-SCoder\n"
                     "\nFtn-File-ID: 0000002A1234ABCDM-fido@kov.test\nFtn-Crc32: DEADBEEF\nFtn-Seg: 2-3\n"
                     "Ftn-Seg-Crc32: CAFEBABE\nFtn-Seg-ID: 0000002A1234ABCD2-fido@kov.test\n"
                     "\n--=_11.22.33_=\nContent-Type: application/octet-stream; name=\"0000abcd.pkt\"\n"
                     "Content-Transfer-Encoding: Base64\n"
                     "Content-Disposition: attachment; filename=\"0000abcd.pkt\"\n\n";
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "), want);
  // Without the scrambler flag the same link announces Blowfish in place of X-SCoder.
  secrets.flags = NSEC_ENCRYPT;
  EXPECT_NE(headers(1, 1).find("\nFtn-Crypt: Blowfish\n"), std::string::npos);
  // The link still asks for encryption, but with no flag in the secrets the Ftn-Crypt line has to
  // go, or the receiver would try to decrypt plain data.
  secrets.flags = 0;
  EXPECT_EQ(headers(1, 1).find("Ftn-Crypt"), std::string::npos);
}

TEST_F(MencHdr, AllfixPartThreeOfFive) {
  style(MDIAL_ALLFIX, MENC_UUE);
  // Counted from 0, so this is written as "3/5".
  tf.segment_no = 2;
  tf.segment_count = 5;
  // ALLFIX writes the CRC with its bits inverted: 0x12345678 appears as EDCBA987.
  tf.piece_crc = 0x12345678;
  // The time goes into the high 16 bits and the date into the low ones: 0x6000 * 65536 + 0x5A21 is
  // 1610635809, the ALLFIX_FILE_TIME in the expected text.
  tf.dos_date = 0x5A21;
  tf.dos_time = 0x6000;
  int lines = 0;
  std::string got = blank_value(headers(1, 1, &lines), "Date: ");
  std::string want = std::string(kRfcStart) +
                     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail\n"
                     "Content-Type: text/plain; charset=us-ascii\n"
                     "\nALLFIX_MSG_ID: 0000002A-1234ABCD\nALLFIX_MSG_ORIG_ADDRS: 2:5020/1\n"
                     "ALLFIX_MSG_DEST_ADDRS: 2:5020/100\nALLFIX_MSG_FROM: Joe Sysop\nALLFIX_MSG_TO: Peer System\n"
                     "ALLFIX_MSG_SUBJ: 0000abcd.pkt\nALLFIX_MSG_DATE: *\nALLFIX_MSG_FLAGS: 401\n"
                     "ALLFIX_FILE_NAME: 0000abcd.pkt\nALLFIX_FILE_SIZE: 12345\nALLFIX_FILE_TIME: 1610635809\n"
                     "ALLFIX_FILE_PART_CRC: EDCBA987\nALLFIX_FILE_PART_BEGIN: 3/5\n";
  EXPECT_EQ(blank_value(got, "ALLFIX_MSG_DATE: "), want);
  // Four lines of RFC 822 start, four from To to Content-Type, then an empty line and 13 ALLFIX
  // lines. There is no "begin" line, since ALLFIX_FILE_PART_BEGIN opens the data.
  EXPECT_EQ(lines, 4 + 4 + 14);
  // The FidoNet date: "%d %b %y  %T", 19 characters.
  std::string raw = headers(1, 1);
  EXPECT_EQ(line_value(raw, "ALLFIX_MSG_DATE: ").size(), 19u);
}

TEST_F(MencHdr, TransxSegmentsShareTheirId) {
  style(MDIAL_TRANSX, MENC_B86);
  tf.name = "longfilename.pkt";
  // Zero means that no id has been given yet. Writing the header of the first segment must fill it
  // in.
  tf.file_id = 0;
  tf.segment_count = 2;
  tf.segment_no = 0;
  // The two pieces are 10000 and 2345 bytes long, together the 12345 of the whole file.
  tf.piece_size = 10000;
  std::string one = headers(1, 1);
  ASSERT_NE(tf.file_id, 0u);
  EXPECT_EQ(tf.name, "longfilename.pkt");  // restored after the 8.3 form was written
  // The header was written first, so this call must return the id it used and not make a new one.
  // The expected text below relies on that.
  std::string mid = menc_message_id(&tf, "kov.test");
  std::string date2 = line_value(one, "Trans-Date: ");
  ASSERT_EQ(date2.size(), 19u);
  char env[16];
  // The envelope value depends on the date text, which comes from the clock. So the date is read
  // back from the mail and the value computed again from it, the queue, the file and the id.
  std::snprintf(env, sizeof env, "%08X", menc_trans_envelope(&q, &tf, date2.c_str(), mid.c_str()));
  std::string want = std::string(kRfcStart) +
                     "Subject: Transport\nFrom: fido@kov.test (Joe Sysop)\nTo: peer@kov.test\n"
                     "Content-Type: text/plain; charset=us-ascii\n"
                     "\nTrans-Sender: fido@kov.test\nTrans-Msgid: " + mid + "\n"
                     "Trans-From: Joe Sysop, 2:5020/1\nTrans-To: Peer System, 2:5020/100\nTrans-Subject: <File>\n"
                     "Trans-Date: *\nTrans-Flags: 401\nTrans-Envelope: " + env + " (Secure)\n"
                     "Trans-Mailer: Kovaline 2.24\n\nTrans-File-Name: longfile.pkt\nTrans-File-Size: 12345\n"
                     "Trans-File-Crc: DEADBEEF\nTrans-File-Part: 1\nTrans-File-Part-Size: 10000\n"
                     "Trans-File-Part-Crc: CAFEBABE\nTrans-File-Part-Begin\n";
  // Two passes are needed, because blanking "Date: " leaves the Trans-Date line alone.
  EXPECT_EQ(blank_value(blank_value(one, "Date: "), "Trans-Date: "), want);

  // The same TransferFile goes on to its second segment, as its id must survive from one to the
  // next.
  tf.segment_no = 1;
  tf.piece_size = 2345;
  std::string two = headers(1, 1);
  EXPECT_EQ(line_value(two, "Trans-Msgid: "), mid);
  // The second segment repeats the id but leaves out the sender and recipient lines of the first.
  EXPECT_EQ(two.find("Trans-From"), std::string::npos);
  EXPECT_NE(two.find("\nTrans-File-Part: 2\nTrans-File-Part-Size: 2345\n"), std::string::npos);

  // The id text: the serial's local time, then the serial in hex.
  uint32_t serial = uint32_t(tf.md5[0]) | uint32_t(tf.md5[1]) << 8 | uint32_t(tf.md5[2]) << 16 | uint32_t(tf.md5[3]) << 24;
  EXPECT_EQ(mid, menc_message_id_text(serial, "kov.test"));
  char tail[32];
  std::snprintf(tail, sizeof tail, "-%08X@kov.test", serial);
  // The time takes the first 14 characters, so the dash and the eight hex digits of the serial
  // start at index 14.
  EXPECT_EQ(mid.substr(14), tail);
}

// Two fresh files, with nothing set, must get different ids even when both are made within the
// same second.
TEST_F(MencHdr, TransxSerialsNeverRepeat) {
  TransferFile a, b;
  std::string ia = menc_message_id(&a, "kov.test");
  std::string ib = menc_message_id(&b, "kov.test");
  EXPECT_NE(ia, ib);
  EXPECT_NE(a.file_id, b.file_id);
}

// A plain-text file gets a short header without the dialect's own lines. The dialect still chooses
// the subject: Transx names the kind of text, SEAT puts its prefix before the link's subject, and
// the plain dialect uses the link's subject alone.
TEST_F(MencHdr, PlainTextSubjects) {
  style(MDIAL_TRANSX, MENC_B86);
  tf.flags = QF_PLAIN_TEXT | QF_RECEIPT;
  const std::string tail = "From: fido@kov.test (Joe Sysop)\nTo: peer@kov.test\nContent-Type: text/plain; charset=us-ascii\n\n";
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "), std::string(kRfcStart) + "Subject: Receipt\n" + tail);
  tf.flags = QF_PLAIN_TEXT;
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "), std::string(kRfcStart) + "Subject: Transport\n" + tail);
  style(MDIAL_SEAT, MENC_BASE64);
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "),
            std::string(kRfcStart) + "Subject: Ftn Mail Transport - Fido mail\n" + tail);
  style(MDIAL_PLAIN, MENC_BASE64);
  // With nothing to write, the whole Subject line is left out, not written empty.
  link.subject[0] = '\0';
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "), std::string(kRfcStart) + tail);
}

TEST_F(MencHdr, NoHeaderFlagAndCcLines) {
  style(MDIAL_PLAIN, MENC_BASE64);
  add_cc("cc@kov.test");
  tf.flags = QF_PLAIN_TEXT;
  acc.type = MAT_NETMAIL;
  // Drops the whole RFC 822 header of a plain text on this account. The CC lines remain, with the
  // empty line that ends the block.
  acc.no_rfc_header = 1;
  EXPECT_EQ(headers(1, 1), "CC: cc@kov.test\n\n");
  // Cut into several mails a headerless file cannot be sent.
  int lines = -1;
  headers(1, 2, &lines);
  EXPECT_EQ(lines, 0);
  // Netmail and packet channels never carry a Message-ID.
  acc.no_rfc_header = 0;
  std::string text = headers(1, 1);
  // The block starts straight at its Date line, with no Message-ID before it.
  EXPECT_EQ(text.rfind("Date: ", 0), 0u);
  EXPECT_NE(text.find("\nCC: cc@kov.test\n\n"), std::string::npos);
}

TEST_F(MencHdr, PlainWithReceiptsAndHeaderTxt) {
  style(MDIAL_PLAIN, MENC_UUE);
  // With receipts on, even the plain dialect carries the Ftn- lines that identify the file and its
  // segment.
  node.link_kinds = LINK_MAIL | NODE_LINK_RECEIPTS;
  {
    std::ofstream h(dir.file("header.txt"));
    // The section name is matched without regard to case, as "%Uu%" serves UUE. The text runs to
    // the next "%%" and keeps its own empty line; what stands before, between and after the
    // sections is left out.
    h << "ignored\n%mime%\nfor base64\n%%\n%Uu%\nSent by kovaline.\n\nAsk the sysop.\n%%\nafter\n";
  }
  std::string want = std::string(kRfcStart) +
                     "To: peer@kov.test\nFrom: \"Joe Sysop\" <fido@kov.test>\nSubject: Fido mail\n"
                     "Content-Type: text/plain; charset=us-ascii\n"
                     "\nFtn-File-ID: 0000002A1234ABCD-fido@kov.test\nFtn-Crc32: DEADBEEF\nFtn-Seg: 1-1\n"
                     "Ftn-Seg-Crc32: CAFEBABE\nFtn-Seg-ID: 0000002A1234ABCD-fido@kov.test\n"
                     "\nSent by kovaline.\n\nAsk the sysop.\n"
                     "\nbegin 644 0000abcd.pkt\n";
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "), want);
  // A header.txt without the encoding's section: only the intro follows.
  node.link_kinds = LINK_MAIL;
  style(MDIAL_PLAIN, MENC_XXE);
  EXPECT_EQ(blank_value(headers(1, 1), "Date: "), std::string(kRfcStart) + kSingles[1].text);
}

TEST_F(MencHdr, TextsCannotBreakTheirLines) {
  style(MDIAL_PLAIN, MENC_BASE64);
  std::snprintf(link.subject, sizeof link.subject, "hi\r\nBcc: victim@kov.test");
  std::snprintf(link.address, sizeof link.address, "peer@kov.test\nBcc: other@kov.test");
  std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe \"the\" Sysop");
  tf.name = "a\"b\r\nX: y.pkt";
  // Part 1 holds the partial header and the enclosed one, so the texts are checked in both.
  std::string text = headers(1, 3);
  EXPECT_EQ(text.find("\nBcc:"), std::string::npos);
  EXPECT_EQ(text.find("\nX: y"), std::string::npos);
  // Inside a quoted name a '"' gets a backslash, and CR and LF turn into one '_' each, so "b\r\nX"
  // is written as "b__X".
  EXPECT_NE(text.find("name=\"a\\\"b__X: y.pkt\""), std::string::npos);
  EXPECT_NE(text.find("From: \"Joe \\\"the\\\" Sysop\" <fido@kov.test>"), std::string::npos);
  // The name is global and TearDown does not put it back.
  std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
}

struct TzCase {
  const char* tz;
  time_t t;
  const char* line;
};

// POSIX TZ texts count hours west of Greenwich, so "CET-1" is +0100 and "XST5:30" is -0530. In the
// last case 1798200000 is 25 Dec 2026 12:00 UTC; December is summer time under that rule, so 13
// hours are added and the date moves on to the 26th.
TEST(MencHdrDate, TimeZones) {
  const TzCase cases[] = {
      {"UTC0", 0, "Date: Thu, 01 Jan 1970 00:00:00  +0000"},
      {"CET-1", 0, "Date: Thu, 01 Jan 1970 01:00:00  +0100"},
      {"XST5:30", 86400, "Date: Thu, 01 Jan 1970 18:30:00  -0530"},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", 1798200000, "Date: Sat, 26 Dec 2026 01:00:00  +1300"},
  };
  const char* old = std::getenv("TZ");
  // Copied, because setenv() below may overwrite the text that getenv() pointed to.
  std::string saved = old != nullptr ? old : "";
  for (const TzCase& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(menc_date_line(c.t), c.line);
  }
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(menc_date2(0), "01 Jan 70  01:00:00");
  // A TZ that was not set must be removed again. Setting it to "" would mean UTC and not the
  // system's default zone.
  if (old != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(MencHdrText, ControlsAndQuotes) {
  // CR and LF become one space each, while the tab is kept.
  EXPECT_EQ(menc_header_text("a\r\nb\tc"), "a  b\tc");
  EXPECT_EQ(menc_header_text("a\nb", '_'), "a_b");
  EXPECT_EQ(menc_quoted_text("say \"hi\" \\ bye"), "say \\\"hi\\\" \\\\ bye");
}

}  // namespace
