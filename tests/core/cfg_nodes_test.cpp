/*
 * Checks that a nodes.kov file assembled byte by byte loads field by field into g_cfg.nodes and
 * g_node_index, and that changes flushed back survive another load. Small builders produce the
 * sub-records, put_node lays them out behind a record and patches their offsets in, and the
 * CfgNodes fixture writes the bytes to a scratch directory and runs the loader on them. The
 * write-back tests follow one order: load, change memory, set the changed bit and g_nodes_dirty,
 * flush, then reload and compare. State lives in globals, so the old tables must be released
 * before another load.
 */
#include "core/cfg_nodes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/cipher.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "tests/support/scratch.h"

namespace {

// Stands for the stamp of general.kov. SetUp puts it in g_cfg and header() writes it into the
// file; the two must agree or the load ends in NODES_ERR_STAMP.
constexpr uint32_t kStamp = 0x5eed1234;

// ------------------------------------------------------------ byte writing
//
// Everything below writes the file from the byte tables by hand, without
// the loader's field tables, so that a layout both sides misread the same
// way cannot pass.

struct Bytes {
  std::vector<uint8_t> b;
  uint32_t pos() const { return uint32_t(b.size()); }
  void u8(uint32_t v) { b.push_back(uint8_t(v)); }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  void raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  // Non-zero fill values mark fields whose disk content must not matter, such as the pointer
  // slots. If the loader used one as a pointer or offset, the test would go wrong visibly.
  void fill(size_t n, uint8_t v = 0) { b.insert(b.end(), n, v); }
  // A text in a fixed field of n bytes.
  void text(const std::string& s, size_t n) {
    std::vector<uint8_t> f(n, 0);
    std::memcpy(f.data(), s.data(), std::min(s.size(), n));
    raw(f);
  }
  void str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    u8(0);
  }
  void addr(uint16_t domain, uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
    u16(domain);
    u16(zone);
    u16(net);
    u16(node);
    u16(point);
  }
  // Overwrites four bytes already in the buffer, so at + 4 must not exceed pos(). It is used for
  // offsets that become known after their field has been written.
  void put32(uint32_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
  }
};

