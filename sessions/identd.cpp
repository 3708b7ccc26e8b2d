#include "sessions/identd.h"

#include <cstdlib>

#include "core/sys_state.h"

void* identd_thread(void* user_name) {
  std::free(user_name);
  g_identd_stopped = 1;
  sys_server_thread_done();
  return nullptr;
}
