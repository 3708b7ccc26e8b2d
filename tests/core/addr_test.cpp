/*
 * Checks how addresses are parsed, printed, compared, given a domain, matched with an own address
 * and stored as ten bytes. The functions under test take their tables from the global g_cfg and
 * their comparison from g_addr_cmp, so the AddrCfg fixture fills its own vectors, points g_cfg at
 * them through apply() and puts the earlier state back afterwards. g_cfg holds raw pointers and
 * separate counts, so a test that changes a vector has to call apply() again before it calls into
 * the address code.
 */
#include "core/addr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"

namespace {

// The domain comes last here although it is stored first, so that it can be left out: mk(2, 999,
// 1, 0, 3) is 2:999/1 in domain 3.
FtnAddr mk(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0, uint16_t domain = 0) {
  FtnAddr a;
  a.domain = domain;
  a.zone = zone;
  a.net = net;
  a.node = node;
  a.point = point;
  return a;
}

// Compares field by field and not through addr_cmp, which takes domain 0 as equal to any domain
// and would hide a wrong one.
void expect_addr(const FtnAddr& a, const FtnAddr& want, const std::string& what) {
  EXPECT_EQ(a.domain, want.domain) << what;
  EXPECT_EQ(a.zone, want.zone) << what;
  EXPECT_EQ(a.net, want.net) << what;
  EXPECT_EQ(a.node, want.node) << what;
  EXPECT_EQ(a.point, want.point) << what;
}

// The zeroed entry and the copy of one byte less than the field keep the name terminated, so this
// helper cannot make a name that fills its field.
DomainEntry dom(uint16_t zone, const char* name) {
  DomainEntry e{};
  e.zone = zone;
  std::strncpy(e.name, name, sizeof e.name - 1);
  return e;
}

// Installs own AKAs, zone map and domain table in the global configuration
// and puts the previous state back afterwards.
class AddrCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_cfg;
    saved_cmp_ = g_addr_cmp;
    apply();
  }
  void TearDown() override {
    // Runs before the fixture's vectors are destroyed, so g_cfg is not left pointing into them.
    g_cfg = saved_;
    g_addr_cmp = saved_cmp_;
  }
  // An empty vector becomes a null table with count 0. The counts are eight bits wide, so 256
  // entries would wrap to 0.
  void apply() {
    g_cfg.akas = akas_.empty() ? nullptr : akas_.data();
    g_cfg.aka_count = uint8_t(akas_.size());
    g_cfg.zone_map = map_.empty() ? nullptr : map_.data();
    g_cfg.zone_map_count = uint8_t(map_.size());
    g_cfg.domains = domains_.empty() ? nullptr : domains_.data();
    g_cfg.domain_count = uint8_t(domains_.size());
    g_addr_cmp = domains_.empty() ? addr_cmp_nodomain : addr_cmp;
  }
  std::vector<FtnAddr> akas_;
  std::vector<ZoneAkaMap> map_;
  std::vector<DomainEntry> domains_;
  GeneralConfig saved_{};
  AddrCmpFn saved_cmp_ = nullptr;
};

}  // namespace

TEST_F(AddrCfg, ParseShapes) {
  domains_ = {dom(1, "fidonet"), dom(2, "OtherNet")};
  apply();
  struct Case {
    const char* text;
    FtnAddr want;
  };
  // A missing zone, net or node gives the all-zero address, while a missing or unreadable point
  // counts as point 0. A point that is a number but too large refuses the whole address:
  // "2:999/1.x" gives 2:999/1, "2:999/1.65536" gives zero. An unknown domain name costs the domain
  // alone.
  const Case cases[] = {
      {"2:999/1", mk(2, 999, 1)},
      {"2:999/1.7", mk(2, 999, 1, 7)},
      {"2:999/1.7@othernet", mk(2, 999, 1, 7, 2)},
      {"2:999/1@OTHERNET", mk(2, 999, 1, 0, 2)},
      {"2:999/1.7@nosuchnet", mk(2, 999, 1, 7, 0)},
      {"2:999", mk(0, 0, 0)},
      {"2", mk(0, 0, 0)},
      {"", mk(0, 0, 0)},
      {"garbage", mk(0, 0, 0)},
      {"2:999/", mk(0, 0, 0)},
      {"2:999/1.", mk(2, 999, 1)},
      {"2:999/1.x", mk(2, 999, 1)},
      {"2:999/1 trailing text", mk(2, 999, 1)},
      {"2:999/1.5.6", mk(2, 999, 1, 5)},
      // White space is allowed before each number, not before a separator.
      {"  2: 999/\t1. 3", mk(2, 999, 1, 3)},
      {"2 :999/1", mk(0, 0, 0)},
      {"0:0/0", mk(0, 0, 0)},
      {"65535:65535/65535.65535", mk(65535, 65535, 65535, 65535)},
      {"00002:0999/001", mk(2, 999, 1)},
      // Out-of-range numbers and signs are errors, not wrapped values.
      {"70000:1/1", mk(0, 0, 0)},
      {"2:65536/1", mk(0, 0, 0)},
      {"2:999/1.65536", mk(0, 0, 0)},
      {"2:999/1.99999999999999999999", mk(0, 0, 0)},
      {"-1:999/1", mk(0, 0, 0)},
      {"+5:999/1", mk(0, 0, 0)},
      {"2:999/-1", mk(0, 0, 0)},
      {"2:999/1.-1", mk(0, 0, 0)},
      {"2:999/1.+1", mk(0, 0, 0)},
      // A lone sign is no number: the point is simply absent.
      {"2:999/1.-", mk(2, 999, 1)},
      {"2:999@othernet", mk(0, 0, 0)},
  };
  for (const auto& c : cases) expect_addr(addr_parse(c.text), c.want, c.text);
}

