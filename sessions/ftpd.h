// The FTP server: the listener thread, one session thread per connection
// with its login flow, time limits and command dispatch over the command
// table, the replies and the welcome texts, and the FidoNet hooks of users
// linked to a node (their outbound is placed in their directory at login,
// their uploads are collected after their last session ends).
//
// Users, classes and the configuration files are sessions/ftpd_users.h,
// paths and rights sessions/ftpd_vfs.h, the data connection and the
// transfers sessions/ftpd_data.h, the logs sessions/ftpd_log.h, the command
// handlers sessions/ftpd_cmd.h.
//
// What callers and the other parts rely on:
// - A session thread switches only its own effective account (core
//   os_set_user): to the user's account at login (an FTP-only user to the
//   "ftp" account unless an ordinary account of the same name exists), back
//   to root at logout. No session ever runs as uid 0 once logged in.
// - At most one data thread runs per session. The session and its data
//   thread share `flags` (bit 1), `abort`, `xfer_done` and `xfer_size`; the
//   data thread owns its data socket and clears bit 1 as its very last act,
//   after which it touches nothing of the session. Replies of both threads
//   go out under the session's reply lock, whole.
// - Each session works with the configuration it started with (a shared
//   snapshot); a reload gives later sessions the new one. A user record is
//   written back only when the stamp did not change meanwhile.
// - Lock order: the online lock, then a user's own lock.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/cfg_ftpd.h"
#include "core/os_thread.h"
#include "sessions/ftpd_vfs.h"

struct FtpdUser;  // sessions/ftpd_users.h
struct FtpdClass;

// Language sections of the server's texts.
constexpr int FTPD_LOG_SECTION = 3;
constexpr int FTPD_REPLY_SECTION = 4;

constexpr int FTPD_SLOT_COUNT = 9;
constexpr int FTPD_NO_SLOT = 255;
constexpr uint32_t FTPD_SESSION_STACK = 40960;
constexpr uint32_t FTPD_HOOK_STACK = 32768;
constexpr uint32_t FTPD_POLL_MS = 50;
// The result of QUIT: ends the session.
constexpr int FTPD_QUIT = -2048;
constexpr int FTPD_COMMAND_COUNT = 41;

// FtpdSession.flags
constexpr uint32_t FTPD_LOGGED_IN = 0x01;
constexpr uint32_t FTPD_DATA_RUNNING = 0x02;
constexpr uint32_t FTPD_BINARY = 0x04;
// FtpdSession.lock_flags
constexpr uint8_t FTPD_EPSV_ALL = 0x02;

// Online counters, by the kind's class.
constexpr int FTPD_ONLINE_KNOWN = 0;
constexpr int FTPD_ONLINE_EMAIL = 1;
constexpr int FTPD_ONLINE_UNKNOWN = 2;
int ftpd_online_class(uint8_t kind);

// The configuration the listener loaded: the header of ftpserv.kov (its
// log paths translated) and the address masks.
struct FtpdConfig {
  FtpServerConfig hdr{};
  std::vector<std::string> masks;
};

struct FtpdSession {
  std::atomic<uint32_t> flags{0};
  std::atomic<time_t> last_activity{0};
  int number = 0;
  FtpdUser* user = nullptr;
  FtpdClass* cls = nullptr;
  int ctrl_fd = -1;
  // The listening socket left by PASV or EPSV, else -1. A running data
  // thread owns the connected socket of its transfer; it is never here.
  int data_fd = -1;
  uint8_t port_addr[6] = {};  // IPv4 address and port, network order; zero: none
  VfsState* cwd = nullptr;
  uint64_t rest_offset = 0;
  VfsState* rename_from = nullptr;
  std::atomic<uint8_t> abort{0};
  sockaddr_in peer{};
  sockaddr_in local{};
  std::atomic<int64_t> xfer_done{0};
  std::atomic<int64_t> xfer_size{0};
  std::vector<std::string> up_names, down_names;
  uint8_t up_next = 0, down_next = 0;
  time_t login_time = 0, logout_time = 0;
  int32_t cfg_stamp = 0;
  std::string email;
  std::atomic<int32_t> up_files{0}, down_files{0}, up_kb{0}, down_kb{0};
  void* window = nullptr;
  int slot = FTPD_NO_SLOT;
  uint8_t lock_flags = 0;

  // The configuration the session started with.
  std::shared_ptr<const FtpdConfig> cfg;
  // The address check refused this peer: every login is refused.
  bool refused = false;
  int bad_passwords = 0;
  // Whole replies, never interleaved between the session and its data
  // thread.
  OsMutex reply_lock = PTHREAD_MUTEX_INITIALIZER;
};

// What a command handler gets: its argument (never null; empty when none)
// and the session. 0 or more goes on; a negative value ends the session.
using FtpdHandler = int (*)(char* arg, FtpdSession* s);
struct FtpdCommand {
  const char* verb;
  FtpdHandler handler;
};
extern const FtpdCommand g_ftpd_commands[FTPD_COMMAND_COUNT];
// The table entry of a verb (case-insensitive), or null.
const FtpdCommand* ftpd_find_command(const char* verb);