uint32_t get32(const std::vector<uint8_t>& b, uint32_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The per-node key by hand: the name, then the non-zero bytes of the first
// address in its stored form.
std::string hand_key(const std::string& name, uint16_t domain, uint16_t zone, uint16_t net, uint16_t node,
                     uint16_t point) {
  std::string k = name;
  for (uint16_t w : {domain, zone, net, node, point})
    for (uint8_t c : {uint8_t(w), uint8_t(w >> 8)})
      if (c) k += char(c);
  if (k.size() > 47) k.resize(47);
  return k;
}

// Takes its input by value and returns the changed copy, so the caller's plain bytes stay as they
// were. The length does not change, which lets the result stand in a fixed field such as the
// 30-byte FTP password.
std::vector<uint8_t> scramble(std::vector<uint8_t> v, const std::string& key) {
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, key.c_str());
  cipher_encrypt(&c, v.data(), v.size());
  cipher_free(&c);
  return v;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Writes nine bytes: the count is at offset 3 and the stamp at offset 5, so the first record
// starts at 9. reload() reads the count back from bytes 3 and 4.
void header(Bytes& f, uint16_t count, uint32_t stamp = kStamp) {
  f.u16(0x0218);
  f.u8(0);
  f.u16(count);
  f.u32(stamp);
}

// ------------------------------------------------------------ link bytes

std::vector<uint8_t> bink_link(const std::string& host, uint8_t timeout = 60, uint16_t frame = 4096) {
  Bytes b;
  b.text(host, 60);
  b.fill(12, 0xff);
  b.text("fidonet", 28);
  b.u8(timeout);
  b.u16(frame);
  b.u8(0x01);
  b.fill(11);
  return b.b;
}

// Ten fixed bytes, then 51 bytes for each rule. The count in the first byte is taken from the
// list, so a test that wants a wrong count must patch it afterwards.
std::vector<uint8_t> mail_fetch_link(uint32_t mask, const std::vector<std::vector<uint8_t>>& rules = {}) {
  Bytes b;
  b.u8(uint32_t(rules.size()));
  b.u32(0xdeadbeef);  // pointer slot: anything on disk
  b.u8(0x06);
  b.u32(mask);
  for (auto& r : rules) b.raw(r);
  return b.b;
}

std::vector<uint8_t> rule(uint8_t flags, const std::string& text) {
  Bytes b;
  b.u8(flags);
  b.text(text, 50);
  return b.b;
}

// The fixed layout is 3 + 100 + 50 + 4 + 4 = 161 bytes. The first byte, 0x0a, is binary 00 001 01
// 0: dialect 1 in bits 3-5 and encoding 1 in bits 1-2. The warning test replaces this byte to try
// other pairs.
std::vector<uint8_t> mail_link(const std::string& address, uint32_t mask) {
  Bytes b;
  b.u8(0x0a);  // encoding 1 (bits 1-2), dialect 1 (bits 3-5)
  b.u8(0x01);
  b.u8(0);
  b.text(address, 100);
  b.text("files", 50);
  b.u32(500);
  b.u32(mask);
  return b.b;
}

// The fixed body is 463 bytes in both variants, because the script header (1 + 4 + 1 + 74) takes
// the same 80 bytes as the directory. The password lies at 100 to 129 and the script count at 143,
// numbers other tests use directly. Script lines of 160 bytes follow the body. The password must
// fit in 30 bytes, and a script needs option bit 0x08, or its lines have no count.
std::vector<uint8_t> ftp_link(const std::string& key, const std::string& host, const std::string& password,
                              uint8_t options, const std::vector<std::string>& script = {}) {
  Bytes b;
  b.text(host, 60);
  b.text("fido", 40);
  std::vector<uint8_t> pw(30, 0);
  std::memcpy(pw.data(), password.data(), password.size());
  // The whole zero-padded field is scrambled, not just the characters of the password, so the
  // padding on disk is not zero. The key has to be that of the node which will own the link.
  b.raw(scramble(pw, key));
  b.fill(12);
  b.u8(options);
  if (options & 0x08) {
    b.u8(uint32_t(script.size()));
    b.u32(0x12345678);  // pointer slot
    b.u8(0x01);         // run without queue
    b.fill(74);
  } else {
    b.text("/in/", 80);
  }
  b.text("peer.lck", 80);
  b.text("", 80);
  b.text("/locks/", 80);
  for (auto& l : script) b.text(l, 160);
  return b.b;
}

std::vector<uint8_t> dir_link(bool send, const std::string& dir) {
  Bytes b;
  b.text(dir, 80);
  b.u8(0x05);
  b.u8(0);
  b.text(dir + "*.bsy", 84);
  // The last field is one byte longer in a send link, which makes the record 242 bytes against 241
  // for a fetch link. The loader must therefore know the direction as well as the kind.
  b.text(dir + "me.bsy", send ? 76 : 75);
  return b.b;
}

// Eight words, 32 bytes. files_in is at offset 16 and files_out at 24. The amounts are the counts
// times 3 and times 5, so swapped fields show up: stats_bytes(4, 6) gives 12 and 30.
std::vector<uint8_t> stats_bytes(uint32_t files_in, uint32_t files_out) {
  Bytes b;
  b.u32(0x11111111);
  b.u32(1000);
  b.u32(0x22222222);
  b.u32(2000);
  b.u32(files_in);
  b.u32(files_in * 3);
  b.u32(files_out);
  b.u32(files_out * 5);
  return b.b;
}

// 88 bytes in total. The reserved bytes 7, 8 and 9 differ from each other so that a shifted read
// is noticed.
std::vector<uint8_t> pack_bytes(uint16_t counter, const std::string& tmpl) {
  Bytes b;
  b.u16(counter);
  b.u8(7);
  b.u8(8);
  b.u8(9);
  b.u8(2);
  b.u16(512);
  b.text(tmpl, 80);
  return b.b;
}

// A node for the generic writer: the sub-records are laid out behind the
// in-line part in the order secrets, stats, fetch, send, pack.
struct TNode {
  uint8_t link_kinds = 0;
  uint8_t flags = 0;
  uint8_t state = 0;
  uint32_t node_id = 0;
  std::vector<std::array<uint16_t, 5>> akas;  // domain, zone, net, node, point
  std::string name;
  std::optional<std::string> file_box;
  std::optional<std::pair<uint8_t, std::string>> secrets;  // flags, the joined plain texts
  std::optional<std::vector<uint8_t>> stats, fetch, send, pack;

  std::string key() const {
    // Without an address the key is just the name, under the same limit of 47 bytes.
    if (akas.empty()) return name.substr(0, 47);
    auto& a = akas[0];
    return hand_key(name, a[0], a[1], a[2], a[3], a[4]);
  }
};

// The node number is the one varying part of the address 0/2:5020/node.0, so nodes with different
// numbers get different keys even under the same name. Sub-records scrambled for a node must be
// built after its name and address are set, since key() reads them.
TNode simple_node(const std::string& name, uint16_t node, uint8_t link_kinds = 0) {
  TNode n;
  n.name = name;
  n.akas.push_back({0, 2, 5020, node, 0});
  n.link_kinds = link_kinds;
  n.node_id = 100u + node;
  return n;
}

// Writes a node's record at the end of f; returns the record's offset.
uint32_t put_node(Bytes& f, const TNode& n) {
  uint32_t at = f.pos();
  // A record begins with its own offset, which is never 0 because the header comes first. A stub
  // has 0 in this place.
  f.u32(at);
  f.u8(n.link_kinds);
  f.u8(n.flags);
  f.u8(0);
  f.u8(n.state);
  f.fill(4);
  f.fill(2);
  f.fill(8, 0xee);  // name and address pointer slots
  f.u8(uint32_t(n.akas.size()));
  f.u32(n.node_id);
  f.fill(8, 0xee);
  f.u8(0);
  f.fill(12, 0xee);
  f.fill(8);
  uint32_t offsets_at = f.pos();
  // Six slot offsets at record offset 56, zero until patched: stats +0, fetch +4, send +8, secrets
  // +12, file box +16, pack +20. They are relative to the file start, not to the record. The
  // addresses follow at record offset 80.
  f.fill(24);
  for (auto& a : n.akas) f.addr(a[0], a[1], a[2], a[3], a[4]);
  f.str(n.name);
  if (n.file_box) {
    f.put32(offsets_at + 16, f.pos());
    f.str(*n.file_box);
  }
  if (n.secrets) {
    f.put32(offsets_at + 12, f.pos());
    f.u8(n.secrets->first);
    f.u8(uint32_t(n.secrets->second.size()));
    // The length byte before this counts the joined text and not the two leading bytes. It is a
    // single byte, so the text may have at most 255 bytes.
    f.raw(scramble(bytes_of(n.secrets->second), n.key()));
  }
  if (n.stats) {
    f.put32(offsets_at + 0, f.pos());
    f.raw(*n.stats);
  }
  if (n.fetch) {
    f.put32(offsets_at + 4, f.pos());
    f.raw(*n.fetch);
  }
  if (n.send) {
    f.put32(offsets_at + 8, f.pos());
    f.raw(*n.send);
  }
  if (n.pack) {
    f.put32(offsets_at + 20, f.pos());
    f.raw(*n.pack);
  }
  return at;
}

// A stub takes 12 + 44 = 56 bytes, as much as the fixed part of a record. The first offset tells
// where the record has moved to, the second where the scan goes on; 0 means there is no such
// place. The 0x77 filler stands for the old record's leftovers.
uint32_t put_stub(Bytes& f, uint32_t new_place, uint32_t continuation) {
  uint32_t at = f.pos();
  f.u32(0);
  f.u32(new_place);
  f.u32(continuation);
  f.fill(44, 0x77);
  return at;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Gives each test its own directory and a fresh g_cfg. The tests reach into the global tables
// through node() and slot(), whose references end with the next release() or reload().
class CfgNodes : public ::testing::Test {
 protected:
  ScratchDir dir{"kovnodes"};
  std::string path() const { return dir.file("nodes.kov"); }

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_cfg = GeneralConfig{};
    g_cfg.stamp = kStamp;
  }
  void TearDown() override { release(); }
  // Frees the node tables while g_cfg still points at them, then resets the rest of the
  // configuration. The stamp and the domain list are carried over, because a reload must pass the
  // stamp check and must give addresses the same domain indexes as before.
  void release() {
    cfg_nodes_free();
    cfg_nodes_free_tables();
    uint32_t stamp = g_cfg.stamp;
    uint8_t domains = g_cfg.domain_count;
    DomainEntry* dt = g_cfg.domains;
    g_cfg = GeneralConfig{};
    g_cfg.stamp = stamp;
    g_cfg.domain_count = domains;
    g_cfg.domains = dt;
  }
  // general_count plays the count that general.kov gives. If it differs from the count in the file
  // header, the loader reads an answer from the stream, or decides without one if that is null.
  int load(const Bytes& f, uint16_t general_count, FILE* answers = nullptr) {
    write_all(path(), f.b);
    g_cfg.node_count = general_count;
    return cfg_nodes_load_from(dir.path.c_str(), answers);
  }
  // Drops the memory copy first, so what a test sees afterwards can have come only from the disk.
  // The count is taken from the file header itself so that no mismatch question arises.
  int reload() {
    uint16_t n = 0;
    {
      auto b = read_all(path());
      n = uint16_t(b[3] | b[4] << 8);
    }
    release();
    g_cfg.node_count = n;
    return cfg_nodes_load_from(dir.path.c_str(), nullptr);
  }
  NodeRecord& node(int i) { return g_cfg.nodes[i]; }
  NodeIndexSlot& slot(int i, NodeSlot s) { return g_node_index[i].slots[s]; }
};

// ------------------------------------------------------------ tables

TEST(CfgNodesTables, EveryTableIsSound) {
  for (size_t i = 0; i < g_cfg_nodes_table_count; ++i) {
    const RecTable& t = *g_cfg_nodes_tables[i];
    EXPECT_EQ(rec_table_check(t), "") << t.name;
    // Names are the keys of the text form: one per field.
    for (size_t a = 0; a < t.count; ++a)
      for (size_t b = a + 1; b < t.count; ++b) EXPECT_STRNE(t.fields[a].name, t.fields[b].name) << t.name;
  }
  // The 56 bytes are the fixed part of the record alone; the 24 bytes of slot offsets, the
  // addresses and the name come behind it.
  EXPECT_EQ(g_node_record_table.size, 56u);
  EXPECT_EQ(g_node_stats_table.size, 32u);
  EXPECT_EQ(g_node_pack_table.size, 88u);
  struct {
    uint8_t kind;
    uint32_t fetch, send;
  } sizes[] = {{0, 0, 0}, {1, 241, 242}, {2, 10, 161}, {3, 463, 463}, {4, 115, 115}, {5, 74, 74}, {6, 0, 0}};
  for (auto& s : sizes) {
    EXPECT_EQ(cfg_link_size(s.kind, false), s.fetch) << int(s.kind);
    EXPECT_EQ(cfg_link_size(s.kind, true), s.send) << int(s.kind);
    const RecTable* t = cfg_link_table(s.kind, true, 0);
    if (s.send) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->size, s.send);
    }
  }
}

// ------------------------------------------------------------ loading

