// Packets: header forms against bytes written by hand, the P2K message
// writer and reader, the filter (also on cut and hostile packets), packet
// ends, netmail export, and packets exchanged with crashmail.
#include "fido/pkt.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "fido/msg.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector and no error. A test that must tell a missing
// packet from an empty one therefore checks for existence as well.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. Errors are not reported, so a test that may run out of space has to
// read the file back before it relies on it.
void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Stores the low byte first, as packet words are laid out: put16(b, 20, 5020) gives 0x9C at 20 and
// 0x13 at 21. The buffer grows when the word lies past its end, so an offset that is too large
// changes the size and shows up in a comparison of the whole header.
void put16(Bytes& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}

void append16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// With nul left at its default the string gets the closing zero byte that packed messages use as
// separator; an empty string then still adds one byte.
void append_str(Bytes& b, const std::string& s, bool nul = true) {
  b.insert(b.end(), s.begin(), s.end());
  if (nul) b.push_back(0);
}

// There is no bounds check: off + 1 must lie inside b. Tests on files therefore assert the size
// before they read words.
uint16_t get16(const Bytes& b, size_t off) { return uint16_t(b[off] | (b[off + 1] << 8)); }

struct tm fixed_time() {
  struct tm t{};
  // The fields follow struct tm, so the year counts from 1900 and month 11 is December. The packet
  // header stores the full year 2026 but keeps the month counted from 0, which is why the tables
  // below have 11 at offset 6 while the message date says "21 Dec".
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 21;
  t.tm_hour = 16;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

// A type-2 header by the byte table: 2:5020/100 -> 2:5020/200, "secret".
Bytes hand_type2() {
  // Words 0 and 2 are the nodes, 4 to 14 the date and time, 18 the packet version, 20 and 22 the
  // nets, 34 and 36 the zones; the first of each pair is the origin. Bytes not set here must be
  // zero in the encoder's output too, because the tests compare all 58.
  Bytes b(58, 0);
  put16(b, 0, 100);
  put16(b, 2, 200);
  put16(b, 4, 2026);
  put16(b, 6, 11);
  put16(b, 8, 21);
  put16(b, 10, 16);
  put16(b, 12, 5);
  put16(b, 14, 9);
  put16(b, 16, 0);
  put16(b, 18, 2);
  put16(b, 20, 5020);
  put16(b, 22, 5020);
  b[24] = 0xFE;
  b[25] = 2;
  // The password field is the eight bytes from 26 to 33. Six are used here and the other two stay
  // zero; the origin zone follows directly at 34.
  std::memcpy(&b[26], "secret", 6);
  put16(b, 34, 2);
  put16(b, 36, 2);
  return b;
}

// A packed message by hand: header, to, from, subject, text with its NUL.
Bytes hand_message(uint16_t onode, uint16_t dnode, uint16_t onet, uint16_t dnet, uint16_t attr,
                   const std::string& to, const std::string& from, const std::string& subj,
                   const std::string& text) {
  // The fixed part is seven words and a date of 20 bytes, 14 + 20 = 34, so the first string starts
  // at offset 34 of the message. Later tests use this number to work out where the strings and the
  // text begin. The word at offset 12 is the cost, and there is no field for zones or points.
  Bytes b;
  append16(b, 2);
  append16(b, onode);
  append16(b, dnode);
  append16(b, onet);
  append16(b, dnet);
  append16(b, attr);
  append16(b, 0);
  std::string date = "21 Dec 26  16:05:09";
  append_str(b, date);  // 19 characters + NUL = 20 bytes
  append_str(b, to);
  append_str(b, from);
  append_str(b, subj);
  append_str(b, text);
  return b;
}

// Gives every test its own directory tree and points the global configuration at it. The directory
// names end in a slash because file names are appended to them directly. The domains and addresses
// are members of the fixture that g_cfg only points to, so they must be taken out of g_cfg before
// the fixture goes.
struct PktEnv : ::testing::Test {
  ScratchDir dir{"kovpkt"};
  std::string work, temp, queue;
  // An address names its domain by position in this table counted from 1: domain 1 is "fidonet"
  // and domain 2 is "othernet". The number in each entry is the zone. The 2.2 tests depend on this
  // order when they turn names into numbers and back.
  DomainEntry domains[2] = {{2, "fidonet"}, {1, "othernet"}};
  FtnAddr own[1] = {{1, 2, 5020, 200, 0}};

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    work = dir.path + "/work/";
    temp = dir.path + "/temp/";
    queue = dir.path + "/queue/";
    for (const std::string& d : {work, temp, queue}) mkdir(d.c_str(), 0700);
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", temp.c_str());
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", queue.c_str());
    g_cfg.domains = domains;
    g_cfg.domain_count = 2;
    g_cfg.akas = own;
    g_cfg.aka_count = 1;
    g_cfg.debug_flags = 0;
    // The export code remembers packets between calls. Without this reset, here and in TearDown, a
    // test could be handed what an earlier test left, whose files are gone.
    pkt_netmail_reset();
  }
  // This runs even when SetUp of a derived fixture skipped the test or failed, so it uses nothing
  // that a derived fixture sets up.
  void TearDown() override {
    g_cfg.domains = nullptr;
    g_cfg.domain_count = 0;
    g_cfg.akas = nullptr;
    g_cfg.aka_count = 0;
    g_cfg.work_dir[0] = g_cfg.temp_dir[0] = g_cfg.queue_dir[0] = 0;
    pkt_netmail_reset();
  }
};

// ---------------------------------------------------------------------------
// Header forms.

TEST(PktHeader, Type2MatchesTheByteTable) {
  // The origin has point 3, but the expected bytes hold no 3 anywhere: a plain type-2 header has
  // no field for a point, and the encoder must drop it without disturbing other fields.
  FtnAddr o{0, 2, 5020, 100, 3}, d{0, 2, 5020, 200, 0};
  uint8_t out[PKT_HEADER_SIZE];
  pkt_header_encode(pkt_header_make(PKT_FORMAT_2, o, d, "secret", fixed_time()), out);
  EXPECT_EQ(hand_type2(), Bytes(out, out + sizeof out));
}

TEST(PktHeader, Type2PlusMatchesTheByteTable) {
  // 2:999/1.5 -> 1:2/3
  FtnAddr o{0, 2, 999, 1, 5}, d{0, 1, 2, 3, 0};
  uint8_t out[PKT_HEADER_SIZE];
  pkt_header_encode(pkt_header_make(PKT_FORMAT_2PLUS, o, d, "12345678", fixed_time()), out);
  Bytes b(58, 0);
  // A 2+ header is a type-2 header with more fields behind it. The zones stand twice, at 34 and 36
  // and again at 46 and 48, and the points are at 50 and 52. Here 2:999/1.5 gives 2 at both 34 and
  // 46 and 5 at 50.
  put16(b, 0, 1);
  put16(b, 2, 3);
  put16(b, 4, 2026);
  put16(b, 6, 11);
  put16(b, 8, 21);
  put16(b, 10, 16);
  put16(b, 12, 5);
  put16(b, 14, 9);
  put16(b, 18, 2);
  put16(b, 20, 999);
  put16(b, 22, 2);
  b[24] = 0xFE;
  b[25] = 2;
  std::memcpy(&b[26], "12345678", 8);  // eight characters: no NUL
  put16(b, 34, 2);
  put16(b, 36, 1);
  // The capability word at 44 and its copy at 40 hold the same value with the two bytes exchanged:
  // 01 00 at 44 and 00 01 at 40. Read low byte first they are 0x0001 and 0x0100, and a reader
  // takes the header for 2+ only when the pair agrees in this way.
  b[40] = 0x00;  // capability copy 0x0100
  b[41] = 0x01;
  b[42] = 0;
  b[43] = 24;
  b[44] = 0x01;  // capability word 0x0001
  b[45] = 0x00;
  put16(b, 46, 2);
  put16(b, 48, 1);
  put16(b, 50, 5);
  put16(b, 52, 0);
  EXPECT_EQ(b, Bytes(out, out + sizeof out));
  EXPECT_EQ(0x0100, get16(b, 40));
  EXPECT_EQ(PKT_FORMAT_2PLUS, pkt_header_type(out));
}

TEST_F(PktEnv, Type22MatchesTheByteTableWithDomains) {
  FtnAddr o{1, 2, 5020, 200, 7}, d{2, 1, 2, 3, 4};
  uint8_t out[PKT_HEADER_SIZE];
  pkt_header_encode(pkt_header_make(PKT_FORMAT_22, o, d, nullptr, fixed_time()), out);
  Bytes b(58, 0);
  put16(b, 0, 200);
  put16(b, 2, 3);
  // The 2.2 form puts the points at 4 and 6, where the other forms have the year and the month. It
  // carries no date, so the time passed in must leave no trace, and bytes 8 to 15 stay zero. The 2
  // at offset 16 is what marks this form.
  put16(b, 4, 7);
  put16(b, 6, 4);
  put16(b, 16, 2);
  put16(b, 18, 2);
  put16(b, 20, 5020);
  put16(b, 22, 2);
  b[24] = 0xFE;
  b[25] = 2;
  put16(b, 34, 2);
  put16(b, 36, 1);
  std::memcpy(&b[38], "fidonet", 7);
  std::memcpy(&b[46], "othernet", 8);  // fills the field: no NUL
  EXPECT_EQ(b, Bytes(out, out + sizeof out));

  FtnAddr ro{}, rd{};
  // The way back: the names at 38 and 46 are looked up in the domain table, so "fidonet" becomes 1
  // and "othernet" 2. The second name has no closing zero, so the reader must stop after eight
  // bytes and not run on into offset 54.
  ASSERT_EQ(0, pkt_header_addrs(out, &ro, &rd));
  EXPECT_EQ(1, ro.domain);
  EXPECT_EQ(7, ro.point);
  EXPECT_EQ(5020, ro.net);
  EXPECT_EQ(2, rd.domain);
  EXPECT_EQ(4, rd.point);
  EXPECT_EQ(1, rd.zone);
}

