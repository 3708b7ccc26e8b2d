// One POP3 session: authorization (USER/PASS, APOP), the transaction
// commands, and the purge after QUIT.
#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "core/task.h"
#include "services/mbox_store.h"
#include "services/mcfg.h"
#include "services/mident.h"
#include "services/muser.h"
#include "services/pop3d.h"
#include "services/pop3d_sess.h"
#include "services/smtpd.h"

namespace {

// Replies (section 6).
enum : uint32_t {
  // The values are text numbers in POP3D_REPLY_SECTION and go straight to lang_format, so
  // renumbering one changes what the client is told.
  RP_PURGE_FAILED = 0, RP_GREETING = 1, RP_BUSY = 2, RP_SHUTDOWN = 3, RP_USER_MISSING = 4, RP_USER_OK = 5,
  RP_NEED_USER = 6, RP_PASS_MISSING = 7, RP_BOX_UNREADABLE = 8, RP_LOGGED_IN = 9, RP_DISABLED = 10,
  RP_AUTH_FAILED = 11, RP_IN_USE = 12, RP_APOP_MISSING = 13, RP_BYE = 14, RP_NOT_YET = 15, RP_UNKNOWN_TRANS = 16,
  RP_STAT_ARG = 17, RP_DELETED = 18, RP_LIST_ZERO = 19, RP_RSET = 20, RP_RETR_ARG = 21, RP_RETR_GONE = 22,
  RP_RETR_SIZE = 23, RP_DELE_ARG = 24, RP_NO_MESSAGE = 25, RP_DELE_AGAIN = 26, RP_DELE_OK = 27, RP_NOOP = 28,
  RP_TOP_ARG = 29, RP_TOP_LINES = 30, RP_TOP_GONE = 31, RP_CAPA = 32, RP_UNKNOWN = 33,
};
// Texts (section 5).
enum : uint32_t {
  T_START = 0, T_BUSY = 1, T_ABORT = 2, T_IDLE = 3, T_NO_BOX = 4, T_LOGIN = 5, T_DISABLED = 6, T_BAD_PASS = 7,
  T_IN_USE = 8, T_BAD_APOP = 9, T_QUIT = 10, T_RETR = 11, T_TOP_GONE = 12, T_DELE = 13, T_LOST = 26,
  T_ERROR = 27, T_END = 28,
};
// Main table.
constexpr uint32_t M_LINE_TOO_LONG = 1070;

constexpr uint32_t kPollMs = 50;
constexpr uint32_t kAuthFailDelayMs = 2000;
// Has to stay above POP3D_LINE_MAX + 1: read_line keeps up to that many bytes of an unfinished
// line, and fill needs room behind them to receive more.
constexpr size_t kInSize = 4096;
constexpr size_t kOutChunk = 65536;

// A session starts in ST_AUTH and log_in moves it to ST_TRANS. QUIT leads to ST_QUIT_AFTER when
// logged in, where run_session still has to purge and reply, and otherwise to ST_QUIT_BEFORE,
// where the reply has already been sent.
enum State { ST_AUTH = 0, ST_TRANS = 1, ST_QUIT_AFTER = 2, ST_QUIT_BEFORE = 3 };

template <typename... Args>
std::string reply(uint32_t n, Args... args) {
  return lang_format(POP3D_REPLY_SECTION, g_pop3d_replies, g_pop3d_reply_count, n, args...);
}
template <typename... Args>
std::string text(uint32_t n, Args... args) {
  return lang_format(POP3D_TEXT_SECTION, g_pop3d_texts, g_pop3d_text_count, n, args...);
}

std::string dotted(uint32_t ip_net) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip_net);
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

