/*
 * Computes MD5 digests of data that may arrive in pieces, and the keyed HMAC form as hex text.
 * md5_update counts the input, completes a partly filled buffer first, hashes whole blocks
 * straight from the caller's memory and keeps the remainder, fewer than 64 bytes, for the next
 * call. md5_final sends its padding and the length through md5_update as well. A context needs
 * md5_init before its first use and again after md5_final, which zeroes it.
 */
#include "core/md5.h"
#include "core/le.h"

#include <cstring>

namespace {


// The bytes come out lowest first on either kind of host, so 0x67452301 is stored as 01 23 45 67.
// memcpy allows p to have any alignment.
inline void store_le32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// s must lie in 1 to 31, since 0 would shift right by 32, which is undefined for a 32-bit value.
// The steps below pass 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The round functions in their shortest forms: F and G as bit selects
// written so that the compiler needs no NOT, I with a single NOT.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Expands to two statements, so it cannot be the body of an if without braces. Each call below
// shifts the four names by one place, which makes the word just written the b of the next step.
#define MD5_STEP(f, a, b, c, d, m, k, s) \
  (a) += f((b), (c), (d)) + (m) + (k);   \
  (a) = rotl((a), (s)) + (b)

// G's two terms never overlap, so they can be added separately; the term
// that does not depend on the newest value goes in first.
#define MD5_STEP_G(a, b, c, d, m, k, s)      \
  (a) += (m) + (k) + (~(d) & (c));          \
  (a) += (d) & (b);                        \
  (a) = rotl((a), (s)) + (b)

// Processes whole blocks; the block loop keeps the state in registers.
void md5_blocks(uint32_t state[4], const uint8_t* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  while (blocks--) {
    const uint32_t x0 = le_get32(p), x1 = le_get32(p + 4), x2 = le_get32(p + 8),
                   x3 = le_get32(p + 12), x4 = le_get32(p + 16), x5 = le_get32(p + 20),
                   x6 = le_get32(p + 24), x7 = le_get32(p + 28), x8 = le_get32(p + 32),
                   x9 = le_get32(p + 36), x10 = le_get32(p + 40), x11 = le_get32(p + 44),
                   x12 = le_get32(p + 48), x13 = le_get32(p + 52), x14 = le_get32(p + 56),
                   x15 = le_get32(p + 60);
    // The state before this block is kept because the steps overwrite a to d and the end of the
    // loop adds it back.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // The first round takes the message words in order; the later rounds take the same sixteen in
    // other orders.
    MD5_STEP(MD5_F, a, b, c, d, x0, 0xd76aa478u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x1, 0xe8c7b756u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x2, 0x242070dbu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x3, 0xc1bdceeeu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x4, 0xf57c0fafu, 7);
    MD5_STEP(MD5_F, d, a, b, c, x5, 0x4787c62au, 12);
    MD5_STEP(MD5_F, c, d, a, b, x6, 0xa8304613u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x7, 0xfd469501u, 22);
    MD5_STEP(MD5_F, a, b, c, d, x8, 0x698098d8u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x9, 0x8b44f7afu, 12);
    MD5_STEP(MD5_F, c, d, a, b, x10, 0xffff5bb1u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x11, 0x895cd7beu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x12, 0x6b901122u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x13, 0xfd987193u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x14, 0xa679438eu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x15, 0x49b40821u, 22);

    // Step i, from 0, takes word (5i + 1) mod 16: 1, 6, 11, then 16 mod 16 = 0.
    MD5_STEP_G(a, b, c, d, x1, 0xf61e2562u, 5);
    MD5_STEP_G(d, a, b, c, x6, 0xc040b340u, 9);
    MD5_STEP_G(c, d, a, b, x11, 0x265e5a51u, 14);
    MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aau, 20);
    MD5_STEP_G(a, b, c, d, x5, 0xd62f105du, 5);
    MD5_STEP_G(d, a, b, c, x10, 0x02441453u, 9);
    MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681u, 14);
    MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8u, 20);
    MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6u, 5);
    MD5_STEP_G(d, a, b, c, x14, 0xc33707d6u, 9);
    MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87u, 14);
    MD5_STEP_G(b, c, d, a, x8, 0x455a14edu, 20);
    MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905u, 5);
    MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8u, 9);
    MD5_STEP_G(c, d, a, b, x7, 0x676f02d9u, 14);
    MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8au, 20);

    // Step i takes word (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
    MD5_STEP(MD5_H, a, b, c, d, x5, 0xfffa3942u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x8, 0x8771f681u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x11, 0x6d9d6122u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x14, 0xfde5380cu, 23);
    MD5_STEP(MD5_H, a, b, c, d, x1, 0xa4beea44u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x4, 0x4bdecfa9u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x7, 0xf6bb4b60u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x10, 0xbebfbc70u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x13, 0x289b7ec6u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x0, 0xeaa127fau, 11);
    MD5_STEP(MD5_H, c, d, a, b, x3, 0xd4ef3085u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x6, 0x04881d05u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x9, 0xd9d4d039u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x12, 0xe6db99e5u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x15, 0x1fa27cf8u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x2, 0xc4ac5665u, 23);

    // Step i takes word 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
    MD5_STEP(MD5_I, a, b, c, d, x0, 0xf4292244u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x7, 0x432aff97u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x14, 0xab9423a7u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x5, 0xfc93a039u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x12, 0x655b59c3u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x3, 0x8f0ccc92u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x10, 0xffeff47du, 15);
    MD5_STEP(MD5_I, b, c, d, a, x1, 0x85845dd1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x8, 0x6fa87e4fu, 6);
    MD5_STEP(MD5_I, d, a, b, c, x15, 0xfe2ce6e0u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x6, 0xa3014314u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x13, 0x4e0811a1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x4, 0xf7537e82u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x11, 0xbd3af235u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x2, 0x2ad7d2bbu, 15);
    MD5_STEP(MD5_I, b, c, d, a, x9, 0xeb86d391u, 21);

    // The sums wrap modulo 2^32. Without them the steps could be run backwards from the result to
    // the earlier state.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
    p += 64;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP
