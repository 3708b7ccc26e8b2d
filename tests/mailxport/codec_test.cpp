#include "mailxport/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cipher.h"
#include "core/crc32.h"
#include "core/log.h"
#include "core/md5.h"
#include "tests/support/scratch.h"

using kovtest::read_file;
using kovtest::write_file;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

Bytes all_byte_values() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[size_t(i)] = uint8_t(i);
  return b;
}

std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Large data compared without printing it all.
::testing::AssertionResult same(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  return ::testing::AssertionFailure()
         << "sizes " << want.size() << " and " << got.size() << ", first difference at " << i;
}

bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    saved_ = g_cfg;
    log_close();
    g_cfg.log_mask = 0x7F;
    g_cfg.log_crlf = false;
    g_cfg.log_echo = false;
    g_cfg.misc_flags = 0;
    g_cfg.log_max_kb = 0;
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir_.file("main.log").c_str());
  }
  void TearDown() override {
    log_close();
    g_cfg = saved_;
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string log_text() {
    log_close();
    return read_file(path("main.log"));
  }

  // What the e-mail transport writes: the file in blocks of the transport's
  // size, `remaining` counting down to the last block.
  std::string encode(const Bytes& data, const char* alphabet, uint32_t* lines = nullptr,
                     uint32_t block = CODEC_BLOCK_SIZE) {
    std::string p = path("enc.txt");
    MailSendCtx ctx{};
    ctx.temp = fio_open(p.c_str(), "c+b");
    EXPECT_NE(ctx.temp, nullptr);
    ctx.alphabet = alphabet;
    ctx.remaining = uint32_t(data.size());
    size_t pos = 0;
    do {
      uint32_t n = uint32_t(std::min<size_t>(block, data.size() - pos));
      EXPECT_EQ(0, codec_encode_block(data.data() + pos, n, &ctx));
      pos += n;
    } while (pos < data.size());
    EXPECT_EQ(0, fio_close(ctx.temp));
    if (lines != nullptr) *lines = ctx.lines;
    return read_file(p);
  }

  struct Decoded {
    int result;
    std::string data;
    uint32_t crc;
    uint32_t size;  // what the decoder counted
    uint8_t md5[16];
    std::string line;  // the line buffer afterwards
    std::string rest;  // what the decoder left of the input
  };
  // Decodes `text` as the lines that follow the intro line `intro`.
  Decoded decode(const std::string& text, uint8_t encoding, const char* intro = "begin 644 f",
                 const char* custom = nullptr, CipherCtx* cipher = nullptr, NodeRecord* node = nullptr) {
    write_file(path("in.txt"), text);
    FileHandle* in = fio_open(path("in.txt").c_str(), "rb");
    FileHandle* out = fio_open(path("out.bin").c_str(), "cwb");
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    char line_buf[CODEC_LINE_BUF];
    std::snprintf(line_buf, sizeof line_buf, "%s", intro);
    ReceivedFile rf{};
    rf.node = node;
    Decoded d{};
    d.result = codec_decode_part(line_buf, in, out, encoding, &rf, cipher, custom);
    d.line = line_buf;
    char chunk[4096];
    for (size_t n; (n = fio_read(chunk, 1, sizeof chunk, in)) > 0;) d.rest.append(chunk, n);
    fio_close(in);
    EXPECT_EQ(0, fio_close(out));
    d.data = read_file(path("out.bin"));
    d.crc = rf.crc;
    d.size = rf.size;
    md5_final(d.md5, &rf.md5);
    return d;
  }

  ScratchDir dir_{"kovcodec"};
  GeneralConfig saved_;
};

// ---- golden encodings ------------------------------------------------------

struct Golden {
  int enc;
  Bytes data;
  const char* text;
};

std::string zeros_line(char length_char, char zero, int n) {
  return std::string(1, length_char) + std::string(size_t(n), zero) + "\n";
}

