#include "services/gate_cfg.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/cfg_general.h"
#include "core/cfg_mail.h"
#include "core/cfg_nodes.h"
#include "services/muser.h"
#include "tests/support/scratch.h"

namespace {

// gateway.kov bytes, laid out by hand so that a test can place entries
// anywhere, point their chains anywhere and cut the file anywhere.
struct Bytes {
  std::string b;
  size_t pos() const { return b.size(); }
  void u8(unsigned v) { b += char(v); }
  void u16(unsigned v) {
    u8(v & 0xFF);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void str(const std::string& s) {
    b += s;
    b += '\0';
  }
  void zeros(size_t n) { b.append(n, '\0'); }
  void set32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  }
};

// The header with one AKA and `entries` entries, the news sender and the
// AKA; no lists.
Bytes head(unsigned entries, unsigned servers = 0) {
  Bytes f;
  f.u16(1);
  f.u16(entries);
  f.u8(0);
  f.u8(0);
  f.u8(servers);
  f.zeros(GATE_HEADER_SIZE - 7);
  f.str("news");
  f.u16(0);  // AKA 2:5020/999
  f.u16(2);
  f.u16(5020);
  f.u16(999);
  f.u16(0);
  for (unsigned i = 0; i < servers; ++i) {
    size_t at = f.pos();
    f.zeros(GATE_NEWS_SERVER_SIZE);
    std::memcpy(&f.b[at + 1], i == 0 ? "Local" : "Other", 5);
  }
  return f;
}

// A plain entry of that kind with its next offset; returns where it starts.
size_t entry(Bytes& f, uint8_t kind, const std::string& local, uint32_t next = 0, uint8_t flags2 = 0) {
  size_t at = f.pos();
  f.u32(next);
  f.u8(0);
  f.u8(kind);
  f.u8(0);
  f.u8(flags2);
  f.zeros(9 + 10);
  f.u32(1);
  f.u32(0);
  f.str("Full " + local);
  f.str(local);
  for (int i = 0; i < 6; ++i) f.str(i == 2 ? "AREA." + local : "");
  return at;
}

// A news area's 7 bytes and names (after a kind-7 entry).
size_t news_area(Bytes& f, uint32_t mark, unsigned server, const std::string& group) {
  size_t at = f.pos();
  f.u32(mark);
  f.u8(server);
  f.u16(0xFFFF);
  f.str(group);
  f.str("second");
  return at;
}

class GateCfgLoad : public ::testing::Test {
 protected:
  ScratchDir dir{"gatecfg"};
  std::string path() const { return dir.path + "/gateway.kov"; }
  void write(const std::string& data) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << data;
  }
  std::string read() {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(GateCfgLoad, AMissingFileGivesNothing) {
  GateConfig cfg;
  EXPECT_FALSE(cfg_gateway_load_from(path().c_str(), &cfg));
  EXPECT_EQ(cfg.aka_count, 0);
  EXPECT_EQ(cfg.entry_count, 0);
  cfg_gateway_free(&cfg);
}

// Entries are read where their chain points, backwards over free space
// too; a chain that comes back to what was read ends there.
TEST_F(GateCfgLoad, TheChainIsFollowedAndEnds) {
  Bytes f = head(3);
  size_t a = entry(f, GATE_KIND_USER, "a");
  size_t c = entry(f, GATE_KIND_USER, "c");
  f.str("free space, not an entry");
  size_t b = entry(f, GATE_KIND_USER, "b", uint32_t(c));
  f.set32(a, uint32_t(b));
  write(f.b);
  GateConfig cfg;
  ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
  ASSERT_EQ(cfg.entry_count, 3);
  EXPECT_STREQ(cfg.entries[0].local_name, "a");
  EXPECT_STREQ(cfg.entries[1].local_name, "b");
  EXPECT_STREQ(cfg.entries[2].local_name, "c");
  EXPECT_STREQ(cfg.entries[2].area, "AREA.c");
  EXPECT_EQ(cfg.aka_count, 1);
  EXPECT_STREQ(cfg.news_sender, "news");
  cfg_gateway_free(&cfg);

  struct Case {
    uint32_t b_next;  // where entry b points
    unsigned loaded;
  } cases[] = {
      {uint32_t(a), 2},                 // back to the first entry
      {uint32_t(b), 2},                 // to itself
      {uint32_t(a + 4), 2},             // into the first entry
      {uint32_t(b + 40), 2},            // into itself
      {uint32_t(f.pos() + 100), 2},     // past the end of the file
      {3, 2},                           // into the header
  };
  for (const Case& k : cases) {
    Bytes g = f;
    g.set32(b, k.b_next);
    write(g.b);
    ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
    EXPECT_EQ(cfg.entry_count, k.loaded) << k.b_next;
    cfg_gateway_free(&cfg);
  }
}

// Counts the file cannot hold are not believed, and a file cut anywhere
// loads what is whole before the cut.
TEST_F(GateCfgLoad, HostileCountsAndCutFiles) {
  Bytes f = head(2, 1);
  f.b[0] = char(0xFF);  // 0xFFFF AKAs claimed
  f.b[1] = char(0xFF);
  write(f.b);
  GateConfig cfg;
  ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
  EXPECT_EQ(cfg.aka_count, 0);
  EXPECT_EQ(cfg.entry_count, 0);
  cfg_gateway_free(&cfg);

  // Everything the file can hold, then every cut of it.
  Bytes full = head(3, 1);
  full.b[GATE_SETTINGS_OFFSET + 1] = 1;  // one item in list A
  full.b[4] = 1;                         // one inbound rule set
  // List A sits after the AKA: rebuild it in order.
  Bytes g;
  g.b = full.b.substr(0, GATE_HEADER_SIZE);
  g.str("news");
  g.b += full.b.substr(GATE_HEADER_SIZE + 5, FTN_ADDR_SIZE);
  g.u32(0);
  g.u8(1);
  g.str("Subject:");
  g.u8(uint8_t(HDR_ACTION_TEXT | 1 << HDR_COUNT_SHIFT));
  g.u8(0);
  g.str("reply.txt");
  g.zeros(HDR_RULE_SIZE);
  g.b += full.b.substr(GATE_HEADER_SIZE + 5 + FTN_ADDR_SIZE, GATE_NEWS_SERVER_SIZE);
  size_t e1 = entry(g, GATE_KIND_USER, "u", 0, GE2_OVERRIDES);
  g.u8(0);
  g.u8(0);
  g.zeros(GATE_SETTINGS_SIZE);
  g.b[g.pos() - GATE_SETTINGS_SIZE + 54] = 1;  // one HdrRule
  g.u8(GO_RULE_MODE_MUST);
  g.str("override sender");
  g.zeros(HDR_RULE_SIZE);
  size_t e2 = entry(g, GATE_KIND_LIST, "list");
  g.set32(e1, uint32_t(e2));
  size_t list = g.pos();
  g.zeros(MUSER_LIST_FIXED_SIZE);
  for (unsigned i = 0; i < MUSER_LIST_STRINGS; ++i) g.str("s" + std::to_string(i));
  size_t m1 = g.pos();
  g.zeros(MUSER_MEMBER_FIXED_SIZE);
  g.str("Member");
  g.str("m@example.org");
  g.set32(list, uint32_t(m1));
  g.b[list + 4] = 2;  // two members claimed, the chain loops back to the first
  g.set32(m1, uint32_t(m1));
  size_t e3 = entry(g, GATE_KIND_NEWS, "news");
  g.set32(e2, uint32_t(e3));
  news_area(g, 7, 0, "local.test");
  write(g.b);
  ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
  ASSERT_EQ(cfg.entry_count, 3);
  ASSERT_EQ(cfg.settings.inbound_header_count, 1);
  EXPECT_STREQ(cfg.headers_a[0].name, "Subject:");
  EXPECT_EQ(cfg.headers_a[0].action, 1);
  ASSERT_EQ(cfg.inbound_rule_count, 1);
  EXPECT_STREQ(cfg.inbound_rules[0].text, "reply.txt");
  ASSERT_NE(cfg.entries[0].overrides, nullptr);
  EXPECT_STREQ(cfg.entries[0].overrides->news_sender, "override sender");
  EXPECT_EQ(cfg.entries[0].overrides->settings.rule_count, 1);
  ASSERT_NE(cfg.entries[1].list, nullptr);
  EXPECT_TRUE(cfg.entries[1].list->gateway);
  EXPECT_EQ(cfg.entries[1].list->strings[6], "s6");
  ASSERT_EQ(cfg.entries[1].list->members.size(), 1u);
  EXPECT_EQ(cfg.entries[1].list->members[0].address, "m@example.org");
  ASSERT_NE(cfg.entries[2].news_area, nullptr);
  EXPECT_EQ(cfg.entries[2].news_area->mark, 7u);
  EXPECT_EQ(cfg.entries[2].news_area->server, &cfg.news_servers[0]);
  EXPECT_STREQ(cfg.entries[2].news_area->newsgroup, "local.test");

  GateWork w;
  gate_work_init(&w, cfg);
  EXPECT_STREQ(w.news_sender, "news");
  gate_apply_overrides(&w, *cfg.entries[0].overrides);
  EXPECT_STREQ(w.news_sender, "override sender");
  EXPECT_EQ(w.inbound_rule_count, 1) << "the entry does not replace the inbound list";
  cfg_gateway_free(&cfg);

  unsigned last = 0;
  for (size_t cut = 0; cut < g.b.size(); ++cut) {
    write(g.b.substr(0, cut));
    ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
    EXPECT_LE(cfg.entry_count, 3u);
    EXPECT_GE(cfg.entry_count, last) << "a longer file never loads less";
    last = cfg.entry_count;
    for (unsigned i = 0; i < cfg.entry_count; ++i) EXPECT_NE(cfg.entries[i].origin, nullptr);
    cfg_gateway_free(&cfg);
  }
}

// Only changed marks go back, in place, and only into the file they were
// read from.
TEST_F(GateCfgLoad, NewsMarksAreWrittenBackInPlace) {
  Bytes f = head(2, 1);
  size_t a = entry(f, GATE_KIND_NEWS, "one");
  size_t mark_a = news_area(f, 5, 0, "local.one");
  size_t b = entry(f, GATE_KIND_NEWS, "two");
  news_area(f, 6, 0, "local.two");
  f.set32(a, uint32_t(b));
  write(f.b);
  struct stat before {};
  ::stat(path().c_str(), &before);

  GateConfig cfg;
  ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
  ASSERT_EQ(cfg.entry_count, 2);
  cfg_gateway_free(&cfg);  // nothing changed
  struct stat after {};
  ::stat(path().c_str(), &after);
  EXPECT_EQ(read(), f.b);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
  cfg.entries[0].news_area->mark = 0x01020304;
  cfg.entries[0].news_area->changed = true;
  cfg_gateway_free(&cfg);
  Bytes want = f;
  want.set32(mark_a, 0x01020304);
  EXPECT_EQ(read(), want.b);

  // The file was replaced since it was loaded: its bytes are not ours.
  ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), &cfg));
  cfg.entries[1].news_area->mark = 99;
  cfg.entries[1].news_area->changed = true;
  std::string other = want.b + "more";
  std::string tmp = path() + ".new";
  std::ofstream(tmp, std::ios::binary) << other;
  ASSERT_EQ(std::rename(tmp.c_str(), path().c_str()), 0);
  cfg_gateway_free(&cfg);
  EXPECT_EQ(read(), other);
}

