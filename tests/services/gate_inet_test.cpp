// Internet to FidoNet conversion: the pure pieces as tables, and whole
// conversions against a gateway configuration built in memory, read back
// with the packet and message readers.
#include "services/gate_inet.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/util.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "mailxport/cpage.h"
#include "mailxport/hdr.h"
#include "services/gate_cfg.h"
#include "tests/support/main_texts.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::dir_names;
using kovtest::read_file;
using kovtest::write_file;

// Arguments run zone, net, node, point, and the point defaults to 0, so mk(2, 5020, 100) is
// 2:5020/100, the address this file uses as the system's own. The member in front of the zone
// stays 0.
FtnAddr mk(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return FtnAddr{0, z, n, f, p}; }

// ---- the pure pieces ----

TEST(GateInetPieces, ChrsByCharset) {
  // The expected kludges put "\x01" in a literal of its own: a hex escape takes every hex digit
  // that follows, so the C of CHRS would otherwise become part of the escape. Charset names match
  // in either case, and only as a whole, so "iso-8859-" and "iso-8859-2x" find nothing.
  struct Case {
    const char* charset;
    const char* kludge;
  } cases[] = {
      {"iso-8859-1", "\x01" "CHRS: LATIN-1 2\r"}, {"ISO-8859-2", "\x01" "CHRS: LATIN-2 2\r"},
      {"iso-8859-3", "\x01" "CHRS: Latin-3 3\r"}, {"iso-8859-4", "\x01" "CHRS: Latin-4 3\r"},
      {"iso-8859-15", "\x01" "CHRS: LATIN-9 2\r"},
      // Cyrillic and Greek are not Latin sets: no kludge rather than a wrong one.
      {"iso-8859-5", ""}, {"iso-8859-7", ""}, {"iso-8859-", ""}, {"iso-8859-2x", ""},
      {"utf-8", ""}, {"us-ascii", ""}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_inet_chrs(c.charset), c.kludge) << c.charset;
}

// The clock time is carried over as written, with no shift for the zone: 10:11:12 +0100 stays
// 10:11:12. The weekday is optional, the month matches in either case, missing seconds become 00,
// the day is padded to two digits and the year cut to two. Text that cannot be read gives an empty
// string, as null does.
TEST(GateInetPieces, DatesOfRfc822) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Sun, 27 Dec 2026 10:11:12 +0100", "27 Dec 26  10:11:12"},
      {"27 dec 2026 09:08 +0000 (UTC)", "27 Dec 26  09:08:00"},
      {"Mon, 1 Feb 1999 23:59:59 -0500 (EST)", "01 Feb 99  23:59:59"},
      {"1 Feb 99 1:2:3", ""},                       // shorter than 20 characters: dropped
      {"Sun, 27 Foo 2026 10:11:12 +0100", ""},      // no month
      {"Sun, 27 Dec 2026 25:11:12 +0100", ""},      // no hour 25
      {"no digits at all in this date text", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_inet_date(c.in), c.out) << (c.in ? c.in : "null");
}

// The display name wins, without its quotes and trailing blanks. An address alone in angle
// brackets loses the brackets. A parenthesised name after the address is taken unless it contains
// an @, in which case the whole text comes back unchanged.
TEST(GateInetPieces, FromNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"Joe Q. Public\" <joe@example.com>", "Joe Q. Public"},
      {"Joe Public   <joe@example.com>", "Joe Public"},
      {"<joe@example.com>", "joe@example.com"},
      {"joe@example.com (Joe Public)", "Joe Public"},
      {"joe@example.com (mail@host)", "joe@example.com (mail@host)"},
      {"joe@example.com", "joe@example.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_inet_from_name(c.in), c.out) << c.in;
}

// Names are compared as prefixes without regard to case, which is how "X-" catches "X-Mailer:".
TEST(GateInetPieces, HeaderActionsFromListA) {
  char n1[] = "Subject:", n2[] = "X-", n3[] = "";
  GateHeaderItem items[] = {{n1, GATE_HDR_SHOW}, {n2, GATE_HDR_KLUDGE}, {n3, GATE_HDR_DROP}};
  struct Case {
    const char* line;
    uint8_t action;
  } cases[] = {
      {"Subject: hello", GATE_HDR_SHOW},
      {"subject: hello", GATE_HDR_SHOW},
      {"X-Mailer: swaks", GATE_HDR_KLUDGE},
      {"Received: from x", GATE_HDR_DROP},  // the last item is the default
  };
  for (const Case& c : cases) EXPECT_EQ(gate_inet_header_action(items, 3, c.line), c.action) << c.line;
  // The last item is never matched by name, only taken as the default.
  char only[] = "Subject:";
  GateHeaderItem one[] = {{only, GATE_HDR_KLUDGE}};
  EXPECT_EQ(gate_inet_header_action(one, 1, "Anything: x"), GATE_HDR_KLUDGE);
  // With no list there is no last item to supply a default, and the line is dropped.
  EXPECT_EQ(gate_inet_header_action(nullptr, 0, "Subject: x"), GATE_HDR_DROP);
}

TEST(GateInetPieces, CleanNeutralisesControlCharacters) {
  // Each control character becomes exactly one blank, tab included, so the length of the text does
  // not change.
  EXPECT_EQ(gate_inet_clean("a\rb\nc\x01" "d\te"), "a b c d e");
  EXPECT_EQ(gate_inet_clean(nullptr), "");
}