TEST_F(CodecTest, EncodeGoldenSmallInputs) {
  const Bytes a = {'A'}, ab = {'A', 'B'}, abc = {'A', 'B', 'C'};
  const Bytes z45(45, 0), z46(46, 0);
  const std::string b64_45 = std::string(60, 'A') + "\n";
  const std::string uue_45 = zeros_line('M', '`', 60);
  const std::string xxe_45 = zeros_line('h', '+', 60);
  struct Case {
    int enc;
    Bytes data;
    std::string text;
  } cases[] = {
      {MENC_BASE64, {}, ""},
      {MENC_BASE64, a, "QQ==\n"},
      {MENC_BASE64, ab, "QUI=\n"},
      {MENC_BASE64, abc, "QUJD\n"},
      {MENC_BASE64, z45, b64_45},
      {MENC_BASE64, z46, b64_45 + "AA==\n"},
      {MENC_UUE, {}, ""},
      {MENC_UUE, a, "!00\n"},
      {MENC_UUE, ab, "\"04(\n"},
      {MENC_UUE, abc, "#04)#\n"},
      {MENC_UUE, z45, uue_45},
      {MENC_UUE, z46, uue_45 + "!``\n"},
      {MENC_XXE, {}, ""},
      {MENC_XXE, a, "-EE\n"},
      {MENC_XXE, ab, "0EI6\n"},
      {MENC_XXE, abc, "1EI71\n"},
      {MENC_XXE, z45, xxe_45},
      {MENC_XXE, z46, xxe_45 + "-++\n"},
      {MENC_B86, {}, ":0++\n"},
      {MENC_B86, a, "C?7G:2++\n"},
      {MENC_B86, {0, 0, 1}, "BAAA:0++\n"},
      {MENC_B86, {0xFF, 0xFF, 0xFF}, "^jga:0++\n"},
      {MENC_B86, Bytes(52, 0), std::string(68, 'A') + "\nAAAA:2++\n"},
      {MENC_B86, Bytes(51, 0), std::string(68, 'A') + "\n:0++\n"},
      {MENC_B85, {}, ":0\n"},
      {MENC_B85, a, "T1111:3\n"},
      {MENC_B85, {1, 0, 0, 0}, "21111:0\n"},
      {MENC_B85, {0xFF, 0xFF, 0xFF, 0xFF}, "1#Id/:0\n"},
      {MENC_B85, Bytes(58, 0), std::string(70, '1') + "\n11111:2\n"},
      {MENC_B85, Bytes(60, 0), std::string(75, '1') + "\n:0\n"},
      {MENC_B85, Bytes(57, 0), std::string(70, '1') + "\n11111:3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("encoding " + std::to_string(c.enc) + ", " + std::to_string(c.data.size()) + " bytes");
    EXPECT_EQ(c.text, encode(c.data, g_codec_tables[c.enc]));
  }
}

TEST_F(CodecTest, EncodeCountsLines) {
  uint32_t lines = 0;
  encode(Bytes(46, 0), g_codec_uue_table, &lines);
  EXPECT_EQ(2u, lines);
  // base-86: the unended short line and the trailer are one line.
  encode(Bytes(52, 0), g_codec_b86_table, &lines);
  EXPECT_EQ(2u, lines);
  encode(Bytes(58, 0), g_codec_b85_table, &lines);
  EXPECT_EQ(2u, lines);
  encode(Bytes(CODEC_BLOCK_SIZE * 2, 0), g_codec_b64_table, &lines);
  EXPECT_EQ(408u, lines);
}

TEST_F(CodecTest, EncodePlainTextCountsLineEnds) {
  const std::string text = "one\r\ntwo\nthree\rfour\n\rfive\n\nsix";
  Bytes b(text.begin(), text.end());
  uint32_t lines = 0;
  EXPECT_EQ(text, encode(b, nullptr, &lines));
  EXPECT_EQ(6u, lines);
}

TEST_F(CodecTest, EncodeDigitCodecsNoTrailerBeforeLastBlock) {
  // Only the block that brings `remaining` to 0 writes the trailer.
  Bytes data(CODEC_BLOCK_SIZE + 3, 0);
  std::string b86 = encode(data, g_codec_b86_table);
  EXPECT_EQ(1u, std::count(b86.begin(), b86.end(), ':'));
  EXPECT_EQ("AAAA:0++\n", b86.substr(b86.size() - 9));
  std::string b85 = encode(data, g_codec_b85_table);
  EXPECT_EQ(1u, std::count(b85.begin(), b85.end(), ':'));
  EXPECT_EQ("11111:1\n", b85.substr(b85.size() - 8));
}

TEST_F(CodecTest, EncodeWriteErrorIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Bytes data(100, 'x');
  for (const char* t : {g_codec_b64_table, g_codec_b85_table, static_cast<const char*>(nullptr)}) {
    MailSendCtx ctx{};
    ctx.temp = fio_open("/dev/full", "w");
    ASSERT_NE(ctx.temp, nullptr);
    ctx.alphabet = t;
    ctx.remaining = 100;
    EXPECT_EQ(1, codec_encode_block(data.data(), 100, &ctx));
    fio_close(ctx.temp);
  }
  EXPECT_NE(std::string::npos, log_text().find(msg(41)));
}

// ---- round trips -------------------------------------------------------

// The lines the transport writes behind the encoded data.
std::string trailer(int enc) {
  switch (enc) {
    case MENC_BASE64:
      return "\n--=_1.2.3_=--\n\n";
    case MENC_UUE:
      return "`\nend\n\n";
    case MENC_XXE:
      return "+\nend\n\n";
    default:
      return "";
  }
}

TEST_F(CodecTest, RoundTripEverySizeAndEncoding) {
  const size_t sizes[] = {0,  1,  2,  3,  4,  5,   44,  45,   46,   50,   51,   52,    55,   56,
                          57, 58, 59, 60, 61, 119, 120, 1000, 9179, 9180, 9181, 18417, 30000};
  util_crc32_init(0xEDB88320u);
  for (int enc = 0; enc < 5; ++enc) {
    for (size_t n : sizes) {
      SCOPED_TRACE("encoding " + std::to_string(enc) + ", " + std::to_string(n) + " bytes");
      Bytes data = random_bytes(n, uint32_t(n * 7 + enc));
      std::string text = encode(data, g_codec_tables[enc]) + trailer(enc);
      Decoded d = decode(text, uint8_t(enc));
      ASSERT_EQ(1, d.result);
      ASSERT_TRUE(same(as_string(data), d.data));
      EXPECT_EQ(util_crc32_update(data.data(), data.size(), 0xFFFFFFFFu), d.crc);
      Md5Ctx m;
      md5_init(&m);
      md5_update(&m, data.data(), data.size());
      uint8_t want[16];
      md5_final(want, &m);
      EXPECT_EQ(0, std::memcmp(want, d.md5, 16));
    }
  }
}

TEST_F(CodecTest, RoundTripAllByteValuesLargeBlocks) {
  Bytes data;
  for (int r = 0; r < 300; ++r) {
    Bytes a = all_byte_values();
    data.insert(data.end(), a.begin(), a.end());
  }
  for (int enc = 0; enc < 5; ++enc) {
    SCOPED_TRACE("encoding " + std::to_string(enc));
    Decoded d = decode(encode(data, g_codec_tables[enc]) + trailer(enc), uint8_t(enc));
    ASSERT_EQ(1, d.result);
    EXPECT_TRUE(same(as_string(data), d.data));
    // The size is counted as the bytes are written (the decoder logs it
    // and the inbound statistics add it up).
    EXPECT_EQ(d.size, data.size());
  }
}

TEST_F(CodecTest, SessionPasswordSeedsTheDigest) {
  NodeSecrets secrets{};
  char pw[] = "sesame";
  secrets.session_password = pw;
  NodeRecord node{};
  node.secrets = &secrets;
  Bytes data = random_bytes(500, 1);
  Decoded d = decode(encode(data, g_codec_b64_table), MENC_BASE64, "x", nullptr, nullptr, &node);
  ASSERT_EQ(1, d.result);
  Md5Ctx m;
  md5_init(&m);
  md5_update(&m, pw, 6);
  md5_update(&m, data.data(), data.size());
  uint8_t want[16];
  md5_final(want, &m);
  EXPECT_EQ(0, std::memcmp(want, d.md5, 16));
}

TEST_F(CodecTest, CipherDecryptsWhatWasEncrypted) {
  Bytes plain = random_bytes(20000, 9);
  Bytes sealed = plain;
  CipherCtx enc{};
  cipher_init(&enc, CIPHER_BLOWFISH, "0123456789abcdef");
  cipher_encrypt(&enc, sealed.data(), sealed.size());
  cipher_free(&enc);
  for (int e : {MENC_UUE, MENC_B85}) {
    CipherCtx dec{};
    cipher_init(&dec, CIPHER_BLOWFISH, "0123456789abcdef");
    Decoded d =
        decode(encode(sealed, g_codec_tables[e]) + trailer(e), uint8_t(e), "begin 644 f", nullptr, &dec);
    cipher_free(&dec);
    ASSERT_EQ(1, d.result);
    EXPECT_TRUE(same(as_string(plain), d.data));
    // The digests cover what was written: the deciphered data.
    EXPECT_EQ(util_crc32_update(plain.data(), plain.size(), 0xFFFFFFFFu), d.crc);
  }
}

// ---- decoder: how parts end ----------------------------------------------

TEST_F(CodecTest, Base64EndsAtEndOfInputOrPadding) {
  Decoded d = decode("QUJD\nREVG", MENC_BASE64);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABCDEF", d.data);
  // The closing boundary's '-' ends the data; what follows is not read as data.
  d = decode("QUJD\n--=_1_=--\nQUJD\n", MENC_BASE64);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABC", d.data);
  d = decode("QQ==QUJD\n", MENC_BASE64);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("A", d.data);
  // Characters outside the table (blanks, CR) are passed over.
  d = decode("QU JD\r\nRE\tVG\n", MENC_BASE64);
  EXPECT_EQ("ABCDEF", d.data);
}

// The data end at the line that holds the first '=' or '-' (a boundary):
// that line (as the line reader gives it, at most 1023 characters, without
// its line end) is left in the line buffer and the input right behind it,
// wherever the line lies and however it ends.
TEST_F(CodecTest, Base64LeavesItsEndLineAsTheLineReaderDoes) {
  std::string big(100000, 'A');  // more than one read of the decoder
  std::string long_end = "--" + std::string(1500, 'b');
  struct Case {
    std::string text, line, rest;
  } cases[] = {
      {"QUJD\n--b--", "--b--", ""},            // the end line at the end, no line end (POP3)
      {"QUJD\r\n--b--\r\nnext\r\n", "--b--", "next\r\n"},
      {"QUJD\r--b--\rnext", "--b--", "next"},  // lone CRs end lines too
      {"QUJD\n--b\r", "--b", ""},
      {"QUJD\nREVG==tail\nnext\n", "REVG==tail", "next\n"},
      {big + "\n--b--", "--b--", ""},
      {big + "\n--b--\nnext", "--b--", "next"},
      {"QUJD\n" + long_end + "\nnext\n", long_end.substr(0, 1023), long_end.substr(1023) + "\nnext\n"},
      {big + long_end, (big + long_end).substr(100000 / 1023 * 1023, 1023),
       (big + long_end).substr(100000 / 1023 * 1023 + 1023)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 60 ? c.text.substr(c.text.size() - 40) : c.text);
    Decoded d = decode(c.text, MENC_BASE64);
    EXPECT_EQ(1, d.result);
    EXPECT_EQ(d.line, c.line);
    EXPECT_EQ(d.rest, c.rest);
  }
}

TEST_F(CodecTest, LineEncodingWithoutEndLineFails) {
  Decoded d = decode("#04)#\n", MENC_UUE);
  EXPECT_EQ(0, d.result);
  EXPECT_EQ("ABC", d.data);  // what was decoded is still written
  EXPECT_NE(std::string::npos, log_text().find(msg(38)));
  EXPECT_EQ(0, decode("1EI71\n", MENC_XXE).result);
}

TEST_F(CodecTest, AllfixEndLineOnlyInAllfixParts) {
  const std::string text = "#04)#\nALLFIX_FILE_PART_END\n#04)#\nend\n";
  Decoded d = decode(text, MENC_UUE, "ALLFIX_FILE_PART_BEGIN: 1/1");
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABC", d.data);
  d = decode("#04)#\nALLFIX_MSG_PART_END\n", MENC_UUE, "ALLFIX_MSG_ID: 1");
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABC", d.data);
  // Elsewhere it is an ordinary line: 'A' stands for 33 bytes of garbage,
  // and the data runs on to "end".
  d = decode(text, MENC_UUE, "begin 644 f");
  EXPECT_EQ(1, d.result);
  EXPECT_GT(d.data.size(), 6u);
  EXPECT_EQ("ABC", d.data.substr(0, 3));
  EXPECT_EQ("ABC", d.data.substr(d.data.size() - 3));
}

TEST_F(CodecTest, UueBlankLineEndsWhenAsked) {
  Decoded d = decode("#04)#\n\n#04)#\nend\n", MENC_UUE | MENC_UUE_BLANK_ENDS);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABC", d.data);
  d = decode("#04)#\n \nend\n", MENC_UUE | MENC_UUE_BLANK_ENDS);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABC", d.data);
  // Without the bit both are skipped (a blank length character is 0).
  d = decode("#04)#\n\n \n#04)#\nend\n", MENC_UUE);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABCABC", d.data);
}

TEST_F(CodecTest, UueBlankAndGraveAreBothZero) {
  // Old encoders wrote blanks where newer ones write grave accents.
  Decoded d = decode("#   $\nend\n", MENC_UUE);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ(std::string("\0\0\x04", 3), d.data);
  d = decode("#```$\nend\n", MENC_UUE);
  EXPECT_EQ(std::string("\0\0\x04", 3), d.data);
}

TEST_F(CodecTest, TableChosenByFirstLine) {
  Bytes data = random_bytes(200, 5);
  for (int e : {MENC_UUE, MENC_XXE}) {
    Decoded d = decode(encode(data, g_codec_tables[e]) + trailer(e), MENC_DETECT);
    EXPECT_EQ(1, d.result);
    EXPECT_TRUE(same(as_string(data), d.data));
  }
  EXPECT_EQ(std::string::npos, log_text().find(msg(40)));
  // A custom table (the "table" lines of some encoders) is tried after XXE.
  const char* custom = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkjihgfedcba9876543210+-";
  std::string text = encode(data, custom) + "Z\nend\n";
  Decoded d = decode(text, MENC_DETECT, "begin 644 f", custom);
  EXPECT_EQ(1, d.result);
  EXPECT_TRUE(same(as_string(data), d.data));
  d = decode(text, MENC_XXE, "begin 644 f", custom);
  EXPECT_TRUE(same(as_string(data), d.data));
}

TEST_F(CodecTest, UnknownFirstLineLogsAndDecodesAsUue) {
  // '#' announces 3 bytes, but the line is 12 characters long: neither the
  // XXE nor the UUE length character of that length is '#'.
  Decoded d = decode("#04)#AAAAAAA\nend\n", MENC_DETECT);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ("ABC", d.data);
  EXPECT_NE(std::string::npos, log_text().find(msg(40)));
}

TEST_F(CodecTest, ShortWriteFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  write_file(path("in.txt"), "QUJD\n");
  FileHandle* in = fio_open(path("in.txt").c_str(), "rb");
  FileHandle* out = fio_open("/dev/full", "w");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  char line_buf[CODEC_LINE_BUF] = "x";
  ReceivedFile rf{};
  EXPECT_EQ(0, codec_decode_part(line_buf, in, out, MENC_BASE64, &rf, nullptr, nullptr));
  fio_close(in);
  fio_close(out);
  EXPECT_NE(std::string::npos, log_text().find(msg(119)));
}

TEST_F(CodecTest, NullOutputOnlyReads) {
  write_file(path("in.txt"), "#04)#\nend\nnext\n");
  FileHandle* in = fio_open(path("in.txt").c_str(), "rb");
  char line_buf[CODEC_LINE_BUF] = "begin 644 f";
  ReceivedFile rf{};
  EXPECT_EQ(1, codec_decode_part(line_buf, in, nullptr, MENC_UUE, &rf, nullptr, nullptr));
  ASSERT_NE(nullptr, fio_gets_trim(line_buf, in));
  EXPECT_STREQ("next", line_buf);
  fio_close(in);
}

// ---- decoder: the digit codecs on bad input ---------------------------------

TEST_F(CodecTest, DigitCodecsOnGoodAndBadInput) {
  using std::string;
  struct Case {
    int enc;
    const char* text;
    int result;
    string data;  // what was written
    uint32_t message;
  } cases[] = {
      {MENC_B86, "^jga:0++\n", 1, "\xFF\xFF\xFF", 0},
      {MENC_B86, "_jga:0++\n", 0, "", 38},  // 2^24: too large for 3 bytes
      {MENC_B86, ";;;;:0++\n", 0, "", 38},  // the largest digits
      {MENC_B86, "BAAA\nBA", 0, "", 38},    // end of input before the trailer
      {MENC_B86, "BAAA\nTrans-File-Part-End\n", 0, "", 38},
      {MENC_B86, "BAAA:9++\n", 0, "", 38},  // padding out of range
      {MENC_B86, "BAAA:\n", 0, "", 38},
      {MENC_B86, "BA:0++\n", 0, "", 38},                  // trailer inside a group
      {MENC_B86, "BA\nAA:1++\n", 1, string(2, '\0'), 0},  // a group may go on on the next line
      {MENC_B86, "BAAABAAA:0++\n", 1, string("\0\0\x01\0\0\x01", 6), 0},
      {MENC_B86, ":3++\n", 1, "", 0},  // an empty file
      {MENC_B85, "1#Id/:0\n", 1, "\xFF\xFF\xFF\xFF", 0},
      {MENC_B85, "2#Id/:0\n", 0, "", 39},  // 2^32 must not wrap to 0
      {MENC_B85, "?????:0\n", 0, "", 39},
      {MENC_B85, "21111\n2111", 0, string("\x01\0\0\0", 4), 39},  // group cut short by the line end
      {MENC_B85, "21111\n", 0, string("\x01\0\0\0", 4), 39},      // end of input
      {MENC_B85, "21-11:0\n", 0, "", 39},                         // outside the alphabet
      {MENC_B85, "21111:4\n", 0, "", 39},                         // more padding than a group
      {MENC_B85, "21111\n:1\n", 0, string("\x01\0\0\0", 4), 39},  // more than the line holds
      {MENC_B85, "21111:1\n", 1, string("\x01\0\0", 3), 0},
      {MENC_B85, "\n21111\n:0\n", 1, string("\x01\0\0\0", 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Decoded d = decode(c.text, uint8_t(c.enc), "Kov encoding: f");
    EXPECT_EQ(c.result, d.result);
    EXPECT_EQ(c.data, d.data);
    if (c.message != 0) {
      EXPECT_NE(std::string::npos, log_text().find(msg(c.message)));
    }
  }
}

TEST_F(CodecTest, HostileLinesNeverOverrun) {
  // Long lines (cut at the line buffer), NUL bytes, every byte value.
  std::string text(5000, 'M');
  text += "\n";
  text += std::string("\0\0\0MMMM\n", 9);
  Bytes all = all_byte_values();
  for (int r = 0; r < 40; ++r) text += as_string(all);
  for (int enc : {0, 1, 2, 3, 4, 0xFF, 0x81}) {
    SCOPED_TRACE(enc);
    Decoded d = decode(text, uint8_t(enc));
    EXPECT_LE(d.data.size(), text.size());
  }
  // A long run of full lines: the buffer is handed on every 8190 bytes.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += std::string(1, 'M') + std::string(60, 'A') + "\n";
  many += "end\n";
  Decoded d = decode(many, MENC_UUE);
  EXPECT_EQ(1, d.result);
  EXPECT_EQ(2000u * 45u, d.data.size());
}

// ---- the two base64 helpers ---------------------------------------------

TEST(CodecB64, EncodeGolden) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},        {"A", "QQ=="},        {"AB", "QUI="},
               {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}, {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw=="}};
  for (const auto& c : cases) {
    char out[64];
    EXPECT_EQ(long(c.out.size()), codec_b64_encode(c.in.data(), c.in.size(), out, sizeof out));
    EXPECT_EQ(c.out, out);
  }
}

TEST(CodecB64, EncodeRespectsBound) {
  char out[5] = "zzzz";
  EXPECT_EQ(-1, codec_b64_encode("ABC", 3, out, 4));  // 4 characters + NUL need 5
  EXPECT_STREQ("", out);
  EXPECT_EQ(4, codec_b64_encode("ABC", 3, out, 5));
  EXPECT_STREQ("QUJD", out);
}

TEST(CodecB64, DecodeGolden) {
  struct Case {
    const char* in;
    std::string out;
    size_t consumed;
  } cases[] = {
      {"QUJD", "ABC", 4},
      {"QQ==", "A", 4},
      {"QQ==rest", "A", 8},  // the rest of the encoded word goes with the padding
      {"QQ== next", "A", 4},
      {"QUJD?=tail", "ABC", 4},  // an RFC 2047 word ends at '?'
      {"QUI-x", "AB", 5},
      {"", "", 0},
      {"AHVzZXIAcGFzcw==", std::string("\0user\0pass", 10), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    std::memset(buf, 'z', sizeof buf);
    const char* in = c.in;
    char* out = buf;
    EXPECT_EQ(1, codec_b64_decode(&in, &out, buf + sizeof buf));
    EXPECT_EQ(c.consumed, size_t(in - c.in));
    EXPECT_EQ(c.out, std::string(buf, size_t(out - buf)));
    EXPECT_EQ('\0', *out);
  }
}

TEST(CodecB64, DecodeRespectsBound) {
  // Room for 2 bytes and the NUL.
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  const char* text = "QUJDREVG";
  const char* in = text;
  char* out = buf;
  EXPECT_EQ(0, codec_b64_decode(&in, &out, buf + 3));
  EXPECT_EQ(std::string("AB"), std::string(buf, size_t(out - buf)));
  EXPECT_EQ('\0', buf[2]);
  EXPECT_EQ('z', buf[3]);
  // No room at all: nothing is written.
  in = text;
  out = buf;
  EXPECT_EQ(0, codec_b64_decode(&in, &out, buf));
  EXPECT_EQ(buf, out);
}

TEST(CodecB64, RoundTripRandom) {
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    Bytes data = random_bytes(size_t(rng() % 200), uint32_t(i));
    std::string enc(codec_b64_encoded_len(data.size()) + 1, '\0');
    ASSERT_EQ(long(enc.size() - 1), codec_b64_encode(data.data(), data.size(), enc.data(), enc.size()));
    std::vector<char> dec(data.size() + 1);
    const char* in = enc.c_str();
    char* out = dec.data();
    ASSERT_EQ(1, codec_b64_decode(&in, &out, dec.data() + dec.size()));
    EXPECT_TRUE(same(as_string(data), std::string(dec.data(), size_t(out - dec.data()))));
  }
}

// ---- cross-checks with the common command-line decoders -------------------

class CodecTools : public CodecTest {
 protected:
  int run(const std::string& cmd) {
    std::string full = "cd '" + dir_.path + "' && { timeout 30 " + cmd + "; } >/dev/null 2>&1";
    return std::system(full.c_str());
  }
  Bytes sample() {
    Bytes d = all_byte_values();
    Bytes r = random_bytes(5000, 77);
    d.insert(d.end(), r.begin(), r.end());
    return d;
  }
};

TEST_F(CodecTools, CoreutilsBase64DecodesOurs) {
  if (!have_tool("base64")) GTEST_SKIP() << "base64 (coreutils) not installed";
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(45), size_t(46), size_t(5256)}) {
    Bytes data = sample();
    data.resize(n);
    write_file(path("ours.b64"), encode(data, g_codec_b64_table));
    ASSERT_EQ(0, run("base64 -d ours.b64 > plain.bin"));
    EXPECT_TRUE(same(as_string(data), read_file(path("plain.bin"))));
  }
}

