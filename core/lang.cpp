// The language file kov.dat: decoder, message tables, checked formatting,
// and the writer used by the compiler tools/kovlang.
#include "core/lang.h"
#include "core/le.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <sys/types.h>

#include "core/cfg_general.h"
#include "core/fio.h"

// Decodes the LZW-compressed sections of kov.dat into numbered texts, checks that a text's printf
// conversions match the arguments it will get, and builds the same file from a readable source.
// Reading runs from lang_load_section through lang_read_section to lzw_decode, which leaves one
// blob of NUL-terminated texts and a table of pointers into it. Writing runs from
// lang_parse_source, which fills a LangSource, through lang_section_blob to lang_build_file, which
// compresses each section with lang_encode_section. Encoder and decoder must widen their codes at
// exactly the same point, since the stream carries no mark for it.
char* g_msgtab_blob = nullptr;
// The entries point into g_msgtab_blob, so table and blob live and die together.
char** g_msgtab = nullptr;
uint32_t g_msgtab_count = 0;

namespace {

// 32 bytes hold the alphabet as 256 bits, one per byte value; then comes one little-endian 4-byte
// offset per section.
constexpr long HEADER_SIZE = 32 + 4 * LANG_SECTIONS;
constexpr uint32_t MAX_WIDTH = 30;  // fio_read_bits returns an int

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void put_be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Everything of one section read, with the handle open; the caller closes.
int read_section(FileHandle* f, int section, char** blob, char*** table, uint32_t* n) {
  // The blob, table and count are handed out only at the very end, so each early return leaves the
  // caller's values as they were and must free what has been allocated up to there.
  if (fio_seek(f, 0, 2) != 0) return LANG_ERR_HEADER;
  long size = fio_tell(f);
  if (size < HEADER_SIZE || fio_seek(f, 0, 0) != 0) return LANG_ERR_HEADER;

  uint8_t alphabet[256];
  uint32_t na = 0;
  // The position of a byte value among the set bits is its code. With only the bits for 0, 10 and
  // 65 set, code 2 stands for byte 65.
  for (uint32_t j = 0; j < 256; j++) {
    int bit = fio_read_bits(f, 1);
    if (bit < 0) return LANG_ERR_HEADER;
    if (bit) alphabet[na++] = uint8_t(j);
  }

  uint8_t b4[4];
  if (fio_seek(f, 32 + 4 * section, 0) != 0 || fio_read(b4, 1, 4, f) != 4) return LANG_ERR_HEADER;
  uint32_t off = le_get32(b4);
  // An offset may not point into the header, and the 8 bytes of section head (length and
  // dictionary size) must lie inside the file. The sum is made in 64 bits so that an offset near 4
  // GiB cannot wrap round.
  if (off < uint32_t(HEADER_SIZE) || uint64_t(off) + 8 > uint64_t(size)) return LANG_ERR_HEADER;
  if (fio_seek(f, long(off), 0) != 0) return LANG_ERR_HEADER;

  // L is big-endian; two halves keep every value inside fio_read_bits' int.
  int hi = fio_read_bits(f, 16);
  int lo = hi < 0 ? -1 : fio_read_bits(f, 16);
  if (lo < 0) return LANG_ERR_HEADER;
  uint32_t len = uint32_t(hi) << 16 | uint32_t(lo);
  if (fio_read(b4, 1, 4, f) != 4) return LANG_ERR_HEADER;
  uint32_t dsize = le_get32(b4);

  // Code j yields at most j + 1 bytes, and no code is narrower than the
  // first, so the stream bounds L; a hostile L is refused before allocating.
  if (len > LANG_MAX_SECTION) return LANG_ERR_HEADER;
  // The stream's own length is not stored, so everything up to the end of the file counts as
  // available. Ten bytes at a first width of 4 hold at most 20 codes, which can yield at most 20 *
  // 21 / 2 = 210 bytes.
  uint64_t max_codes = uint64_t(size - long(off) - 8) * 8 / lang_code_width(na);
  if (uint64_t(len) > max_codes * (max_codes + 1) / 2) return LANG_ERR_HEADER;

  char* out = static_cast<char*>(std::malloc(size_t(len) + 1));
  if (out == nullptr) return LANG_ERR_MEMORY;
  if (len > 0) {
    // An empty section skips the decoder altogether, so its dictionary size is not checked.
    // Otherwise the alphabet itself has to fit: a dsize of 1 gives room for 2 entries, too few for
    // 3 letters.
    if (uint64_t(dsize) + 1 < na) {
      std::free(out);
      return LANG_ERR_DICT_FULL;
    }
    // Never more entries than the alphabet plus one per output byte.
    uint64_t cap = uint64_t(dsize) + 1;
    if (cap > uint64_t(na) + len) cap = uint64_t(na) + len;
    LzwDict* d = lzw_new(uint32_t(cap));
    if (d == nullptr) {
      std::free(out);
      return LANG_ERR_MEMORY;
    }
    lzw_init(alphabet, na, d);
    int r = lzw_decode(out, len, f, d);
    lzw_free(d);
    if (r != LANG_OK) {
      std::free(out);
      return r;
    }
  }
  // This extra NUL lies outside the section's length and is not counted as the end of a text. An
  // empty section therefore still has a non-null blob of one byte.
  out[len] = '\0';

  uint32_t k = 0;
  for (uint32_t i = 0; i < len; i++)
    if (out[i] == '\0') k++;
  // At least one slot is requested, because malloc(0) may return null and an empty section would
  // then look like a lack of memory.
  char** tab = static_cast<char**>(std::malloc(sizeof(char*) * (k > 0 ? k : 1)));
  if (tab == nullptr) {
    std::free(out);
    return LANG_ERR_MEMORY;
  }
  uint32_t t = 0;
  char* start = out;
  // Each NUL closes one text, so two in a row give an empty text that keeps its number. Bytes
  // behind the last NUL get no table entry.
  for (uint32_t i = 0; i < len; i++) {
    if (out[i] == '\0') {
      tab[t++] = start;
      start = out + i + 1;
    }
  }
  *blob = out;
  *table = tab;
  *n = k;
  return LANG_OK;
}

}  // namespace