TEST(GateInetPieces, SplitKludgeAndOrigin) {
  // The numbers are the message number 17, then part 1 of 3; the parts print with two digits as
  // 01/03. The stretch between the prefix and the address is not compared.
  std::string k = gate_inet_split_kludge(0, mk(2, 5020, 100), 17, 1, 3);
  ASSERT_EQ(k.substr(0, 8), "\x01SPLIT: ");
  EXPECT_NE(k.find(" @5020/100    17    01/03 +++++++++++\r"), std::string::npos) << k;

  std::string o = gate_inet_origin(std::string(100, 'x'), mk(2, 5020, 100));
  std::string head = "\r--- Kovaline 2.24\r * Origin: ";
  ASSERT_EQ(o.substr(0, head.size()), head);
  // 64 characters minus the address's ten.
  EXPECT_EQ(o.substr(head.size()), std::string(54, 'x') + " (2:5020/100)\rSEEN-BY: 5020/100\r\x01PATH: 5020/100\r");
}

// In these ids =3a stands for the colon and =2f for the slash, so 2=3a5020=2f100 reads as
// 2:5020/100. The stamp 261227_101112 is year, month, day, then hour, minute, second.
TEST(GateInetPieces, NomsgidStamps) {
  const char* id = "<NOMSGID_2=3a5020=2f100_261227_101112__1a2b3c4d@fidonet.example>";
  EXPECT_EQ(gate_inet_nomsgid_date(id), "27 Dec 26  10:11:12");
  FtnAddr a = gate_inet_nomsgid_addr(id);
  EXPECT_EQ(a.zone, 2);
  EXPECT_EQ(a.net, 5020);
  EXPECT_EQ(a.node, 100);
  // One letter inside the stamp spoils the whole date; no partly read date comes back.
  EXPECT_EQ(gate_inet_nomsgid_date("<NOMSGID_2=3a5020=2f100_2612x7_101112__1@x>"), "");
  EXPECT_EQ(gate_inet_nomsgid_date("<abc@def>"), "");
}

TEST(GateInetPieces, SplitPointsEndAtLineEnds) {
  ScratchDir d("kovgsplit");
  std::string body;
  // Each line is 49 letters and a CR, 50 bytes, so 1800 bytes hold 36 lines with nothing left over
  // and the split points can be checked exactly.
  for (int i = 0; i < 100; ++i) body += std::string(49, char('a' + i % 26)) + "\r";  // 5000 bytes
  write_file(d.file("b"), body);
  FileHandle* h = fio_open(d.file("b").c_str(), "rbCs");
  ASSERT_NE(h, nullptr);
  // The points are the ends of the parts, not their starts: the start offset 0 is not listed, and
  // the last point is the end of the text. The third part is the 1400 bytes left after 3600.
  std::vector<long> p = gate_inet_split_points(h, 0, 5000, 1800);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], 1800);  // 36 lines exactly
  EXPECT_EQ(p[1], 3600);
  EXPECT_EQ(p[2], 5000);
  // A line longer than two budgets is cut.
  fio_close(h);
  // There is no CR in this text, so no line end can stop a part.
  write_file(d.file("c"), std::string(5000, 'z'));
  h = fio_open(d.file("c").c_str(), "rbCs");
  p = gate_inet_split_points(h, 0, 5000, 1000);
  EXPECT_EQ(p.back(), 5000);
  for (size_t i = 0; i + 1 < p.size(); ++i) EXPECT_LE(p[i + 1] - (i ? p[i] : 0), 2000 + 8192);
  fio_close(h);
}

// ---- whole conversions ----

// A gateway configuration in memory: one AKA, and the entries a test adds.
class GateInetConv : public ::testing::Test {
 protected:
  ScratchDir scratch{"kovgate"};
  // A copy of the whole global configuration, taken in SetUp and put back in TearDown, because the
  // conversion reads its folders and addresses from g_cfg.
  GeneralConfig saved_{};
  std::vector<FtnAddr> akas_;
  std::vector<FtnAddr> gate_akas_;
  // g_gate_cfg reaches these elements through a raw pointer and add() hands out references to
  // them, so the vector must not reallocate while a test runs.
  std::vector<GateEntry> entries_;
  GateConfig cfg_{};
  std::string netmail_, inbound_, work_;
  MainTexts texts_;
  // Shared by the string members of an entry that a test leaves blank. The entries hold pointers
  // into these arrays, which therefore have to live as long as the fixture.
  char empty_[1] = "";
  char area_[16] = "INET.LIST";
  char name_[16] = "Fido User";
  char pw_[9] = "";
  char marker_[8] = "-- ";

