/*
 * Tests a codec that moves records between packed bytes and a C++ struct as a table of fields
 * directs. The same toy record exists as a table and as bytes written by hand, so decoding and
 * encoding are measured against data the codec did not make. Other tests hand the checker broken
 * tables, or look fields up by name and change them in the raw bytes without the struct.
 */
#include "core/rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/addr.h"

namespace {

// The compiler may pad this struct, so its offsets need not match those of the record. The pointer
// slot and the reserved bytes have no member here.
struct Toy {
  uint8_t flags;
  uint16_t count;
  int32_t delta;
  char name[6];
  FtnAddr addr;
  uint8_t kept[2];
};

// The numbers are offset and size in the record, and the fields fill bytes 0 to 31 without a gap:
// 7 + 4 = 11, 17 + 10 = 27, 27 + 3 = 30. The bit entries lie inside the flags byte; level takes
// two bits from bit 1.
const RecField kToyFields[] = {
    REC_FIELD(Toy, flags, 0, 1, RK_U8),
    REC_BITS("flag_a", 0, 1, 0, 1),
    REC_BITS("level", 0, 1, 1, 2),
    REC_FIELD(Toy, count, 1, 2, RK_U16),
    REC_FIELD(Toy, delta, 3, 4, RK_I32),
    REC_SLOT("pointer", 7),
    REC_FIELD(Toy, name, 11, 6, RK_TEXT),
    REC_FIELD(Toy, addr, 17, 10, RK_ADDR),
    REC_SKIP("reserved", 27, 3),
    REC_FIELD(Toy, kept, 30, 2, RK_BYTES),
};
const RecTable kToy = {"toy", 32, kToyFields, sizeof kToyFields / sizeof kToyFields[0]};

// The record written by hand from the table above.
const uint8_t kToyBytes[32] = {
    0x05,                    // flags: bit 0 and level 2
    0x34, 0x12,              // count 0x1234
    0xfe, 0xff, 0xff, 0xff,  // delta -2
    0xde, 0xad, 0xbe, 0xef,  // pointer slot: anything on disk
    'n', 'o', 'd', 'e', 0, 'x',  // "node", garbage after the NUL
    0x01, 0x00, 0x02, 0x00, 0x9c, 0x13, 0x64, 0x00, 0x07, 0x00,  // @1 2:5020/100.7
    0xaa, 0xbb, 0xcc,        // reserved, not kept
    0x11, 0x22,              // kept as read
};

TEST(RecTable, ToyTableIsSound) { EXPECT_EQ(rec_table_check(kToy), ""); }

TEST(RecTable, CheckFindsBrokenLayouts) {
  // The faults in turn: two fields share byte 1; 30 + 4 runs past 32; a 16-bit integer has three
  // bytes; bits lie over a text field; two bit entries share bit 1.
  const RecField overlap[] = {REC_FIELD(Toy, count, 0, 2, RK_U16), REC_FIELD(Toy, flags, 1, 1, RK_U8)};
  const RecField past_end[] = {REC_FIELD(Toy, delta, 30, 4, RK_I32)};
  const RecField bad_size[] = {REC_FIELD(Toy, count, 0, 3, RK_U16)};
  const RecField stray_bits[] = {REC_FIELD(Toy, name, 0, 6, RK_TEXT), REC_BITS("b", 0, 1, 0, 1)};
  const RecField bits_clash[] = {REC_FIELD(Toy, flags, 0, 1, RK_U8), REC_BITS("a", 0, 1, 0, 2),
                                 REC_BITS("b", 0, 1, 1, 1)};
  struct Case {
    const RecField* f;
    size_t n;
  } cases[] = {{overlap, 2}, {past_end, 1}, {bad_size, 1}, {stray_bits, 2}, {bits_clash, 3}};
  for (auto& c : cases) {
    RecTable t = {"bad", 32, c.f, c.n};
    EXPECT_NE(rec_table_check(t), "") << c.f[c.n - 1].name;
  }
}

TEST(RecCodec, DecodesFieldByField) {
  Toy t;
  // Filled with junk, so a member the decoder leaves out cannot pass by chance.
  std::memset(&t, 0x5a, sizeof t);
  rec_decode(kToy, kToyBytes, &t);
  EXPECT_EQ(t.flags, 0x05);
  EXPECT_EQ(t.count, 0x1234);
  EXPECT_EQ(t.delta, -2);
  EXPECT_STREQ(t.name, "node");
  EXPECT_EQ(t.addr.domain, 1);
  EXPECT_EQ(t.addr.zone, 2);
  EXPECT_EQ(t.addr.net, 5020);
  EXPECT_EQ(t.addr.node, 100);
  EXPECT_EQ(t.addr.point, 7);
  EXPECT_EQ(t.kept[0], 0x11);
  EXPECT_EQ(t.kept[1], 0x22);
}

TEST(RecCodec, FullTextFieldIsTerminatedInMemory) {
  uint8_t bytes[32];
  std::memcpy(bytes, kToyBytes, sizeof bytes);
  // All six bytes are text with no NUL. Decoding gives up the last character to make room for one.
  std::memcpy(bytes + 11, "abcdef", 6);
  Toy t;
  rec_decode(kToy, bytes, &t);
  EXPECT_STREQ(t.name, "abcde");
}

TEST(RecCodec, EncodeWritesBackAndZeroesSlots) {
  Toy t;
  rec_decode(kToy, kToyBytes, &t);
  uint8_t out[32];
  // Toy does not hold the reserved bytes, so they survive only if the target buffer already has
  // them.
  std::memcpy(out, kToyBytes, sizeof out);  // the record as read
  rec_encode(kToy, &t, out);
  std::vector<uint8_t> want(kToyBytes, kToyBytes + 32);
  std::memset(&want[7], 0, 4);  // slot
  want[16] = 0;                 // text written without what followed its NUL
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), want);
}