// Gives the bits needed to write n itself, not just the codes 0 to n - 1, because n is the next
// entry to be defined and may already be used as a code. 3 letters need 2 bits, 4 letters need 3;
// the result is at least 1.
uint32_t lang_code_width(uint32_t n) {
  uint32_t w = 1;
  while (w < 32 && (n >> w) != 0) w++;
  return w;
}

// The caller owns the result and gives it back with lzw_free. The entries are uninitialised until
// lzw_init and lzw_add fill them; the struct is zeroed first so that lzw_free can also clean up
// when only one of the two arrays was obtained.
LzwDict* lzw_new(uint32_t capacity) {
  if (capacity == 0) capacity = 1;
  LzwDict* d = static_cast<LzwDict*>(std::calloc(1, sizeof(LzwDict)));
  if (d == nullptr) return nullptr;
  d->prefix = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * capacity));
  d->symbol = static_cast<uint8_t*>(std::malloc(capacity));
  if (d->prefix == nullptr || d->symbol == nullptr) {
    lzw_free(d);
    return nullptr;
  }
  d->capacity = capacity;
  return d;
}

void lzw_init(const uint8_t* alphabet, uint32_t n, LzwDict* d) {
  // An alphabet larger than the dictionary is refused by the caller; the
  // entries beyond the capacity are never written nor read.
  d->count = n < d->capacity ? n : d->capacity;
  d->alpha_max = n - 1;
  d->width = lang_code_width(n);
  for (uint32_t i = 0; i < d->count; i++) {
    d->prefix[i] = -1;
    d->symbol[i] = alphabet[i];
  }
}

// An entry is the string of its prefix entry plus one byte; a prefix of -1 marks a single byte. An
// entry naming itself as prefix would be an endless chain, so it is stored as a single byte.
int lzw_add(LzwDict* d, int32_t prefix, uint8_t symbol) {
  if (d->count >= d->capacity) return LANG_ERR_DICT_FULL;
  d->prefix[d->count] = prefix == int32_t(d->count) ? -1 : prefix;
  d->symbol[d->count] = symbol;
  d->count++;
  return LANG_OK;
}

