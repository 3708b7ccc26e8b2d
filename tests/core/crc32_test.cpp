/*
 * Checks the table-driven CRC-32 against known values and against a slow reference that works bit
 * by bit. The functions handle the raw register: the caller passes the start value, usually
 * 0xFFFFFFFF, and inverts the result if the standard form is wanted. Each test calls
 * util_crc32_init first, because the table is shared state and a test may run alone.
 */
#include "core/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit at a time, straight from the polynomial: the reference the table-driven
// code must agree with.
uint32_t crc_bitwise(const uint8_t* p, size_t len, uint32_t crc) {
  while (len--) {
    crc ^= *p++;
    // The low bit leaves first, so the polynomial is used in its bit-reversed form.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

const char kCheck[] = "123456789";

}  // namespace

TEST(Crc32, CheckValueInvertedAndRaw) {
  util_crc32_init(0xEDB88320u);
  uint32_t reg = util_crc32_update(kCheck, 9, 0xFFFFFFFFu);
  EXPECT_EQ(reg, 0x340BC6D9u);
  EXPECT_EQ(~reg, 0xCBF43926u);
}

TEST(Crc32, EmptyUpdateKeepsRegister) {
  util_crc32_init(0xEDB88320u);
  EXPECT_EQ(util_crc32_update(kCheck, 0, 0x12345678u), 0x12345678u);
  // With length 0 the pointer must not be read, so null is accepted.
  EXPECT_EQ(util_crc32_update(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(Crc32, PlainTableEntries) {
  util_crc32_init(0xEDB88320u);
  ASSERT_NE(g_crc32_table, nullptr);
  EXPECT_EQ(g_crc32_table[0], 0u);
  EXPECT_EQ(g_crc32_table[1], 0x77073096u);
  // The single bit of 128 reaches the low end after seven shifts; the eighth step then leaves just
  // the polynomial.
  EXPECT_EQ(g_crc32_table[128], 0xEDB88320u);
  EXPECT_EQ(g_crc32_table[255], 0x2D02EF8Du);
  // The byte-at-a-time rule over the exported table gives the same register.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < 9; ++i) crc = (crc >> 8) ^ g_crc32_table[(crc ^ uint8_t(kCheck[i])) & 0xff];
  EXPECT_EQ(crc, 0x340BC6D9u);
}

TEST(Crc32, InitTwiceKeepsTable) {
  util_crc32_init(0xEDB88320u);
  const uint32_t* before = g_crc32_table;
  std::vector<uint32_t> copy(g_crc32_table, g_crc32_table + 256);
  util_crc32_init(0xEDB88320u);
  EXPECT_EQ(g_crc32_table, before);
  EXPECT_EQ(std::memcmp(copy.data(), g_crc32_table, 256 * sizeof(uint32_t)), 0);
  EXPECT_EQ(util_crc32_update(kCheck, 9, 0xFFFFFFFFu), 0x340BC6D9u);
}

// Lengths around the wide-step size and misaligned starts, against the bitwise
// reference, and any split of the data into two updates equals one update.
TEST(Crc32, MatchesBitwiseAtAllLengthsAndSplits) {
  util_crc32_init(0xEDB88320u);
  std::mt19937 rng(12345);
  // The spare 64 bytes leave room for the longest length, 4096, at the largest offset, 7.
  std::vector<uint8_t> buf(4096 + 64);
  for (auto& b : buf) b = uint8_t(rng());
  for (size_t off = 0; off < 8; ++off)
    for (size_t len : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 80, 127, 128, 129,
                       143, 191, 192, 255, 256, 1000, 4095, 4096}) {
      const uint8_t* p = buf.data() + off;
      uint32_t want = crc_bitwise(p, len, 0xFFFFFFFFu);
      ASSERT_EQ(util_crc32_update(p, len, 0xFFFFFFFFu), want) << "off " << off << " len " << len;
      ASSERT_EQ(util_crc32_update(p, len, 0u), crc_bitwise(p, len, 0u));
    }
  const uint8_t* p = buf.data();
  const size_t len = 1000;
  uint32_t whole = util_crc32_update(p, len, 0xFFFFFFFFu);
  // Cuts at 0 and at len make one of the two updates empty.
  for (size_t cut = 0; cut <= len; ++cut) {
    uint32_t r = util_crc32_update(p, cut, 0xFFFFFFFFu);
    r = util_crc32_update(p + cut, len - cut, r);
    ASSERT_EQ(r, whole) << "cut " << cut;
  }
  uint32_t r = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) r = util_crc32_update(p + i, 1, r);
  EXPECT_EQ(r, whole);
}
