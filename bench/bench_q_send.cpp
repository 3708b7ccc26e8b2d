// Streams one large file through q_send_file into a transport that drops
// what it gets, with CRC-32 and MD5 on (an e-mail destination that does not
// cut files), against "cat FILE | md5sum" on the same file in the same run.
// KOV_BENCH_SEND_MB sets the size in MB (default 256; 1024 for the full
// measurement).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"

namespace {

// Text without a leading number makes atol return 0, so it falls back to 256 just as a zero or
// negative value does. The shift turns MB into bytes: 256 << 20 is 268435456.
size_t bench_bytes() {
  const char* e = std::getenv("KOV_BENCH_SEND_MB");
  long mb = e ? std::atol(e) : 256;
  if (mb <= 0) mb = 256;
  return size_t(mb) << 20;
}

// Owns the temporary directory and the records that g_cfg and g_node_index point to while the
// benchmark runs. Two of these must not be alive at once, since init overwrites those globals and
// the destructor clears them.
struct Env {
  std::string dir;
  std::string file;
  size_t size = 0;
  NodeRecord* node = nullptr;
  NodeIndex* index = nullptr;
  MailLink* link = nullptr;

  bool init() {
    char tmpl[] = "/tmp/kovbench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    file = dir + "/big.bin";
    size = bench_bytes();
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    // The seed is fixed, so repeated runs send the same bytes. The chunk holds 131072 eight-byte
    // values, which is 1 MB, and bench_bytes gives whole megabytes, so the writes come out full.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> chunk(1 << 17);
    for (size_t done = 0; done < size;) {
      for (auto& v : chunk) v = rng();
      size_t n = std::min(size - done, chunk.size() * sizeof(uint64_t));
      if (std::fwrite(chunk.data(), 1, n, f) != n) {
        std::fclose(f);
        return false;
      }
      done += n;
    }
    std::fclose(f);
    util_crc32_init(0xEDB88320u);
    g_cfg = GeneralConfig{};
    // Queue and temporary directories both lie in the benchmark's own directory, so remove_all in
    // the destructor takes what is left there along with big.bin.
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir.c_str());
    g_cfg.next_queue_number = 1;
    node = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(1, sizeof(NodeIndex)));
    link = static_cast<MailLink*>(std::calloc(1, sizeof(MailLink)));
    node->node_id = 1;
    node->akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    node->akas[0] = addr_parse("2:5020/1");
    node->aka_count = 1;
    node->link_kinds = LINK_MAIL;
    node->flags = NODE_SELECTED_SEND;
    node->send_link = link;
    node->name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    g_cfg.nodes = node;
    g_cfg.node_count = 1;
    g_node_index = index;
    return true;
  }
  ~Env() {
    // The queue is shut down first, while the node, link and configuration it was used with still
    // exist.
    q_shutdown();
    if (node) {
      std::free(node->akas);
      std::free(node->name);
    }
    std::free(link);
    std::free(node);
    // calloc left the slot pointers null, so freeing a slot that nothing filled does nothing.
    if (index)
      for (NodeIndexSlot& slot : index->slots) std::free(slot.data);
    std::free(index);
    g_node_index = nullptr;
    g_cfg = GeneralConfig{};
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

int drop_open(void*, TransferFile*, void*) { return 0; }
int drop_write(const uint8_t*, size_t len, void* ctx) {
  *static_cast<size_t*>(ctx) += len;
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One send of the whole file through the engine: seconds, or -1.
double send_once(Env& env) {
  QueueNode* q = q_add_files(&env.node->akas[0], env.file.c_str(), nullptr, Q_ADD_ADDR);
  if (!q) return -1;
  QueueNode* cur = nullptr;
  if (!q_select_next(QSEL_ADDR, &cur, &env.node->akas[0])) return -1;
  size_t sent = 0;
  TransferCallbacks cb{drop_open, drop_write, nullptr, nullptr, &sent};
  // Queueing and selection stay outside the measured time; fetching the file record and streaming
  // it are inside.
  auto t0 = std::chrono::steady_clock::now();
  QueueRecord* r = q_next_file(cur, 0, nullptr);
  if (!r) return -1;
  int res = q_send_file(r, cur, nullptr, 0, &cb);
  // Copied out before the calls below finish with the record and shut the queue down.
  bool has_checksums = (r->transfer.flags & QF_CHECKSUMS) != 0;
  double s = seconds_since(t0);
  q_after_send(r, cur, res);
  q_finish(cur, res == 0 ? QS_RESULT_ALL_SENT : QS_RESULT_ALL_FAILED);
  q_shutdown();
  // A short send, or one without checksums, would have done less work than md5sum and made the
  // ratio meaningless, so it counts as a failure.
  if (res != 0 || sent != env.size || !has_checksums) return -1;
  return s;
}

double md5sum_once(const Env& env) {
  std::string cmd = "cat '" + env.file + "' | md5sum > /dev/null";
  auto t0 = std::chrono::steady_clock::now();
  // The time includes starting the shell and both programs.
  if (std::system(cmd.c_str()) != 0) return -1;
  return seconds_since(t0);
}

void BM_QSendFileVsMd5sum(benchmark::State& state) {
  Env env;
  if (!env.init()) {
    state.SkipWithError("cannot make the test file");
    return;
  }
  double kov = 0, ref = 0;
  int runs = 0;
  for (auto _ : state) {
    double a = send_once(env);
    double b = md5sum_once(env);
    if (a <= 0 || b <= 0) {
      state.SkipWithError("send or md5sum failed");
      return;
    }
    kov += a;
    ref += b;
    ++runs;
  }
  // With 256 MB, three runs, 1.5 s in the engine and 3 s in md5sum, mb is 768, the rates are 512
  // and 256 MB/s, and the ratio is 2.
  double mb = double(env.size) / double(1 << 20) * runs;
  state.counters["kov_MBps"] = mb / kov;
  state.counters["md5sum_MBps"] = mb / ref;
  state.counters["ratio"] = ref / kov;  // above 1: the engine is faster
  state.SetBytesProcessed(int64_t(env.size) * runs);
}

BENCHMARK(BM_QSendFileVsMd5sum)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
