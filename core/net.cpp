/*
 * Brings the link up at most once per online period and takes it down again. g_link_lock is held
 * during the dial too, so other callers wait for its outcome. After a failed dial g_link_requested
 * stays 1 and g_link_up 0, which keeps later calls from dialling again.
 */
#include "core/net.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/cfg_general.h"
#include "core/log.h"
#include "core/sock.h"
#include "core/sys_run.h"
#include "core/sys_state.h"

std::atomic<int32_t> g_link_requested{0};
std::atomic<uint8_t> g_link_up{0};

namespace {

constexpr uint32_t MSG_DIAL_FAILED = 498;

// Ticks are hundredths of a second, capped at 65535: 30 gives 3000, while 656 would give 65600 and
// becomes 65535.
uint16_t seconds_to_ticks(int seconds) {
  if (seconds <= 0) return 0;
  long t = long(seconds) * 100;
  return t > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(t);
}

// The dial and hang-up programs of the configuration directory.
void run_script(const char* name) {
  std::string program = sys_config_program(name);
  log_write(LOG_TRACE, "System: %s", program.c_str());
  sys_run_argv({program}, SysRunPlace{});
}

}  // namespace

int net_go_online(int connect_timeout, int io_timeout, int want_dial, int (*dial_fn)()) {
  g_sock_timeout = seconds_to_ticks(io_timeout);
  g_sock_connect_timeout = seconds_to_ticks(connect_timeout);
  os_mutex_lock(&g_link_lock);
  if (g_link_requested.load() == 0) {
    g_link_requested.store(1);
    if (want_dial && dial_fn != nullptr && dial_fn() == 0) {
      os_mutex_unlock(&g_link_lock);
      return 0;
    }
    g_link_up.store(1);
  }
  os_mutex_unlock(&g_link_lock);
  return 1;
}

void net_go_offline(int want_hangup, void (*hangup_fn)()) {
  os_mutex_lock(&g_link_lock);
  if (g_link_requested.load() != 0 && want_hangup && hangup_fn != nullptr) hangup_fn();
  g_link_requested.store(0);
  g_link_up.store(0);
  os_mutex_unlock(&g_link_lock);
}

int net_dial_hook() {
  // The name is appended directly, so mailer_sem_dir must end in a slash.
  std::string noconn = std::string(g_cfg.mailer_sem_dir) + "noconn";
  // A file left by an earlier run would make this dial look failed.
  unlink(noconn.c_str());
  run_script("dial");
  // The dial script reports a failed dial by leaving this file behind.
  if (access(noconn.c_str(), F_OK) == 0) {
    log_msg(LOG_ERROR, MSG_DIAL_FAILED);
    unlink(noconn.c_str());
    return 0;
  }
  return 1;
}

void net_hangup_hook() { run_script("hangup"); }