TEST(PktHeader, WriterPutsTheHeaderAtTheCurrentPositionWithTodaysDate) {
  ScratchDir dir("kovpkt");
  std::string path = dir.file("h.pkt");
  FileHandle* h = fio_open(path.c_str(), "cwb");
  ASSERT_NE(nullptr, h);
  fio_write("xyz", 1, 3, h);
  FtnAddr o{0, 2, 5020, 100, 0}, d{0, 2, 5020, 200, 0};
  // Taken before the header is written, so that the test has a date of its own to compare with.
  // Only year and month are checked against it, as the seconds may move on between the two calls.
  time_t t0 = time(nullptr);
  ASSERT_EQ(0, pkt_write_header(PKT_FORMAT_2, o, d, "secret", h));
  ASSERT_EQ(0, fio_close(h));
  Bytes got = read_bytes(path);
  ASSERT_EQ(3u + 58u, got.size());
  // Three bytes were written first, so the header must start at 3. A writer that went back to the
  // start of the file would overwrite "xyz" and give 58 bytes and not 61.
  Bytes hdr(got.begin() + 3, got.end());
  struct tm now{};
  localtime_r(&t0, &now);
  EXPECT_EQ(now.tm_year + 1900, get16(hdr, 4));
  EXPECT_EQ(now.tm_mon, get16(hdr, 6));
  Bytes want = hand_type2();
  // The date fields can't be known in advance, so they are copied from the result into the
  // expected header. After that a single comparison covers all other bytes, including those that
  // must be zero.
  for (size_t off : {4, 6, 8, 10, 12, 14}) put16(want, off, get16(hdr, off));
  EXPECT_EQ(want, hdr);
}

// How a reader sees a header: the type and the addresses by type.
TEST(PktHeader, RecognitionTable) {
  // Each edit changes a plain type-2 header in as few words as the case needs. A type of -1 means
  // that the header can't be read and that no address may be taken from it. The lambdas capture
  // nothing, which lets them convert to the plain function pointer.
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
    int type;
    FtnAddr orig;
  };
  const Case cases[] = {
      {"plain type 2", [](Bytes&) {}, PKT_FORMAT_2, {0, 2, 5020, 100, 0}},
      {"not type 2", [](Bytes& b) { put16(b, 18, 1); }, -1, {}},
      {"2+ capability and swapped copy",
       [](Bytes& b) {
         // The zone at 46 is set to 3 while the one at 34 remains 2. The expected origin
         // 3:5020/100.9 therefore shows that the later zone field and the point at 50 are used
         // once the capability pair is accepted.
         put16(b, 40, 0x0100);
         put16(b, 44, 0x0001);
         put16(b, 46, 3);
         put16(b, 50, 9);
       },
       PKT_FORMAT_2PLUS, {0, 3, 5020, 100, 9}},
      {"2+ word without its swapped copy",
       [](Bytes& b) {
         // Both words are 0x0001, so the copy is not exchanged and the header falls back to plain
         // type 2, with the zone from 34 and no point.
         put16(b, 40, 0x0001);
         put16(b, 44, 0x0001);
       },
       PKT_FORMAT_2, {0, 2, 5020, 100, 0}},
      {"capability without bit 0",
       [](Bytes& b) {
         // The pair agrees here, 0x0002 and 0x0200, but bit 0 is not set. Agreement alone is not
         // enough; the header must also announce the 2+ form.
         put16(b, 40, 0x0200);
         put16(b, 44, 0x0002);
       },
       PKT_FORMAT_2, {0, 2, 5020, 100, 0}},
      {"2.2 by sub-version",
       [](Bytes& b) {
         // With 2 at offset 16, word 4 is no longer a year but the origin point. It is set to 6
         // because the base header has 2026 there.
         put16(b, 16, 2);
         put16(b, 4, 6);
       },
       PKT_FORMAT_22, {0, 2, 5020, 100, 6}},
  };
  for (const Case& c : cases) {
    Bytes b = hand_type2();
    c.edit(b);
    EXPECT_EQ(c.type, pkt_header_type(b.data())) << c.what;
    FtnAddr o{};
    // The destination pointer is null, as a caller that needs only the origin may pass it.
    int r = pkt_header_addrs(b.data(), &o, nullptr);
    if (c.type < 0) {
      EXPECT_EQ(-1, r) << c.what;
      continue;
    }
    EXPECT_EQ(0, r) << c.what;
    EXPECT_EQ(0, addr_cmp(c.orig, o)) << c.what;
    PacketHeader h;
    EXPECT_EQ(c.type, pkt_header_decode(b.data(), &h)) << c.what;
    EXPECT_STREQ("secret", h.password) << c.what;
  }
}

TEST(PktHeader, PasswordOfEightIsCutAtItsField) {
  Bytes b = hand_type2();
  std::memcpy(&b[26], "ABCDEFGH", 8);
  // The password has no closing zero, and byte 34 is the low byte of the origin zone. A reader
  // that looked for a zero would return "ABCDEFGHZ". The decoded field needs nine bytes to hold
  // eight characters and its end.
  b[34] = 'Z';  // the byte after the field is not part of it
  PacketHeader h;
  pkt_header_decode(b.data(), &h);
  EXPECT_STREQ("ABCDEFGH", h.password);
}

TEST_F(PktEnv, P2kHeaderMatchesTheByteTable) {
  std::string path = dir.file("p.p2k");
  FileHandle* h = fio_open(path.c_str(), "cwb");
  ASSERT_NE(nullptr, h);
  FtnAddr o{1, 2, 5020, 200, 0}, d{0, 2, 5020, 100, 3};
  ASSERT_EQ(0, pkt_write_header(PKT_FORMAT_P2K, o, d, "pw", h));
  ASSERT_EQ(0, fio_close(h));
  Bytes b(129, 0);
  std::memcpy(&b[0], "P2K", 3);
  // Words 3 and 5 are the sizes of the two headers: 129 for this one and 76 for the fixed part of
  // each message behind it. The message tests count their offsets from these two numbers.
  put16(b, 3, 129);
  put16(b, 5, 76);
  put16(b, 7, 2);
  put16(b, 9, 5020);
  put16(b, 11, 200);
  put16(b, 13, 0);
  // Texts here have a length byte and a fixed room behind it. A domain takes 1 + 30 bytes, so 15 +
  // 31 = 46 is where the destination address starts, and 54 + 31 = 85 is the length of the
  // password. Its eight characters end at 94, where the next length byte stands with room up to
  // 125.
  b[15] = 7;
  std::memcpy(&b[16], "fidonet", 7);
  put16(b, 46, 2);
  put16(b, 48, 5020);
  put16(b, 50, 100);
  put16(b, 52, 3);
  b[54] = 0;
  b[85] = 2;
  std::memcpy(&b[86], "pw", 2);
  b[94] = 13;
  std::memcpy(&b[95], "Kovaline 2.24", 13);
  put16(b, 125, 2000);
  put16(b, 127, 100);
  EXPECT_EQ(b, read_bytes(path));

  P2kPacketHeader p;
  ASSERT_EQ(0, p2k_header_decode(b.data(), &p));
  EXPECT_STREQ("fidonet", p.orig_domain);
  EXPECT_STREQ("pw", p.password);
  EXPECT_EQ(3, p.dest.point);
  // Hostile lengths are cut to their fields.
  b[15] = 255;
  std::memset(&b[16], 'x', 30);
  b[85] = 200;
  ASSERT_EQ(0, p2k_header_decode(b.data(), &p));
  // The length byte says 255 but the field has 30 characters. Taking the length as it stands would
  // read through the destination address and beyond, so the decoder must use the smaller of the
  // two.
  EXPECT_EQ(30u, std::strlen(p.orig_domain));
  EXPECT_LE(std::strlen(p.password), 8u);
}

// The message the writer tests share: from point 3 of 2:5020/100 to 2:5020/200, private and with a
// file attached, which is 0x11 as an attribute word. The cost of 7 is there so that its field
// differs from zero. Tests that need other addresses change the copy they get.
MsgHeader make_msg_header() {
  MsgHeader m{};
  std::snprintf(m.from, sizeof m.from, "Alice A");
  std::snprintf(m.to, sizeof m.to, "Bob B");
  std::snprintf(m.subject, sizeof m.subject, "Test subj");
  std::snprintf(m.date, sizeof m.date, "21 Dec 26  16:05:09");
  m.orig_zone = 2;
  m.orig_net = 5020;
  m.orig_node = 100;
  m.orig_point = 3;
  m.dest_zone = 2;
  m.dest_net = 5020;
  m.dest_node = 200;
  m.attr = uint16_t(MSG_ATTR_PVT | MSG_ATTR_FIL);
  m.cost = 7;
  return m;
}

TEST(PktMsgHeader, PackedHeaderMatchesTheByteTable) {
  ScratchDir dir("kovpkt");
  std::string path = dir.file("m.bin");
  FileHandle* h = fio_open(path.c_str(), "cwb");
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, pkt_write_msg_header(make_msg_header(), h));
  ASSERT_EQ(0, fio_close(h));
  Bytes want = hand_message(100, 200, 5020, 5020, 0x11, "Bob B", "Alice A", "Test subj", "");
  want.pop_back();  // no text written yet
  // The cost is the seventh word, at offset 12, and hand_message writes 0 there. The origin point
  // 3 is nowhere in the expected bytes because the packed header has no field for it.
  put16(want, 12, 7);
  EXPECT_EQ(want, read_bytes(path));
}

// ---------------------------------------------------------------------------
// P2K messages.

// Writes a P2K message whose source text is `text` (as after a stored
// header), returns the file.
std::string write_p2k_message(const ScratchDir& dir, const char* area, const std::string& text) {
  // The header writer gets no text, so it can't know the text length. The copy that follows has to
  // go back and fill it in, which is why the output is opened for reading and writing and why the
  // two calls must come in this order. An empty path means that a step failed.
  std::string src = dir.file("src.txt"), path = dir.file("msg.p2k");
  write_bytes(src, Bytes(text.begin(), text.end()));
  FileHandle* out = fio_open(path.c_str(), "c+bCs");
  FileHandle* in = fio_open(src.c_str(), "rb");
  if (!out || !in) return {};
  fio_write("P2K-HEADER", 1, 10, out);  // the message need not start at 0
  bool ok = pkt_write_p2k_msg_header(make_msg_header(), out, area) == 0 && pkt_copy_p2k_text(in, out) == 0;
  fio_close(in);
  // The close comes first in the condition so that the file is closed even when a writer call
  // failed. Its result counts too, since buffered bytes may fail only then.
  if (fio_close(out) != 0 || !ok) return {};
  return path;
}

