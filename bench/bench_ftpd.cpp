// kovaline's FTP server against vsftpd on loopback, both serving the same
// directory, in one run: curl downloading (RETR) and uploading (STOR) one
// large file, and 200 sessions held open at once, each logging in and
// completing a download before any of them quits. Each case reports MB/s
// or sessions/s; the ratios ours / vsftpd are printed at the end.
//
// kovaline runs as the resident program built beside this benchmark
// (kovaline, kovconf and kov.dat in the same directory), configured with
// kovconf. Our uploads are synced to disk before the server answers 226;
// vsftpd's are not.
//
// KOV_BENCH_FTPD_MB: size of the large file in MB (default 256).
// KOV_BENCH_FTPD_SESSIONS: sessions held at once (default 200).
// Needs root, /usr/sbin/vsftpd (and the ftp account it creates) and curl.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

long env_num(const char* name, long def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : def;
}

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

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

int run_program(const std::vector<std::string>& argv, const std::string& cwd = "") {
  pid_t pid = spawn(argv, cwd);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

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

std::string self_dir() {
  char b[4096];
  ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return ".";
  std::string p(b, size_t(n));
  return p.substr(0, p.rfind('/'));
}

constexpr const char* kUser = "bench";
constexpr const char* kPass = "Bench-9";

// Both servers on one area: vsftpd anonymous, ours a user with every right.
struct Setup {
  std::string root, area, node;
  uint16_t vs_port = 0, kov_port = 0;
  pid_t vs_pid = -1, kov_pid = -1;
  bool ok = false;
  long mb = env_num("KOV_BENCH_FTPD_MB", 256);
  long sessions = env_num("KOV_BENCH_FTPD_SESSIONS", 200);

  Setup() {
    char tmpl[] = "/tmp/kovbenchftpd.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    area = root + "/area";
    node = root + "/node";
    passwd* ftp = getpwnam("ftp");
    if (ftp == nullptr || ::access("/usr/sbin/vsftpd", X_OK) != 0 || ::geteuid() != 0) return;
    for (const std::string& d : {area + "/pub", root + "/empty", root + "/local"})
      std::filesystem::create_directories(d);
    for (const char* d : {"temp", "queue", "work", "sem", "netmail", "inbound", "secure", "log", "outbound"})
      std::filesystem::create_directories(node + "/" + d);
    if (::chown((area + "/pub").c_str(), ftp->pw_uid, ftp->pw_gid) != 0) return;
    ::chmod((area + "/pub").c_str(), 0777);
    write_random(area + "/pub/big.bin", size_t(mb) << 20, 99);
    write_random(area + "/pub/small.bin", 65536, 7);
    write_random(root + "/local/up.bin", size_t(mb) << 20, 98);
    ok = start_vsftpd() && start_kovaline();
  }

  bool start_vsftpd() {
    vs_port = pick_port();
    std::string conf = root + "/vsftpd.conf";
    std::ofstream(conf)
        << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << vs_port
        << "\nbackground=NO\nanonymous_enable=YES\nanon_root=" << area
        << "\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
           "write_enable=YES\nlocal_enable=NO\nsecure_chroot_dir="
        << root
        << "/empty\nxferlog_enable=NO\nseccomp_sandbox=NO\npasv_address=127.0.0.1\n"
           "max_per_ip=0\nmax_clients=0\n";
    vs_pid = spawn({"/usr/sbin/vsftpd", conf}, "");
    for (int i = 0; i < 200 && !answers(vs_port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return answers(vs_port);
  }

  bool start_kovaline() {
    kov_port = pick_port();
    std::string n = node;
    std::ofstream(root + "/node.toml")
        << "[general]\nsysop_name = \"Bench\"\nsystem_name = \"bench\"\nlocation = \"Loopback\"\nstamp = 1\n"
           "akas = [\"2:5020/1.0\"]\ntemp_dir = \""
        << n << "/temp/\"\nqueue_dir = \"" << n << "/queue/\"\nwork_dir = \"" << n
        << "/work/\"\nsemaphore_dir = \"" << n << "/sem/\"\nnetmail_dir = \"" << n
        << "/netmail/\"\ninbound_dir = \"" << n << "/inbound/\"\nsecure_inbound_dir = \"" << n
        << "/secure/\"\nlog_file = \"" << n
        << "/log/kovaline.log\"\nlog_mask = 0x03\nmailer_kind = 1\nmailer_dir = \"" << n
        << "/outbound/\"\nmailer_sem_dir = \"" << n
        << "/sem/\"\numask = 0o022\n\n[server]\nftp_server = true\n\n"
        << "[ftpserv]\nport = " << kov_port
        << "\nmax_known = 1000\nidle_minutes = 5\n\n[[ftpserv.class]]\nclass_id = "
           "1\n[[ftpserv.class.mount]]\nreal = \""
        << area << "/\"\npath = \"/\"\n\n[[ftpuser]]\nname = \"" << kUser << "\"\npassword = \"" << kPass
        << "\"\nclass_id = 1\nhome = \"/\"\n[[ftpuser.right]]\npath = \"/\"\nread = true\nwrite = true\n"
           "enter = true\nlist = true\ndelete = true\n";
    std::string dir = self_dir();
    if (run_program({dir + "/kovconf", "build", root + "/node.toml", node}) != 0) return false;
    std::filesystem::copy_file(dir + "/kov.dat", node + "/kov.dat");
    kov_pid = spawn({dir + "/kovaline", "-da"}, node);
    for (int i = 0; i < 500 && !answers(kov_port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return answers(kov_port);
  }

  ~Setup() {
    if (kov_pid > 0) {
      std::ofstream(node + "/sem/kovexit.now") << "";
      for (int i = 0; i < 500; ++i) {
        if (waitpid(kov_pid, nullptr, WNOHANG) == kov_pid) {
          kov_pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (kov_pid > 0) {
        kill(kov_pid, SIGKILL);
        waitpid(kov_pid, nullptr, 0);
      }
    }
    if (vs_pid > 0) {
      kill(vs_pid, SIGTERM);
      waitpid(vs_pid, nullptr, 0);
    }
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  uint16_t port(bool ours) const { return ours ? kov_port : vs_port; }
  std::string url(bool ours, const std::string& path) const {
    std::string login = ours ? std::string(kUser) + ":" + kPass : "anonymous:bench";
    return "ftp://" + login + "@127.0.0.1:" + std::to_string(port(ours)) + path;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// ---- the held sessions ----

struct Conn {
  int fd = -1;
  std::string buf;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool open(const std::string& from, uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &b.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The code of the next whole reply, 0 when none came within 60 s.
  int reply(int wait_ms = 60000) {
    for (;;) {
      size_t lf;
      while ((lf = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        if (line.size() >= 4 && line[3] == ' ') {
          last = line;
          return std::atoi(line.c_str());
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return 0;
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return 0;
      buf.append(b, size_t(n));
    }
  }
  int cmd(const std::string& c) {
    std::string l = c + "\r\n";
    if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != ssize_t(l.size())) return 0;
    return reply();
  }
  std::string last;
};

// One session: log in, download the small file through PASV, then wait
// for every other session before QUIT. True when its transfer completed.
bool one_session(const Setup& s, bool ours, int i, std::atomic<int>* done, std::atomic<int>* retries,
                 std::mutex* m, std::condition_variable* cv, int total) {
  std::string from = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250);
  // A client that gets no greeting gives up after a few seconds and
  // connects again, as real clients do: a server whose listen queue
  // overflowed loses the connection without either side noticing.
  Conn c;
  bool ok = false;
  for (int tries = 0; tries < 10 && !ok; ++tries) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.buf.clear();
    ok = c.open(from, s.port(ours)) && c.reply(3000) == 220;
    if (!ok) retries->fetch_add(1);
  }
  ok = ok && c.cmd(std::string("USER ") + (ours ? kUser : "anonymous")) == 331;
  ok = ok && c.cmd(std::string("PASS ") + (ours ? kPass : "bench")) == 230;
  ok = ok && c.cmd("TYPE I") == 200 && c.cmd("PASV") == 227;
  int h1, h2, h3, h4, p1, p2;
  ok = ok && std::sscanf(c.last.c_str() + c.last.find('(') + 1, "%d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1,
                         &p2) == 6;
  Conn d;
  ok = ok && d.open(from, uint16_t(p1 * 256 + p2));
  ok = ok && c.cmd("RETR /pub/small.bin") == 150;
  size_t got = 0;
  while (ok) {
    char b[16384];
    ssize_t n = ::recv(d.fd, b, sizeof b, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  ok = ok && got == 65536 && c.reply() == 226;
  {
    std::unique_lock<std::mutex> l(*m);
    done->fetch_add(1);
    cv->notify_all();
    cv->wait_for(l, std::chrono::seconds(120), [&] { return done->load() >= total; });
  }
  c.cmd("QUIT");
  return ok;
}

enum Case { RETR_OURS, RETR_VSFTPD, STOR_OURS, STOR_VSFTPD, SESSIONS_OURS, SESSIONS_VSFTPD, CASES };
double g_rate[CASES] = {};

void bm_ftpd(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("the servers cannot run here (root, vsftpd and curl needed)");
    return;
  }
  int c = int(state.range(0));
  bool ours = c % 2 == 0;
  bool ok = true;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (c == RETR_OURS || c == RETR_VSFTPD) {
      ok = run_program(
               {"/usr/bin/curl", "-s", "-o", s.root + "/local/got.bin", s.url(ours, "/pub/big.bin")}) == 0;
    } else if (c == STOR_OURS || c == STOR_VSFTPD) {
      std::string name = ours ? "/pub/up-ours.bin" : "/pub/up-vsftpd.bin";
      ok = run_program({"/usr/bin/curl", "-s", "-T", s.root + "/local/up.bin", s.url(ours, name)}) == 0;
    } else {
      int n = int(s.sessions);
      std::atomic<int> done{0}, good{0}, retries{0};
      std::mutex m;
      std::condition_variable cv;
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
          if (one_session(s, ours, i, &done, &retries, &m, &cv, n)) good.fetch_add(1);
        });
      for (std::thread& t : threads) t.join();
      ok = good.load() == n;
      state.counters["completed"] = good.load();
      state.counters["reconnects"] = retries.load();
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
  }
  if (!ok) {
    state.SkipWithError("a transfer failed");
    return;
  }
  bool sessions = c >= SESSIONS_OURS;
  g_rate[c] = sessions ? double(s.sessions) / secs : double(s.mb) / secs;
  state.counters[sessions ? "sessions/s" : "MB/s"] = g_rate[c];
  static const char* names[] = {"kovaline RETR",          "vsftpd RETR",
                                "kovaline STOR (synced)", "vsftpd STOR",
                                "kovaline held sessions", "vsftpd held sessions"};
  state.SetLabel(names[c]);
}

}  // namespace

BENCHMARK(bm_ftpd)->DenseRange(0, CASES - 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* what[] = {"RETR throughput", "STOR throughput", "held sessions with a transfer each"};
  for (int i = 0; i < 3; ++i)
    if (g_rate[2 * i] <= 0 || g_rate[2 * i + 1] <= 0)
      std::printf("%s: no ratio, %s did not complete\n", what[i], g_rate[2 * i] <= 0 ? "kovaline" : "vsftpd");
    else
      std::printf("%s: kovaline / vsftpd = %.2f (rate; above 1 is faster)\n", what[i],
                  g_rate[2 * i] / g_rate[2 * i + 1]);
  return 0;
}