// The control options' news selectors: areas by newsgroup pattern and by
// server, each marked as its entry allows, and the run switches they give.
TEST_F(GateCfgLoad, NewsAreasAreMarkedForTheSelectors) {
  Bytes f = head(3, 2);
  size_t a = entry(f, GATE_KIND_NEWS, "one");
  news_area(f, 1, 0, "local.one");
  size_t b = entry(f, GATE_KIND_NEWS, "two");
  f.b[b + 6] = char(GE_SKIP_INET);  // not polled by default
  news_area(f, 2, 1, "other.two");
  size_t c = entry(f, GATE_KIND_USER, "user", 0, 2 << GE2_INTAKE_SHIFT);
  f.set32(a, uint32_t(b));
  f.set32(b, uint32_t(c));
  write(f.b);
  auto* cfg = static_cast<GateConfig*>(std::calloc(1, sizeof(GateConfig)));
  ASSERT_TRUE(cfg_gateway_load_from(path().c_str(), cfg));
  ASSERT_EQ(cfg->entry_count, 3);
  g_gate_cfg = cfg;  // as gate_cfg_acquire would have loaded it

  EXPECT_EQ(gate_news_find_server("OTHER"), 1);
  EXPECT_EQ(gate_news_find_server("none"), -1);
  EXPECT_EQ(gate_news_run_switches(), 0);
  const unsigned poll = 0x001, send = 0x100;
  EXPECT_EQ(gate_news_mark_areas("local.*", -1, poll | send, 1), 1);
  NodeRecord* one = cfg->entries[0].news_area->node;
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one->name, "local.one");
  EXPECT_EQ(one->fetch_link, &cfg->entries[0]);
  EXPECT_EQ(one->send_link, &cfg->news_servers[0]);
  EXPECT_EQ(one->flags & (NODE_SELECTED_POLL | NODE_SELECTED_SEND), NODE_SELECTED_POLL | NODE_SELECTED_SEND);
  EXPECT_EQ(cfg->entries[1].news_area->node, nullptr);
  EXPECT_EQ(gate_news_run_switches(), 0x0C);

  EXPECT_EQ(gate_news_mark_areas(nullptr, 1, poll | send, 1), 1);
  NodeRecord* two = cfg->entries[1].news_area->node;
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->flags & (NODE_SELECTED_POLL | NODE_SELECTED_SEND), NODE_SELECTED_SEND) << "not polled by default";
  EXPECT_EQ(gate_news_mark_areas(nullptr, -1, poll | send, 0), 2);
  EXPECT_EQ(gate_news_run_switches(), 0);

  FtnAddr aka = addr_parse("2:5020/999"), other = addr_parse("2:5020/998");
  EXPECT_EQ(gate_is_own_aka(aka), 1);
  EXPECT_EQ(gate_is_own_aka(other), 0);
  EXPECT_EQ(gate_entry_intake_mode(3), 2);
  EXPECT_EQ(gate_entry_intake_mode(1), 0);
  EXPECT_EQ(gate_entry_intake_mode(4), 0);
  EXPECT_EQ(gate_entry_intake_mode(0), 0);
  gate_cfg_release();  // frees the nodes too
  EXPECT_EQ(g_gate_cfg, nullptr);
}

TEST_F(GateCfgLoad, SmallHelpers) {
  struct {
    uint32_t mask;
    unsigned index;
  } masks[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {0x80000000u, 31}, {0x00010001u, 16}};
  for (const auto& m : masks) EXPECT_EQ(gate_mask_to_index(m.mask), m.index) << m.mask;
}

}  // namespace