TEST(PktP2kMessage, ControlLinesPidKeptMsgidDroppedTextPatched) {
  ScratchDir dir("kovpkt");
  std::string text = "\001MSGID: 2:5020/100.3 1234abcd\r\001PID: Tester 1\r\001INTL 2:5020/200 2:5020/100\r"
                     "Hello\rWorld\r";
  // A zero in a literal would end the text there, so it is added by push_back. What follows it
  // must not reach the packet: a stored text ends at its first zero.
  text.push_back('\0');
  text += "garbage after NUL";
  std::string path = write_p2k_message(dir, nullptr, text);
  ASSERT_FALSE(path.empty());
  Bytes b = read_bytes(path);
  const size_t m = 10;  // message header offset
  ASSERT_GE(b.size(), m + 76);
  EXPECT_EQ(0, std::memcmp(&b[m], "P2K", 3));
  EXPECT_EQ(2, get16(b, m + 3));      // origin zone
  EXPECT_EQ(100, get16(b, m + 7));    // origin node
  EXPECT_EQ(3, get16(b, m + 9));      // origin point
  EXPECT_EQ(200, get16(b, m + 15));   // destination node
  EXPECT_EQ(100, get16(b, m + 23));   // origin again
  EXPECT_EQ(P2K_FLAG_PVT | P2K_FLAG_FIL, b[m + 35]);
  EXPECT_EQ(2, get16(b, m + 36));
  EXPECT_EQ(1, get16(b, m + 38));
  EXPECT_EQ(8, b[m + 44]);
  EXPECT_EQ(0, std::memcmp(&b[m + 45], "US-ASCII", 8));
  EXPECT_EQ(5, b[m + 70]);
  // The length is stored low byte first. The top byte is widened before the shift so that a value
  // of 0x80 or more does not run into the sign of an int. The expected 12 counts only the two body
  // lines, without the control lines, the zero and what follows it.
  uint32_t len = uint32_t(b[m + 40] | b[m + 41] << 8 | b[m + 42] << 16 | uint32_t(b[m + 43]) << 24);
  EXPECT_EQ(std::string("Hello\rWorld\r").size(), len);
  // Fields after the header.
  size_t p = m + 76;
  EXPECT_EQ(0, b[p]);
  p += 1;
  std::string msgid(reinterpret_cast<const char*>(&b[p + 1]), b[p]);
  // rfind with position 0 asks whether the text begins with this. Only the address part of the id
  // is compared.
  EXPECT_EQ(0u, msgid.rfind("2:5020/100.3 ", 0)) << msgid;
  p += 1 + b[p];
  std::string from(reinterpret_cast<const char*>(&b[p + 1]), b[p]);
  EXPECT_EQ("Alice A", from);
  p += 1 + b[p];
  p += 1 + b[p];  // to
  p += 1 + b[p];  // subject
  EXPECT_EQ(0, b[p]);  // area: netmail
  p += 1;
  EXPECT_EQ(0, b[p]);
  p += 1;
  // The source had three control lines. MSGID has its own field and the INTL addresses are in the
  // address fields, so only PID remains as an entry.
  EXPECT_EQ(1, get16(b, p));  // one control entry: PID
  p += 2;
  std::string entry(reinterpret_cast<const char*>(&b[p + 1]), b[p]);
  EXPECT_EQ("PID: Tester 1\r", entry);
  p += 1 + b[p];
  // First list: origin; second: origin, destination.
  EXPECT_EQ(100, get16(b, p + 4));
  EXPECT_EQ(100, get16(b, p + 8 + 4));
  EXPECT_EQ(200, get16(b, p + 16 + 4));
  p += 24;
  // The text runs to the end of the file and has no closing zero; in P2K the length in the header
  // alone tells where it ends.
  EXPECT_EQ("Hello\rWorld\r", std::string(b.begin() + long(p), b.end()));
}

TEST(PktP2kMessage, LongControlLineIsCutToItsLengthByte) {
  ScratchDir dir("kovpkt");
  // The line is 7 + 400 characters and its CR, far more than a length byte can count. It is cut to
  // 255 with the CR kept as the last byte, so 254 characters of the line itself remain.
  std::string text = "\001X-LONG " + std::string(400, 'a') + "\rBody\r";
  std::string path = write_p2k_message(dir, nullptr, text);
  ASSERT_FALSE(path.empty());
  FileHandle* h = fio_open(path.c_str(), "rb");
  ASSERT_NE(nullptr, h);
  fio_seek(h, 10, SEEK_SET);
  MessageRecord rec;
  std::memset(&rec, 0, sizeof rec);
  ASSERT_EQ(1, pkt_read_p2k_msg_header(h, &rec));
  char body[6] = {};
  ASSERT_EQ(5u, rec.text_length);
  ASSERT_EQ(5u, fio_read(body, 1, 5, h));
  EXPECT_STREQ("Body\r", body);
  fio_close(h);
  Bytes b = read_bytes(path);
  // Counted from the end because the fields before the entry vary in length: 5 bytes of body, 24
  // of address lists, and 1 + 255 for the entry. The word just before it is the number of entries
  // and must be 1, which shows that the rest of the line did not become a second entry.
  size_t p = size_t(b.size()) - 5 - 24 - 256;  // text, address lists, one 255-byte entry
  EXPECT_EQ(255, b[p]);
  EXPECT_EQ('\r', b[p + 255]);
  EXPECT_EQ(1, get16(b, p - 2));
}

TEST(PktP2kMessage, NetmailAndEchomailReadBack) {
  // The cast gives the list an element type, as a bare nullptr and a string literal don't agree on
  // one. A null area means netmail, a name means echomail, and everything checked below must come
  // out the same for both.
  for (const char* area : {static_cast<const char*>(nullptr), "LOCAL.ECHO"}) {
    ScratchDir dir("kovpkt");
    std::string path = write_p2k_message(dir, area, std::string("\001PID: x\rBody text\r"));
    ASSERT_FALSE(path.empty());
    FileHandle* h = fio_open(path.c_str(), "rb");
    ASSERT_NE(nullptr, h);
    fio_seek(h, 10, SEEK_SET);
    MessageRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.flags = MSGF_PACKET;
    ASSERT_EQ(1, pkt_read_p2k_msg_header(h, &rec)) << (area ? area : "netmail");
    EXPECT_STREQ("Alice A", rec.header.from);
    EXPECT_STREQ("Bob B", rec.header.to);
    EXPECT_STREQ("Test subj", rec.header.subject);
    EXPECT_EQ(3, rec.orig.point);
    EXPECT_EQ(200, rec.dest.node);
    EXPECT_EQ(MSG_ATTR_PVT | MSG_ATTR_FIL, rec.attributes);
    // The reader exchanges the flags: the record comes in marked MSGF_PACKET and goes out marked
    // MSGF_P2K, with the first one removed.
    EXPECT_EQ(MSGF_P2K, rec.flags & (MSGF_P2K | MSGF_PACKET));
    ASSERT_EQ(10u, rec.text_length);
    char text[11] = {};
    // The file now stands at the first byte of the text, behind the control entry and the address
    // lists, so a caller can read text_length bytes without a seek. "Body text" and its CR are 10
    // bytes, and the PID line is not among them.
    ASSERT_EQ(10u, fio_read(text, 1, 10, h));
    EXPECT_STREQ("Body text\r", text);
    fio_close(h);
    msg_record_free(&rec);
  }
}

TEST(PktP2kMessage, CutAndHostileMessagesFailCleanly) {
  ScratchDir dir("kovpkt");
  std::string path = write_p2k_message(dir, nullptr, "Text\r");
  ASSERT_FALSE(path.empty());
  Bytes whole = read_bytes(path);
  // Every cut before the text fails; none reads past the end.
  for (size_t cut = 10; cut < whole.size() - 5; ++cut) {
    std::string p = dir.file("cut.p2k");
    write_bytes(p, Bytes(whole.begin(), whole.begin() + long(cut)));
    FileHandle* h = fio_open(p.c_str(), "rb");
    ASSERT_NE(nullptr, h);
    fio_seek(h, 10, SEEK_SET);
    MessageRecord rec;
    std::memset(&rec, 0, sizeof rec);
    EXPECT_EQ(0, pkt_read_p2k_msg_header(h, &rec)) << cut;
    fio_close(h);
    msg_record_free(&rec);
  }
  // Address-list counts far beyond the file.
  Bytes b = whole;
  // The count becomes 65535, which at eight bytes an address would be more than 500 KB in a file
  // of a few hundred bytes. The reader must fail when the file ends and not go by the count.
  put16(b, 10 + 36, 0xFFFF);
  std::string p = dir.file("lists.p2k");
  write_bytes(p, b);
  FileHandle* h = fio_open(p.c_str(), "rb");
  fio_seek(h, 10, SEEK_SET);
  MessageRecord rec;
  std::memset(&rec, 0, sizeof rec);
  EXPECT_EQ(0, pkt_read_p2k_msg_header(h, &rec));
  fio_close(h);
}

// ---------------------------------------------------------------------------
// The filter.

struct Seen {
  // What the filter handed to record_cb, one element per message in each list, so index i is the
  // same message throughout. With drop left empty no message of these tests is dropped, as they
  // all have subjects.
  std::vector<std::string> subjects;
  std::vector<uint32_t> numbers;
  std::vector<FtnAddr> origins;
  std::vector<FtnAddr> msg_origins;
  std::vector<std::string> passwords;
  std::vector<std::string> texts;
  std::string drop;  // subject to drop, "*" for all
};

// The result decides about the message: nonzero drops it from the packet, zero keeps it. All
// values are copied into Seen so that tests can look at them after the filter has returned.
int record_cb(MessageRecord* rec, const FtnAddr& origin, void* arg) {
  Seen* s = static_cast<Seen*>(arg);
  s->subjects.emplace_back(rec->header.subject);
  s->numbers.push_back(rec->number);
  s->origins.push_back(origin);
  s->msg_origins.push_back(rec->orig);
  s->passwords.emplace_back(rec->packet_password ? rec->packet_password : "(none)");
  std::string text;
  // In a type-2 packet text_length includes the closing zero, so the loop stops there to give back
  // the text as it was written. P2K text has no such zero and ends by the count.
  for (uint32_t i = 0; i < rec->text_length; ++i) {
    int c = fio_getc(rec->file);
    if (c == EOF || c == 0) break;
    text.push_back(char(c));
  }
  s->texts.push_back(text);
  // This has to be an EXPECT: the ASSERT forms return without a value, which a function with a
  // result does not allow. P2K packets pass through here as well and must carry the flag too.
  EXPECT_TRUE(rec->flags & MSGF_PACKET);
  return s->drop == "*" || s->drop == rec->header.subject;
}

Bytes three_message_packet() {
  Bytes b = hand_type2();
  for (const char* s : {"one", "two", "three"}) {
    Bytes m = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", s, std::string("text of ") + s + "\r");
    b.insert(b.end(), m.begin(), m.end());
  }
  // Two zero bytes end the packet: they stand where the next message would have its type word 2.
  b.push_back(0);
  b.push_back(0);
  return b;
}

