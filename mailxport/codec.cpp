#include "mailxport/codec.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/cfg_nodes.h"
#include "core/cipher.h"
#include "core/crc32.h"
#include "core/log.h"

const char g_codec_b64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-";
const char g_codec_uue_table[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ ";
const char g_codec_xxe_table[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char g_codec_b86_table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789<>{}[]()\\/!@#$%^&*_=|?\";";
const char g_codec_b85_table[] =
    "1234567890!@#$%^&*()abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ<>{}[],=_+/\\?";
const char* const g_codec_tables[5] = {g_codec_b64_table, g_codec_uue_table, g_codec_xxe_table,
                                       g_codec_b86_table, g_codec_b85_table};

static_assert(sizeof g_codec_b64_table == 67);
static_assert(sizeof g_codec_uue_table == 66);
static_assert(sizeof g_codec_xxe_table == 65);
static_assert(sizeof g_codec_b86_table == 87);
static_assert(sizeof g_codec_b85_table == 86);

namespace {

constexpr uint32_t MSG_CODEC_PART_UNENDED = 38;   // encoded part ends without its end line
constexpr uint32_t MSG_CODEC_B85_BAD = 39;        // bad base-85 data
constexpr uint32_t MSG_CODEC_UNKNOWN_TABLE = 40;  // no table fits the first line
constexpr uint32_t MSG_CODEC_WRITE_ERROR = 41;    // encoded mail file not written
constexpr uint32_t MSG_CODEC_SHORT_WRITE = 119;   // decoded file not written

// Decoded bytes are handed on whenever this many are held.
constexpr size_t kDecodeFlush = 8190;
constexpr size_t kDecodeBuf = 8192;
// The longest line the caller's buffer takes (it holds the line and its NUL).
constexpr int kLineLen = int(CODEC_LINE_BUF) - 1;
// The caller's line buffer: CODEC_LINE_BUF bytes, a line and its NUL.
std::span<char> line_of(char* line_buf) {
  return {line_buf, CODEC_LINE_BUF};
}

// Index of each character in a table, -1 for none; the first occurrence
// wins.
struct CharIndex {
  std::array<int16_t, 256> v;
};

CharIndex make_index(const char* table, size_t max_len) {
  CharIndex ix{};
  ix.v.fill(-1);
  for (size_t i = 0; i < max_len && table[i] != '\0'; ++i) {
    uint8_t c = uint8_t(table[i]);
    if (ix.v[c] < 0) ix.v[c] = int16_t(i);
  }
  return ix;
}

const CharIndex& index_of(int enc) {
  static const CharIndex tabs[5] = {make_index(g_codec_b64_table, 66), make_index(g_codec_uue_table, 65),
                                    make_index(g_codec_xxe_table, 64), make_index(g_codec_b86_table, 86),
                                    make_index(g_codec_b85_table, 85)};
  return tabs[enc];
}

// ---- encoder ---------------------------------------------------------------

// Encoded text is collected here and written in large pieces.
struct OutBuf {
  FileHandle* fh;
  char buf[16384];
  size_t len = 0;
  bool failed = false;

  void flush() {
    if (len != 0 && !failed && fio_write(buf, 1, len, fh) != len) failed = true;
    len = 0;
  }
  // Room for at least n more characters.
  char* room(size_t n) {
    if (len + n > sizeof buf) flush();
    return buf + len;
  }
};

// One 3-byte group as four characters of a 64-character alphabet.
inline void put_group3(char* o, const char* t, uint8_t b0, uint8_t b1, uint8_t b2) {
  o[0] = t[b0 >> 2];
  o[1] = t[((b0 & 3) << 4) | (b1 >> 4)];
  o[2] = t[((b1 & 15) << 2) | (b2 >> 6)];
  o[3] = t[b2 & 63];
}

// Two characters for each 12-bit value of a 64-character alphabet: half
// the table look-ups of the plain form, for the standard alphabets.
struct PairTable {
  char c[4096][2];
};

PairTable make_pairs(const char* t) {
  PairTable p{};
  for (int v = 0; v < 4096; ++v) {
    p.c[v][0] = t[v >> 6];
    p.c[v][1] = t[v & 63];
  }
  return p;
}

const PairTable* pairs_of(const char* t) {
  static const PairTable b64 = make_pairs(g_codec_b64_table);
  static const PairTable uue = make_pairs(g_codec_uue_table);
  static const PairTable xxe = make_pairs(g_codec_xxe_table);
  if (t == g_codec_b64_table) return &b64;
  if (t == g_codec_uue_table) return &uue;
  if (t == g_codec_xxe_table) return &xxe;
  return nullptr;
}

// base64, UUE and XXE: lines of up to 45 bytes.
void encode_six_bit(const uint8_t* p, uint32_t len, const char* t, bool length_char, bool pad, OutBuf* ob,
                    uint32_t* lines, uint32_t* dot_lines) {
  const PairTable* pt = pairs_of(t);
  while (len > 0) {
    uint32_t n = len < CODEC_LINE_BYTES ? len : CODEC_LINE_BYTES;
    char* o = ob->room(64);
    char* s = o;
    if (length_char) {
      *o++ = t[n];
      if (t[n] == '.') ++*dot_lines;
    }
    uint32_t full = n / 3 * 3;
    if (pt != nullptr) {
      for (uint32_t i = 0; i < full; i += 3, o += 4) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        std::memcpy(o, pt->c[v >> 12], 2);
        std::memcpy(o + 2, pt->c[v & 0xFFF], 2);
      }
    } else {
      for (uint32_t i = 0; i < full; i += 3, o += 4) put_group3(o, t, p[i], p[i + 1], p[i + 2]);
    }
    uint32_t rest = n - full;
    if (rest != 0) {
      uint8_t b0 = p[full];
      uint8_t b1 = rest == 2 ? p[full + 1] : 0;
      char g[4];
      put_group3(g, t, b0, b1, 0);
      std::memcpy(o, g, rest + 1);
      o += rest + 1;
      if (pad) {
        for (uint32_t k = rest + 1; k < 4; ++k) *o++ = '=';
      }
    }
    *o++ = '\n';
    ob->len += size_t(o - s);
    ++*lines;
    p += n;
    len -= n;
  }
}

// The base-86 digits of the TransX dialect: 3 bytes as 4 digits, least
// significant first.
void encode_b86(const uint8_t* p, uint32_t len, bool last, OutBuf* ob, uint32_t* lines) {
  const char* t = g_codec_b86_table;
  uint32_t pad = 0;
  while (len > 0) {
    uint32_t n = len < CODEC_B86_LINE_BYTES ? len : CODEC_B86_LINE_BYTES;
    char* o = ob->room(80);
    char* s = o;
    for (uint32_t i = 0; i < n; i += 3) {
      uint32_t v = uint32_t(p[i]) << 16;
      if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
      if (i + 2 < n) v |= p[i + 2];
      for (int k = 0; k < 4; ++k, v /= 86) *o++ = t[v % 86];
    }
    pad = (3 - n % 3) % 3;
    if (len > CODEC_B86_LINE_BYTES - 1) {
      *o++ = '\n';
      ++*lines;
    }
    ob->len += size_t(o - s);
    p += n;
    len -= n;
  }
  if (last) {
    char* o = ob->room(16);
    int w = std::snprintf(o, 16, ":%u++\n", unsigned(pad));
    ob->len += size_t(w);
    ++*lines;
  }
}

// Our own base-85 digits: 4 bytes little-endian as 5 digits, least
// significant first.
void encode_b85(const uint8_t* p, uint32_t len, bool last, OutBuf* ob, uint32_t* lines) {
  const char* t = g_codec_b85_table;
  uint32_t pad = 0;
  while (len > 0) {
    uint32_t n = len < CODEC_B85_LINE_BYTES ? len : CODEC_B85_LINE_BYTES;
    bool cut = last && len >= 57 && len <= 59;
    if (cut) n = 56;
    char* o = ob->room(96);
    char* s = o;
    for (uint32_t i = 0; i < n; i += 4) {
      uint32_t v = 0;
      for (uint32_t k = 0; k < 4 && i + k < n; ++k) v |= uint32_t(p[i + k]) << (8 * k);
      for (int k = 0; k < 5; ++k, v /= 85) *o++ = t[v % 85];
    }
    pad = (4 - n % 4) % 4;
    if (n == CODEC_B85_LINE_BYTES || cut) {
      *o++ = '\n';
      ++*lines;
    }
    ob->len += size_t(o - s);
    p += n;
    len -= n;
  }
  if (last) {
    char* o = ob->room(16);
    int w = std::snprintf(o, 16, ":%u\n", unsigned(pad));
    ob->len += size_t(w);
    ++*lines;
  }
}

// Plain text: a CR LF or LF CR pair counts as one line end.
uint32_t count_line_ends(const uint8_t* p, uint32_t len) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < len; ++i) {
    uint8_t c = p[i];
    if (c != '\r' && c != '\n') continue;
    ++n;
    if (i + 1 < len && (p[i + 1] == '\r' || p[i + 1] == '\n') && p[i + 1] != c) ++i;
  }
  return n;
}