// The state of one connection, used by its own thread alone. Input passes from the socket through
// fill into in, read_line cuts lines from it, and replies collect in out until flush sends them.
// rec is held from a successful lookup until release; entries is filled at login and keeps its
// order, so message numbers hold for the whole session.
struct Session {
  int fd = -1;
  uint32_t ip = 0;
  const Pop3ServerConfig* cfg = nullptr;
  std::string peer;
  std::string stamp;
  unsigned long serial = 0, start = 0;
  std::string user;
  MailUserRecord* rec = nullptr;
  std::vector<MailBoxEntry> entries;
  bool deletions = false;
  bool changed = false;  // new bits cleared: the index is written at QUIT
  State state = ST_AUTH;
  int32_t idle_ticks = 0;
  std::vector<char> in = std::vector<char>(kInSize);
  // Unread input runs from in_start up to, but not including, in_end.
  size_t in_start = 0, in_end = 0;
  // Set while the rest of an overlong line is thrown away, up to its LF.
  bool discarding = false;
  bool ended = false, lost = false, idled = false, failed = false, stopping = false;
  std::string out;
};

// Returns whether the session can go on. Once ended is set, pending output is dropped unsent, so
// callers can go on appending replies without testing the connection themselves.
bool flush(Session& s) {
  if (s.out.empty() || s.ended) {
    s.out.clear();
    return !s.ended;
  }
  if (sock_send_all(s.fd, s.out.data(), s.out.size()) != 0) {
    s.ended = s.lost = true;
  }
  s.out.clear();
  return !s.ended;
}

void send(Session& s, const std::string& line) {
  pop3d_log(POP3D_LOG_REPLY, "%s", line.c_str());
  s.out += line;
  s.out += "\r\n";
  flush(s);
}

// A stop, once seen, stays noted in stopping; run_session reads it after its loop to tell a stop
// from a lost or idle connection.
bool should_stop(Session& s) {
  if (g_stop_requested.load() != 0 || g_pop3d_state.load() != SRV_STATE_RUNNING) s.stopping = true;
  return s.stopping;
}

bool fill(Session& s) {
  // Moves the unfinished line to the front to make room behind it: with in_start 10 and in_end 15,
  // five bytes move and in_end becomes 5.
  if (s.in_start > 0) {
    std::memmove(s.in.data(), s.in.data() + s.in_start, s.in_end - s.in_start);
    s.in_end -= s.in_start;
    s.in_start = 0;
  }
  // Set anew on each call, so the idle limit measures one wait for input and not the length of the
  // session.
  int32_t deadline = os_ticks_now(s.idle_ticks);
  for (;;) {
    if (should_stop(s)) return false;
    ssize_t r = sock_recv_nb(s.fd, s.in.data() + s.in_end, s.in.size() - s.in_end);
    if (r > 0) {
      s.in_end += size_t(r);
      return true;
    }
    if (r < 0) {
      s.ended = s.lost = true;
      return false;
    }
    if (os_ticks_expired(deadline)) {
      s.ended = s.idled = true;
      return false;
    }
    // The result is not needed, since the loop tries the read again either way. The short timeout
    // bounds how long a stop or the deadline goes unnoticed.
    pollfd p{s.fd, POLLIN, 0};
    ::poll(&p, 1, int(kPollMs));
  }
}

enum LineResult { LR_LINE, LR_TOO_LONG, LR_END };

LineResult read_line(Session& s, std::string* line) {
  for (;;) {
    char* base = s.in.data() + s.in_start;
    size_t avail = s.in_end - s.in_start;
    char* nl = static_cast<char*>(std::memchr(base, '\n', avail));
    if (nl != nullptr) {
      size_t n = size_t(nl - base);
      line->assign(base, n);
      s.in_start += n + 1;
      // CR LF and a lone LF both end a line: "NOOP\r\n" and "NOOP\n" give the same text.
      if (!line->empty() && line->back() == '\r') line->pop_back();
      // This is the tail of a line whose start was dropped earlier. It is reported once here,
      // however many reads the line took.
      if (s.discarding) {
        s.discarding = false;
        return LR_TOO_LONG;
      }
      return line->size() > POP3D_LINE_MAX ? LR_TOO_LONG : LR_LINE;
    }
    // The extra byte is for a CR: a line of exactly the permitted length may be waiting for its LF
    // alone. Past that the bytes are dropped, which keeps the buffer from filling up.
    if (avail > POP3D_LINE_MAX + 1) {
      s.discarding = true;
      s.in_start = s.in_end;
    }
    if (!fill(s)) return LR_END;
  }
}

