// The FTP server.
#pragma once
#include <cstdint>

constexpr uint32_t FTPD_CONFIG_SIZE = 1034;  // FtpServerConfig in ftpserv.kov
constexpr uint32_t FTPD_WATCH_OUTBOUND_AT = 524;  // bit 7: main watches the outbound
constexpr uint8_t FTPD_WATCH_OUTBOUND = 0x80;

// Seam: the FTP server's listener thread (argument unused). Filled by the
// FTP server; until then it publishes "not running" (g_ftpd_stopped = 1) and
// ends (sys_server_thread_done).
void* ftpd_listener_thread(void* unused);