// Runs without the fixture and so restores g_cfg itself; expect_addr does not abort the test, so
// the restoring line is reached.
TEST(AddrParse, NoDomainTable) {
  GeneralConfig saved = g_cfg;
  g_cfg.domains = nullptr;
  g_cfg.domain_count = 0;
  expect_addr(addr_parse("2:999/1.7@othernet"), mk(2, 999, 1, 7), "no table");
  g_cfg = saved;
}

// The result is the entry's place counted from 1, and 0 means not found. "fidonet" in zone 2 gives
// 2 because that entry has both name and zone; in zone 3 no entry of that name fits, so the first
// one, 1, is taken.
TEST_F(AddrCfg, FindDomainPrefersZoneElseFirstName) {
  domains_ = {dom(1, "FidoNet"), dom(2, "fidonet"), dom(3, "othernet")};
  apply();
  EXPECT_EQ(addr_find_domain("fidonet", 2), 2);
  EXPECT_EQ(addr_find_domain("FIDONET", 1), 1);
  EXPECT_EQ(addr_find_domain("fidonet", 3), 1);
  EXPECT_EQ(addr_find_domain("othernet", 9), 3);
  EXPECT_EQ(addr_find_domain("fido", 1), 0);
  EXPECT_EQ(addr_find_domain("fidonetx", 1), 0);
  EXPECT_EQ(addr_find_domain("", 1), 0);
}

TEST_F(AddrCfg, FindDomainWithFullLengthName) {
  // A name filling all 28 bytes (no NUL) is compared over its 28 bytes only.
  DomainEntry e{};
  e.zone = 5;
  std::memset(e.name, 'z', sizeof e.name);
  domains_ = {e};
  apply();
  EXPECT_EQ(addr_find_domain(std::string(28, 'z').c_str(), 5), 1);
  EXPECT_EQ(addr_find_domain(std::string(29, 'z').c_str(), 5), 0);
  char buf[64];
  addr_format_domain(buf, mk(5, 1, 1, 0, 1));
  // Printing cuts the name at 27 characters, although the lookup above compares all 28.
  EXPECT_EQ(std::string(buf), "5:1/1.0@" + std::string(27, 'z'));
}

// addr_format leaves out point 0 and the domain; addr_format_domain prints the point even when it
// is 0, and the name if the index lies within the table.
TEST_F(AddrCfg, Format) {
  domains_ = {dom(2, "othernet")};
  apply();
  char buf[64];
  EXPECT_STREQ(addr_format(buf, mk(2, 999, 1)), "2:999/1");
  EXPECT_STREQ(addr_format(buf, mk(2, 999, 1, 7)), "2:999/1.7");
  EXPECT_STREQ(addr_format(buf, mk(2, 999, 1, 0, 1)), "2:999/1");
  EXPECT_STREQ(addr_format(buf, mk(65535, 65535, 65535, 65535)), "65535:65535/65535.65535");
  EXPECT_STREQ(addr_format_domain(buf, mk(2, 999, 1)), "2:999/1.0");
  EXPECT_STREQ(addr_format_domain(buf, mk(2, 999, 1, 7, 1)), "2:999/1.7@othernet");
  // A domain index beyond the table prints no name.
  EXPECT_STREQ(addr_format_domain(buf, mk(2, 999, 1, 7, 2)), "2:999/1.7");
  EXPECT_STREQ(addr_format_domain(buf, mk(2, 999, 1, 7, 65535)), "2:999/1.7");
  // Returns its buffer.
  EXPECT_EQ(addr_format(buf, mk(1, 1, 1)), buf);
  EXPECT_EQ(addr_format_domain(buf, mk(1, 1, 1)), buf);
}