// ---- decoder ---------------------------------------------------------------

// Decoded bytes on their way out: deciphered, digested, written.
struct Sink {
  FileHandle* out;
  ReceivedFile* rf;
  CipherCtx* cipher;
  CodecEnd* end;
  size_t len = 0;
  bool failed = false;
  uint8_t buf[kDecodeBuf];

  bool flush() {
    if (failed) return false;
    if (len == 0) return true;
    if (cipher != nullptr) cipher_decrypt(cipher, buf, len);
    if (end == nullptr || !end->skip_md5) md5_update(&rf->md5, buf, len);
    rf->crc = util_crc32_update(buf, len, rf->crc);
    rf->size += uint32_t(len);
    if (out != nullptr && fio_write(buf, 1, len, out) != len) {
      log_msg(LOG_ERROR, MSG_CODEC_SHORT_WRITE);
      failed = true;
      if (end != nullptr) end->write_failed = true;
    }
    len = 0;
    return !failed;
  }
  bool put(uint8_t b) {
    buf[len++] = b;
    return len < kDecodeFlush || flush();
  }
};

void start_digests(ReceivedFile* rf) {
  rf->crc = 0xFFFFFFFFu;
  rf->size = 0;
  md5_init(&rf->md5);
  const NodeRecord* node = rf->node;
  if (node != nullptr && node->secrets != nullptr && node->secrets->session_password != nullptr) {
    const char* pw = node->secrets->session_password;
    if (*pw != '\0') md5_update(&rf->md5, pw, std::strlen(pw));
  }
}

