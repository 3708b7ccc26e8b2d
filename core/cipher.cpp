#include "core/cipher.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

// OpenSSL 3 marks the low-level Blowfish calls deprecated; the protocol needs
// exactly this cipher and mode, so the calls stay, with the warning silenced
// here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

const uint8_t g_cipher_bf_iv[8] = {0x3a, 0x91, 0x5e, 0x06, 0xb2, 0x4d, 0x7c, 0xe8};

void cipher_init(CipherCtx* ctx, uint8_t kind, const char* key_text) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->kind = kind;
  const char* text = key_text ? key_text : "";
  size_t len = std::strlen(text);
  if (kind == CIPHER_BLOWFISH) {
    auto* schedule = static_cast<BF_KEY*>(std::calloc(1, sizeof(BF_KEY)));
    if (!schedule) {
      ctx->kind = 0xFF;  // no key: leave data alone rather than crash
      return;
    }
    BF_set_key(schedule, static_cast<int>(len), reinterpret_cast<const unsigned char*>(text));
    ctx->key = schedule;
    std::memcpy(ctx->iv, g_cipher_bf_iv, sizeof ctx->iv);
  } else if (kind == CIPHER_SCRAMBLER) {
    // An empty key acts as one key byte of 0: the copy keeps its NUL.
    auto* copy = static_cast<uint8_t*>(std::malloc(len + 1));
    if (!copy) {
      ctx->kind = 0xFF;
      return;
    }
    std::memcpy(copy, text, len + 1);
    ctx->key = copy;
    ctx->key_len = len ? static_cast<uint32_t>(len) : 1;
  }
}

uint8_t cipher_scramble_byte(CipherCtx* ctx, uint8_t b) {
  auto* k = static_cast<uint8_t*>(ctx->key);
  uint32_t p = ctx->pos;
  uint32_t last = ctx->key_len - 1;
  b ^= uint8_t(k[0] * p) ^ k[p];
  k[p] = uint8_t(k[p] + (p < last ? k[p + 1] : k[0]));
  if (k[p] == 0) k[p] = 1;
  ctx->pos = p + 1 == ctx->key_len ? 0 : p + 1;
  return b;
}

namespace {

void scramble(CipherCtx* ctx, uint8_t* buf, size_t len) {
  ctx->pos = 0;
  for (size_t i = 0; i < len; ++i) buf[i] = cipher_scramble_byte(ctx, buf[i]);
}

void blowfish(CipherCtx* ctx, uint8_t* buf, size_t len, int enc) {
  auto* schedule = static_cast<BF_KEY*>(ctx->key);
  int num = ctx->num;
  // CFB works byte by byte, so in-place processing gives the same stream as
  // a separate output buffer.
  BF_cfb64_encrypt(buf, buf, static_cast<long>(len), schedule, ctx->iv, &num, enc);
  ctx->num = num;
}

}  // namespace

void cipher_encrypt(CipherCtx* ctx, uint8_t* buf, size_t len) {
  if (!ctx->key) return;
  if (ctx->kind == CIPHER_BLOWFISH) blowfish(ctx, buf, len, BF_ENCRYPT);
  else if (ctx->kind == CIPHER_SCRAMBLER) scramble(ctx, buf, len);
}

void cipher_decrypt(CipherCtx* ctx, uint8_t* buf, size_t len) {
  if (!ctx->key) return;
  if (ctx->kind == CIPHER_BLOWFISH) blowfish(ctx, buf, len, BF_DECRYPT);
  else if (ctx->kind == CIPHER_SCRAMBLER) scramble(ctx, buf, len);
}

void cipher_free(CipherCtx* ctx) {
  if (ctx->kind == CIPHER_BLOWFISH && ctx->key) {
    // The schedule is key material: clear it before it goes back.
    OPENSSL_cleanse(ctx->key, sizeof(BF_KEY));
  } else if (ctx->kind == CIPHER_SCRAMBLER && ctx->key) {
    OPENSSL_cleanse(ctx->key, ctx->key_len + 1);
  }
  if (ctx->kind == CIPHER_BLOWFISH || ctx->kind == CIPHER_SCRAMBLER) {
    std::free(ctx->key);
    ctx->key = nullptr;
  }
}

#pragma GCC diagnostic pop
