// Decoding a 100 MB base64 mail (one MIME attachment, 76-character lines)
// into the inbound, against `munpack` on the same file in the same run.
// Both outputs are checked against the original data. Counters: mdec_s
// and munpack_s are the wall times, ratio is munpack's time divided by
// ours (above 1: we are faster). munpack missing: only our time.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "mailxport/codec.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"

namespace {

constexpr size_t kSize = 100u * 1000u * 1000u;
constexpr size_t kLineBytes = 57;  // 76 base64 characters

struct Scratch {
  std::string path;
  Scratch() {
    char t[] = "/tmp/kovbmdec.XXXXXX";
    if (mkdtemp(t) != nullptr) path = t;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::vector<uint8_t> make_data() {
  std::vector<uint8_t> b(kSize);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&b[i], &v, 8);
  }
  return b;
}

// The mail, written line by line.
bool write_mail(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fputs(
      "From: peer@kov.test\nTo: fido@kov.test\nSubject: big file\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"=_b\"\n\n--=_b\nContent-Type: text/plain\n\nbig file\n\n--=_b\n"
      "Content-Type: application/octet-stream; name=\"big.bin\"\nContent-Disposition: attachment; filename=\"big.bin\"\n"
      "Content-Transfer-Encoding: base64\n\n",
      f);
  char line[128];
  for (size_t at = 0; at < data.size(); at += kLineBytes) {
    size_t n = std::min(kLineBytes, data.size() - at);
    long len = codec_b64_encode(data.data() + at, n, line, sizeof line);
    if (len <= 0) {
      std::fclose(f);
      return false;
    }
    line[len] = '\n';
    std::fwrite(line, 1, size_t(len) + 1, f);
  }
  std::fputs("--=_b--\n", f);
  return std::fclose(f) == 0;
}

bool same_as(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> buf(1 << 20);
  size_t at = 0;
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    if (at + n > data.size() || std::memcmp(buf.data(), data.data() + at, n) != 0) ok = false;
    at += n;
  }
  std::fclose(f);
  return ok && at == data.size();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DecodeAgainstMunpack(benchmark::State& state) {
  Scratch s;
  if (s.path.empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::vector<uint8_t> data = make_data();
  std::string mail = s.path + "/big.eml";
  if (!write_mail(mail, data)) {
    state.SkipWithError("cannot write the mail");
    return;
  }
  std::string in = s.path + "/in/", queue = s.path + "/queue/", tmp = s.path + "/tmp/", work = s.path + "/work/",
              mp = s.path + "/munpack/";
  for (const std::string& d : {in, queue, tmp, work, mp}) mkdir(d.c_str(), 0755);
  std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", in.c_str());
  std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s", in.c_str());
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", queue.c_str());
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", tmp.c_str());
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work.c_str());
  g_cfg.netmail_dir[0] = '\0';
  bool have_munpack = std::system("command -v munpack >/dev/null 2>&1") == 0;

  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::remove(in + "big.bin", ec);
    auto t0 = std::chrono::steady_clock::now();
    FileHandle* f = fio_open(mail.c_str(), "rbCs");
    if (f == nullptr) {
      state.SkipWithError("cannot open the mail");
      return;
    }
    MailClass cls{};
    char from[] = "Peer", reply[] = "peer@kov.test", subject[] = "big file";
    cls.from = from;
    cls.reply_to = reply;
    cls.subject = subject;
    int r = mdec_decode_message(f, &cls);
    fio_close(f);
    double t = seconds_since(t0);
    ours += t;
    state.SetIterationTime(t);
    if (r != MDEC_DONE || !same_as(in + "big.bin", data)) {
      state.SkipWithError("the decoded file differs");
      return;
    }
    if (have_munpack) {
      std::filesystem::remove(mp + "big.bin", ec);
      std::string cmd = "munpack -q -C " + mp + " " + mail + " >/dev/null 2>&1";
      auto t1 = std::chrono::steady_clock::now();
      int rc = std::system(cmd.c_str());
      theirs += seconds_since(t1);
      if (rc != 0 || !same_as(mp + "big.bin", data)) {
        state.SkipWithError("munpack failed or its file differs");
        return;
      }
    }
  }
  double n = double(state.iterations());
  state.counters["mdec_s"] = ours / n;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  if (have_munpack) {
    state.counters["munpack_s"] = theirs / n;
    state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
  }
}
BENCHMARK(BM_DecodeAgainstMunpack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
