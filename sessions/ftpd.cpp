#include "sessions/ftpd.h"

#include "core/sys_state.h"

void* ftpd_listener_thread(void* unused) {
  (void)unused;
  g_ftpd_stopped = 1;
  sys_server_thread_done();
  return nullptr;
}
