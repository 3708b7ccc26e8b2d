// The outbound scan over a large co-operating mailer's outbound: 2,000
// nodes with 20,000 flow lines into a directory of 10,000 files, and a
// netmail folder of 5,000 messages, and twice and four times that tree.
// The scan's wall time and the time it holds the session lock are measured
// against `find -printf` over the same tree, the floor of any scan that
// looks at every name and size; the ratios are printed at the end, and
// must stay flat as the tree grows.
//
// Standalone: the trees are made under /tmp and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/os_thread.h"
#include "core/sys_state.h"
#include "fido/msg.h"
#include "fido/q_scan.h"
#include "fido/q_store.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;
  int scale = 0;  // per cent of the full size
};

// nodes, flow lines, files, messages at 100 %.
constexpr int kNodes = 2000, kLines = 20000, kFiles = 10000, kMessages = 5000;

void write_message(const std::string& path, int n) {
  uint8_t h[MSG_HEADER_SIZE] = {};
  std::snprintf(reinterpret_cast<char*>(h), 36, "Sysop");
  std::snprintf(reinterpret_cast<char*>(h + 36), 36, "Someone");
  std::snprintf(reinterpret_cast<char*>(h + 72), 72, "message %d", n);
  std::snprintf(reinterpret_cast<char*>(h + 144), 20, "01 Jan 24  12:00:00");
  le_put16(h + MSG_OFF_DEST_NODE, uint16_t(1 + n % 500));
  le_put16(h + MSG_OFF_ORIG_NODE, 1);
  le_put16(h + MSG_OFF_ORIG_NET, 5020);
  le_put16(h + MSG_OFF_DEST_NET, 5020);
  le_put16(h + MSG_OFF_DEST_ZONE, 2);
  le_put16(h + MSG_OFF_ORIG_ZONE, 2);
  // Received mail: read by the scan, never exported, so every run sees
  // the same folder.
  le_put16(h + MSG_OFF_ATTR, uint16_t(MSG_ATTR_RCV));
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(h), sizeof h);
  o << "\x01MSGID: 2:5020/1 " << n << "\rA line of text.\r" << '\0';
}

Tree make_tree(int scale) {
  Tree t;
  t.scale = scale;
  char tmpl[] = "/tmp/kovbenchq.XXXXXX";
  t.root = mkdtemp(tmpl) ? tmpl : "";
  if (t.root.empty()) return t;
  std::string out = t.root + "/out", files = t.root + "/files", net = t.root + "/netmail", q = t.root + "/q";
  for (const std::string& d : {out, files, net, q}) ::mkdir(d.c_str(), 0777);
  int nodes = kNodes * scale / 100, lines = kLines * scale / 100, nfiles = kFiles * scale / 100,
      msgs = kMessages * scale / 100;
  for (int i = 0; i < nfiles; ++i) {
    std::ofstream(files + "/f" + std::to_string(i) + ".dat") << "payload " << i << "\n";
  }
  int per_node = lines / nodes;
  for (int n = 0; n < nodes; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04x%04x.flo", 5021 + n / 1000, n % 1000 + 1);
    std::ofstream f(out + name);
    for (int k = 0; k < per_node; ++k) f << files << "/f" << (n * per_node + k) % nfiles << ".dat\n";
  }
  for (int m = 0; m < msgs; ++m) write_message(net + "/" + std::to_string(m + 1) + ".msg", m);
  return t;
}

FtnAddr g_main_aka{0, 2, 5020, 1, 0};

void configure(const Tree& t) {
  g_cfg.mailer_kind = MAILER_BSO;
  g_cfg.mailer_type = uint8_t(MAILER_BSO << 1);
  std::snprintf(g_cfg.mailer_dir, sizeof g_cfg.mailer_dir, "%s/out/", t.root.c_str());
  g_cfg.mailer_dir2[0] = 0;
  g_cfg.mailer_sem_dir[0] = 0;
  std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s/netmail/", t.root.c_str());
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/q/", t.root.c_str());
  g_cfg.akas = &g_main_aka;
  g_cfg.aka_count = 1;
  g_cfg.debug_flags = 0;
  g_cfg.idle_level = 0;
  g_cfg.next_queue_number = 1;
  g_cfg.log_file[0] = 0;
  g_cfg_dir = t.root;
}

