#include "core/crc32.h"
#include "core/le.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KOV_CRC_CLMUL 1
#endif

// Entry [0] is the plain byte-at-a-time table that other code reads through
// g_crc32_table; entries [1..15] extend it for slicing-by-16, where
// s_tables[k][b] is the register contribution of byte b followed by k zero
// bytes. All of them derive from the plain table.
static uint32_t s_tables[16][256];
static uint32_t s_polynomial;
static bool s_built;

const uint32_t* g_crc32_table = s_tables[0];

#ifdef KOV_CRC_CLMUL
// Folding constants for the carry-less multiply path, derived from the same
// polynomial: each pair folds a 128-bit block forward over a fixed distance.
static uint64_t s_fold512[2];
static uint64_t s_fold128[2];
static bool s_use_clmul;
#endif

namespace {


uint32_t crc_slice16(const uint8_t* p, size_t len, uint32_t crc) {
  const auto& t = s_tables;
  while (len >= 16) {
    uint32_t w0 = le_get32(p) ^ crc;
    uint32_t w1 = le_get32(p + 4);
    uint32_t w2 = le_get32(p + 8);
    uint32_t w3 = le_get32(p + 12);
    crc = t[15][w0 & 0xff] ^ t[14][(w0 >> 8) & 0xff] ^ t[13][(w0 >> 16) & 0xff] ^ t[12][w0 >> 24] ^
          t[11][w1 & 0xff] ^ t[10][(w1 >> 8) & 0xff] ^ t[9][(w1 >> 16) & 0xff] ^ t[8][w1 >> 24] ^
          t[7][w2 & 0xff] ^ t[6][(w2 >> 8) & 0xff] ^ t[5][(w2 >> 16) & 0xff] ^ t[4][w2 >> 24] ^
          t[3][w3 & 0xff] ^ t[2][(w3 >> 8) & 0xff] ^ t[1][(w3 >> 16) & 0xff] ^ t[0][w3 >> 24];
    p += 16;
    len -= 16;
  }
  while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

#ifdef KOV_CRC_CLMUL
// x^n mod P for the reflected polynomial, returned in the operand layout of
// the folding code: the coefficient of x^d at bit 63 - d of a 64-bit word.
uint64_t xpow_mod(unsigned n, uint32_t reflected_poly) {
  uint32_t normal = 0;
  for (int i = 0; i < 32; ++i)
    if (reflected_poly & (1u << i)) normal |= 1u << (31 - i);
  uint64_t r = 1;  // bit d = coefficient of x^d
  while (n--) {
    r <<= 1;
    if (r & (uint64_t(1) << 32)) r ^= (uint64_t(1) << 32) | normal;
  }
  uint64_t out = 0;
  for (int d = 0; d < 32; ++d)
    if (r & (uint64_t(1) << d)) out |= uint64_t(1) << (63 - d);
  return out;
}

// The 16 data bytes of a block, loaded little-endian, put the message's first
// bit at bit 0: bit j stands for x^(127-j) of the block. A carry-less product
// of two such 64-bit halves comes out one degree short of that layout, which
// the constants make up by being x^(D+63) and x^(D-1) rather than x^(D+64)
// and x^D, for a fold over D bits.
void fold_constants(uint64_t out[2], unsigned distance, uint32_t poly) {
  out[0] = xpow_mod(distance + 63, poly);  // multiplies the block's high half
  out[1] = xpow_mod(distance - 1, poly);   // multiplies its low half
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Needs len >= 64. Folds four streams of 16-byte blocks, then one, and hands
// the residue of at most 16 bytes plus the remainder to the table code.
__attribute__((target("pclmul,sse2"))) uint32_t crc_clmul(const uint8_t* p, size_t len, uint32_t crc) {
  __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  // Starting from a register equals starting from 0 with the register XORed
  // into the first four message bytes.
  x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128(int(crc)));
  p += 64;
  len -= 64;
  const __m128i k4 = _mm_set_epi64x(int64_t(s_fold512[1]), int64_t(s_fold512[0]));
  while (len >= 64) {
    x0 = fold(x0, k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x1 = fold(x1, k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x2 = fold(x2, k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x3 = fold(x3, k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    len -= 64;
  }
  const __m128i k1 = _mm_set_epi64x(int64_t(s_fold128[1]), int64_t(s_fold128[0]));
  x0 = fold(x0, k1, x1);
  x0 = fold(x0, k1, x2);
  x0 = fold(x0, k1, x3);
  while (len >= 16) {
    x0 = fold(x0, k1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    len -= 16;
  }
  // The residue is congruent to everything so far; its own CRC from 0 is the
  // register.
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
  crc = crc_slice16(rest, 16, 0);
  return crc_slice16(p, len, crc);
}
#endif

}  // namespace

void util_crc32_init(uint32_t polynomial) {
  // Calling again with the table in place must not rewrite it: other threads
  // may be reading it by then.
  if (s_built && s_polynomial == polynomial) return;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
    s_tables[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = s_tables[0][i];
    for (int t = 1; t < 16; ++t) {
      c = (c >> 8) ^ s_tables[0][c & 0xff];
      s_tables[t][i] = c;
    }
  }
#ifdef KOV_CRC_CLMUL
  fold_constants(s_fold512, 512, polynomial);
  fold_constants(s_fold128, 128, polynomial);
  __builtin_cpu_init();
  s_use_clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
#endif
  s_polynomial = polynomial;
  s_built = true;
}

namespace {
// Builds the standard table before main, so that code running before the
// start-up call (or a test that never makes it) still gets correct sums.
struct Crc32StaticInit {
  Crc32StaticInit() { util_crc32_init(0xEDB88320u); }
} s_static_init;
}  // namespace

uint32_t util_crc32_update(const void* data, size_t len, uint32_t crc) {
  if (!s_built) util_crc32_init(0xEDB88320u);  // only before static init ran
  const uint8_t* p = static_cast<const uint8_t*>(data);
#ifdef KOV_CRC_CLMUL
  if (s_use_clmul && len >= 64) return crc_clmul(p, len, crc);
#endif
  return crc_slice16(p, len, crc);
}
