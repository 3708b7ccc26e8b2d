/*
 * Exercises the kov.dat language format from both ends: hand-computed files go into the decoder,
 * and the encoder's output is compared with the same hand-computed streams, so the two sides
 * cannot merely agree with each other. Further tests cover damaged input, the bare dictionary
 * decoder, lookup through the configuration directory, checked formatting, and the text source
 * with its compiler. The helpers build files in a scratch directory, and most reads go through
 * read_section, which copies the texts and frees the library's buffers. Loading depends on
 * process-wide globals, so those tests change them in the child of an exit test or put the old
 * values back.
 */
#include "core/lang.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/cfg_general.h"
#include "core/fio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A private directory for one test, removed with everything in it when the object leaves scope.
// That also covers a failed ASSERT, which returns early from the test body.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/langtest.XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) std::abort();  // never fall back to a shared place
    path_ = d;
  }
  // Leaving a child process through exit does not unwind the stack, so an exit test's child does
  // not run this and the parent still owns the directory.
  ~ScratchDir() {
    // With an error_code a failed removal is reported there instead of being thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Mode "wb" empties an existing file, so tests can write one case after another to the same path.
bool write_file(const std::string& path, const void* data, size_t len) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, len, f) == len;
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result counts too, because buffered data may fail only when it is flushed here.
  return std::fclose(f) == 0 && ok;
}
bool write_file(const std::string& path, const Bytes& b) { return write_file(path, b.data(), b.size()); }
// The length comes from size(), so texts with embedded NUL bytes are written whole.
bool write_file(const std::string& path, const std::string& s) { return write_file(path, s.data(), s.size()); }

// MSB-first code packing written independently of the library's encoder.
struct BitWriter {
  Bytes out;
  // Holds the bits not yet written, right-aligned. nbits is their number and stays below 8 between
  // calls, because a full byte moves to out at once.
  uint32_t acc = 0;
  int nbits = 0;
  void put(uint32_t code, int width) {
    // Goes from the highest bit of the code to the lowest, so a code may straddle bytes. Code 1 in
    // 2 bits followed by code 2 in 3 bits gives 01 010, the top five bits of 0x50.
    for (int i = width - 1; i >= 0; i--) {
      acc = (acc << 1) | ((code >> i) & 1);
      if (++nbits == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        nbits = 0;
      }
    }
  }
  // Pads the last partial byte with zero bits on the right. The 18 bits of the "ab" stream leave
  // two bits over, which are shifted up by 6. The bytes in out are kept, so one writer serves one
  // stream.
  Bytes finish() {
    if (nbits > 0) out.push_back(uint8_t(acc << (8 - nbits)));
    acc = 0;
    nbits = 0;
    return out;
  }
};

void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// A kov.dat written byte by byte from the format table. Every section but
// 11 points at one shared empty record (L 0, D 0) at offset 80; section 11
// follows at offset 88 with the given L, D and code stream.
Bytes hand_file(const std::vector<int>& alphabet, uint32_t len, uint32_t dsize, const Bytes& stream) {
  // 32 bytes of alphabet bitmap, 12 offsets of 4 bytes and the shared 8-byte empty record make 88.
  // Zero filling already gives that record its L and D.
  Bytes b(88, 0);
  // Byte value j is bit j % 8 of byte j / 8, counted from the top. 'a' (97) sets 0x40 in byte 12
  // and 'b' (98) sets 0x20, together 0x60.
  for (int j : alphabet) b[j / 8] |= uint8_t(0x80 >> (j % 8));
  // The offset table is little-endian and starts right behind the bitmap, so the entry for section
  // 11 lies at 32 + 44 = 76.
  for (int s = 0; s < 12; s++) put_le32(b, 32 + 4 * s, s == 11 ? 88 : 80);
  // 80..87: L = 0 (big-endian), D = 0
  b.push_back(uint8_t(len >> 24));
  b.push_back(uint8_t(len >> 16));
  b.push_back(uint8_t(len >> 8));
  b.push_back(uint8_t(len));
  // D is little-endian although L before it is big-endian: a value of 7 is stored as 00 00 00 07
  // for L but as 07 00 00 00 for D.
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(dsize >> (8 * i)));
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// Section 11 holds the texts "ab" and "aaa": decoded "ab\0aaa\0", L = 7.
// Alphabet {0x00, 'a', 'b'}: n = 3, indices NUL 0, a 1, b 2; first width 2.
//
//   code  width  bits  output  entry added        count after  width after
//   1     2      01    a       -                  3            3 (3+1 >= 4)
//   2     3      010   b       3 = a+b            4            3
//   0     3      000   \0      4 = b+\0           5            3
//   1     3      001   a       5 = \0+a           6            3
//   6     3      110   aa      6 = a+a (code ==   7            4 (7+1 >= 8)
//                              count: previous string plus its first byte)
//   0     4      0000  \0      7 = aa+\0          8            (end)
//
// Bits 01 010 000 001 110 0000 = 01010000 00111000 00(000000):
// 0x50 0x38 0x00. The decoder ends with 8 entries, so D = 7 is the least.
const std::vector<int> kAbAlphabet = {0x00, 'a', 'b'};
const Bytes kAbStream = {0x50, 0x38, 0x00};
// The explicit length keeps the embedded NULs and leaves out the one the compiler appends to the
// literal.
const std::string kAbBlob("ab\0aaa\0", 7);