// Holds back the reply to a failed login. A tick is 10 ms, so 2000 ms become 200 ticks; a stop
// ends the wait early.
void fail_delay(Session& s) {
  int32_t until = os_ticks_now(kAuthFailDelayMs / 10);
  while (!os_ticks_expired(until) && !should_stop(s)) os_sleep_ms(kPollMs, 0);
}

// Does nothing without a record, so the thread can call it at the end of every session, even after
// a failed login has already released the record.
void release(Session& s) {
  if (s.rec == nullptr) return;
  // mailuser.kov is the configuration's: written as root.
  MidentScope root("root");
  muser_release_record(s.rec);
  s.rec = nullptr;
}

// Records of other types may exist under the name given, but a login to them is answered like a
// wrong password.
bool box_user(const MailUserRecord* rec) {
  return rec != nullptr && (rec->type() == MUT_MAILBOX || rec->type() == MUT_DOMAIN_BOX);
}

void log_in(Session& s) {
  int count;
  {
    MidentScope root("root");
    count = muser_box_read(*s.rec, &s.entries);
  }
  // The state is still ST_AUTH here, so with the record released the client may try to log in
  // again.
  if (count < 0) {
    pop3d_log(POP3D_LOG_ERROR | POP3D_LOG_LOGIN, "%s", text(T_NO_BOX, s.user.c_str()).c_str());
    release(s);
    return send(s, pop3d_err_reply(reply(RP_BOX_UNREADABLE)));
  }
  pop3d_log(POP3D_LOG_LOGIN, "%s", text(T_LOGIN, s.user.c_str()).c_str());
  s.state = ST_TRANS;
  s.rec->header.last_login = int32_t(std::time(nullptr));
  send(s, pop3d_ok_reply(reply(RP_LOGGED_IN)));
}

// Checks the credentials of s.user against its record, locked for the
// session, and logs in. `secret` is the password (PASS) or the digest of
// the session's stamp (APOP).
void check_login(Session& s, const char* secret, bool apop) {
  // Used on the locked record and also on the unlocked one below, so that both paths judge the
  // credentials alike.
  auto matches = [&](const MailUserRecord* r) {
    return apop ? pop3d_apop_ok(s.stamp, r->text, secret) : smtpd_digest_equal(secret, r->text.c_str());
  };
  s.rec = muser_find(s.user.c_str(), MUSER_LOCK_REWRITE);
  if (s.rec == nullptr) {
    // Either no such user, or one that is in a session already.
    MailUserRecord* r = muser_find(s.user.c_str(), MUSER_NO_LOCK);
    // The in-use reply goes only to a client whose credentials match. Others get the delay and the
    // same reply as for an unknown user.
    bool busy = r != nullptr && r->type() == MUT_MAILBOX && matches(r);
    muser_release_record(r);
    if (busy) {
      pop3d_log(POP3D_LOG_LOGIN, "%s", text(T_IN_USE, s.user.c_str()).c_str());
      return send(s, pop3d_err_reply(reply(RP_IN_USE)));
    }
    fail_delay(s);
    return send(s, pop3d_err_reply(reply(RP_AUTH_FAILED)));
  }
  if (!box_user(s.rec) || !matches(s.rec)) {
    // Released before the delay, so that the record is not kept locked for two seconds by a failed
    // attempt.
    release(s);
    pop3d_log(POP3D_LOG_LOGIN, "%s", text(apop ? T_BAD_APOP : T_BAD_PASS, s.user.c_str()).c_str());
    fail_delay(s);
    return send(s, pop3d_err_reply(reply(RP_AUTH_FAILED)));
  }
  // Tested after the credentials, so only a client that knows them learns that the account is
  // disabled.
  if (s.rec->header.flags & MUSER_DISABLED) {
    release(s);
    pop3d_log(POP3D_LOG_LOGIN, "%s", text(T_DISABLED, s.user.c_str()).c_str());
    return send(s, pop3d_err_reply(reply(RP_DISABLED)));
  }
  log_in(s);
}

void cmd_pass(Session& s, const char* arg) {
  // The name survives a failed attempt, so a client may send PASS again without repeating USER.
  if (s.user.empty()) return send(s, pop3d_err_reply(reply(RP_NEED_USER)));
  if (arg == nullptr) return send(s, pop3d_err_reply(reply(RP_PASS_MISSING)));
  check_login(s, arg, false);
}

