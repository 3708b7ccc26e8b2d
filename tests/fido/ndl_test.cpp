// Nodelist lookup: the line parser (binkp host, online hours in UTC, e-mail
// links), each of the six index kinds with the first, a middle, the last
// and a missing entry, the probe order, and index files that lie.
#include "fido/ndl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "fido/q_store.h"
#include "tests/support/nodelist_index.h"
#include "tests/support/scratch.h"

namespace {

using ndlfix::Entry;

// A file that cannot be opened gives an empty string, because the stream iterators meet at once; a
// wrong file name in a test therefore shows up as empty content, not as an error here.
std::string read_all_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns the node record a parse or lookup returned and frees it at scope end, so a failed ASSERT
// that leaves the test early does not leak it. Copying is deleted because two owners would free
// the same record twice. The destructor also runs for a lookup that found nothing, so
// q_temp_node_free is handed null in that case.
struct Record {
  NodeRecord* n = nullptr;
  explicit Record(NodeRecord* r) : n(r) {}
  ~Record() { q_temp_node_free(n); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  // A missing record answers 0xFF rather than being dereferenced, so a comparison with LINK_BINKP
  // or LINK_MAIL fails as an ordinary test failure.
  uint8_t kind() const { return n != nullptr ? cfg_node_send_kind(*n) : 0xFF; }
  // The cast is unchecked, and so is the one in mail(): compare kind() with the matching link type
  // first, or the bytes of another link type are read.
  const BinkLink& bink() const { return *static_cast<const BinkLink*>(n->send_link); }
  const MailLink& mail() const { return *static_cast<const MailLink*>(n->send_link); }
};

// The parser takes a writable, zero-terminated line, so the text goes into a local buffer first;
// an empty line still gives one byte, the terminator. The buffer is gone on return while the tests
// go on reading the record, so the record must not point into the line.
NodeRecord* parse(const std::string& line, const char* password = nullptr) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  return ndl_parse_line(buf.data(), password);
}

// Runs with the local zone TZ for the scope.
struct Zone {
  std::string saved;
  // Tells an unset TZ from one set to an empty string, so that the destructor can put back exactly
  // the state it found.
  bool had;
  explicit Zone(const char* tz) {
    // The value is copied into saved before setenv runs, since the pointer from getenv may no
    // longer be valid after the environment changes.
    const char* s = getenv("TZ");
    had = s != nullptr;
    if (had) saved = s;
    setenv("TZ", tz, 1);
    // Makes the C library take over the new TZ now; changing the variable alone need not affect
    // local time conversions that follow.
    tzset();
  }
  ~Zone() {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

// Turns the bitmap of 96 quarter hours into a list of slot numbers, so a failed comparison prints
// readable slots. The lowest bit of a byte is the earliest slot: slot 10 is bit 2 of byte 1.
std::vector<int> slots(const BinkLink& l) {
  std::vector<int> out;
  for (int s = 0; s < 96; ++s)
    if (l.hours[s / 8] >> (s % 8) & 1) out.push_back(s);
  return out;
}

// Both ends are included, so range(0, 3) is four slots, one full hour. A start above the end gives
// an empty list.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int s = from; s <= to; ++s) v.push_back(s);
  return v;
}

TEST(NdlParse, BinkpHosts) {
  struct Case {
    const char* line;
    const char* host;  // null: no binkp link
  } cases[] = {
      // The system name is the host; IBN's port goes behind it, ITN is not part of it.
      {"host.example.org,Moscow,Ivan_Petrov,-Unpublished-,300,CM,IBN:24555,ITN", "host.example.org:24555"},
      {"host.example.org,Moscow,Ivan,-Unpublished-,300,CM,IBN", "host.example.org"},
      {"host.example.org,Moscow,Ivan,-Unpublished-,300,CM,BND:24556", "host.example.org:24556"},
      // Current nodelists: the host in IBN: itself, or in INA:.
      {"My BBS,Moscow,Ivan,-Unpublished-,300,CM,IBN:bbs.example.net", "bbs.example.net"},
      {"My BBS,Moscow,Ivan,-Unpublished-,300,CM,IBN:bbs.example.net:24600", "bbs.example.net:24600"},
      {"My BBS,Moscow,Ivan,-Unpublished-,300,CM,INA:ina.example.net,IBN", "ina.example.net"},
      {"My BBS,Moscow,Ivan,-Unpublished-,300,CM,INA:ina.example.net,IBN:2000", "ina.example.net:2000"},
      {"host.example.org,Moscow,Ivan,-Unpublished-,300,CM,INA:ina.example.net,IBN", "ina.example.net"},
      // No host anywhere: no binkp link.
      {"MyBBS,Moscow,Ivan,-Unpublished-,300,CM,IBN", nullptr},
      {"MyBBS,Moscow,Ivan,-Unpublished-,300,CM,IBN:24555", nullptr},
      // A flag that only begins with IBN is another flag.
      {"host.example.org,Moscow,Ivan,-Unpublished-,300,CM,IBNX", nullptr},
      // Nothing that could be a host name is taken.
      {"My BBS,Moscow,Ivan,-Unpublished-,300,CM,IBN:bad host;rm", nullptr},
  };
  // The expected host text carries the port when the line names one and has no colon otherwise.
  // Lines with a null host need not be free of links; they just must not yield a binkp one.
  for (const Case& c : cases) {
    Record r(parse(c.line));
    ASSERT_NE(r.n, nullptr) << c.line;
    if (c.host == nullptr) {
      EXPECT_NE(r.kind(), LINK_BINKP) << c.line;
      continue;
    }
    // Has to be an ASSERT: the checks below read the link through bink(), which is valid for this
    // kind alone.
    ASSERT_EQ(r.kind(), LINK_BINKP) << c.line;
    EXPECT_STREQ(r.bink().host, c.host) << c.line;
    EXPECT_EQ(r.bink().timeout, 60);
    EXPECT_EQ(r.bink().frame_size, 4096);
    EXPECT_STREQ(r.bink().domain, "fidonet");
  }
  // The same line as the first case, now with its line end still attached. Underscores in the
  // operator field become spaces in the name, and without a password no secrets block is created.
  Record r(parse("host.example.org,Moscow,Ivan_Petrov,-Unpublished-,300,CM,IBN:24555,ITN\r\n"));
  EXPECT_STREQ(r.n->name, "Ivan Petrov");
  EXPECT_EQ(r.n->aka_count, 0);
  EXPECT_EQ(r.n->secrets, nullptr);
}

// The first letter is the start and the second the end, which is not included. A capital counts
// whole hours from A = 0, a small letter adds half an hour. TXb runs from 23:00 to 01:30, so it
// wraps over midnight: slots 92 to 95 and 0 to 5. Tab runs from 00:30 to 01:30, slots 2 to 5.
TEST(NdlParse, OnlineHoursAreUtc) {
  struct Case {
    // The sign in a POSIX TZ string counts westward, so XXX-1 lies east of UTC and XXX+2 lies
    // west. In XXX+2, 00:00 UTC is 22:00 local time, and 22 * 4 = 88 is the first slot of TAB.
    const char* zone;
    const char* flags;
    std::vector<int> slots;
  } cases[] = {
      {"UTC0", "IBN,TXb", [] { auto v = range(0, 5); auto w = range(92, 95); v.insert(v.end(), w.begin(), w.end()); return v; }()},
      {"UTC0", "IBN,TAA", {}},
      {"UTC0", "IBN,TAB", range(0, 3)},
      {"UTC0", "IBN,Tab", range(2, 5)},
      // Y is slot 96: the scan ends there, the later flag is not read.
      {"UTC0", "IBN,TYA,TAB", {}},
      {"UTC0", "IBN,TAB,TYA,TCD", range(0, 3)},
      // Three letters are no hours flag: the scan ends.
      {"UTC0", "IBN,TABC,TCD", {}},
      // A zone one hour east of UTC: 00:00 UTC is 01:00 here.
      {"XXX-1", "IBN,TAB", range(4, 7)},
      {"XXX-1", "IBN,TXA", range(0, 3)},
      {"XXX+2", "IBN,TAB", range(88, 91)},
  };
  for (const Case& c : cases) {
    // Must stand before the parse, because the expected slots are in local time and depend on the
    // zone in force while the line is read.
    Zone z(c.zone);
    Record r(parse(std::string("host.example.org,Loc,Op,-Unpublished-,300,") + c.flags));
    ASSERT_EQ(r.kind(), LINK_BINKP) << c.flags;
    EXPECT_EQ(slots(r.bink()), c.slots) << c.zone << " " << c.flags;
  }
}

TEST(NdlParse, MailLinks) {
  MailAccount accounts[3]{};
  // Account 0 keeps type 0 and is passed over. Accounts 1 and 2 both carry the bit, and the
  // expected mask 0x2 is bit 1 alone, which shows that the first match wins and that matches are
  // not collected.
  accounts[1].type = 0x20;
  accounts[2].type = 0x20;
  GeneralConfig saved;
  std::memcpy(&saved, &g_cfg, sizeof g_cfg);
  // The global now points at an array on this test's stack, so the pointer must not stay there
  // once the test ends.
  g_cfg.accounts = accounts;
  g_cfg.account_count = 3;
  struct Case {
    const char* line;
    const char* address;  // null: no e-mail link
    // Both are packed into the link's style byte: the dialect in bits 3 to 5, the encoding in bits
    // 1 and 2. Dialect 4 with encoding 3 is 32 + 6 = 0x26; bit 0 is not looked at.
    uint8_t dialect, encoding;
    const char* subject;
  } cases[] = {
      {"op@example.org,Loc,Op,-Unpublished-,300,IUC", "op@example.org", 1, 1, "FTN mail"},
      {"Sys,Loc,Op,-Unpublished-,300,IMI:mi@example.org,IEM:em@example.org", "mi@example.org", 1, 0, "FTN mail"},
      {"Sys,Loc,Op,-Unpublished-,300,IMI,IEM:em@example.org", "em@example.org", 1, 0, "FTN mail"},
      {"Sys,op@example.org,Op,-Unpublished-,300,ITX", "op@example.org", 4, 3, ""},
      // IEM alone names no way to send.
      {"Sys,Loc,Op,-Unpublished-,300,IEM:em@example.org", nullptr, 0, 0, nullptr},
      {"Sys,Loc,Op,-Unpublished-,300,IMI", nullptr, 0, 0, nullptr},
      // IBN without a host: the e-mail flags are tried.
      {"Sys,Loc,Op,-Unpublished-,300,IBN,IMI:mi@example.org", "mi@example.org", 1, 0, "FTN mail"},
  };
  for (const Case& c : cases) {
    Record r(parse(c.line));
    ASSERT_NE(r.n, nullptr);
    if (c.address == nullptr) {
      // Kind 0 is a record without a send link. The line still parses, so a node that cannot be
      // mailed is no parse failure.
      EXPECT_EQ(r.kind(), 0) << c.line;
      continue;
    }
    ASSERT_EQ(r.kind(), LINK_MAIL) << c.line;
    EXPECT_STREQ(r.mail().address, c.address) << c.line;
    EXPECT_EQ((r.mail().style >> 3) & 7, c.dialect) << c.line;
    EXPECT_EQ((r.mail().style >> 1) & 3, c.encoding) << c.line;
    EXPECT_STREQ(r.mail().subject, c.subject) << c.line;
    // Only the ITX case, dialect 4, expects a size limit for its parts; the other e-mail cases
    // expect 0.
    EXPECT_EQ(r.mail().part_limit, c.dialect == 4 ? 30000u : 0u) << c.line;
    EXPECT_EQ(r.mail().account_mask, 0x2u) << "the first account given to nodelist nodes";
  }
  std::memcpy(&g_cfg, &saved, sizeof g_cfg);
}

// An empty password counts as none, just like null: neither creates a secrets block. Lines may
// stop after any field, and even an empty line gives a record, with an empty name and no link,
// instead of null.
TEST(NdlParse, PasswordAndShortLines) {
  Record a(parse("Sys,Loc,Op_Name,-Unpublished-,300,CM", "Pass1"));
  ASSERT_NE(a.n->secrets, nullptr);
  EXPECT_STREQ(a.n->secrets->session_password, "Pass1");
  Record b(parse("Sys,Loc,Op", ""));
  EXPECT_EQ(b.n->secrets, nullptr);
  EXPECT_STREQ(b.n->name, "Op");
  Record c(parse(""));
  ASSERT_NE(c.n, nullptr);
  EXPECT_STREQ(c.n->name, "");
  EXPECT_EQ(c.kind(), 0);
}

TEST(NdlAddr, CompareIsUnsigned) {
  // 0x8000 is 32768. Read as a signed 16 bit number it would be negative and sort before net 5020,
  // which would send a search in a sorted index the wrong way.
  FtnAddr a{0, 2, 5020, 100, 0}, b{0, 2, 5020, 100, 1}, big{0, 2, 0x8000, 1, 0};
  EXPECT_EQ(ndl_addr_compare(a, b), -1);
  EXPECT_EQ(ndl_addr_compare(b, a), 1);
  EXPECT_EQ(ndl_addr_compare(a, a), 0);
  EXPECT_EQ(ndl_addr_compare(big, a), 1);
  // Addresses that differ in nothing but the domain compare as equal, so the domain plays no part
  // in the order.
  FtnAddr other_domain = a;
  other_domain.domain = 3;
  EXPECT_EQ(ndl_addr_compare(a, other_domain), 0);
}

// A port, if there is one, must be all digits and within 1 to 65535, with a single colon before
// it. Empty labels, a leading dash or dot, and characters such as a blank, a semicolon or a slash
// are refused.
TEST(NdlAddr, HostTexts) {
  for (const char* ok : {"a", "host.example.org", "host.example.org:24554", "10.0.0.1:1", "x-y.z:65535"})
    EXPECT_TRUE(ndl_host_text_ok(ok)) << ok;
  for (const char* bad : {"", ":24554", "host:", "host:0", "host:65536", "host:12a", "-host", "a..b", "a b",
                          "host;rm", "host/x", "host:1:2", ".host"})
    EXPECT_FALSE(ndl_host_text_ok(bad)) << bad;
}

// ---- the index kinds ----

class NdlIndex : public ::testing::Test {
 protected:
  ScratchDir scratch{"kovndl"};
  // Ends in a slash, because file names are appended to it directly.
  std::string dir;
  GeneralConfig saved{};
  // Saves the whole global configuration, then points the nodelist directory at the scratch
  // directory, so detection and lookups see nothing but what the test wrote there.
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    std::memcpy(&saved, &g_cfg, sizeof g_cfg);
    dir = scratch.path + "/";
    std::snprintf(g_cfg.nodelist_dir, sizeof g_cfg.nodelist_dir, "%s", dir.c_str());
  }
  void TearDown() override { std::memcpy(&g_cfg, &saved, sizeof g_cfg); }