// Two nodes written byte by byte: the first with every sub-record but the
// pack settings, the second with an FTP fetch link with script lines, a
// directory send link and pack settings.
TEST_F(CfgNodes, HandWrittenFileLoadsFieldExact) {
  Bytes f;
  header(f, 2);
  // Node A at 9.
  ASSERT_EQ(f.pos(), 9u);
  f.u32(9);      // 0 file_offset
  // 0x54 is binary 0 1 010 100: the low three bits are the send kind, the next three the fetch
  // kind, and bit 6 asks for receipts.
  f.u8(0x54);    // 4 link_kinds: send 4 (binkp), fetch 2 (mail), receipts
  f.u8(0x35);    // 5 flags: manifest 1, secure, run-time bits 4 and 5
  f.u8(0x16);    // 6 packet format 2, bundle sequence 5
  f.u8(0x2b);    // 7 state: weekday 3, queue done (run time), unpack
  f.u8(0x05);    // 8 report flags
  f.u8(12);      // 9 mft hours
  f.u8(48);      // 10 receipt hours
  f.u8(7);       // 11 busy refs (run time)
  f.u8(0xaa);    // 12-13 reserved
  f.u8(0xbb);
  f.u32(0xdeadbeef);  // 14 name pointer
  f.u32(0xdeadbeef);  // 18 address pointer
  f.u8(2);            // 22 aka count
  f.u32(0x01020304);  // 23 node id
  f.u32(0xdeadbeef);  // 27 lock
  f.u32(0xdeadbeef);  // 31 outbound items
  f.u8(0xcc);         // 35 reserved
  f.fill(12, 0xdd);   // 36-47 link and secrets pointers
  for (int k = 1; k <= 8; ++k) f.u8(uint32_t(k));  // 48-55 reserved
  // Slot offsets at 65.
  f.u32(148);  // stats
  f.u32(180);  // fetch
  f.u32(241);  // send
  f.u32(129);  // secrets
  f.u32(119);  // file box
  f.u32(0);    // pack
  f.addr(0, 2, 5020, 1, 0);  // 89
  f.addr(0, 2, 5020, 1, 7);  // 99
  f.str("Test Node");        // 109
  f.str("/var/box/");        // 119
  ASSERT_EQ(f.pos(), 129u);
  // Secrets: flags, L, the joined texts scrambled with "Test Node" and the
  // address's non-zero bytes 02 9c 13 01.
  std::string key = std::string("Test Node") + "\x02\x9c\x13\x01";
  ASSERT_EQ(key, hand_key("Test Node", 0, 2, 5020, 1, 0));
  // The literal is split before "fix" because a hex escape takes every hex digit that follows, so
  // \x01f would become one character. The four texts with their separators are 17 bytes; with the
  // flag and length bytes the block runs from 129 to 148.
  std::string joined = "pkt\x01key\x01sess\x01" "fix\x01";
  f.u8(0x03);
  f.u8(uint32_t(joined.size()));
  f.raw(scramble(bytes_of(joined), key));
  ASSERT_EQ(f.pos(), 148u);
  f.raw(stats_bytes(4, 6));
  ASSERT_EQ(f.pos(), 180u);
  // MailFetchLink with one named-header rule: kind 3, substring, accept here.
  f.raw(mail_fetch_link(0x05, {rule(0x4b, std::string("X-Mailer:\0Kov*", 14))}));
  ASSERT_EQ(f.pos(), 241u);
  f.raw(bink_link("bink.example.org:24554"));
  ASSERT_EQ(f.pos(), 356u);
  // Node B at 356.
  f.u32(356);
  // 0x19 is binary 00 011 001, fetch kind 3 and send kind 1.
  f.u8(0x19);  // send 1 (directory), fetch 3 (FTP)
  f.u8(0);
  f.u8(0);
  f.u8(0x10);  // has pack settings
  f.fill(4);
  f.fill(2);
  f.fill(8);
  f.u8(1);
  f.u32(9);
  f.fill(8);
  f.u8(0);
  f.fill(12);
  f.fill(8);
  uint32_t b_offsets = f.pos();
  f.fill(24);
  f.addr(0, 1, 2, 3, 0);
  f.str("B");
  // Node B has its offsets patched in as the parts are written, so their positions need no
  // counting by hand. The secrets, stats and file box offsets stay 0.
  f.put32(b_offsets + 4, f.pos());
  std::string bkey = std::string("B") + "\x01\x02\x03";
  f.raw(ftp_link(bkey, "ftp.example.org", "s3cret", 0x09, {"LOGIN", "GET *"}));
  f.put32(b_offsets + 8, f.pos());
  f.raw(dir_link(true, "/srv/link/"));
  f.put32(b_offsets + 20, f.pos());
  f.raw(pack_bytes(0x0102, "%s.zip"));

  // The general count equals the file's count, so the load must go through without a question even
  // though there is no answer stream.
  ASSERT_EQ(load(f, 2), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 2);

  NodeRecord& a = node(0);
  EXPECT_EQ(a.file_offset, 9u);
  EXPECT_EQ(cfg_node_send_kind(a), LINK_BINKP);
  EXPECT_EQ(cfg_node_fetch_kind(a), LINK_MAIL);
  EXPECT_TRUE(a.link_kinds & NODE_LINK_RECEIPTS);
  // The disk value 0x35 loses bits 4 and 5 (0x30) and leaves 0x05. In the same way the state 0x2b
  // loses 0x08 and becomes 0x23. These bits describe a running process and mean nothing after a
  // restart.
  EXPECT_EQ(a.flags, 0x05) << "run-time bits 4 and 5 are cleared at load";
  EXPECT_EQ(a.packet_format, 0x16);
  EXPECT_EQ(a.state, 0x23) << "bit 3 is cleared at load";
  EXPECT_EQ(a.report_flags, 5);
  EXPECT_EQ(a.mft_hours, 12);
  EXPECT_EQ(a.receipt_hours, 48);
  EXPECT_EQ(a.busy_refs, 0);
  EXPECT_EQ(a.reserved_12[0], 0xaa);
  EXPECT_EQ(a.reserved_12[1], 0xbb);
  EXPECT_EQ(a.node_id, 0x01020304u);
  EXPECT_EQ(a.reserved_35, 0xcc);
  EXPECT_EQ(a.reserved_48[7], 8);
  EXPECT_EQ(a.outbound_items, nullptr);
  // The lock and the outbound items were both 0xdeadbeef on disk. The loader must make a lock of
  // its own and start with no items.
  ASSERT_NE(a.lock, nullptr);
  ASSERT_EQ(a.aka_count, 2);
  EXPECT_EQ(a.akas[1].zone, 2);
  EXPECT_EQ(a.akas[1].net, 5020);
  EXPECT_EQ(a.akas[1].node, 1);
  EXPECT_EQ(a.akas[1].point, 7);
  EXPECT_STREQ(a.name, "Test Node");
  EXPECT_STREQ(static_cast<char*>(slot(0, NODE_SLOT_FILE_BOX).data), "/var/box/");

  ASSERT_NE(a.secrets, nullptr);
  EXPECT_EQ(a.secrets->flags, 0x03);
  EXPECT_STREQ(a.secrets->packet_password, "pkt");
  EXPECT_STREQ(a.secrets->crypt_key, "key");
  EXPECT_STREQ(a.secrets->session_password, "sess");
  EXPECT_STREQ(a.secrets->fix_password, "fix");
  EXPECT_TRUE(slot(0, NODE_SLOT_SECRETS).flags & NODE_SLOT_LOADED);

  auto* st = static_cast<NodeStats*>(slot(0, NODE_SLOT_STATS).data);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->last_received, 1000u);
  EXPECT_EQ(st->last_sent, 2000u);
  EXPECT_EQ(st->files_received, 4u);
  EXPECT_EQ(st->amount_received, 12u);
  EXPECT_EQ(st->files_sent, 6u);
  EXPECT_EQ(st->amount_sent, 30u);

  auto* mf = static_cast<MailFetchLink*>(a.fetch_link);
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(mf->account_mask, 5u);
  EXPECT_EQ(mf->reserved, 0x06);
  ASSERT_EQ(mf->rule_count, 1);
  EXPECT_EQ(mf->rules[0].flags, 0x4b);
  EXPECT_STREQ(mf->rules[0].text, "X-Mailer:");
  // The stored zero ends the header name, so one buffer serves as two strings. "X-Mailer:" with
  // its zero takes 10 bytes, and the pattern begins there.
  EXPECT_STREQ(mf->rules[0].text + mf->rules[0].pattern_offset, "Kov*");

  auto* bl = static_cast<BinkLink*>(a.send_link);
  ASSERT_NE(bl, nullptr);
  EXPECT_STREQ(bl->host, "bink.example.org:24554");
  EXPECT_EQ(bl->hours[11], 0xff);
  EXPECT_STREQ(bl->domain, "fidonet");
  EXPECT_EQ(bl->timeout, 60);
  EXPECT_EQ(bl->frame_size, 4096);
  EXPECT_EQ(bl->flags, BLINK_OFFER_NR);

  NodeRecord& b = node(1);
  EXPECT_EQ(b.file_offset, 356u);
  EXPECT_STREQ(b.name, "B");
  EXPECT_EQ(b.secrets, nullptr);
  EXPECT_EQ(slot(1, NODE_SLOT_STATS).data, nullptr);
  auto* fl = static_cast<FtpLink*>(b.fetch_link);
  ASSERT_NE(fl, nullptr);
  EXPECT_STREQ(fl->host, "ftp.example.org");
  EXPECT_STREQ(fl->user, "fido");
  EXPECT_STREQ(fl->password, "s3cret") << "descrambled with the node's key";
  EXPECT_EQ(fl->options, FTPL_OWN_SCRIPT | FTPL_CHECK_PEER_LOCK);
  EXPECT_EQ(fl->script_flags, FTPL_RUN_WITHOUT_QUEUE);
  EXPECT_STREQ(fl->peer_lock_file, "peer.lck");
  EXPECT_STREQ(fl->lock_dir, "/locks/");
  ASSERT_EQ(fl->script_count, 2);
  EXPECT_STREQ(fl->script_lines[0].text, "LOGIN");
  EXPECT_STREQ(fl->script_lines[1].text, "GET *");
  auto* dl = static_cast<DirLink*>(b.send_link);
  ASSERT_NE(dl, nullptr);
  EXPECT_STREQ(dl->link_dir, "/srv/link/");
  EXPECT_EQ(dl->flags, 0x05);
  EXPECT_STREQ(dl->sem_pattern, "/srv/link/*.bsy");
  EXPECT_STREQ(dl->busy_file, "/srv/link/me.bsy");

  // Pack settings are read on demand.
  EXPECT_EQ(slot(1, NODE_SLOT_PACK).data, nullptr);
  ASSERT_EQ(cfg_node_extra_access(1, 1), NODES_OK);
  auto* pk = static_cast<NodePackSettings*>(slot(1, NODE_SLOT_PACK).data);
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->archive_counter, 0x0102);
  EXPECT_EQ(pk->reserved_2[2], 9);
  EXPECT_EQ(pk->archiver, 2);
  EXPECT_EQ(pk->bundle_limit_kb, 512);
  EXPECT_STREQ(pk->name_template, "%s.zip");
  // A second argument of 1 reads the settings in and 0 lets them go again. Nothing was marked as
  // changed here, so the slot just becomes empty.
  EXPECT_EQ(cfg_node_extra_access(1, 0), NODES_OK);
  EXPECT_EQ(slot(1, NODE_SLOT_PACK).data, nullptr);

  // Everything the load reads must be there: every shorter copy is refused,
  // never read past. The pack settings at the end are read on demand.
  auto whole = read_all(path());
  for (size_t len = 0; len < whole.size(); ++len) {
    release();
    Bytes cut;
    cut.b.assign(whole.begin(), whole.begin() + long(len));
    // The last 88 bytes are node B's pack settings. Any cut before them hits something the load
    // itself needs. A later cut leaves the load intact and shows up when the settings are asked
    // for.
    if (len < whole.size() - 88) {
      EXPECT_EQ(load(cut, 2), NODES_ERR_SHORT) << "cut at " << len;
      // load() had set the count to 2, so the 0 shows that a failed load resets it and leaves no
      // half-filled table or open file behind.
      EXPECT_EQ(g_cfg.node_count, 0);
      EXPECT_EQ(g_nodes_file, nullptr);
    } else {
      ASSERT_EQ(load(cut, 2), NODES_OK) << "cut at " << len;
      EXPECT_EQ(cfg_node_extra_access(1, 1), NODES_ERR_SHORT) << "cut at " << len;
    }
  }
}