void cmd_apop(Session& s, char* arg) {
  // The argument is cut in place: "joe  abc" becomes the user "joe" and the digest "abc". A name
  // followed by blanks alone counts as a missing argument.
  char* digest = arg != nullptr ? std::strpbrk(arg, " \t") : nullptr;
  if (digest == nullptr) return send(s, pop3d_err_reply(reply(RP_APOP_MISSING)));
  *digest++ = '\0';
  while (*digest == ' ' || *digest == '\t') ++digest;
  if (*digest == '\0') return send(s, pop3d_err_reply(reply(RP_APOP_MISSING)));
  s.user = arg;
  check_login(s, digest, true);
}

std::string capa(const char* expire) { return reply(RP_CAPA, expire, "2.24"); }

void run_authorization(Session& s, Pop3dCommand c, char* arg) {
  switch (c) {
    case PC_USER:
      if (arg == nullptr) return send(s, pop3d_err_reply(reply(RP_USER_MISSING)));
      // The name is not looked up yet, so an unknown user gets the same reply as a known one and
      // fails only at PASS.
      s.user = arg;
      return send(s, pop3d_ok_reply(reply(RP_USER_OK)));
    case PC_PASS:
      return cmd_pass(s, arg);
    case PC_APOP:
      return cmd_apop(s, arg);
    case PC_QUIT:
      pop3d_log(POP3D_LOG_SESSION, "%s", text(T_QUIT).c_str());
      s.state = ST_QUIT_BEFORE;
      return send(s, pop3d_ok_reply(reply(RP_BYE, g_pop3d_host.c_str())));
    case PC_CAPA:
      // No mailbox is known before login, so the value is fixed here; run_transaction gives the
      // one from the user's record.
      return send(s, capa("1 USER"));
    default:
      return send(s, pop3d_err_reply(reply(RP_NOT_YET)));
  }
}

// The entry a message number names, or null (the reply is sent).
MailBoxEntry* entry_of(Session& s, const char* arg, uint32_t missing_reply, bool deleted_ok = false) {
  long n = pop3d_number(arg);
  if (arg == nullptr || (n == 0 && missing_reply != RP_NO_MESSAGE)) {
    send(s, pop3d_err_reply(reply(missing_reply)));
    return nullptr;
  }
  // Numbers count from 1: with three entries, 3 names entries[2] and 4 is refused. Deleted
  // messages keep their place until the purge, so they still count in this range.
  if (n <= 0 || size_t(n) > s.entries.size()) {
    send(s, pop3d_err_reply(reply(RP_NO_MESSAGE)));
    return nullptr;
  }
  MailBoxEntry* e = &s.entries[size_t(n - 1)];
  if (e->deleted() && !deleted_ok) {
    send(s, pop3d_err_reply(reply(RP_DELETED)));
    return nullptr;
  }
  return e;
}

// The message as the box's owner opens it.
FileHandle* open_message(Session& s, MailBoxEntry* e) {
  // The user's identity is held only while the file is opened and is given up on return, before
  // anything is sent. A failed switch looks to the callers like a message that cannot be opened.
  MidentScope owner(s.rec->name.c_str());
  if (!owner.ok()) {
    return nullptr;
  }
  return muser_box_open_message(*s.rec, e);
}

// Sends view text: dot-stuffed, CR LF line ends. top_lines >= 0: the header,
// its empty line and that many body lines only.
void send_view(Session& s, FileHandle* f, const MailBoxEntry& e, long top_lines) {
  StoredView v;
  stored_view_begin(&v, f, e);
  const char* d;
  size_t n;
  bool starts, ends, at_start = true, in_header = true;
  long body = 0;
  // A piece may be only part of a line; starts and ends tell whether it holds the line's beginning
  // and its end. The limit is tested before the next piece is fetched, so with top_lines 0 the
  // loop stops right after the empty line that closes the header.
  while (!s.ended && (top_lines < 0 || in_header || body < top_lines) && stored_view_next(&v, &d, &n, &starts, &ends)) {
    // Only the first piece of a line is tested, as a dot further on needs no stuffing. A stored
    // line "." goes out as ".." and cannot be taken for the end of the message.
    if (starts && n > 0 && d[0] == '.') s.out += '.';
    s.out.append(d, n);
    if (ends) {
      s.out += "\r\n";
      // Counting comes before in_header is cleared, so the empty separator line is not taken for a
      // body line.
      if (!in_header) ++body;
      if (in_header && starts && n == 0) in_header = false;
    }
    at_start = ends;
    if (s.out.size() >= kOutChunk) flush(s);
  }
  // A last line without an end is closed first, since the final dot counts only on a line of its
  // own.
  if (!at_start) s.out += "\r\n";
  s.out += ".\r\n";
  flush(s);
}

