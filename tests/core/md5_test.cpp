/*
 * Checks the MD5 and HMAC-MD5 routines against known vectors and against each other. The digest
 * tests take a context through init, one or more updates and final, then compare the 16 result
 * bytes as lower-case hex text. One test calls the block transform directly on a hand-padded
 * block, which ties it to the digest that the context calls give. The HMAC vectors go through a
 * helper that also checks where the routine stops writing.
 */
#include "core/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The high nibble comes first and each byte gives two characters, so 0x0b becomes "0b" and 16
// bytes become 32 characters.
std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string md5_hex(const void* data, size_t len) {
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, len);
  uint8_t d[16];
  md5_final(d, &ctx);
  return hex(d, 16);
}

std::string md5_hex(const std::string& s) { return md5_hex(s.data(), s.size()); }

std::string hmac(const std::string& data, const std::string& key) {
  // One byte more than the 32 digits and the terminator need: the 'X' fill makes a write past the
  // terminator visible in out[33].
  char out[34];
  std::memset(out, 'X', sizeof out);
  hmac_md5_hex(data.data(), data.size(), key.data(), key.size(), out);
  EXPECT_EQ(out[32], '\0');
  EXPECT_EQ(out[33], 'X');  // exactly 33 bytes written
  return std::string(out);
}

}  // namespace

TEST(Md5Digest, Rfc1321Suite) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.want) << '"' << c.in << '"';
}

TEST(Md5Digest, MillionA) {
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding fills a block of its own.
  std::string s(1000000, 'a');
  EXPECT_EQ(md5_hex(s), "7707d6ae4e027c70eea2a935c2296f21");
}

// Padding boundaries (55, 56, 63, 64 bytes) and every split into two updates
// must give the one-shot digest.
TEST(Md5Digest, SplitUpdatesEqualOneUpdate) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated from the printed
  // len and cut.
  std::mt19937 rng(777);
  std::vector<uint8_t> buf(300);
  for (auto& b : buf) b = uint8_t(rng());
  // Padding needs at least 9 bytes, a marker byte and an 8-byte bit count. So 55 bytes still fit
  // one block (55 + 9 = 64) and 56 spill into a second; 119 and 120 do the same one block later.
  for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
    std::string whole = md5_hex(buf.data(), len);
    // Both ends are included: cut 0 and cut == len make one of the updates empty, and that must
    // not change the digest.
    for (size_t cut = 0; cut <= len; ++cut) {
      Md5Ctx ctx;
      md5_init(&ctx);
      md5_update(&ctx, buf.data(), cut);
      md5_update(&ctx, buf.data() + cut, len - cut);
      uint8_t d[16];
      md5_final(d, &ctx);
      ASSERT_EQ(hex(d, 16), whole) << "len " << len << " cut " << cut;
    }
    Md5Ctx ctx;
    md5_init(&ctx);
    for (size_t i = 0; i < len; ++i) md5_update(&ctx, buf.data() + i, 1);
    uint8_t d[16];
    md5_final(d, &ctx);
    EXPECT_EQ(hex(d, 16), whole) << "bytewise len " << len;
  }
}

TEST(Md5Digest, FinalClearsContext) {
  Md5Ctx ctx;
  md5_init(&ctx);
  // 19 is the length of the text without its terminator.
  md5_update(&ctx, "secret key material", 19);
  uint8_t d[16];
  md5_final(d, &ctx);
  Md5Ctx zero;
  // memset also clears padding bytes inside the struct, which memcmp compares too.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5Digest, TransformIsOneBlockOfTheDigest) {
  // "abc" padded by hand into a single block: the transform of the initial
  // state over it is the digest.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  // Three message bytes are 24 bits. The count takes bytes 56 to 63, and the higher ones stay zero
  // from the initialiser.
  block[56] = 24;  // bit count, little-endian
  uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  md5_transform(state, block);
  uint8_t d[16];
  // State words are stored lowest byte first: d[0] is the low byte of state[0], d[4] that of
  // state[1].
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) d[4 * i + k] = uint8_t(state[i] >> (8 * k));
  EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Hmac, Rfc2104AndRfc2202Vectors) {
  struct Case {
    std::string key, data;
    const char* want;
  };
  std::string key25;
  for (int i = 1; i <= 25; ++i) key25 += char(i);
  const Case cases[] = {
      // RFC 2104
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // RFC 2202 adds these
      {key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  // The table lists the key first, but the helper takes the data first.
  for (const auto& c : cases) EXPECT_EQ(hmac(c.data, c.key), c.want) << c.data;
}

TEST(Md5Hmac, KeyOfExactlyOneBlockIsUsedAsIs) {
  // 64 bytes is not "longer than the block": the key must not be hashed, so
  // the result differs from that of the key's digest used as the key.
  std::string key(64, 'k');
  uint8_t kd[16];
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, key.data(), key.size());
  md5_final(kd, &ctx);
  // The digest is passed with an explicit length of 16 because it may contain zero bytes.
  EXPECT_NE(hmac("data", key), hmac("data", std::string(reinterpret_cast<char*>(kd), 16)));
  // 65 bytes is: it equals the digest used as the key.
  std::string key65(65, 'k');
  // A context that went through final is cleared, not ready for use, so it needs init again.
  md5_init(&ctx);
  md5_update(&ctx, key65.data(), key65.size());
  md5_final(kd, &ctx);
  EXPECT_EQ(hmac("data", key65), hmac("data", std::string(reinterpret_cast<char*>(kd), 16)));
}
