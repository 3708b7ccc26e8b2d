// FTP client throughput against vsftpd on loopback, all in one run: many
// small uploads (our tree upload, the LPUT command, against `lftp mput`)
// and one large download (our get into the local directory, with its
// CRC-32 and MD5, against curl). Each case reports files/s and MB/s;
// the ratios ours / anchor are printed at the end.
//
// KOV_BENCH_FTP_FILES: number of small files (default 500).
// KOV_BENCH_FTP_KB: size of each small file in KB (default 2).
// KOV_BENCH_FTP_MB: size of the large file in MB (default 256).
// Needs /usr/sbin/vsftpd (and the ftp account it creates), lftp and curl.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "core/net.h"
#include "fido/q_store.h"
#include "sessions/fscr.h"
#include "sessions/fscr_files.h"
#include "sessions/ftpc.h"

namespace {

// The default applies only when the variable is unset or empty; any other text goes through atol
// as it is, so "0" gives 0.
long env_num(const char* name, long def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : def;
}

// The port in the address is left at 0, so the kernel picks a free one, which getsockname then
// reads back.
uint16_t pick_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One connection attempt, closed at once; used to find out when the server is listening.
bool answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Needs a full path in argv[0], since execv does not search PATH. Returns the exit code, 127 when
// the program could not be executed and -1 when a signal ended it, so a comparison with 0 covers
// every failure.
int run_program(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The same seed gives the same content. Bytes are filled four at a time and the last step is cut:
// with 10 bytes left, two whole words are copied and then 2 bytes of a third.
void write_random(const std::string& path, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> buf(1 << 20);
  std::ofstream out(path, std::ios::binary);
  while (n > 0) {
    size_t k = std::min(n, buf.size());
    for (size_t i = 0; i < k; i += 4) {
      uint32_t v = rng();
      std::memcpy(&buf[i], &v, std::min<size_t>(4, k - i));
    }
    out.write(buf.data(), std::streamsize(k));
    n -= k;
  }
}

// One vsftpd with an anonymous, writable pub/ under root, and the data.
struct Setup {
  std::string root, home, files;
  uint16_t port = 0;
  pid_t pid = -1;
  bool ok = false;
  long nfiles, kb, mb;

  // Each early return leaves `ok` false, which makes the benchmarks skip with an error. The
  // destructor still removes what was created up to then.
  Setup()
      : nfiles(env_num("KOV_BENCH_FTP_FILES", 500)),
        kb(env_num("KOV_BENCH_FTP_KB", 2)),
        mb(env_num("KOV_BENCH_FTP_MB", 256)) {
    char tmpl[] = "/tmp/kovbenchftp.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    home = root + "/root";
    files = root + "/files";
    // The upload directories are given to this account, under which vsftpd serves anonymous users
    // by default.
    passwd* ftp = getpwnam("ftp");
    if (ftp == nullptr || ::access("/usr/sbin/vsftpd", X_OK) != 0) return;
    for (const std::string& d :
         {home + "/pub/ours", home + "/pub/lftp", files, root + "/empty", root + "/got", root + "/work"}) {
      std::filesystem::create_directories(d);
    }
    // The anonymous root itself is left out on purpose of the protocol server: vsftpd refuses a
    // root directory that its user can write to.
    for (const char* d : {"/pub", "/pub/ours", "/pub/lftp"}) {
      if (::chown((home + d).c_str(), ftp->pw_uid, ftp->pw_gid) != 0) return;
      ::chmod((home + d).c_str(), 0777);
    }
    for (long i = 0; i < nfiles; ++i) {
      char name[32];
      // Eight hex digits, so file 10 is 0000000a.pkt.
      std::snprintf(name, sizeof name, "/%08lx.pkt", i);
      write_random(files + name, size_t(kb) * 1024, unsigned(i));
    }
    write_random(home + "/pub/big.bin", size_t(mb) << 20, 99);
    port = pick_port();
    std::string conf = root + "/vsftpd.conf";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before vsftpd starts. background=NO keeps the server in the forked process, so `pid` is the
    // one to signal and wait for.
    std::ofstream(conf)
        << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port
        << "\nbackground=NO\nanonymous_enable=YES\nanon_root=" << home
        << "\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
           "write_enable=YES\nlocal_enable=NO\nsecure_chroot_dir="
        << root
        << "/empty\nxferlog_enable=NO\nseccomp_sandbox=NO\npasv_address=127.0.0.1\n"
           "max_per_ip=0\nmax_clients=0\n";
    pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/sbin/vsftpd", "vsftpd", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Up to 200 tries 20 ms apart, about 4 seconds; the attempt after the loop gives the final
    // answer.
    for (int i = 0; i < 200 && !answers(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ok = answers(port);
  }
  // The server is stopped and reaped before its directories are deleted. `root` is empty only when
  // no scratch directory was made, and then there is nothing to remove.
  ~Setup() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Built on the first call and shared by all cases, so the data is written and the server started
// once. bm_ftp calls it ahead of its timed loop.
Setup& setup() {
  static Setup s;
  return s;
}

// Seconds by Case; 0 means the case has not run, and main() then leaves out its ratio.
double g_secs[4] = {};

// Our side: a logged-in connection and a script context as a task has.
struct Ours {
  GeneralConfig saved = g_cfg;
  FtpConn conn;
  FscrContext ctx;
  char local[FSCR_DIR_SIZE] = "";
  NodeRecord node{};
  char name[NODE_NAME_SIZE] = "";
  explicit Ours(const Setup& s, const std::string& local_dir) {
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/work/", s.root.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/work/", s.root.c_str());
    g_cfg.ftp_flags = FTPC_CFG_PASSIVE;
    g_link_up = 1;
    std::snprintf(local, sizeof local, "%s/", local_dir.c_str());
    // Both directories are the same buffer, with the slash added above at its end.
    ctx.local_dir = local;
    ctx.inbound_dir = local;
    ctx.conn = &conn;
    node.name = name;
  }
  // Disconnects while the configuration the connection was made with is still in place.
  ~Ours() {
    ftpc_disconnect(&conn);
    g_cfg = saved;
  }
};

enum Case { OURS_UPLOADS, LFTP_UPLOADS, OURS_DOWNLOAD, CURL_DOWNLOAD };

void bm_ftp(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("vsftpd cannot run here");
    return;
  }
  int c = int(state.range(0));
  bool ok = true;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (c == OURS_UPLOADS) {
      // Connecting, logging in and, at the end of this block, disconnecting all fall inside the
      // time, as they do for lftp and curl, which are timed as whole programs.
      Ours o(s, s.files);
      ok = ftpc_connect(&o.conn, s.host().c_str(), "anonymous", "bench") == 0 &&
           ftpc_cwd(&o.conn, "/pub/ours") == 0;
      QueueNode* e = q_pseudo_entry_new(&o.node, QN_PSEUDO_SCRIPT);
      // The upload counts as successful only when the number returned equals the number of files
      // generated.
      ok = ok && e != nullptr && fscr_put_tree(&o.ctx, nullptr, e, nullptr, 0, false, false) == s.nfiles;
      q_pseudo_entry_free(e, false);
    } else if (c == LFTP_UPLOADS) {
      // Uploads into a directory of its own, so it never meets the files our side has sent.
      ok = run_program({"/usr/bin/lftp", "-c",
                        "open -u anonymous,bench -p " + std::to_string(s.port) +
                            " 127.0.0.1; cd /pub/lftp; mput " + s.files + "/*"}) == 0;
    } else if (c == OURS_DOWNLOAD) {
      Ours o(s, s.root + "/got");
      ok = ftpc_connect(&o.conn, s.host().c_str(), "anonymous", "bench") == 0 &&
           ftpc_cwd(&o.conn, "/pub") == 0;
      FscrPatterns p;
      // The pattern narrows the fetch to the one large file, so the expected count is 1.
      p.include = {"big.bin"};
      ok = ok && fscr_get_tree(&o.ctx, &p, &o.node, 0, FSCR_GET_LOCAL) == 1;
    } else {
      ok = run_program({"/usr/bin/curl", "-s", "-o", s.root + "/curl.bin",
                        "ftp://anonymous:bench@" + s.host() + "/pub/big.bin"}) == 0;
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
  }
  if (!ok) state.SkipWithError("transfer failed");
  // A repeated run overwrites the earlier time, so the ratios in main() use the last one of each
  // case.
  g_secs[c] = secs;
  bool small = c == OURS_UPLOADS || c == LFTP_UPLOADS;
  // With the defaults, 500 files of 2 KB are 1000 KB, or 0.98 MB.
  double mb = small ? double(s.nfiles * s.kb) / 1024.0 : double(s.mb);
  state.counters["MB/s"] = mb / secs;
  if (small) state.counters["files/s"] = double(s.nfiles) / secs;
  static const char* names[] = {"ours: LPUT of the small files", "lftp mput of the small files",
                                "ours: get of the large file", "curl: the large file"};
  state.SetLabel(names[c]);
}

}  // namespace

// A single iteration, so one run uploads the tree or fetches the file once.
BENCHMARK(bm_ftp)
    ->Arg(OURS_UPLOADS)
    ->Arg(LFTP_UPLOADS)
    ->Arg(OURS_DOWNLOAD)
    ->Arg(CURL_DOWNLOAD)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A ratio needs both times, so a filter that leaves out one side also drops the line. For
  // example, 0.8 s against 1.0 s prints 0.80.
  if (g_secs[LFTP_UPLOADS] > 0 && g_secs[OURS_UPLOADS] > 0)
    std::printf("small uploads: ours / lftp mput = %.2f (time; below 1 is faster)\n",
                g_secs[OURS_UPLOADS] / g_secs[LFTP_UPLOADS]);
  if (g_secs[CURL_DOWNLOAD] > 0 && g_secs[OURS_DOWNLOAD] > 0)
    std::printf("large download: ours / curl = %.2f (time; below 1 is faster)\n",
                g_secs[OURS_DOWNLOAD] / g_secs[CURL_DOWNLOAD]);
  return 0;
}
