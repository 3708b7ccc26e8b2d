// What the tests that run a real peer on 127.0.0.1 share: a free port and
// the wait until the peer answers there; and for the scripted servers of
// the tests, a listening socket and line reading with a deadline.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace kovtest {

// A loopback port that was free a moment ago (0 when none could be had).
// It lies below the kernel's range of ephemeral ports (32768 and up), so
// that no outgoing connection of a test running beside this one takes it
// while its server is down between two runs; chosen at random so that
// parallel tests rarely try the same one.
inline uint16_t free_port() {
  static std::mt19937 pick(std::random_device{}() ^ unsigned(getpid()));
  static std::mutex pick_lock;
  for (int tries = 0; tries < 200; ++tries) {
    uint16_t port;
    {
      std::lock_guard<std::mutex> hold(pick_lock);
      port = uint16_t(20000 + pick() % 12000);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

// Whether something accepts connections on the loopback port.
inline bool port_answers(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(port);
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  ::close(s);
  return ok;
}

// A socket listening on an ephemeral loopback port (in *port), or -1.
inline int listen_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether fd becomes readable within ms (false at once when stop is set).
inline bool wait_readable(int fd, int ms, const std::atomic<bool>& stop) {
  pollfd p = {fd, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop) {
    if (::poll(&p, 1, 50) > 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return false;
}

// One line (without CR LF) from fd, with what was read ahead kept in
// *pending; false when the peer closed or was silent for ms.
inline bool read_line(int fd, std::string* line, std::string* pending, int ms, const std::atomic<bool>& stop) {
  for (;;) {
    size_t lf = pending->find('\n');
    if (lf != std::string::npos) {
      *line = pending->substr(0, lf);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending->erase(0, lf + 1);
      return true;
    }
    if (!wait_readable(fd, ms, stop)) return false;
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    pending->append(b, static_cast<size_t>(n));
  }
}

}  // namespace kovtest