// Rebuilds the dictionary while decoding: each code after the first adds the previous string plus
// the first byte of the current one. With NUL as code 0 and 'a' as 1, the codes 1, 2, 0 give "a",
// then "aa" (code 2 is just being defined), then the NUL. Success means exactly len bytes were
// written; on an error out may be partly filled.
int lzw_decode(char* out, uint32_t len, FileHandle* f, LzwDict* d) {
  uint32_t pos = 0;
  int32_t prev = -1;
  uint32_t prev_pos = 0;
  uint32_t prev_len = 0;
  while (pos < len) {
    if (d->width > MAX_WIDTH) return LANG_ERR_BADCODE;
    int c = fio_read_bits(f, int(d->width));
    if (c < 0) return LANG_ERR_TRUNCATED;
    uint32_t code = uint32_t(c);
    uint32_t remaining = len - pos;
    uint32_t slen = 0;
    if (code > d->count) return LANG_ERR_BADCODE;
    if (code == d->count) {
      // The entry being defined: the previous string and its first byte.
      if (prev < 0) return LANG_ERR_BADCODE;
      // The new string is one byte longer than the previous one, so equality is already too much.
      if (prev_len >= remaining) return LANG_ERR_OVERRUN;
      slen = prev_len + 1;
      // The previous string ends exactly at pos, so the two ranges do not overlap and memcpy is
      // allowed.
      std::memcpy(out + pos, out + prev_pos, prev_len);
      out[pos + prev_len] = out[prev_pos];
    } else {
      // Measure first, so the backward write stays inside the section; a
      // chain longer than the dictionary is a loop.
      uint32_t e = code;
      for (;;) {
        slen++;
        if (slen > remaining) return LANG_ERR_OVERRUN;
        if (slen > d->count) return LANG_ERR_BADCODE;
        int32_t p = d->prefix[e];
        if (p < 0) break;
        if (uint32_t(p) >= d->count) return LANG_ERR_BADCODE;
        e = uint32_t(p);
      }
      e = code;
      // The chain runs from the last byte to the first, hence the backward fill. After the first
      // byte e takes the value -1 as unsigned, but the loop ends before using it.
      for (uint32_t i = slen; i-- > 0;) {
        out[pos + i] = char(d->symbol[e]);
        e = uint32_t(d->prefix[e]);
      }
    }
    if (prev >= 0) {
      // This must follow the output step, since out[pos] is the first byte of the current string.
      // It runs for the last code too, so the dictionary needs room for that entry.
      int r = lzw_add(d, prev, uint8_t(out[pos]));
      if (r != LANG_OK) return r;
    }
    prev = int32_t(code);
    prev_pos = pos;
    prev_len = slen;
    pos += slen;
    // With 3 letters the first width is 2; after the first code the count is still 3, 3 + 1
    // reaches 4, and the second code is read with 3 bits. lang_encode_section applies the same
    // test to the same count.
    if (pos < len && d->width < 32 && uint64_t(d->count) + 1 >= (uint64_t(1) << d->width)) d->width++;
  }
  return LANG_OK;
}

void lzw_free(LzwDict* d) {
  if (d == nullptr) return;
  std::free(d->prefix);
  std::free(d->symbol);
  std::free(d);
}

// On failure the blob and table are null and the count is 0, so passing them to lang_free_section
// does no harm. On success the caller owns both.
int lang_read_section(const char* path, int section, char** blob, char*** table, uint32_t* n) {
  *blob = nullptr;
  *table = nullptr;
  *n = 0;
  if (section < 0 || section >= LANG_SECTIONS) return LANG_ERR_HEADER;
  // The mode comes down to a buffered read: C swallows the first s, and the second s has nothing
  // behind it to swallow.
  FileHandle* f = fio_open(path, "rbCss");
  if (f == nullptr) return LANG_ERR_OPEN;
  int r = read_section(f, section, blob, table, n);
  fio_close(f);
  return r;
}