TEST_F(PktEnv, FilterDropsOneMessageAndKeepsTheRest) {
  std::string path = dir.file("a.pkt");
  Bytes orig = three_message_packet();
  write_bytes(path, orig);
  // The filter replaces the file when a message is dropped. The mode is set to something unusual
  // first, so that the check of 0640 below shows the new file took it over.
  chmod(path.c_str(), 0640);
  Seen s;
  s.drop = "two";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), s.subjects);
  // Numbers count the messages as they stand in the packet, so dropping the second does not
  // renumber the third.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), s.numbers);
  EXPECT_EQ((std::vector<std::string>{"text of one\r", "text of two\r", "text of three\r"}), s.texts);
  EXPECT_EQ("secret", s.passwords[0]);
  EXPECT_EQ(100, s.origins[0].node);
  EXPECT_EQ(2, s.origins[0].zone);
  EXPECT_EQ(2, s.msg_origins[0].zone);  // filled from the packet header

  // The expected packet is built again from its parts and not cut out of the original, so it also
  // shows that the kept messages join without a gap and that there is a single end.
  Bytes want = hand_type2();
  for (const char* t : {"one", "three"}) {
    Bytes m = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", t, std::string("text of ") + t + "\r");
    want.insert(want.end(), m.begin(), m.end());
  }
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(want, read_bytes(path));
  struct stat st{};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  // Nothing is left beside the packet.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  // Only the top level is listed, and the work, temp and queue directories are not regular files.
  // The count of 1 is therefore the packet itself, and a copy left beside it would make it 2.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(1u, files);
}

TEST_F(PktEnv, FilterDeletesAPacketWhoseMessagesAreAllDropped) {
  std::string path = dir.file("a.pkt");
  write_bytes(path, three_message_packet());
  Seen s;
  s.drop = "*";
  EXPECT_EQ(PKT_FILTER_DELETED, pkt_filter(path.c_str(), record_cb, 0, &s));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/work"));
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(0u, files);
}

TEST_F(PktEnv, FilterLeavesPacketsItCannotReadUntouched) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes wrong = three_message_packet();
  put16(wrong, 18, 3);
  Bytes p2k_name_but_type2 = three_message_packet();
  // Bytes(20, 2) with parentheses is twenty bytes of value 2, too few for a header of 58. None of
  // the three may reach the callback, which would drop everything.
  std::vector<Case> cases = {{"type 3", wrong}, {"short header", Bytes(20, 2)}, {"empty file", Bytes()}};
  for (const Case& c : cases) {
    std::string path = dir.file("u.pkt");
    write_bytes(path, c.bytes);
    Seen s;
    s.drop = "*";
    EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s)) << c.what;
    EXPECT_EQ(c.bytes, read_bytes(path)) << c.what;
    EXPECT_TRUE(s.subjects.empty()) << c.what;
  }
  // A type-2 packet named as P2K is not a P2K packet.
  std::string path = dir.file("x.P2k");
  // The name decides how the packet is read, in any mix of upper and lower case. Its content is a
  // valid type-2 packet and the callback drops all, so reading it as type 2 would have deleted it.
  write_bytes(path, p2k_name_but_type2);
  Seen s;
  s.drop = "*";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  EXPECT_EQ(p2k_name_but_type2, read_bytes(path));
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(2u, files);  // u.pkt and x.P2k, no copies
}

TEST_F(PktEnv, FilterKeepsCutMessagesAndTheUnreadRest) {
  Bytes whole = three_message_packet();
  // Cut inside the third message's text, and cut inside its header.
  for (size_t cut : {whole.size() - 6, whole.size() - 40}) {
    std::string path = dir.file("c.pkt");
    Bytes b(whole.begin(), whole.begin() + long(cut));
    write_bytes(path, b);
    Seen s;
    s.drop = "one";
    EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s)) << cut;
    Bytes got = read_bytes(path);
    Bytes first = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", "one", "text of one\r");
    // Only the first message went; everything after it is as it was.
    Bytes want(b.begin(), b.begin() + 58);
    // The expected file is the header and everything from byte 58 + first.size() on. No end marker
    // may be added, because the input had none and the last message is still open.
    want.insert(want.end(), b.begin() + 58 + long(first.size()), b.end());
    EXPECT_EQ(want, got) << cut;
  }
  // All messages dropped but bytes that are not a message follow: kept.
  std::string path = dir.file("g.pkt");
  Bytes b = hand_type2();
  Bytes m = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", "one", "x\r");
  b.insert(b.end(), m.begin(), m.end());
  // The first word is 7, neither the 2 that starts a message nor the 0 that ends the packet. The
  // filter can't tell what it is, so the packet must stay although no message is left in it.
  Bytes junk = {7, 0, 'j', 'u', 'n', 'k'};
  b.insert(b.end(), junk.begin(), junk.end());
  write_bytes(path, b);
  Seen s;
  s.drop = "*";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  Bytes want = hand_type2();
  want.insert(want.end(), junk.begin(), junk.end());
  EXPECT_EQ(want, read_bytes(path));
}

TEST_F(PktEnv, FilterWithKeepSourceAndDebugBitLeavesThePacket) {
  std::string path = dir.file("k.pkt");
  Bytes orig = three_message_packet();
  write_bytes(path, orig);
  // Both conditions are needed: this debug bit and a nonzero third argument. The callback is still
  // called for all three messages, but its answers no longer change the file.
  g_cfg.debug_flags = 0x04;
  Seen s;
  s.drop = "*";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 1, &s));
  EXPECT_EQ(3u, s.subjects.size());
  EXPECT_EQ(orig, read_bytes(path));
  // Without keep-source the debug bit does not keep it.
  EXPECT_EQ(PKT_FILTER_DELETED, pkt_filter(path.c_str(), record_cb, 0, &s));
}

// A P2K packet of two messages written through the writers.
Bytes make_p2k_packet(const ScratchDir& dir) {
  // The packet is built in a file, read into memory, and the files are removed again, so tests
  // that count or cut files start from an unchanged directory. The first message begins at 129,
  // right after the packet header, and a second one follows without any separator.
  std::string path = dir.file("build.p2k");
  FileHandle* out = fio_open(path.c_str(), "c+bCs");
  FtnAddr o{0, 2, 5020, 100, 3}, d{0, 2, 5020, 200, 0};
  pkt_write_header(PKT_FORMAT_P2K, o, d, "pass", out);
  for (const char* subj : {"first", "second"}) {
    MsgHeader m = make_msg_header();
    std::snprintf(m.subject, sizeof m.subject, "%s", subj);
    std::string src = dir.file("t.txt");
    // Each message has one control line and one text line, so a reader that mixed up the two or
    // miscounted the first message would not find the second.
    std::string text = std::string("\001PID: p\rtext ") + subj + "\r";
    write_bytes(src, Bytes(text.begin(), text.end()));
    FileHandle* in = fio_open(src.c_str(), "rb");
    pkt_write_p2k_msg_header(m, out, nullptr);
    pkt_copy_p2k_text(in, out);
    fio_close(in);
  }
  fio_close(out);
  Bytes b = read_bytes(path);
  std::remove(path.c_str());
  std::remove(dir.file("t.txt").c_str());
  return b;
}

TEST_F(PktEnv, FilterReadsP2kByLowerCaseName) {
  Bytes pk = make_p2k_packet(dir);
  std::string path = dir.file("0000abcd.p2k");
  write_bytes(path, pk);
  Seen s;
  s.drop = "first";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), s.subjects);
  EXPECT_EQ("text second\r", s.texts[1]);
  EXPECT_EQ(3, s.origins[0].point);  // the message's own origin
  EXPECT_EQ("pass", s.passwords[0]);
  Bytes got = read_bytes(path);
  ASSERT_GT(got.size(), 129u);
  // One message left, then nothing: the second message's bytes follow the header.
  Seen again;
  // A second pass that drops nothing reads the result of the first. It shows that the remaining
  // message starts where the packet header ends and that nothing is left behind it.
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &again));
  EXPECT_EQ((std::vector<std::string>{"second"}), again.subjects);
  // A text length beyond the file is bounded by it.
  Bytes hostile = got;
  // These are the lowest and the highest byte of the text length at offset 40 of the message. The
  // result is 0x7F0000FF, large but still positive in 32 bits. The text must come back as its real
  // 12 characters.
  hostile[129 + 40] = 0xFF;
  hostile[129 + 43] = 0x7F;
  write_bytes(path, hostile);
  Seen h;
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &h));
  ASSERT_EQ(1u, h.texts.size());
  EXPECT_EQ("text second\r", h.texts[0]);
}

// ---------------------------------------------------------------------------
// Names.

TEST(PktArcmailName, Table) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"00ff1234.su0", 1}, {"00ff1234.MO1", 1}, {"/x/y/abcd.th9", 1}, {"a.we", 0},
               {"a.fr0", 1},        {"a.sa7", 1},        {"a.pkt", 0},         {"a.zip", 0},
               {"a.tua", 1},        {"a.su", 0},         {"a.xu0", 0},         {"a.fe00", 0}};
  for (const Case& c : cases) EXPECT_EQ(c.want, pkt_is_arcmail_name(c.name)) << c.name;
}

// ---------------------------------------------------------------------------
// Packet ends and netmail export.

TEST_F(PktEnv, TerminateEndsBothPacketsButNotP2k) {
  QueueNode q{};
  // File names are the numbers in hexadecimal without leading zeros: 0x12 is "12.pkt" and 0xabc is
  // "abc.pkt". One queue node has two packets, and both must get their end.
  q.number = 0x12;
  q.packet2_number = 0xabc;
  q.flags = QN_IN_TQ;
  Bytes h = hand_type2();
  write_bytes(work + "12.pkt", h);
  write_bytes(work + "abc.pkt", h);
  write_bytes(work + "12.p2k", Bytes(129, 1));
  pkt_terminate(&q);
  Bytes ended = h;
  ended.push_back(0);
  ended.push_back(0);
  EXPECT_EQ(ended, read_bytes(work + "12.pkt"));
  EXPECT_EQ(ended, read_bytes(work + "abc.pkt"));
  EXPECT_EQ(Bytes(129, 1), read_bytes(work + "12.p2k"));
  // Without flag 0x8 nothing happens; missing packets are not created.
  q.flags = 0;
  pkt_terminate(&q);
  // Comparing with the once-ended packet shows that the call without the flag did not add a second
  // pair of zero bytes.
  EXPECT_EQ(ended, read_bytes(work + "12.pkt"));
  q.flags = QN_IN_TQ;
  q.number = 0x77;
  std::remove((work + "abc.pkt").c_str());
  pkt_terminate(&q);
  EXPECT_FALSE(std::filesystem::exists(work + "77.pkt"));
  EXPECT_FALSE(std::filesystem::exists(work + "abc.pkt"));
}

// A node table of one node, 2:5020/100, and a stored message to it.
struct PktExport : PktEnv {
  // The node record points to its addresses, name, lock and secrets, all members here, and g_cfg
  // in turn points to the node. They must outlive every use by the queue code, so TearDown shuts
  // the queue down first and only then takes the node out of the configuration.
  NodeRecord node{};
  FtnAddr node_akas[1] = {{1, 2, 5020, 100, 0}};
  char node_name[64] = "Peer";
  NodeSecrets secrets{};
  char pw[9] = "PKTPW";
  OsMutex node_lock = PTHREAD_MUTEX_INITIALIZER;
  std::string netmail;

