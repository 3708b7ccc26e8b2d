/*
 * Starts FTP servers as child processes on loopback and relays FTP sessions through a threaded
 * proxy. A server's constructor settles its directories and login; start() then picks a free port,
 * writes any configuration the server reads, spawns it and waits until the port answers. The proxy
 * has one accept thread, which starts a control thread per client, which in turn starts a data
 * thread per 227 reply it rewrites. Those threads share stop_, the cut_ flag and the thread list,
 * and their polls time out after 100 ms so that a stop is noticed.
 */
#include "tests/system/ftp_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sys {

namespace {

bool wait_port(uint16_t port) {
  return wait_until([&] { return port_answers(port); }, 10000);
}

// The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
// back. On failure the result is -1 and *port is left untouched; otherwise the caller owns the
// descriptor.
int listen_any(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it SIGPIPE could end the whole test process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void stop_process(Process& p) {
  if (p.pid <= 0) return;
  p.signal(SIGTERM);
  // The forced kill comes only after the polite SIGTERM has gone unanswered for the waiting time.
  if (p.wait(5000) == -1) p.kill_now();
}

}  // namespace

// ---------------------------------------------------------------- vsftpd

Vsftpd::Vsftpd(const std::string& root) {
  dir_ = root + "/vsftpd";
  home_ = dir_ + "/root";
  area_ = "pub";
  user_ = "anonymous";
  password_ = "Sysop-Secret-Pw1";
  make_dirs(home_ + "/" + area_);
  make_dirs(dir_ + "/empty");
  ::chmod(home_.c_str(), 0755);
  // Anonymous uploads are written as the ftp account; the login root
  // itself must not be writable.
  if (passwd* pw = getpwnam("ftp")) {
    // A failed chown is tolerated because the mode 0777 set below lets the ftp account write
    // whoever owns the directory.
    if (::chown((home_ + "/" + area_).c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    }
  }
  ::chmod((home_ + "/" + area_).c_str(), 0777);
}

bool Vsftpd::installed() {
  return ::access("/usr/sbin/vsftpd", X_OK) == 0 && getpwnam("ftp") != nullptr;
}

bool Vsftpd::start(const FtpServerOptions& o) {
  port_ = free_port();
  std::string conf = dir_ + "/vsftpd.conf";
  // background=NO keeps vsftpd in the foreground, so the spawned pid is the server itself and
  // stop() signals the right process. The two limits of 0 mean unlimited clients.
  write(conf, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                  "\nbackground=NO\nanonymous_enable=YES\nanon_root=" + home_ +
                  "\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                  "anon_umask=022\nwrite_enable=YES\nlocal_enable=NO\nsecure_chroot_dir=" +
                  dir_ + "/empty\nxferlog_enable=NO\nvsftpd_log_file=" + dir_ +
                  "/vsftpd.log\nseccomp_sandbox=NO\nconnect_from_port_20=NO\npasv_address=127.0.0.1\n"
                  "max_per_ip=0\nmax_clients=0\npasv_enable=" +
                  std::string(o.pasv_allowed ? "YES" : "NO") +
                  "\nport_enable=" + (o.port_allowed ? "YES" : "NO") + "\n");
  proc_ = spawn({"/usr/sbin/vsftpd", conf}, dir_, dir_ + "/out.txt");
  return wait_port(port_);
}

void Vsftpd::stop() {
  stop_process(proc_);
}

// ---------------------------------------------------------------- proftpd

std::string Proftpd::program() {
  std::string cache = std::string(KOV_BINARY_DIR) + "/peers/proftpd";
  std::string prog = cache + "/root/usr/sbin/proftpd";
  make_dirs(cache);
  // Tests run in parallel processes: one of them unpacks.
  int lock = ::open((cache + "/lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  // Checked while holding the lock: a process that waited for another's unpacking finds the
  // program here and skips the download. The result of run is not looked at, since the access test
  // at the end decides.
  if (::access(prog.c_str(), X_OK) != 0) {
    std::string out;
    run({"/bin/sh", "-c",
         "rm -f *.deb && apt-get download proftpd-core && dpkg-deb -x proftpd-core_*.deb root"},
        cache, 120000, &out);
  }
  // Closing the descriptor also releases the lock.
  if (lock >= 0) ::close(lock);
  return ::access(prog.c_str(), X_OK) == 0 ? prog : "";
}

Proftpd::Proftpd(const std::string& root) {
  dir_ = root + "/proftpd";
  home_ = dir_ + "/home";
  area_ = "in";
  user_ = "fido";
  password_ = "Sysop-Secret-Pw2";
  make_dirs(home_ + "/" + area_);
  make_dirs(dir_ + "/run");
}

bool Proftpd::start(const FtpServerOptions& o) {
  std::string prog = program();
  if (prog.empty()) return false;
  std::string hash;
  // The user file holds a crypt hash, not the password itself. openssl ends its output with a
  // newline, which is stripped below because it would break the passwd line in two.
  if (run({"/usr/bin/openssl", "passwd", "-1", password_}, dir_, 10000, &hash) != 0) return false;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // The user has uid and gid 0, which is why the configuration below needs RootLogin on.
  write(dir_ + "/passwd", user_ + ":" + hash + ":0:0::" + home_ + ":/bin/sh\n");
  write(dir_ + "/group", "root:x:0:\n");
  ::chmod((dir_ + "/passwd").c_str(), 0600);
  ::chmod((dir_ + "/group").c_str(), 0600);
  port_ = free_port();
  std::string limits;
  // The extended commands are denied along with the plain ones, so a client cannot reach a refused
  // mode through EPRT or EPSV.
  if (!o.port_allowed) limits += "<Limit PORT EPRT>\n  DenyAll\n</Limit>\n";
  if (!o.pasv_allowed) limits += "<Limit PASV EPSV>\n  DenyAll\n</Limit>\n";
  std::string conf = dir_ + "/proftpd.conf";
  write(conf, "ServerName \"test\"\nServerType standalone\nDefaultServer on\nPort " + std::to_string(port_) +
                  "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nUser root\nGroup root\n"
                  "RootLogin on\nRequireValidShell off\nAuthOrder mod_auth_file.c\nAuthUserFile " +
                  dir_ + "/passwd\nAuthGroupFile " + dir_ + "/group\nDefaultRoot ~\nPidFile " + dir_ +
                  "/run/proftpd.pid\nScoreboardFile " + dir_ +
                  "/run/scoreboard\nDelayTable none\nWtmpLog off\n"
                  "SystemLog " +
                  dir_ +
                  "/system.log\nTransferLog none\nUseReverseDNS off\nAllowOverwrite on\n"
                  "AllowStoreRestart on\nAllowRetrieveRestart on\nMaxInstances 100\n" +
                  limits);
  // -n keeps proftpd from detaching, so proc_ stays the server that stop() must end.
  proc_ = spawn({prog, "-n", "-c", conf}, dir_, dir_ + "/out.txt");
  return wait_port(port_);
}

void Proftpd::stop() {
  stop_process(proc_);
}

// ---------------------------------------------------------------- pyftpdlib

PyFtpd::PyFtpd(const std::string& root, const std::string& mode) : mode_(mode) {
  dir_ = root + "/pyftpd";
  home_ = dir_ + "/home";
  area_ = "";
  user_ = "fido";
  password_ = "Sysop-Secret-Pw3";
  make_dirs(home_);
}

bool PyFtpd::installed() {
  return run({"/usr/bin/python3", "-c", "import pyftpdlib"}, "/", 10000) == 0;
}

bool PyFtpd::start(const FtpServerOptions& o) {
  (void)o;
  port_ = free_port();
  proc_ = spawn(
      {"/usr/bin/python3", std::string(KOV_SOURCE_DIR) + "/tests/system/ftp_fault_server.py", "--port",
       std::to_string(port_), "--home", home_, "--user", user_, "--password", password_, "--mode", mode_},
      dir_, dir_ + "/out.txt");
  return wait_port(port_);
}

void PyFtpd::stop() {
  stop_process(proc_);
}

// ---------------------------------------------------------------- the cutting proxy

FtpCutProxy::FtpCutProxy(uint16_t server_port, long cut_after)
    : server_port_(server_port), cut_after_(cut_after) {
  listen_fd_ = listen_any(&port_);
  // Without a listening socket no thread starts, and ok() reports false.
  if (listen_fd_ >= 0) main_ = std::thread([this] { accept_loop(); });
}

FtpCutProxy::~FtpCutProxy() {
  stop_ = true;
  if (main_.joinable()) main_.join();
  // Control threads may still start data threads while they end.
  for (;;) {
    // The batch is swapped out under the lock but joined outside it: a control thread being joined
    // may call spawn_thread, which takes the same lock, and would deadlock. An empty list means
    // that no control thread is left to add more.
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(lock_);
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (std::thread& t : ts)
      if (t.joinable()) t.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FtpCutProxy::spawn_thread(std::thread t) {
  std::lock_guard<std::mutex> g(lock_);
  threads_.push_back(std::move(t));
}

void FtpCutProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c >= 0) spawn_thread(std::thread([this, c] { control(c); }));
  }
}

void FtpCutProxy::control(int client) {
  int server = connect_local(server_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  // Holds server bytes until a newline arrives, so a 227 reply split across two reads is still
  // recognised and rewritten whole.
  std::string from_server;
  char buf[8192];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(server, buf, size_t(n))) break;
    }
    if (p[1].revents) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      from_server.append(buf, size_t(n));
      size_t nl;
      bool failed = false;
      while ((nl = from_server.find('\n')) != std::string::npos) {
        std::string line = from_server.substr(0, nl + 1);
        from_server.erase(0, nl + 1);
        int v[6];
        size_t open = line.find('(');
        if (line.rfind("227 ", 0) == 0 && open != std::string::npos &&
            std::sscanf(line.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5]) == 6) {
          uint16_t mine = 0;
          int lfd = listen_any(&mine);
          // The port is sent as two bytes, high one first: "195,80" gives 195 * 256 + 80 = 50000.
          // The address numbers are parsed but unused, as data() connects to loopback.
          uint16_t theirs = uint16_t(v[4] * 256 + v[5]);
          // The socket already listens before the rewritten reply goes out, so a client that
          // connects at once is queued even if this thread has not reached accept.
          spawn_thread(std::thread([this, lfd, theirs] { data(lfd, theirs); }));
          line = "227 Entering Passive Mode (127,0,0,1," + std::to_string(mine / 256) + "," +
                 std::to_string(mine % 256) + ").\r\n";
        }
        if (!send_all(client, line.data(), line.size())) failed = true;
      }
      if (failed) break;
    }
  }
  ::close(server);
  ::close(client);
}