TEST_F(CfgNodes, SecretsBlocksSplitAtTheirSeparators) {
  // The rows cover missing and surplus separators: texts that are not there must come back as
  // empty strings, not null, and whatever follows the fourth separator is dropped.
  struct Case {
    std::string joined;
    const char* texts[4];
  } cases[] = {
      {"a\x01" "b\x01" "c\x01" "d\x01", {"a", "b", "c", "d"}},
      {"\x01\x01\x01\x01", {"", "", "", ""}},
      {"", {"", "", "", ""}},
      {"only", {"only", "", "", ""}},
      {"a\x01" "bc", {"a", "bc", "", ""}},
      {"a\x01" "b\x01" "c\x01" "d\x01" "extra", {"a", "b", "c", "d"}},
  };
  for (auto& c : cases) {
    release();
    TNode n = simple_node("Secret Keeper", 9);
    // The block is scrambled with the node's key inside put_node, so these rows also pass through
    // descrambling, including the one with a length of 0.
    n.secrets = {{0x01, c.joined}};
    Bytes f;
    header(f, 1);
    put_node(f, n);
    ASSERT_EQ(load(f, 1), NODES_OK);
    NodeSecrets* s = node(0).secrets;
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->packet_password, c.texts[0]);
    EXPECT_STREQ(s->crypt_key, c.texts[1]);
    EXPECT_STREQ(s->session_password, c.texts[2]);
    EXPECT_STREQ(s->fix_password, c.texts[3]);
  }
}

TEST_F(CfgNodes, AStubIsFollowedToTheMovedRecordAndTheScanGoesOn) {
  Bytes f;
  header(f, 3);
  put_node(f, simple_node("first", 1));
  // Both offsets are unknown at this point and are patched once the later records have been
  // placed. The file order is first, stub, third, second, while the list order must come out as
  // first, second, third.
  uint32_t stub = put_stub(f, 0, 0);
  TNode t = simple_node("third", 3, LINK_MAIL);
  t.send = mail_link("third@example.org", 0x04);
  uint32_t third = put_node(f, t);
  TNode moved = simple_node("second", 2, LINK_BINKP);
  moved.send = bink_link("moved.example.org");
  uint32_t second = put_node(f, moved);
  f.put32(stub + 4, second);
  // The moved record is the last one in the file, so scanning on from its end would find nothing.
  // The continuation leads back to the third record.
  f.put32(stub + 8, third);
  ASSERT_EQ(load(f, 3), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 3);
  EXPECT_STREQ(node(0).name, "first");
  EXPECT_STREQ(node(1).name, "second");
  EXPECT_EQ(node(1).file_offset, second);
  EXPECT_STREQ(static_cast<BinkLink*>(node(1).send_link)->host, "moved.example.org");
  EXPECT_STREQ(node(2).name, "third");
  auto* ml = static_cast<MailLink*>(node(2).send_link);
  ASSERT_NE(ml, nullptr);
  EXPECT_EQ(ml->style, 0x0a);
  EXPECT_EQ(ml->options, 0x01);
  EXPECT_STREQ(ml->address, "third@example.org");
  EXPECT_STREQ(ml->subject, "files");
  EXPECT_EQ(ml->part_limit, 500u);
  EXPECT_EQ(ml->account_mask, 0x04u);
  EXPECT_TRUE(g_node_index[1].via_stub);
  EXPECT_EQ(g_node_index[1].next_offset, third);
}

