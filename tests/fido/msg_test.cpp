// Netmail messages: the stored header, the control-line parser, the folder
// walk, numbering, the writer, the robot's path through the scan, and
// messages exchanged with crashmail.
#include "fido/msg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/os_find.h"
#include "core/rec.h"
#include "fido/pkt.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace {

// Arguments run zone, net, node, point, while the braces of FtnAddr start with the domain. The
// domain stays 0 here, so tests that need one spell the braces out, as in FtnAddr{1, 2, 5020, 200,
// 7}.
FtnAddr mk(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return FtnAddr{0, z, n, f, p}; }

// A file that cannot be opened gives an empty string, not an error. Tests rely on this where a
// packet or message may be absent, so a check that a text is not found also passes for a missing
// file.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is flushed and closed when it goes out of scope, so the bytes are on disk for the
// code under test when the call returns. An existing file is replaced whole.
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A stored header written field by field at the offsets of the format,
// independent of the code under test.
struct RawHeader {
  // The default date has 19 characters, which leaves one byte of its 20-byte field for the NUL.
  std::string from = "Sender", to = "Receiver", subject = "Subject", date = "01 Jan 26  12:00:00";
  uint16_t dest_node = 2, orig_node = 1, orig_net = 5020, dest_net = 5020;
  // Zones and points start at 0, meaning that the header does not tell them. Most parser cases
  // depend on this, because a zone in the header changes what a MSGID line may do.
  uint16_t dest_zone = 0, orig_zone = 0, dest_point = 0, orig_point = 0, attr = 0;
  // Starts from 190 zero bytes, so the words not set here (offsets 164, 170, 184 and 188) read as
  // 0.
  std::string bytes() const {
    std::string b(190, '\0');
    auto put_text = [&](size_t off, size_t size, const std::string& s) {
      // Replaces as many bytes as it inserts, so the string keeps its 190 bytes and the later
      // offsets hold. A text as long as its field or longer fills it with no NUL at the end.
      b.replace(off, std::min(size, s.size()), s.substr(0, size));
    };
    auto put16 = [&](size_t off, uint16_t v) {
      // Low byte first: net 5020 is 0x139C and is stored as 9C 13.
      b[off] = char(v & 0xFF);
      b[off + 1] = char(v >> 8);
    };
    put_text(0, 36, from);
    put_text(36, 36, to);
    put_text(72, 72, subject);
    put_text(144, 20, date);
    // Nodes come destination first, nets origin first, and the cost word at 170 lies between the
    // two pairs.
    put16(166, dest_node);
    put16(168, orig_node);
    put16(172, orig_net);
    put16(174, dest_net);
    put16(176, dest_zone);
    put16(178, orig_zone);
    put16(180, dest_point);
    put16(182, orig_point);
    put16(186, attr);
    return b;
  }
};

// MsgEnv saves and restores g_cfg with memcpy, which C++ defines just for trivially copyable
// types. A member such as std::string added to GeneralConfig stops the build here instead of
// corrupting the tests at run time.
static_assert(std::is_trivially_copyable_v<GeneralConfig>);

// g_cfg with a netmail folder, inbound and work directory in a scratch
// directory; restored afterwards.
class MsgEnv : public ::testing::Test {
 protected:
  ScratchDir scratch{"kovmsg"};
  GeneralConfig saved_{};
  // Owns the array that g_cfg.akas points to. Changing its size during a test could move the array
  // and leave that pointer dangling.
  std::vector<FtnAddr> akas_;
  std::string netmail_, inbound_, work_, queue_;

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    std::memcpy(&saved_, &g_cfg, sizeof g_cfg);
    // The directories keep their trailing slash because paths are made by plain joining, as in
    // netmail_ + "1.msg".
    netmail_ = scratch.file("netmail/");
    inbound_ = scratch.file("in/");
    work_ = scratch.file("work/");
    queue_ = scratch.file("queue/");
    for (auto* d : {&netmail_, &inbound_, &work_, &queue_}) ASSERT_EQ(mkdir(d->c_str(), 0755), 0);
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", queue_.c_str());
    // temp_dir and work_dir name the same directory, so packet files are looked for in work_
    // alone.
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", work_.c_str());
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", netmail_.c_str());
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", inbound_.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work_.c_str());
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "%s", "Local Sysop");
    akas_ = {mk(2, 5020, 200)};
    g_cfg.akas = akas_.data();
    g_cfg.aka_count = 1;
    g_cfg.misc_flags2 = 0x01;  // zones and points from the header
    // With 0 the next number is worked out from the folder: a folder holding 3.msg then gives 4. A
    // value left by an earlier test would be counted on from instead.
    g_netmail_highest = 0;
  }
  void TearDown() override {
    // The scan queues exports and attachments: the queue goes with the test.
    q_shutdown();
    // Queue and packets are closed while g_cfg still names the directories and nodes of this test.
    // The restore has to come after them, since queue nodes point to node records that belong to
    // the fixture.
    pkt_netmail_reset();
    std::memcpy(&g_cfg, &saved_, sizeof g_cfg);
    g_netmail_highest = 0;
  }

  // Reads a stored message from bytes.
  MessageRecord read(const std::string& bytes, int* result = nullptr) {
    std::string path = scratch.file("one.bin");
    write_all(path, bytes);
    MessageRecord m{};
    FileHandle* h = fio_open(path.c_str(), "rbCss");
    EXPECT_NE(h, nullptr);
    int r = msg_read_header(h, &m, MSG_FORM_STORED);
    if (result) *result = r;
    // The position has to be taken before the handle is closed.
    m.text_start = uint32_t(fio_tell(h));
    fio_close(h);
    // The handle is closed by now, so the record must not go on pointing to it.
    m.file = nullptr;
    return m;
  }
  // Gives the names as a sorted set, so comparisons do not depend on the order in which the
  // directory lists them. Temporary files count too, and that is how tests notice one left behind.
  std::set<std::string> folder_names() {
    std::set<std::string> names;
    FindData fd{};
    // The first find already fills fd, hence a loop that takes the name before it asks for the
    // next one.
    if (os_find_first((netmail_ + "*").c_str(), 0, &fd) == 0) do
        names.insert(fd.name);
      while (os_find_next(&fd) == 0);
    os_find_close(&fd);
    return names;
  }
};

// ---------------------------------------------------------------------------

TEST(MsgHeader, PinnedAgainstHandWrittenBytes) {
  // An empty string means that the table check had nothing to report.
  EXPECT_EQ(rec_table_check(g_msg_header_table), "");
  EXPECT_EQ(g_msg_header_table.size, 190u);
  uint8_t raw[190] = {};
  std::memcpy(raw + 0, "Alice", 5);
  std::memcpy(raw + 36, "Bob", 3);
  std::memcpy(raw + 72, "Hello", 5);
  std::memcpy(raw + 144, "02 Mar 26  10:11:12", 19);
  // The thirteen words fill offsets 164 to 189. They all differ, and most have two different
  // bytes, so swapped neighbours or a wrong byte order would show in the checks below.
  const uint16_t words[13] = {3, 0x0102, 0x0304, 7, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E, 0x0F10, 9, 0x8181, 11};
  for (int i = 0; i < 13; ++i) {
    // For i = 1 the word 0x0102 goes to offset 166 as 02 01.
    raw[164 + 2 * i] = uint8_t(words[i] & 0xFF);
    raw[165 + 2 * i] = uint8_t(words[i] >> 8);
  }
  MsgHeader h;
  msg_header_decode(raw, &h);
  EXPECT_STREQ(h.from, "Alice");
  EXPECT_STREQ(h.to, "Bob");
  EXPECT_STREQ(h.subject, "Hello");
  EXPECT_STREQ(h.date, "02 Mar 26  10:11:12");
  EXPECT_EQ(h.times_read, 3);
  EXPECT_EQ(h.dest_node, 0x0102);
  EXPECT_EQ(h.orig_node, 0x0304);
  EXPECT_EQ(h.cost, 7);
  EXPECT_EQ(h.orig_net, 0x0506);
  EXPECT_EQ(h.dest_net, 0x0708);
  EXPECT_EQ(h.dest_zone, 0x090A);
  EXPECT_EQ(h.orig_zone, 0x0B0C);
  EXPECT_EQ(h.dest_point, 0x0D0E);
  EXPECT_EQ(h.orig_point, 0x0F10);
  EXPECT_EQ(h.reply_to, 9);
  EXPECT_EQ(h.attr, 0x8181);
  EXPECT_EQ(h.next_reply, 11);
  // Left uninitialised on purpose of the comparison: the encoder has to write each of the 190
  // bytes, including the zeros behind the texts, for memcmp to find them equal.
  uint8_t back[190];
  msg_header_encode(h, back);
  EXPECT_EQ(std::memcmp(raw, back, 190), 0);
}

TEST(MsgHeader, TextsWithoutNulAreCutAtTheirField) {
  uint8_t raw[190];
  // The texts take 36 + 36 + 72 + 20 = 164 bytes. Filled without a break, they leave the decoder
  // no NUL to stop at, and reading past a field would give a longer string.
  std::memset(raw, 'x', 164);
  std::memset(raw + 164, 0, 26);
  MsgHeader h;
  msg_header_decode(raw, &h);
  // Each limit is the field size less one byte for the NUL: 35, 35, 71 and 19.
  EXPECT_EQ(std::strlen(h.from), 35u);
  EXPECT_EQ(std::strlen(h.to), 35u);
  EXPECT_EQ(std::strlen(h.subject), 71u);
  EXPECT_EQ(std::strlen(h.date), 19u);
}

TEST(MsgHeader, BuiltHeaderCutsNamesAndCarriesAddresses) {
  uint8_t raw[190];
  std::string long_name(50, 'n');
  // The origin 2:5020/1.5 is passed before the destination 1:234/7.9. All their parts differ, so
  // exchanged addresses would fail the checks on the words.
  msg_build_stored_header(raw, long_name.c_str(), "To", 0x0181, std::string(100, 's').c_str(),
                          "01 Jan 26  00:00:00 and more", mk(2, 5020, 1, 5), mk(1, 234, 7, 9));
  // Compares all 36 bytes: 50 letters are cut to 35 and the last byte is the NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 36), std::string(35, 'n') + '\0');
  // The last byte of the subject field, offset 143. The subject of 100 characters is cut to leave
  // it 0, and the next line checks the same for the date at offset 163.
  EXPECT_EQ(raw[72 + 71], 0);
  EXPECT_EQ(raw[144 + 19], 0);
  EXPECT_EQ(le_get16(raw + 176), 1);  // destination zone
  EXPECT_EQ(le_get16(raw + 178), 2);  // origin zone
  EXPECT_EQ(le_get16(raw + 180), 9);  // destination point
  EXPECT_EQ(le_get16(raw + 182), 5);  // origin point
  EXPECT_EQ(le_get16(raw + 174), 234);
  EXPECT_EQ(le_get16(raw + 172), 5020);
  EXPECT_EQ(le_get16(raw + 166), 7);
  EXPECT_EQ(le_get16(raw + 168), 1);
  EXPECT_EQ(le_get16(raw + 186), 0x0181);
}