const char* lang_result_text(int result) {
  switch (result) {
    case LANG_OK: return "no error";
    case LANG_ERR_OPEN: return "cannot open the file";
    case LANG_ERR_HEADER: return "the header or section table is damaged";
    case LANG_ERR_TRUNCATED: return "the text data ends too early";
    case LANG_ERR_BADCODE: return "the text data holds an invalid code";
    case LANG_ERR_OVERRUN: return "the text data is longer than its section";
    case LANG_ERR_DICT_FULL: return "the text dictionary is too small";
    case LANG_ERR_MEMORY: return "out of memory";
    default: return "unknown error";
  }
}

#ifdef KOV_DATA_DIR
const char* g_lang_data_dir = KOV_DATA_DIR;
#else
const char* g_lang_data_dir = nullptr;
#endif

// Returns only with a loaded section; any failure ends the program, with status 255 when no file
// could be opened and 1 when it could not be decoded. Only a failed open leads to the installed
// copy: a damaged file in the configuration directory is reported, not passed over.
void lang_load_section(int section, char** blob, char*** table, uint32_t* n) {
  std::string path = g_cfg_dir.empty() ? std::string("kov.dat") : g_cfg_dir + "/kov.dat";
  int r = lang_read_section(path.c_str(), section, blob, table, n);
  // A configuration directory without its own copy uses the one installed
  // with the program.
  if (r == LANG_ERR_OPEN && g_lang_data_dir != nullptr)
    r = lang_read_section((std::string(g_lang_data_dir) + "/kov.dat").c_str(), section, blob, table, n);
  if (r == LANG_ERR_OPEN) {
    std::fputs(
        "Couldn't open Kov's language file! (kov.dat)\n"
        "Kov ne pouvait pas trouver son fichier de languages! (kov.dat)\n"
        "Sprachdatei kov.dat fehlt!\n",
        stderr);
    std::exit(255);
  }
  if (r != LANG_OK) {
    std::fprintf(stderr, "kov.dat: %s\n", lang_result_text(r));
    std::exit(1);
  }
}

void lang_load_main() {
  // The blob is non-null even for an empty section, so it serves as the mark that loading is done.
  // Later calls keep the pointers already handed out valid.
  if (g_msgtab_blob != nullptr) return;
  lang_load_section(LANG_MAIN, &g_msgtab_blob, &g_msgtab, &g_msgtab_count);
}

const char* lang_text(char* const* table, uint32_t count, uint32_t n) {
  if (table == nullptr || n >= count) return nullptr;
  return table[n];
}

// Every text taken from the table points into the blob and is invalid after this call.
void lang_free_section(char* blob, char** table) {
  std::free(table);
  std::free(blob);
}

// ---- checked formatting ----

namespace {

// Argument classes that share one printf length on LP64.
char arg_class(char c) {
  switch (c) {
    case 'i': case 'u': case 'c': return 'i';
    case 'l': case 'L': case 'U': return 'l';
    case 'd': return 'd';
    case 's': return 's';
    case 'p': return 'p';
    default: return 0;
  }
}

}  // namespace

// Walks the format and the signature side by side, each conversion and each * taking one letter.
// "%-*s %lu" goes with "isl": i for the width, s for the string, l for the number. Positional
// forms such as "%1$s" are refused, because the $ is no known conversion, so a text cannot reorder
// its arguments.
bool lang_format_ok(const char* fmt, const char* sig) {
  if (fmt == nullptr || sig == nullptr) return false;
  const char* s = sig;
  auto take = [&s](char cls) {
    if (*s == '\0') return false;
    return arg_class(*s++) == cls;
  };
  for (const char* p = fmt; *p != '\0'; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) p++;
    if (*p == '*') {
      if (!take('i')) return false;
      p++;
    } else {
      while (*p >= '0' && *p <= '9') p++;
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        if (!take('i')) return false;
        p++;
      } else {
        while (*p >= '0' && *p <= '9') p++;
      }
    }
    // Length: 0 none, 1 hh/h, 2 l, 3 ll/z/j/t, 4 L.
    int len = 0;
    if (*p == 'h') {
      len = 1;
      p += p[1] == 'h' ? 2 : 1;
    } else if (*p == 'l') {
      len = p[1] == 'l' ? 3 : 2;
      p += p[1] == 'l' ? 2 : 1;
    } else if (*p == 'z' || *p == 'j' || *p == 't') {
      len = 3;
      p++;
    } else if (*p == 'L') {
      len = 4;
      p++;
    }
    switch (*p) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        // For integers an L length is refused, and h or hh still take an int, since shorter
        // arguments are promoted when passed through an ellipsis.
        if (len == 4) return false;
        if (!take(len <= 1 ? 'i' : 'l')) return false;
        break;
      case 'c':
        // A length is refused here and for s because %lc and %ls expect wide characters.
        if (len != 0 || !take('i')) return false;
        break;
      case 's':
        if (len != 0 || !take('s')) return false;
        break;
      case 'p':
        if (len != 0 || !take('p')) return false;
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        // An l changes nothing for a double, while L would fetch a long double, which no signature
        // letter describes.
        if ((len != 0 && len != 2) || !take('d')) return false;
        break;
      default:  // %n, unknown conversions, a '%' at the end
        // At a '%' that ends the text, p stands on the NUL; returning here keeps the loop from
        // stepping past it.
        return false;
    }
  }
  // Letters left over mean the text uses fewer arguments than it is given, which is refused as
  // well.
  return *s == '\0';
}

