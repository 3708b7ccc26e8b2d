// CRC-32 and MD5 throughput over one large buffer, each against the library
// implementation the system could have used instead (zlib, OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/crc32.h"
#include "core/md5.h"

namespace {

// 64 MB, a multiple of 8, so the fill loop in buffer() leaves no byte unset.
constexpr size_t kBufSize = 64u << 20;

// Filled on the first call and then shared by all four benchmarks, so each pair digests the same
// bytes. The fixed seed repeats them in later runs.
const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBufSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      // Stores the low byte first by shifting, so the content does not depend on the byte order of
      // the machine.
      for (int k = 0; k < 8; ++k) b[i + k] = uint8_t(v >> (8 * k));
    }
    return b;
  }();
  return buf;
}

void BM_Crc32Kov(benchmark::State& state) {
  // The reflected CRC-32 polynomial, the one zlib uses; the comparison below relies on it.
  util_crc32_init(0xEDB88320u);
  const auto& buf = buffer();
  // zlib returns the inverted register.
  if (~util_crc32_update(buf.data(), buf.size(), 0xFFFFFFFFu) != crc32_z(0L, buf.data(), buf.size())) {
    state.SkipWithError("CRC-32 differs from zlib");
    return;
  }
  for (auto _ : state) {
    uint32_t crc = util_crc32_update(buf.data(), buf.size(), 0xFFFFFFFFu);
    // Keeps the compiler from dropping a result nobody reads, and the work with it.
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

// zlib inverts the register at start and end itself, so it begins with 0 where ours begins with
// 0xFFFFFFFF.
void BM_Crc32Zlib(benchmark::State& state) {
  const auto& buf = buffer();
  for (auto _ : state) {
    uLong crc = crc32_z(0L, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

// One untimed pass is compared with OpenSSL first, so a wrong digest is reported as an error and
// never gets a speed.
void BM_Md5Kov(benchmark::State& state) {
  const auto& buf = buffer();
  {
    Md5Ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, buf.data(), buf.size());
    uint8_t d[16];
    md5_final(d, &ctx);
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(buf.data(), buf.size(), want, &n, EVP_md5(), nullptr);
    if (n != 16 || std::memcmp(d, want, 16) != 0) {
      state.SkipWithError("MD5 differs from OpenSSL");
      return;
    }
  }
  for (auto _ : state) {
    Md5Ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, buf.data(), buf.size());
    uint8_t d[16];
    md5_final(d, &ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void BM_Md5OpenSsl(benchmark::State& state) {
  const auto& buf = buffer();
  // Allocated once and initialised again for each pass, so the allocation stays out of the timing.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
    EVP_DigestFinal_ex(ctx, d, &n);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

}  // namespace

BENCHMARK(BM_Crc32Kov)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Kov)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5OpenSsl)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
