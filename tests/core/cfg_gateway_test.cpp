#include "core/cfg_gateway.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CfgGateway, FieldTablesAreSound) {
  for (const RecTable* t : {&g_gate_header_table, &g_gate_settings_table, &g_gate_header_item_table,
                            &g_gate_entry_table, &g_gate_overrides_table, &g_gate_news_server_table,
                            &g_gate_news_area_table})
    EXPECT_EQ(rec_table_check(*t), "") << t->name;
}

// The settings sit at offset 7 of the header and at offset 2 of an entry's
// overrides; their list counts then land where the overrides keep them.
TEST(CfgGateway, SettingsOffsets) {
  uint8_t over[GATE_OVERRIDES_SIZE] = {};
  over[0] = 1;
  over[1] = 2;
  over[3] = 4;   // inbound header count
  over[4] = 5;   // outbound header count
  over[6] = 0x10;  // split size, low byte at settings offset 4
  over[56] = 7;  // HdrRule count
  over[58] = 0x09;
  GateOverrides o;
  std::memset(&o, 0, sizeof o);
  rec_decode(g_gate_overrides_table, over, &o);
  rec_decode(g_gate_settings_table, over + GATE_OVERRIDES_SETTINGS, &o.settings);
  EXPECT_EQ(o.inbound_rule_count, 1);
  EXPECT_EQ(o.outbound_rule_count, 2);
  EXPECT_EQ(o.settings.inbound_header_count, 4);
  EXPECT_EQ(o.settings.outbound_header_count, 5);
  EXPECT_EQ(o.settings.split_size, 0x10u);
  EXPECT_EQ(o.settings.rule_count, 7);
  EXPECT_EQ(o.override_flags, 0x09);

  uint8_t head[GATE_HEADER_SIZE] = {};
  head[0] = 3;
  head[2] = 0x34;
  head[3] = 0x12;
  head[7 + 48] = GATE_NETMAIL;  // settings flags at header offset 55
  head[7 + 53] = GATE2_REVERSIBLE_IDS;
  head[63] = 0x78;
  head[64] = 0x56;
  GateConfig c;
  std::memset(&c, 0, sizeof c);
  rec_decode(g_gate_header_table, head, &c);
  rec_decode(g_gate_settings_table, head + GATE_SETTINGS_OFFSET, &c.settings);
  EXPECT_EQ(c.aka_count, 3);
  EXPECT_EQ(c.entry_count, 0x1234);
  EXPECT_EQ(c.settings.flags, GATE_NETMAIL);
  EXPECT_EQ(c.settings.flags2, GATE2_REVERSIBLE_IDS);
  EXPECT_EQ(c.domain_offset, 0x5678u);
}