// The table a line encoding's first data line announces by its length
// character: XXE first, then the custom table, then UUE.
int detect_table(const char* line, const char* custom, size_t custom_len) {
  size_t len = std::strlen(line);
  size_t k = (3 * len - 3) / 4;
  char c = line[0];
  if (k < 64 && g_codec_xxe_table[k] == c) return 2;
  if (custom != nullptr && k < custom_len && custom[k] == c) return 5;
  if (k < 64 && g_codec_uue_table[k] == c) return 1;
  log_msg(LOG_ERROR, MSG_CODEC_UNKNOWN_TABLE);
  return 1;
}

// base64 read straight from the file in large pieces rather than line by
// line: the data end at the first '=' or '-' (a boundary line), or at the
// end of the input. The file is then left, and line_buf filled, as the
// line reader (CODEC_LINE_BUF - 1 characters a line; LF, CR LF, a lone CR
// or a NUL end a line) would have left them after the line that held the
// end: callers look at that line for the boundary.
int decode_base64(char* line_buf, FileHandle* in, Sink* sink, CodecEnd* end) {
  const CharIndex& ix = index_of(MENC_BASE64);
  constexpr size_t kChunk = 1 << 16;
  std::vector<char> buf(kChunk + CODEC_LINE_BUF);
  size_t len = 0, pos = 0;
  int64_t base = fio_tell(in);  // file offset of buf[0]
  size_t piece = 0;             // where the current line piece starts in buf
  size_t piece_len = 0;         // its characters so far
  bool after_cr = false;        // a LF right here belongs to the CR before it
  uint32_t acc = 0;
  int nbits = 0;
  uint32_t digits = 0;
  // More input behind what is buffered; what the current piece holds stays.
  auto refill = [&]() -> bool {
    if (piece > 0) {
      std::memmove(buf.data(), buf.data() + piece, len - piece);
      base += int64_t(piece);
      len -= piece;
      pos -= piece;
      piece = 0;
    }
    size_t got = fio_read(buf.data() + len, 1, buf.size() - len, in);
    len += got;
    return got != 0;
  };
  for (;;) {
    if (pos == len && !refill()) {
      if (end != nullptr) end->input_end = true;
      line_buf[0] = '\0';
      if (end != nullptr && digits % 4 == 1) end->partial_group = true;
      return sink->flush() ? 1 : 0;
    }
    // Whole groups of four digits, the common case, in one step.
    while (nbits == 0 && !after_cr && pos + 4 <= len && piece_len + 4 <= size_t(kLineLen)) {
      const unsigned char* q = reinterpret_cast<const unsigned char*>(buf.data() + pos);
      int a = ix.v[q[0]], b = ix.v[q[1]], c3 = ix.v[q[2]], d = ix.v[q[3]];
      if (((a | b | c3 | d) & ~63) != 0) break;
      if (sink->len + 3 > kDecodeFlush && !sink->flush()) return 0;
      uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c3) << 6 | uint32_t(d);
      sink->buf[sink->len++] = uint8_t(v >> 16);
      sink->buf[sink->len++] = uint8_t(v >> 8);
      sink->buf[sink->len++] = uint8_t(v);
      digits += 4;
      pos += 4;
      piece_len += 4;
    }
    if (pos == len) continue;
    char c = buf[pos];
    if (after_cr) {
      after_cr = false;
      if (c == '\n') {
        piece = ++pos;
        continue;
      }
    }
    if (c == '\n' || c == '\0' || c == '\r') {
      after_cr = c == '\r';
      piece = ++pos;
      piece_len = 0;
      continue;
    }
    if (piece_len == size_t(kLineLen)) {
      // The line reader would have cut the line here.
      piece = pos;
      piece_len = 0;
    }
    ++piece_len;
    int v = ix.v[static_cast<unsigned char>(c)];
    if (v < 0) {
      ++pos;
      continue;
    }
    if (v < 64) {
      acc = (acc << 6) | uint32_t(v);
      nbits += 6;
      ++digits;
      if (nbits >= 8) {
        nbits -= 8;
        if (!sink->put(uint8_t(acc >> nbits))) return 0;
      }
      ++pos;
      continue;
    }
    // The end: the rest of its line piece goes into line_buf, and the file
    // is left behind that piece.
    size_t at = pos;
    for (;;) {
      if (at == len) {
        // refill moves the piece to the front, also when nothing more comes.
        size_t keep = at - piece;
        bool more = refill();
        at = piece + keep;
        if (!more) break;
        continue;
      }
      char d = buf[at];
      if (d == '\n' || d == '\0' || d == '\r' || at - piece == size_t(kLineLen)) break;
      ++at;
    }
    size_t n = at - piece;
    std::memcpy(line_buf, buf.data() + piece, n);
    line_buf[n] = '\0';
    if (at < len && n < size_t(kLineLen)) {
      char d = buf[at++];
      if (d == '\r') {
        if (at == len) {
          size_t keep = at - piece;
          refill();
          at = piece + keep;
        }
        if (at < len && buf[at] == '\n') ++at;
      }
    }
    fio_seek(in, long(base + int64_t(at)), SEEK_SET);
    return sink->flush() ? 1 : 0;
  }
}

}  // namespace