  // Points the folders and names of the global configuration at the scratch directory. The folder
  // paths end in a slash because the tests build file names by plain concatenation, as in inbound_
  // + n.
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    std::memcpy(&saved_, &g_cfg, sizeof g_cfg);
    netmail_ = scratch.file("netmail/");
    inbound_ = scratch.file("in/");
    work_ = scratch.file("work/");
    for (auto* d : {&netmail_, &inbound_, &work_}) ASSERT_EQ(mkdir(d->c_str(), 0755), 0);
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", work_.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work_.c_str());
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", netmail_.c_str());
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", inbound_.c_str());
    // Both inbound folders are the same directory, so packets() finds a packet whichever of the
    // two it was written to.
    std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s", inbound_.c_str());
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "%s", "Local Sysop");
    std::snprintf(g_cfg.system_name, sizeof g_cfg.system_name, "%s", "Test BBS");
    g_cfg.cycle_flags = 0;
    g_cfg.mailer_kind = 0;
    g_cfg.outbound_flags = 0;
    akas_ = {mk(2, 5020, 100)};
    g_cfg.akas = akas_.data();
    g_cfg.aka_count = 1;
    g_netmail_highest = 0;
    gate_akas_ = {mk(2, 5020, 100)};
    // Room for all the entries a test adds, so that push_back in add() moves neither the entries
    // nor their initialised mutexes.
    entries_.reserve(8);
  }
  // The order matters: open packets are released while the entries, their mutexes and the scratch
  // folders in g_cfg still stand. Only then are the mutexes destroyed, the gateway pointer cleared
  // and the saved configuration put back.
  void TearDown() override {
    gate_inet_publish_packets();
    for (GateEntry& e : entries_) os_mutex_destroy(&e.mutex);
    g_gate_cfg = nullptr;
    std::memcpy(&g_cfg, &saved_, sizeof g_cfg);
    g_netmail_highest = 0;
  }

  // Adds an entry for 2:5020/200 and makes the configuration current. The kind and the packet mode
  // share one byte, the mode in the upper bits. In these tests mode 2 writes a .pkt and mode 4 a
  // .p2k, while mode 0 puts a fixed user's mail into the netmail folder as message files.
  GateEntry& add(uint8_t kind, uint8_t mode) {
    GateEntry e{};
    e.kind = uint8_t(kind | (mode << GATE_PACKET_MODE_SHIFT));
    e.ftn_addr = mk(2, 5020, 200);
    e.full_name = name_;
    e.local_name = e.subdomain = e.sender_address = e.address_masks = e.origin = empty_;
    e.area = area_;
    e.cut_marker = marker_;
    std::memcpy(e.password, pw_, sizeof pw_);
    entries_.push_back(e);
    // Initialised in its final place in the vector, since a mutex must not be copied once it is
    // initialised.
    os_mutex_init(&entries_.back().mutex);
    cfg_.akas = gate_akas_.data();
    cfg_.aka_count = uint16_t(gate_akas_.size());
    // Pointers and counts are taken again on each call, because the number of entries has changed.
    cfg_.entries = entries_.data();
    cfg_.entry_count = uint16_t(entries_.size());
    g_gate_cfg = &cfg_;
    return entries_.back();
  }

  // Converts a message text for entry n.
  int convert(int n, const std::string& text, const char* rcpt = "user@gate.example",
              const std::vector<std::string>& files = {}, const char* subject = "Hello there") {
    std::string path = scratch.file("mail.txt");
    write_file(path, text);
    FileHandle* h = fio_open(path.c_str(), "rbCs");
    EXPECT_NE(h, nullptr);
    const HdrRuleSet* matched = nullptr;
    int r = gate_inet_to_ftn(h, n, rcpt, "Joe Public <joe@example.com>", subject, nullptr, files,
                             "Sun, 27 Dec 2026 10:11:12 +0100", nullptr, &matched);
    fio_close(h);
    return r;
  }

  std::vector<std::string> in_inbound(const char* suffix) {
    std::vector<std::string> v = dir_names(inbound_, suffix);
    for (std::string& n : v) n = inbound_ + n;
    return v;
  }
  std::vector<std::string> packets() { return in_inbound(".pkt"); }
  // Packets still open for more messages carry the suffix .gwt; the release renames them to .pkt
  // or .p2k.
  std::vector<std::string> temps() { return in_inbound(".gwt"); }
};

// The messages of a type-2 packet: each one's text (to its NUL), after
// checking that the packet ends with its packet end and nothing behind it.
std::vector<std::string> packet_texts(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = PKT_HEADER_SIZE;
  while (at + 2 <= bytes.size()) {
    // Read as little-endian: 2 opens another message and 0 is the two-byte packet end.
    uint16_t type = uint16_t(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8));
    if (type == 0) {
      EXPECT_EQ(at + 2, bytes.size()) << "bytes behind the packet end";
      return out;
    }
    EXPECT_EQ(type, 2);
    // After an unknown type the position can no longer be trusted, so the walk stops with the
    // texts found so far.
    if (type != 2) return out;
    // A message is a header of fixed size, three NUL-terminated strings, then the text up to its
    // own NUL. The next type word follows directly.
    at += MSG_PACKED_HEADER_SIZE;
    for (int i = 0; i < 3; ++i) at = bytes.find('\0', at) + 1;  // to, from, subject
    size_t end = bytes.find('\0', at);
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  // Reached when the bytes run out before a zero type word, as in a packet that was cut short.
  ADD_FAILURE() << "no packet end";
  return out;
}

// Lines end in a bare CR, and the empty line divides header from body. The Message-ID is an
// ordinary Internet one that does not encode a FidoNet id.
const char kMail[] =
    "From: Joe Public <joe@example.com>\r"
    "To: list@lists.example\r"
    "Subject: Hello there\r"
    "Message-ID: <abc.1@example.com>\r"
    "\r"
    "First line\r"
    "Second line\r";

