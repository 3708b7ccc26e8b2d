// The two ciphers behind one interface: Blowfish in 64-bit cipher-feedback
// mode (OpenSSL) and the system's own key-stream byte scrambler.
//
// Blowfish keeps its feedback state across calls, so a stream may be cut
// into pieces of any sizes. The scrambler restarts its key position at every
// call but keeps the key bytes as the previous calls left them: a reader must
// make the same calls, with the same lengths, as the writer did.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t CIPHER_BLOWFISH = 0;
constexpr uint8_t CIPHER_SCRAMBLER = 1;

struct CipherCtx {
  uint8_t kind;
  void* key;       // Blowfish key schedule, or the scrambler's working key copy
  uint8_t iv[8];   // Blowfish feedback vector
  int32_t num;     // Blowfish byte offset within the current block
  uint32_t pos;    // scrambler position in the key
  uint32_t key_len;
};

// The initial vector both ends of a Blowfish stream start from.
extern const uint8_t g_cipher_bf_iv[8];

void cipher_init(CipherCtx* ctx, uint8_t kind, const char* key_text);
void cipher_encrypt(CipherCtx* ctx, uint8_t* buf, size_t len);
void cipher_decrypt(CipherCtx* ctx, uint8_t* buf, size_t len);
void cipher_free(CipherCtx* ctx);
// One scrambler step on one byte; the same step scrambles and unscrambles.
uint8_t cipher_scramble_byte(CipherCtx* ctx, uint8_t b);