// Shows the arguments without using any text: section 2, number 17 and the signature "is" with 5
// and "abc" give "[2:17] 5 abc". The arguments must match sig in type and order, since va_arg
// cannot check them.
std::string lang_neutral(int section, uint32_t n, const char* sig, ...) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%d:%u]", section, n);
  std::string out = buf;
  va_list ap;
  va_start(ap, sig);
  for (const char* s = sig; *s != '\0'; s++) {
    out += ' ';
    switch (*s) {
      case 'i': case 'c': std::snprintf(buf, sizeof buf, "%d", va_arg(ap, int)); break;
      case 'u': std::snprintf(buf, sizeof buf, "%u", va_arg(ap, unsigned)); break;
      case 'l': std::snprintf(buf, sizeof buf, "%ld", va_arg(ap, long)); break;
      case 'L': std::snprintf(buf, sizeof buf, "%lld", va_arg(ap, long long)); break;
      case 'U': std::snprintf(buf, sizeof buf, "%llu", va_arg(ap, unsigned long long)); break;
      case 'd': std::snprintf(buf, sizeof buf, "%g", va_arg(ap, double)); break;
      case 'p': std::snprintf(buf, sizeof buf, "%p", va_arg(ap, void*)); break;
      case 's': {
        const char* str = va_arg(ap, const char*);
        out += str != nullptr ? str : "(null)";
        // The string went straight into out because it may exceed buf; emptying buf keeps the
        // append after the switch from adding the previous argument again.
        buf[0] = '\0';
        break;
      }
      default: buf[0] = '\0'; break;
    }
    out += buf;
  }
  va_end(ap);
  return out;
}