  // Eight entries in ascending address order. Tests pick them by position, e[3] being the hub
  // 2:5020/100 and e[4] its point, so new entries must not shift these. Node 0x8001 catches signed
  // comparisons, and node 7 of net 5021 is the neighbour that the idx test needs.
  static std::vector<Entry> nodes() {
    std::vector<Entry> e;
    auto add = [&](uint16_t z, uint16_t net, uint16_t node, uint16_t point, const char* kw) {
      Entry x;
      x.zone = z;
      x.net = net;
      x.node = node;
      x.point = point;
      x.keyword = kw;
      x.system = "bbs" + std::to_string(net) + "-" + std::to_string(node) + "-" + std::to_string(point) + ".example.org";
      x.location = "City";
      x.sysop = "Sysop_" + std::to_string(node);
      // The point number is the last digit of the port, so 2:5020/100.1 gets 24551 and a mix-up of
      // node and point shows in the host. Points must stay below 10: point 10 would make 245510,
      // which is no valid port.
      x.flags = "CM,IBN:2455" + std::to_string(point);
      e.push_back(x);
    };
    add(1, 100, 0, 0, "Host");
    add(2, 5020, 0, 0, "Host");
    add(2, 5020, 1, 0, "");
    add(2, 5020, 100, 0, "Hub");
    add(2, 5020, 100, 1, "Point");
    add(2, 5020, 0x8001, 0, "Pvt");
    add(2, 5021, 7, 0, "");
    add(3, 1, 2, 0, "");
    return e;
  }
  static FtnAddr at(const Entry& x) { return FtnAddr{0, x.zone, x.net, x.node, x.point}; }