  void SetUp() override {
    PktEnv::SetUp();
    node.akas = node_akas;
    node.aka_count = 1;
    node.name = node_name;
    node.node_id = 1;
    node.lock = &node_lock;
    secrets.packet_password = pw;
    node.secrets = &secrets;
    g_cfg.nodes = &node;
    g_cfg.node_count = 1;
    netmail = dir.path + "/netmail/";
    mkdir(netmail.c_str(), 0700);
  }
  void TearDown() override {
    q_shutdown();  // the queue list points at this fixture's node
    g_cfg.nodes = nullptr;
    g_cfg.node_count = 0;
    PktEnv::TearDown();
  }

  // Writes n.msg with the stored header and text; fills rec as the netmail
  // scan would.
  void stored_message(uint32_t n, const char* subject, const std::string& text, MessageRecord* rec) {
    uint8_t hdr[MSG_HEADER_SIZE];
    FtnAddr o = own[0], d = node_akas[0];
    msg_build_stored_header(hdr, "Sysop", "Peer Sysop", 1, subject, "21 Dec 26  16:05:09", o, d);
    Bytes b(hdr, hdr + sizeof hdr);
    b.insert(b.end(), text.begin(), text.end());
    write_bytes(netmail + std::to_string(n) + ".msg", b);
    std::memset(rec, 0, sizeof *rec);
    msg_header_decode(hdr, &rec->header);
    rec->orig = o;
    rec->dest = d;
    rec->number = n;
    rec->attributes = 1;
  }

  // The subjects of a type-2 family packet, read with our own filter.
  std::vector<std::string> subjects_of(const std::string& path) {
    // The filter may rewrite what it reads, and these packets are still being added to, so it
    // works on a copy. The extension matters because the filter goes by it, and this one makes it
    // read type 2.
    std::string copy = dir.file("copy.pkt");
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    Seen s;
    pkt_filter(copy.c_str(), record_cb, 0, &s);
    std::remove(copy.c_str());
    return s.subjects;
  }
};

TEST_F(PktExport, MessagesGoIntoTheNodesPacketAndSurviveItsEnd) {
  MessageRecord rec;
  stored_message(5, "first", "Hello\r", &rec);
  QueueNode* q = msg_export_to_packet(&rec, netmail.c_str(), 0);
  ASSERT_NE(nullptr, q);
  std::string path = pkt_netmail_path(q, false, PKT_FORMAT_2);
  Bytes b = read_bytes(path);
  ASSERT_GE(b.size(), 58u);
  // Six bytes are compared for a password of five, so the zero after it is checked too.
  EXPECT_EQ(0, std::memcmp(&b[26], "PKTPW", 6));
  EXPECT_EQ(100, get16(b, 2));   // to the node
  EXPECT_EQ(200, get16(b, 0));   // from our AKA
  std::string body(b.begin() + 58, b.end());
  // The stored text had no INTL line. The export adds it, destination first and then origin,
  // directly before the text, as the packed header can't carry the zones.
  EXPECT_NE(std::string::npos, body.find("\001INTL 2:5020/100 2:5020/200\rHello\r"));

  // The packet is closed and then gets another message. The new message has to take the place of
  // the two end bytes; appended behind them, it would be out of reach for a reader that stops at
  // the end.
  pkt_terminate(q);
  stored_message(6, "second", "World\r", &rec);
  ASSERT_EQ(q, msg_export_to_packet(&rec, netmail.c_str(), 0));
  pkt_terminate(q);
  Bytes after = read_bytes(path);
  // One end marker, after the second message: both messages are readable.
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), subjects_of(path));
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(0, after[after.size() - 1]);
  EXPECT_EQ(0, after[after.size() - 2]);
  EXPECT_EQ('\r', after[after.size() - 4]);  // "World\r" NUL, then the end

  // A later run that knows nothing of the packet finds its end too.
  pkt_netmail_reset();
  stored_message(7, "third", "Again\r", &rec);
  ASSERT_EQ(q, msg_export_to_packet(&rec, netmail.c_str(), 0));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), subjects_of(path));
}

TEST_F(PktExport, HeldAndNormalPacketsAreApartAndForeignNamesAreNotShared) {
  MessageRecord rec;
  stored_message(1, "held", "x\r", &rec);
  QueueNode* q = msg_export_to_packet(&rec, netmail.c_str(), 1);
  ASSERT_NE(nullptr, q);
  // The second argument chooses the packet: true for the held one, named by number, and false for
  // the normal one, named by packet2_number. The path is asked for after the export, which may
  // have changed the number.
  std::string held = pkt_netmail_path(q, true, PKT_FORMAT_2);
  EXPECT_TRUE(std::filesystem::exists(held));

  // The two numbers come from different counters and may meet.
  q->packet2_number = q->number;
  stored_message(2, "normal", "y\r", &rec);
  ASSERT_EQ(q, msg_export_to_packet(&rec, netmail.c_str(), 0));
  std::string mine = pkt_netmail_path(q, false, PKT_FORMAT_2);
  EXPECT_NE(held, mine);
  EXPECT_EQ((std::vector<std::string>{"normal"}), subjects_of(mine));
  EXPECT_EQ((std::vector<std::string>{"held"}), subjects_of(held));

  // Another node's packet sits where this node's normal packet would go.
  q->packet2_number = 0x5eed0000;
  std::string taken = pkt_netmail_path(q, false, PKT_FORMAT_2);
  Bytes foreign = hand_type2();  // addressed to 2:5020/200, not to the node
  foreign.push_back(0);
  foreign.push_back(0);
  // The number is set by hand and a packet for another address is put under that name. The export
  // must look at the header of an existing file before it adds to it, leave this one byte for byte
  // and move on to another number.
  write_bytes(taken, foreign);
  stored_message(3, "normal 2", "z\r", &rec);
  ASSERT_EQ(q, msg_export_to_packet(&rec, netmail.c_str(), 0));
  EXPECT_EQ(foreign, read_bytes(taken));
  EXPECT_NE(0x5eed0000u, q->packet2_number);
  std::string next = pkt_netmail_path(q, false, PKT_FORMAT_2);
  EXPECT_NE(held, next);
  EXPECT_EQ((std::vector<std::string>{"normal 2"}), subjects_of(next));
  EXPECT_EQ((std::vector<std::string>{"held"}), subjects_of(held));

}

TEST_F(PktExport, P2kNodeGetsAP2kPacket) {
  node.packet_format = PKT_FORMAT_P2K;
  MessageRecord rec;
  stored_message(3, "p2k one", "\001MSGID: 2:5020/200 1\r\001PID: me\rText\r", &rec);
  QueueNode* q = msg_export_to_packet(&rec, netmail.c_str(), 0);
  ASSERT_NE(nullptr, q);
  std::string path = pkt_netmail_path(q, false, PKT_FORMAT_P2K);
  ASSERT_NE(std::string::npos, path.find(".p2k"));
  pkt_terminate(q);  // no end for P2K
  // The copy must keep the .p2k extension, or the filter would try it as type 2 and find no
  // messages.
  std::string copy = dir.file("copy.p2k");
  std::filesystem::copy_file(path, copy);
  Seen s;
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(copy.c_str(), record_cb, 0, &s));
  // One message was exported and the end call added nothing. A pair of zero bytes behind it would
  // not belong to the format, whose packets simply stop after the last text.
  EXPECT_EQ((std::vector<std::string>{"p2k one"}), s.subjects);
  EXPECT_EQ("Text\r", s.texts[0]);
  EXPECT_EQ("PKTPW", s.passwords[0]);
}

// Packets the co-operating mailer left: sent messages leave the packet,
// attached files travel with it to where it goes, and the packet is queued.
TEST_F(PktExport, ImportFiltersAndQueuesTheMailersPackets) {
  std::string mailer = dir.path + "/mailer/", attach = dir.path + "/attach/";
  mkdir(mailer.c_str(), 0700);
  mkdir(attach.c_str(), 0700);
  std::snprintf(g_cfg.mailer_dir, sizeof g_cfg.mailer_dir, "%s", mailer.c_str());
  std::snprintf(g_cfg.mailer_dir2, sizeof g_cfg.mailer_dir2, "%s", attach.c_str());
  g_cfg.mailer_kind = 12;
  write_bytes(attach + "report.txt", Bytes{'r', '\n'});

  // From us (2:5020/200) to the node 2:5020/100.
  Bytes b(58, 0);
  // The smallest header that can be matched: nodes, version, nets and zones, with date and
  // password left at zero. It goes from our address to the fixture's node, so the packet has a
  // queue to go to.
  put16(b, 0, 200);
  put16(b, 2, 100);
  put16(b, 18, 2);
  put16(b, 20, 5020);
  put16(b, 22, 5020);
  put16(b, 34, 2);
  put16(b, 36, 2);
  // One message is marked as sent and has to leave the packet. The other has a file attached and
  // names it in its subject without a directory, so the file must be found in mailer_dir2.
  Bytes sent = hand_message(200, 100, 5020, 5020, uint16_t(MSG_ATTR_SNT), "Bob", "Me", "old", "x\r");
  Bytes fil = hand_message(200, 100, 5020, 5020, uint16_t(MSG_ATTR_FIL), "Bob", "Me", "report.txt", "y\r");
  b.insert(b.end(), sent.begin(), sent.end());
  b.insert(b.end(), fil.begin(), fil.end());
  b.push_back(0);
  b.push_back(0);
  std::string path = mailer + "0000abcd.pkt";
  write_bytes(path, b);
  Bytes other = hand_type2();
  put16(other, 18, 1);  // not a packet of ours to read: left alone
  write_bytes(mailer + "00000001.pkt", other);

  ob_import_packets("*.pkt");
  // TearDown does not reset these three fields, so it is done here, before the checks. An
  // assertion that ends the test early then can't leave them set for the next one.
  g_cfg.mailer_kind = 0;
  g_cfg.mailer_dir[0] = g_cfg.mailer_dir2[0] = 0;

  Bytes want(b.begin(), b.begin() + 58);
  want.insert(want.end(), fil.begin(), fil.end());
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(want, read_bytes(path));
  EXPECT_EQ(other, read_bytes(mailer + "00000001.pkt"));
  // One queue holds both the packet and the attached file.
  int both = 0, any = 0;
  for (auto& e : std::filesystem::directory_iterator(queue)) {
    if (e.path().extension() != ".tq") continue;
    Bytes q = read_bytes(e.path().string());
    std::string text(q.begin(), q.end());
    bool has_pkt = text.find(path) != std::string::npos;
    bool has_att = text.find(attach + "report.txt") != std::string::npos;
    if (has_pkt || has_att) ++any;
    if (has_pkt && has_att) ++both;
    EXPECT_EQ(std::string::npos, text.find("00000001.pkt"));
  }
  EXPECT_EQ(1, both);
  EXPECT_EQ(1, any);
}