// 256 symbols: codes start 9 bits wide. The blob is every byte 0..255 and
// then 0x00 0x01: codes 0..255 in 9 bits, then code 256 (entry "\0\1",
// added by the second code). After the 256th code the dictionary holds
// 256 + 255 = 511 entries and 511 + 1 >= 512, so code 256 takes 10 bits.
Bytes wide_stream() {
  BitWriter w;
  for (uint32_t c = 0; c < 256; c++) w.put(c, 9);
  w.put(256, 10);
  // 256 * 9 + 10 = 2314 bits, so finish adds six zero bits and the stream is 290 bytes long.
  return w.finish();
}
std::string wide_blob() {
  std::string s;
  for (int c = 0; c < 256; c++) s.push_back(char(c));
  s.push_back('\0');
  s.push_back('\1');
  return s;
}
std::vector<int> all_bytes() {
  std::vector<int> v;
  for (int c = 0; c < 256; c++) v.push_back(c);
  return v;
}

struct Section {
  int result = LANG_OK;
  std::vector<std::string> texts;
  std::string blob;
};

// Reads one section and returns its texts as copies, so they stay valid after the library's
// buffers are freed. On failure it also checks that neither buffer was handed out;
// lang_free_section is then called with two null pointers.
Section read_section(const std::string& path, int section) {
  Section out;
  char* blob = nullptr;
  char** table = nullptr;
  uint32_t n = 0;
  out.result = lang_read_section(path.c_str(), section, &blob, &table, &n);
  if (out.result == LANG_OK) {
    for (uint32_t i = 0; i < n; i++) out.texts.push_back(table[i]);
  } else {
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(table, nullptr);
  }
  lang_free_section(blob, table);
  return out;
}

// The code stream of section s inside a built file.
Bytes stream_of(const std::string& file, int s) {
  auto at = [&](size_t i) { return uint8_t(file[i]); };
  // The top byte is widened to uint32_t before the shift, because shifting a promoted int by 24
  // would reach the sign bit for values from 0x80 up.
  uint32_t off = at(32 + 4 * s) | at(33 + 4 * s) << 8 | at(34 + 4 * s) << 16 | uint32_t(at(35 + 4 * s)) << 24;
  size_t end = file.size();
  // No stream length is stored in the record, so the end is the nearest higher offset of another
  // section, or the end of the file. Sections at the same offset are passed over by the strict
  // comparison.
  for (int t = 0; t < 12; t++) {
    uint32_t o = at(32 + 4 * t) | at(33 + 4 * t) << 8 | at(34 + 4 * t) << 16 | uint32_t(at(35 + 4 * t)) << 24;
    if (o > off && o < end) end = o;
  }
  // The 8 bytes skipped are the L and D fields in front of the codes.
  return Bytes(file.begin() + off + 8, file.begin() + long(end));
}

// Builds a file in which just section 11 has content; the other blobs stay empty, so the alphabet
// comes from s11 alone.
std::string file_of(const std::string& s11) {
  std::string blobs[LANG_SECTIONS];
  blobs[11] = s11;
  return lang_build_file(blobs);
}

}  // namespace

// ---- decoding ----

TEST(LangFile, HandWrittenFileDecodes) {
  ScratchDir dir;
  std::string path = dir.file("kov.dat");
  ASSERT_TRUE(write_file(path, hand_file(kAbAlphabet, 7, 7, kAbStream)));
  Section s = read_section(path, 11);
  ASSERT_EQ(s.result, LANG_OK);
  EXPECT_EQ(s.texts, (std::vector<std::string>{"ab", "aaa"}));
  // These sections all point at the same record at offset 80. Sharing an offset is valid, and L =
  // 0 is a good section without texts, not an error.
  for (int sec = 0; sec < 11; sec++) {
    Section e = read_section(path, sec);
    EXPECT_EQ(e.result, LANG_OK) << sec;
    EXPECT_TRUE(e.texts.empty()) << sec;
  }
}

TEST(LangFile, EncoderWritesTheHandComputedStreams) {
  // The compiler and the decoder must not agree on a wrong format: the
  // encoder's streams equal the ones worked out by hand above.
  std::string ab = file_of(kAbBlob);
  EXPECT_EQ(stream_of(ab, 11), kAbStream);
  EXPECT_EQ(uint8_t(ab[0]), 0x80);   // NUL
  EXPECT_EQ(uint8_t(ab[12]), 0x60);  // 'a' 0x61, 'b' 0x62
  std::string wide = file_of(wide_blob());
  EXPECT_EQ(stream_of(wide, 11), wide_stream());
  // With all 256 byte values in use, every bit of the 32-byte alphabet bitmap is set.
  for (int i = 0; i < 32; i++) EXPECT_EQ(uint8_t(wide[i]), 0xFF);
}