TEST_F(AddrCfg, FormatParseRoundTrip) {
  domains_ = {dom(1, "fidonet"), dom(2, "othernet")};
  apply();
  char buf[64];
  const FtnAddr addrs[] = {mk(2, 999, 1), mk(2, 999, 1, 7, 2), mk(1, 2, 3, 4, 1), mk(65535, 0, 65535, 1)};
  for (const auto& a : addrs) {
    expect_addr(addr_parse(addr_format_domain(buf, a)), a, buf);
    FtnAddr b = addr_parse(addr_format(buf, a));
    // addr_format prints no domain, so it is put back before the comparison.
    b.domain = a.domain;
    expect_addr(b, a, buf);
  }
}

// Domain 0 matches any domain, so plain equals both d3 and d4 while these two differ. Equality
// under addr_cmp is therefore not transitive.
TEST_F(AddrCfg, CompareWithAndWithoutDomain) {
  const FtnAddr plain = mk(2, 999, 1);
  const FtnAddr d3 = mk(2, 999, 1, 0, 3);
  const FtnAddr d4 = mk(2, 999, 1, 0, 4);
  // Without a domain table the loader uses the comparison that ignores it.
  EXPECT_EQ(g_addr_cmp, &addr_cmp_nodomain);
  EXPECT_EQ(g_addr_cmp(plain, d3), 0);
  EXPECT_EQ(g_addr_cmp(d3, d4), 0);
  // With one, only domain 0 on a side or the same domain compares equal.
  EXPECT_EQ(addr_cmp(plain, d3), 0);
  EXPECT_EQ(addr_cmp(d3, plain), 0);
  EXPECT_EQ(addr_cmp(d3, d3), 0);
  EXPECT_NE(addr_cmp(d3, d4), 0);
  EXPECT_EQ(addr_cmp(d3, d4), -addr_cmp(d4, d3));
  // Each address differs from plain in one part: zone, net, node or point.
  const FtnAddr diffs[] = {mk(3, 999, 1), mk(2, 998, 1), mk(2, 999, 2), mk(2, 999, 1, 1)};
  for (const auto& b : diffs) {
    EXPECT_NE(addr_cmp_nodomain(plain, b), 0);
    EXPECT_NE(addr_cmp(plain, b), 0);
    int r = addr_cmp_nodomain(plain, b);
    EXPECT_TRUE(r == -1 || r == 1);
    EXPECT_EQ(addr_cmp_nodomain(b, plain), -r);
  }
}

TEST_F(AddrCfg, SetDomainFromZone) {
  FtnAddr a = mk(2, 999, 1);
  addr_set_domain_from_zone(&a);
  EXPECT_EQ(a.domain, 0);  // empty table: unchanged
  domains_ = {dom(1, "fidonet"), dom(2, "othernet"), dom(2, "thirdnet")};
  apply();
  addr_set_domain_from_zone(&a);
  EXPECT_EQ(a.domain, 2);  // first entry of the zone
  FtnAddr b = mk(2, 999, 1, 0, 3);
  addr_set_domain_from_zone(&b);
  EXPECT_EQ(b.domain, 3);  // already set: kept
  FtnAddr c = mk(9, 1, 1);
  addr_set_domain_from_zone(&c);
  EXPECT_EQ(c.domain, 0);  // no entry for the zone
}

// A map entry pairs a zone with an index into the own addresses, counted from 0. The result points
// into g_cfg.akas and is no copy, which is why addresses are compared.
TEST_F(AddrCfg, FindAkaLastMapEntryWins) {
  akas_ = {mk(1, 100, 1), mk(2, 999, 1), mk(2, 999, 1, 1), mk(2, 5020, 7)};
  map_ = {{2, 0}, {2, 3}};
  apply();
  const FtnAddr* aka = addr_find_aka(mk(2, 1, 1));
  ASSERT_NE(aka, nullptr);
  EXPECT_EQ(aka, &g_cfg.akas[3]);
}

