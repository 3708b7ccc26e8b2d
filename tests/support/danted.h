// A Dante SOCKS server on 127.0.0.1 for one test (package dante-server):
// no authentication, connect and bind for loopback clients; stopped when
// the record goes.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace kovtest {

inline const char* const kDanted = "/usr/sbin/danted";

struct Danted {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string log;

  // Starts it with its configuration, pid file and log in dir; true once
  // it answers on its port.
  bool start(const ScratchDir& dir) {
    port = free_port();
    log = dir.file("danted.log");
    std::string conf = dir.file("danted.conf");
    std::ofstream f(conf);
    f << "logoutput: " << log << "\n"
      << "internal: 127.0.0.1 port = " << port << "\n"
      << "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
      << "user.privileged: root\nuser.unprivileged: nobody\n"
      << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect disconnect error\n}\n"
      << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect bind bindreply\n"
      << "  log: connect disconnect error\n}\n";
    f.close();
    std::string pidfile = dir.file("danted.pid");
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(kDanted, "danted", "-f", conf.c_str(), "-p", pidfile.c_str(), "-N", "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (port_answers(port)) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  ~Danted() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      usleep(50 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace kovtest