// The second message has to start where the packet end of the first one stood. Appended behind it,
// the message would be lost to any reader that stops at the packet end, and packet_texts would
// report the extra bytes.
TEST_F(GateInetConv, SecondMessageGoesIntoTheSamePacketBeforeItsEnd) {
  add(GATE_KIND_INET_LIST, 2);
  ASSERT_EQ(convert(1, kMail), 0);
  // Not yet for the tosser: written under its temporary name, but already
  // a complete packet.
  EXPECT_TRUE(packets().empty());
  ASSERT_EQ(temps().size(), 1u);
  EXPECT_EQ(packet_texts(read_file(temps()[0])).size(), 1u);
  ASSERT_EQ(convert(1, kMail), 0);
  ASSERT_EQ(temps().size(), 1u);
  std::vector<std::string> t = packet_texts(read_file(temps()[0]));
  ASSERT_EQ(t.size(), 2u);
  gate_inet_publish_packets();
  EXPECT_TRUE(temps().empty());
  ASSERT_EQ(packets().size(), 1u);
  std::string bytes = read_file(packets()[0]);
  t = packet_texts(bytes);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].substr(0, 15), "AREA:INET.LIST\r");
  EXPECT_NE(t[0].find("First line\rSecond line\r"), std::string::npos);
  EXPECT_NE(t[0].find("\r * Origin: Internet gateway at Test BBS (2:5020/100)\r"), std::string::npos) << t[0];
  EXPECT_EQ(t[0].find("\x01MSGID: <abc.1"), std::string::npos) << "no unmappable id without the flag";
  // The echomail goes to "All" from the display name.
  EXPECT_NE(bytes.find(std::string("All\0Joe Public\0Hello there\0", 27)), std::string::npos);
  // A new cycle starts a new packet.
  ASSERT_EQ(convert(1, kMail), 0);
  gate_inet_publish_packets();
  EXPECT_EQ(packets().size(), 2u);
}

// With the sync left to the release, the packet is the same and is
// published whole; one that is gone by then is reported, so that nothing
// gated into it counts as done.
TEST_F(GateInetConv, DeferredSyncPublishesTheSamePacketOrSaysItCannot) {
  add(GATE_KIND_INET_LIST, 2);
  gate_inet_defer_sync(true);
  ASSERT_EQ(convert(1, kMail), 0);
  ASSERT_EQ(convert(1, kMail), 0);
  // Switched off again before the release, so the deferral covers just the conversions between the
  // two calls.
  gate_inet_defer_sync(false);
  ASSERT_EQ(temps().size(), 1u);
  EXPECT_EQ(packet_texts(read_file(temps()[0])).size(), 2u) << "whole messages before the release";
  EXPECT_TRUE(gate_inet_publish_packets());
  ASSERT_EQ(packets().size(), 1u);
  EXPECT_EQ(packet_texts(read_file(packets()[0])).size(), 2u);

  gate_inet_defer_sync(true);
  ASSERT_EQ(convert(1, kMail), 0);
  gate_inet_defer_sync(false);
  ASSERT_EQ(temps().size(), 1u);
  ::unlink(temps()[0].c_str());
  // The release cannot rename a file that is gone and answers false, so its caller must not count
  // the mail as delivered. The packet published earlier stays where it is.
  EXPECT_FALSE(gate_inet_publish_packets());
  EXPECT_EQ(packets().size(), 1u);
  // Conversions of other threads and callers sync as before.
  ASSERT_EQ(convert(1, kMail), 0);
  EXPECT_TRUE(gate_inet_publish_packets());
  EXPECT_EQ(packets().size(), 2u);
}