int codec_encode_block(const uint8_t* block, uint32_t len, MailSendCtx* ctx) {
  if (ctx == nullptr || ctx->temp == nullptr || (block == nullptr && len != 0)) return 1;
  const char* t = ctx->alphabet;
  if (t == nullptr) {
    ctx->raw_text = 1;
    ctx->lines += count_line_ends(block, len);
    if (len != 0 && fio_write(block, 1, len, ctx->temp) != len) {
      log_msg(LOG_ERROR, MSG_CODEC_WRITE_ERROR);
      return 1;
    }
    return 0;
  }
  OutBuf ob;
  ob.fh = ctx->temp;
  if (t == g_codec_b86_table || t == g_codec_b85_table) {
    // The piece's last block carries the trailer; a block longer than what
    // was left still ends the piece.
    ctx->remaining = len >= ctx->remaining ? 0 : ctx->remaining - len;
    if (t == g_codec_b86_table)
      encode_b86(block, len, ctx->remaining == 0, &ob, &ctx->lines);
    else
      encode_b85(block, len, ctx->remaining == 0, &ob, &ctx->lines);
  } else {
    bool b64 = t == g_codec_b64_table;
    encode_six_bit(block, len, t, !b64, b64, &ob, &ctx->lines, &ctx->dot_lines);
  }
  ob.flush();
  if (ob.failed) {
    log_msg(LOG_ERROR, MSG_CODEC_WRITE_ERROR);
    return 1;
  }
  return 0;
}