// Words match in either case and have to be complete: "pvt" gives the same bit as "PVT", while the
// shortened "PV" gives 0, as do an unknown and an empty word.
TEST(MsgFlags, NamesOfTheFlagsLine) {
  struct Case {
    const char* word;
    uint32_t bit;
  } cases[] = {{"PVT", 0x1},      {"pvt", 0x1},        {"hld", 0x200},      {"CRA", 0x2},       {"K/S", 0x80},
               {"SNT", 0x8},      {"RCV", 0x4},        {"A/S", 0x80000},    {"ZON", 0x200000},  {"FIL", 0x10},
               {"FRQ", 0x800},    {"IMM", 0x800000},   {"XMA", 0x1000000},  {"KFS", 0x10000},   {"TFS", 0x20000},
               {"DIR", 0x100000}, {"HUB", 0x400000},   {"LOK", 0x40000},    {"RRQ", 0x1000},    {"CFM", 0x2000},
               {"HIR", 0x2000000}, {"COV", 0x4000000}, {"SIG", 0x8000000},  {"LET", 0x10000000}, {"Direct", 0x100000},
               {"XXX", 0},        {"PV", 0},           {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(msg_flag_bit(c.word), c.bit) << c.word;
}

// ---------------------------------------------------------------------------

struct KludgeCase {
  const char* name;
  std::string text;  // after the header
  // Not 0 means that the header already told the origin's zone, and a MSGID line may then no
  // longer replace the origin.
  uint16_t hdr_orig_zone;
  FtnAddr orig, dest;
  // The expected bits as plain numbers. In the cases 0x80 comes with an INTL line, 0x4 with a
  // point line, 0x20 with an AREA line, and 0x1 when no text follows.
  uint8_t flags;
  uint32_t attributes;
  // Null for netmail. An area name also means that addresses in the control lines are ignored,
  // though FLAGS still count.
  const char* area;
  // For the case "intl" the line has 1 + 4 + 1 + 7 + 1 + 8 + 1 = 23 bytes, counting the leading
  // 0x01 and the final CR, so the text starts 23 bytes after the header.
  uint32_t text_offset;  // expected text start minus 190
};

class MsgKludges : public MsgEnv {};

TEST_F(MsgKludges, TableOfCases) {
  g_cfg.misc_flags2 = 0x01;
  // Literals are split after \x01 where the next letter is a hex digit: "\x01FMPT" would be read
  // as the escape \x01F. Texts with a NUL inside need the length argument of std::string, or they
  // end at the NUL. INTL names the destination first, so "INTL 1:2/3 4:5/6" gives the origin
  // 4:5/6. In the echomail case the lines take 15 + 18 + 8 + 11 = 52 bytes and are skipped
  // although their addresses do not count.
  const KludgeCase cases[] = {
      {"intl", "\x01INTL 1:234/5 2:5020/1\rbody\r", 0, mk(2, 5020, 1), mk(1, 234, 5), 0x2 | 0x80, 0, nullptr, 23},
      {"points", "\x01TOPT 7\r\x01" "FMPT 3\rx", 0, mk(0, 5020, 1, 3), mk(0, 5020, 2, 7), 0x4, 0, nullptr, 16},
      {"msgid gives the origin", "\x01MSGID: 3:44/55.6 1234abcd\rtext", 0, mk(3, 44, 55, 6), mk(0, 5020, 2),
       0x2, 0, nullptr, 27},
      {"msgid after the header gave a zone", "\x01MSGID: 3:44/55.6 1234abcd\rtext", 2, mk(2, 5020, 1),
       mk(0, 5020, 2), 0, 0, nullptr, 27},
      {"msgid after intl", "\x01INTL 1:2/3 4:5/6\r\x01MSGID: 3:44/55 1\rtext", 0, mk(4, 5, 6), mk(1, 2, 3),
       0x82, 0, nullptr, 36},
      {"flags lower case", "\x01" "FLAGS pvt hld\rtext", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0, 0x201, nullptr, 15},
      {"flags unknown word", "\x01" "FLAGS ABC\rtext", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0, 0, nullptr, 11},
      {"several entries on one line", "\x01INTL 1:2/3 4:5/6\x01TOPT 9\x01" "FLAGS DIR\rtext", 0, mk(4, 5, 6),
       mk(1, 2, 3, 9), 0x86, 0x100000, nullptr, 35},
      {"echomail ignores addresses", "AREA:FIDO.TEST\r\x01INTL 1:2/3 4:5/6\r\x01TOPT 5\r\x01" "FLAGS IMM\rtext", 0,
       mk(0, 5020, 1), mk(0, 5020, 2), 0x20, 0x800000, "FIDO.TEST", 52},
      {"area with cr lf", "area:LOW\r\n\x01MSGID: 1:1/1 1\rt", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0x20, 0, "LOW",
       26},
      {"only blanks after the lines", "\x01INTL 1:2/3 4:5/6\r  \r\n \t", 0, mk(4, 5, 6), mk(1, 2, 3), 0x83, 0,
       nullptr, 18},
      {"blanks then nul", "\x01TOPT 1\r \0garbage", 0, mk(0, 5020, 1), mk(0, 5020, 2, 1), 0x5, 0, nullptr,
       8},
      {"no control lines, text", "Hello\r", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0, 0, nullptr, 0},
      {"text starting with A", "Another day\r", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0, 0, nullptr, 0},
      {"empty text", std::string("\0", 1), 0, mk(0, 5020, 1), mk(0, 5020, 2), 0x1, 0, nullptr, 0},
      {"no text at all", "", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0x1, 0, nullptr, 0},
      {"garbage intl changes nothing", "\x01INTL x:y/z\rtext", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0x82, 0,
       nullptr, 12},
      {"point beyond 16 bits is ignored", "\x01TOPT 70000\rtext", 0, mk(0, 5020, 1), mk(0, 5020, 2), 0, 0,
       nullptr, 12},
      {"nul inside the control lines", std::string("\x01TOPT 4\0more", 12), 0, mk(0, 5020, 1),
       mk(0, 5020, 2, 4), 0x5, 0, nullptr, 7},
  };
  for (const KludgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawHeader rh;
    rh.orig_zone = c.hdr_orig_zone;
    int r = 0;
    MessageRecord m = read(rh.bytes() + c.text, &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(addr_cmp(m.orig, c.orig), 0) << m.orig.zone << ":" << m.orig.net << "/" << m.orig.node << "."
                                           << m.orig.point;
    EXPECT_EQ(addr_cmp(m.dest, c.dest), 0) << m.dest.zone << ":" << m.dest.net << "/" << m.dest.node << "."
                                           << m.dest.point;
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.attributes, c.attributes);
    if (c.area)
      EXPECT_STREQ(m.area, c.area);
    else
      EXPECT_EQ(m.area, nullptr);
    // text_start lies behind the control lines, while body_offset below stays directly behind the
    // header.
    EXPECT_EQ(m.text_start - 190, c.text_offset);
    EXPECT_EQ(m.body_offset, 190u);
    // Releases what the parser allocated for the record, so this must come after the checks that
    // read m.area.
    msg_record_free(&m);
  }
}

// Bit 0x01 of misc_flags2 decides whether zones and points in the header count. Without it they
// read as 0 although the header holds 3, 4 and 8.
TEST_F(MsgKludges, ZonesFromTheHeaderOnlyWithTheSwitch) {
  RawHeader rh;
  rh.orig_zone = 3;
  rh.dest_zone = 4;
  rh.orig_point = 8;
  g_cfg.misc_flags2 = 0;
  MessageRecord m = read(rh.bytes() + "text");
  EXPECT_EQ(m.orig.zone, 0);
  EXPECT_EQ(m.orig.point, 0);
  EXPECT_EQ(m.dest.zone, 0);
  g_cfg.misc_flags2 = 1;
  // The MSGID names 1:1/1, but the origin already has zone 3 from the header. It stays as it is,
  // and MSGF_ORIG_KLUDGE stays clear.
  MessageRecord n = read(rh.bytes() + "\x01MSGID: 1:1/1 2\rtext");
  EXPECT_EQ(n.orig.zone, 3);
  EXPECT_EQ(n.orig.point, 8);
  EXPECT_EQ(n.dest.zone, 4);
  EXPECT_EQ(n.flags & MSGF_ORIG_KLUDGE, 0);
  msg_record_free(&m);
  msg_record_free(&n);
}

TEST_F(MsgKludges, DomainLine) {
  // An address stores its domain as a position in this table counted from 1, so that 0 can mean
  // none: fidonet is 1, fsxnet is 2.
  DomainEntry domains[2] = {{2, "fidonet"}, {21, "fsxnet"}};
  g_cfg.domains = domains;
  g_cfg.domain_count = 2;
  RawHeader rh;
  rh.orig_zone = 2;
  rh.dest_zone = 21;
  // As in INTL, the destination comes first: fsxnet belongs to m.dest and fidonet to m.orig.
  MessageRecord m = read(rh.bytes() + "\x01" "DOMAIN fsxnet 21:1/2 fidonet 2:5020/1\rtext");
  EXPECT_EQ(m.dest.domain, 2);
  EXPECT_EQ(m.orig.domain, 1);
  EXPECT_TRUE(m.flags & MSGF_DOMAIN);
  // Neither name is in the table, so the line counts as not given.
  MessageRecord n = read(rh.bytes() + "\x01" "DOMAIN other 21:1/2 unknown 2:5020/1\rtext");
  EXPECT_FALSE(n.flags & MSGF_DOMAIN);
  msg_record_free(&m);
  msg_record_free(&n);
}

TEST_F(MsgKludges, LongControlLineIsCutAndSkipped) {
  RawHeader rh;
  // The line has 11 + 1000 + 5 = 1016 bytes. PVT is among the first 254 and HLD far behind them.
  // The whole line must still be skipped, or its tail would be taken for message text.
  std::string line = "\x01" "FLAGS PVT " + std::string(1000, 'Z') + " HLD\r";
  MessageRecord m = read(rh.bytes() + line + "text");
  EXPECT_EQ(m.attributes, 0x1u);  // HLD lies beyond the kept 254 characters
  EXPECT_EQ(m.text_start, 190 + line.size());
  msg_record_free(&m);
}

// Overlong input of each kind must be cut without harm to the position: text_start has to move by
// the full length of the line, however little of it was kept.
TEST_F(MsgKludges, ThousandCharacterLinesOfEveryKind) {
  DomainEntry domains[1] = {{2, "fidonet"}};
  g_cfg.domains = domains;
  g_cfg.domain_count = 1;
  // A number of a thousand digits, far beyond the range of any address part.
  const std::string k(1000, '7');
  struct Case {
    const char* name;
    std::string lines;
    // 249 is what remains of the 254 kept characters after the five of "AREA:".
    size_t area_length;  // 0: netmail
  } cases[] = {
      {"area", "AREA:" + std::string(1000, 'E') + "\r", 249},
      {"intl", "\x01INTL " + k + ":" + k + "/" + k + " " + k + "\r", 0},
      {"msgid", "\x01MSGID: 2:" + k + "/1 " + k + "\r", 0},
      {"topt", "\x01TOPT " + k + "\r", 0},
      {"domain", "\x01" "DOMAIN " + std::string(1000, 'd') + " 1:1/1 fidonet 2:2/2\r", 0},
      {"many entries", [] {
         std::string l;
         // Three hundred entries of 7 bytes on one line make 2100 bytes, and the CR makes 2101.
         // Here it is the number of entries, not the length of one, that is large.
         for (int i = 0; i < 300; ++i) l += "\x01" "FMPT 1";
         return l + "\r";
       }(), 0},
      {"no line end", "\x01PID " + k, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHeader rh;
    // Without a line end, text added behind the line would belong to it. The line therefore runs
    // to the end of the file, and the message must count as empty.
    std::string tail = c.name == std::string("no line end") ? "" : "text";
    int r = 0;
    MessageRecord m = read(rh.bytes() + c.lines + tail, &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(m.text_start, 190 + c.lines.size());
    if (c.area_length) {
      ASSERT_NE(m.area, nullptr);
      EXPECT_EQ(std::strlen(m.area), c.area_length);
    } else {
      EXPECT_EQ(m.area, nullptr);
    }
    EXPECT_EQ(tail.empty(), (m.flags & MSGF_EMPTY) != 0);
    msg_record_free(&m);
  }
}

TEST_F(MsgKludges, ShortAndHostileHeaders) {
  int r = 1;
  // One byte less than a full stored header, which must be reported as 0.
  read(std::string(189, 'x'), &r);
  EXPECT_EQ(r, 0);
  // Packed form: wrong type word, strings without NUL, cut strings.
  std::string path = scratch.file("packed.bin");
  // Builds the packed form: 34 fixed bytes that begin with the type word, then the strings as
  // NUL-terminated text, then the control lines. Returns the result of the parser together with
  // the record.
  auto packed = [&](uint16_t type, const std::string& strings) {
    std::string b(34, '\0');
    b[0] = char(type);
    b[2] = 1;  // origin node
    b[4] = 2;  // destination node
    // Copies 20 of the 21 characters, so the date field ends with a blank and has no NUL. The
    // decoded date must stop at 19 characters.
    std::memcpy(&b[14], "01 Jan 26  12:00:00 X", 20);
    write_all(path, b + strings);
    MessageRecord p{};
    FileHandle* h = fio_open(path.c_str(), "rbCss");
    int res = msg_read_header(h, &p, MSG_FORM_PACKED);
    fio_close(h);
    p.file = nullptr;
    return std::make_pair(res, p);
  };
  // A type word other than 2 is refused, although the three strings are complete.
  EXPECT_EQ(packed(3, std::string("a\0b\0c\0", 6)).first, 0);
  // The third string has no NUL before the end of the file, so the header is cut short and
  // refused.
  EXPECT_EQ(packed(2, std::string("a\0b\0c", 5)).first, 0);
  // The strings stand in the order to, from, subject. The first and third are too long for their
  // fields.
  auto ok = packed(2, std::string(50, 't') + '\0' + "from" + '\0' + std::string(100, 's') + '\0' + "\x01INTL 1:2/3 4:5/6\rx");
  ASSERT_EQ(ok.first, 1);
  EXPECT_EQ(std::string(ok.second.header.to), std::string(35, 't'));
  EXPECT_STREQ(ok.second.header.from, "from");
  EXPECT_EQ(std::string(ok.second.header.subject), std::string(71, 's'));
  EXPECT_EQ(std::strlen(ok.second.header.date), 19u);
  EXPECT_EQ(ok.second.dest.zone, 1);
  EXPECT_EQ(ok.second.orig.node, 6);
  // Strings are skipped at their full length even where the stored copy is cut: 50 + 1 for the
  // receiver, 4 + 1 for the sender, 100 + 1 for the subject, so the body starts at 191.
  EXPECT_EQ(ok.second.body_offset, 34u + 51 + 5 + 101);
}

// ---------------------------------------------------------------------------

class MsgFolder : public MsgEnv {};

TEST_F(MsgFolder, WalkFindsEveryCaseOfTheExtension) {
  RawHeader rh;
  rh.dest_zone = 0;
  rh.orig_zone = 0;
  write_all(netmail_ + "12.msg", rh.bytes() + "one\0");
  // Stays set for the files written after it, so 7.Msg has the origin zone 3 as well.
  rh.orig_zone = 3;
  write_all(netmail_ + "13.MSG", rh.bytes() + "two and more");
  write_all(netmail_ + "7.Msg", rh.bytes() + "\x01TOPT 2\rthree");
  // Has the right extension but no complete header. The walk must pass over it and go on, not
  // stop.
  write_all(netmail_ + "short.msg", "too short");
  write_all(netmail_ + "20.txt", rh.bytes());
  // A directory with the name of a message must not be returned either.
  ASSERT_EQ(mkdir((netmail_ + "30.msg").c_str(), 0755), 0);

  std::map<uint32_t, MessageRecord> seen;
  MessageRecord m{};
  MsgSearch* s = nullptr;
  // The search is created by the first call through s and released by the one that returns 0,
  // which also sets s back to null.
  while (msg_netmail_iterate(&m, MSG_FORM_STORED, &s)) {
    EXPECT_EQ(m.file, nullptr);
    // A plain copy. The pointer to the area is taken out of m afterwards, so that the copy and the
    // record used for the next step do not share it.
    seen[m.number] = m;
    m.area = nullptr;
  }
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_STREQ(seen[12].file_name, "12.msg");
  EXPECT_STREQ(seen[13].file_name, "13.MSG");
  EXPECT_STREQ(seen[7].file_name, "7.Msg");
  // The path is made from the name as found, not from the number, because on a file system that
  // tells case apart 13.msg would be another file.
  EXPECT_EQ(msg_file_path(seen[13], netmail_.c_str()), netmail_ + "13.MSG");
  // Zones: the origin's from the main AKA when missing, the destination's
  // from the origin.
  EXPECT_EQ(seen[12].orig.zone, 2);
  EXPECT_EQ(seen[12].dest.zone, 2);
  EXPECT_EQ(seen[13].orig.zone, 3);
  EXPECT_EQ(seen[13].dest.zone, 3);
  EXPECT_EQ(seen[13].text_start, 190u);
  // The length counts the text alone: 12 characters here, and for 7.Msg the 5 of "three" behind a
  // TOPT line of 8 bytes.
  EXPECT_EQ(seen[13].text_length, 12u);
  EXPECT_EQ(seen[7].text_start, 190u + 8);
  EXPECT_EQ(seen[7].text_length, 5u);
  EXPECT_EQ(seen[7].dest.point, 2);
}

// A walk left before its end keeps its search open, and the caller has to release it. The release
// also clears the caller's pointer.
TEST_F(MsgFolder, StoppingEarlyFreesTheSearch) {
  RawHeader rh;
  write_all(netmail_ + "1.msg", rh.bytes());
  write_all(netmail_ + "2.msg", rh.bytes());
  MessageRecord m{};
  MsgSearch* s = nullptr;
  ASSERT_EQ(msg_netmail_next(&m, &s), 1);
  EXPECT_NE(s, nullptr);
  msg_netmail_search_free(&s);
  EXPECT_EQ(s, nullptr);
  msg_record_free(&m);
}

TEST_F(MsgFolder, NextNumberAfterLastread) {
  RawHeader rh;
  write_all(netmail_ + "12.msg", rh.bytes());
  // The number is stored low byte first: 28 00 is 40. It is above the 12 found in the folder, so
  // numbering goes on at 41.
  write_all(netmail_ + "lastread", std::string("\x28\x00", 2));  // 40
  FileHandle* h = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(msg_netmail_create(&h, &n), 1);
  EXPECT_EQ(n, 41u);
  ASSERT_NE(h, nullptr);
  fio_close(h);
  EXPECT_TRUE(fio_exists_name((netmail_ + "41.msg").c_str()));
  // The number just given counts at once, without a change to lastread, so the second call gives
  // 42.
  ASSERT_EQ(msg_netmail_create(&h, &n), 1);
  EXPECT_EQ(n, 42u);
  fio_close(h);
}

TEST_F(MsgFolder, UpperCaseNamesCountForNumbering) {
  RawHeader rh;
  // If names in upper case were missed, the 5 from lastread would win and the next message would
  // get a number far below one in use.
  write_all(netmail_ + "90.MSG", rh.bytes());
  write_all(netmail_ + "lastread", std::string("\x05\x00", 2));
  EXPECT_EQ(msg_netmail_scan_highest(netmail_.c_str()), 90u);
}

TEST_F(MsgFolder, CreateStepsOverTakenNames) {
  // Sets the counter below names that are already taken, as happens when another program stores
  // messages in the same folder. Numbers 5 and 6 must be tried and passed over.
  g_netmail_highest = 4;
  write_all(netmail_ + "5.msg", "x");
  write_all(netmail_ + "6.msg", "x");
  FileHandle* h = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(msg_netmail_create(&h, &n), 1);
  EXPECT_EQ(n, 7u);
  fio_close(h);
  // The taken file must keep its contents: creating a message may not truncate an existing one on
  // the way.
  EXPECT_EQ(read_all(netmail_ + "5.msg"), "x");
}

TEST_F(MsgFolder, TwoThreadsCreateDistinctMessages) {
  RawHeader rh;
  write_all(netmail_ + "3.msg", rh.bytes());
  // Each thread writes to its own element of both arrays, so the test needs no lock of its own and
  // what it exercises is the locking of the numbering.
  std::vector<uint32_t> numbers[2];
  int failures[2] = {0, 0};
  auto worker = [&](int t) {
    for (int i = 0; i < 100; ++i) {
      FileHandle* h = nullptr;
      uint32_t n = 0;
      if (msg_netmail_create(&h, &n) != 1 || h == nullptr) {
        ++failures[t];
        continue;
      }
      // Each thread writes its own mark, so that a file handed out twice
      // would show.
      std::string mark = std::to_string(t) + ":" + std::to_string(n);
      fio_write(mark.data(), 1, mark.size(), h);
      fio_close(h);
      numbers[t].push_back(n);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  std::set<uint32_t> all;
  for (int t = 0; t < 2; ++t)
    for (uint32_t n : numbers[t]) {
      all.insert(n);
      // A file handed to both threads would hold the mark of the other one, or a mixture of both.
      EXPECT_EQ(read_all(netmail_ + std::to_string(n) + ".msg"), std::to_string(t) + ":" + std::to_string(n));
    }
  // 200 different numbers between 4 and 203 leave no gap and no repeat. With 3.msg the folder then
  // holds 201 files.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 4u);
  EXPECT_EQ(*all.rbegin(), 203u);
  EXPECT_EQ(folder_names().size(), 201u);
}

TEST_F(MsgFolder, CreateGivesUpWhenTheFolderIsMissing) {
  std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", scratch.file("nothere/").c_str());
  // A value that is not null and is not used as a handle. It shows that a failed create sets the
  // handle to null and leaves the number, here 99, as it was.
  FileHandle* h = reinterpret_cast<FileHandle*>(1);
  uint32_t n = 99;
  EXPECT_EQ(msg_netmail_create(&h, &n), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(n, 99u);
  MsgNetmailDraft d;
  EXPECT_EQ(msg_netmail_begin(&d), 0);
}

TEST_F(MsgFolder, DraftAppearsOnlyWhenComplete) {
  RawHeader rh;
  write_all(netmail_ + "3.msg", rh.bytes());
  MsgNetmailDraft d;
  // A draft is written under a name that a walk does not take for a message, and gets its number
  // when it is committed.
  ASSERT_EQ(msg_netmail_begin(&d), 1);
  uint32_t flags = MSG_ATTR_PVT | MSG_ATTR_LOCAL;
  ASSERT_EQ(msg_write_header(MSG_FORM_STORED, d.file, "A", "B", &flags, "S", nullptr, nullptr, nullptr, nullptr), 1);
  fio_write("text", 1, 4, d.file);
  // Brings the bytes to disk, so that the walk below misses the draft because of its name and not
  // because the file is still empty.
  fio_flush(d.file);
  // While it is written, a walk sees only the old message.
  MessageRecord m{};
  MsgSearch* s = nullptr;
  int count = 0;
  while (msg_netmail_iterate(&m, MSG_FORM_STORED, &s)) ++count;
  EXPECT_EQ(count, 1);
  ASSERT_EQ(msg_netmail_commit(&d), 1);
  EXPECT_EQ(d.number, 4u);
  // An exact comparison of the folder: it also proves that no temporary name is left after the
  // commit.
  EXPECT_EQ(folder_names(), (std::set<std::string>{"3.msg", "4.msg"}));
  std::string bytes = read_all(netmail_ + "4.msg");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "text");
  // Dropping a draft leaves nothing behind.
  ASSERT_EQ(msg_netmail_begin(&d), 1);
  msg_netmail_abort(&d);
  EXPECT_EQ(folder_names(), (std::set<std::string>{"3.msg", "4.msg"}));
}

// ---------------------------------------------------------------------------

class MsgWrite : public MsgEnv {};

TEST(MsgText, TzutcText) {
  // The argument is in seconds east of UTC: 5 * 3600 + 30 * 60 = 19800 gives +0530. For -1800 the
  // hours are 0, so the minus sign must come from the whole offset and not from the hours.
  EXPECT_EQ(msg_tzutc_text(5 * 3600 + 30 * 60), "+0530");
  EXPECT_EQ(msg_tzutc_text(0), "+0000");
  EXPECT_EQ(msg_tzutc_text(-5 * 3600), "-0500");
  EXPECT_EQ(msg_tzutc_text(-(3 * 3600 + 30 * 60)), "-0330");
  EXPECT_EQ(msg_tzutc_text(-30 * 60), "-0030");
  EXPECT_EQ(msg_tzutc_text(12 * 3600 + 45 * 60), "+1245");
}

TEST(MsgText, DateText) {
  struct tm tm {};
  // Years count from 1900 and months from 0, so this is 5 March 2026.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // Lets mktime find out whether daylight saving time applies. Both mktime and the text use local
  // time, so the expected hour holds in any time zone.
  tm.tm_isdst = -1;
  std::string s = msg_date_text(mktime(&tm));
  EXPECT_EQ(s.size(), 19u);
  EXPECT_EQ(s.substr(0, 3), "05 ");
  // Positions 3 to 5 hold the name of the month and are not compared. Day and time must have two
  // digits each, with two blanks before the time.
  EXPECT_EQ(s.substr(6), " 26  07:08:09");
}

TEST_F(MsgWrite, StoredMessageReadsBack) {
  std::string path = scratch.file("w.msg");
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  ASSERT_NE(h, nullptr);
  // MSG_WF_PID is an order to the writer, not an attribute. The header word checked below holds
  // 0x1 + 0x100 = 0x101 and nothing of it.
  uint32_t flags = MSG_ATTR_PVT | MSG_ATTR_LOCAL | MSG_WF_PID;
  FtnAddr o = mk(2, 5020, 200, 4), d = mk(1, 234, 5, 6);
  ASSERT_EQ(msg_write_header(MSG_FORM_STORED, h, "Me", "You", &flags, "Subj", "01 Jan 26  00:00:00", &o, &d,
                             nullptr),
            1);
  fio_write("Body\r", 1, 5, h);
  fio_putc(0, h);
  ASSERT_EQ(fio_close(h), 0);
  std::string bytes = read_all(path);
  std::string text = bytes.substr(190);
  // INTL must be the first line of the text and name the destination first. It has no points: they
  // travel in TOPT and FMPT.
  EXPECT_EQ(text.find("\x01INTL 1:234/5 2:5020/200\r"), 0u);
  EXPECT_NE(text.find("\x01TOPT 6\r"), std::string::npos);
  EXPECT_NE(text.find("\x01" "FMPT 4\r"), std::string::npos);
  EXPECT_NE(text.find("\x01MSGID: 2:5020/200.4 "), std::string::npos);
  EXPECT_NE(text.find("\x01PID Kovaline 2.24\r"), std::string::npos);
  EXPECT_NE(text.find("\x01TZUTC "), std::string::npos);
  // Both addresses have domain 0, so there is nothing to write such a line from.
  EXPECT_EQ(text.find("DOMAIN"), std::string::npos);
  EXPECT_EQ(le_get16(reinterpret_cast<const uint8_t*>(bytes.data()) + 186), 0x101);

  // With zones and points in the header ignored, reading the message back proves that the control
  // lines alone carry both addresses.
  g_cfg.misc_flags2 = 0;  // everything from the control lines
  MessageRecord m = read(bytes);
  EXPECT_EQ(addr_cmp(m.orig, o), 0);
  EXPECT_EQ(addr_cmp(m.dest, d), 0);
  EXPECT_STREQ(m.header.from, "Me");
  EXPECT_STREQ(m.header.to, "You");
  EXPECT_STREQ(m.header.subject, "Subj");
  EXPECT_FALSE(m.flags & MSGF_EMPTY);
  EXPECT_EQ(bytes.substr(m.text_start), std::string("Body\r\0", 6));
  msg_record_free(&m);
}

TEST_F(MsgWrite, TzutcLineFollowsTheLocalStandardTime) {
  const char* old = getenv("TZ");
  // Copied, because the pointer from getenv may become invalid when setenv changes the variable.
  std::string saved = old ? old : "";
  // In the POSIX form the offset counts west of UTC, so -5:30 means five and a half hours east,
  // written as +0530.
  setenv("TZ", "IST-5:30", 1);
  std::string path = scratch.file("tz.msg");
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  uint32_t flags = MSG_ATTR_PVT;
  ASSERT_EQ(msg_write_header(MSG_FORM_STORED, h, "a", "b", &flags, "s", "d", nullptr, nullptr, nullptr), 1);
  fio_close(h);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the restored zone, so that later tests do not go on with this one.
  tzset();
  EXPECT_NE(read_all(path).find("\x01TZUTC +0530\r"), std::string::npos);
}

TEST_F(MsgWrite, DefaultsEchomailAndNoMsgid) {
  std::string path = scratch.file("d.msg");
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  // Each null argument takes a default, seen below: the program as sender, the local sysop as
  // receiver, PVT as attribute and our main AKA as destination.
  ASSERT_EQ(msg_write_header(MSG_FORM_STORED, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            1);
  // A second header goes into the same file. Its AREA line then marks the place from which the
  // checks for echomail search.
  uint32_t echo = MSG_WF_AREA | MSG_WF_NO_MSGID;
  ASSERT_EQ(msg_write_header(MSG_FORM_STORED, h, "a", "b", &echo, "s", "d", nullptr, nullptr, "MY.AREA"), 1);
  fio_close(h);
  std::string bytes = read_all(path);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_STREQ(reinterpret_cast<const char*>(b), "Kovaline 2.24");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 36), "Local Sysop");
  EXPECT_EQ(le_get16(b + 186), MSG_ATTR_PVT);
  EXPECT_EQ(le_get16(b + 176), 2);
  EXPECT_EQ(le_get16(b + 174), 5020);
  EXPECT_EQ(le_get16(b + 166), 200);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(b + 144)), 19u);
  size_t area = bytes.find("AREA:MY.AREA\r");
  ASSERT_NE(area, std::string::npos);
  // The byte before it is the last one of the second header. Unlike the other control lines, AREA
  // is written without a leading 0x01.
  EXPECT_NE(bytes[area - 1], '\x01');
  // Searching from the AREA line on leaves out the first message, which has both a MSGID and an
  // INTL line.
  EXPECT_EQ(bytes.find("MSGID", area), std::string::npos);
  EXPECT_EQ(bytes.find("INTL", area), std::string::npos);
  EXPECT_NE(bytes.find("\x01TZUTC", area), std::string::npos);
}

TEST_F(MsgWrite, DomainLineWhenBothHaveDomains) {
  DomainEntry domains[2] = {{2, "fidonet"}, {21, "fsxnet"}};
  g_cfg.domains = domains;
  g_cfg.domain_count = 2;
  std::string path = scratch.file("dom.msg");
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  uint32_t flags = MSG_ATTR_PVT | MSG_WF_NO_MSGID;
  // The first number is the place in the domain table counted from 1, so o is in fidonet and d in
  // fsxnet.
  FtnAddr o{1, 2, 5020, 1, 0}, d{2, 21, 1, 2, 0};
  ASSERT_EQ(msg_write_header(MSG_FORM_STORED, h, "a", "b", &flags, "s", "d", &o, &d, nullptr), 1);
  fio_close(h);
  EXPECT_NE(read_all(path).find("\x01" "DOMAIN fsxnet 21:1/2 fidonet 2:5020/1\r"), std::string::npos);
}

TEST_F(MsgWrite, OptWritesOnlyOnOne) {
  std::string path = scratch.file("o.msg");
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  // A first argument of 0, and below of 2, writes nothing and still returns 1, so a caller cannot
  // tell from the result whether a header was written.
  EXPECT_EQ(msg_write_header_opt(0, MSG_FORM_STORED, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            1);
  EXPECT_EQ(msg_write_header_opt(2, MSG_FORM_STORED, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            1);
  fio_close(h);
  EXPECT_EQ(read_all(path).size(), 0u);
}

// The copy ends with exactly one NUL. It is added when the source ends without one, as for
// "abc\rdef" with 7 bytes in and 8 out, and whatever follows the first NUL in the source is
// dropped.
TEST_F(MsgWrite, CopyTextEndsAtTheFirstNul) {
  struct Case {
    std::string src, expect;
  } cases[] = {
      {std::string("abc\rdef", 7), std::string("abc\rdef\0", 8)},
      {std::string("abc\0junk after", 14), std::string("abc\0", 4)},
      {std::string("", 0), std::string("\0", 1)},
      {std::string(20000, 'z'), std::string(20000, 'z') + '\0'},
  };
  for (const Case& c : cases) {
    write_all(scratch.file("src"), c.src);
    FileHandle* s = fio_open(scratch.file("src").c_str(), "rbCss");
    FileHandle* d = fio_open(scratch.file("dst").c_str(), "cwbCs");
    ASSERT_EQ(msg_copy_text(s, d, MSG_FORM_STORED), 1);
    fio_close(s);
    fio_close(d);
    // Read after both handles are closed, so buffered output is on disk.
    EXPECT_EQ(read_all(scratch.file("dst")), c.expect);
  }
}

TEST_F(MsgWrite, UniqueNumbersRise) {
  g_cfg.last_unique_number = 0;
  uint32_t a = msg_unique_number();
  // With no earlier number the clock is the starting point. The clock is read again after the
  // call, so one second is allowed for a tick in between.
  EXPECT_GE(a, uint32_t(time(nullptr)) - 1);
  // A stored number ahead of the clock wins: numbers go on from it by one and do not fall back to
  // the time.
  g_cfg.last_unique_number = 0xF0000000u;
  EXPECT_EQ(msg_unique_number(), 0xF0000001u);
  EXPECT_EQ(msg_unique_number(), 0xF0000002u);
}

// A run that gated many messages in a few seconds hands out numbers ahead
// of the clock; the next run, started at once, must go on above them.
TEST_F(MsgWrite, UniqueNumbersGoOnAboveThoseOfTheLastRun) {
  // Drops what the process remembers of the last number, so that the next call starts as a new run
  // does.
  msg_unique_reset_for_tests();
  g_cfg.last_unique_number = 0;
  uint32_t last = 0;
  for (int i = 0; i < 300; ++i) last = msg_unique_number();
  // The first number is at least the clock and 299 more follow, so the last is at least 299 above
  // the start. The margin of 250 leaves the loop up to 49 seconds.
  EXPECT_GE(last, uint32_t(time(nullptr)) + 250) << "the burst runs ahead of the clock";

  // Stands for a restart. Both the memory of the process and the configuration value are cleared,
  // so the next number can exceed the last just by what was kept in the queue directory.
  msg_unique_reset_for_tests();
  g_cfg.last_unique_number = 0;  // as general.kov gives it to a new run
  EXPECT_GT(msg_unique_number(), last);
  // The temporary file used for saving the number must be gone once the save is done.
  EXPECT_FALSE(fio_exists_name((queue_ + "unique.no.tmp").c_str()));

  // Without a queue directory nothing is written, and numbers still rise.
  std::string saved = g_cfg.queue_dir;
  g_cfg.queue_dir[0] = '\0';
  msg_unique_reset_for_tests();
  uint32_t a = msg_unique_number();
  EXPECT_GT(msg_unique_number(), a);
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", saved.c_str());
  // Done after the directory is set again, so that the next test starts neither with the numbers
  // of this one nor with the state it had without a directory.
  msg_unique_reset_for_tests();
}

TEST_F(MsgWrite, MsgidSerialsHaveEightDigitsAndDoNotRepeat) {
  std::string path = scratch.file("ids.bin");
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  ASSERT_NE(h, nullptr);
  uint32_t flags = MSG_ATTR_PVT;
  // All messages go into one file in the packed form, within a second or so. Serials taken from
  // the clock alone would repeat.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(msg_write_header(MSG_FORM_PACKED, h, "A", "B", &flags, "S", nullptr, nullptr, nullptr, nullptr), 1);
  fio_close(h);
  std::string all = read_all(path);
  std::set<std::string> serials;
  size_t count = 0;
  for (size_t at = all.find("\x01MSGID: "); at != std::string::npos; at = all.find("\x01MSGID: ", at + 1)) {
    size_t end = all.find('\r', at);
    // Skips the 8 bytes of the marker, the 0x01 and "MSGID: ". The serial is the last word of the
    // line, behind the address.
    std::string line = all.substr(at + 8, end - at - 8);
    std::string serial = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(serial.size(), 8u) << line;
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
    serials.insert(serial);
    ++count;
  }
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(serials.size(), 200u);
}

// For a message that came from elsewhere a bare file name is allowed, but no path separator of
// either kind, no "..", no wildcard and no "<HOME>". A local message may name paths and wildcards,
// and just the empty name is refused.
TEST(MsgAttach, OnlyLocalMessagesNamePaths) {
  struct Case {
    const char* name;
    bool local, allowed;
  } cases[] = {
      {"file.zip", false, true},     {"FILE.ZIP", false, true},    {"/etc/passwd", false, false},
      {"../x", false, false},        {"..", false, false},          {"C:\\autoexec.bat", false, false},
      {"sub/file", false, false},    {"*", false, false},           {"*.zip", false, false},
      {"a?c", false, false},         {"[ab]", false, false},        {"<HOME>x", false, false},
      {"/home/me/file", true, true}, {"*.zip", true, true},         {"", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(msg_attach_name_allowed(c.name, c.local), c.allowed) << c.name;
}

// ---------------------------------------------------------------------------
// The robot's path through the scan.

class MsgRobot : public MsgEnv {
 protected:
  char node_name_[64] = "Remote Node";
  FtnAddr node_akas_[1] = {mk(2, 5020, 100)};
  // Reached through node_.secrets, which stays null until a test sets it. Until then the node
  // counts as having no password.
  NodeSecrets secrets_{};
  NodeRecord node_{};
  // secrets_.fix_password points here, so a test sets the password by writing into this array and
  // needs no new pointer.
  char password_[16] = "";
  std::string saved_dir_;
  void SetUp() override {
    MsgEnv::SetUp();
    node_.name = node_name_;
    node_.akas = node_akas_;
    node_.aka_count = 1;
    secrets_.fix_password = password_;
    // The node list is this one member of the fixture, so changes the robot makes, such as
    // NODE_PAUSED, can be read from node_ directly.
    g_cfg.nodes = &node_;
    g_cfg.node_count = 1;
    g_cfg.fix_enabled = true;
    // The robot's words come from the language file of the configuration.
    saved_dir_ = g_cfg_dir;
    // Has to be set before the robot runs, because its texts are loaded from kov.dat in this
    // directory.
    g_cfg_dir = scratch.path;
    std::filesystem::copy_file(KOV_TEST_DAT, scratch.file("kov.dat"));
  }
  void TearDown() override {
    g_cfg_dir = saved_dir_;
    // The base class comes last: it closes the queue, which may still refer to the node of this
    // fixture.
    MsgEnv::TearDown();
  }
  // A complete stored message from node 2:5020/100 to our AKA 2:5020/200. The subject carries the
  // password and lines the commands, with the NUL that ends the text.
  std::string request(const char* to, const char* subject, uint16_t attr = MSG_ATTR_PVT,
                      const char* lines = "%LIST\r%QUERY\r") {
    RawHeader rh;
    rh.to = to;
    rh.subject = subject;
    rh.orig_zone = 2;
    rh.orig_net = 5020;
    rh.orig_node = 100;
    rh.dest_zone = 2;
    rh.dest_net = 5020;
    rh.dest_node = 200;
    rh.attr = attr;
    return rh.bytes() + "\x01MSGID: 2:5020/100 1\r" + lines + std::string(1, '\0');
  }
};

TEST_F(MsgRobot, LowerCaseNameReachesTheRobot) {
  std::snprintf(password_, sizeof password_, "%s", "Secret");
  node_.secrets = &secrets_;
  // The subject is in lower case while the password is "Secret", and the name "kovfix" is in lower
  // case too: neither comparison may depend on case.
  std::string req = request("kovfix", "secret", MSG_ATTR_PVT, "%LIST\r%PAUSE\r");
  write_all(netmail_ + "1.msg", req);
  msg_netmail_scan();
  auto names = folder_names();
  ASSERT_EQ(names, (std::set<std::string>{"1.msg", "2.msg"}));
  EXPECT_TRUE(node_.flags & NODE_PAUSED) << "the commands were carried out";
  // The request: RCV added, the subject that held the password blanked,
  // every other byte as it was.
  std::string after = read_all(netmail_ + "1.msg");
  ASSERT_EQ(after.size(), req.size());
  std::string expect = req;
  // Offset 186 is the low byte of the attribute word, where RCV lies, so one byte is enough.
  expect[186] = char(expect[186] | MSG_ATTR_RCV);
  // All 72 bytes of the field are cleared, not just the first one, so nothing of the password
  // stays in the file.
  std::fill(expect.begin() + MSG_OFF_SUBJECT, expect.begin() + MSG_OFF_SUBJECT + MSG_SUBJECT_SIZE, '\0');
  EXPECT_EQ(after, expect);
  // The reply.
  int r = 0;
  // The reply took number 2, the next one after the request.
  MessageRecord m = read(read_all(netmail_ + "2.msg"), &r);
  ASSERT_EQ(r, 1);
  EXPECT_STREQ(m.header.from, "KovFix");
  EXPECT_STREQ(m.header.to, "Remote Node");
  EXPECT_EQ(m.header.attr, MSG_ATTR_PVT | MSG_ATTR_LOCAL);
  EXPECT_EQ(addr_cmp(m.dest, mk(2, 5020, 100)), 0);
  EXPECT_EQ(addr_cmp(m.orig, mk(2, 5020, 200)), 0);
  msg_record_free(&m);
  // A second scan leaves the answered request alone.
  msg_netmail_scan();
  // RCV in the request keeps it from being answered twice. A second answer would show as a third
  // file.
  EXPECT_EQ(folder_names().size(), 2u);
}

TEST_F(MsgRobot, WrongPasswordGetsOnlyTheRefusal) {
  std::snprintf(password_, sizeof password_, "%s", "Secret");
  node_.secrets = &secrets_;
  write_all(netmail_ + "1.msg", request("KovFix", "wrong"));
  msg_netmail_scan();
  std::string reply = read_all(netmail_ + "2.msg");
  ASSERT_GT(reply.size(), 190u);
  // TZUTC is the last control line the writer puts before the text, so the reply's own words begin
  // behind the CR of that line. Searching from there keeps control lines out of the check.
  size_t text = reply.find("\r", reply.rfind("\x01TZUTC")) + 1;
  std::string body = reply.substr(text);
  // The refusal must not quote the commands back.
  EXPECT_EQ(body.find("%LIST"), std::string::npos);
  EXPECT_EQ(body.back(), '\0');
  // The right password in another case is accepted.
  write_all(netmail_ + "5.msg", request("KovFix", "SECRET"));
  msg_netmail_scan();
  // The reply gets number 3 although 5.msg exists, because the counter stood at 2 after the first
  // scan and the folder is not searched for the highest name again.
  EXPECT_TRUE(fio_exists_name((netmail_ + "3.msg").c_str()));
}

// Without a KovFix password nobody can prove to be the node: refused like a
// wrong password, nothing carried out.
TEST_F(MsgRobot, NodeWithoutPasswordIsRefused) {
  // Covers a node without a secrets record and one whose record is there but whose password this
  // test does not fill in.
  for (bool with_secrets : {false, true}) {
    node_.secrets = with_secrets ? &secrets_ : nullptr;
    // Clears the flags of the round before, so that NODE_PAUSED could come from the current round
    // alone.
    node_.flags = 0;
    write_all(netmail_ + "1.msg", request("KovFix", "", MSG_ATTR_PVT, "%PAUSE\r"));
    msg_netmail_scan();
    EXPECT_FALSE(node_.flags & NODE_PAUSED) << with_secrets;
    std::set<std::string> names = folder_names();
    // The request and one reply: a refusal is still answered.
    ASSERT_EQ(names.size(), 2u) << with_secrets;
    for (const std::string& n : names) {
      std::string m = read_all(netmail_ + n);
      if (n != "1.msg") {
        EXPECT_EQ(m.find("%PAUSE"), std::string::npos);
      }
      fio_delete_name((netmail_ + n).c_str());
    }
    // The folder is empty again, so the counter has to start anew for the second round.
    g_netmail_highest = 0;
  }
}

TEST_F(MsgRobot, UnknownNodeAndDisabledRobotWriteNothing) {
  write_all(netmail_ + "1.msg", request("KovFix", "x"));
  // The sender is then in no node list. The robot does not answer unknown systems, not even with a
  // refusal.
  g_cfg.node_count = 0;
  msg_netmail_scan();
  EXPECT_EQ(folder_names(), std::set<std::string>{"1.msg"});
  // The node is known again, so the second scan depends on fix_enabled alone.
  g_cfg.node_count = 1;
  g_cfg.fix_enabled = false;
  msg_netmail_scan();
  EXPECT_EQ(folder_names(), std::set<std::string>{"1.msg"});
}

TEST_F(MsgRobot, UpperCaseFileIsAnsweredToo) {
  write_all(netmail_ + "12.MSG", request("KovFix", "x"));
  msg_netmail_scan();
  // The number of a name in upper case counts, so the reply is 13. New files get the extension in
  // lower case.
  EXPECT_EQ(folder_names(), (std::set<std::string>{"12.MSG", "13.msg"}));
  std::string after = read_all(netmail_ + "12.MSG");
  // The mark has to reach 12.MSG itself. Opening 12.msg would fail or create a second file where
  // case matters.
  EXPECT_TRUE(uint8_t(after[186]) & MSG_ATTR_RCV);
}

// The node has no secrets here, so the request is refused. It is still handled, and with this
// setting the file is deleted instead of being marked RCV.
TEST_F(MsgRobot, KillHandledDeletesTheRequest) {
  g_cfg.netmail_kill_handled = true;
  write_all(netmail_ + "1.msg", request("KovFix", "x"));
  msg_netmail_scan();
  EXPECT_EQ(folder_names(), std::set<std::string>{"2.msg"});
}

// A folder the scan cannot write ends the scan (no endless retries): run
// as an unprivileged account in a child process, bounded by an alarm.
TEST_F(MsgRobot, ReadOnlyFolderEndsTheScan) {
  uid_t uid;
  gid_t gid;
  if (!ensure_test_account(&uid, &gid)) GTEST_SKIP() << "no test account";
  write_all(netmail_ + "1.msg", request("KovFix", "x"));
  // The other account needs to pass through the scratch directory to reach the netmail folder at
  // all.
  ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
  // Without write permission on the folder no file can be created, renamed or deleted in it. The
  // request itself is made read-only next, so the scan can neither answer nor mark it.
  ASSERT_EQ(chmod(netmail_.c_str(), 0555), 0);
  ASSERT_EQ(chmod((netmail_ + "1.msg").c_str(), 0444), 0);
  // The account is changed in a child, since the test process could not get its rights back after
  // giving up all three ids.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If the scan kept retrying, SIGALRM would end the child after 30 seconds, and WIFEXITED below
    // would report it.
    alarm(30);
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its groups.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
    msg_netmail_scan();
    FileHandle* h = nullptr;
    uint32_t n = 0;
    int created = msg_netmail_create(&h, &n);
    // Leaves without running the exit handlers and the rest of the test framework, which belong to
    // the parent. Status 4 means that a message could be created after all, and 3 that the change
    // of account failed.
    _exit(created == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Makes the folder writable again, so that the scratch directory can be removed.
  chmod(netmail_.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folder_names(), std::set<std::string>{"1.msg"});
}

// ---------------------------------------------------------------------------
// Export of outgoing netmail, attachments and what happens after sending.

class MsgScan : public MsgEnv {
 protected:
  char node_name_[64] = "Link Node";
  FtnAddr node_akas_[1] = {mk(2, 5020, 100)};
  NodeRecord node_{};
  OsMutex node_lock_ = PTHREAD_MUTEX_INITIALIZER;
  void SetUp() override {
    MsgEnv::SetUp();
    node_.name = node_name_;
    node_.akas = node_akas_;
    node_.aka_count = 1;
    node_.node_id = 1;
    // The node record holds a pointer to its lock, so the mutex is a member and lives as long as
    // the record.
    node_.lock = &node_lock_;
    g_cfg.nodes = &node_;
    g_cfg.node_count = 1;
  }
  // Attribute bits above the header word travel in a FLAGS line.
  std::string message(uint32_t attr, const char* subject, const std::string& text = "Hello\r") {
    RawHeader rh;
    rh.to = "Remote";
    rh.subject = subject;
    rh.orig_zone = 2;
    rh.orig_net = 5020;
    rh.orig_node = 200;
    rh.dest_zone = 2;
    rh.dest_net = 5020;
    rh.dest_node = 100;
    // Just the low 16 bits fit the header word. KFS (0x10000) and LOK (0x40000) lie above it and
    // would be lost without the FLAGS line built below.
    rh.attr = uint16_t(attr);
    std::string flags;
    if (attr & MSG_ATTR_KFS) flags += " KFS";
    if (attr & MSG_ATTR_LOK) flags += " LOK";
    // Each word brings its own leading blank, so both together give "FLAGS KFS LOK". Without any
    // word no line is written.
    if (!flags.empty()) flags = "\x01" "FLAGS" + flags + "\r";
    return rh.bytes() + flags + text + std::string(1, '\0');
  }
  // The queue of the link node, or null.
  QueueNode* link_queue() {
    // Queues are matched by the address of the node record, so this finds the queue just as long
    // as g_cfg.nodes points to node_.
    for (QueueNode* q = g_queue_list; q; q = q->next)
      if (q->node == &node_) return q;
    return nullptr;
  }
  // The records of a queue's .tq: files by path, actions by kind and path.
  struct Tq {
    std::vector<std::string> files;
    std::vector<std::pair<int, std::string>> actions;
    std::vector<std::vector<uint8_t>> action_data;
  };
  // Returns an empty result for a null queue or a missing file. Tests can therefore pass
  // link_queue() directly, and a missing queue shows as missing files and actions.
  Tq read_tq(QueueNode* q) {
    Tq out;
    if (!q) return out;
    // A queue may keep its file open between scans. It is closed first, so that reading starts
    // from the records on disk.
    if (q->held_file) q_close_held(q);
    FileHandle* f = fio_open(q_file_path(q->number, "tq").c_str(), "rbCs");
    if (!f) return out;
    QueueRecord* head = q_read_chain(f);
    fio_close(f);
    for (QueueRecord* r = head; r; r = r->next) {
      // Has to come before r->file and r->action are read, which it fills from the stored record.
      q_record_decode(r);
      if (q_record_type(*r) == QR_FILE) out.files.push_back(r->file.path);
      if (q_record_type(*r) == QR_ACTION) {
        out.actions.emplace_back(r->action.kind, r->action.name);
        // Added together with the entry in actions, so the same index in both lists belongs to one
        // record.
        out.action_data.push_back(r->action.data);
      }
    }
    // The chain belongs to the caller of q_read_chain. The strings needed are copied by now.
    q_free_chain(head);
    return out;
  }
  bool has_file(const Tq& t, const std::string& path) {
    for (const auto& f : t.files)
      if (f == path) return true;
    return false;
  }
  // Joins all packets in the work directory in the order of the directory, so callers search in
  // the result and do not rely on positions. Without a packet it is empty.
  std::string packet_bytes() {
    std::string all;
    FindData fd{};
    if (os_find_first((work_ + "*.pkt").c_str(), 0, &fd) == 0) do
        all += read_all(work_ + fd.name);
      while (os_find_next(&fd) == 0);
    os_find_close(&fd);
    return all;
  }
};

TEST_F(MsgScan, LocalNetmailGoesIntoThePacketAndIsMarkedAfterSending) {
  std::string attached = scratch.file("outfile.zip");
  write_all(attached, "zip");
  std::string msgbytes = message(MSG_ATTR_PVT | MSG_ATTR_LOCAL | MSG_ATTR_FIL, attached.c_str());
  write_all(netmail_ + "3.msg", msgbytes);
  msg_netmail_scan();
  QueueNode* q = link_queue();
  ASSERT_NE(q, nullptr);
  std::string pkt = packet_bytes();
  // The packed form puts the receiver first, then the sender, then the subject, which for a file
  // attach is the name of the file. 14 is the length with both NULs.
  EXPECT_NE(pkt.find(std::string("Remote\0Sender\0", 14) + attached), std::string::npos);
  EXPECT_NE(pkt.find("Hello\r"), std::string::npos);
  Tq tq = read_tq(q);
  EXPECT_TRUE(has_file(tq, attached));
  ASSERT_EQ(tq.actions.size(), 1u);
  // The mark is not set by the scan. It is queued as a write of the header, to be carried out once
  // the packet has gone, so a failed transfer leaves the message unsent.
  EXPECT_EQ(tq.actions[0].first, QA_WRITE);
  EXPECT_EQ(tq.actions[0].second, netmail_ + "3.msg");
  // The header written after sending: as stored, plus SNT.
  ASSERT_EQ(tq.action_data[0].size(), 190u);
  std::string expect = msgbytes.substr(0, 190);
  // The queued header differs from the stored one in the SNT bit alone, which lies in the low byte
  // of the attribute word.
  expect[186] = char(expect[186] | MSG_ATTR_SNT);
  EXPECT_EQ(std::string(tq.action_data[0].begin(), tq.action_data[0].end()), expect);
  // Nothing changes on disk before the packet was sent.
  EXPECT_EQ(read_all(netmail_ + "3.msg"), msgbytes);
  EXPECT_EQ(read_all(attached), "zip");
}

TEST_F(MsgScan, TransitAttachmentsNameOnlyInboundFiles) {
  std::string secret = scratch.file("secret.txt");
  write_all(secret, "do not send");
  write_all(inbound_ + "fwd.zip", "fwd");
  // Four names in one subject, separated by blanks: an absolute path, a file that lies in the
  // inbound directory, a wildcard and a way out through "..". Just the second may be queued.
  std::string subject = secret + " fwd.zip * ../secret.txt";
  write_all(netmail_ + "4.msg",
            message(MSG_ATTR_PVT | MSG_ATTR_TRANSIT | MSG_ATTR_FIL | MSG_ATTR_KFS, subject.c_str()));
  msg_netmail_scan();
  Tq tq = read_tq(link_queue());
  EXPECT_TRUE(has_file(tq, inbound_ + "fwd.zip"));
  EXPECT_FALSE(has_file(tq, secret));
  for (const auto& f : tq.files) EXPECT_EQ(f.find("secret"), std::string::npos) << f;
  // In transit: the message goes once it is sent.
  ASSERT_EQ(tq.actions.size(), 1u);
  EXPECT_EQ(tq.actions[0].first, QA_DELETE);
  // KFS asks for the files to be deleted after sending, so a refused name must also be left out of
  // that.
  EXPECT_EQ(read_all(secret), "do not send");
}

TEST_F(MsgScan, UpperCaseNameIsExportedAndMarkedByItsOwnName) {
  write_all(netmail_ + "12.MSG", message(MSG_ATTR_PVT | MSG_ATTR_LOCAL, "upper case"));
  msg_netmail_scan();
  EXPECT_NE(packet_bytes().find("upper case"), std::string::npos);
  Tq tq = read_tq(link_queue());
  ASSERT_EQ(tq.actions.size(), 1u);
  // The queued action names the file to rewrite after sending. With a name rebuilt from the number
  // the mark would miss 12.MSG.
  EXPECT_EQ(tq.actions[0].second, netmail_ + "12.MSG");
}

TEST_F(MsgScan, MessagesLeftAlone) {
  write_all(netmail_ + "1.msg", message(MSG_ATTR_PVT | MSG_ATTR_SNT, "already sent"));
  write_all(netmail_ + "2.msg", message(MSG_ATTR_PVT | MSG_ATTR_RCV, "received"));
  write_all(netmail_ + "3.msg", message(MSG_ATTR_PVT | MSG_ATTR_FRQ, "foreign request"));
  std::string own = message(MSG_ATTR_PVT, "to us");
  // The node was 100, which fits in one byte, so the high byte at 167 is already 0 and the address
  // becomes 2:5020/200.
  own[166] = char(200);  // destination node 200: our own AKA
  write_all(netmail_ + "4.msg", own);
  msg_netmail_scan();
  // Not one of the four messages may create a queue for the link, let alone a packet.
  EXPECT_EQ(link_queue(), nullptr);
  EXPECT_EQ(packet_bytes(), "");
}

TEST_F(MsgScan, KillSentAndEmptyMessages) {
  write_all(netmail_ + "5.msg", message(MSG_ATTR_PVT | MSG_ATTR_KS | MSG_ATTR_LOCAL, "kill me"));
  g_cfg.outbound_flags = 0x1;  // empty netmail is not sent
  // The text holds a control line and blanks, which the parser counts as empty. The subject serves
  // as the word to look for in the packet.
  write_all(netmail_ + "6.msg", message(MSG_ATTR_PVT | MSG_ATTR_LOCAL, "empty", "\x01MSGID: 2:5020/200 1\r \r"));
  msg_netmail_scan();
  std::string pkt = packet_bytes();
  EXPECT_NE(pkt.find("kill me"), std::string::npos);
  EXPECT_EQ(pkt.find("empty"), std::string::npos);
  Tq tq = read_tq(link_queue());
  // Just the sent message gets an action. With KS it is a deletion instead of a header with SNT,
  // and the empty message must stay in the folder without any.
  ASSERT_EQ(tq.actions.size(), 1u);
  EXPECT_EQ(tq.actions[0].first, QA_DELETE);
  EXPECT_EQ(tq.actions[0].second, netmail_ + "5.msg");
}

TEST_F(MsgScan, HoldAndLock) {
  write_all(netmail_ + "1.msg", message(MSG_ATTR_PVT | MSG_ATTR_LOCAL | MSG_ATTR_HLD, "held one"));
  msg_netmail_scan();
  QueueNode* q = link_queue();
  ASSERT_NE(q, nullptr);
  // The second argument chooses between the held packet and the normal one, and the message must
  // be in the held one alone.
  EXPECT_NE(read_all(pkt_netmail_path(q, true, 0)).find("held one"), std::string::npos);
  EXPECT_EQ(read_all(pkt_netmail_path(q, false, 0)).find("held one"), std::string::npos);

  // Locked: sent without hold, its attachments only counted.
  std::string attached = scratch.file("locked.zip");
  write_all(attached, "zip");
  write_all(netmail_ + "2.msg",
            message(MSG_ATTR_PVT | MSG_ATTR_LOCAL | MSG_ATTR_HLD | MSG_ATTR_FIL | MSG_ATTR_LOK, attached.c_str()));
  msg_netmail_scan();
  // Looked up again rather than kept across the scan, since the list of queues may have changed.
  q = link_queue();
  ASSERT_NE(q, nullptr);
  // The message itself was sent, with the path in its subject, although the file is not in the
  // queue.
  EXPECT_NE(read_all(pkt_netmail_path(q, false, 0)).find("locked.zip"), std::string::npos);
  EXPECT_FALSE(has_file(read_tq(q), attached));
}

TEST_F(MsgScan, FileRequestNetmail) {
  // Header zones not trusted (addresses from the control lines alone), as
  // most systems run.
  g_cfg.misc_flags2 = 0;
  QueueNode* q = msg_send_file_request("FILES !pw", &node_akas_[0]);
  // Creates the request and gives back the queue it went into. The test then checks that it is the
  // queue of the node addressed.
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->node, &node_);
  std::string pkt = packet_bytes();
  // The receiver is the name of the node and the sender the program. The 29 bytes include the
  // three NULs.
  EXPECT_NE(pkt.find(std::string("Link Node\0Kovaline\0FILES !pw\0", 29)), std::string::npos);
  // Its INTL line names both systems with their zones (the message read
  // back from its stored header has none).
  char to[32], from[32];
  addr_format(to, node_akas_[0]);
  addr_format(from, *addr_pick_aka(node_akas_[0]));
  // The destination comes first. The zones must be there even though header zones are ignored,
  // because the receiving system could not tell them otherwise.
  EXPECT_NE(pkt.find(std::string("\001INTL ") + to + " " + from + "\r"), std::string::npos) << pkt;
  // The request passes through a message file in the work directory, which must not stay behind.
  EXPECT_FALSE(fio_exists_name((work_ + "0.msg").c_str()));
}

// ---------------------------------------------------------------------------
// crashmail as the other side.

class MsgCrashmail : public MsgEnv {
 protected:
  std::string prefs_, toss_prefs_;
  void SetUp() override {
    MsgEnv::SetUp();
    // Skipping in SetUp also keeps the body of the test from running, so the tests need no check
    // of their own.
    if (access("/usr/bin/crashmail", X_OK) != 0 || access("/usr/bin/crashwrite", X_OK) != 0)
      GTEST_SKIP() << "crashmail not installed";
    // Directories for the other program alone. Of the folders used by our side it shares just the
    // netmail folder, and the exchange takes place there.
    for (const char* d : {"cin", "cout", "ctmp", "cpkt", "cbad"}) mkdir(scratch.file(d).c_str(), 0755);
    prefs_ = scratch.file("crashmail.prefs");
    toss_prefs_ = scratch.file("toss.prefs");
    // The tossing side imports every netmail (also the one to our point);
    // the scanning side routes to its only link.
    write_prefs(prefs_, false);
    write_prefs(toss_prefs_, true);
  }
  void write_prefs(const std::string& file, bool noroute) {
    std::string p = scratch.path;
    // Everything lies below the scratch directory, so neither program touches a real installation.
    // The netmail folder is named without its trailing slash, which the substr removes.
    write_all(file, std::string(noroute ? "NOROUTE\n" : "") + "SYSOP \"Test Sysop\"\n"
                      "LOGFILE \"" + p + "/crashmail.log\"\nLOGLEVEL 3\n"
                      "DUPEFILE \"" + p + "/dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\n"
                      "INBOUND \"" + p + "/cin\"\nOUTBOUND \"" + p + "/cout\"\n"
                      "TEMPDIR \"" + p + "/ctmp\"\nCREATEPKTDIR \"" + p + "/ctmp\"\n"
                      "PACKETDIR \"" + p + "/cpkt\"\nSTATSFILE \"" + p + "/stats\"\n"
                      "AKA 2:5020/200\nDOMAIN \"fidonet\"\n"
                      "NODE 2:5020/100 \"\" \"\" PACKNETMAIL\n"
                      "ROUTE \"*:*/*.*\" \"2:5020/100\" 2:5020/200\n"
                      "NETMAIL \"NETMAIL\" 2:5020/200 MSG \"" + netmail_.substr(0, netmail_.size() - 1) + "\"\n"
                      "AREA \"BAD\" 2:5020/200 MSG \"" + p + "/cbad\"\n");
  }
  // Runs a command through the shell and returns the status from std::system, which is 0 when the
  // command succeeded. A command that hangs is ended after 60 seconds. The output replaces out.txt
  // each time, so it has to be read before the next run.
  int run(const std::string& args) {
    std::string cmd = "cd " + scratch.path + " && timeout 60 " + args + " >" + scratch.file("out.txt") + " 2>&1";
    return std::system(cmd.c_str());
  }
};

TEST_F(MsgCrashmail, ReadsWhatCrashmailStores) {
  write_all(scratch.file("text.txt"), "Hello from the peer\n");
  // Writes a packet into the other program's inbound directory. The toss after it turns the packet
  // into a message in our netmail folder.
  ASSERT_EQ(run("crashwrite DIR " + scratch.file("cin") +
                " FROMNAME \"Peer Sysop\" FROMADDR 1:234/5.6 TONAME \"Our Sysop\" TOADDR 2:5020/200.7"
                " SUBJECT \"Peer subject\" FILEATTACH TEXT " + scratch.file("text.txt")),
            0);
  ASSERT_EQ(run("crashmail TOSS NOSECURITY SETTINGS " + toss_prefs_), 0) << read_all(scratch.file("out.txt"));
  // The points 6 and 7 and the zones can then come from the control lines alone, so the test shows
  // that both programs read and write those lines alike.
  g_cfg.misc_flags2 = 0;  // addresses from INTL, FMPT and TOPT alone
  MessageRecord m{};
  MsgSearch* s = nullptr;
  int found = 0;
  while (msg_netmail_iterate(&m, MSG_FORM_STORED, &s)) {
    ++found;
    EXPECT_STREQ(m.header.from, "Peer Sysop");
    EXPECT_STREQ(m.header.to, "Our Sysop");
    EXPECT_STREQ(m.header.subject, "Peer subject");
    EXPECT_EQ(addr_cmp(m.orig, mk(1, 234, 5, 6)), 0);
    EXPECT_EQ(addr_cmp(m.dest, mk(2, 5020, 200, 7)), 0);
    EXPECT_TRUE(m.attributes & MSG_ATTR_FIL);
    EXPECT_TRUE(m.flags & MSGF_INTL);
    EXPECT_TRUE(m.flags & MSGF_POINT_KLUDGE);
    EXPECT_FALSE(m.flags & MSGF_EMPTY);
    std::string bytes = read_all(msg_file_path(m, netmail_.c_str()));
    // The 19 characters of the greeting must start exactly at text_start. An offset wrong by one
    // control line or one byte would show here.
    EXPECT_EQ(bytes.substr(m.text_start, 19), "Hello from the peer");
  }
  EXPECT_EQ(found, 1);
}

TEST_F(MsgCrashmail, CrashmailExportsWhatWeStore) {
  // crashmail keeps its high-water mark in 1.msg and never exports it.
  RawHeader sent;
  // SNT also keeps our own scan from taking this file for a message to send. As 1.msg is now in
  // use, our message gets a higher number.
  sent.attr = MSG_ATTR_SNT;
  write_all(netmail_ + "1.msg", sent.bytes());
  MsgNetmailDraft d;
  ASSERT_EQ(msg_netmail_begin(&d), 1);
  uint32_t flags = MSG_ATTR_PVT | MSG_ATTR_LOCAL;
  // The point goes into no part of the INTL line, so it must arrive through the TOPT line checked
  // below.
  FtnAddr o = mk(2, 5020, 200), to = mk(2, 5020, 100, 3);
  ASSERT_EQ(msg_write_header(MSG_FORM_STORED, d.file, "Our Sysop", "Remote Guy", &flags, "Written here", nullptr,
                             &o, &to, nullptr),
            1);
  const char body[] = "First line\rSecond line\r";
  // sizeof counts the NUL that ends the literal, which a stored message needs as the end of its
  // text.
  fio_write(body, 1, sizeof body, d.file);  // with its NUL
  ASSERT_EQ(msg_netmail_commit(&d), 1);
  ASSERT_EQ(run("crashmail SCAN SETTINGS " + prefs_), 0);
  std::string out = read_all(scratch.file("out.txt"));
  EXPECT_NE(out.find("1 message exported"), std::string::npos) << out;
  // The packet crashmail made holds our message.
  FindData fd{};
  std::string pkt;
  if (os_find_first((scratch.file("cpkt") + "/*.pkt").c_str(), 0, &fd) == 0)
    pkt = read_all(scratch.file("cpkt/") + fd.name);
  os_find_close(&fd);
  ASSERT_FALSE(pkt.empty()) << out;
  // The length of 34 is 10 + 1 + 9 + 1 + 12 + 1: receiver, sender and subject, each with its NUL.
  EXPECT_NE(pkt.find(std::string("Remote Guy\0Our Sysop\0Written here\0", 34)), std::string::npos);
  EXPECT_NE(pkt.find("First line\rSecond line\r"), std::string::npos);
  EXPECT_NE(pkt.find("\x01TOPT 3\r"), std::string::npos);
  EXPECT_NE(pkt.find("\x01INTL 2:5020/100 2:5020/200\r"), std::string::npos);
  // ... and marked it sent (or removed it) in our folder.
  std::string after = read_all(netmail_ + std::to_string(d.number) + ".msg");
  // An empty string means that the file was removed, which is accepted too.
  if (!after.empty()) {
    EXPECT_TRUE(uint8_t(after[186]) & MSG_ATTR_SNT);
  }
}

// A request to the robot as crashmail stores it (junk after the NULs of the
// header texts) is found by the scan and answered; the request keeps every
// byte but RCV.
TEST_F(MsgCrashmail, ScanAnswersARequestCrashmailStored) {
  write_all(scratch.file("req.txt"), "%LIST\n");
  ASSERT_EQ(run("crashwrite DIR " + scratch.file("cin") +
                " FROMNAME \"Peer Sysop\" FROMADDR 2:5020/100 TONAME \"KovFix\" TOADDR 2:5020/200"
                " SUBJECT \"Secret\" TEXT " + scratch.file("req.txt")),
            0);
  ASSERT_EQ(run("crashmail TOSS NOSECURITY SETTINGS " + toss_prefs_), 0) << read_all(scratch.file("out.txt"));
  std::set<std::string> before = folder_names();
  ASSERT_EQ(before.size(), 1u);
  std::string name = *before.begin();
  // Kept before the scan, so that the result can be compared byte by byte, including whatever
  // stands behind the NULs of the header texts.
  std::string stored = read_all(netmail_ + name);
  ASSERT_GT(stored.size(), 190u);
  char node_name[] = "Remote Node";
  FtnAddr node_aka = mk(2, 5020, 100);
  NodeSecrets secrets{};
  // Differs in case from the subject "Secret", and the request must be accepted nonetheless.
  char password[] = "SECRET";
  secrets.fix_password = password;
  NodeRecord node{};
  node.name = node_name;
  node.akas = &node_aka;
  node.aka_count = 1;
  node.secrets = &secrets;
  g_cfg.nodes = &node;
  g_cfg.node_count = 1;
  g_cfg.fix_enabled = true;
  // The sender must then be recognised by the address in the control lines, without help from the
  // zones in the header.
  g_cfg.misc_flags2 = 0;
  std::string saved_dir = g_cfg_dir;
  g_cfg_dir = scratch.path;
  std::filesystem::copy_file(KOV_TEST_DAT, scratch.file("kov.dat"));
  msg_netmail_scan();
  g_cfg_dir = saved_dir;
  std::set<std::string> after = folder_names();
  EXPECT_EQ(after.size(), 2u);
  std::string expect = stored;
  expect[186] = char(expect[186] | MSG_ATTR_RCV);
  // Clearing the whole field also removes the bytes that stood behind the NUL of the subject.
  // Those in the other texts must survive.
  std::fill(expect.begin() + MSG_OFF_SUBJECT, expect.begin() + MSG_OFF_SUBJECT + MSG_SUBJECT_SIZE, '\0');
  EXPECT_EQ(read_all(netmail_ + name), expect);
  for (const std::string& n : after) {
    if (n == name) continue;
    std::string reply = read_all(netmail_ + n);
    ASSERT_GT(reply.size(), 190u);
    MsgHeader h;
    msg_header_decode(reinterpret_cast<const uint8_t*>(reply.data()), &h);
    EXPECT_STREQ(h.from, "KovFix");
    EXPECT_STREQ(h.to, "Remote Node");
    // The reply goes back to the node that asked, 2:5020/100.
    EXPECT_EQ(h.dest_node, 100);
  }
}

// Every way we store a netmail, exported by crashmail with its control
// lines and text as we wrote them.
TEST_F(MsgCrashmail, CrashmailExportsEveryFormWeStore) {
  DomainEntry domains[1] = {{2, "fidonet"}};
  g_cfg.domains = domains;
  g_cfg.domain_count = 1;
  RawHeader sent;
  sent.attr = MSG_ATTR_SNT;
  write_all(netmail_ + "1.msg", sent.bytes());
  struct Case {
    const char* subject;
    // Chooses the way the message is stored: true for a draft that is committed, false for a file
    // created under its final number at once.
    bool draft;
    FtnAddr orig, dest;
    uint32_t extra;
    // Control lines that must arrive in the packet unchanged, besides the INTL and MSGID lines
    // checked for each case.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Created, to a point", false, mk(2, 5020, 200), mk(2, 5020, 100, 3), 0, {"\x01TOPT 3\r"}},
      {"Draft, from a point", true, mk(2, 5020, 200, 5), mk(2, 5020, 100), 0, {"\x01" "FMPT 5\r"}},
      {"Created, points and domains", false, FtnAddr{1, 2, 5020, 200, 7}, FtnAddr{1, 2, 5020, 100, 9},
       MSG_WF_PID,
       {"\x01TOPT 9\r", "\x01" "FMPT 7\r", "\x01" "DOMAIN fidonet 2:5020/100 fidonet 2:5020/200\r",
        "\x01PID Kovaline 2.24\r"}},
  };
  std::vector<std::string> msgids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    uint32_t flags = MSG_ATTR_PVT | MSG_ATTR_LOCAL | c.extra;
    FileHandle* h = nullptr;
    uint32_t number = 0;
    MsgNetmailDraft d;
    if (c.draft) {
      ASSERT_EQ(msg_netmail_begin(&d), 1);
      h = d.file;
    } else {
      // Here the number is known from the start, while a draft gets it at the commit. Both ways
      // set number, which is needed below to read the file.
      ASSERT_EQ(msg_netmail_create(&h, &number), 1);
    }
    ASSERT_EQ(msg_write_header(MSG_FORM_STORED, h, "Our Sysop", "Remote Guy", &flags, c.subject, nullptr, &c.orig,
                               &c.dest, nullptr),
              1);
    std::string body = std::string("Text of ") + c.subject + "\rSecond line\r";
    // One byte more than the size, which writes the NUL that c_str() guarantees behind the text.
    fio_write(body.c_str(), 1, body.size() + 1, h);  // with its NUL
    if (c.draft) {
      ASSERT_EQ(msg_netmail_commit(&d), 1);
      number = d.number;
    } else {
      fio_close(h);
    }
    std::string stored = read_all(netmail_ + std::to_string(number) + ".msg");
    size_t at = stored.find("\x01MSGID: ");
    ASSERT_NE(at, std::string::npos);
    // The line is kept with its 0x01 and its CR, so the later search in the packet finds it as a
    // whole line.
    msgids.push_back(stored.substr(at, stored.find('\r', at) - at + 1));
  }
  ASSERT_EQ(run("crashmail SCAN SETTINGS " + prefs_), 0);
  std::string out = read_all(scratch.file("out.txt"));
  // Three and not four: 1.msg is not exported.
  EXPECT_NE(out.find("3 messages exported"), std::string::npos) << out;
  FindData fd{};
  std::string pkt;
  // The messages may be spread over several packets, so all of them are joined before the search.
  if (os_find_first((scratch.file("cpkt") + "/*.pkt").c_str(), 0, &fd) == 0) do
      pkt += read_all(scratch.file("cpkt/") + fd.name);
    while (os_find_next(&fd) == 0);
  os_find_close(&fd);
  ASSERT_FALSE(pkt.empty()) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.subject);
    // Receiver, sender and subject together find the start of one message. The first two are the
    // same in all three, and the subject tells them apart.
    size_t at = pkt.find(std::string("Remote Guy\0Our Sysop\0", 21) + c.subject + std::string(1, '\0'));
    ASSERT_NE(at, std::string::npos);
    // 21 bytes of names, the subject and its NUL lie before the text, hence the 22. The next NUL
    // ends the text, so lines of a neighbouring message cannot satisfy the checks.
    size_t end = pkt.find('\0', at + 22 + std::strlen(c.subject));
    ASSERT_NE(end, std::string::npos);
    std::string text = pkt.substr(at, end - at);
    // The same line for all three cases, since they differ in points and domains alone, and INTL
    // carries neither.
    EXPECT_NE(text.find("\x01INTL 2:5020/100 2:5020/200\r"), std::string::npos) << text;
    for (const std::string& l : c.lines) EXPECT_NE(text.find(l), std::string::npos) << l;
    // The lists run in step: msgids was filled in the order of cases. The serial must come through
    // as stored and not be made anew.
    EXPECT_NE(text.find(msgids[i]), std::string::npos) << msgids[i];
    EXPECT_NE(text.find(std::string("Text of ") + c.subject + "\rSecond line\r"), std::string::npos);
  }
}

}  // namespace