TEST_F(AddrCfg, FindAkaLastOwnAkaOfZone) {
  akas_ = {mk(2, 999, 1), mk(2, 999, 1, 1)};
  apply();
  const FtnAddr* aka = addr_find_aka(mk(2, 1, 1));
  ASSERT_NE(aka, nullptr);
  EXPECT_EQ(aka, &g_cfg.akas[1]);
  EXPECT_EQ(addr_find_aka(mk(9, 1, 1)), nullptr);
  // For a zone without an own address addr_find_aka gives null, while addr_pick_aka falls back to
  // the first own address.
  EXPECT_EQ(addr_pick_aka(mk(9, 1, 1)), &g_cfg.akas[0]);
  EXPECT_EQ(addr_pick_aka(mk(2, 1, 1)), &g_cfg.akas[1]);
}

TEST_F(AddrCfg, FindAkaIgnoresMapEntryBeyondList) {
  akas_ = {mk(1, 100, 1), mk(2, 999, 1)};
  // With two own addresses the indexes 7 and 200 are out of range. Zone 2 must give index 0, from
  // the map, and not index 1, where the own address of that zone stands.
  map_ = {{2, 0}, {2, 7}, {3, 200}};
  apply();
  // The valid entry (2 -> 0) decides; the one naming AKA 7 is skipped.
  EXPECT_EQ(addr_find_aka(mk(2, 1, 1)), &g_cfg.akas[0]);
  // Only a broken entry for the zone: as if there were none.
  EXPECT_EQ(addr_find_aka(mk(3, 1, 1)), nullptr);
  EXPECT_EQ(addr_pick_aka(mk(3, 1, 1)), &g_cfg.akas[0]);
}

// Without own addresses addr_pick_aka has nothing to fall back on and returns null as well, so its
// callers must expect that.
TEST_F(AddrCfg, NoAkasAtAll) {
  EXPECT_EQ(addr_find_aka(mk(2, 1, 1)), nullptr);
  EXPECT_EQ(addr_pick_aka(mk(2, 1, 1)), nullptr);
  EXPECT_EQ(addr_is_own_aka(mk(2, 1, 1)), 0);
}

TEST_F(AddrCfg, IsOwnAkaUsesConfiguredComparison) {
  akas_ = {mk(2, 999, 1, 0, 1), mk(2, 999, 1, 1)};
  apply();
  EXPECT_EQ(addr_is_own_aka(mk(2, 999, 1)), 1);
  EXPECT_EQ(addr_is_own_aka(mk(2, 999, 1, 1)), 1);
  EXPECT_EQ(addr_is_own_aka(mk(2, 999, 1, 2)), 0);
  EXPECT_EQ(addr_is_own_aka(mk(2, 999, 1, 0, 2)), 1);  // domains ignored
  // Set by hand because domains_ is empty and apply() chose the comparison without domains;
  // TearDown puts the old one back.
  g_addr_cmp = addr_cmp;
  EXPECT_EQ(addr_is_own_aka(mk(2, 999, 1, 0, 2)), 0);
  EXPECT_EQ(addr_is_own_aka(mk(2, 999, 1, 0, 1)), 1);
  EXPECT_EQ(addr_is_own_aka(mk(2, 999, 1, 0, 0)), 1);
}

// The stored order is domain, zone, net, node, point, low byte first: e7 03 is 0x03e7, net 999.
TEST(AddrStoredForm, ReadWriteLittleEndian) {
  const uint8_t bytes[FTN_ADDR_SIZE] = {0x03, 0x00, 0x02, 0x00, 0xe7, 0x03, 0x01, 0x00, 0x34, 0x12};
  FtnAddr a = addr_read_le(bytes);
  expect_addr(a, mk(2, 999, 1, 0x1234, 3), "read");
  uint8_t out[FTN_ADDR_SIZE + 2];
  std::memset(out, 0xee, sizeof out);
  addr_write_le(out, a);
  EXPECT_EQ(std::memcmp(out, bytes, FTN_ADDR_SIZE), 0);
  EXPECT_EQ(out[FTN_ADDR_SIZE], 0xee);  // writes exactly 10 bytes
  // Bytes with the top bit set show a sign extension or swapped bytes: 01 80 must read as 0x8001.
  const uint8_t high[FTN_ADDR_SIZE] = {0xff, 0xff, 0x01, 0x80, 0x00, 0x01, 0xfe, 0xff, 0x00, 0x00};
  expect_addr(addr_read_le(high), mk(0x8001, 0x0100, 0xfffe, 0, 0xffff), "high bytes");
}