void cmd_retr(Session& s, const char* arg) {
  MailBoxEntry* e = entry_of(s, arg, RP_RETR_ARG);
  if (e == nullptr) return;
  long n = pop3d_number(arg);
  pop3d_log(POP3D_LOG_RETR, "%s", text(T_RETR, int(n)).c_str());
  FileHandle* f = open_message(s, e);
  if (f == nullptr) {
    // Makes QUIT call muser_box_purge even when nothing was deleted.
    s.changed = true;
    return send(s, pop3d_err_reply(reply(RP_RETR_GONE)));
  }
  std::string head = reply(RP_RETR_SIZE, long(e->size));
  pop3d_log(POP3D_LOG_REPLY, "%s", head.c_str());
  s.out += head + "\r\n";
  send_view(s, f, *e, -1);
  fio_close(f);
  // The cleared bit lives in memory until the purge at QUIT; a session that ends otherwise does
  // not write it.
  if (e->flags & MBE_NEW) {
    e->flags = uint8_t(e->flags & ~MBE_NEW);
    s.changed = true;
  }
}

void cmd_top(Session& s, char* arg) {
  char* lines = arg != nullptr ? std::strpbrk(arg, " \t") : nullptr;
  if (lines != nullptr) {
    *lines++ = '\0';
    while (*lines == ' ' || *lines == '\t') ++lines;
  }
  MailBoxEntry* e = entry_of(s, arg, RP_TOP_ARG);
  if (e == nullptr) return;
  long n = pop3d_number(arg);
  // Digits alone are accepted, so "-5", "2x" and a missing count give -1 and are refused. More
  // than nine digits become 999999999, which keeps atol from overflowing.
  long m = lines != nullptr && *lines != '\0' && std::strspn(lines, "0123456789") == std::strlen(lines)
               ? (std::strlen(lines) > 9 ? 999999999L : std::atol(lines))
               : -1;
  if (m < 0) return send(s, pop3d_err_reply(reply(RP_TOP_LINES)));
  FileHandle* f = open_message(s, e);
  if (f == nullptr) {
    s.changed = true;
    pop3d_log(POP3D_LOG_ERROR, "%s", text(T_TOP_GONE, int(n), s.user.c_str()).c_str());
    return send(s, pop3d_err_reply(reply(RP_TOP_GONE)));
  }
  // Unlike RETR, TOP leaves the MBE_NEW flag as it was.
  pop3d_log(POP3D_LOG_REPLY, "+OK");
  s.out += "+OK\r\n";
  send_view(s, f, *e, m);
  fio_close(f);
}

void cmd_list(Session& s, const char* arg, bool uidl) {
  if (arg == nullptr) {
    s.out += "+OK\r\n";
    for (size_t i = 0; i < s.entries.size(); ++i) {
      const MailBoxEntry& e = s.entries[i];
      // Deleted messages leave gaps in the numbering: with the second of three deleted, the list
      // shows 1 and 3.
      if (e.deleted()) continue;
      char line[64];
      if (uidl)
        std::snprintf(line, sizeof line, "%zu %ld.%ld\r\n", i + 1, long(e.time), long(e.id));
      else
        std::snprintf(line, sizeof line, "%zu %ld\r\n", i + 1, long(e.size));
      s.out += line;
      if (s.out.size() >= kOutChunk) flush(s);
    }
    s.out += ".\r\n";
    pop3d_log(POP3D_LOG_REPLY, "+OK");
    flush(s);
    return;
  }
  long n = pop3d_number(arg);
  if (n == 0) return send(s, pop3d_err_reply(reply(uidl ? RP_NO_MESSAGE : RP_LIST_ZERO)));
  MailBoxEntry* e = entry_of(s, arg, RP_NO_MESSAGE);
  if (e == nullptr) return;
  char line[64];
  if (uidl)
    std::snprintf(line, sizeof line, "+OK %ld %ld.%ld", n, long(e->time), long(e->id));
  else
    std::snprintf(line, sizeof line, "+OK %ld %ld", n, long(e->size));
  send(s, line);
}