int codec_decode_part(char* line_buf, FileHandle* in, FileHandle* out, uint8_t encoding, ReceivedFile* rf,
                      CipherCtx* cipher, const char* custom_table, CodecEnd* end) {
  if (end != nullptr) *end = CodecEnd{false, false, false, end->skip_md5};
  if (line_buf == nullptr || in == nullptr || rf == nullptr) return 0;
  start_digests(rf);
  bool allfix = std::strncmp(line_buf, "ALLFIX_", 7) == 0;
  int enc = encoding & 0x7F;
  if (enc == MENC_B86) return codec_decode_b86(in, out, line_buf, rf, cipher, end);
  if (enc == MENC_B85) return codec_decode_b85(in, out, line_buf, rf, cipher, end);

  size_t custom_len = custom_table != nullptr ? ::strnlen(custom_table, 64) : 0;
  CharIndex custom{};
  if (custom_table != nullptr) custom = make_index(custom_table, 64);
  // 0 base64, 1 UUE, 2 XXE, 5 custom, -1 not chosen yet
  int kind = enc;
  if (enc == MENC_XXE && custom_table != nullptr) kind = 5;
  if (enc > MENC_B85) kind = -1;
  bool blank_ends = (encoding & MENC_UUE_BLANK_ENDS) != 0 && encoding != MENC_DETECT;

  auto sink = std::make_unique<Sink>();
  sink->out = out;
  sink->rf = rf;
  sink->cipher = cipher;
  sink->end = end;
  if (kind == MENC_BASE64) return decode_base64(line_buf, in, sink.get(), end);
  const CharIndex* ix = kind == 5 ? &custom : kind >= 0 ? &index_of(kind) : nullptr;
  int ok = 0;
  for (;;) {
    if (fio_gets_trim(line_of(line_buf), in) == nullptr) {
      if (end != nullptr) end->input_end = true;
      log_msg(LOG_ERROR, MSG_CODEC_PART_UNENDED);
      break;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(line_buf);
    if (std::strcmp(line_buf, "end") == 0 ||
        (allfix && (std::strcmp(line_buf, "ALLFIX_MSG_PART_END") == 0 ||
                    std::strcmp(line_buf, "ALLFIX_FILE_PART_END") == 0))) {
      ok = 1;
      break;
    }
    if (kind == MENC_UUE && blank_ends && (p[0] == 0 || p[0] == ' ')) {
      ok = 1;
      break;
    }
    if (p[0] == 0) continue;
    if (kind < 0) {
      kind = detect_table(line_buf, custom_table, custom_len);
      ix = kind == 5 ? &custom : &index_of(kind);
    }
    int n = ix->v[p[0]];
    if (n < 0) continue;
    n &= 63;
    if (n == 0) continue;
    uint32_t lacc = 0;
    int lbits = 0;
    int got = 0;
    bool stop = false;
    for (++p; *p != 0 && got < n; ++p) {
      int v = ix->v[*p];
      if (v < 0) continue;
      if (v >= 64 && (kind != MENC_UUE || v > 64)) {
        stop = true;
        break;
      }
      lacc = (lacc << 6) | uint32_t(v & 63);
      lbits += 6;
      if (lbits >= 8) {
        lbits -= 8;
        if (!sink->put(uint8_t(lacc >> lbits))) return 0;
        ++got;
      }
    }
    if (stop) {
      ok = 1;
      break;
    }
  }
  if (!sink->flush()) return 0;
  return ok;
}

int codec_decode_b86(FileHandle* in, FileHandle* out, char* line_buf, ReceivedFile* rf, CipherCtx* cipher,
                     CodecEnd* end) {
  if (in == nullptr || line_buf == nullptr || rf == nullptr) return 0;
  const CharIndex& ix = index_of(MENC_B86);
  static constexpr uint64_t kWeight[4] = {1, 86, 7396, 636056};
  auto sink = std::make_unique<Sink>();
  sink->out = out;
  sink->rf = rf;
  sink->cipher = cipher;
  sink->end = end;
  bool held = false;  // the last group waits for the next or the trailer
  uint32_t held_value = 0;
  uint64_t value = 0;
  int digits = 0;
  auto emit = [&](uint32_t v, int n) {
    for (int k = 0; k < n; ++k)
      if (!sink->put(uint8_t(v >> (16 - 8 * k)))) return false;
    return true;
  };
  while (fio_gets_trim(line_of(line_buf), in) != nullptr) {
    if (std::strlen(line_buf) >= 6 && line_buf[5] == '-') break;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(line_buf); *p != 0; ++p) {
      if (*p == ':') {
        int pad = p[1] - '0';
        if (digits != 0 || pad < 0 || pad > 3) {
          log_msg(LOG_ERROR, MSG_CODEC_PART_UNENDED);
          return 0;
        }
        if (held && !emit(held_value, 3 - pad)) return 0;
        return sink->flush() ? 1 : 0;
      }
      int v = ix.v[*p];
      if (v < 0) continue;
      value += uint64_t(v) * kWeight[digits];
      if (++digits < 4) continue;
      if (value > 0xFFFFFFu) {
        log_msg(LOG_ERROR, MSG_CODEC_PART_UNENDED);
        return 0;
      }
      if (held && !emit(held_value, 3)) return 0;
      held = true;
      held_value = uint32_t(value);
      value = 0;
      digits = 0;
    }
    if (!sink->flush()) return 0;
  }
  if (end != nullptr) end->input_end = true;
  log_msg(LOG_ERROR, MSG_CODEC_PART_UNENDED);
  return 0;
}

