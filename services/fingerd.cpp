/*
 * Runs a small server that takes one line per connection and writes back text about a mail user.
 * finger_server_thread owns the listening socket and finishes one connection before it accepts the
 * next: read_query gets the line, and answer() has finger_parse_query sort it and then puts the
 * text together. The texts are loaded once and shared by later runs of the thread.
 * g_stop_requested, g_finger_state and g_finger_restart steer the thread, which checks them
 * between connections.
 */
#include "services/fingerd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/cfg_general.h"
#include "core/lang.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "services/mbox_store.h"
#include "services/mcfg.h"
#include "services/mident.h"
#include "services/muser.h"

namespace {

// Section 9.
enum : uint32_t {
  T_LIST = 0, T_FORWARD = 1, T_LOGIN = 2, T_NAME = 3, T_LAST_FORMAT = 4, T_NEVER = 5, T_NEW_MAIL = 6, T_NO_MAIL = 7,
  T_NO_USER = 8,
};
// Main table.
constexpr uint32_t M_LISTENING = 1073;
constexpr uint32_t M_STOPPED = 1074;

constexpr int kAcceptSleepMs = 50;

char* g_blob = nullptr;
char** g_texts = nullptr;
uint32_t g_count = 0;
std::once_flag g_once;

template <typename... Args>
std::string text(uint32_t n, Args... args) {
  return lang_format(FINGERD_SECTION, g_texts, g_count, n, args...);
}

void set_status(const std::string& t) {
  std::snprintf(g_status_lines[STATUS_FINGER], STATUS_LINE_SIZE, "%s", t.c_str());
}

// A restart request ends the accept loop just as a stop does; finger_server_thread tells them
// apart afterwards.
bool keep_running() {
  return g_stop_requested.load() == 0 && g_finger_state.load() == SRV_STATE_RUNNING &&
         g_finger_restart.load() != MCFG_RESTART_REQUESTED;
}

// Control bytes become '?', while bytes from 0x80 up pass unchanged. An unknown user name goes
// back to the client through this.
std::string clean(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// One query line within the time a client is given; false when none came.
bool read_query(int fd, std::string* line) {
  int32_t deadline = os_ticks_now(FINGERD_QUERY_MS / 10);
  std::string buf;
  for (;;) {
    char b[512];
    ssize_t r = sock_recv_nb(fd, b, sizeof b);
    if (r > 0) {
      buf.append(b, size_t(r));
      size_t nl = buf.find('\n');
      // More than 511 bytes without a line end count as a line too, cut to 511. npos is larger
      // than 511, so the minimum serves both cases.
      if (nl != std::string::npos || buf.size() > 511) {
        *line = buf.substr(0, std::min<size_t>(nl, 511));
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      continue;
    }
    if (r < 0 || os_ticks_expired(deadline) || g_stop_requested.load() != 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

// The plan, as its owner reads it.
std::string plan_of(const MailUserRecord& rec) {
  if (rec.fourth.empty()) return std::string();
  char path[512];
  std::snprintf(path, sizeof path, "%s", rec.fourth.c_str());
  cfg_translate_path(path, sizeof path);
  MidentScope owner(rec.name.c_str());
  if (!owner.ok()) return std::string();
  // O_NONBLOCK keeps the open from hanging on a FIFO. The file type is then tested on the
  // descriptor, so the test is about the very file that was opened.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Rights are checked at the open, so the identity is given back at once and on failure too.
  owner.restore();
  if (fd < 0) return std::string();
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char b[256];
    ssize_t r;
    // The last read asks just for what is left, so the text stops at exactly FINGERD_PLAN_MAX.
    while (out.size() < FINGERD_PLAN_MAX && (r = ::read(fd, b, std::min(sizeof b, FINGERD_PLAN_MAX - out.size()))) > 0)
      out.append(b, size_t(r));
  }
  ::close(fd);
  return out;
}

std::string answer(const std::string& line, uint8_t fields) {
  std::string user;
  FingerQuery q = finger_parse_query(line.c_str(), &user);
  if (q == FQ_LIST) return text(T_LIST);
  if (q == FQ_FORWARD) return text(T_FORWARD);
  // A record that was found must go back through muser_release_record, so no return may come
  // between here and that call.
  MailUserRecord* rec = muser_find(user.c_str(), MUSER_NO_LOCK);
  if (rec == nullptr) return text(T_NO_USER, clean(user).c_str());
  std::string out;
  if (fields & FINGER_SHOW_USER) out += text(T_LOGIN, rec->name.c_str());
  if (fields & FINGER_SHOW_NAME) out += text(T_NAME, rec->full_name.c_str());
  if (fields & FINGER_SHOW_LOGIN) {
    if (rec->header.last_login == 0) {
      out += text(T_NEVER);
    } else {
      const char* fmt = lang_text(g_texts, g_count, T_LAST_FORMAT);
      time_t t = time_t(rec->header.last_login);
      std::tm tm{};
      localtime_r(&t, &tm);
      char b[81];
      // strftime returns 0 when the result does not fit into b, and then nothing is appended.
      size_t n = fmt != nullptr ? std::strftime(b, sizeof b, fmt, &tm) : 0;
      out.append(b, n);
    }
  }
  if (fields & FINGER_SHOW_NEW_MAIL) {
    std::vector<MailBoxEntry> entries;
    bool any = false;
    {
      // The inner block ends the root identity as soon as the mailbox has been read.
      MidentScope root("root");
      if (muser_box_read(*rec, &entries) > 0)
        for (const MailBoxEntry& e : entries)
          if ((e.flags & MBE_NEW) && !e.deleted()) any = true;
    }
    out += text(any ? T_NEW_MAIL : T_NO_MAIL);
  }
  if ((fields & FINGER_SHOW_PLAN) && rec->type() == MUT_MAILBOX) out = plan_of(*rec) + out;
  muser_release_record(rec);
  return out;
}

}  // namespace

// "/W joe@host" gives the user "joe", "@host" asks for the list, and "joe@a@b" is a forward
// request. *user is written only for FQ_USER.
FingerQuery finger_parse_query(const char* line, std::string* user) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '/' && (p[1] == 'w' || p[1] == 'W')) {
    p += 2;
    while (*p == ' ' || *p == '\t') ++p;
  }
  std::string q = p;
  while (!q.empty() && (q.back() == ' ' || q.back() == '\t')) q.pop_back();
  if (q.empty() || q[0] == '@') return FQ_LIST;
  size_t at = q.find('@');
  if (at != std::string::npos && q.find('@', at + 1) != std::string::npos) return FQ_FORWARD;
  *user = q.substr(0, at);
  return FQ_USER;
}

void* finger_server_thread(void* unused) {
  (void)unused;
  g_finger_state = SRV_STATE_RUNNING;
  std::call_once(g_once, [] { lang_load_section(FINGERD_SECTION, &g_blob, &g_texts, &g_count); });
  int listen_fd = -1;
  uint16_t bound = 0;
  bool started = false;
  FloodState flood{};
  for (;;) {
    const FingerConfig* cfg = g_finger_cfg;
    if (cfg == nullptr) break;
    // The listening socket survives a restart unless the port has changed.
    if (listen_fd >= 0 && cfg->port != bound) sock_close(&listen_fd);
    if (listen_fd < 0) {
      if (cfg->port != 0) listen_fd = sock_listen(cfg->port);
      if (listen_fd < 0) break;
      bound = cfg->port;
    }
    started = true;
    set_status(msg(M_LISTENING));
    flood = FloodState{};
    while (keep_running()) {
      sockaddr_in peer{};
      int fd = sock_accept(listen_fd, &peer, nullptr);
      if (fd < 0) {
        // Waits up to 50 ms for a client, so that keep_running is asked again soon.
        pollfd p{listen_fd, POLLIN, 0};
        ::poll(&p, 1, kAcceptSleepMs);
        continue;
      }
      if (net_flood_check(&flood, &peer) != 0) {
        sock_close(&fd);
        continue;
      }
      std::string line;
      if (read_query(fd, &line)) {
        std::string out = answer(line, cfg->fields);
        sock_send_all(fd, out.data(), out.size());
      }
      sock_close(&fd);
    }
    if (g_stop_requested.load() != 0 || g_finger_state.load() != SRV_STATE_RUNNING) break;
    // After this acknowledgement cfg is not used until MCFG_RESTART_GO, so the configuration can
    // be exchanged in between. The top of the loop then fetches the pointer anew.
    g_finger_restart = MCFG_RESTART_ACK;
    while (g_finger_restart.load() != MCFG_RESTART_GO && g_stop_requested.load() == 0 &&
           g_finger_state.load() == SRV_STATE_RUNNING)
      os_sleep_ms(10, 0);
    if (g_finger_restart.load() != MCFG_RESTART_GO) break;
  }
  sock_close(&listen_fd);
  if (started) set_status(msg(M_STOPPED));
  g_finger_state = SRV_STATE_STOPPED;
  sys_server_thread_done();
  return nullptr;
}