// 257 codes add 256 entries, since the first adds none. With the 256 symbols that makes 512
// entries, the highest with index 511, so D = 511 just fits and 510 does not.
TEST(LangFile, WideAlphabetChangesTo10Bits) {
  ScratchDir dir;
  std::string path = dir.file("kov.dat");
  ASSERT_TRUE(write_file(path, hand_file(all_bytes(), 258, 511, wide_stream())));
  char* blob = nullptr;
  char** table = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(lang_read_section(path.c_str(), 11, &blob, &table, &n), LANG_OK);
  // Built with an explicit length because the blob starts with a NUL. The final \1 has no NUL
  // behind it and so gives no table entry.
  EXPECT_EQ(std::string(blob, 258), wide_blob());
  EXPECT_EQ(n, 2u);  // NUL at 0 and at 256
  lang_free_section(blob, table);
  // One entry short of what the decoder adds.
  ASSERT_TRUE(write_file(path, hand_file(all_bytes(), 258, 510, wide_stream())));
  EXPECT_EQ(read_section(path, 11).result, LANG_ERR_DICT_FULL);
}

TEST(LangFile, EncoderRoundTrips) {
  struct Case {
    const char* name;
    std::string blob;
    bool other = true;  // a second section widens the alphabet
  };
  std::string big;
  // The literal has 19 characters including its inner NUL. The i / 13 term keeps shifting the step
  // through it, so the data does not simply repeat every 19 bytes.
  for (int i = 0; i < 200000; i++) big.push_back(char("kovaline\0mailer %s\n"[(i * 7 + i / 13) % 19]));
  std::string runs(70000, 'a');
  // 31 is odd, so c * 31 + r runs through all 256 byte values once in each round, starting one
  // higher every time.
  std::string all;
  for (int r = 0; r < 40; r++)
    for (int c = 0; c < 256; c++) all.push_back(char((c * 31 + r) & 0xFF));
  std::vector<Case> cases = {
      {"one byte", std::string(1, '\0')},
      {"single symbol alphabet", runs, false},
      {"long run", runs},
      {"text", std::string("Hello\0World\0Hello World\0", 24)},
      {"all bytes", all},
      {"big", big},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    std::string blobs[LANG_SECTIONS];
    // The length picks the section, which spreads the cases over the table. Adding 5 modulo 12
    // never gives the same slot, so the second blob cannot replace the first.
    blobs[c.blob.size() % 12] = c.blob;
    if (c.other) blobs[(c.blob.size() + 5) % 12] = std::string("other\0", 6);
    std::string path = dir.file("kov.dat");
    ASSERT_TRUE(write_file(path, lang_build_file(blobs)));
    for (int s = 0; s < 12; s++) {
      char* blob = nullptr;
      char** table = nullptr;
      uint32_t n = 0;
      ASSERT_EQ(lang_read_section(path.c_str(), s, &blob, &table, &n), LANG_OK) << c.name << " " << s;
      EXPECT_EQ(std::string(blob, blobs[s].size()), blobs[s]) << c.name << " " << s;
      // The blob has a terminating NUL beyond its L bytes. This is checked for empty sections too,
      // so they must also return a readable buffer.
      EXPECT_EQ(blob[blobs[s].size()], '\0');
      lang_free_section(blob, table);
    }
  }
}

TEST(LangFile, LastTextWithoutNulHasNoEntry) {
  ScratchDir dir;
  std::string path = dir.file("kov.dat");
  // 13 bytes leave out the literal's own NUL, so "three" is unterminated and must not appear in
  // the table.
  ASSERT_TRUE(write_file(path, file_of(std::string("one\0two\0three", 13))));
  Section s = read_section(path, 11);
  ASSERT_EQ(s.result, LANG_OK);
  EXPECT_EQ(s.texts, (std::vector<std::string>{"one", "two"}));
}

TEST(LangFile, BuiltFileHoldsTheSourceTexts) {
  LangSource src;
  std::string err;
  ASSERT_TRUE(lang_parse_source(KOV_SOURCE_DIR "/lang/kov.txt", &src, &err)) << err;
  for (int s = 0; s < LANG_SECTIONS; s++) {
    Section got = read_section(KOV_TEST_DAT, s);
    ASSERT_EQ(got.result, LANG_OK) << s;
    // Compares whole vectors, so numbers the source skips have to come back as empty texts at the
    // same positions.
    EXPECT_EQ(got.texts, src.texts[s]) << "section " << s;
  }
}