TEST_F(GateInetConv, NulInTheBodyNeverEndsTheMessage) {
  add(GATE_KIND_INET_LIST, 2);
  // The bytes after "before" imitate the end of a text followed by type word 2, the start of
  // another message. The explicit length of 2 keeps the second NUL in the string.
  std::string forged = std::string(kMail) + "before" + std::string(1, '\0') + std::string("\x02\x00", 2) +
                       "after\r";
  ASSERT_EQ(convert(1, forged), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::vector<std::string> t = packet_texts(read_file(packets()[0]));
  ASSERT_EQ(t.size(), 1u);  // one message, nothing forged behind it
  // Both NULs are left out, while the 0x02 between them, harmless inside a text, passes through.
  EXPECT_NE(t[0].find("before\x02" "after\r"), std::string::npos);
}

TEST_F(GateInetConv, KludgesFromTheHeaderBlock) {
  add(GATE_KIND_INET_LIST, 2);
  // Each header line drives one kludge or field: the encoded ids become MSGID and REPLY, the
  // charset becomes CHRS, Reply-To becomes REPLYADDR, and X-Fido-To replaces "All" as the
  // addressee. The body opens with a line posing as an INTL kludge.
  std::string mail =
      "From: Joe <joe@example.com>\r"
      "Reply-To: list@lists.example\r"
      "Message-ID: <MSGID_2=3a5020=2f200_1a2b3c4d@fidonet.example>\r"
      "In-Reply-To: <MSGID_2=3a5020=2f300_deadbeef@fidonet.example>\r"
      "Content-Type: text/plain; charset=iso-8859-2\r"
      "X-Fido-To: Jane Doe\r"
      "\r"
      "\x01" "INTL 1:1/1 2:2/2\rtext\r";
  ASSERT_EQ(convert(1, mail, "user@gate.example", {}, "=?iso-8859-1?q?bad=00word=0D=0A=01MSGID=3A_forged?="), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::string bytes = read_file(packets()[0]);
  std::vector<std::string> t = packet_texts(bytes);
  ASSERT_EQ(t.size(), 1u);
  const std::string& x = t[0];
  EXPECT_NE(x.find("\x01MSGID: 2:5020/200 1a2b3c4d\r"), std::string::npos) << x;
  EXPECT_NE(x.find("\x01REPLY: 2:5020/300 deadbeef\r"), std::string::npos) << x;
  EXPECT_NE(x.find("\x01" "CHRS: LATIN-2 2\r"), std::string::npos) << x;
  // Reply-To takes the REPLYADDR line, and the sender, who would otherwise stand there, moves to
  // REPLYALSO.
  EXPECT_NE(x.find("\x01REPLYTO 2:5020/100 Kovi\r\x01REPLYADDR list@lists.example\r"
                   "\x01REPLYALSO joe@example.com\r"),
            std::string::npos)
      << x;
  // A body line cannot become a kludge.
  EXPECT_NE(x.find("\r@INTL 1:1/1 2:2/2\r"), std::string::npos) << x;
  EXPECT_EQ(x.find("\x01INTL 1:1"), std::string::npos);
  EXPECT_NE(bytes.find(std::string("Jane Doe\0", 9)), std::string::npos);
  // A decoded word's NUL, CR, LF and kludge byte never reach the subject.
  EXPECT_NE(bytes.find(std::string("bad word   MSGID: forged\0", 25)), std::string::npos);
}

TEST_F(GateInetConv, ABlankContinuationLineIsPassedOver) {
  add(GATE_KIND_INET_LIST, 2);
  // The line of one blank and one tab sits between X-Long and its last continuation. Only a truly
  // empty line ends the header, so the conversion has to get past it and still find the body.
  ASSERT_EQ(convert(1, "From: a@b.c\rX-Long: one\r \t\r  two\r\rtext\r"), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::vector<std::string> t = packet_texts(read_file(packets()[0]));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("\rtext\r"), std::string::npos);
}

TEST_F(GateInetConv, SpoolNumbersSkipTakenNames) {
  // The counter is read, not reset, since other tests in the same process may have moved it; the
  // expected number is relative to it.
  uint32_t next = g_unique_counter;
  // Occupies three numbers in a row in the work folder, under names of the form hex number plus
  // "x.msg", so the search has to step more than once.
  for (uint32_t n = next; n < next + 3; ++n) {
    char name[24];
    std::snprintf(name, sizeof name, "%lx.msg", static_cast<unsigned long>(n));
    write_file(work_ + name, "");
  }
  EXPECT_EQ(gate_new_msgno_cb(), next + 3);
}

// A gateway list with an area tag also gates its mail into the echo.
TEST_F(GateInetConv, ListMailAlsoGoesIntoTheListsEcho) {
  // The tag comes from area_, which add() gives to every entry whatever its kind.
  add(GATE_KIND_LIST, 2);
  ASSERT_EQ(convert(1, kMail), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::vector<std::string> t = packet_texts(read_file(packets()[0]));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].substr(0, 15), "AREA:INET.LIST\r");
}

TEST_F(GateInetConv, Iso88597GivesNoChrs) {
  add(GATE_KIND_INET_LIST, 2);
  std::string mail = "From: a@b.c\rContent-Type: text/plain; charset=iso-8859-7\r\rtext\r";
  ASSERT_EQ(convert(1, mail), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  // Searched for over the whole packet and without the kludge byte, so the word may not turn up in
  // any form.
  EXPECT_EQ(read_file(packets()[0]).find("CHRS"), std::string::npos);
}

TEST_F(GateInetConv, NomsgidLoopGuard) {
  add(GATE_KIND_INET_LIST, 2);
  // This id carries 2:5020/100, the gateway's own address, so the mail once left from here and
  // would loop. The other id names 1:1/1, which is foreign and passes unless GATE2_DROP_NOMSGID is
  // set.
  std::string own = "From: a@b.c\rMessage-ID: <NOMSGID_2=3a5020=2f100_261227_101112__1a2b3c4d@f.example>\r\rx\r";
  std::string other = "From: a@b.c\rMessage-ID: <NOMSGID_1=3a1=2f1_261227_101112__1a2b3c4d@f.example>\r\rx\r";
  struct Case {
    uint8_t flags2;
    const std::string* mail;
    size_t messages;
  } cases[] = {{0, &own, 0}, {0, &other, 1}, {GATE2_DROP_NOMSGID, &other, 0}};
  for (const Case& c : cases) {
    cfg_.settings.flags2 = c.flags2;
    // A dropped message still returns 0: the caller is done with it and must not keep it for
    // another try.
    ASSERT_EQ(convert(1, *c.mail), 0);
    gate_inet_publish_packets();
    size_t n = 0;
    for (const std::string& p : packets()) {
      n += packet_texts(read_file(p)).size();
      // Removed so that the next case counts only its own packets.
      unlink(p.c_str());
    }
    EXPECT_EQ(n, c.messages) << int(c.flags2) << " " << *c.mail;
  }
}

TEST_F(GateInetConv, SplitIntoPartsWithSplitKludges) {
  add(GATE_KIND_INET_LIST, 2);
  // The body alone is 100 lines of 50 bytes, so with the first lines of kMail at least three parts
  // are needed.
  cfg_.settings.split_size = 2000;
  std::string body;
  for (int i = 0; i < 100; ++i) body += std::string(49, char('a' + i % 26)) + "\r";
  ASSERT_EQ(convert(1, std::string(kMail) + body), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::vector<std::string> t = packet_texts(read_file(packets()[0]));
  ASSERT_GE(t.size(), 3u);
  std::string count = (t.size() < 10 ? "0" : "") + std::to_string(t.size());
  std::string joined;
  for (size_t i = 0; i < t.size(); ++i) {
    std::string no = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    EXPECT_NE(t[i].find("\x01SPLIT: "), std::string::npos);
    EXPECT_NE(t[i].find(" " + no + "/" + count + " +++++++++++\r"), std::string::npos) << t[i].substr(0, 200);
    // Only the first part carries the MSGID, since the same id on several messages would make them
    // look like duplicates.
    EXPECT_EQ(t[i].find("\x01MSGID:") != std::string::npos, i == 0) << i;
    EXPECT_NE(t[i].find("\x01REPLYADDR joe@example.com\r"), std::string::npos) << i;
    // A part may exceed the split size by up to 100 bytes here.
    EXPECT_LE(t[i].size(), 2000u + 100u) << i;
    // The body of a part lies between the empty line behind its kludges and the tear line. The CR
    // that belongs to the tear line is left out and the one ending the last body line is kept, so
    // the joined parts must match the original with nothing lost or added at the seams.
    size_t b = t[i].find("\r\r") + 2;
    size_t e = t[i].find("\r--- Kovaline");
    joined += t[i].substr(b, e - b);
  }
  EXPECT_NE(joined.find(body), std::string::npos) << "the parts hold the whole body";
}

TEST_F(GateInetConv, MissingRecipientGoesToTheSysop) {
  add(GATE_KIND_DOMAIN, 0);
  ASSERT_EQ(convert(1, kMail, nullptr), 0);
  // Packed netmail at the main AKA, in a packet given its name at once.
  EXPECT_TRUE(dir_names(netmail_).empty());
  ASSERT_EQ(packets().size(), 1u);
  std::string bytes = read_file(packets()[0]);
  std::vector<std::string> t = packet_texts(bytes);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(bytes.find(std::string("Local Sysop\0Joe Public\0", 23)), std::string::npos);
  // The entry's address is 2:5020/200, so 2:5020/100 on both sides shows that the mail went to
  // this system itself and not to the entry's destination.
  EXPECT_NE(t[0].find("\x01INTL 2:5020/100 2:5020/100\r"), std::string::npos) << t[0];
}

TEST_F(GateInetConv, NetmailMessageForAFixedUser) {
  add(GATE_KIND_USER, 0);
  ASSERT_EQ(convert(1, kMail), 0);
  std::vector<std::string> names = dir_names(netmail_);
  ASSERT_EQ(names.size(), 1u);
  std::string m = read_file(netmail_ + names[0]);
  ASSERT_GT(m.size(), MSG_HEADER_SIZE);
  // The stored message has fields at fixed offsets: sender at 0, addressee at 36, subject at 72,
  // date at 144. Each is NUL-terminated, so comparing C strings reads exactly one field.
  EXPECT_STREQ(m.c_str(), "Joe Public");
  EXPECT_STREQ(m.c_str() + 36, "Fido User");
  EXPECT_STREQ(m.c_str() + 72, "Hello there");
  EXPECT_STREQ(m.c_str() + 144, "27 Dec 26  10:11:12");
  // Private, and local mail of this system, which the tosser exports.
  EXPECT_EQ(le_get16(reinterpret_cast<const uint8_t*>(m.data()) + MSG_OFF_ATTR), MSG_ATTR_PVT | MSG_ATTR_LOCAL);
  EXPECT_EQ(m.back(), '\0');
  // The first NUL after the header is also the last byte of the file, so the text has one
  // terminator and no NUL inside.
  EXPECT_EQ(m.find('\0', MSG_HEADER_SIZE), m.size() - 1);
}

TEST_F(GateInetConv, FallbackMsgidsAreDistinct) {
  add(GATE_KIND_INET_LIST, 2);
  // Without a Message-ID the gateway makes up an id. The same mail converted 100 times in quick
  // succession shows that neither the text nor the second of the clock alone may decide it.
  std::string mail = "From: a@b.c\r\rbody\r";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(convert(1, mail), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::set<std::string> ids;
  for (const std::string& t : packet_texts(read_file(packets()[0]))) {
    size_t p = t.find("\x01MSGID: ");
    ASSERT_NE(p, std::string::npos);
    // The set drops repeats, so its size at the end is the number of different ids.
    ids.insert(t.substr(p, t.find('\r', p) - p));
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST_F(GateInetConv, AttachmentsOnlyByTheirNameInTheInbound) {
  add(GATE_KIND_USER, 0);
  write_file(inbound_ + "report.txt", "data");
  // This file exists too, so it is refused for lying outside the inbound and not because it cannot
  // be found.
  write_file(work_ + "secret.txt", "data");
  ASSERT_EQ(convert(1, kMail, "user@gate.example", {inbound_ + "report.txt", work_ + "secret.txt"}), 0);
  std::vector<std::string> names = dir_names(netmail_);
  ASSERT_EQ(names.size(), 2u);  // the text and one attach
  int attaches = 0;
  for (const std::string& n : names) {
    std::string m = read_file(netmail_ + n);
    uint16_t attr = le_get16(reinterpret_cast<const uint8_t*>(m.data()) + MSG_OFF_ATTR);
    if (!(attr & MSG_ATTR_FIL)) continue;
    ++attaches;
    // The subject of an attach message holds the bare file name, without the inbound path.
    EXPECT_STREQ(m.c_str() + 72, "report.txt");
    EXPECT_NE(m.find("\x01" "FLAGS KFS"), std::string::npos);
  }
  EXPECT_EQ(attaches, 1);
}

TEST_F(GateInetConv, InboundRuleRefuses) {
  add(GATE_KIND_USER, 0);
  HdrRule rule{};
  rule.flags = 0;  // From, wildcard
  std::snprintf(rule.text, sizeof rule.text, "%s", "*joe@example.com*");
  HdrRuleSet item{};
  // The action sits in the low bits and the number of conditions above HDR_COUNT_SHIFT; a count
  // that did not match the array behind item.rules would send the matcher past its end.
  item.flags = uint8_t(1 | (1 << HDR_COUNT_SHIFT));  // action 1, one condition
  item.rules = &rule;
  cfg_.inbound_rules = &item;
  cfg_.inbound_rule_count = 1;
  EXPECT_EQ(convert(1, kMail), 2);
  EXPECT_TRUE(dir_names(netmail_).empty());
  // The rule and its set are locals of this test, while cfg_ stays current until TearDown, so the
  // pointer is cleared before they go.
  cfg_.inbound_rules = nullptr;
  cfg_.inbound_rule_count = 0;
}

TEST_F(GateInetConv, CutMarkerEndsTheListMail) {
  add(GATE_KIND_INET_LIST, 2);
  // The added line equals marker_, which add() gives to each entry. The text is cut from there on,
  // so the signature below it goes too.
  ASSERT_EQ(convert(1, std::string(kMail) + "-- \rsignature\r"), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::vector<std::string> t = packet_texts(read_file(packets()[0]));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].find("signature"), std::string::npos);
}

}  // namespace

namespace {

// Nothing durable could be made: the caller keeps the mail, and nothing
// half-written stays behind.
TEST_F(GateInetConv, AFailureLeavesNothingAndKeepsTheMail) {
  struct Case {
    uint8_t kind, mode;
    const char* what;
  } cases[] = {{GATE_KIND_USER, 0, "netmail folder"}, {GATE_KIND_INET_LIST, 2, "inbound"}};
  for (const Case& c : cases) {
    entries_.clear();
    add(c.kind, c.mode);
    // This directory is never created, so whatever the conversion tries to open in it fails.
    std::string gone = scratch.file("gone/");
    // The case's mode picks the folder that breaks: mode 0 stores into the netmail folder, mode 2
    // writes its packet into the inbound.
    std::snprintf(c.mode == 0 ? g_cfg.netmail_dir : g_cfg.inbound_dir, CFG_PATH_SIZE, "%s", gone.c_str());
    EXPECT_EQ(convert(1, kMail), GATE_INET_FAILED) << c.what;
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", netmail_.c_str());
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", inbound_.c_str());
    EXPECT_TRUE(dir_names(netmail_).empty()) << c.what;
    EXPECT_TRUE(dir_names(inbound_).empty()) << c.what;
    // No packet may stay registered as open, or the next conversion would try to append to a file
    // that was never made.
    EXPECT_EQ(entries_.back().open_packet, 0u) << c.what;
  }
}

// A message that does not fit on the disk is taken back out of the open
// packet: the packet stays a valid packet holding what came before.
TEST_F(GateInetConv, AFullDiskCutsThePacketBackToItsLastMessage) {
  std::string small = scratch.file("small/");
  TmpfsMount fs(small, 64);
  // Mounting needs rights that a test run may not have, so the test is skipped instead of failing.
  if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", small.c_str());
  add(GATE_KIND_INET_LIST, 2);
  ASSERT_EQ(convert(1, kMail), 0);
  // Larger than the whole file system, so the write fails partway, after the first message is
  // already in the same open packet.
  EXPECT_EQ(convert(1, std::string(kMail) + std::string(200000, 'x') + "\r"), GATE_INET_FAILED);
  gate_inet_publish_packets();
  std::vector<std::string> p = kovtest::dir_names(small, ".pkt");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(packet_texts(read_file(small + p[0])).size(), 1u);
  EXPECT_TRUE(kovtest::dir_names(small, ".gwt").empty());
  unlink((small + p[0]).c_str());
  // TearDown releases packets once more, so the inbound points at the scratch folder again before
  // that.
  std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", inbound_.c_str());
}

// A packet a run left under its temporary name (it ended before the
// release) goes to the tosser at a later release, cut back to its last
// whole message; one that is still being written is left alone.
TEST_F(GateInetConv, AnOrphanedOpenPacketIsMendedAndPublished) {
  GateEntry& e = add(GATE_KIND_INET_LIST, 2);
  ASSERT_EQ(convert(1, kMail), 0);
  ASSERT_EQ(convert(1, kMail), 0);
  ASSERT_EQ(temps().size(), 1u);
  std::string orphan = temps()[0];
  // With the number cleared, the entry no longer knows the file, and the release can find it only
  // by looking through the folder.
  e.open_packet = 0;  // the run that wrote it is gone
  // A third message cut short by the crash, behind the packet end.
  std::string bytes = read_file(orphan);
  // Takes off the two-byte packet end and puts the start of a message in its place: type word 2, a
  // node number of 100, then a header that breaks off.
  bytes.resize(bytes.size() - 2);
  bytes += std::string("\x02\x00\x64\x00", 4) + "half a mess";
  write_file(orphan, bytes);
  gate_inet_publish_packets();
  EXPECT_EQ(temps().size(), 1u) << "written a moment ago: not touched";
  // Sets the file's time back an hour. Age is what tells an abandoned packet from one in use: a
  // file just written is skipped, and one this old is taken up.
  struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, orphan.c_str(), old, 0), 0);
  gate_inet_publish_packets();
  EXPECT_TRUE(temps().empty());
  ASSERT_EQ(packets().size(), 1u);
  // Both whole messages survive and the broken third is gone. The packet end is back as well, or
  // packet_texts would report a failure.
  EXPECT_EQ(packet_texts(read_file(packets()[0])).size(), 2u);
}

// With translation on, the text goes from the mail's charset into the
// FTN set, and the CHRS kludge names the FTN set.
TEST_F(GateInetConv, TranslatedIntoTheFtnCharset) {
  // These two globals lie outside g_cfg, so TearDown does not put them back and the test does so
  // at its end.
  std::string saved_dir = g_cfg_dir;
  const char* saved_data = g_lang_data_dir;
  std::filesystem::copy_file(KOV_TEST_CODEPAGE_DAT, scratch.file("codepage.dat"));
  g_cfg_dir = scratch.path;
  g_lang_data_dir = nullptr;
  Charset cp866{};
  // Loaded only to learn the index of cp866, which is how the settings refer to a charset.
  ASSERT_EQ(cpage_load(CPAGE_FIRST_NAME, "cp866", 0, &cp866), 1);
  add(GATE_KIND_INET_LIST, 2);
  cfg_.settings.flags = GATE_TRANSLATE;
  cfg_.settings.ftn_charset = cp866.index;
  // The six koi8-r bytes must come out as six cp866 bytes, F0 as 8F and D2 as E0, for example. The
  // encoded word in the subject has to give the same six, followed by the plain " all".
  std::string mail = "From: a@b.c\rContent-Type: text/plain; charset=koi8-r\r\r\xF0\xD2\xC9\xD7\xC5\xD4\r";
  EXPECT_EQ(convert(1, mail, "user@gate.example", {}, "=?koi8-r?b?8NLJ18XU?= all"), 0);
  gate_inet_publish_packets();
  ASSERT_EQ(packets().size(), 1u);
  std::string bytes = read_file(packets()[0]);
  std::vector<std::string> t = packet_texts(bytes);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("\x01" "CHRS: CP866 2\r"), std::string::npos) << t[0];
  EXPECT_NE(t[0].find("\r\x8F\xE0\xA8\xA2\xA5\xE2\r"), std::string::npos) << t[0];
  EXPECT_NE(bytes.find(std::string("\x8F\xE0\xA8\xA2\xA5\xE2 all\0", 11)), std::string::npos);
  cpage_free(&cp866);
  g_cfg_dir = saved_dir;
  g_lang_data_dir = saved_data;
}

// Netmail kinds that take the FTN name from the recipient's local part,
// the blank character standing for blanks; p.f.n.z also its address.
TEST_F(GateInetConv, ToNameAndAddressFromTheRecipient) {
  // A domain entry keeps its own address, 2:5020/200, and takes just the name from the recipient.
  // For the p.f.n.z kind the host part is read as an address too: p3.f7.n5021.z2 gives 2:5021/7.3.
  struct Case {
    uint8_t kind;
    const char* rcpt;
    const char* to;
    FtnAddr dest;
  } cases[] = {
      {GATE_KIND_DOMAIN, "John_Doe@gate.example", "John Doe", mk(2, 5020, 200)},
      {GATE_KIND_DOMAIN, "\"Jane\" <Jane_Roe@gate.example>", "Jane Roe", mk(2, 5020, 200)},
      {GATE_KIND_PFNZ, "Joe_Fido@p3.f7.n5021.z2.gate.example", "Joe Fido", mk(2, 5021, 7, 3)},
  };
  cfg_.settings.blank_char = '_';
  for (const Case& c : cases) {
    entries_.clear();
    // Mode 2 packs the netmail into a packet, whose message header can then be checked for the
    // destination.
    add(c.kind, 2);
    ASSERT_EQ(convert(1, kMail, c.rcpt), 0) << c.rcpt;
    gate_inet_publish_packets();
    std::vector<std::string> p = packets();
    ASSERT_EQ(p.size(), 1u) << c.rcpt;
    std::string bytes = read_file(p[0]);
    size_t at = PKT_HEADER_SIZE;
    // In the packed message header the destination node is at offset 4 and the destination net at
    // offset 8, both little-endian.
    uint16_t dnode = le_get16(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 4);
    uint16_t dnet = le_get16(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 8);
    EXPECT_EQ(dnode, c.dest.node) << c.rcpt;
    EXPECT_EQ(dnet, c.dest.net) << c.rcpt;
    EXPECT_STREQ(bytes.c_str() + at + MSG_PACKED_HEADER_SIZE, c.to) << c.rcpt;
    // The packed header has no field for a point, so a point address needs the TOPT kludge in the
    // text.
    if (c.dest.point != 0) {
      EXPECT_NE(bytes.find("\x01TOPT " + std::to_string(c.dest.point) + "\r"), std::string::npos);
    }
    // The next case expects exactly one packet in the folder.
    unlink(p[0].c_str());
  }
}

TEST_F(GateInetConv, P2kPacketForTheEcho) {
  add(GATE_KIND_INET_LIST, 4);
  ASSERT_EQ(convert(1, kMail), 0);
  ASSERT_EQ(convert(1, kMail), 0);
  gate_inet_publish_packets();
  // Mode 4 writes a different packet format with its own suffix and header, so packet_texts cannot
  // walk it and the texts are searched for directly.
  std::vector<std::string> p = in_inbound(".p2k");
  ASSERT_EQ(p.size(), 1u);
  std::string bytes = read_file(p[0]);
  ASSERT_GT(bytes.size(), P2K_HEADER_SIZE);
  EXPECT_EQ(bytes.substr(0, 3), "P2K");
  // Both messages, each text once, and no packet end of the type-2 kind.
  size_t first = bytes.find("First line\rSecond line\r");
  ASSERT_NE(first, std::string::npos);
  // The search starts one byte past the first hit, so it can succeed only on a second copy, the
  // one from the second conversion.
  EXPECT_NE(bytes.find("First line\rSecond line\r", first + 1), std::string::npos);
}

}  // namespace