TEST_F(CodecTools, WeDecodeCoreutilsBase64) {
  if (!have_tool("base64")) GTEST_SKIP() << "base64 (coreutils) not installed";
  Bytes data = sample();
  write_file(path("plain.bin"), as_string(data));
  for (const char* width : {"60", "76", "0"}) {
    ASSERT_EQ(0, run(std::string("base64 -w ") + width + " plain.bin > theirs.b64"));
    Decoded d = decode(read_file(path("theirs.b64")), MENC_BASE64);
    EXPECT_EQ(1, d.result);
    EXPECT_TRUE(same(as_string(data), d.data));
  }
}

TEST_F(CodecTools, UudecodeDecodesOurs) {
  if (!have_tool("uudecode")) GTEST_SKIP() << "uudecode (sharutils) not installed";
  for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(45), size_t(46), size_t(5256)}) {
    Bytes data = sample();
    data.resize(n);
    write_file(path("ours.uue"),
               "begin 644 plain.bin\n" + encode(data, g_codec_uue_table) + trailer(MENC_UUE));
    std::remove(path("plain.bin").c_str());
    ASSERT_EQ(0, run("uudecode -o plain.bin ours.uue"));
    EXPECT_TRUE(same(as_string(data), read_file(path("plain.bin"))));
  }
}