TEST(LangFile, TextsTakeWhatTheCodePasses) {
  struct Case {
    int section;
    uint32_t number;
    const char* sig;
  };
  const Case cases[] = {{0, 0, ""}, {11, 382, "i"}, {11, 383, ""}, {11, 387, ""}};
  for (const Case& c : cases) {
    Section got = read_section(KOV_TEST_DAT, c.section);
    ASSERT_EQ(got.result, LANG_OK);
    // ASSERT, not EXPECT: the next line indexes the table and must not run when the number is past
    // its end.
    ASSERT_LT(c.number, got.texts.size()) << c.section << ":" << c.number;
    const std::string& t = got.texts[c.number];
    EXPECT_FALSE(t.empty()) << c.section << ":" << c.number;
    EXPECT_TRUE(lang_format_ok(t.c_str(), c.sig)) << c.section << ":" << c.number << " " << t;
  }
}

// ---- damaged files ----

TEST(LangFile, DamagedFilesAreReported) {
  struct Case {
    const char* name;
    Bytes file;
    int section;
    int want;
  };
  Bytes good = hand_file(kAbAlphabet, 7, 7, kAbStream);
  // 50 bytes end inside the offset table, which covers bytes 32 to 79.
  Bytes cut_header(good.begin(), good.begin() + 50);
  Bytes bad_offset = good;
  put_le32(bad_offset, 32 + 4 * 11, 0xFFFFFF00u);
  // Offset 10 lies within the alphabet bitmap, where no record can start.
  Bytes offset_in_header = good;
  put_le32(offset_in_header, 32 + 4 * 11, 10);
  // The record of section 11 starts at 88, so a cut at 92 keeps L and loses D.
  Bytes cut_record(good.begin(), good.begin() + 92);
  // Codes 1 (2 bits) then 5 (3 bits) while the count is 3.
  Bytes above_count = hand_file(kAbAlphabet, 7, 7, {0x68, 0x00, 0x00});
  // The first code is the count (3): nothing to repeat yet.
  Bytes first_is_count = hand_file(kAbAlphabet, 7, 7, {0xC0});
  // The error tells the stage: impossible sizes or offsets are header errors, the others come from
  // decoding. With L = 5 the codes 1, 2, 0, 1 fill four bytes and code 6 ("aa") would need six.
  // With L = 20 the stream runs out two bits into the eighth code. A D far too large is accepted,
  // since it is only an upper limit.
  std::vector<Case> cases = {
      {"cut header", cut_header, 11, LANG_ERR_HEADER},
      {"offset past the end", bad_offset, 11, LANG_ERR_HEADER},
      {"offset inside the header", offset_in_header, 11, LANG_ERR_HEADER},
      {"record cut", cut_record, 11, LANG_ERR_HEADER},
      {"section -1", good, -1, LANG_ERR_HEADER},
      {"section 12", good, 12, LANG_ERR_HEADER},
      {"code above count", above_count, 11, LANG_ERR_BADCODE},
      {"first code is count", first_is_count, 11, LANG_ERR_BADCODE},
      {"stream ends early", hand_file(kAbAlphabet, 7, 7, {0x50}), 11, LANG_ERR_TRUNCATED},
      {"L past the stream", hand_file(kAbAlphabet, 20, 40, kAbStream), 11, LANG_ERR_TRUNCATED},
      {"L too short", hand_file(kAbAlphabet, 5, 7, kAbStream), 11, LANG_ERR_OVERRUN},
      {"dictionary one short", hand_file(kAbAlphabet, 7, 6, kAbStream), 11, LANG_ERR_DICT_FULL},
      {"dictionary below alphabet", hand_file(kAbAlphabet, 7, 1, kAbStream), 11, LANG_ERR_DICT_FULL},
      {"hostile L 4 GB", hand_file(kAbAlphabet, 0xFFFFFFFFu, 7, kAbStream), 11, LANG_ERR_HEADER},
      {"L above the cap", hand_file(kAbAlphabet, LANG_MAX_SECTION + 1, 7, kAbStream), 11, LANG_ERR_HEADER},
      {"L beyond what the stream can hold", hand_file(kAbAlphabet, 1000, 7, kAbStream), 11, LANG_ERR_HEADER},
      {"hostile D", hand_file(kAbAlphabet, 7, 0xFFFFFFFFu, kAbStream), 11, LANG_OK},
  };
  ScratchDir dir;
  std::string path = dir.file("kov.dat");
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(path, c.file));
    EXPECT_EQ(read_section(path, c.section).result, c.want) << c.name;
  }
  EXPECT_EQ(read_section(dir.file("none.dat"), 11).result, LANG_ERR_OPEN);
  // Checks that two different results do not share one message.
  EXPECT_NE(std::string(lang_result_text(LANG_ERR_TRUNCATED)), lang_result_text(LANG_ERR_BADCODE));
}