// A mail link whose dialect and encoding the receiving side cannot read
// (written by hand or by an older builder) is loaded as it is, and the log
// says so, naming the node; readable links say nothing.
TEST_F(CfgNodes, UnreadableMailPairIsWarnedOfAtLoad) {
  std::string log = dir.file("main.log");
  std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", log.c_str());
  g_cfg.log_mask = 0xFF;
  // The style byte has the dialect in bits 3-5 and the encoding in bits 1-2. So 0x0e is dialect 1
  // with encoding 3, which is warned of, while 0x26 is dialect 4 with encoding 3, which is not.
  // The pair decides, not the encoding alone.
  struct Case {
    const char* name;
    uint8_t style;
    bool warned;
  } cases[] = {{"seat-b86", 0x0e, true},   {"transx-b64", 0x20, true}, {"allfix-b85", 0x98, true},
               {"dialect6", 0x32, true},   {"seat-uue", 0x0a, false},  {"transx-b86", 0x26, false},
               {"plain-b85", 0x80, false}};
  Bytes f;
  header(f, uint16_t(sizeof cases / sizeof cases[0]));
  uint32_t n = 1;
  for (const Case& c : cases) {
    TNode t = simple_node(c.name, n++, LINK_MAIL);
    t.send = mail_link(std::string(c.name) + "@example.org", 1);
    (*t.send)[0] = c.style;
    put_node(f, t);
  }
  ASSERT_EQ(load(f, uint16_t(sizeof cases / sizeof cases[0])), NODES_OK);
  EXPECT_EQ(static_cast<MailLink*>(node(1).send_link)->style, 0x20) << "loaded as it is";
  // The log must be closed before it is read back, so that lines still held in a buffer reach the
  // file.
  log_close();
  std::string text;
  {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  for (const Case& c : cases) {
    // The expected line is built from the same message number and arguments, so the test does not
    // depend on the wording. It holds the node's name, which ties a warning to its own row.
    std::string want = msg(846, c.name, unsigned((c.style >> 3) & 7u), cfg_mail_style_encoding_name(c.style));
    EXPECT_EQ(text.find(want) != std::string::npos, c.warned) << c.name << "\n" << text;
  }
  g_cfg.log_file[0] = '\0';
}

TEST_F(CfgNodes, StubsForDeletedRecordsAndTheEndOfTheList) {
  // A deleted record's stub goes on at its continuation; a stub with both
  // offsets 0 after three of five records ends the list at three.
  Bytes f;
  header(f, 5);
  put_node(f, simple_node("one", 1));
  uint32_t del = put_stub(f, 0, 0);
  // pos() is now just behind the stub, so the continuation names the record that follows. The new
  // place stays 0, which makes this a deletion and not a move.
  f.put32(del + 8, f.pos());
  put_node(f, simple_node("two", 2));
  put_node(f, simple_node("three", 3));
  put_stub(f, 0, 0);
  put_node(f, simple_node("never", 4));
  // The header promises five records but the list ends after three. That is accepted, and
  // node_count is lowered to the number found.
  ASSERT_EQ(load(f, 5), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 3);
  EXPECT_STREQ(node(2).name, "three");
}

TEST_F(CfgNodes, DamagedFilesAreRefused) {
  struct Case {
    const char* what;
    void (*make)(Bytes&);
    int rc;
  } cases[] = {
      {"stub chain that loops",
       [](Bytes& f) {
         header(f, 1);
         uint32_t s = put_stub(f, 0, 0);
         // The new place is the stub's own offset, so a loader that followed it without a limit
         // would never return.
         f.put32(s + 4, s);
       },
       NODES_ERR_SHORT},
      {"two stubs pointing at each other",
       [](Bytes& f) {
         header(f, 1);
         uint32_t s1 = put_stub(f, 0, 0);
         uint32_t s2 = put_stub(f, 0, 0);
         // This loop passes through both kinds of link: the first stub leads on by its
         // continuation, the second by its new place. Guarding just one of them would not end it.
         f.put32(s1 + 8, s2);
         f.put32(s2 + 4, s1);
       },
       NODES_ERR_SHORT},
      {"stub pointing past the end",
       [](Bytes& f) {
         header(f, 1);
         put_stub(f, 0x7fffffff, 0);
       },
       NODES_ERR_SHORT},
      {"slot offset past the end",
       [](Bytes& f) {
         header(f, 1);
         TNode n = simple_node("n", 1, LINK_BINKP);
         n.send = bink_link("h");
         uint32_t at = put_node(f, n);
         // Record offset 56 is where the slot offsets start, and +8 is the send link. The link
         // itself is present; only its offset is made to point outside the file.
         f.put32(at + 56 + 8, 0x10000);
       },
       NODES_ERR_SHORT},
      {"rule count past the end",
       [](Bytes& f) {
         header(f, 1);
         TNode n = simple_node("n", 1, LINK_MAIL << 3);
         n.fetch = mail_fetch_link(1, {rule(0, "x")});
         put_node(f, n);
         // The fetch link is the last thing in the file: 10 fixed bytes and one rule of 51. Going
         // back 61 bytes therefore lands on the rule count.
         f.b[f.pos() - 51 - 10] = 2;  // two rules announced, one there
       },
       NODES_ERR_SHORT},
      {"script lines past the end",
       [](Bytes& f) {
         header(f, 1);
         TNode n = simple_node("n", 1, LINK_FTP << 3);
         n.fetch = ftp_link(n.key(), "h", "p", 0x08, {"ONE"});
         put_node(f, n);
         // Back over the single script line (160) and the link body (463), then forward 143 to the
         // script count.
         f.b[f.pos() - 160 - 463 + 143] = 3;
       },
       NODES_ERR_SHORT},
      {"secrets length past the end",
       [](Bytes& f) {
         header(f, 1);
         TNode n = simple_node("n", 1);
         n.secrets = {{0, "a\x01"}};
         put_node(f, n);
         // The file ends with the length byte and two bytes of text, so the length is three from
         // the end. It now claims 200 bytes where 2 are left.
         f.b[f.pos() - 2 - 1] = 200;
       },
       NODES_ERR_SHORT},
      {"name without its end",
       [](Bytes& f) {
         header(f, 1);
         // The closing zero is there, 600 bytes on. The expected refusal means the loader must
         // give up the search for a name's end before it gets that far.
         TNode n = simple_node(std::string(600, 'x'), 1);
         put_node(f, n);
       },
       NODES_ERR_SHORT},
      {"stamp of another general.kov",
       [](Bytes& f) {
         header(f, 1, kStamp + 1);
         put_node(f, simple_node("n", 1));
       },
       NODES_ERR_STAMP},
  };
  for (auto& c : cases) {
    release();
    Bytes f;
    c.make(f);
    EXPECT_EQ(load(f, 1), c.rc) << c.what;
    // After a refusal the table pointer and the file handle must both be null, so that a caller
    // can try again without freeing anything.
    EXPECT_EQ(g_cfg.nodes, nullptr) << c.what;
    EXPECT_EQ(g_nodes_file, nullptr) << c.what;
  }
  release();
  ::unlink(path().c_str());
  g_cfg.node_count = 1;
  EXPECT_EQ(cfg_nodes_load_from(dir.path.c_str(), nullptr), NODES_ERR_OPEN);
  EXPECT_NE(cfg_nodes_result_text(NODES_ERR_OPEN), cfg_nodes_result_text(NODES_ERR_STAMP));
  EXPECT_EQ(cfg_nodes_result_text(NODES_OK), "");
}

TEST_F(CfgNodes, ACountMismatchAsksAndEndOfInputTakesTheFilesCount) {
  // The general count is 2 and the file's is 3. Yes takes 3 and no keeps 2, in either case. Other
  // characters are no answer: in "xn" the x is passed over and the n counts. When the input ends
  // or there is none, the file's count wins.
  struct Case {
    const char* input;  // null: no input stream at all
    uint16_t loaded;
  } cases[] = {{"y\n", 3}, {"N\n", 2}, {"maybe\nY", 3}, {"xn", 2}, {"", 3}, {"what?\n", 3}, {nullptr, 3}};
  for (auto& c : cases) {
    release();
    Bytes f;
    header(f, 3);
    for (uint16_t k = 1; k <= 3; ++k) put_node(f, simple_node("n" + std::to_string(k), k));
    FILE* in = nullptr;
    if (c.input) {
      in = std::tmpfile();
      ASSERT_NE(in, nullptr);
      std::fputs(c.input, in);
      // The stream was just written and stands at its end. Without going back to the start, the
      // loader would meet the end of input in every row.
      std::rewind(in);
    }
    EXPECT_EQ(load(f, 2, in), NODES_OK) << (c.input ? c.input : "(none)");
    EXPECT_EQ(g_cfg.node_count, c.loaded) << (c.input ? c.input : "(none)");
    if (in) std::fclose(in);
  }
}

TEST_F(CfgNodes, DomainsAreGivenAfterTheSecretsAreRead) {
  // The entry's 2 matches the zone of the node's address, so the load gives that address domain 1,
  // counting entries from 1.
  static DomainEntry domains[1] = {{2, "fidonet"}};
  g_cfg.domains = domains;
  g_cfg.domain_count = 1;
  TNode n = simple_node("Domain Node", 5, LINK_FTP << 3);
  n.secrets = {{0, "p\x01k\x01s\x01" "f\x01"}};
  n.fetch = ftp_link(n.key(), "ftp.host", "pw", 0);
  Bytes f;
  header(f, 1);
  put_node(f, n);
  ASSERT_EQ(load(f, 1), NODES_OK);
  EXPECT_EQ(node(0).akas[0].domain, 1);
  // On disk the domain word is 0, and the key ends in 02 9c 13 05. If the index 1 were filled in
  // before the key is built, the key would gain an extra 01 byte and the secrets would come out as
  // garbage.
  EXPECT_STREQ(node(0).secrets->session_password, "s");
  EXPECT_STREQ(static_cast<FtpLink*>(node(0).fetch_link)->password, "pw");
  // Written back and read again with the same key: the file's domain word
  // (0), not the index given at load.
  slot(0, NODE_SLOT_SECRETS).flags |= NODE_SLOT_CHANGED;
  slot(0, NODE_SLOT_FETCH).flags |= NODE_SLOT_CHANGED;
  g_nodes_dirty = 1;
  ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  // release() keeps the domain list, so the index is assigned again on this load. A flush that had
  // used the domain in memory for its key would be found out here.
  ASSERT_EQ(reload(), NODES_OK);
  EXPECT_STREQ(node(0).secrets->session_password, "s");
  EXPECT_STREQ(static_cast<FtpLink*>(node(0).fetch_link)->password, "pw");
  g_cfg.domains = nullptr;
  g_cfg.domain_count = 0;
}

TEST_F(CfgNodes, CountZeroGivesAnEmptyTable) {
  Bytes f;
  header(f, 0);
  ASSERT_EQ(load(f, 0), NODES_OK);
  EXPECT_EQ(g_cfg.node_count, 0);
  // An empty list still gets real tables, so a null pointer keeps its meaning of nothing loaded.
  EXPECT_NE(g_cfg.nodes, nullptr);
  EXPECT_NE(g_node_index, nullptr);
  EXPECT_EQ(cfg_nodes_flush(), NODES_OK);
}

// ------------------------------------------------------------ write-back

// Three nodes; the middle one has no send link, so its fetch link is the
// last sub-record of its block.
Bytes three_nodes() {
  Bytes f;
  header(f, 3);
  // The send kind goes in the low bits and the fetch kind is shifted up by 3. Alpha has statistics
  // and two different links, bravo has secrets and a rule, and charlie has FTP both ways with a
  // script on the send side only.
  TNode a = simple_node("alpha", 1, LINK_BINKP | LINK_MAIL << 3);
  a.stats = stats_bytes(1, 2);
  a.fetch = mail_fetch_link(1);
  a.send = bink_link("alpha.example.org");
  put_node(f, a);
  TNode b = simple_node("bravo", 2, LINK_MAIL << 3);
  b.secrets = {{0x01, "bp\x01" "bk\x01" "bs\x01" "bf\x01"}};
  b.fetch = mail_fetch_link(2, {rule(0x08, "bravo@example.org")});
  put_node(f, b);
  TNode c = simple_node("charlie", 3, LINK_FTP | LINK_FTP << 3);
  c.fetch = ftp_link(c.key(), "ftp.charlie", "cpass", 0);
  c.send = ftp_link(c.key(), "ftp.charlie", "cpass", 0x08, {"SCRIPT x"});
  put_node(f, c);
  return f;
}

TEST_F(CfgNodes, FlushedFetchLinkOfANodeWithoutSendLinkStillLoadsEveryNode) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 3);
  auto before = read_all(path());
  auto* mf = static_cast<MailFetchLink*>(node(1).fetch_link);
  mf->account_mask = 0x80;
  // A change is announced twice, on the slot to say what changed and in g_nodes_dirty to say that
  // there is something to flush. Setting the value alone would leave the file untouched.
  slot(1, NODE_SLOT_FETCH).flags |= NODE_SLOT_CHANGED;
  g_nodes_dirty = 1;
  ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  EXPECT_EQ(g_nodes_dirty, 0);
  auto after = read_all(path());
  EXPECT_GT(after.size(), before.size()) << "the fetch link goes to the end";
  // Charlie's record lies right behind the old place of this link. A scan that went on from the
  // end of the moved link would miss charlie, hence the reloads below.
  EXPECT_GE(slot(1, NODE_SLOT_FETCH).offset, before.size());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(reload(), NODES_OK) << "round " << round;
    ASSERT_EQ(g_cfg.node_count, 3) << "round " << round;
    EXPECT_STREQ(node(0).name, "alpha");
    EXPECT_STREQ(node(1).name, "bravo");
    EXPECT_STREQ(node(2).name, "charlie");
    mf = static_cast<MailFetchLink*>(node(1).fetch_link);
    // The first round reads the 0x80 flushed before the loop and then stores 0x81, which the
    // second round finds as 0x80 + 1.
    EXPECT_EQ(mf->account_mask, 0x80u + uint32_t(round));
    ASSERT_EQ(mf->rule_count, 1);
    EXPECT_STREQ(mf->rules[0].text, "bravo@example.org");
    EXPECT_STREQ(node(1).secrets->fix_password, "bf");
    EXPECT_STREQ(static_cast<FtpLink*>(node(2).send_link)->script_lines[0].text, "SCRIPT x");
    // Again, now for a node that lies behind a stub.
    mf->account_mask = 0x81;
    slot(1, NODE_SLOT_FETCH).flags |= NODE_SLOT_CHANGED;
    g_nodes_dirty = 1;
    ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  }
}

