#include "sessions/bink.h"

#include "core/sys_state.h"

void* bink_listener_thread(void* unused) {
  (void)unused;
  g_bink_srv_stopped = 1;
  sys_server_thread_done();
  return nullptr;
}