// The decoder on its own, into a buffer with guard bytes behind L.
TEST(LangLzw, NeverWritesPastTheLength) {
  struct Case {
    const char* name;
    std::vector<int> alphabet;
    Bytes stream;
    uint32_t len;
    int want;
  };
  // L = 257 splits the last code: code 256 stands for two bytes and one place is left. L = 5 does
  // the same with code 6, which equals the count when it arrives.
  const std::vector<Case> cases = {
      {"string equal to count passes L", kAbAlphabet, kAbStream, 5, LANG_ERR_OVERRUN},
      {"last byte exactly", kAbAlphabet, kAbStream, 7, LANG_OK},
      {"prefix chain passes L", all_bytes(), wide_stream(), 257, LANG_ERR_OVERRUN},
      {"chain fits", all_bytes(), wide_stream(), 258, LANG_OK},
      {"stream ends", kAbAlphabet, {0x50}, 7, LANG_ERR_TRUNCATED},
  };
  ScratchDir dir;
  std::string path = dir.file("stream");
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(path, c.stream));
    FileHandle* f = fio_open(path.c_str(), "rbCss");
    ASSERT_NE(f, nullptr);
    uint8_t alpha[256];
    for (size_t i = 0; i < c.alphabet.size(); i++) alpha[i] = uint8_t(c.alphabet[i]);
    // 1024 is more than any of these streams needs (8 and 512 entries), so a full dictionary
    // cannot hide the result under test.
    LzwDict* d = lzw_new(1024);
    ASSERT_NE(d, nullptr);
    lzw_init(alpha, uint32_t(c.alphabet.size()), d);
    std::vector<char> buf(c.len + 64, char(0xA5));
    EXPECT_EQ(lzw_decode(buf.data(), c.len, f, d), c.want) << c.name;
    // The guard bytes are checked after failed decodes as well: an overrun must be noticed before
    // the write, not after it.
    for (size_t i = c.len; i < buf.size(); i++) ASSERT_EQ(buf[i], char(0xA5)) << c.name << " byte " << i;
    lzw_free(d);
    fio_close(f);
  }
}

// Entries 3 and 4 name each other as prefix, so following the chain never reaches a -1. The
// decoder has to give up by itself.
TEST(LangLzw, PrefixLoopIsRefused) {
  ScratchDir dir;
  std::string path = dir.file("stream");
  // One 2-bit code: 3.
  ASSERT_TRUE(write_file(path, Bytes{0xC0}));
  FileHandle* f = fio_open(path.c_str(), "rbCss");
  ASSERT_NE(f, nullptr);
  const uint8_t alpha[3] = {0, 'a', 'b'};
  LzwDict* d = lzw_new(8);
  ASSERT_NE(d, nullptr);
  lzw_init(alpha, 3, d);
  d->prefix[3] = 4;
  d->symbol[3] = 'a';
  d->prefix[4] = 3;
  d->symbol[4] = 'b';
  // With a count of 5, code 3 passes as a known entry, so the refusal must come from walking the
  // chain. The alphabet of 3 set the width to 2 bits, which is why 0xC0 reads as 3.
  d->count = 5;
  std::vector<char> buf(100, char(0xA5));
  // The 36 bytes of room exceed the 5 entries, and the answer must be a bad code, not an overrun.
  EXPECT_EQ(lzw_decode(buf.data(), 36, f, d), LANG_ERR_BADCODE);
  for (size_t i = 36; i < buf.size(); i++) ASSERT_EQ(buf[i], char(0xA5));
  lzw_free(d);
  fio_close(f);
}

TEST(LangLzw, InitAndAdd) {
  const uint8_t alpha[] = {'x', 'y', 'z'};
  LzwDict* d = lzw_new(5);
  ASSERT_NE(d, nullptr);
  lzw_init(alpha, 3, d);
  EXPECT_EQ(d->count, 3u);
  EXPECT_EQ(d->alpha_max, 2u);
  EXPECT_EQ(d->width, 2u);
  // A prefix of -1 marks the end of a chain; the alphabet symbols are such single-byte entries.
  EXPECT_EQ(d->prefix[1], -1);
  EXPECT_EQ(d->symbol[2], 'z');
  EXPECT_EQ(lzw_add(d, 1, 'x'), LANG_OK);
  EXPECT_EQ(d->prefix[3], 1);
  EXPECT_EQ(lzw_add(d, 4, 'y'), LANG_OK);  // prefix equal to the count
  // Entry 4 would have been its own prefix. Storing -1 ends the chain there instead of making a
  // loop.
  EXPECT_EQ(d->prefix[4], -1);
  // Three symbols and two additions fill the capacity of 5. A refused addition leaves the count
  // unchanged.
  EXPECT_EQ(lzw_add(d, 0, 'z'), LANG_ERR_DICT_FULL);
  EXPECT_EQ(d->count, 5u);
  lzw_free(d);
  // The width must hold n itself, not just n - 1, because a code may equal the count. So 255 fits
  // in 8 bits and 256 needs 9.
  for (auto [n, w] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 2u}, {3u, 2u}, {100u, 7u}, {255u, 8u}, {256u, 9u}})
    EXPECT_EQ(lang_code_width(n), w) << n;
}

// ---- loading from the configuration directory ----

