// What the tests that run exim (and dovecot) on 127.0.0.1 share: the main
// section of exim's configuration, starting a daemon and waiting until it
// answers, and stopping it.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace kovtest {

// The main section of an exim configuration for a daemon on 127.0.0.1:port
// that keeps its spool, log and pid file under dir and accepts kov.test as
// its local domain; no TLS, no lookups. Options of the caller's own follow.
inline std::string exim_conf_head(uint16_t port, const std::string& dir) {
  return "primary_hostname = mx.kov.test\n"
         "domainlist local_domains = kov.test\n"
         "daemon_smtp_ports = " + std::to_string(port) + "\n"
         "local_interfaces = 127.0.0.1\n"
         "spool_directory = " + dir + "/spool\n"
         "log_file_path = " + dir + "/log/%slog\n"
         "pid_file_path = " + dir + "/exim.pid\n"
         "keep_environment =\n"
         "exim_user = root\n"
         "exim_group = root\n"
         "tls_advertise_hosts =\n"
         "host_lookup =\n"
         "rfc1413_hosts =\n";
}

// The daemon's pid once its pid file names it and the port answers (at
// most 10 s), else 0.
inline pid_t wait_daemon(const std::string& pid_file, uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    usleep(50000);
    std::string p = read_file(pid_file);
    pid_t pid = p.empty() ? 0 : static_cast<pid_t>(std::atoi(p.c_str()));
    if (pid > 0 && port_answers(port)) return pid;
  }
  return 0;
}

// Ends the daemon and waits (at most 5 s) until it has gone.
inline void stop_daemon(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50000);
}

// Starts exim as a daemon on dir/exim.conf (queue runs every `queue_run`);
// its pid, or 0 with *why telling what went wrong.
inline pid_t exim_start(const char* exim, const std::string& dir, uint16_t port, std::string* why,
                        const char* queue_run = "30m") {
  std::string cmd = std::string(exim) + " -C " + dir + "/exim.conf -bd -q" + queue_run + " >" + dir +
                    "/start.out 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    *why = read_file(dir + "/start.out");
    return 0;
  }
  pid_t pid = wait_daemon(dir + "/exim.pid", port);
  if (pid <= 0) *why = read_file(dir + "/log/paniclog") + read_file(dir + "/log/mainlog");
  return pid;
}

}  // namespace kovtest