namespace lang_detail {

// Only called with a text that lang_format_ok accepted for these arguments.
std::string format_checked(const char* fmt, ...) {
  constexpr size_t kMaxText = 64 * 1024;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy taken beforehand.
  va_copy(again, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int len = std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string out;
  if (len >= 0 && size_t(len) < sizeof buf) {
    out.assign(buf, size_t(len));
  } else if (len >= 0 && size_t(len) <= kMaxText) {
    // vsnprintf also writes a NUL, so the string is made one longer for the call and cut back
    // afterwards.
    out.resize(size_t(len) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(size_t(len));
  } else if (len >= 0) {
    // Beyond 65536 characters no second pass is made; the result is the first 1023 characters
    // already in buf. A negative length leaves the result empty.
    out.assign(buf, sizeof buf - 1);
  }
#pragma GCC diagnostic pop
  va_end(again);
  va_end(ap);
  return out;
}

}  // namespace lang_detail

// ---- writing kov.dat ----

std::string lang_section_blob(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    out += t;
    out.push_back('\0');
  }
  return out;
}

// Every byte of blob must have its code in alpha_index, and n is the size of that alphabet. With
// NUL as 0 and 'a' as 1, the blob "aaa" plus NUL becomes the codes 1, 2, 0 in widths 2, 2, 3: the
// bits 01 10 000, padded to the single byte 0x60.
std::string lang_encode_section(const std::string& blob, const uint8_t (&alpha_index)[256],
                                uint32_t n, uint32_t* codes) {
  std::string out;
  *codes = 0;
  if (blob.empty()) return out;
  uint64_t acc = 0;
  uint32_t nbits = 0;
  uint32_t width = lang_code_width(n);
  uint32_t emitted = 0;
  // The decoder adds its entries one code late and widens as soon as the
  // count it will have after the next code might not fit: track its view.
  auto emit = [&](uint32_t code) {
    // Codes are packed high bit first. Fewer than 8 bits stay behind in acc between calls, as
    // whole bytes leave at once.
    acc = (acc << width) | code;
    nbits += width;
    while (nbits >= 8) {
      out.push_back(char((acc >> (nbits - 8)) & 0xFF));
      nbits -= 8;
    }
    acc &= (uint64_t(1) << nbits) - 1;
    // The count is taken before emitted goes up because the decoder adds nothing for the first
    // code: after code number k it holds n + k - 1 entries.
    uint64_t dec_count = uint64_t(n) + emitted;
    emitted++;
    if (dec_count + 1 >= (uint64_t(1) << width)) width++;
  };
  std::unordered_map<uint64_t, uint32_t> dict;
  dict.reserve(blob.size());
  // Single bytes are not in the map; their codes come from alpha_index, so new strings are
  // numbered from n.
  uint32_t count = n;
  uint32_t w = alpha_index[uint8_t(blob[0])];
  for (size_t i = 1; i < blob.size(); i++) {
    uint8_t k = uint8_t(blob[i]);
    uint64_t key = uint64_t(w) << 8 | k;
    auto it = dict.find(key);
    if (it != dict.end()) {
      w = it->second;
      continue;
    }
    emit(w);
    dict.emplace(key, count++);
    w = alpha_index[k];
  }
  // The loop emits a string only when the next byte no longer extends it, so the last one is still
  // pending here.
  emit(w);
  if (nbits > 0) out.push_back(char((acc << (8 - nbits)) & 0xFF));
  *codes = emitted;
  return out;
}

// One alphabet serves all sections, so it is gathered from every blob before the first is encoded.
// That also guarantees each byte a code; with all 256 values present the highest is 255 and still
// fits uint8_t.
std::string lang_build_file(const std::string (&blobs)[LANG_SECTIONS]) {
  bool seen[256] = {};
  for (const std::string& b : blobs)
    for (char c : b) seen[uint8_t(c)] = true;
  uint8_t alpha_index[256] = {};
  uint32_t n = 0;
  std::string out(HEADER_SIZE, '\0');
  for (uint32_t j = 0; j < 256; j++) {
    if (!seen[j]) continue;
    // The lowest byte value takes the highest bit: 'A' (65) sets 0x40 in byte 8.
    out[j / 8] = char(uint8_t(out[j / 8]) | (0x80u >> (j % 8)));
    alpha_index[j] = uint8_t(n++);
  }
  for (int s = 0; s < LANG_SECTIONS; s++) {
    // The offset is that of the section's 8-byte head, so it is taken before the head is appended.
    uint32_t off = uint32_t(out.size());
    for (int i = 0; i < 4; i++) out[32 + 4 * s + i] = char((off >> (8 * i)) & 0xFF);
    uint32_t codes = 0;
    std::string stream = lang_encode_section(blobs[s], alpha_index, n, &codes);
    // The decoder ends with n + codes - 1 entries.
    uint32_t dsize = codes > 0 ? n + codes - 1 : n;
    // The text length goes out high byte first and the dictionary size low byte first, as
    // read_section expects them.
    put_be32(out, uint32_t(blobs[s].size()));
    put_le32(out, dsize);
    out += stream;
  }
  return out;
}

// ---- the readable source ----

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The limit is tested after each digit, so x stays far from overflowing however many digits
// follow. At least one digit is required; on success *i stands behind the last one.
bool parse_number(const std::string& line, size_t* i, uint32_t max, uint32_t* v) {
  size_t start = *i;
  uint64_t x = 0;
  while (*i < line.size() && line[*i] >= '0' && line[*i] <= '9') {
    x = x * 10 + uint64_t(line[*i] - '0');
    if (x > max) return false;
    (*i)++;
  }
  *v = uint32_t(x);
  return *i > start;
}

}  // namespace