TEST(LangLoad, MissingFileEndsWith255) {
  ScratchDir dir;
  std::string d = dir.path();
  const std::string text =
      "Couldn't open Kov's language file! (kov.dat)\n"
      "Kov ne pouvait pas trouver son fichier de languages! (kov.dat)\n"
      "Sprachdatei kov.dat fehlt!\n";
  // The matcher is built from a string and therefore compares for equality: stderr must be exactly
  // these three lines. A bare string would be taken as a regular expression.
  EXPECT_EXIT(
      {
        g_cfg_dir = d;
        g_lang_data_dir = nullptr;
        char* blob;
        char** table;
        uint32_t n;
        lang_load_section(0, &blob, &table, &n);
      },
      testing::ExitedWithCode(255), testing::Matcher<const std::string&>(text));
}

// A configuration directory without kov.dat takes the installed one; its
// own copy comes first.
TEST(LangLoad, InstalledCopyWhenTheDirectoryHasNone) {
  ScratchDir conf, installed;
  std::string saved_dir = g_cfg_dir;
  const char* saved_data = g_lang_data_dir;
  // g_lang_data_dir is a plain pointer into this string, so the string has to live until the old
  // pointer is restored.
  std::string data = installed.path();
  ASSERT_TRUE(std::filesystem::copy_file(KOV_TEST_DAT, data + "/kov.dat"));
  // The globals change only after the copy has succeeded, so a failed ASSERT above leaves them
  // untouched.
  g_cfg_dir = conf.path();
  g_lang_data_dir = data.c_str();
  char* blob = nullptr;
  char** table = nullptr;
  uint32_t n = 0;
  lang_load_section(LANG_MAIN, &blob, &table, &n);
  // The configuration directory is empty, so this many texts can only come from the installed
  // copy.
  EXPECT_GT(n, 400u);
  lang_free_section(blob, table);
  g_cfg_dir = saved_dir;
  g_lang_data_dir = saved_data;
}

// A file that exists but cannot be decoded ends with status 1 and the decoder's message, unlike
// the 255 for a missing file. The one-byte stream yields three of the seven bytes and then runs
// out.
TEST(LangLoad, DamagedFileEndsWith1) {
  ScratchDir dir;
  std::string d = dir.path();
  ASSERT_TRUE(write_file(dir.file("kov.dat"), hand_file(kAbAlphabet, 7, 7, {0x50})));
  const std::string text = std::string("kov.dat: ") + lang_result_text(LANG_ERR_TRUNCATED) + "\n";
  EXPECT_EXIT(
      {
        g_cfg_dir = d;
        g_lang_data_dir = nullptr;
        char* blob;
        char** table;
        uint32_t n;
        lang_load_section(11, &blob, &table, &n);
      },
      testing::ExitedWithCode(1), testing::Matcher<const std::string&>(text));
}