void run_transaction(Session& s, Pop3dCommand c, char* arg) {
  switch (c) {
    case PC_STAT: {
      if (arg != nullptr) return send(s, pop3d_err_reply(reply(RP_STAT_ARG)));
      long count = 0;
      unsigned long total = 0;
      for (const MailBoxEntry& e : s.entries)
        if (!e.deleted()) {
          ++count;
          total += (unsigned long)(uint32_t)e.size;
        }
      char line[64];
      std::snprintf(line, sizeof line, "+OK %ld %lu", count, total);
      return send(s, line);
    }
    case PC_LIST:
      return cmd_list(s, arg, false);
    case PC_UIDL:
      return cmd_list(s, arg, true);
    case PC_RETR:
      return cmd_retr(s, arg);
    case PC_TOP:
      return cmd_top(s, arg);
    case PC_DELE: {
      long n = pop3d_number(arg);
      if (arg == nullptr || n == 0) return send(s, pop3d_err_reply(reply(RP_DELE_ARG)));
      pop3d_log(POP3D_LOG_DELE, "%s", text(T_DELE, int(n)).c_str());
      // Deleted entries are let through here so that a second DELE gets its own reply.
      MailBoxEntry* e = entry_of(s, arg, RP_DELE_ARG, true);
      if (e == nullptr) return;
      if (e->deleted()) return send(s, pop3d_err_reply(reply(RP_DELE_AGAIN)));
      // Only a mark, which RSET can take back; the purge at QUIT acts on it.
      e->flags |= MBE_DELETED;
      s.deletions = true;
      return send(s, pop3d_ok_reply(reply(RP_DELE_OK, int(n))));
    }
    case PC_RSET:
      for (MailBoxEntry& e : s.entries) e.flags = uint8_t(e.flags & ~MBE_DELETED);
      // changed is left alone, so new bits cleared by RETR are still written at QUIT.
      s.deletions = false;
      return send(s, pop3d_ok_reply(reply(RP_RSET)));
    case PC_NOOP:
      return send(s, pop3d_ok_reply(reply(RP_NOOP)));
    case PC_CAPA: {
      char days[16];
      std::snprintf(days, sizeof days, "%i", int(s.rec->keep_days));
      return send(s, capa(s.rec->keep_days == 0 ? "NEVER" : days));
    }
    case PC_QUIT:
      // Nothing is sent here: the reply depends on how the purge in run_session turns out.
      s.state = ST_QUIT_AFTER;
      return;
    default:
      return send(s, pop3d_err_reply(reply(RP_UNKNOWN_TRANS)));
  }
}