// ---------------------------------------------------------------------------
// Type 2.2 as another system writes it.

// A 2.2 header laid out field by field as the FSC-0045 document gives it:
// 21:3/4.5@fsxnet -> 2:5020/100.7@fidonet, a foreign product and its data.
TEST_F(PktEnv, Type22ForeignHeaderReadsAndWritesBackIdentically) {
  // This table replaces the fixture's, so "fsxnet" is domain 2 for this test. TearDown only clears
  // the pointer and does not read through it, so the array may be local.
  DomainEntry doms[2] = {{2, "fidonet"}, {21, "fsxnet"}};
  g_cfg.domains = doms;
  Bytes b(58, 0);
  put16(b, 0, 4);     // origin node
  put16(b, 2, 100);   // destination node
  put16(b, 4, 5);     // origin point
  put16(b, 6, 7);     // destination point
  put16(b, 16, 2);    // sub-version
  put16(b, 18, 2);    // packet version
  put16(b, 20, 3);    // origin net
  put16(b, 22, 5020); // destination net
  b[24] = 0x1A;       // product code
  b[25] = 3;          // revision
  std::memcpy(&b[26], "PASS22", 6);
  put16(b, 34, 21);
  put16(b, 36, 2);
  std::memcpy(&b[38], "fsxnet", 6);
  std::memcpy(&b[46], "fidonet", 7);
  b[54] = 0x78;
  b[55] = 0x56;
  b[56] = 0x34;
  b[57] = 0x12;

  PacketHeader h;
  ASSERT_EQ(PKT_FORMAT_22, pkt_header_decode(b.data(), &h));
  EXPECT_EQ(4, h.orig_node);
  EXPECT_EQ(100, h.dest_node);
  EXPECT_EQ(5, h.orig_point22);
  EXPECT_EQ(7, h.dest_point22);
  EXPECT_EQ(2, h.sub_version);
  EXPECT_EQ(3, h.orig_net);
  EXPECT_EQ(5020, h.dest_net);
  EXPECT_EQ(0x1A, h.product_code);
  EXPECT_EQ(3, h.major_revision);
  EXPECT_STREQ("PASS22", h.password);
  EXPECT_EQ(21, h.orig_zone);
  EXPECT_EQ(2, h.dest_zone);
  EXPECT_STREQ("fsxnet", h.orig_domain);
  EXPECT_STREQ("fidonet", h.dest_domain);
  // The four bytes 78 56 34 12 are read low byte first.
  EXPECT_EQ(0x12345678u, h.product_data);
  uint8_t out[PKT_HEADER_SIZE];
  pkt_header_encode(h, out);
  // Decoding and encoding again must give the same 58 bytes. That includes the product code,
  // revision and product data of the other system, which must not be replaced by ours.
  EXPECT_EQ(b, Bytes(out, out + sizeof out));

  FtnAddr o{}, d{};
  ASSERT_EQ(0, pkt_header_addrs(b.data(), &o, &d));
  EXPECT_EQ(0, addr_cmp(FtnAddr{2, 21, 3, 4, 5}, o));
  EXPECT_EQ(0, addr_cmp(FtnAddr{1, 2, 5020, 100, 7}, d));

  // Domains of eight characters fill their fields; the filter takes the
  // header over unchanged and reads the message behind it.
  std::memcpy(&b[38], "abcdefgh", 8);
  std::memcpy(&b[46], "ijklmnop", 8);
  // Neither name is in the domain table and neither has a closing zero. The decoder must still
  // give all eight characters of each, and the first must not run on into the second.
  ASSERT_EQ(PKT_FORMAT_22, pkt_header_decode(b.data(), &h));
  EXPECT_STREQ("abcdefgh", h.orig_domain);
  EXPECT_STREQ("ijklmnop", h.dest_domain);
  pkt_header_encode(h, out);
  EXPECT_EQ(b, Bytes(out, out + sizeof out));
  Bytes pk = b;
  Bytes m = hand_message(4, 100, 3, 5020, 1, "To", "From", "two-two", "body\r");
  pk.insert(pk.end(), m.begin(), m.end());
  pk.push_back(0);
  pk.push_back(0);
  std::string path = dir.file("t22.pkt");
  write_bytes(path, pk);
  Seen s;
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  ASSERT_EQ((std::vector<std::string>{"two-two"}), s.subjects);
  // The message has no point and no zone of its own: the point 5 comes from word 4 of the packet
  // header and the zone 21 from word 34.
  EXPECT_EQ(5, s.origins[0].point);
  EXPECT_EQ(21, s.msg_origins[0].zone);
  EXPECT_EQ("PASS22", s.passwords[0]);
  EXPECT_EQ(pk, read_bytes(path));
}

// ---------------------------------------------------------------------------
// Cut and hostile packets: every read fails cleanly or is cut, nothing is
// read beyond the file (run under ASan), nothing is lost.

struct Counted {
  int calls = 0;
  size_t longest_text = 0;
  std::vector<std::string> subjects, froms, tos;
};

int keep_and_count_cb(MessageRecord* rec, const FtnAddr&, void* arg) {
  Counted* c = static_cast<Counted*>(arg);
  ++c->calls;
  c->subjects.emplace_back(rec->header.subject);
  c->froms.emplace_back(rec->header.from);
  c->tos.emplace_back(rec->header.to);
  size_t n = 0;
  while (n < rec->text_length && fio_getc(rec->file) != EOF) ++n;
  // Counts the bytes that can really be read, not the length the record claims, so a length beyond
  // the file shows up as a smaller number. The zero at the end of a text counts as well. The
  // result 0 keeps the message.
  c->longest_text = std::max(c->longest_text, n);
  return 0;
}

TEST_F(PktEnv, TruncatedAtEveryOffsetFailsCleanlyAndLosesNothing) {
  Bytes whole = hand_type2();
  Bytes m = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", "subj", "text\r");
  whole.insert(whole.end(), m.begin(), m.end());
  whole.push_back(0);
  whole.push_back(0);
  // This is 107: the packet header, the fixed part of the message and three strings with their
  // zeros. From this length on the message is known well enough to be handed over, even when
  // nothing of its text is left.
  const size_t strings_end = 58 + 34 + 4 + 6 + 5;  // to, from, subject with their NULs
  std::string path = dir.file("cut.pkt");
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    Bytes b(whole.begin(), whole.begin() + long(cut));
    write_bytes(path, b);
    Counted c;
    EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), keep_and_count_cb, 0, &c)) << cut;
    EXPECT_EQ(b, read_bytes(path)) << cut;
    // The limit is exact. At a cut of 106 the subject has lost its zero and there is no call; at
    // 107 there is one, with an empty text. The longest possible text is what lies beyond 107.
    EXPECT_EQ(cut >= strings_end ? 1 : 0, c.calls) << cut;
    if (cut >= strings_end) {
      EXPECT_LE(c.longest_text, cut - strings_end) << cut;
    }
    // A filter that drops the message removes only it: what follows stays.
    Seen s;
    s.drop = "*";
    int r = pkt_filter(path.c_str(), record_cb, 0, &s);
    if (cut < strings_end) {
      EXPECT_EQ(PKT_FILTER_KEPT, r) << cut;
      EXPECT_EQ(b, read_bytes(path)) << cut;
    } else {
      // Once the message is dropped, an unfinished text or half of the end marker does not count
      // as content, so the packet goes. Below the limit nothing was dropped, so the bytes must
      // stay as they are.
      EXPECT_EQ(PKT_FILTER_DELETED, r) << cut;
    }
  }
  // Only the scratch packet is left: no copies.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.is_regular_file()) ++files;
  EXPECT_LE(files, 1u);
}

TEST_F(PktEnv, StringsLongerThanTheirFieldsAreCutAndTravelWhole) {
  std::string to(100, 't'), from(200, 'f'), subj(300, 's'), text(5000, 'x');
  Bytes b = hand_type2();
  Bytes m1 = hand_message(100, 200, 5020, 5020, 1, to, from, subj, text + "\r");
  Bytes m2 = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", "drop me", "y\r");
  b.insert(b.end(), m1.begin(), m1.end());
  b.insert(b.end(), m2.begin(), m2.end());
  b.push_back(0);
  b.push_back(0);
  // A date field without NUL.
  std::memset(&b[58 + 14], '9', 20);
  std::string path = dir.file("long.pkt");
  write_bytes(path, b);
  Counted c;
  ASSERT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), keep_and_count_cb, 0, &c));
  ASSERT_EQ(2, c.calls);
  // The fields of the record hold 36, 36 and 72 bytes, so 35, 35 and 71 characters fit with the
  // closing zero. The reader must still skip the rest of each string in the file, or the next one
  // would start in the middle of it.
  EXPECT_EQ(std::string(35, 't'), c.tos[0]);
  EXPECT_EQ(std::string(35, 'f'), c.froms[0]);
  EXPECT_EQ(std::string(71, 's'), c.subjects[0]);
  EXPECT_EQ("drop me", c.subjects[1]);
  EXPECT_EQ(text.size() + 2, c.longest_text);  // with its CR and NUL
  EXPECT_EQ(b, read_bytes(path));
  // Dropping the second message copies the first byte for byte, long
  // strings included.
  Seen s;
  s.drop = "drop me";
  ASSERT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  // The first message must come out with its full 100, 200 and 300 characters. The filter
  // therefore has to copy kept messages from the file and must not write them again from the
  // shortened record.
  Bytes want(b.begin(), b.begin() + 58 + long(m1.size()));
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(want, read_bytes(path));
}

TEST_F(PktEnv, P2kTextLengthOfAllOnesIsBoundedByTheFile) {
  Bytes pk = make_p2k_packet(dir);
  // The first message's text length: 0xFFFFFFFF.
  for (size_t i = 0; i < 4; ++i) pk[129 + 40 + i] = 0xFF;
  std::string path = dir.file("ones.p2k");
  write_bytes(path, pk);
  Counted c;
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), keep_and_count_cb, 0, &c));
  // With its length cut to the end of the file, the first text covers the second message as well,
  // so there is one call and not two. As nothing is dropped, the file must keep its bytes, the
  // wrong length included.
  EXPECT_EQ(1, c.calls);
  EXPECT_LT(c.longest_text, pk.size());
  EXPECT_EQ(pk, read_bytes(path));
  // The reader alone: the length is cut to what the file holds.
  FileHandle* h = fio_open(path.c_str(), "rb");
  ASSERT_NE(nullptr, h);
  fio_seek(h, 129, SEEK_SET);
  MessageRecord rec;
  std::memset(&rec, 0, sizeof rec);
  ASSERT_EQ(1, pkt_read_p2k_msg_header(h, &rec));
  // text_start is the position right after the address lists, so the difference is what the file
  // holds from there on. The sum is done in 64 bits.
  EXPECT_EQ(uint64_t(pk.size()) - rec.text_start, rec.text_length);
  fio_close(h);
  msg_record_free(&rec);
}

