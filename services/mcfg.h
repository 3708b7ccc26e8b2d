// The mail-server manager: reads mail.kov and the stamp of mailuser.kov,
// stops or restarts the mail services whose settings changed, reloads the
// mail-user index when the directory changed, starts the services that are
// asked for and not running, and registers their daily callbacks.
//
// The service protocol: each service has a state byte (core/sys_state.h:
// 0 running, 1 stop requested, 2 stopped) and the POP3, SMTP and finger
// services a restart byte (1 restart requested, 2 acknowledged: the
// service is idle and waits, 0 go on). A service sets its state to 0 as it
// starts and to 2 as its last act, and leaves its loop when its state
// becomes non-zero or the global stop flag is set. The manager changes a
// configuration block only while the service using it is stopped or has
// acknowledged a restart; the services read their blocks without a lock.
// g_mcfg_lock serialises the manager's runs and mcfg_stop_all.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cfg_mail.h"

// The argument of mcfg_servers_thread (a small integer passed as the
// pointer): which services the server switches allow.
constexpr uintptr_t MCFG_RUN_POP3 = 0x01;
constexpr uintptr_t MCFG_RUN_SMTP = 0x02;  // SMTP server and delivery
constexpr uintptr_t MCFG_RUN_FINGER = 0x04;

// The SMTP block with its lists as the services use it.
struct SmtpdConfig {
  SmtpServerConfig rec{};
  std::vector<std::string> domains;  // the first is the system's own mail domain
  std::vector<std::string> dns;
  std::vector<std::string> relays;   // relay patterns
  std::vector<uint16_t> retry;       // minutes, `tries` entries
};

// What mail.kov holds, read by mcfg_read_file.
struct MailConfigFile {
  FingerConfig finger{};
  Pop3ServerConfig pop3{};
  MailCommonConfig common{};
  SmtpdConfig smtp;
};

// Reads mail.kov: the four blocks, and with `lists` the retry table and the
// three string lists. delivery_slots gets its 1 added; the six directories
// of the common block and the spool and log paths are translated. False
// when the file cannot be opened or is cut short.
bool mcfg_read_file(const char* path, bool lists, MailConfigFile* out);

// The active copies (null while the service is off). g_mail_common is
// allocated once and kept.
extern FingerConfig* g_finger_cfg;
extern Pop3ServerConfig* g_pop3d_cfg;
extern SmtpdConfig* g_smtpd_cfg;
extern MailCommonConfig* g_mail_common;
// The mailuser.kov stamp the user index was loaded from.
extern uint32_t g_muser_stamp;

constexpr uint8_t MCFG_RESTART_GO = 0;
constexpr uint8_t MCFG_RESTART_REQUESTED = 1;
constexpr uint8_t MCFG_RESTART_ACK = 2;
extern std::atomic<uint8_t> g_pop3d_restart;
extern std::atomic<uint8_t> g_smtpd_restart;
extern std::atomic<uint8_t> g_finger_restart;

// The manager thread (the argument: MCFG_RUN_* bits). Ends its thread
// with sys_server_thread_done.
void* mcfg_servers_thread(void* which);
// Stops every mail service and frees the configuration and the user index.
void mcfg_stop_all();
// Empties the retry table and the three string lists.
void mcfg_free_smtpd_lists(SmtpdConfig* cfg);

// The next number of one of the common block's message counters, saved
// into mail.kov (synced) before it is handed out, so that no number is
// ever given twice, not even after a crash. 0 when it could not be saved.
enum MailCounter { MCFG_COUNTER_TXT = 0, MCFG_COUNTER_DIR = 1, MCFG_COUNTER_UUCP = 2 };
uint32_t mcfg_counter_next(MailCounter which);
// Writes the three counters of g_mail_common into cfg_dir's mail.kov. False
// when that failed.
bool mcfg_save_counters();

// Daily callbacks and what prog provides: the manager sits below the
// scheduler, so the scheduler's functions reach it through this table,
// filled by main at start-up (null entries: nothing is registered).
using McfgDailyFn = void (*)(const char* arg);
struct McfgHooks {
  void (*daily_add)(McfgDailyFn fn, const char* arg);
  void (*daily_remove)(McfgDailyFn fn);
};
extern McfgHooks g_mcfg_hooks;
