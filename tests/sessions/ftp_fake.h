// A scripted FTP server for the client's tests: one control connection on
// 127.0.0.1, every command recorded and answered by the test's handler,
// with the data-connection moves a test needs (a passive listener that
// may advertise another address, an active connection from a chosen
// source address).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ftptest {

inline int listen_on(const char* addr, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits at most ms for a connection.
inline int accept_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return ::accept(fd, nullptr, nullptr);
}

class FakeServer {
 public:
  using Handler = std::function<void(FakeServer&, const std::string& verb, const std::string& arg)>;

  explicit FakeServer(Handler h, std::vector<std::string> greeting = {"220 ready"})
      : handler_(std::move(h)), greeting_(std::move(greeting)) {
    lfd_ = listen_on("127.0.0.1", &port_);
    th_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    close_data();
    if (pasv_fd_ >= 0) ::close(pasv_fd_);
    if (lfd_ >= 0) ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
  }
  int connections() const { return connections_.load(); }

  void reply(const std::string& line) {
    std::string l = line + "\r\n";
    (void)!::send(cfd_, l.data(), l.size(), MSG_NOSIGNAL);
  }
  // 227 for a passive listener on 127.0.0.1, advertising `advertised`
  // ("a,b,c,d").
  void pasv(const char* advertised = "127,0,0,1") {
    if (pasv_fd_ >= 0) ::close(pasv_fd_);
    uint16_t p = 0;
    pasv_fd_ = listen_on("127.0.0.1", &p);
    reply("227 Entering Passive Mode (" + std::string(advertised) + "," + std::to_string(p / 256) + "," +
          std::to_string(p % 256) + ")");
    passive_ = true;
  }
  // The data connection of the current transfer: accepted (passive) or
  // made to the PORT address from the source address (active).
  bool open_data(const char* from = "127.0.0.1") {
    close_data();
    if (passive_) {
      dfd_ = accept_within(pasv_fd_, 5000);
      return dfd_ >= 0;
    }
    dfd_ = connect_from(from);
    return dfd_ >= 0;
  }
  int connect_from(const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&port_target_), sizeof port_target_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void data_send(const std::string& d) { (void)!::send(dfd_, d.data(), d.size(), MSG_NOSIGNAL); }
  std::string data_recv_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(dfd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  void close_data() {
    if (dfd_ >= 0) ::close(dfd_);
    dfd_ = -1;
  }
  bool passive() const { return passive_; }

  // The usual answers: login, MODE, TYPE, PASV, PORT, QUIT, REIN, NOOP.
  // True when the verb was one of them.
  bool standard(const std::string& verb, const std::string& arg) {
    if (verb == "USER")
      reply("331 password please");
    else if (verb == "PASS")
      reply("230 logged in");
    else if (verb == "MODE" || verb == "TYPE")
      reply("200 ok");
    else if (verb == "PASV")
      pasv();
    else if (verb == "PORT")
      port_command(arg, true);
    else if (verb == "QUIT")
      reply("221 bye");
    else if (verb == "REIN")
      reply("220 again");
    else
      return false;
    return true;
  }
  void port_command(const std::string& arg, bool accept) {
    int v[6] = {};
    if (std::sscanf(arg.c_str(), "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
      reply("501 bad");
      return;
    }
    port_target_ = {};
    port_target_.sin_family = AF_INET;
    port_target_.sin_port = htons(uint16_t(v[4] * 256 + v[5]));
    port_target_.sin_addr.s_addr = htonl(uint32_t(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]));
    passive_ = false;
    reply(accept ? "200 PORT ok" : "500 no PORT here");
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = accept_within(lfd_, 100);
      if (fd < 0) continue;
      ++connections_;
      cfd_ = fd;
      for (const std::string& g : greeting_) reply(g);
      std::string line;
      char c;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (stop_) break;
        if (r != 1) continue;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) break;
        if (c == '\r') continue;
        if (c != '\n') {
          line += c;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(lock_);
          commands_.push_back(line);
        }
        size_t sp = line.find(' ');
        std::string verb = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        handler_(*this, verb, arg);
        line.clear();
        if (verb == "QUIT") break;
      }
      ::close(fd);
      cfd_ = -1;
    }
  }

  Handler handler_;
  std::vector<std::string> greeting_;
  int lfd_ = -1, cfd_ = -1, dfd_ = -1, pasv_fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in port_target_{};
  bool passive_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::thread th_;
};

}  // namespace ftptest