void run_session(Session& s) {
  if (s.cfg->flags & POP3D_RESOLVE_NAMES) {
    uint32_t ip = s.ip;
    if (char** names = sock_reverse_lookup(&ip)) {
      if (names[0] != nullptr) s.peer = std::string(names[0]) + " (" + dotted(s.ip) + ")";
      std::free(names[0]);
      std::free(names);
    }
  }
  if (s.peer.empty()) s.peer = dotted(s.ip);
  char date[16];
  time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%m/%d/%y", &tm);
  pop3d_log(POP3D_LOG_SESSION, "%s", text(T_START, s.peer.c_str(), static_cast<const char*>(date)).c_str());
  int max = s.cfg->max_sessions != 0 ? s.cfg->max_sessions : POP3D_DEFAULT_SESSIONS;
  // A count equal to the limit is still admitted: with a limit of 10 the session is refused at 11.
  if (g_pop3d_sessions.load() > max) {
    pop3d_log(POP3D_LOG_SESSION, "%s", text(T_BUSY).c_str());
    return send(s, pop3d_err_reply(reply(RP_BUSY)));
  }
  // A client computes its APOP digest from the stamp it is greeted with, so these have to be the
  // same values that s.stamp was built from.
  send(s, reply(RP_GREETING, s.serial, s.start, g_pop3d_host.c_str()));
  std::string line;
  while (!s.ended) {
    if (s.state == ST_QUIT_AFTER) {
      bool ok = true;
      // The only place where deletions take effect. A session that is lost, times out or is
      // stopped leaves the loop without coming here, and its marks are dropped.
      if (s.deletions || s.changed) ok = muser_box_purge(&s.entries, *s.rec);
      pop3d_log(POP3D_LOG_SESSION, "%s", text(T_QUIT).c_str());
      send(s, ok ? pop3d_ok_reply(reply(RP_BYE, g_pop3d_host.c_str())) : pop3d_err_reply(reply(RP_PURGE_FAILED)));
      return;
    }
    if (s.state == ST_QUIT_BEFORE) return;
    LineResult r = read_line(s, &line);
    if (r == LR_END) break;
    if (r == LR_TOO_LONG) {
      send(s, msg(M_LINE_TOO_LONG));
      continue;
    }
    // Made before the command is parsed, because cmd_apop and cmd_top write NULs into the line.
    std::string shown = pop3d_log_line(line.c_str());
    pop3d_log(POP3D_LOG_COMMAND, "%s", shown.c_str());
    char* arg = nullptr;
    Pop3dCommand c = pop3d_find_command(line.data(), &arg);
    // With command logging off, these lines are still offered at the login level; with it on, they
    // are not logged twice.
    if ((c == PC_USER || c == PC_PASS) && !(s.cfg->log_mask & POP3D_LOG_COMMAND))
      pop3d_log(POP3D_LOG_LOGIN, "%s", shown.c_str());
    if (c == PC_UNKNOWN) {
      send(s, pop3d_err_reply(reply(RP_UNKNOWN)));
      continue;
    }
    if (s.state == ST_AUTH)
      run_authorization(s, c, arg);
    else
      run_transaction(s, c, arg);
  }
  // Only a stop is announced. After a lost or timed-out connection ended is set, and flush would
  // drop the text anyway.
  if (s.stopping && !s.ended) {
    pop3d_log(POP3D_LOG_SESSION, "%s", text(T_ABORT).c_str());
    send(s, reply(RP_SHUTDOWN));
  }
}

}  // namespace

void* pop3d_session_thread(void* conn_arg) {
  // Takes ownership of the listener's argument, so it is freed on every way out.
  std::unique_ptr<Pop3dConnArg> arg(static_cast<Pop3dConnArg*>(conn_arg));
  int fd = arg->fd;
  if (task_thread_prologue(TASK_PROLOGUE_RUN_AS) && g_pop3d_cfg != nullptr) {
    auto s = std::make_unique<Session>();
    s->fd = fd;
    s->ip = arg->peer.sin_addr.s_addr;
    s->cfg = g_pop3d_cfg;
    s->serial = arg->serial;
    s->start = (unsigned long)std::time(nullptr);
    s->stamp = pop3d_apop_stamp(s->serial, s->start, g_pop3d_host.c_str());
    uint16_t idle = s->cfg->idle_minutes != 0 ? s->cfg->idle_minutes : POP3D_DEFAULT_IDLE_MINUTES;
    // A minute is 6000 ticks of 10 ms, so 10 minutes give 60000. Even the largest 16-bit setting
    // fits in an int32_t.
    s->idle_ticks = int32_t(idle) * 6000;
    run_session(*s);
    if (s->lost)
      pop3d_log(POP3D_LOG_ERROR, "%s", text(T_LOST).c_str());
    else if (s->idled)
      pop3d_log(POP3D_LOG_ERROR, "%s", text(T_IDLE).c_str());
    else if (s->failed)
      pop3d_log(POP3D_LOG_ERROR, "%s", text(T_ERROR).c_str());
    else
      pop3d_log(POP3D_LOG_SESSION, "%s", text(T_END).c_str());
    release(*s);
  }
  sock_close(&fd);
  // Comes last and also runs when the prologue fails: the session stays counted until its record
  // is released and its socket closed.
  g_pop3d_sessions.fetch_sub(1);
  return nullptr;
}