int codec_decode_b85(FileHandle* in, FileHandle* out, char* line_buf, ReceivedFile* rf, CipherCtx* cipher,
                     CodecEnd* end) {
  if (in == nullptr || line_buf == nullptr || rf == nullptr) return 0;
  const CharIndex& ix = index_of(MENC_B85);
  static constexpr uint64_t kWeight[5] = {1, 85, 7225, 614125, 52200625};
  auto sink = std::make_unique<Sink>();
  sink->out = out;
  sink->rf = rf;
  sink->cipher = cipher;
  sink->end = end;
  // One line decodes to at most 4 bytes per 5 characters.
  uint8_t line_bytes[CODEC_LINE_BUF];
  auto fail = [] {
    log_msg(LOG_ERROR, MSG_CODEC_B85_BAD);
    return 0;
  };
  while (fio_gets_trim(line_of(line_buf), in) != nullptr) {
    size_t n = 0;
    uint64_t value = 0;
    int digits = 0;
    bool trailer = false;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(line_buf); *p != 0; ++p) {
      if (*p == ':' && digits == 0) {
        size_t pad = size_t(p[1] - '0');
        if (p[1] < '0' || p[1] > '3' || pad > n) return fail();
        n -= pad;
        trailer = true;
        break;
      }
      int v = ix.v[*p];
      if (v < 0) return fail();
      value += uint64_t(v) * kWeight[digits];
      if (++digits < 5) continue;
      if (value > 0xFFFFFFFFu) return fail();
      for (int k = 0; k < 4; ++k) line_bytes[n++] = uint8_t(value >> (8 * k));
      value = 0;
      digits = 0;
    }
    if (!trailer && digits != 0) return fail();
    for (size_t i = 0; i < n; ++i)
      if (!sink->put(line_bytes[i])) return 0;
    if (!sink->flush()) return 0;
    if (trailer) return 1;
  }
  if (end != nullptr) end->input_end = true;
  return fail();
}

long codec_b64_encode(const void* data, size_t len, char* out, size_t out_size) {
  if (out == nullptr) return -1;
  size_t need = codec_b64_encoded_len(len);
  if ((data == nullptr && len != 0) || out_size == 0 || need >= out_size) {
    if (out_size > 0) out[0] = '\0';
    return -1;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const char* t = g_codec_b64_table;
  char* o = out;
  size_t full = len / 3 * 3;
  for (size_t i = 0; i < full; i += 3, o += 4) put_group3(o, t, p[i], p[i + 1], p[i + 2]);
  size_t rest = len - full;
  if (rest != 0) {
    put_group3(o, t, p[full], rest == 2 ? p[full + 1] : 0, 0);
    if (rest == 1) o[2] = '=';
    o[3] = '=';
    o += 4;
  }
  *o = '\0';
  return long(o - out);
}

int codec_b64_decode(const char** in, char** out, const char* out_end) {
  if (in == nullptr || *in == nullptr || out == nullptr || *out == nullptr || out_end == nullptr) return 0;
  char* o = *out;
  if (o >= out_end) return 0;  // not even room for the NUL
  const CharIndex& ix = index_of(MENC_BASE64);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(*in);
  uint32_t acc = 0;
  int nbits = 0;
  int ok = 1;
  for (;; ++p) {
    int v = ix.v[*p];
    if (v < 0) break;
    if (v >= 64) {
      // '=' or '-': the rest of the encoded word goes with it
      while (*p != 0 && ix.v[*p] >= 0) ++p;
      break;
    }
    acc = (acc << 6) | uint32_t(v);
    nbits += 6;
    if (nbits >= 8) {
      if (o + 1 >= out_end) {
        ok = 0;
        break;
      }
      nbits -= 8;
      *o++ = char(uint8_t(acc >> nbits));
    }
  }
  *o = '\0';
  *in = reinterpret_cast<const char*>(p);
  *out = o;
  return ok;
}
