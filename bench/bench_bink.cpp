// binkp throughput on loopback, all in one run: one large file and many
// small files, ours to binkd, binkd to ours, ours to ours, and binkd to
// binkd as the yardstick. The yardstick is binkd without its CRYPT mode on
// both sides (`binkd -r`), since we never negotiate it; the pair with CRYPT
// runs beside it. Each case reports MB/s, files/s and the CPU seconds of
// each side (our session thread by RUSAGE_THREAD, child processes by
// RUSAGE_CHILDREN once they are reaped); at the end every case is printed
// as a ratio of its time to the plain binkd pair's of the same run.
//
// KOV_BENCH_BINK_MB: size of the large file in MB (default 256).
// KOV_BENCH_BINK_FILES: number of small files (default 2000).
// KOV_BENCH_BINK_KB: size of each small file in KB (default 2).
// KOV_BENCH_BINK_FRAME: our frame size in bytes (default 0, the configured
// default of 4 KB; 32767 for the largest).
// For medians of interleaved rounds: --benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true. The scaling run is
// KOV_BENCH_BINK_FILES=20000 KOV_BENCH_BINK_KB=1 beside the default.
// binkd (/usr/sbin/binkd) is needed for every case but ours to ours.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "core/sock.h"
#include "core/stats.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "sessions/bink_sess.h"

namespace {

// Unset, non-numeric, zero and negative values all end up as `dflt`, since atol gives 0 for text
// without a number.
long env_num(const char* name, long dflt) {
  const char* e = std::getenv(name);
  long v = e ? std::atol(e) : 0;
  return v > 0 ? v : dflt;
}

// User plus system time in seconds: 1 s of user time and 500000 us of system time give 1.5.
double cpu_of(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
// Counts the calling thread alone, so both readings of a difference must be taken in the thread
// that runs the session.
double thread_cpu() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return cpu_of(r);
}
// A child's CPU time appears here only after it has ended and been waited for, so callers must
// reap the process before they take the second reading.
double children_cpu() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return cpu_of(r);
}

// For a socket bound to port 0 this is the port the kernel picked, turned from network to host
// byte order.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  return ntohs(a.sin_port);
}
// The listener is closed again so that binkd can bind the same number itself through its `iport`
// line.
uint16_t free_port() {
  int l = sock_listen(0);
  uint16_t p = port_of(l);
  sock_close(&l);
  return p;
}

// The same seed gives the same bytes in each run, and random data leaves nothing for compression
// to gain. The chunk is 65536 words of 8 bytes, 512 KB; the last write is cut to what is left, so
// a 2 KB file takes the first 2048 bytes of one chunk.
void write_file(const std::string& path, size_t size, uint64_t seed) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> chunk(1 << 16);
  for (size_t done = 0; done < size;) {
    for (auto& v : chunk) v = rng();
    size_t n = std::min(size - done, chunk.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
    done += n;
  }
}

// The payload of one case: either one big file or many small ones, in a
// directory of its own.
struct Payload {
  std::string dir;
  std::vector<std::string> files;
  size_t bytes = 0;
};
// Small files take seeds from 2 up and the large one seed 1, so each file has a stream of its own.
// The names matter: Ours::queue finds the files again by big.bin or *.dat.
Payload make_payload(const std::string& dir, bool big) {
  Payload p;
  p.dir = dir;
  std::filesystem::create_directories(dir);
  if (big) {
    // The shift turns MB into bytes: 256 becomes 268435456.
    size_t n = size_t(env_num("KOV_BENCH_BINK_MB", 256)) << 20;
    p.files.push_back(dir + "/big.bin");
    write_file(p.files.back(), n, 1);
    p.bytes = n;
  } else {
    long count = env_num("KOV_BENCH_BINK_FILES", 2000);
    size_t n = size_t(env_num("KOV_BENCH_BINK_KB", 2)) << 10;
    for (long i = 0; i < count; ++i) {
      char name[32];
      snprintf(name, sizeof name, "/f%05ld.dat", i);
      p.files.push_back(dir + name);
      write_file(p.files.back(), n, uint64_t(i) + 2);
      p.bytes += n;
    }
  }
  return p;
}
// One bare path per line, as a flow file wants it. A leading ^ or # would ask the mailer to delete
// or truncate the file after sending.
std::string flo_of(const Payload& p) {
  std::string s;
  for (const std::string& f : p.files) s += f + "\n";
  return s;
}

