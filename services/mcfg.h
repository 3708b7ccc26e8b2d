// The mail-server manager: starts and stops the SMTP and POP3 servers, the
// finger responder and the delivery thread as mail.kov says.
#pragma once
#include <cstdint>

// The argument of mcfg_servers_thread (a small integer passed as the
// pointer): which services the server switches allow.
constexpr uintptr_t MCFG_RUN_POP3 = 0x01;
constexpr uintptr_t MCFG_RUN_SMTP = 0x02;  // SMTP server and delivery
constexpr uintptr_t MCFG_RUN_FINGER = 0x04;

// Seam: the manager thread. Filled by the mail-server manager; until then
// it starts no service: it publishes every mail service as stopped and
// ends (sys_server_thread_done).
void* mcfg_servers_thread(void* which);
// Seam: asks every mail service to stop. Filled by the mail-server manager;
// until then none runs.
void mcfg_stop_all();
