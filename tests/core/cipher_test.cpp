#include "core/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Made once with OpenSSL's command-line tool:
//   printf 'The quick brown fox jumps over the lazy dog.' |
//   openssl enc -bf-cfb -provider legacy -provider default
//     -K 30313233343536373839616263646566 -iv 3a915e06b24d7ce8 -nosalt | xxd -i
// (one command line)
// (the key is the 16 characters "0123456789abcdef").
const uint8_t kBfCipherText[] = {
    0xee, 0xa5, 0xa3, 0x87, 0x4c, 0x02, 0x2e, 0xab, 0xeb, 0xfa, 0xe3, 0x79, 0x81, 0x84, 0x43,
    0x09, 0xf1, 0xf8, 0x34, 0x91, 0x51, 0x0b, 0x1f, 0xb4, 0x17, 0x00, 0xe7, 0xe6, 0xab, 0xeb,
    0x0a, 0x33, 0x96, 0x6c, 0xce, 0x51, 0x4c, 0xe7, 0xb6, 0x89, 0x07, 0x68, 0x38, 0x83};
const char kBfPlain[] = "The quick brown fox jumps over the lazy dog.";

TEST(CipherBlowfish, MatchesOpensslCommandLine) {
  CipherCtx c;
  cipher_init(&c, CIPHER_BLOWFISH, "0123456789abcdef");
  auto buf = bytes_of(kBfPlain);
  cipher_encrypt(&c, buf.data(), buf.size());
  cipher_free(&c);
  ASSERT_EQ(buf.size(), sizeof kBfCipherText);
  EXPECT_EQ(0, std::memcmp(buf.data(), kBfCipherText, buf.size()));
}

TEST(CipherBlowfish, PiecesOfAnySizeFormOneStream) {
  const size_t cuts[][3] = {{13, 0, 0}, {5, 8, 0}, {1, 1, 11}, {7, 3, 3}};
  std::vector<uint8_t> whole;
  for (auto& cut : cuts) {
    CipherCtx c;
    cipher_init(&c, CIPHER_BLOWFISH, "0123456789abcdef");
    auto buf = bytes_of(std::string(kBfPlain, 13));
    size_t at = 0;
    for (size_t n : cut) {
      cipher_encrypt(&c, buf.data() + at, n);
      at += n;
    }
    cipher_free(&c);
    if (whole.empty()) whole = buf;
    EXPECT_EQ(buf, whole);
  }
  EXPECT_EQ(0, std::memcmp(whole.data(), kBfCipherText, 13));

  // Decrypting in other pieces gives the text back.
  CipherCtx d;
  cipher_init(&d, CIPHER_BLOWFISH, "0123456789abcdef");
  cipher_decrypt(&d, whole.data(), 4);
  cipher_decrypt(&d, whole.data() + 4, 9);
  cipher_free(&d);
  EXPECT_EQ(std::string(whole.begin(), whole.end()), std::string(kBfPlain, 13));
}

TEST(CipherScrambler, OneByteKeyDoublesAfterEachByte) {
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, "\x03");
  uint8_t buf[4] = {0, 0, 0, 0};
  cipher_encrypt(&c, buf, 4);
  // The key byte: 3, 6, 12, 24 (position stays 0, k[0] * 0 adds nothing).
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[1], 6);
  EXPECT_EQ(buf[2], 12);
  EXPECT_EQ(buf[3], 24);
  cipher_free(&c);
}

TEST(CipherScrambler, KeyByteSummingToZeroBecomesOne) {
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, "\x80");
  uint8_t buf[3] = {0, 0, 0};
  cipher_encrypt(&c, buf, 3);
  EXPECT_EQ(buf[0], 0x80);  // 0x80 + 0x80 = 0 -> 1
  EXPECT_EQ(buf[1], 0x01);
  EXPECT_EQ(buf[2], 0x02);
  cipher_free(&c);
}

TEST(CipherScrambler, EmptyKeyActsAsZeroByte) {
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, "");
  uint8_t buf[2] = {0x41, 0x41};
  cipher_encrypt(&c, buf, 2);
  EXPECT_EQ(buf[0], 0x41);         // key byte 0: unchanged, then it becomes 1
  EXPECT_EQ(buf[1], 0x41 ^ 0x01);  // then 1 + 1 = 2
  cipher_free(&c);
}

TEST(CipherScrambler, StepsByHand) {
  // Key "ab" (0x61 0x62), data zeros:
  // p0: b = (0x61*0) ^ k0 = 0x61; k0 = 0x61 + 0x62 = 0xc3
  // p1: b = (0xc3*1) ^ k1 = 0xc3 ^ 0x62 = 0xa1; k1 = 0x62 + 0xc3 = 0x25
  // p0: b = 0 ^ 0xc3 = 0xc3; k0 = 0xc3 + 0x25 = 0xe8
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, "ab");
  uint8_t buf[3] = {0, 0, 0};
  cipher_encrypt(&c, buf, 3);
  EXPECT_EQ(buf[0], 0x61);
  EXPECT_EQ(buf[1], 0xa1);
  EXPECT_EQ(buf[2], 0xc3);
  cipher_free(&c);
}

TEST(CipherScrambler, CallsRestartThePositionButKeepTheKey) {
  const char* key = "Setup data on disk came from build %u.%02u/%u!\n";
  std::vector<uint8_t> data(10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 1);

  CipherCtx one, two;
  cipher_init(&one, CIPHER_SCRAMBLER, key);
  cipher_init(&two, CIPHER_SCRAMBLER, key);
  auto a = data, b = data;
  cipher_encrypt(&one, a.data(), 10);
  cipher_encrypt(&two, b.data(), 5);
  cipher_encrypt(&two, b.data() + 5, 5);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 5), std::vector<uint8_t>(b.begin(), b.begin() + 5));
  EXPECT_NE(a, b);
  cipher_free(&one);
  cipher_free(&two);

  // The reader repeats the writer's calls and gets the data back.
  CipherCtx r;
  cipher_init(&r, CIPHER_SCRAMBLER, key);
  cipher_decrypt(&r, b.data(), 5);
  cipher_decrypt(&r, b.data() + 5, 5);
  cipher_free(&r);
  EXPECT_EQ(b, data);
}

TEST(CipherOther, UnknownKindLeavesDataAlone) {
  CipherCtx c;
  cipher_init(&c, 7, "key");
  uint8_t buf[3] = {1, 2, 3};
  cipher_encrypt(&c, buf, 3);
  cipher_decrypt(&c, buf, 3);
  cipher_free(&c);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 2);
  EXPECT_EQ(buf[2], 3);
}

}  // namespace
