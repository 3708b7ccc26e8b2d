// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104). Digests written as text are
// lower-case hexadecimal.
#pragma once
#include <cstddef>
#include <cstdint>

struct Md5Ctx {
  uint32_t state[4];
  uint32_t count[2];  // bits processed, low word first
  uint8_t buffer[64];
};

void md5_init(Md5Ctx* ctx);
void md5_update(Md5Ctx* ctx, const void* data, size_t len);
// Pads, writes the 16-byte digest and clears the context.
void md5_final(uint8_t digest[16], Md5Ctx* ctx);
void md5_transform(uint32_t state[4], const uint8_t block[64]);

// out receives 32 lower-case hex digits and a NUL (33 bytes).
void hmac_md5_hex(const void* data, size_t data_len, const void* key, size_t key_len, char out[33]);