TEST_F(CfgNodes, FlushAppendsStatisticsAndWritesTheirPointer) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  auto before = read_all(path());
  // What the statistics code does for a node that never had statistics.
  auto* st = static_cast<NodeStats*>(std::calloc(1, sizeof(NodeStats)));
  st->files_sent = 1;
  st->amount_sent = 3;
  NodeIndexSlot& s = slot(2, NODE_SLOT_STATS);
  s.data = st;
  // The slot has no offset in the file yet, so this record has to be appended. LOADED goes with
  // the pointer because the data was put there by hand and not by the loader.
  s.flags |= NODE_SLOT_LOADED | NODE_SLOT_CHANGED;
  // And an in-place change for a node that has them.
  static_cast<NodeStats*>(slot(0, NODE_SLOT_STATS).data)->files_received = 77;
  slot(0, NODE_SLOT_STATS).flags |= NODE_SLOT_CHANGED;
  g_nodes_dirty = 1;
  uint32_t rec = node(2).file_offset;
  ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  auto after = read_all(path());
  // Only charlie's new record makes the file grow, by its 32 bytes. Alpha's statistics already
  // have a place and are overwritten there.
  ASSERT_EQ(after.size(), before.size() + 32);
  EXPECT_EQ(get32(after, rec + 56), before.size()) << "slot 0 offset points at the appended record";
  // Offset 24 in the record is files_sent; offset 16, checked next for alpha, is files_received.
  EXPECT_EQ(get32(after, uint32_t(before.size()) + 24), 1u);
  EXPECT_EQ(get32(after, slot(0, NODE_SLOT_STATS).offset + 16), 77u);
  EXPECT_FALSE(slot(2, NODE_SLOT_STATS).flags & NODE_SLOT_CHANGED);
  ASSERT_EQ(reload(), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 3);
  EXPECT_EQ(static_cast<NodeStats*>(slot(2, NODE_SLOT_STATS).data)->amount_sent, 3u);
  EXPECT_EQ(static_cast<NodeStats*>(slot(0, NODE_SLOT_STATS).data)->files_received, 77u);
}