#undef MD5_STEP_G
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

// Works on a bare state: nothing is counted, buffered or padded, so the caller must supply a full
// 64 bytes.
void md5_transform(uint32_t state[4], const uint8_t block[64]) { md5_blocks(state, block, 1); }

void md5_init(Md5Ctx* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5_update(Md5Ctx* ctx, const void* data, size_t len) {
  // Returns before data is touched, so a null pointer is allowed with length 0.
  if (len == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Bytes waiting in the buffer, read before the count changes. After 70 bytes the count is 560
  // bits; 560 >> 3 is 70, and 70 & 63 is 6. The low word is enough, as only its lowest nine bits
  // matter.
  size_t have = (ctx->count[0] >> 3) & 63;
  // The bit count is a 64-bit number kept in two words, low word first.
  uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(len) << 3);
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);
  if (have) {
    size_t take = 64 - have;
    if (len < take) {
      std::memcpy(ctx->buffer + have, p, len);
      return;
    }
    // With 60 bytes waiting and 10 arriving, 4 complete the block and 6 go on to the code below.
    std::memcpy(ctx->buffer + have, p, take);
    md5_blocks(ctx->state, ctx->buffer, 1);
    p += take;
    len -= take;
  }
  if (len >= 64) {
    md5_blocks(ctx->state, p, len / 64);
    // For 150 bytes two blocks are hashed, p moves on by 128 and 22 bytes are left for the buffer.
    p += len & ~size_t(63);
    len &= 63;
  }
  if (len) std::memcpy(ctx->buffer, p, len);
}

void md5_final(uint8_t digest[16], Md5Ctx* ctx) {
  uint8_t length[8];
  // The length must be taken before padding, because md5_update adds the padding to the count too.
  store_le32(length, ctx->count[0]);
  store_le32(length + 4, ctx->count[1]);
  size_t have = (ctx->count[0] >> 3) & 63;
  static const uint8_t padding[64] = {0x80};
  // Fills up to byte 56 of a block, leaving 8 for the length. At least the 0x80 byte is added: 3
  // waiting bytes give 53 of padding, 55 give 1, and 56 give 64, which runs into another block.
  md5_update(ctx, padding, have < 56 ? 56 - have : 120 - have);
  // These 8 bytes complete the block exactly, so md5_update hashes it and the state is final.
  md5_update(ctx, length, 8);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
  // The context may have held key material (HMAC); leave nothing behind.
  volatile uint8_t* v = reinterpret_cast<volatile uint8_t*>(ctx);
  // Volatile writes are kept, whereas a plain memset of memory not read again could be dropped.
  for (size_t i = 0; i < sizeof *ctx; ++i) v[i] = 0;
}

// Hashes the key block XORed with 0x36 followed by the data, then the key block XORed with 0x5c
// followed by that first digest.
void hmac_md5_hex(const void* data, size_t data_len, const void* key, size_t key_len, char out[33]) {
  uint8_t k[64] = {};
  // A key over 64 bytes is replaced by its 16-byte digest; shorter ones are used as they are.
  // Either way zeros fill the rest of k.
  if (key_len > 64) {
    Md5Ctx kc;
    md5_init(&kc);
    md5_update(&kc, key, key_len);
    md5_final(k, &kc);
  } else if (key_len) {
    std::memcpy(k, key, key_len);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, pad, 64);
  md5_update(&ctx, data, data_len);
  uint8_t inner[16];
  md5_final(inner, &ctx);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  // md5_final has zeroed ctx, so the outer pass must set the start values again.
  md5_init(&ctx);
  md5_update(&ctx, pad, 64);
  md5_update(&ctx, inner, 16);
  uint8_t mac[16];
  md5_final(mac, &ctx);
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[mac[i] >> 4];
    out[2 * i + 1] = hex[mac[i] & 15];
  }
  out[32] = '\0';
  volatile uint8_t* vk = k;
  volatile uint8_t* vp = pad;
  // pad is the key block under a fixed XOR and would give the key away, so it is cleared together
  // with k.
  for (int i = 0; i < 64; ++i) {
    vk[i] = 0;
    vp[i] = 0;
  }
}