  // Every entry is found with its own host, a missing address is not.
  void expect_all(const std::vector<Entry>& e, const std::function<NodeRecord*(const FtnAddr&)>& look,
                  const char* what) {
    for (const Entry& x : e) {
      Record r(look(at(x)));
      ASSERT_NE(r.n, nullptr) << what << " " << x.line();
      ASSERT_EQ(r.kind(), LINK_BINKP) << what << " " << x.line();
      std::string want = x.system + ":2455" + std::to_string(x.point);
      EXPECT_EQ(std::string(r.bink().host), want) << what;
      EXPECT_EQ(std::string(r.n->name), "Sysop " + std::to_string(x.node)) << what;
    }
    // Chosen for the places where a search can go wrong: a gap between nodes 1 and 100, a point
    // after the last one, addresses before the first and behind the last entry, a net just below
    // an existing one, and a point under a node that has none.
    for (FtnAddr missing : {FtnAddr{0, 2, 5020, 2, 0}, FtnAddr{0, 2, 5020, 100, 2}, FtnAddr{0, 0, 0, 0, 0},
                            FtnAddr{0, 9, 9, 9, 9}, FtnAddr{0, 2, 5019, 1, 0}, FtnAddr{0, 1, 100, 0, 1}}) {
      Record r(look(missing));
      EXPECT_EQ(r.n, nullptr) << what << " " << missing.zone << ":" << missing.net << "/" << missing.node << "."
                              << missing.point;
    }
  }
};

TEST_F(NdlIndex, FdxBothKindsAndEveryDepth) {
  std::vector<Entry> e = nodes();
  e[4].point_list = true;  // the point in the point list
  for (bool im : {false, true}) {
    // The same eight entries are stored with ever smaller pages, from one that holds them all to
    // one entry per page, so the search has to descend through more levels.
    for (size_t fanout : {32u, 3u, 1u}) {
      // Starts from an empty directory, so that no file of the previous layout can decide the
      // detection or answer the lookup.
      std::filesystem::remove_all(scratch.path);
      std::filesystem::create_directory(scratch.path);
      ndlfix::write_fdx(dir, e, im, fanout);
      ASSERT_EQ(ndl_detect_index(), im ? NDL_FDX_IM : NDL_FDX);
      int kind = im ? NDL_FDX_IM : NDL_FDX;
      expect_all(e, [&](const FtnAddr& a) { return ndl_fdx_lookup(a, kind); }, im ? "im" : "fd");
      // Repeats the checks through the general entry point, which has to detect the kind by
      // itself.
      expect_all(e, ndl_lookup, "ndl_lookup");
    }
  }
  // A reference without a line.
  e[2].no_line = true;
  ndlfix::write_fdx(dir, e);
  // The unnamed Record frees whatever was found once the check is done; just the pointer is
  // compared.
  EXPECT_EQ(Record(ndl_lookup(at(e[2]))).n, nullptr);
}

TEST_F(NdlIndex, V7TreesAndRecords) {
  std::vector<Entry> e = nodes();
  // With 31 keys a single leaf holds the eight entries; with 2 or 1 the leaves multiply and index
  // blocks of two keys have to be searched above them.
  for (size_t leaf : {31u, 2u, 1u}) {
    ndlfix::V7Options o;
    o.leaf_keys = leaf;
    o.index_keys = 2;
    ndlfix::write_v7(dir, e, o);
    ASSERT_EQ(ndl_detect_index(), NDL_V7);
    expect_all(e, ndl_v7_lookup, "v7");
  }
  // The password of the record is the session password.
  e[3].password = "NodexPw";
  ndlfix::write_v7(dir, e);
  Record r(ndl_lookup(at(e[3])));
  ASSERT_NE(r.n, nullptr);
  ASSERT_NE(r.n->secrets, nullptr);
  EXPECT_STREQ(r.n->secrets->session_password, "NodexPw");
  // Without the eight digits of the line's place: a record of the name
  // and the password only.
  ndlfix::V7Options nohex;
  // The capitals in the expected name show its source: the nodelist line would give "Sysop 100",
  // the index record gives "SYSOP 100". Without the line there is no host either, hence kind 0.
  nohex.hex = false;
  ndlfix::write_v7(dir, e, nohex);
  Record n(ndl_lookup(at(e[3])));
  ASSERT_NE(n.n, nullptr);
  EXPECT_STREQ(n.n->name, "SYSOP 100");
  EXPECT_EQ(n.kind(), 0);
  ASSERT_NE(n.n->secrets, nullptr);
  EXPECT_STREQ(n.n->secrets->session_password, "NodexPw");
}

// Node keys of net 5020 climb to 0x8001 and the next run starts at 7. That drop is what ends the
// list; a search that ran on would return the node of net 5021 for 2:5020/7.
TEST_F(NdlIndex, IdxNetListsEndAtASmallerKey) {
  std::vector<Entry> e = nodes();
  ndlfix::write_idx(dir, e);
  ASSERT_EQ(ndl_detect_index(), NDL_IDX);
  expect_all(e, ndl_idx_lookup, "idx");
  // Net 5020's run is followed by net 5021's node 7: 2:5020/7 is not found
  // there, although a record with that node key follows.
  EXPECT_EQ(Record(ndl_lookup(FtnAddr{0, 2, 5020, 7, 0})).n, nullptr);
}

TEST_F(NdlIndex, SgLastRecordIsFound) {
  std::vector<Entry> e = nodes();
  ndlfix::write_sg(dir, e);
  ASSERT_EQ(ndl_detect_index(), NDL_SG);
  expect_all(e, ndl_sg_lookup, "sg");
  // Asks for the last record once more through the general lookup, since a scan with an end test
  // off by one would lose this record and no other.
  Record last(ndl_lookup(at(e.back())));
  EXPECT_NE(last.n, nullptr);
}

TEST_F(NdlIndex, GoldEveryEntryCount) {
  std::vector<Entry> all = nodes();
  // Every length from one entry to eight is tried, so the wanted entry is at some time the first,
  // the last and in the middle, for odd and even counts alike.
  for (size_t n = 1; n <= all.size(); ++n) {
    std::vector<Entry> e(all.begin(), all.begin() + long(n));
    ndlfix::write_gold(dir, e);
    ASSERT_EQ(ndl_detect_index(), NDL_GOLD);
    for (const Entry& x : e) EXPECT_NE(Record(ndl_gold_lookup(at(x))).n, nullptr) << n << " " << x.line();
    EXPECT_EQ(Record(ndl_gold_lookup(FtnAddr{0, 2, 5020, 2, 0})).n, nullptr) << n;
  }
  all[1].no_line = true;
  ndlfix::write_gold(dir, all);
  EXPECT_EQ(Record(ndl_lookup(at(all[1]))).n, nullptr) << "line number 0xFF";
}

// Each step adds files of a kind that ranks higher and leaves the older ones in place, so the
// newest must win. The resulting order, highest first, is v7, fdx, idx, sg, gold.
TEST_F(NdlIndex, ProbeOrder) {
  std::vector<Entry> e = nodes();
  EXPECT_EQ(ndl_detect_index(), NDL_NONE);
  EXPECT_EQ(Record(ndl_lookup(at(e[0]))).n, nullptr);
  ndlfix::write_gold(dir, e);
  EXPECT_EQ(ndl_detect_index(), NDL_GOLD);
  ndlfix::write_sg(dir, e);
  EXPECT_EQ(ndl_detect_index(), NDL_SG);
  ndlfix::write_idx(dir, e);
  EXPECT_EQ(ndl_detect_index(), NDL_IDX);
  ndlfix::write_fdx(dir, e, true);
  EXPECT_EQ(ndl_detect_index(), NDL_FDX_IM);
  // This one file separates the two fdx kinds: without it the same index is taken as NDL_FDX.
  std::filesystem::remove(dir + "imnode.ctl");
  EXPECT_EQ(ndl_detect_index(), NDL_FDX);
  ndlfix::write_v7(dir, e);
  EXPECT_EQ(ndl_detect_index(), NDL_V7);
  // An unset directory means no index, even though files of every kind still lie in the scratch
  // directory. TearDown puts the setting back.
  g_cfg.nodelist_dir[0] = '\0';
  EXPECT_EQ(ndl_detect_index(), NDL_NONE);
}

// Index files that lie: trees that go round, offsets past their files,
// files cut short. Nothing is found and nothing is read out of bounds.
TEST_F(NdlIndex, LyingIndexesFindNothing) {
  std::vector<Entry> e = nodes();
  // An address that the undamaged index holds, so a null result comes from the damage and not from
  // a missing entry.
  FtnAddr want = at(e[3]);
  // Overwrites bytes in place, so the offsets behind them stay true. A file too short for the
  // patch is first filled up with zero bytes.
  auto patch = [&](const std::string& name, size_t at, const std::string& bytes) {
    std::string s = read_all_file(dir + name);
    if (s.size() < at + bytes.size()) s.resize(at + bytes.size());
    s.replace(at, bytes.size(), bytes);
    ndlfix::write_file(dir + name, s);
  };
  // Never lengthens a file, because the size is limited to what is there. The idx case cuts at
  // 250, just 8 bytes behind the start of the net tables at 242.
  auto cut = [&](const std::string& name, size_t size) {
    std::string s = read_all_file(dir + name);
    ndlfix::write_file(dir + name, s.substr(0, std::min(size, s.size())));
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    // Such cases ask for 2:5020/2, which no entry has. A present address could match on the
    // looping page itself and end the search before it follows a link back.
    bool cycle = false;  // every way down leads back: any address goes round
  } cases[] = {
      {"fdx page points at itself",
       [&] {
         ndlfix::write_fdx(dir, e, false, 32);
         // The length is given explicitly because the bytes contain a zero, which would end a
         // plain literal early. Other patches do the same.
         patch("nodelist.fdx", 741 + 1, std::string("\1\0", 2));  // below entry 0: page 1 again
         for (size_t k = 0; k < e.size(); ++k) patch("nodelist.fdx", 741 + 1 + 23 * k + 8, std::string("\1\0", 2));
       },
       true},
      {"fdx page past the end", [&] { ndlfix::write_fdx(dir, e); patch("nodelist.fdx", 8, std::string("\x50\0", 2)); }},
      {"fdx line past the end",
       [&] {
         ndlfix::write_fdx(dir, e);
         // Entries are 23 bytes apart, and the place of the line sits 4 bytes into each. The low
         // byte comes first, so this is 0x000FFFFF, over a million, far behind the end of the
         // small list.
         for (size_t k = 0; k < e.size(); ++k) patch("nodelist.fdx", 741 + 1 + 23 * k + 4, std::string("\xFF\xFF\x0F\0", 4));
       }},
      {"fdx extension with a slash", [&] { ndlfix::write_fdx(dir, e); patch("nodelist.fdx", 257, "/.."); }},
      {"fdx cut short", [&] { ndlfix::write_fdx(dir, e); cut("nodelist.fdx", 900); }},
      {"v7 block points at itself",
       [&] {
         ndlfix::V7Options o;
         o.leaf_keys = 1;
         o.index_keys = 2;
         ndlfix::write_v7(dir, e, o);
         std::string s = read_all_file(dir + "nodex.ndx");
         // The header holds the root block's number at offset 2, low byte first. It is read back
         // from the file because it depends on how many blocks the writer needed.
         uint32_t root = uint8_t(s[2]) | uint8_t(s[3]) << 8;
         std::string self(4, '\0');
         ndlfix::put32(self, 0, root);
         patch("nodex.ndx", size_t(root) * 512, self);
         // The first four bytes of the block lead below its first key, and each 12 byte entry has
         // its own link at offset 8. Every one must point back to the root, or some address would
         // still find a way out.
         for (size_t i = 0; i < 2; ++i) patch("nodex.ndx", size_t(root) * 512 + 16 + 12 * i + 8, self);
       },
       true},
      {"v7 key past the block",
       [&] {
         ndlfix::write_v7(dir, e);
         // By default one leaf holds all the keys, and it is block 1, hence 512 plus its 16 byte
         // header. The key offset becomes 0x01F0 = 496, so close to the end of the 512 byte block
         // that the key cannot fit.
         for (size_t i = 0; i < e.size(); ++i) patch("nodex.ndx", 512 + 16 + 8 * i, std::string("\xF0\x01", 2));
       }},
      {"v7 record past the end",
       [&] {
         ndlfix::write_v7(dir, e);
         // Sets the record offset, 4 bytes into each 8 byte entry, to 0x00010000 = 65536.
         for (size_t i = 0; i < e.size(); ++i) patch("nodex.ndx", 512 + 16 + 8 * i + 4, std::string("\0\0\1\0", 4));
       }},
      {"v7 zero block size", [&] { ndlfix::write_v7(dir, e); patch("nodex.ndx", 0, std::string("\0\0", 2)); }},
      {"v7 line longer than the file",
       [&] {
         ndlfix::write_v7(dir, e);
         std::string s = read_all_file(dir + "nodex.dtp");
         // Looks for the text of the wanted hub's line; the two bytes before it are the line's
         // length, which becomes 65535. Starting at 5 keeps i - 2 from going below zero.
         for (size_t i = 5; i + 1 < s.size(); ++i)
           if (s.compare(i, 5, "Hub,1") == 0) patch("nodex.dtp", i - 2, std::string("\xFF\xFF", 2));
       }},
      {"idx name index past the names",
       [&] {
         ndlfix::write_idx(dir, e);
         std::string s = read_all_file(dir + "nodelist.idx");
         // The net count follows two bytes and three blocks of 80, so it is at 242. Behind it come
         // two tables of four bytes per net; in the second, the first three bytes place the node
         // list and the fourth picks the name.
         size_t nets_at = 2 + 80 * 3;
         uint32_t nets = uint8_t(s[nets_at]) | uint8_t(s[nets_at + 1]) << 8;
         for (uint32_t n = 0; n < nets; ++n) patch("nodelist.idx", nets_at + 2 + 4 * nets + 4 * n + 3, "\x09");
       }},
      {"idx list past the end",
       [&] {
         ndlfix::write_idx(dir, e);
         size_t nets_at = 2 + 80 * 3;
         // Three bytes are written, not four, so the name index in the fourth stays valid and the
         // list offset 0x0FFFF0 is the sole damage.
         for (uint32_t n = 0; n < 5; ++n) patch("nodelist.idx", nets_at + 2 + 4 * 5 + 4 * n, std::string("\xF0\xFF\x0F", 3));
       }},
      {"idx cut short", [&] { ndlfix::write_idx(dir, e); cut("nodelist.idx", 250); }},
      {"sg record longer than the file",
       [&] {
         ndlfix::write_sg(dir, e);
         std::string s = read_all_file(dir + "nodelist.sg");
         ndlfix::write_file(dir + "nodelist.sg", s.substr(0, s.size() / 2));
       }},
      {"sg strings past the record",
       [&] {
         ndlfix::write_sg(dir, e);
         std::string s = read_all_file(dir + "nodelist.sg");
         // Records start at offset 8, each a two byte length and then that many bytes. The loop
         // condition keeps the write at i + 14 inside the file, and even a length of 0 moves on by
         // 2, so the walk ends.
         for (size_t i = 8; i + 14 < s.size();) {
           uint32_t len = uint8_t(s[i]) | uint8_t(s[i + 1]) << 8;
           s[i + 2 + 12] = char(0xFF);
           i += 2 + len;
         }
         ndlfix::write_file(dir + "nodelist.sg", s);
       }},
      {"gold record number past gxn",
       [&] {
         ndlfix::write_gold(dir, e);
         std::string s = read_all_file(dir + "goldnode.gxa");
         for (size_t i = 0; i < s.size(); i += 4) s.replace(i, 4, std::string("\xFF\xFF\x00\x10", 4));
         ndlfix::write_file(dir + "goldnode.gxa", s);
       }},
      {"gold line past the file",
       [&] {
         ndlfix::write_gold(dir, e);
         std::string s = read_all_file(dir + "goldnode.gxn");
         // Records are 48 bytes long; the first three bytes of each become the offset 0xFFFFF0,
         // while the rest is kept.
         for (size_t r = 0; r * 48 < s.size(); ++r) s.replace(r * 48, 3, "\xF0\xFF\xFF");
         ndlfix::write_file(dir + "goldnode.gxn", s);
       }},
      {"gold list names a missing line", [&] { ndlfix::write_gold(dir, e); ndlfix::write_file(dir + "goldnode.gxl", "x\r\n"); }},
  };
  for (const Case& c : cases) {
    // Old files must go first: a leftover index of a kind that ranks higher would be probed
    // instead of the damaged one.
    std::filesystem::remove_all(scratch.path);
    std::filesystem::create_directory(scratch.path);
    c.write();
    Record r(ndl_lookup(c.cycle ? FtnAddr{0, 2, 5020, 2, 0} : want));
    EXPECT_EQ(r.n, nullptr) << c.what;
  }
}

// Random bytes in every file of every kind: lookups end, nothing is read
// out of bounds (the sanitizer builds watch), no record is invented from
// nothing.
TEST_F(NdlIndex, RandomIndexFilesAreSurvived) {
  // The fixed seed repeats the same damage in each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<Entry> e = nodes();
  std::function<void()> writers[] = {[&] { ndlfix::write_fdx(dir, e); }, [&] { ndlfix::write_v7(dir, e); },
                                     [&] { ndlfix::write_idx(dir, e); }, [&] { ndlfix::write_sg(dir, e); },
                                     [&] { ndlfix::write_gold(dir, e); }};
  for (auto& write : writers) {
    for (int round = 0; round < 40; ++round) {
      std::filesystem::remove_all(scratch.path);
      std::filesystem::create_directory(scratch.path);
      write();
      for (const auto& f : std::filesystem::directory_iterator(scratch.path)) {
        std::string s = read_all_file(f.path().string());
        // Up to 20 bytes are replaced; a position may be hit twice. The test for an empty file
        // also keeps the remainder from dividing by zero.
        for (int k = 0; k < 20 && !s.empty(); ++k) s[rng() % s.size()] = char(rng());
        // In 14 of the 40 rounds the file is also cut, to any length from nothing to its full
        // size.
        if (round % 3 == 0) s.resize(rng() % (s.size() + 1));
        ndlfix::write_file(f.path().string(), s);
      }
      // The result is not checked, since the damage may have missed this entry and finding it is
      // then right. What counts is that the lookup returns; the Record frees what it found.
      for (const Entry& x : e) Record r(ndl_lookup(at(x)));
    }
  }
}

}  // namespace