TEST_F(CfgNodes, AChangedSendLinkIsRewrittenInPlaceWithItsKindsSize) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  auto before = read_all(path());
  uint32_t off = slot(0, NODE_SLOT_SEND).offset;
  std::strcpy(static_cast<BinkLink*>(node(0).send_link)->host, "new.example.org");
  slot(0, NODE_SLOT_SEND).flags |= NODE_SLOT_CHANGED;
  g_nodes_dirty = 1;
  ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  auto after = read_all(path());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(slot(0, NODE_SLOT_SEND).offset, off);
  // Checks that the write stays within the link's own 115 bytes. A write with the size of the
  // largest kind, 463, would run into bravo's record, which follows directly.
  for (size_t k = 0; k < after.size(); ++k) {
    if (k < off || k >= off + 115) {
      ASSERT_EQ(after[k], before[k]) << "byte " << k << " outside the 115 bytes";
    }
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&after[off])), "new.example.org");
  ASSERT_EQ(reload(), NODES_OK);
  EXPECT_STREQ(static_cast<BinkLink*>(node(0).send_link)->host, "new.example.org");
  EXPECT_EQ(static_cast<BinkLink*>(node(0).send_link)->frame_size, 4096);

  // An FTP send link is rewritten with its password scrambled again.
  before = read_all(path());
  off = slot(2, NODE_SLOT_SEND).offset;
  auto* fl = static_cast<FtpLink*>(node(2).send_link);
  std::strcpy(fl->user, "other");
  slot(2, NODE_SLOT_SEND).flags |= NODE_SLOT_CHANGED;
  g_nodes_dirty = 1;
  ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  after = read_all(path());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_STREQ(fl->password, "cpass") << "the copy in memory stays plain";
  // Bytes 100 to 129 hold the scrambled password. The password and the key are unchanged, so these
  // bytes must be the same as before, although the user name in front of them is new.
  EXPECT_TRUE(std::equal(after.begin() + off + 100, after.begin() + off + 130, before.begin() + off + 100));
  ASSERT_EQ(reload(), NODES_OK);
  fl = static_cast<FtpLink*>(node(2).send_link);
  EXPECT_STREQ(fl->user, "other");
  EXPECT_STREQ(fl->password, "cpass");
  EXPECT_STREQ(fl->script_lines[0].text, "SCRIPT x");
}

TEST_F(CfgNodes, FlushingAnFtpFetchLinkTwiceLeavesTheSameScrambledPassword) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  std::string key = hand_key("charlie", 0, 2, 5020, 3, 0);
  std::vector<uint8_t> pw(30, 0);
  std::memcpy(pw.data(), "cpass", 5);
  std::vector<uint8_t> expect = scramble(pw, key);
  std::vector<uint8_t> seen[2];
  // The scrambling is its own inverse, so a flush that scrambled the copy in memory and left it so
  // would write the plain password the second time. Comparing both rounds with bytes made by hand
  // catches that.
  for (auto& s : seen) {
    slot(2, NODE_SLOT_FETCH).flags |= NODE_SLOT_CHANGED;
    g_nodes_dirty = 1;
    ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
    auto b = read_all(path());
    // Read again after each flush, because a flushed fetch link is written to a new place.
    uint32_t off = slot(2, NODE_SLOT_FETCH).offset;
    ASSERT_LE(off + 463, b.size());
    s.assign(b.begin() + off + 100, b.begin() + off + 130);
    EXPECT_STREQ(static_cast<FtpLink*>(node(2).fetch_link)->password, "cpass");
  }
  EXPECT_EQ(seen[0], expect);
  EXPECT_EQ(seen[1], expect);
  ASSERT_EQ(reload(), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 3);
  EXPECT_STREQ(static_cast<FtpLink*>(node(2).fetch_link)->password, "cpass");
}

TEST_F(CfgNodes, AChangedRecordIsWrittenWithItsRunTimeBitsCleared) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  NodeRecord& n = node(1);
  n.state |= NODE_CHANGED | NODE_QUEUE_DONE | NODE_UNPACK;
  n.flags |= NODE_SELECTED_SEND | NODE_SELECTED_POLL | NODE_PAUSED;
  n.mft_hours = 99;
  // Taken before the reload, which frees the record that n refers to.
  uint32_t rec = n.file_offset;
  // A record without the mark is not written.
  node(0).mft_hours = 55;
  g_nodes_dirty = 1;
  ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  auto b = read_all(path());
  // The record's offsets are flags at 5, state at 7 and hours at 9. In both bit bytes the test
  // sets lasting and run-time bits together, to show that the flush masks out the latter and keeps
  // the former.
  EXPECT_EQ(b[rec + 7] & (NODE_CHANGED | NODE_QUEUE_DONE), 0);
  EXPECT_EQ(b[rec + 7] & NODE_UNPACK, NODE_UNPACK);
  EXPECT_EQ(b[rec + 5] & (NODE_SELECTED_SEND | NODE_SELECTED_POLL), 0);
  EXPECT_EQ(b[rec + 5] & NODE_PAUSED, NODE_PAUSED);
  EXPECT_EQ(b[rec + 9], 99);
  EXPECT_EQ(get32(b, rec), rec);
  EXPECT_EQ(get32(b, rec + 14), 0u) << "pointer slots are written as zeros";
  // The 55 set in memory must not reach the disk: g_nodes_dirty starts the flush, but the record's
  // own NODE_CHANGED bit decides whether it is written.
  EXPECT_EQ(b[node(0).file_offset + 9], 0);
  ASSERT_EQ(reload(), NODES_OK);
  EXPECT_TRUE(node(1).flags & NODE_PAUSED);
  EXPECT_EQ(node(1).mft_hours, 99);
}

TEST_F(CfgNodes, ChangedSecretsAreAppendedAndReadBack) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  NodeSecrets* s = node(1).secrets;
  std::free(s->fix_password);
  // The texts are separate heap strings, so the old one is freed and the new one must come from
  // strdup for the later release to work.
  s->fix_password = strdup("newfix");
  s->flags = 0x02;
  slot(1, NODE_SLOT_SECRETS).flags |= NODE_SLOT_CHANGED;
  // A node without secrets gets them (as the KovFix robot does).
  auto* fresh = static_cast<NodeSecrets*>(std::calloc(1, sizeof(NodeSecrets)));
  fresh->fix_password = strdup("robot");
  // The record and its slot both point at the secrets and must be set to the same block. The three
  // texts left null are written as empty and come back as "".
  node(0).secrets = fresh;
  slot(0, NODE_SLOT_SECRETS).data = fresh;
  slot(0, NODE_SLOT_SECRETS).flags |= NODE_SLOT_LOADED | NODE_SLOT_CHANGED;
  g_nodes_dirty = 1;
  ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  ASSERT_EQ(reload(), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 3);
  EXPECT_EQ(node(1).secrets->flags, 0x02);
  EXPECT_STREQ(node(1).secrets->packet_password, "bp");
  EXPECT_STREQ(node(1).secrets->fix_password, "newfix");
  ASSERT_NE(node(0).secrets, nullptr);
  EXPECT_STREQ(node(0).secrets->packet_password, "");
  EXPECT_STREQ(node(0).secrets->fix_password, "robot");
  EXPECT_STREQ(node(2).name, "charlie");

  // Texts too long for the one-byte length are refused; the rest is written.
  s = node(1).secrets;
  std::free(s->crypt_key);
  s->crypt_key = strdup(std::string(300, 'k').c_str());
  slot(1, NODE_SLOT_SECRETS).flags |= NODE_SLOT_CHANGED;
  node(2).mft_hours = 42;
  node(2).state |= NODE_CHANGED;
  g_nodes_dirty = 1;
  // 300 characters do not fit a length of at most 255. The flush reports this but still writes
  // node 2's record, and the dirty marks stay set for what was not written. On disk the old key
  // "bk" remains.
  EXPECT_EQ(cfg_nodes_flush(), NODES_ERR_RANGE);
  EXPECT_EQ(g_nodes_dirty, 1);
  EXPECT_TRUE(slot(1, NODE_SLOT_SECRETS).flags & NODE_SLOT_CHANGED);
  ASSERT_EQ(reload(), NODES_OK);
  EXPECT_EQ(node(2).mft_hours, 42);
  EXPECT_STREQ(node(1).secrets->crypt_key, "bk");
}