TEST_F(PktEnv, P2kPacketTruncatedAtEveryOffsetLosesNothing) {
  Bytes whole = make_p2k_packet(dir);
  std::string path = dir.file("cut.p2k");
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    Bytes b(whole.begin(), whole.begin() + long(cut));
    write_bytes(path, b);
    Counted c;
    // The two-message packet is cut at each length from nothing to all of it. Where exactly a
    // message starts to count is left open here; what must hold is that no bytes change and no
    // text is longer than the file.
    EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), keep_and_count_cb, 0, &c)) << cut;
    EXPECT_EQ(b, read_bytes(path)) << cut;
    EXPECT_LE(c.calls, 2) << cut;
    EXPECT_LE(c.longest_text, cut) << cut;
  }
}

// ---------------------------------------------------------------------------
// The filter with its temporary directory on another file system.

struct PktTmpfs : PktEnv {
  // Mounting needs rights that an ordinary test run may not have, so the tests are skipped when it
  // fails. The flag records whether there is something to unmount, since TearDown also runs after
  // a skip.
  std::string mnt;
  bool mounted = false;
  void SetUp() override {
    PktEnv::SetUp();
    mnt = dir.path + "/mnt";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
    if (mount("kovtmp", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open. This
    // has to come before the scratch directory is removed, as a mounted directory can't be.
    if (mounted) umount2(mnt.c_str(), MNT_DETACH);
    PktEnv::TearDown();
  }
};

TEST_F(PktTmpfs, FilterAcrossFileSystemsLosesNothing) {
  // The temporary directory on the tmpfs, the packet on the scratch disk.
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", mnt.c_str());
  std::string path = dir.file("a.pkt");
  write_bytes(path, three_message_packet());
  Seen s;
  s.drop = "two";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  Bytes want = hand_type2();
  for (const char* t : {"one", "three"}) {
    Bytes m = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", t, std::string("text of ") + t + "\r");
    want.insert(want.end(), m.begin(), m.end());
  }
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(want, read_bytes(path));
  EXPECT_TRUE(std::filesystem::is_empty(mnt));

  // The packet on the tmpfs, the temporary directory on the disk.
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", temp.c_str());
  std::string on_tmpfs = mnt + "/b.pkt";
  write_bytes(on_tmpfs, three_message_packet());
  Seen t;
  t.drop = "two";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(on_tmpfs.c_str(), record_cb, 0, &t));
  EXPECT_EQ(want, read_bytes(on_tmpfs));
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  // An unknown header is left byte for byte, also here.
  Bytes unknown = three_message_packet();
  put16(unknown, 18, 0x7777);
  write_bytes(on_tmpfs, unknown);
  Seen u;
  u.drop = "*";
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(on_tmpfs.c_str(), record_cb, 0, &u));
  EXPECT_EQ(unknown, read_bytes(on_tmpfs));
  EXPECT_TRUE(u.subjects.empty());
}

TEST_F(PktTmpfs, FullFileSystemLeavesThePacketIntact) {
  // A packet of 40 KB on a 64 KB file system: the filtered copy cannot be
  // written beside it.
  Bytes b = hand_type2();
  // The packet is 58 + 4 * 10052 + 2 = 40268 bytes, which leaves about 24 KB of the 64 KB. Without
  // the last message the new copy still needs 30216 bytes, so it can't fit while the old packet is
  // there, and the old packet may not be removed first.
  for (int i = 0; i < 4; ++i) {
    Bytes m = hand_message(100, 200, 5020, 5020, 1, "Bob", "Alice", "big " + std::to_string(i),
                           std::string(10000, char('a' + i)) + "\r");
    b.insert(b.end(), m.begin(), m.end());
  }
  b.push_back(0);
  b.push_back(0);
  std::string path = mnt + "/big.pkt";
  write_bytes(path, b);
  // write_bytes reports no errors, so this makes sure that the packet itself did fit. Otherwise
  // the test would say nothing about the filter.
  ASSERT_EQ(b, read_bytes(path));
  Seen s;
  s.drop = "big 3";
  EXPECT_EQ(PKT_FILTER_FAILED, pkt_filter(path.c_str(), record_cb, 0, &s));
  EXPECT_EQ(b, read_bytes(path));
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(mnt))
    if (e.is_regular_file()) ++files;
  // The unfinished copy must be gone after the failure; it would otherwise keep the small file
  // system full.
  EXPECT_EQ(1u, files);
}

// ---------------------------------------------------------------------------
// crashmail as the peer.

bool have_program(const char* name) {
  // The name goes into a shell command as it is, so it must be a plain program name. "command -v"
  // is part of the shell and needs no other program installed.
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The other program plays the node 2:5020/100 and knows us as 2:5020/200 with a packet password.
// It reads packets from "in", stores netmail as .msg files in "cmnet" and puts what it can't place
// into "cmbad". Everything lies in the scratch directory, and the tests are skipped where the two
// programs are missing.
struct PktCrashmail : PktEnv {
  std::string in, out, netmail, bad, prefs;
  void SetUp() override {
    PktEnv::SetUp();
    if (!have_program("crashmail") || !have_program("crashwrite")) GTEST_SKIP() << "crashmail not installed";
    in = dir.path + "/in/";
    out = dir.path + "/out/";
    netmail = dir.path + "/cmnet/";
    bad = dir.path + "/cmbad/";
    for (const std::string& d : {in, out, netmail, bad, dir.path + "/cmtmp/", dir.path + "/cmpk/"})
      mkdir(d.c_str(), 0700);
    prefs = dir.file("cm.prefs");
    std::ofstream p(prefs);
    p << "SYSOP \"Test Sysop\"\n"
      << "LOGFILE \"" << dir.path << "/cm.log\"\nLOGLEVEL 6\n"
      << "DUPEFILE \"" << dir.path << "/dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\n"
      << "INBOUND \"" << in << "\"\nOUTBOUND \"" << out << "\"\n"
      << "TEMPDIR \"" << dir.path << "/cmtmp\"\nCREATEPKTDIR \"" << dir.path << "/cmtmp\"\n"
      << "PACKETDIR \"" << dir.path << "/cmpk\"\nSTATSFILE \"" << dir.path << "/stats\"\n"
      << "NOROUTE\nIMPORTEMPTYNETMAIL\n"
      << "AKA 2:5020/100\nDOMAIN \"fidonet\"\n"
      << "NODE 2:5020/200 \"\" \"KOVPW\"\n"
      << "NETMAIL \"NETMAIL\" 2:5020/100 MSG \"" << netmail << "\"\n"
      << "AREA \"BAD\" 2:5020/100 MSG \"" << bad << "\"\n";
  }
  // Returns what std::system gives, so 0 means success. The output of both streams goes to
  // run.out, which each run starts anew, so it must be read before the next call. The time limit
  // keeps a hanging program from stopping the whole test run.
  int run(const std::string& args) {
    std::string cmd = "cd '" + dir.path + "' && timeout 30 " + args + " >'" + dir.path + "/run.out' 2>&1";
    return std::system(cmd.c_str());
  }
};

TEST_F(PktCrashmail, TossesAPacketWeWrite) {
  for (int format : {PKT_FORMAT_2, PKT_FORMAT_2PLUS}) {
    // PKT_FORMAT_2 is 0 here, so the plain packet gets the second name. Both packets are written
    // first and then taken in by one run, and the format number in the subject tells the messages
    // apart afterwards.
    std::string path = in + (format ? "0000beef.pkt" : "0000cafe.pkt");
    FileHandle* h = fio_open(path.c_str(), "cwb");
    ASSERT_NE(nullptr, h);
    FtnAddr o{0, 2, 5020, 200, 0}, d{0, 2, 5020, 100, 0};
    ASSERT_EQ(0, pkt_write_header(format, o, d, "KOVPW", h));
    MsgHeader m = make_msg_header();
    m.orig_node = 200;
    m.dest_node = 100;
    // The shared message comes from point 3. That point is not in the packed header, and the text
    // below has no line for it, so the sender is set to the node itself.
    m.orig_point = 0;
    m.attr = MSG_ATTR_PVT;
    std::snprintf(m.subject, sizeof m.subject, "From kovaline %d", format);
    ASSERT_EQ(0, pkt_write_msg_header(m, h));
    const char text[] = "\001INTL 2:5020/100 2:5020/200\rLine one\rLine two\r";
    // sizeof counts the closing zero of the array, and that zero ends the message text in the
    // packet. The two bytes after it end the packet.
    fio_write(text, 1, sizeof text, h);  // with its NUL
    fio_write("\0\0", 1, 2, h);
    ASSERT_EQ(0, fio_close(h));
  }
  ASSERT_EQ(0, run("crashmail SETTINGS '" + prefs + "' TOSS"));
  Bytes said = read_bytes(dir.path + "/run.out");
  EXPECT_EQ(std::string::npos, std::string(said.begin(), said.end()).find("Wrong password"));
  std::vector<std::string> subjects;
  for (auto& e : std::filesystem::directory_iterator(netmail)) {
    Bytes b = read_bytes(e.path().string());
    // A stored message has a header of 190 bytes. Shorter files in this directory are not messages
    // and are passed over.
    if (b.size() < 190) continue;
    MsgHeader h;
    msg_header_decode(b.data(), &h);
    subjects.emplace_back(h.subject);
    EXPECT_STREQ("Bob B", h.to);
    EXPECT_STREQ("Alice A", h.from);
    EXPECT_EQ(200, h.orig_node);
    std::string body(b.begin() + 190, b.end());
    EXPECT_NE(std::string::npos, body.find("Line one\rLine two\r"));
    EXPECT_NE(std::string::npos, body.find("\001INTL 2:5020/100 2:5020/200\r")) << body;
    EXPECT_EQ(0u, std::string(h.subject).rfind("From kovaline ", 0));
    EXPECT_EQ(5020, h.orig_net);
    EXPECT_EQ(5020, h.dest_net);
    EXPECT_EQ(100, h.dest_node);
    // Read back by our own reader: the addresses of the INTL line.
    std::string copy = dir.file("tossed.msg");
    write_bytes(copy, b);
    FileHandle* f = fio_open(copy.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    MessageRecord rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(1, msg_read_header(f, &rec, MSG_FORM_STORED));
    // The domain is taken from the result itself and so not compared; only zone, net, node and
    // point count here. The zones come from the INTL line, as MSGF_INTL below confirms.
    EXPECT_EQ(0, addr_cmp(FtnAddr{rec.orig.domain, 2, 5020, 200, 0}, rec.orig));
    EXPECT_EQ(0, addr_cmp(FtnAddr{rec.dest.domain, 2, 5020, 100, 0}, rec.dest));
    EXPECT_TRUE(rec.flags & MSGF_INTL);
    fio_close(f);
    msg_record_free(&rec);
  }
  // A directory is listed in no fixed order, so the subjects are sorted before they are compared.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ((std::vector<std::string>{"From kovaline 0", "From kovaline 1"}), subjects)
      << read_bytes(dir.path + "/run.out").size();
  EXPECT_TRUE(std::filesystem::is_empty(bad));
}

TEST_F(PktCrashmail, WeReadThePacketsCrashwriteWrites) {
  std::string textfile = dir.file("text.txt");
  write_bytes(textfile, Bytes{'H', 'e', 'l', 'l', 'o', '\n', 'T', 'w', 'o', '\n'});
  ASSERT_EQ(0, run("crashwrite DIR '" + out + "' FROMNAME 'Carol C' FROMADDR 2:5020/100.3 TONAME 'Dave D' "
                   "TOADDR 2:5020/200 SUBJECT 'Crash subject' TEXT '" + textfile +
                   "' PKTFROMADDR 2:5020/100.3 PKTTOADDR 2:5020/200 PASSWORD PW12"));
  std::string path;
  // The program chooses the file name itself. The directory was empty before, so the one file
  // found is the packet.
  for (auto& e : std::filesystem::directory_iterator(out)) path = e.path().string();
  ASSERT_FALSE(path.empty());
  Bytes b = read_bytes(path);
  ASSERT_GE(b.size(), 58u);
  FtnAddr po{}, pd{};
  ASSERT_EQ(0, pkt_header_addrs(b.data(), &po, &pd));
  EXPECT_EQ(PKT_FORMAT_2PLUS, pkt_header_type(b.data()));
  EXPECT_EQ(0, addr_cmp(FtnAddr{0, 2, 5020, 100, 3}, po));
  EXPECT_EQ(0, addr_cmp(FtnAddr{0, 2, 5020, 200, 0}, pd));
  Seen s;
  EXPECT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), record_cb, 0, &s));
  ASSERT_EQ(1u, s.subjects.size());
  EXPECT_EQ("Crash subject", s.subjects[0]);
  EXPECT_EQ("PW12", s.passwords[0]);
  EXPECT_EQ(3, s.msg_origins[0].point);  // FMPT
  EXPECT_EQ(100, s.msg_origins[0].node);
  // The text file had LF at its line ends; in the packet each line ends with a CR.
  EXPECT_NE(std::string::npos, s.texts[0].find("Hello\rTwo\r")) << s.texts[0];
}

