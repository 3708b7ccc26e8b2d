// The POP3 listener, the POP3 log and the pieces of the protocol; the
// sessions are in pop3d_sess.cpp.
#include "services/pop3d.h"

#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>

#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "services/mcfg.h"
#include "services/pop3d_sess.h"
#include "services/smtpd.h"

// Runs a listening loop that gives each accepted connection its own session thread, and keeps the
// log and the protocol helpers for those sessions. The loop loads the language tables, seeds the
// serial and sets the host name before its first accept, so a session finds them ready. The
// session count ties the threads together: a configuration change and a shutdown both wait for it
// to reach zero. Log entries are formatted first and then appended under a lock that trimming also
// takes. The command, digest and number helpers keep no state between calls.
std::atomic<int> g_pop3d_sessions{0};
char** g_pop3d_replies = nullptr;
uint32_t g_pop3d_reply_count = 0;
char** g_pop3d_texts = nullptr;
uint32_t g_pop3d_text_count = 0;
std::string g_pop3d_host;

namespace {

// Section 5.
constexpr uint32_t T_NO_LISTEN = 20;
constexpr uint32_t T_STARTED = 23;
constexpr uint32_t T_STOPPED_LOG = 24;
constexpr uint32_t T_STATUS = 25;
// Main table.
constexpr uint32_t M_LISTEN_FAILED = 1071;  // POP3: cannot listen
constexpr uint32_t M_STOPPED = 1072;        // POP3: stopped

constexpr int kListenSleepMs = 50;

char* g_reply_blob = nullptr;
char* g_text_blob = nullptr;
std::once_flag g_texts_once;
// Held for each append and for the trimming, so an entry is never written while the file is being
// cut.
std::mutex g_log_lock;
std::atomic<bool> g_log_ready{false};
std::atomic<uint32_t> g_serial{0};

void load_texts() {
  lang_load_section(POP3D_TEXT_SECTION, &g_text_blob, &g_pop3d_texts, &g_pop3d_text_count);
  lang_load_section(POP3D_REPLY_SECTION, &g_reply_blob, &g_pop3d_replies, &g_pop3d_reply_count);
}

// Passing the text through "%s" keeps percent signs in it literal; a text longer than the status
// line is cut.
void set_status(const std::string& text) {
  std::snprintf(g_status_lines[STATUS_POP3D], STATUS_LINE_SIZE, "%s", text.c_str());
}

// Has no time-out: one session that stays open holds up a restart or a stop for as long as it
// lasts.
void wait_sessions() {
  while (g_pop3d_sessions.load() > 0) os_sleep_ms(10, 0);
}

// False for a stop, a state change or a restart request; the listener tests again afterwards to
// tell a restart from an end.
bool keep_listening() {
  return g_stop_requested.load() == 0 && g_pop3d_state.load() == SRV_STATE_RUNNING &&
         g_pop3d_restart.load() != MCFG_RESTART_REQUESTED;
}

// Takes connections until sock_accept gives a negative result, then returns to the caller's poll.
// On success the new thread gets the socket and arg.
void accept_waiting(int listen_fd, FloodState* flood) {
  for (;;) {
    sockaddr_in peer{};
    int fd = sock_accept(listen_fd, &peer, nullptr);
    if (fd < 0) return;
    if (net_flood_check(flood, &peer) != 0) {
      sock_close(&fd);
      continue;
    }
    auto* arg = new (std::nothrow) Pop3dConnArg{fd, peer, g_serial.fetch_add(1) + 1};
    // Counted before the thread starts, so wait_sessions cannot see zero while a session is just
    // beginning. A failed start takes the count back.
    g_pop3d_sessions.fetch_add(1);
    if (arg == nullptr || !os_thread_start(pop3d_session_thread, 0x8000, arg)) {
      g_pop3d_sessions.fetch_sub(1);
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

}  // namespace

// A text number with no entry gives an empty string, since a std::string must not be built from
// null.
std::string pop3d_text_fmt(uint32_t n) {
  const char* t = lang_text(g_pop3d_texts, g_pop3d_text_count, n);
  return t != nullptr ? t : "";
}

void* pop3d_listener_thread(void* unused) {
  (void)unused;
  g_pop3d_state = SRV_STATE_RUNNING;
  // The flag outlives this thread, so a listener started again in the same process does not load
  // the tables twice.
  std::call_once(g_texts_once, load_texts);
  g_log_ready = true;
  pop3d_log(0, "\n%s %s", pop3d_text_fmt(T_STARTED).c_str(), now_text("%x %X").c_str());
  {
    // The APOP stamps of every run differ: the serial starts anywhere.
    uint32_t seed = 0;
    // The clock stands in when getrandom fails or gives fewer than four bytes.
    if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed)) seed = uint32_t(std::time(nullptr));
    g_serial = seed & 0x7FFFFFFFu;
  }
  char host[256];
  if (sock_hostname(host, sizeof host) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  g_pop3d_host = host;
  int listen_fd = -1;
  uint16_t bound = 0;
  bool started = false;
  FloodState flood{};
  for (;;) {
    // Fetched again in every round, so the settings put in place during a restart take effect
    // here.
    const Pop3ServerConfig* cfg = g_pop3d_cfg;
    if (cfg == nullptr) break;
    // The socket survives a restart when the port is unchanged. Port 0 is never listened on and
    // ends in the failure branch below.
    if (listen_fd >= 0 && cfg->port != bound) sock_close(&listen_fd);
    if (listen_fd < 0) {
      if (cfg->port != 0) listen_fd = sock_listen(cfg->port);
      if (listen_fd < 0) {
        pop3d_log(POP3D_LOG_ERROR, "%s",
                  lang_format(POP3D_TEXT_SECTION, g_pop3d_texts, g_pop3d_text_count, T_NO_LISTEN, unsigned(cfg->port))
                      .c_str());
        set_status(msg(M_LISTEN_FAILED));
        break;
      }
      bound = cfg->port;
    }
    started = true;
    flood = FloodState{};
    while (keep_listening()) {
      set_status(lang_format(POP3D_TEXT_SECTION, g_pop3d_texts, g_pop3d_text_count, T_STATUS,
                             g_pop3d_sessions.load()));
      accept_waiting(listen_fd, &flood);
      // The wait is short so that stop and restart requests are noticed and the session count in
      // the status line stays fresh, even when nobody connects.
      pollfd p{listen_fd, POLLIN, 0};
      ::poll(&p, 1, kListenSleepMs);
    }
    if (g_stop_requested.load() != 0 || g_pop3d_state.load() != SRV_STATE_RUNNING) break;
    wait_sessions();
    // The restart handshake: REQUESTED ends the accept loop, ACK says that no session is left, and
    // GO lets the next round read the configuration. A stop also ends the wait, and then the loop
    // is left.
    g_pop3d_restart = MCFG_RESTART_ACK;
    while (g_pop3d_restart.load() != MCFG_RESTART_GO && g_stop_requested.load() == 0 &&
           g_pop3d_state.load() == SRV_STATE_RUNNING)
      os_sleep_ms(1, 0);
    if (g_pop3d_restart.load() != MCFG_RESTART_GO) break;
  }
  sock_close(&listen_fd);
  // When the first listen fails, started is still false and the failure text stays in the status
  // line.
  if (started) set_status(msg(M_STOPPED));
  // The STOPPED state is set only after the last session has gone.
  wait_sessions();
  pop3d_log(0, "%s", pop3d_text_fmt(T_STOPPED_LOG).c_str());
  g_pop3d_state = SRV_STATE_STOPPED;
  sys_server_thread_done();
  return nullptr;
}

std::string pop3d_log_lines(int level, const char* text, const struct tm& now, int pid, bool crlf) {
  const char* end = crlf ? "\r\n" : "\n";
  std::string out;
  // Level 0 skips the mark, the time and the replacement of control characters, which lets the
  // start entry open with a line break.
  if (level == 0) return std::string(text) + end;
  static const char kMarks[] = "*>=<#!]";
  unsigned bits = unsigned(level) >> 8;
  // The guard is needed because __builtin_ctz is undefined for 0. Level 0x200 gives bits 2, bit 1
  // and the mark '>'.
  int bit = bits != 0 ? __builtin_ctz(bits) : 0;
  char mark = bit < 7 ? kMarks[bit] : kMarks[6];
  char head[48];
  std::snprintf(head, sizeof head, "%c %02d:%02d:%02d (%d) ", mark, now.tm_hour, now.tm_min, now.tm_sec, pid);
  out = head;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // A client's text must not forge lines or drive a terminal.
    out += (c < 0x20 || c == 0x7F) ? '.' : char(c);
  }
  out += end;
  return out;
}

void pop3d_log(int level, const char* fmt, ...) {
  const Pop3ServerConfig* cfg = g_pop3d_cfg;
  if (cfg == nullptr || cfg->log_path[0] == '\0') return;
  // Level 0 is written whatever the mask says.
  if (level != 0 && (cfg->log_mask & level) == 0) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string lines = pop3d_log_lines(level, text, tm, int(getpid()), (cfg->flags & POP3D_LOG_CRLF) != 0);
  std::lock_guard<std::mutex> lock(g_log_lock);
  // The file is opened and closed for each entry; if it cannot be opened, the entry is dropped.
  FileHandle* f = fio_open(cfg->log_path, "aew");
  if (f == nullptr) return;
  fio_write(lines.data(), 1, lines.size(), f);
  fio_close(f);
}

void pop3d_log_trim_cb(const char* arg) {
  (void)arg;
  const Pop3ServerConfig* cfg = g_pop3d_cfg;
  // Does nothing until the listener has started once.
  if (cfg == nullptr || cfg->log_path[0] == '\0' || !g_log_ready.load()) return;
  std::lock_guard<std::mutex> lock(g_log_lock);
  log_trim_file(cfg->log_path, cfg->log_kb);
}

std::string pop3d_err_reply(const std::string& text) { return "-ERR " + text; }
std::string pop3d_ok_reply(const std::string& text) { return "+OK " + text; }

Pop3dCommand pop3d_find_command(char* line, char** arg) {
  // The order must match Pop3dCommand, because the index found is cast to it.
  static const char* const kCommands[] = {"USER", "PASS", "APOP", "QUIT", "STAT", "LIST", "RSET",
                                          "RETR", "DELE", "NOOP", "TOP",  "CAPA", "UIDL"};
  *arg = nullptr;
  for (int i = 0; i < PC_UNKNOWN; ++i) {
    size_t n = std::strlen(kCommands[i]);
    if (::strncasecmp(line, kCommands[i], n) != 0) continue;
    char* rest = line + n;
    // "TOPX 1" fails here, as TOP must end at a blank or the line's end.
    if (*rest != '\0' && *rest != ' ' && *rest != '\t') continue;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (*rest != '\0') {
      // Trailing blanks are cut in the caller's buffer, and *arg points into it: "RETR 5 " gives
      // "5".
      size_t len = std::strlen(rest);
      while (len > 0 && (rest[len - 1] == ' ' || rest[len - 1] == '\t')) rest[--len] = '\0';
      *arg = rest;
    }
    return Pop3dCommand(i);
  }
  return PC_UNKNOWN;
}

std::string pop3d_log_line(const char* line) {
  std::string s = line;
  if (s.size() >= 4 && ::strncasecmp(s.c_str(), "PASS", 4) == 0 && (s.size() == 4 || s[4] == ' ' || s[4] == '\t')) {
    size_t at = 4;
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    // Blanks inside the password are masked too: "PASS a b" becomes "PASS xxx".
    for (size_t i = at; i < s.size(); ++i) s[i] = 'x';
  }
  return s;
}

std::string pop3d_apop_stamp(unsigned long serial, unsigned long start, const char* host) {
  char b[320];
  std::snprintf(b, sizeof b, "<%lu.%lu@%s>", serial, start, host);
  return b;
}

bool pop3d_apop_ok(const std::string& stamp, const std::string& password, const char* digest) {
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, stamp.data(), stamp.size());
  // The password follows the stamp, angle brackets included, with nothing between them.
  md5_update(&ctx, password.data(), password.size());
  uint8_t d[16];
  md5_final(d, &ctx);
  char hex[33];
  // Each call writes two digits and a NUL that the next one overwrites; the last NUL lands in
  // hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", d[i]);
  std::string given(digest, ::strnlen(digest, 32));
  return smtpd_digest_equal(given.c_str(), hex);
}

long pop3d_number(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    // Tested after every digit, so a long run of digits stops early: "2147483648" gives 0.
    if (v > 0x7FFFFFFFL) return 0;
  }
  return v;
}