TEST_F(CfgNodes, PackSettingsAreWrittenBackInPlaceOrAppendedAndPointedAt) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  ASSERT_EQ(cfg_node_extra_access(1, 1), NODES_OK);
  auto* p = static_cast<NodePackSettings*>(slot(1, NODE_SLOT_PACK).data);
  ASSERT_NE(p, nullptr);
  // Bravo has no pack settings in the file, so the access gives a zeroed structure to fill in and
  // no error.
  EXPECT_EQ(p->archive_counter, 0);
  p->archive_counter = 5;
  std::strcpy(p->name_template, "bravo.%03d");
  slot(1, NODE_SLOT_PACK).flags |= NODE_SLOT_CHANGED;
  // Letting the settings go is what writes them: no flush is called and g_nodes_dirty is not set.
  // The offset is non-zero afterwards, since the new record was appended and its place noted in
  // the slot.
  ASSERT_EQ(cfg_node_extra_access(1, 0), NODES_OK);
  EXPECT_EQ(slot(1, NODE_SLOT_PACK).data, nullptr);
  EXPECT_NE(slot(1, NODE_SLOT_PACK).offset, 0u);
  ASSERT_EQ(reload(), NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 3);
  ASSERT_EQ(cfg_node_extra_access(1, 1), NODES_OK);
  p = static_cast<NodePackSettings*>(slot(1, NODE_SLOT_PACK).data);
  EXPECT_EQ(p->archive_counter, 5);
  EXPECT_STREQ(p->name_template, "bravo.%03d");
  // Now in place.
  auto before = read_all(path());
  p->archive_counter = 6;
  slot(1, NODE_SLOT_PACK).flags |= NODE_SLOT_CHANGED;
  ASSERT_EQ(cfg_node_extra_access(1, 0), NODES_OK);
  // The slot now has an offset and the size is fixed, so the second write goes over the first and
  // the file keeps its length.
  EXPECT_EQ(read_all(path()).size(), before.size());
  ASSERT_EQ(reload(), NODES_OK);
  ASSERT_EQ(cfg_node_extra_access(1, 1), NODES_OK);
  EXPECT_EQ(static_cast<NodePackSettings*>(slot(1, NODE_SLOT_PACK).data)->archive_counter, 6);
  EXPECT_EQ(cfg_node_extra_access(7, 1), NODES_ERR_RANGE);
}

TEST_F(CfgNodes, AFailedWriteIsReportedAndKeepsTheChanges) {
  ASSERT_EQ(load(three_nodes(), 3), NODES_OK);
  // Closes the open file so that the flush has to open the path again. With the old handle still
  // open, the writes would follow the renamed file and succeed.
  cfg_nodes_close();
  // A file that cannot be opened for writing (a directory in its place).
  ASSERT_EQ(::rename(path().c_str(), dir.file("saved").c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  node(0).state |= NODE_CHANGED;
  g_nodes_dirty = 1;
  EXPECT_EQ(cfg_nodes_flush(), NODES_ERR_OPEN);
  EXPECT_EQ(g_nodes_dirty, 1);
  EXPECT_TRUE(node(0).state & NODE_CHANGED);
  ASSERT_EQ(::rmdir(path().c_str()), 0);
  // A device that takes no data.
  if (::access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(::symlink("/dev/full", path().c_str()), 0);
    slot(1, NODE_SLOT_FETCH).flags |= NODE_SLOT_CHANGED;
    EXPECT_EQ(cfg_nodes_flush(), NODES_ERR_WRITE);
    EXPECT_EQ(g_nodes_dirty, 1);
    EXPECT_TRUE(slot(1, NODE_SLOT_FETCH).flags & NODE_SLOT_CHANGED);
    ::unlink(path().c_str());
  }
  ASSERT_EQ(::rename(dir.file("saved").c_str(), path().c_str()), 0);
  // Both changes left over from the failed attempts are still marked, so this flush needs no new
  // marks to write them.
  EXPECT_EQ(cfg_nodes_flush(), NODES_OK);
  EXPECT_EQ(g_nodes_dirty, 0);
  ASSERT_EQ(reload(), NODES_OK);
  EXPECT_EQ(g_cfg.node_count, 3);
}

// ------------------------------------------------------------ records made at run time

TEST_F(CfgNodes, TheDefaultRecordTakesTheConfiguredDefaults) {
  static MailAccount accounts[4] = {};
  accounts[1].accept = 0x80;  // bit 7 only: not counted
  accounts[2].accept = 0x04;
  g_cfg.accounts = accounts;
  g_cfg.account_count = 4;
  g_cfg.freq_accounts = 0x01;
  g_cfg.freq_robot_accounts = 0x100;  // no such account
  g_cfg.misc_flags2 = 0x03;
  g_cfg.default_mail_size_limit = 4000;
  g_cfg.default_manifests = true;
  g_cfg.default_mft_hours = 36;
  g_cfg.queue_flags = 0x0c;
  g_cfg.bundle_wday = 4;
  g_cfg.bundle_seq = 9;
  NodeRecord n;
  ASSERT_EQ(cfg_node_init_default(&n), NODES_OK);
  EXPECT_EQ(cfg_node_fetch_kind(n), LINK_MAIL);
  EXPECT_EQ(cfg_node_send_kind(n), LINK_MAIL);
  auto* f = static_cast<MailFetchLink*>(n.fetch_link);
  // The mask joins bit 0 from freq_accounts and bit 2 from account 2, giving 0x05. Account 1 has
  // just bit 7 and adds nothing, and 0x100 would be account 8 of 4 and is dropped.
  EXPECT_EQ(f->account_mask, 0x05u);
  EXPECT_EQ(f->rule_count, 0);
  auto* m = static_cast<MailLink*>(n.send_link);
  EXPECT_EQ(m->style, 0x02);
  EXPECT_EQ(m->part_limit, 4000u);
  EXPECT_STREQ(n.name, "");
  EXPECT_EQ(n.flags, 0x01 | NODE_SELECTED_SEND | NODE_SELECTED_POLL | NODE_TEMPORARY);
  EXPECT_EQ(n.mft_hours, 36);
  EXPECT_EQ(n.state, 4);
  // The bundle sequence sits above the two low bits, so 9 is stored as 36.
  EXPECT_EQ(n.packet_format, 9 << 2);
  EXPECT_EQ(n.akas, nullptr);
  // The default record has no addresses. One is added so that the freeing of the address list is
  // tried as well.
  n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
  n.aka_count = 1;
  // Frees what the record points at and sets the pointers to null, but not the record itself,
  // which is on the stack here.
  cfg_node_free_temp(&n);
  EXPECT_EQ(n.fetch_link, nullptr);
  EXPECT_EQ(n.send_link, nullptr);
  EXPECT_EQ(n.name, nullptr);
  EXPECT_EQ(n.akas, nullptr);
}

TEST_F(CfgNodes, ANewsAreaNodeBorrowsTheGatewaysRecords) {
  GateEntry entry{};
  NewsServerRecord server{};
  char group[] = "fido.test";
  NodeRecord* n = cfg_node_new_temp(&entry, group, &server);
  ASSERT_NE(n, nullptr);
  // Compares pointers, not text: the node must hold the caller's own string and records, not
  // copies. They therefore have to outlive the node.
  EXPECT_EQ(n->name, group);
  EXPECT_EQ(cfg_node_fetch_kind(*n), LINK_NEWS);
  EXPECT_EQ(cfg_node_send_kind(*n), LINK_NEWS);
  EXPECT_EQ(n->fetch_link, &entry);
  EXPECT_EQ(n->send_link, &server);
  EXPECT_EQ(n->flags, NODE_TEMPORARY | NODE_PAUSED);
  cfg_node_free_temp(n);  // frees nothing of the gateway's
  std::free(n);
}

TEST_F(CfgNodes, TheKeyIsTheNameAndTheAddressBytesCutAt47) {
  FtnAddr a{0, 2, 5020, 256, 1};
  // Node 256 is 0x0100, so its low byte is a zero and is skipped, and the high byte gives 01. The
  // point adds another 01, which makes 4 + 5 = 9 bytes.
  EXPECT_EQ(cfg_node_key("Node", &a), std::string("Node\x02\x9c\x13\x01\x01", 9));
  EXPECT_EQ(cfg_node_key("Node", nullptr), "Node");
  std::string long_name(45, 'n');
  // 45 name characters leave room for two of the five address bytes, 02 and 9c.
  EXPECT_EQ(cfg_node_key(long_name.c_str(), &a), long_name + "\x02\x9c");
  // The step is its own inverse.
  std::vector<uint8_t> v = bytes_of("secret text");
  cfg_node_crypt_with_key(v.data(), v.size(), "k");
  EXPECT_NE(v, bytes_of("secret text"));
  cfg_node_crypt_with_key(v.data(), v.size(), "k");
  EXPECT_EQ(v, bytes_of("secret text"));
}

}  // namespace