// One binkd with its own directories under root/name.
struct Binkd {
  std::string root;
  // Chosen when the object is made, so it is known before configure() writes it and before a
  // peer's configuration names it.
  uint16_t port = free_port();
  pid_t pid = -1;
  // Must run before start(), which passes the binkd.conf written here. The password on the node
  // line has to equal Ours::pw, and `peer_port` only matters for a binkd that calls out: those
  // that just answer are given 1.
  void configure(const std::string& self, const std::string& peer, uint16_t peer_port) {
    for (const char* d : {"", "/out", "/in", "/inu", "/tmp"}) std::filesystem::create_directories(root + d);
    std::string conf = "domain fidonet " + root + "/out 2\naddress " + self + "@fidonet\nsysname \"b\"\nsysop \"b\"\n"
                       "location \"l\"\nnodeinfo 115200,TCP,BINKP\niport " + std::to_string(port) + "\ninbound " +
                       root + "/in\ninbound-nonsecure " + root + "/inu\ntemp-inbound " + root + "/tmp\nlog " + root +
                       "/binkd.log\nloglevel 2\nconlog 0\npid-file " + root + "/binkd.pid\nnode " + peer +
                       "@fidonet -md 127.0.0.1:" + std::to_string(peer_port) + " Secret9 -\n";
    std::ofstream(root + "/binkd.conf") << conf;
  }
  // True means only that the fork worked. When binkd cannot be executed, the child ends with code
  // 127 and the caller notices by a failed connection or transfer.
  bool start(std::vector<std::string> args) {
    std::vector<std::string> argv = {"binkd"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(root + "/binkd.conf");
    pid = fork();
    if (pid == 0) {
      // A process group of its own lets stop() reach the session processes binkd forks, through
      // the negative pid.
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> av;
      for (std::string& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      execv("/usr/sbin/binkd", av.data());
      // _exit leaves out the destructors and exit handlers copied from the benchmark process,
      // which would otherwise run a second time here.
      _exit(127);
    }
    return pid > 0;
  }
  // Ready means that a connection is accepted. It is tried up to 500 times with 10 ms between,
  // about 5 seconds, and the probe is closed at once.
  bool serve(std::vector<std::string> args = {"-s"}) {
    if (!start(std::move(args))) return false;
    for (int i = 0; i < 500; ++i) {
      int fd = sock_connect("127.0.0.1", port, nullptr);
      if (fd >= 0) {
        sock_close(&fd);
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // For a binkd that ends by itself after its poll. Clearing `pid` keeps the destructor from
  // signalling a process that is already reaped.
  void wait_exit() {
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // The session children end and are reaped by the server first, so
  // that their CPU time counts.
  void stop() {
    // Makes a second call harmless: the destructor calls stop() again after a case has done so
    // itself.
    if (pid <= 0) return;
    // This pause falls after the elapsed time has been taken in each case that calls stop(), so it
    // does not count as transfer time.
    usleep(300000);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The server is gone by now; this ends whatever is still left in its group.
    kill(-pid, SIGKILL);
    pid = -1;
  }
  ~Binkd() { stop(); }
};

// Our configuration as `self` with `peer` as a secure node, under root.
struct Ours {
  // Copied before the constructor body replaces g_cfg; the destructor puts it back last.
  GeneralConfig saved = g_cfg;
  FtnAddr own{};
  NodeRecord* nodes = nullptr;
  NodeIndex* index = nullptr;
  NodeSecrets secrets{};
  char pw[16] = "Secret9";
  BinkLink link{};
  Ours(const std::string& root, const char* self, const char* peer) {
    for (const char* d : {"/q", "/w", "/in", "/sec"}) std::filesystem::create_directories(root + d);
    g_cfg = GeneralConfig{};
    snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/q/", root.c_str());
    snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/q/", root.c_str());
    snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/w/", root.c_str());
    snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/in/", root.c_str());
    snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s/sec/", root.c_str());
    g_cfg.next_queue_number = 1;
    own = addr_parse(self);
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    // The node, its address list, its name and the index come from calloc because the destructor
    // releases them with free.
    nodes = static_cast<NodeRecord*>(calloc(1, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(calloc(1, sizeof(NodeIndex)));
    nodes[0].akas = static_cast<FtnAddr*>(calloc(1, sizeof(FtnAddr)));
    nodes[0].akas[0] = addr_parse(peer);
    nodes[0].aka_count = 1;
    nodes[0].node_id = 1;
    nodes[0].link_kinds = LINK_BINKP;
    nodes[0].name = static_cast<char*>(calloc(1, NODE_NAME_SIZE));
    nodes[0].flags |= NODE_SECURE | NODE_SELECTED_SEND;
    secrets.session_password = pw;
    nodes[0].secrets = &secrets;
    g_cfg.nodes = nodes;
    g_cfg.node_count = 1;
    g_node_index = index;
    link.timeout = 60;
    link.frame_size = uint16_t(env_num("KOV_BENCH_BINK_FRAME", 0));
    snprintf(link.domain, sizeof link.domain, "fidonet");
  }
  // The files are queued for the peer's address, the same one call() selects by, so the session
  // finds them.
  bool queue(const Payload& p) {
    std::string mask = p.dir + (p.files.size() == 1 ? "/big.bin" : "/*.dat");
    return q_add_files(&nodes[0].akas[0], mask.c_str(), nullptr, Q_ADD_ADDR) != nullptr;
  }
  // Returns 0 when the connection fails, otherwise the session's own verdict, where callers take 1
  // as success. The calling side hands its password, node and queue entry to the session;
  // answer_one() passes null for all three.
  int call(uint16_t port) {
    QueueNode* q = nullptr;
    if (!q_select_next(QSEL_ADDR, &q, &nodes[0].akas[0])) q = nullptr;
    int fd = sock_connect("127.0.0.1", port, nullptr);
    if (fd < 0) return 0;
    HistoryRecord h{};
    bink_session(nullptr, fd, &link, pw, &nodes[0], q, &h);
    return bink_last_session_ok();
  }
  // The queue is shut down first, while the configuration and nodes it was set up with still
  // exist. `secrets` is a member and not from the heap, so the node's pointer to it is cleared,
  // not freed, and the data of the index slots goes before the index that holds them.
  ~Ours() {
    q_end_run();
    q_shutdown();
    nodes[0].secrets = nullptr;
    free(nodes[0].akas);
    free(nodes[0].name);
    for (NodeIndexSlot& s : index[0].slots) free(s.data);
    free(nodes);
    free(index);
    g_node_index = nullptr;
    g_cfg = saved;
  }
};

// Serves a single connection and waits at most 60 seconds for it. On a timeout it returns 0 and
// leaves `*cpu` untouched, so callers set it to 0 beforehand.
int answer_one(int lfd, double* cpu) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return 0;
  int fd = sock_accept(lfd, nullptr, nullptr);
  double t0 = thread_cpu();
  BinkServerConfig srv{};
  srv.timeout = 60;
  srv.frame_size = uint16_t(env_num("KOV_BENCH_BINK_FRAME", 0));
  snprintf(srv.domain, sizeof srv.domain, "fidonet");
  HistoryRecord h{};
  bink_session(nullptr, fd, &srv, nullptr, nullptr, nullptr, &h);
  *cpu = thread_cpu() - t0;
  return bink_last_session_ok();
}

// `ok` starts false, so a case that breaks off early counts as failed without further work.
struct Result {
  double secs = 0, cpu_sender = 0, cpu_receiver = 0;
  bool ok = false;
};

// The order must match kNames; kCases is the number of cases and sizes the tables.
enum Case { KOV_TO_BINKD, BINKD_TO_KOV, KOV_TO_KOV, BINKD_TO_BINKD, BINKD_TO_BINKD_CRYPT, kCases };

// Runs one transfer in a fresh scratch directory and removes it afterwards. The payload is written
// before the clock starts, and each case resets the clock once its own setup is done.
Result run_case(Case c, bool big) {
  Result r;
  char tmpl[] = "/tmp/kovbenchbink.XXXXXX";
  if (!mkdtemp(tmpl)) return r;
  std::string T = tmpl;
  Payload p = make_payload(T + "/src", big);
  auto t0 = std::chrono::steady_clock::now();
  double ch0 = children_cpu();
  switch (c) {
    case KOV_TO_BINKD: {
      Binkd b{T + "/b"};
      b.configure("2:5020/200", "2:5020/100", 1);
      if (!b.serve()) break;
      Ours us(T + "/k", "2:5020/100", "2:5020/200");
      us.queue(p);
      // Taken anew after the server is up. The server's whole CPU time, its start included, is
      // still added in one go when stop() reaps it.
      ch0 = children_cpu();
      t0 = std::chrono::steady_clock::now();
      double c0 = thread_cpu();
      r.ok = us.call(b.port) == 1;
      r.cpu_sender = thread_cpu() - c0;
      r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Must come before the next reading of children_cpu(), which would otherwise miss the
      // server.
      b.stop();
      r.cpu_receiver = children_cpu() - ch0;
      break;
    }
    case BINKD_TO_KOV: {
      Ours us(T + "/k", "2:5020/100", "2:5020/200");
      // Opened before binkd is configured, because its port goes into binkd's node line.
      int lfd = sock_listen(0);
      Binkd b{T + "/b"};
      b.configure("2:5020/200", "2:5020/100", port_of(lfd));
      // The name is the peer's net and node in hex, four digits each: 5020 is 139c and 100 is
      // 0064.
      std::ofstream(T + "/b/out/139c0064.flo") << flo_of(p);
      int ok = 0;
      double cpu = 0;
      std::thread th([&] { ok = answer_one(lfd, &cpu); });
      // From here the time covers binkd's process start and its look through the outbound, and
      // ends when our session returns, not when binkd exits.
      t0 = std::chrono::steady_clock::now();
      b.start({"-p", "-P", "2:5020/100@fidonet"});
      th.join();
      r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      b.wait_exit();
      r.cpu_sender = children_cpu() - ch0;
      r.cpu_receiver = cpu;
      r.ok = ok == 1;
      sock_close(&lfd);
      break;
    }
    case KOV_TO_KOV: {
      int lfd = sock_listen(0);
      // Forked before this process builds its own Ours, so each side fills its own copy of the
      // globals. The child answers on the listener it inherits.
      pid_t kid = fork();
      if (kid == 0) {
        int rc = 1;
        {
          Ours them(T + "/z", "2:5020/200", "2:5020/100");
          double cpu = 0;
          rc = answer_one(lfd, &cpu) == 1 ? 0 : 1;
        }
        _exit(rc);
      }
      uint16_t port = port_of(lfd);
      // The child still holds the listener, so the port stays open, and a call made before the
      // child accepts waits in the backlog.
      sock_close(&lfd);
      Ours us(T + "/k", "2:5020/100", "2:5020/200");
      us.queue(p);
      t0 = std::chrono::steady_clock::now();
      double c0 = thread_cpu();
      r.ok = us.call(port) == 1;
      r.cpu_sender = thread_cpu() - c0;
      r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      int st = 0;
      waitpid(kid, &st, 0);
      // Both ends must report success: ours by the session result, the child by exit code 0.
      r.ok = r.ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
      // Covers the child's whole life, with its setup and shutdown, not just the session.
      r.cpu_receiver = children_cpu() - ch0;
      break;
    }
    case BINKD_TO_BINKD:
    case BINKD_TO_BINKD_CRYPT: {
      bool plain = c == BINKD_TO_BINKD;
      // `a` answers and `s` sends. Plain mode needs -r on both, so it is added to each argument
      // list below.
      Binkd a{T + "/a"}, s{T + "/s"};
      a.configure("2:5020/200", "2:5020/100", 1);
      if (!a.serve(plain ? std::vector<std::string>{"-s", "-r"} : std::vector<std::string>{"-s"})) break;
      double cha = children_cpu();
      s.configure("2:5020/100", "2:5020/200", a.port);
      // Here the peer is node 200, which is 00c8 in hex.
      std::ofstream(T + "/s/out/139c00c8.flo") << flo_of(p);
      t0 = std::chrono::steady_clock::now();
      std::vector<std::string> args = {"-p", "-P", "2:5020/200@fidonet"};
      if (plain) args.insert(args.begin(), "-r");
      s.start(args);
      // The sender exits after its poll, so the time runs from its start to its end.
      s.wait_exit();
      r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      r.cpu_sender = children_cpu() - cha;
      // The sender is already reaped and counted, so the difference from here on is the answering
      // side alone.
      double chb = children_cpu();
      a.stop();
      r.cpu_receiver = children_cpu() - chb;
      // Judged by the last file of the payload having arrived in `in`, the inbound for
      // password-protected sessions; `inu` and the temporary directory are separate.
      r.ok = std::filesystem::exists(T + "/a/in/" + std::filesystem::path(p.files.back()).filename().string());
      break;
    }
    case kCases:
      break;
  }
  std::error_code ec;
  // The error_code form does not throw. Each process and session of the case has ended with its
  // scope by now.
  std::filesystem::remove_all(T, ec);
  // Keeps the divisions by this time finite when a case stopped before it was measured.
  r.secs = std::max(r.secs, 1e-6);
  (void)p;
  return r;
}

const char* const kNames[kCases] = {"kov->binkd", "binkd->kov", "kov->kov", "binkd->binkd", "binkd->binkd CRYPT"};
// The times of each case of this run (every repetition), by [case][big]:
// empty when it did not run or failed.
std::vector<double> g_times[kCases][2];

// Sorts its own copy. With an even count it takes the upper of the two middle values, so 1, 2, 3,
// 4 gives 3; with no values it gives 0, which main() reads as "no result".
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void bm_bink(benchmark::State& state) {
  Case c = Case(state.range(0));
  bool big = state.range(1) != 0;
  if (c != KOV_TO_KOV && access("/usr/sbin/binkd", X_OK) != 0) {
    state.SkipWithError("binkd not installed");
    return;
  }
  Result r;
  for (auto _ : state) {
    r = run_case(c, big);
    // Only the span measured inside run_case counts, not the payload writing or the cleanup.
    state.SetIterationTime(r.secs);
  }
  if (!r.ok) {
    state.SkipWithError("transfer failed");
    return;
  }
  // Reached by successful runs only. Each repetition enters this function again and adds one time.
  g_times[c][big ? 1 : 0].push_back(r.secs);
  // With the defaults, 2000 files of 2 KB are 4000 KB, or 3.91 MB.
  double mb = big ? double(env_num("KOV_BENCH_BINK_MB", 256))
                  : double(env_num("KOV_BENCH_BINK_FILES", 2000) * env_num("KOV_BENCH_BINK_KB", 2)) / 1024.0;
  double files = big ? 1 : double(env_num("KOV_BENCH_BINK_FILES", 2000));
  state.counters["MB/s"] = mb / r.secs;
  state.counters["files/s"] = files / r.secs;
  state.counters["cpu_send_s"] = r.cpu_sender;
  state.counters["cpu_recv_s"] = r.cpu_receiver;
  state.SetLabel(std::string(kNames[c]) + (big ? " one file" : " small files"));
}

}  // namespace

// Five cases times two payloads, the large file (1) and the small files (0). One iteration is one
// complete transfer.
BENCHMARK(bm_bink)
    ->ArgsProduct({{KOV_TO_BINKD, BINKD_TO_KOV, KOV_TO_KOV, BINKD_TO_BINKD, BINKD_TO_BINKD_CRYPT}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Replaces the library's ready-made main because the ratios need the times of all cases, which
// exist only after the last one has run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int big = 1; big >= 0; --big) {
    // 0 when the plain binkd pair was filtered out or failed; the times are then printed without a
    // ratio.
    double anchor = median_of(g_times[BINKD_TO_BINKD][big]);
    std::printf("%s, median time against binkd->binkd without CRYPT (%.3f s):\n", big ? "one file" : "small files",
                anchor);
    for (int c = 0; c < kCases; ++c) {
      double t = median_of(g_times[c][big]);
      if (c == BINKD_TO_BINKD || t <= 0) continue;
      if (anchor > 0)
        std::printf("  %-20s %8.3f s  ratio %.2f\n", kNames[c], t, t / anchor);
      else
        std::printf("  %-20s %8.3f s\n", kNames[c], t);
    }
  }
  return 0;
}