// The longest time a probe thread waited for g_session_lock.
struct LockProbe {
  std::atomic<bool> stop{false};
  std::atomic<long long> longest_ns{0};
  std::thread th;
  void start() {
    th = std::thread([this] {
      while (!stop.load()) {
        auto t0 = std::chrono::steady_clock::now();
        os_mutex_lock(&g_session_lock);
        auto t1 = std::chrono::steady_clock::now();
        os_mutex_unlock(&g_session_lock);
        long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        if (ns > longest_ns.load()) longest_ns = ns;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void finish() {
    stop = true;
    th.join();
  }
};

constexpr int kScales[] = {100, 200, 400};
Tree g_trees[3];
// Per scale: the median wall seconds of find and of the scan, and the
// median of the rounds' ratios.
double g_find_s[3], g_scan_s[3], g_ratio[3];

int scale_slot(int scale) { return scale == 100 ? 0 : scale == 200 ? 1 : 2; }

Tree& tree(int scale) {
  Tree& t = g_trees[scale_slot(scale)];
  if (t.root.empty()) t = make_tree(scale);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// find over the tree, started without copying this process (posix_spawn
// shares its memory until the exec): a fork would leave every page of the
// scan's heap to be copied on its next write, and slow the scan after it.
double find_once(const Tree& t) {
  std::vector<std::string> args = {"find", t.root + "/out", t.root + "/files", t.root + "/netmail", "-printf", "%p %s\n"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rounds of find, then the scan, over one tree: each round's pair sees the
// same moment of the machine, and the ratio is the median of the rounds'.
void BM_RescanBesideFind(benchmark::State& state) {
  Tree& t = tree(int(state.range(0)));
  configure(t);
  long long lock_ns = 0;
  size_t queued = 0;
  std::vector<double> scans, finds, ratios;
  for (auto _ : state) {
    state.PauseTiming();
    double f = find_once(t);
    if (f <= 0) state.SkipWithError("find failed");
    LockProbe probe;
    probe.start();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    q_rescan_outbound();
    double sc = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    probe.finish();
    scans.push_back(sc);
    finds.push_back(f);
    if (f > 0) ratios.push_back(sc / f);
    lock_ns = std::max(lock_ns, probe.longest_ns.load());
    queued = 0;
    for (QueueNode* q = g_queue_list; q; q = q->next) ++queued;
    q_shutdown();
    state.ResumeTiming();
  }
  int slot = scale_slot(int(state.range(0)));
  g_scan_s[slot] = median(scans);
  g_find_s[slot] = median(finds);
  g_ratio[slot] = median(ratios);
  state.counters["lock_ms"] = double(lock_ns) / 1e6;
  state.counters["queues"] = double(queued);
}

constexpr int kRounds = 9;
BENCHMARK(BM_RescanBesideFind)->Arg(100)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescanBesideFind)->Arg(200)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescanBesideFind)->Arg(400)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Every tree is made and on disk before the first measurement, so that
  // the kernel writing one tree back does not slow the runs over another.
  for (int scale : kScales) tree(scale);
  ::sync();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("scan time against find -printf over the same tree:\n");
  for (int i = 0; i < 3; ++i) {
    if (g_find_s[i] <= 0 || g_scan_s[i] <= 0) continue;
    std::printf("  %dx: scan %.3f s, find %.3f s, ratio %.2f\n", kScales[i] / 100, g_scan_s[i], g_find_s[i],
                g_ratio[i]);
  }
  for (Tree& t : g_trees) {
    std::error_code ec;
    if (!t.root.empty()) fs::remove_all(t.root, ec);
  }
  return 0;
}
