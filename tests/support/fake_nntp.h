// A scripted NNTP server for the client's tests: one connection on a
// loopback port, the greeting, then the test's script; the commands it
// read are kept.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peers.h"

namespace kovtest {

struct FakeNntp {
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread th;
  std::vector<std::string> commands;
  std::string pending;
  int fd = -1;

  FakeNntp(std::string greeting, std::function<void(FakeNntp&)> script) {
    listen_fd = listen_loopback(&port);
    th = std::thread([this, greeting, script] {
      if (!wait_readable(listen_fd, 5000, stop)) return;
      fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      send(greeting);
      script(*this);
      ::close(fd);
    });
  }
  // Waits until the script has run to its end (the client has gone).
  void finish() {
    if (th.joinable()) th.join();
  }
  ~FakeNntp() {
    stop = true;
    if (th.joinable()) th.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }
  void send(const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  bool command(std::string* line = nullptr) {
    std::string l;
    if (!read_line(fd, &l, &pending, 5000, stop)) return false;
    commands.push_back(l);
    if (line != nullptr) *line = l;
    return true;
  }
  // Reads a posted text up to its "." line, as sent (CR LF kept).
  std::string posted() {
    std::string text, l;
    while (read_line(fd, &l, &pending, 5000, stop) && l != ".") text += l + "\r\n";
    return text;
  }
  // Answers every command with the reply until the client goes.
  void answer_all(const std::string& reply) {
    while (command()) send(reply);
  }
};

}  // namespace kovtest