TEST_F(CodecTools, WeDecodeUuencode) {
  if (!have_tool("uuencode")) GTEST_SKIP() << "uuencode (sharutils) not installed";
  Bytes data = sample();
  write_file(path("plain.bin"), as_string(data));
  ASSERT_EQ(0, run("uuencode plain.bin name > theirs.uue"));
  std::string text = read_file(path("theirs.uue"));
  size_t body = text.find('\n');
  ASSERT_NE(std::string::npos, body);
  Decoded d = decode(text.substr(body + 1), MENC_DETECT, text.substr(0, body).c_str());
  EXPECT_EQ(1, d.result);
  EXPECT_TRUE(same(as_string(data), d.data));
}

// uudeview recognises XXE only from about ten lines on, and it drops a last
// line that ends in a group of two bytes (it reads the three characters as
// a bad line); the sizes here avoid both.
TEST_F(CodecTools, UudeviewDecodesOurXxe) {
  if (!have_tool("uudeview")) GTEST_SKIP() << "uudeview not installed";
  for (size_t n : {size_t(450), size_t(1350), size_t(5256), size_t(5257)}) {
    Bytes data = sample();
    data.resize(n);
    write_file(path("ours.xxe"),
               "begin 644 plain.bin\n" + encode(data, g_codec_xxe_table) + trailer(MENC_XXE));
    std::string outdir = path("uv");
    std::filesystem::remove_all(outdir);
    std::filesystem::create_directory(outdir);
    ASSERT_EQ(0, run("uudeview -i -q -p uv ours.xxe"));
    EXPECT_TRUE(same(as_string(data), read_file(outdir + "/plain.bin")));
  }
}

TEST_F(CodecTools, WeDecodeUuenviewXxe) {
  if (!have_tool("uuenview")) GTEST_SKIP() << "uuenview (uudeview) not installed";
  for (size_t n : {size_t(1), size_t(2), size_t(46), size_t(5258)}) {
    Bytes data = sample();
    data.resize(n);
    write_file(path("plain.bin"), as_string(data));
    ASSERT_EQ(0, run("uuenview -x plain.bin > theirs.xxe"));
    std::string text = read_file(path("theirs.xxe"));
    size_t body = text.find("begin ");
    ASSERT_NE(std::string::npos, body);
    body = text.find('\n', body);
    // uuenview pads a short group to four characters, so only a full
    // first line announces its table by its length.
    for (uint8_t enc : {uint8_t(MENC_XXE), MENC_DETECT}) {
      if (enc == MENC_DETECT && n < CODEC_LINE_BYTES) continue;
      Decoded d = decode(text.substr(body + 1), enc);
      EXPECT_EQ(1, d.result);
      EXPECT_TRUE(same(as_string(data), d.data));
    }
  }
}

}  // namespace