// The control: crashmail does check the password we send, so the test
// above shows ours was accepted.
TEST_F(PktCrashmail, WrongPacketPasswordIsRefused) {
  std::string path = in + "0000dead.pkt";
  FileHandle* h = fio_open(path.c_str(), "cwb");
  ASSERT_NE(nullptr, h);
  FtnAddr o{0, 2, 5020, 200, 0}, d{0, 2, 5020, 100, 0};
  ASSERT_EQ(0, pkt_write_header(PKT_FORMAT_2PLUS, o, d, "WRONG", h));
  MsgHeader m = make_msg_header();
  m.orig_node = 200;
  m.dest_node = 100;
  m.orig_point = 0;
  ASSERT_EQ(0, pkt_write_msg_header(m, h));
  const char text[] = "\001INTL 2:5020/100 2:5020/200\rRefused\r";
  fio_write(text, 1, sizeof text, h);
  fio_write("\0\0", 1, 2, h);
  ASSERT_EQ(0, fio_close(h));
  // The result of the run is not checked, since a refusal may or may not count as an error there.
  // What matters is that the text has not arrived and that the refusal is in the output, in the
  // same words the first test makes sure are absent.
  run("crashmail SETTINGS '" + prefs + "' TOSS");
  size_t tossed = 0;
  for (auto& e : std::filesystem::directory_iterator(netmail)) {
    Bytes b = read_bytes(e.path().string());
    if (std::string(b.begin(), b.end()).find("Refused") != std::string::npos) ++tossed;
  }
  EXPECT_EQ(0u, tossed);
  Bytes said = read_bytes(dir.path + "/run.out");
  EXPECT_NE(std::string::npos, std::string(said.begin(), said.end()).find("Wrong password"));
}

// A whole message as the filter hands it over.
struct FullMessage {
  MsgHeader header;
  FtnAddr orig, dest, pkt_origin;
  uint32_t attributes;
  uint8_t flags;
  std::string area, text, password;
  uint32_t text_length;
};

int full_cb(MessageRecord* rec, const FtnAddr& origin, void* arg) {
  auto* v = static_cast<std::vector<FullMessage>*>(arg);
  FullMessage f;
  f.header = rec->header;
  f.orig = rec->orig;
  f.dest = rec->dest;
  f.pkt_origin = origin;
  f.attributes = rec->attributes;
  f.flags = rec->flags;
  // Area and password may be null, and both become empty strings, so the comparisons below don't
  // tell "none" from "empty". Unlike record_cb, the loop stops only at the count or the end of the
  // file, so the closing zero becomes part of the text and can be compared.
  f.area = rec->area ? rec->area : "";
  f.password = rec->packet_password ? rec->packet_password : "";
  f.text_length = rec->text_length;
  for (uint32_t i = 0; i < rec->text_length; ++i) {
    int c = fio_getc(rec->file);
    if (c == EOF) break;
    f.text.push_back(char(c));
  }
  v->push_back(f);
  return 0;
}

TEST_F(PktCrashmail, WeReadEchomailAndFileAttachCrashwriteWrites) {
  std::string textfile = dir.file("text.txt");
  write_bytes(textfile, Bytes{'H', 'e', 'l', 'l', 'o', '\n', 'T', 'w', 'o', '\n'});
  struct Case {
    const char* what;
    std::string args;
    const char* from;
    const char* to;
    const char* subject;
    const char* area;
    FtnAddr orig, dest;
    uint32_t attributes;
    const char* text;  // the whole text with its NUL
  };
  const Case cases[] = {
      {"echomail", "FROMNAME 'Carol C' FROMADDR 2:5020/100.3 TONAME 'All' TOADDR 2:5020/200 SUBJECT 'Echo subj' "
                   "AREA 'TEST.ECHO' ORIGIN 'Our origin' PKTFROMADDR 2:5020/100.3 PKTTOADDR 2:5020/200 PASSWORD PW12",
       "Carol C", "All", "Echo subj", "TEST.ECHO", {0, 2, 5020, 100, 3}, {0, 2, 5020, 200, 0}, 0,
       nullptr},
      {"file attach", "FROMNAME 'Carol C' FROMADDR 2:5020/100 TONAME 'Dave D' TOADDR 2:5020/200.4 "
                      "SUBJECT '/tmp/some/file.zip' FILEATTACH PKTFROMADDR 2:5020/100 PKTTOADDR 2:5020/200",
       "Carol C", "Dave D", "/tmp/some/file.zip", "", {0, 2, 5020, 100, 0}, {0, 2, 5020, 200, 4},
       MSG_ATTR_PVT | MSG_ATTR_FIL, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a directory of its own, so the one file in it is the packet of this case.
    std::string d = dir.path + "/cw" + std::to_string(n++) + "/";
    mkdir(d.c_str(), 0700);
    ASSERT_EQ(0, run("crashwrite DIR '" + d + "' " + c.args + " TEXT '" + textfile + "'"));
    Bytes said = read_bytes(dir.path + "/run.out");
    std::string out(said.begin(), said.end());
    // The date is the time of the run and can't be written into the table. The program prints it,
    // so it is cut out of that output, from after the label to the end of the line.
    size_t at = out.find("Date: ");
    ASSERT_NE(std::string::npos, at) << out;
    std::string date = out.substr(at + 6, out.find('\n', at) - at - 6);
    std::string path;
    for (auto& e : std::filesystem::directory_iterator(d)) path = e.path().string();
    ASSERT_FALSE(path.empty());
    Bytes b = read_bytes(path);
    std::vector<FullMessage> got;
    ASSERT_EQ(PKT_FILTER_KEPT, pkt_filter(path.c_str(), full_cb, 0, &got));
    EXPECT_EQ(b, read_bytes(path));
    ASSERT_EQ(1u, got.size());
    const FullMessage& m = got[0];
    EXPECT_STREQ(c.from, m.header.from);
    EXPECT_STREQ(c.to, m.header.to);
    EXPECT_STREQ(c.subject, m.header.subject);
    EXPECT_EQ(date, m.header.date);
    EXPECT_EQ(c.area, m.area);
    EXPECT_EQ(c.area[0] != 0, (m.flags & MSGF_ECHO) != 0);
    EXPECT_EQ(c.attributes, m.attributes);
    EXPECT_EQ(0, addr_cmp(FtnAddr{m.orig.domain, c.orig.zone, c.orig.net, c.orig.node, c.orig.point}, m.orig))
        << m.orig.zone << ":" << m.orig.net << "/" << m.orig.node << "." << m.orig.point;
    EXPECT_EQ(0, addr_cmp(FtnAddr{m.dest.domain, c.dest.zone, c.dest.net, c.dest.node, c.dest.point}, m.dest))
        << m.dest.zone << ":" << m.dest.net << "/" << m.dest.node << "." << m.dest.point;
    EXPECT_EQ(0, addr_cmp(c.orig, m.pkt_origin));
    // The text as it stands in the packet: from after the strings to its NUL.
    size_t strings = 58 + 34 + std::strlen(c.to) + std::strlen(c.from) + std::strlen(c.subject) + 3;
    size_t nul = strings;
    while (nul < b.size() && b[nul] != 0) ++nul;
    ASSERT_LT(nul, b.size());
    // The record is handed over at the first text line after the control
    // lines (and the AREA line).
    size_t text = strings;
    // Steps over lines that begin with byte 1 and over the AREA line, each up to and including its
    // CR. What remains must be exactly the text the callback saw, with the closing zero, so the
    // filter has to stop reading header lines at the same place.
    while (text < nul && (b[text] == 1 || std::memcmp(&b[text], "AREA:", 5) == 0)) {
      while (text < nul && b[text] != '\r') ++text;
      ++text;
    }
    EXPECT_NE(std::string::npos, std::string(b.begin() + long(strings), b.begin() + long(text)).find("\001MSGID: "));
    std::string want(b.begin() + long(text), b.begin() + long(nul) + 1);
    EXPECT_EQ(want, m.text);
    EXPECT_EQ(want.size(), m.text_length);
    EXPECT_NE(std::string::npos, m.text.find("Hello\rTwo\r"));
    EXPECT_EQ(std::string(c.area[0] ? "PW12" : ""), m.password);
    // Two end bytes after the message.
    EXPECT_EQ(nul + 3, b.size());
  }
}

}  // namespace
