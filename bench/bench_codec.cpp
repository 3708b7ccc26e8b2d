// base64 encoding of 100 MB the way the e-mail transport does it (blocks of
// 9180 bytes into a buffered file), against coreutils `base64 -w 60` (the
// same 60-character lines) fed through a pipe in the same run; both write
// to /dev/null, after a check that they write the same text. The counter
// `ratio` is our throughput divided by base64's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mailxport/codec.h"

extern char** environ;

namespace {

constexpr size_t kSize = 100u * 1000u * 1000u;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return buf;
}

// Encodes `len` bytes into `path`; false on an error.
bool encode_ours(const uint8_t* data, size_t len, const char* path) {
  MailSendCtx ctx{};
  ctx.temp = fio_open(path, "cwb65536");
  if (ctx.temp == nullptr) return false;
  ctx.alphabet = g_codec_b64_table;
  ctx.remaining = uint32_t(len);
  bool ok = true;
  for (size_t pos = 0; pos < len && ok; pos += CODEC_BLOCK_SIZE) {
    uint32_t n = uint32_t(len - pos < CODEC_BLOCK_SIZE ? len - pos : CODEC_BLOCK_SIZE);
    ok = codec_encode_block(data + pos, n, &ctx) == 0;
  }
  return fio_close(ctx.temp) == 0 && ok;
}

// Runs `base64 -w 60` with its output in `out_path`, writing `len` bytes
// into its standard input; false when it could not run or failed.
bool encode_coreutils(const uint8_t* data, size_t len, const char* out_path) {
  int in[2];
  if (pipe(in) != 0) return false;
  int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);  // /dev/null too
  if (out < 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  char arg0[] = "base64", arg1[] = "-w", arg2[] = "60";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "base64", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out);
  bool ok = rc == 0;
  for (size_t done = 0; ok && done < len;) {
    ssize_t n = write(in[1], data + done, len - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  close(in[1]);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) != pid) ok = false;
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string slurp(const char* path) {
  std::string s;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return s;
  char b[65536];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  std::fclose(f);
  return s;
}

void BM_Base64Encode100MB(benchmark::State& state) {
  const auto& buf = buffer();
  char dir[] = "/tmp/kovbenchcodec.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::string ours_path = std::string(dir) + "/ours.b64";
  std::string theirs_path = std::string(dir) + "/theirs.b64";
  // Both must write the same text: checked on the first megabyte.
  bool same = encode_ours(buf.data(), 1000000, ours_path.c_str()) &&
              encode_coreutils(buf.data(), 1000000, theirs_path.c_str()) &&
              slurp(ours_path.c_str()) == slurp(theirs_path.c_str());
  if (!same) {
    unlink(ours_path.c_str());
    unlink(theirs_path.c_str());
    rmdir(dir);
    state.SkipWithError("base64 -w 60 missing or different from ours");
    return;
  }
  double ours_s = 0, theirs_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Both into /dev/null: the encoders are timed, not the file system.
    bool ok = encode_ours(buf.data(), buf.size(), "/dev/null");
    auto t1 = std::chrono::steady_clock::now();
    ok = encode_coreutils(buf.data(), buf.size(), "/dev/null") && ok;
    auto t2 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("encoding failed");
      break;
    }
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    theirs_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  unlink(ours_path.c_str());
  unlink(theirs_path.c_str());
  rmdir(dir);
  double mb = double(buf.size()) * double(state.iterations()) / 1e6;
  if (ours_s > 0 && theirs_s > 0) {
    state.counters["ours_MB_s"] = mb / ours_s;
    state.counters["base64_MB_s"] = mb / theirs_s;
    state.counters["ratio"] = theirs_s / ours_s;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

}  // namespace

BENCHMARK(BM_Base64Encode100MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