// The first load must fill the global table. The file is then deleted and a second load must keep
// the same blob. The child exits with 3 if a check fails, which stays distinct from the loader's
// own 255.
TEST(LangLoad, MainTableLoadsOnce) {
  ScratchDir dir;
  std::string d = dir.path();
  std::string path = dir.file("kov.dat");
  ASSERT_TRUE(write_file(path, hand_file(kAbAlphabet, 7, 7, kAbStream)));
  // In a child, so that the process-wide table of this test binary stays
  // as it was.
  EXPECT_EXIT(
      {
        // The table an earlier test of this process loaded is let go, not
        // just forgotten (the leak check of the child would count it).
        lang_free_section(g_msgtab_blob, g_msgtab);
        g_msgtab_blob = nullptr;
        g_msgtab = nullptr;
        g_msgtab_count = 0;
        g_cfg_dir = d;
        lang_load_main();
        char* first = g_msgtab_blob;
        bool ok = first != nullptr && g_msgtab_count == 2 && std::strcmp(g_msgtab[1], "aaa") == 0 &&
                  msg(0) == "ab";
        unlink(path.c_str());
        lang_load_main();  // would end with 255 if it opened the file again
        ok = ok && g_msgtab_blob == first;
        std::exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// ---- checked formatting ----

TEST(LangFormat, ConversionsMatchArguments) {
  struct Case {
    const char* fmt;
    // One letter per argument, in order. Here d means a double, not the %d conversion, which is
    // why "%d" with "d" is refused.
    const char* sig;
    bool ok;
  };
  // Argument count and kind must both match. Each * takes an int of its own before the value, so
  // "%*.*f" needs "iid". The accepted rows let signed and unsigned of one size stand for each
  // other, while "%ld" with "i" fails on size. %n is refused with every signature tried.
  const Case cases[] = {
      {"plain text", "", true},
      {"plain text", "i", false},
      {"100%% sure", "", true},
      {"%d files", "i", true},
      {"%d files", "u", true},
      {"%c", "i", true},
      {"%c", "c", true},
      {"%u of %x", "iu", true},
      {"%d of %d", "i", false},
      {"%d", "ii", false},
      {"%s", "i", false},
      {"%d", "s", false},
      {"%d", "d", false},
      {"%f", "i", false},
      {"%s", "p", false},
      {"%p", "p", true},
      {"%p", "s", false},
      {"%s sent %lu bytes in %.1f s", "sld", true},
      {"%-10s|%+5d|% d|%#x|%05.2f", "siiid", true},
      {"%*d", "ii", true},
      {"%*d", "i", false},
      {"%.*s", "is", true},
      {"%*.*f", "iid", true},
      {"%*d", "si", false},
      {"%ld", "l", true},
      {"%ld", "L", true},
      {"%ld", "U", true},
      {"%lld", "L", true},
      {"%llu", "l", true},
      {"%zu", "l", true},
      {"%jd %td", "LL", true},
      {"%ld", "i", false},
      {"%d", "l", false},
      {"%hhd %hu", "ii", true},
      {"%lf %g %E %a %A %G %F %e", "dddddddd", true},
      {"%Lf", "d", false},
      {"%Ld", "L", false},
      {"%ls", "s", false},
      {"%lc", "i", false},
      {"%hs", "s", false},
      {"%n", "p", false},
      {"%d%n", "ip", false},
      {"%hhn", "p", false},
      {"%q", "i", false},
      {"%1$d", "i", false},
      {"%", "", false},
      {"abc %", "", false},
      {"%5%", "", false},
      {"%s", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lang_format_ok(c.fmt, c.sig), c.ok) << "\"" << c.fmt << "\" / " << c.sig;
}

TEST(LangFormat, NeutralForm) {
  int x = 0;
  char pbuf[32];
  // The text of %p differs between platforms, so the expected value is made with the same
  // conversion.
  std::snprintf(pbuf, sizeof pbuf, "%p", static_cast<void*>(&x));
  EXPECT_EQ(lang_neutral(11, 382, ""), "[11:382]");
  EXPECT_EQ(lang_neutral(3, 7, "isd", -5, "a b", 1.5), "[3:7] -5 a b 1.5");
  // The values lie outside the ranges of int and signed 64-bit, so reading one with the wrong size
  // or sign would change the output.
  EXPECT_EQ(lang_neutral(0, 1, "uLU", 4000000000u, -9000000000LL, 18000000000000000000ULL),
            "[0:1] 4000000000 -9000000000 18000000000000000000");
  EXPECT_EQ(lang_neutral(0, 1, "p", static_cast<void*>(&x)), std::string("[0:1] ") + pbuf);
}

TEST(LangFormat, CheckedFormatAndFallback) {
  // Arrays rather than literals, because the table holds pointers to non-const char.
  char t0[] = "%s has %d files";
  char t1[] = "%n";
  char t2[] = "%s";
  char t3[] = "no args";
  char* table[] = {t0, t1, t2, t3};
  EXPECT_EQ(lang_format(4, table, 4, 0, "box", 3), "box has 3 files");
  // Swapped arguments do not match "%s has %d files", so the text is not used and the values are
  // printed in call order behind section and number.
  EXPECT_EQ(lang_format(4, table, 4, 0, 3, "box"), "[4:0] 3 box");
  EXPECT_EQ(lang_format(4, table, 4, 0, "box"), "[4:0] box");
  int x = 0;
  // Only the beginning is compared, since the rest is a stack address that changes between runs.
  EXPECT_EQ(lang_format(4, table, 4, 1, &x).substr(0, 6), "[4:1] ");
  EXPECT_EQ(lang_format(4, table, 4, 2, 7u), "[4:2] 7");
  EXPECT_EQ(lang_format(4, table, 4, 2, static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(lang_format(4, table, 4, 3), "no args");
  EXPECT_EQ(lang_format(4, table, 4, 4, 1.25), "[4:4] 1.25");  // past the table
  EXPECT_EQ(lang_format(4, nullptr, 0, 0, "a"), "[4:0] a");
  // Unsigned and 64-bit values keep their value in the neutral form.
  EXPECT_EQ(lang_format(4, table, 4, 3, uint32_t(0xFFFFFFFFu), int64_t(-1), size_t(5)),
            "[4:3] 4294967295 -1 5");
  enum class Kind : uint8_t { a = 7 };
  // An enum is passed on as its underlying number and a char as its character code, so 'A' appears
  // as 65.
  EXPECT_EQ(lang_format(4, table, 4, 3, Kind::a, 'A'), "[4:3] 7 65");
  // Long output is not cut.
  std::string long_arg(3000, 'q');
  EXPECT_EQ(lang_format(4, table, 4, 2, long_arg.c_str()), long_arg);
  // A number no table has: the neutral form, loaded or not.
  EXPECT_EQ(msg(4000000u, 12, "x"), "[11:4000000] 12 x");
}

// ---- the source format and the compiler ----

TEST(LangSourceParse, LinesAndEscapes) {
  LangSource src;
  std::string err;
  const char* lines[] = {
      "# comment",
      "",
      "2 3 a\\tb\\x41\\\\\\n\\r",
      "2 0 first",
      "2 5",
      "2 6 ",
      "11 1 ends with a blank\\x20",
      "0 7 raw \xc3\xa9 bytes",
  };
  uint32_t no = 1;
  for (const char* l : lines) ASSERT_TRUE(lang_parse_line(l, no++, &src, &err)) << l << ": " << err;
  // Lines may come in any order. The vector grows to the highest number seen, here 6, and gaps are
  // filled with empty texts, the same as an entry given without text.
  EXPECT_EQ(src.texts[2], (std::vector<std::string>{"first", "", "", "a\tbA\\\n\r", "", "", ""}));
  EXPECT_EQ(src.texts[11], (std::vector<std::string>{"", "ends with a blank "}));
  EXPECT_EQ(src.texts[0].back(), "raw \xc3\xa9 bytes");
  // Every text, even an empty one, is followed by a NUL: 1 byte for number 0, then 18 characters
  // and their NUL, 20 in all.
  EXPECT_EQ(lang_section_blob(src.texts[11]), std::string("\0ends with a blank \0", 20));
}

TEST(LangSourceParse, BadLines) {
  const char* bad[] = {
      "12 0 section too big", "x 0 no section", " 1 0 leading blank", "1  0 two blanks",
      "1 0x no blank",        "1 70000 number too big", "1 0 unknown \\q", "1 0 trailing \\",
      "1 0 short \\x4",       "1 0 not hex \\xg1", "1 0 nul \\x00", "1",
  };
  for (const char* l : bad) {
    // A new LangSource for each line, so a refusal cannot come from a number that an earlier line
    // defined.
    LangSource src;
    std::string err;
    EXPECT_FALSE(lang_parse_line(l, 1, &src, &err)) << l;
    EXPECT_FALSE(err.empty()) << l;
  }
  // A raw NUL byte is refused as the escape is: it would split the text.
  for (const std::string& l : {std::string("1 0 raw \0 nul", 13), std::string("1 0 \0", 5)}) {
    LangSource src;
    std::string err;
    EXPECT_FALSE(lang_parse_line(l, 1, &src, &err));
    EXPECT_NE(err.find("NUL"), std::string::npos) << err;
  }
  LangSource src;
  std::string err;
  ASSERT_TRUE(lang_parse_line("4 2 one", 3, &src, &err));
  EXPECT_FALSE(lang_parse_line("4 2 two", 9, &src, &err));
  EXPECT_NE(err.find("line 3"), std::string::npos) << err;
}

TEST(LangSourceParse, ErrorsNameFileAndLine) {
  ScratchDir dir;
  std::string path = dir.file("kov.txt");
  ASSERT_TRUE(write_file(path, std::string("# x\r\n1 0 ok\r\n1 1 bad \\z\r\n")));
  LangSource src;
  std::string err;
  EXPECT_FALSE(lang_parse_source(path.c_str(), &src, &err));
  EXPECT_EQ(err.rfind(path + ":3: ", 0), 0u) << err;
  ASSERT_TRUE(write_file(path, std::string("1 0 ok\n1 1 t\0wo\n1 2 three\n", 26)));
  LangSource with_nul;
  EXPECT_FALSE(lang_parse_source(path.c_str(), &with_nul, &err));
  EXPECT_EQ(err.rfind(path + ":2: ", 0), 0u) << err;
  // Mixed line endings: the carriage return belongs to the ending and must not stay in "ok".
  ASSERT_TRUE(write_file(path, std::string("1 0 ok\r\n1 1 two\n")));
  LangSource good;
  ASSERT_TRUE(lang_parse_source(path.c_str(), &good, &err)) << err;
  EXPECT_EQ(good.texts[1], (std::vector<std::string>{"ok", "two"}));
}

TEST(LangCompiler, BadSourceLeavesOutputAlone) {
  ScratchDir dir;
  std::string src = dir.file("kov.txt");
  std::string out = dir.file("kov.dat");
  ASSERT_TRUE(write_file(src, std::string("11 0 zero\n11 2 two %d\n")));
  // Runs the real compiler through the shell with its messages discarded, so only the exit status
  // and the files are judged.
  std::string cmd = std::string(KOV_BINARY_DIR "/kovlang ") + src + " " + out + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Section s = read_section(out, 11);
  ASSERT_EQ(s.result, LANG_OK);
  EXPECT_EQ(s.texts, (std::vector<std::string>{"zero", "", "two %d"}));

  // The duplicate number makes the second run fail after a good output already exists, and that
  // output must still hold the texts read before.
  ASSERT_TRUE(write_file(src, std::string("11 0 zero\n11 0 again\n")));
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_section(out, 11).texts, s.texts);
  // Nothing but the source and the output remain.
  int entries = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir.path(), ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    entries++;
  // A third entry would mean that the failed run left a partial or temporary file behind.
  EXPECT_EQ(entries, 2);
}