// Built by the listener for each accepted connection, freed by the
// session thread.
struct FtpdConnArg {
  int socket = -1;
  sockaddr_in peer{};
  sockaddr_in local{};
  int number = 0;
  int slot = FTPD_NO_SLOT;
  void* listener_window = nullptr;
  std::shared_ptr<const FtpdConfig> cfg;
};

// ---- server-wide state ----

extern std::atomic<int> g_ftpd_running;
extern std::atomic<int> g_ftpd_stop_request;
// g_ftpd_stopped lives in core/sys_state.h.
// The configuration stamp in memory.
extern std::atomic<int32_t> g_ftpd_stamp;
// Known, e-mail and unknown users online; changed under g_ftpd_online_lock.
extern int g_ftpd_online[3];
extern OsMutex g_ftpd_online_lock;
// Session threads that have not ended yet.
extern std::atomic<int> g_ftpd_sessions;
// Totals since the server window was opened, and the window's "changed"
// mark (shown by the listener).
extern std::atomic<int32_t> g_ftpd_total_up_files, g_ftpd_total_down_files, g_ftpd_total_up_kb,
    g_ftpd_total_down_kb;
extern std::atomic<int> g_ftpd_window_changed;
// The identity the listener started with (root): what the logs and the
// logout go back to.
extern OsIdentity g_ftpd_root_identity;

// The configuration the listener holds (null while none is loaded).
std::shared_ptr<const FtpdConfig> ftpd_config_current();
// Reads "<config dir>/ftpserv.kov" into a configuration with the log paths
// translated: null when it cannot be read or is damaged (the reason is
// logged).
std::shared_ptr<FtpdConfig> ftpd_config_load();

// What the server needs from the program above it, filled by main at
// start-up: the daily callbacks of the scheduler and the suspended state.
// Null entries do nothing (and "not suspended").
struct FtpdHooks {
  void (*daily_add)(void (*fn)(const char*), const char* arg);
  void (*daily_remove)(void (*fn)(const char*));
  bool (*suspended)();
};
extern FtpdHooks g_ftpd_hooks;
bool ftpd_suspended();

// ---- texts ----

extern char* g_ftpd_log_blob;
extern char** g_ftpd_log_texts;
extern uint32_t g_ftpd_log_count;
extern char* g_ftpd_reply_blob;
extern char** g_ftpd_reply_texts;
extern uint32_t g_ftpd_reply_count;
// Loads sections 3 and 4 once.
void ftpd_load_texts();

// ---- threads ----

void* ftpd_listener_thread(void* unused);
void* ftpd_session_thread(void* conn_arg);

// ---- replies ----

// Sends a formatted text as one reply line (or lines) with CR LF: 0 or
// more, negative when the send failed (log text 44).
int ftpd_send_text(FtpdSession* s, const std::string& text);
// Reply n of section 4 with its arguments.
template <typename... Args>
int ftpd_reply(FtpdSession* s, uint32_t n, Args... args);
// A reply of the main table (texts of this server that have no number in
// section 4).
template <typename... Args>
int ftpd_reply_main(FtpdSession* s, uint32_t n, Args... args);
// Log text n of section 3, formatted.
template <typename... Args>
std::string ftpd_text(uint32_t n, Args... args);

// ---- login ----

// Switches the thread to the user's account, counts the login: 1 logged
// in, 0 refused.
int ftpd_login_commit(FtpdSession* s);
// Ends a login (also for a session that never logged in).
void ftpd_logout(FtpdSession* s);
// The welcome-text macros.
std::string ftpd_expand_macros(const char* text, const FtpdSession* s);
// Whether the peer address is admitted by the masks (access_flags bit 0:
// the masks list the admitted addresses; clear: the refused ones).
bool ftpd_address_admitted(const FtpdConfig& cfg, uint32_t ip);
// The account a logging-in user's session runs as: the system account's
// own name, or for an FTP-only user the ordinary account of the same name
// (uid 1000 or above) or else "ftp". Empty when none may be used.
std::string ftpd_session_account(const FtpUserRecord& rec);

// "%i.%i.%i.%i" of an address in network order.
std::string ftpd_ip_text(uint32_t ip);
// "%T" and "%D" of a time, local.
std::string ftpd_time_text(time_t t);
std::string ftpd_date_text(time_t t);

#include "core/lang.h"

template <typename... Args>
int ftpd_reply(FtpdSession* s, uint32_t n, Args... args) {
  return ftpd_send_text(s,
                        lang_format(FTPD_REPLY_SECTION, g_ftpd_reply_texts, g_ftpd_reply_count, n, args...));
}
template <typename... Args>
int ftpd_reply_main(FtpdSession* s, uint32_t n, Args... args) {
  return ftpd_send_text(s, msg(n, args...));
}
template <typename... Args>
std::string ftpd_text(uint32_t n, Args... args) {
  return lang_format(FTPD_LOG_SECTION, g_ftpd_log_texts, g_ftpd_log_count, n, args...);
}