// Takes one line of the form "section number text": "3 17 Hello" stores "Hello" as text 17 of
// section 3. Empty lines and those starting with # are accepted without effect. On an error src is
// unchanged and err holds the reason without file or line, which lang_parse_source puts in front.
bool lang_parse_line(const std::string& line, uint32_t lineno, LangSource* src, std::string* err) {
  if (line.empty() || line[0] == '#') return true;
  constexpr uint32_t kMaxNumber = 65535;
  size_t i = 0;
  uint32_t section = 0;
  uint32_t number = 0;
  if (!parse_number(line, &i, LANG_SECTIONS - 1, &section)) {
    *err = "expected a section number 0-11 at the start of the line";
    return false;
  }
  if (i >= line.size() || line[i] != ' ') {
    *err = "expected one blank after the section number";
    return false;
  }
  i++;
  if (!parse_number(line, &i, kMaxNumber, &number)) {
    *err = "expected a text number 0-65535 after the section";
    return false;
  }
  if (i < line.size() && line[i] != ' ') {
    *err = "expected one blank after the text number";
    return false;
  }
  // Only one blank is a separator; further ones belong to the text. "3 17" and "3 17 " both give
  // an empty text.
  if (i < line.size()) i++;
  std::string text;
  for (; i < line.size(); i++) {
    char c = line[i];
    // A NUL would end the text in kov.dat early and make its rest a text of
    // its own, moving every later number of the section.
    if (c == '\0') {
      *err = "a text cannot hold a NUL byte (a raw NUL in the line)";
      return false;
    }
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (++i >= line.size()) {
      *err = "a backslash at the end of the line";
      return false;
    }
    switch (line[i]) {
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case '\\': text.push_back('\\'); break;
      case 'x': {
        int h1 = i + 1 < line.size() ? hex_value(line[i + 1]) : -1;
        int h2 = i + 2 < line.size() ? hex_value(line[i + 2]) : -1;
        if (h1 < 0 || h2 < 0) {
          *err = "\\x needs two hexadecimal digits";
          return false;
        }
        if (h1 == 0 && h2 == 0) {
          *err = "a text cannot hold a NUL byte (\\x00)";
          return false;
        }
        text.push_back(char(h1 * 16 + h2));
        // i now stands on the second digit and the loop's own step moves past it.
        i += 2;
        break;
      }
      default:
        *err = std::string("unknown escape \\") + line[i];
        return false;
    }
  }
  std::vector<std::string>& texts = src->texts[section];
  std::vector<uint32_t>& lines = src->line[section];
  // A line number of 0 marks a text not given yet, so gaps left by an earlier resize can still be
  // filled.
  if (number < lines.size() && lines[number] != 0) {
    *err = "text " + std::to_string(section) + " " + std::to_string(number) +
           " given twice (first on line " + std::to_string(lines[number]) + ")";
    return false;
  }
  if (number >= texts.size()) {
    texts.resize(number + 1);
    lines.resize(number + 1, 0);
  }
  texts[number] = std::move(text);
  // A caller's line number of 0 is stored as 1, or the text would count as not given.
  lines[number] = lineno != 0 ? lineno : 1;
  return true;
}

// Stops at the first bad line; texts from the lines before it remain in src.
bool lang_parse_source(const char* path, LangSource* src, std::string* err) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    *err = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  uint32_t lineno = 0;
  bool ok = true;
  while ((got = getline(&buf, &cap, f)) >= 0) {
    lineno++;
    // Built with the length from getline, so a NUL inside the line survives and lang_parse_line
    // can refuse it.
    std::string line(buf, size_t(got));
    // The newline goes first, then one CR before it, so files with CRLF line ends read the same.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string why;
    if (!lang_parse_line(line, lineno, src, &why)) {
      *err = std::string(path) + ":" + std::to_string(lineno) + ": " + why;
      ok = false;
      break;
    }
  }
  // getline returns -1 both at the end of the file and on a read error; only ferror tells them
  // apart.
  if (ok && std::ferror(f)) {
    *err = std::string(path) + ": read error";
    ok = false;
  }
  std::free(buf);
  std::fclose(f);
  return ok;
}
