// The SMTP listener, the mail log and the spool numbers; the sessions are
// in smtpd_sess.cpp.
#include "services/smtpd.h"

#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "core/util.h"
#include "services/mcfg.h"
#include "services/mqueue.h"
#include "services/smtpd_sess.h"

// Counts sessions from just before their thread is started. wait_sessions polls it for zero before
// a restart is acknowledged and before the listener thread ends.
std::atomic<int> g_smtpd_sessions{0};
char** g_smtpd_replies = nullptr;
uint32_t g_smtpd_reply_count = 0;
char** g_smtpd_texts = nullptr;
uint32_t g_smtpd_text_count = 0;

namespace {

// Main-table messages shown on the listener's status line.
constexpr uint32_t kMsgListenFailed = 483;
constexpr uint32_t kMsgStopped = 578;
constexpr uint32_t kMsgCountersFailed = 1009;

// Section 7.
constexpr uint32_t kTextStarted = 13;
constexpr uint32_t kTextNoListen = 14;
constexpr uint32_t kTextStoppedLog = 15;
constexpr uint32_t kTextNoDomain = 23;
constexpr uint32_t kTextNoDns = 24;
constexpr uint32_t kTextNoSpool = 25;
constexpr uint32_t kTextRestarting = 26;
constexpr uint32_t kTextRestartAck = 27;
constexpr uint32_t kTextStatus = 28;

constexpr uint32_t kListenSleepMs = 50;

// The texts are loaded once per process, through g_texts_once, and stay in place when the listener
// thread is started again.
char* g_reply_blob = nullptr;
char* g_text_blob = nullptr;
std::once_flag g_texts_once;
// Keeps entries of different threads apart and keeps the daily trim from running while one is
// being written.
std::mutex g_log_lock;

void load_texts() {
  lang_load_section(SMTPD_TEXT_SECTION, &g_text_blob, &g_smtpd_texts, &g_smtpd_text_count);
  lang_load_section(SMTPD_REPLY_SECTION, &g_reply_blob, &g_smtpd_replies, &g_smtpd_reply_count);
}

void set_status(const std::string& text) {
  std::snprintf(g_status_lines[STATUS_SMTPD], STATUS_LINE_SIZE, "%s", text.c_str());
}

// Trailing slashes are cut before the test, so "/spool//" is checked as "/spool", while "/" alone
// stays. An empty path is not a directory.
bool is_dir(const char* path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every session ended (or the deadline-free wait of a stop).
void wait_sessions() {
  while (g_smtpd_sessions.load() > 0) os_sleep_ms(100, 0);
}

bool keep_listening() {
  return g_stop_requested.load() == 0 && g_smtpd_state.load() == SRV_STATE_RUNNING &&
         g_smtpd_restart.load() != MCFG_RESTART_REQUESTED;
}

// Takes connections until sock_accept has no more to give, then returns so that the listener can
// look for a stop or a restart.
void accept_waiting(int listen_fd, FloodState* flood) {
  for (;;) {
    sockaddr_in peer{};
    int fd = sock_accept(listen_fd, &peer, nullptr);
    if (fd < 0) return;
    if (net_flood_check(flood, &peer) != 0) {
      sock_close(&fd);
      continue;
    }
    // When memory runs out this yields null, and only this one connection is turned away.
    auto* arg = new (std::nothrow) SmtpdConnArg{fd, peer, -1};
    // Counted before the thread starts. Otherwise a short session could lower the count first, or
    // wait_sessions could see zero while a session is running.
    g_smtpd_sessions.fetch_add(1);
    // The thread owns the argument and the socket only once it has started; on failure both are
    // still cleaned up here and the count is taken back.
    if (arg == nullptr || !os_thread_start(smtpd_session_thread, 0x8000, arg)) {
      g_smtpd_sessions.fetch_sub(1);
      delete arg;
      sock_close(&fd);
    }
  }
}

std::string now_text(const char* fmt) {
  time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// The start checks of the settings: the status text of the first that
// fails, or 0.
uint32_t start_check(const SmtpdConfig& cfg) {
  if (cfg.domains.empty()) return kTextNoDomain;
  // Name servers are needed only when mail is not handed to a relay host.
  if (!(cfg.rec.flags & SMTPD_VIA_RELAY_HOST) && cfg.dns.empty()) return kTextNoDns;
  if (!is_dir(cfg.rec.spool_dir)) return kTextNoSpool;
  return 0;
}

}  // namespace

std::string smtpd_text(uint32_t n) {
  const char* t = lang_text(g_smtpd_texts, g_smtpd_text_count, n);
  return t != nullptr ? t : "";
}

// Each pass of the outer loop is one run with one set of settings. A restart request ends the
// inner loop, the sessions drain, the request is acknowledged, and the next pass begins on
// MCFG_RESTART_GO. A failed start check, a failed listen or a stop leaves the loop for the common
// shutdown at the end.
void* smtpd_listener_thread(void* unused) {
  (void)unused;
  g_smtpd_state = SRV_STATE_RUNNING;
  std::call_once(g_texts_once, load_texts);
  int listen_fd = -1;
  uint16_t bound_port = 0;
  FloodState flood{};
  bool started = false;
  for (;;) {
    const SmtpdConfig* cfg = g_smtpd_cfg;
    if (cfg == nullptr) break;
    if (uint32_t bad = start_check(*cfg)) {
      set_status(smtpd_text(bad));
      smtpd_log(SMTPD_LOG_ERROR, "%s", smtpd_text(bad).c_str());
      break;
    }
    smtpd_log(0, "\n%s %s", smtpd_text(kTextStarted).c_str(), now_text("%x %X").c_str());
    // The socket survives a restart unless the port has changed, so clients can still connect in
    // the meantime and wait to be accepted.
    if (listen_fd >= 0 && cfg->rec.port != bound_port) sock_close(&listen_fd);
    if (listen_fd < 0) {
      if (cfg->rec.port != 0) listen_fd = sock_listen(cfg->rec.port);
      if (listen_fd < 0) {
        smtpd_log(SMTPD_LOG_ERROR, "%s",
                  lang_format(SMTPD_TEXT_SECTION, g_smtpd_texts, g_smtpd_text_count, kTextNoListen,
                              unsigned(cfg->rec.port))
                      .c_str());
        set_status(msg(kMsgListenFailed));
        break;
      }
      bound_port = cfg->rec.port;
    }
    started = true;
    flood = FloodState{};
    while (keep_listening()) {
      set_status(lang_format(SMTPD_TEXT_SECTION, g_smtpd_texts, g_smtpd_text_count, kTextStatus,
                             g_smtpd_sessions.load()));
      accept_waiting(listen_fd, &flood);
      // The pause of the loop ends as soon as a client connects.
      pollfd p{listen_fd, POLLIN, 0};
      ::poll(&p, 1, int(kListenSleepMs));
    }
    if (g_stop_requested.load() != 0 || g_smtpd_state.load() != SRV_STATE_RUNNING) break;
    // A restart: idle with the socket kept, then start over with the
    // settings the manager has put in place.
    set_status(smtpd_text(kTextRestarting));
    // Sessions read the settings without a lock, so the acknowledgement, which lets the manager
    // change them, has to wait until the last one is gone.
    wait_sessions();
    g_smtpd_restart = MCFG_RESTART_ACK;
    set_status(smtpd_text(kTextRestartAck));
    while (g_smtpd_restart.load() != MCFG_RESTART_GO && g_stop_requested.load() == 0 &&
           g_smtpd_state.load() == SRV_STATE_RUNNING)
      os_sleep_ms(1, 0);
    // The wait also ends on a stop, and then there is no new run. GO may stay set afterwards,
    // because keep_listening looks only for a new request.
    if (g_smtpd_restart.load() != MCFG_RESTART_GO) break;
  }
  // When the first start fails, neither condition holds, and the reason shown above stays on the
  // status line.
  if (listen_fd >= 0 || started) set_status(msg(kMsgStopped));
  // Closed before the wait, so no new client arrives while the last sessions finish; the counters
  // are saved only after that.
  sock_close(&listen_fd);
  wait_sessions();
  if (started) {
    smtpd_log(0, "%s", smtpd_text(kTextStoppedLog).c_str());
    if (!mcfg_save_counters()) log_msg(LOG_ERROR, kMsgCountersFailed, (g_cfg_dir + "/mail.kov").c_str());
  }
  g_smtpd_state = SRV_STATE_STOPPED;
  sys_server_thread_done();
  return nullptr;
}

std::string smtpd_log_lines(int level, const char* text, const struct tm& now, int pid, bool crlf) {
  const char* end = crlf ? "\r\n" : "\n";
  std::string out;
  if (level == 0) {
    // Line breaks inside the text are kept here, which the start entry uses to put an empty line
    // before itself.
    out = text;
    out += end;
    return out;
  }
  static const char kMarks[] = "=*#><!%$]";
  // A level without any of the low 16 bits is treated as 1, since __builtin_ctz is undefined for
  // zero.
  int bit = __builtin_ctz(unsigned(level) & 0xFFFFu ? unsigned(level) & 0xFFFFu : 1u);
  // Bits 8 to 15 select marks 1 to 8: SMTPD_LOG_SESSION, 0x100, is bit 8 and gives '*', and
  // SMTPD_LOG_ERROR, 0x1000, is bit 12 and gives '!'.
  char mark = bit < 8 ? kMarks[0] : kMarks[bit - 7];
  char head[48];
  std::snprintf(head, sizeof head, "%c %02d:%02d:%02d (%d) ", mark, now.tm_hour, now.tm_min, now.tm_sec, pid);
  const char* p = text;
  while (*p != '\0') {
    // Runs of CR and LF separate pieces, so "a\r\n\r\nb" becomes two lines, each with its own
    // head.
    size_t n = std::strcspn(p, "\r\n");
    if (n > 0) {
      out += head;
      for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        // A peer's text must not drive a terminal that shows the log.
        out += (c < 0x20 || c == 0x7F) ? '.' : char(c);
      }
      out += end;
    }
    p += n;
    while (*p == '\r' || *p == '\n') ++p;
  }
  return out;
}

void smtpd_log(int level, const char* fmt, ...) {
  const SmtpdConfig* cfg = g_smtpd_cfg;
  if (cfg == nullptr || cfg->rec.log_path[0] == '\0') return;
  // Level 0 passes whatever the mask says, so start and stop are always offered to the log.
  if (level != 0 && (cfg->rec.log_mask & level) == 0) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer entries are cut at 1023 bytes.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string lines = smtpd_log_lines(level, text, tm, int(getpid()), (cfg->rec.flags2 & SMTPD2_LOG_CRLF) != 0);
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(g_log_lock);
  FileHandle* f = fio_open(cfg->rec.log_path, "aew");
  if (f == nullptr) return;
  fio_write(lines.data(), 1, lines.size(), f);
  fio_close(f);
}

void smtpd_log_trim_cb(const char* arg) {
  (void)arg;
  const SmtpdConfig* cfg = g_smtpd_cfg;
  if (cfg == nullptr || cfg->rec.log_path[0] == '\0') return;
  std::lock_guard<std::mutex> lock(g_log_lock);
  log_trim_file(cfg->rec.log_path, cfg->rec.log_kb);
}

// Skips 0 and numbers whose spool files exist. Without settings there is no directory to check,
// and the next nonzero number is returned as it is.
uint32_t mta_new_msgno() {
  const SmtpdConfig* cfg = g_smtpd_cfg;
  std::string dir = cfg != nullptr ? smtpd_spool_dir(*cfg) : std::string();
  for (;;) {
    uint32_t n = util_unique_next();
    if (n == 0) continue;
    if (dir.empty() || !smtpd_spool_number_taken(dir, n)) return n;
  }
}

void mta_submit_cb(uint32_t number) { mta_enqueue(number); }
