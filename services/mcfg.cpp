#include "services/mcfg.h"

#include "core/sys_state.h"

void* mcfg_servers_thread(void* which) {
  (void)which;
  g_smtpd_state = SRV_STATE_STOPPED;
  g_pop3d_state = SRV_STATE_STOPPED;
  g_finger_state = SRV_STATE_STOPPED;
  g_mta_state = SRV_STATE_STOPPED;
  sys_server_thread_done();
  return nullptr;
}

void mcfg_stop_all() {}