TEST(RecAccess, IntegersBitsAndTexts) {
  uint8_t b[32] = {};
  const RecField* level = rec_find(kToy, "level");
  const RecField* flag_a = rec_find(kToy, "flag_a");
  const RecField* count = rec_find(kToy, "count");
  const RecField* delta = rec_find(kToy, "delta");
  const RecField* name = rec_find(kToy, "name");
  ASSERT_TRUE(level && flag_a && count && delta && name);

  EXPECT_TRUE(rec_set_uint(*level, b, 3));
  EXPECT_FALSE(rec_set_uint(*level, b, 4));
  EXPECT_TRUE(rec_set_uint(*flag_a, b, 1));
  // Level 3 shifted by one bit is 6, plus flag_a makes 7. The refused 4 changed nothing, and
  // clearing level below leaves flag_a alone.
  EXPECT_EQ(b[0], 0x07);
  EXPECT_EQ(rec_get_uint(*level, b), 3u);
  EXPECT_TRUE(rec_set_uint(*level, b, 0));
  EXPECT_EQ(b[0], 0x01);

  EXPECT_TRUE(rec_set_uint(*count, b, 65535));
  EXPECT_FALSE(rec_set_uint(*count, b, 65536));
  EXPECT_FALSE(rec_set_int(*count, b, -1));
  EXPECT_TRUE(rec_set_int(*delta, b, -2147483648LL));
  EXPECT_FALSE(rec_set_int(*delta, b, 2147483648LL));
  EXPECT_EQ(rec_get_int(*delta, b), -2147483648LL);

  EXPECT_TRUE(rec_set_text(*name, b, "abcde"));
  EXPECT_FALSE(rec_set_text(*name, b, "abcdef"));  // no room for the NUL
  // The length is given because a plain literal would end at the NUL. The read below shows that
  // both refusals left the old text.
  EXPECT_FALSE(rec_set_text(*name, b, std::string("a\0b", 3)));
  EXPECT_EQ(rec_get_text(*name, b), "abcde");
  EXPECT_EQ(rec_find(kToy, "missing"), nullptr);
}

}  // namespace