// Takes ownership of lfd, accepts one client within about 10 seconds (100 polls of 100 ms) and
// closes it.
void FtpCutProxy::data(int lfd, uint16_t server_data_port) {
  int client = -1;
  for (int i = 0; i < 100 && client < 0 && !stop_; ++i) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) client = ::accept(lfd, nullptr, nullptr);
  }
  ::close(lfd);
  if (client < 0) return;
  int server = connect_local(server_data_port);
  if (server < 0) {
    ::close(client);
    return;
  }
  long passed = 0;
  bool cutting = false;
  char buf[16384];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    bool end = false;
    for (int i = 0; i < 2 && !end; ++i) {
      if (!p[i].revents) continue;
      int from = i == 0 ? client : server, to = i == 0 ? server : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        end = true;
        break;
      }
      size_t pass = size_t(n);
      // passed counts both directions together. With a limit of 700000 and 688128 bytes passed, a
      // read of 16384 would go over, so only 11872 are forwarded. A connection that carries
      // exactly the limit is not cut.
      if (!cutting && !cut_.load() && passed + n > cut_after_) {
        bool expected = false;
        // Several data threads may get here together; the exchange lets one win, and the losers
        // relay their data whole.
        if (cut_.compare_exchange_strong(expected, true)) {
          cutting = true;
          pass = size_t(cut_after_ - passed);
        }
      }
      if (!send_all(to, buf, pass)) end = true;
      passed += long(pass);
      if (cutting) end = true;
    }
    if (end) break;
  }
  // A cut connection is reset rather than ended cleanly.
  if (cutting) {
    // Linger with a zero timeout makes close send a reset. In FTP stream mode a normal close marks
    // the end of the file, so the receiver could take the shortened data for a complete transfer.
    linger l{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(server);
  ::close(client);
}

}  // namespace sys
