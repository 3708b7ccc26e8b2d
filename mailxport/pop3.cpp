// POP3 client.
#include "mailxport/pop3.h"

#include <poll.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/net.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "fido/q_sess.h"

namespace {

// Unstuffing states: where in a line the next byte falls.
enum : uint8_t {
  U_LINE_START = 0,  // first byte of a line (also the first byte of the data)
  U_DOT = 1,         // a '.' began the line
  U_DOT_CR = 2,      // "." CR began the line
  U_IN = 3,          // inside a line
  U_IN_CR = 4,       // a CR inside a line, not yet known to end it
};

// Results of pop3c_progress_keys (the display's answers).
constexpr int KEY_SKIP = 1;
constexpr int KEY_ABORT = 2;

SmtpLogFn conn_log(const Pop3Conn* conn) { return conn->log != nullptr ? conn->log : log_write; }

void log_text(const Pop3Conn* conn, int level, const std::string& text) {
  conn_log(conn)(level, "%s", text.c_str());
}

void close_sock(Pop3Conn* conn) {
  if (conn->sock >= 0) sock_close(&conn->sock);
  conn->sock = -1;
  conn->rx_pos = conn->rx_len = 0;
  conn->top_ahead = 0;
}

// Receives the next block into the (empty) connection buffer: the count, 0
// when nothing is waiting, negative when the connection is gone.
ssize_t rx_fill(Pop3Conn* conn) {
  conn->rx_pos = conn->rx_len = 0;
  if (conn->rx.size() < POP3C_RECV_CHUNK) conn->rx.resize(POP3C_RECV_CHUNK);
  ssize_t r = sock_recv_nb(conn->sock, conn->rx.data(), conn->rx.size());
  if (r > 0) conn->rx_len = size_t(r);
  return r;
}

// Takes buffered bytes of a reply line into buf (CRs dropped; what does not
// fit is dropped, the start kept, so that the tail never passes for a reply
// of its own). True when the line end was reached.
bool rx_take_line(Pop3Conn* conn, size_t* used) {
  const char* p = conn->rx.data() + conn->rx_pos;
  size_t avail = conn->rx_len - conn->rx_pos;
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', avail));
  size_t n = lf != nullptr ? size_t(lf - p) : avail;
  for (size_t i = 0; i < n; ++i)
    if (p[i] != '\r' && *used + 1 < POP3C_BUF_SIZE) conn->buf[(*used)++] = p[i];
  conn->buf[*used] = '\0';
  conn->rx_pos += lf != nullptr ? n + 1 : n;
  return lf != nullptr;
}

bool is_ok(const char* line) { return std::strncmp(line, "+OK", 3) == 0; }

int32_t io_deadline() { return os_ticks_now(pop3c_io_timeout() * 100); }

// Waits up to 10 ms for the socket to become readable, so that the reply is
// taken as soon as it comes rather than after a fixed nap.
void wait_readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  ::poll(&p, 1, 10);
}

// The number the server knows message n of the first login by.
int server_number(const Pop3Conn* conn, int n) { return n - conn->deleted_before; }

// Writes what the scan produced; a failing write is remembered and the
// data still read, so that the connection stays in step.
void store(FileHandle* out, const char* data, size_t len, bool* write_failed) {
  if (len == 0 || *write_failed) return;
  if (fio_write(data, 1, len, out) != len) *write_failed = true;
}

// Receives the data of a multi-line reply after its "+OK" line into out.
// With progress the display is updated and its keys honoured. Returns the
// last positive receive count, or negative (-2 lost or aborted, the
// connection closed; -7 skipped; -8 the data could not be stored).
int receive_data(Pop3Conn* conn, FileHandle* out, bool lf_only, bool progress) {
  std::vector<char> scanned(POP3C_RECV_CHUNK + 3);
  Pop3Unstuff u;
  u.lf_only = lf_only ? 1 : 0;
  bool write_failed = false;
  bool skipping = out == nullptr;
  int last = 0;
  uint64_t payload = 0;
  int32_t deadline = io_deadline();
  for (uint32_t round = 1; !u.done; ++round) {
    // What the reply line's block brought along comes first.
    ssize_t r = conn->rx_pos < conn->rx_len ? ssize_t(conn->rx_len - conn->rx_pos) : rx_fill(conn);
    if (r < 0) {
      pop3c_fail(conn, msg(419).c_str());
      return POP3C_ERR_LOST;
    }
    if (r > 0) {
      last = static_cast<int>(r);
      deadline = io_deadline();
      size_t produced = 0;
      size_t used = pop3c_unstuff(&u, conn->rx.data() + conn->rx_pos, static_cast<size_t>(r), scanned.data(),
                                  &produced);
      // Bytes after the final line cannot belong to this reply: nothing
      // else was asked for, and the server sends nothing unasked.
      conn->rx_pos = u.done ? conn->rx_len : conn->rx_pos + used;
      if (!skipping) store(out, scanned.data(), produced, &write_failed);
      payload += produced;
    } else {
      if (g_stop_requested.load() != 0) {
        close_sock(conn);
        return POP3C_ERR_LOST;
      }
      if (os_ticks_expired(deadline)) {
        // A late rest of this message must never be read as the reply to
        // the next command.
        pop3c_fail(conn, msg(419).c_str());
        return POP3C_ERR_LOST;
      }
      wait_readable(conn->sock);
    }
    if (progress && !skipping && (round % 10) == 0) {
      conn->progress.done = payload;
      int key = prog_update(conn->window, &conn->progress);
      if (key == KEY_SKIP) {
        log_msg(LOG_FILE, 267);
        // The rest is read and dropped: the connection stays in step, so
        // the deletions of this session still count at QUIT.
        skipping = true;
      } else if (key == KEY_ABORT) {
        log_msg(LOG_ERROR, 266);
        close_sock(conn);
        return POP3C_ERR_LOST;
      }
    }
  }
  if (out == nullptr) return last;
  if (skipping) return POP3C_ERR_SKIPPED;
  if (!write_failed && fio_flush(out) != 0) write_failed = true;
  if (write_failed) {
    log_text(conn, LOG_ERROR, msg(417, conn->host != nullptr ? conn->host : "", std::strerror(errno)));
    return POP3C_ERR_LOCAL;
  }
  return last;
}

// Reads and drops the reply of a TOP sent ahead that nobody asked for, so
// that it never answers the next command. False when the connection is gone.
bool drop_top_ahead(Pop3Conn* conn) {
  if (conn->top_ahead == 0) return true;
  conn->top_ahead = 0;
  int r = pop3c_read_ok(conn);
  if (r == 1) r = receive_data(conn, nullptr, true, false) < 0 ? -1 : 1;
  if (r < 0 || conn->sock < 0) {
    close_sock(conn);
    return false;
  }
  return true;
}

// Sends one command; a command that cannot be sent closes the connection.
int send_cmd(Pop3Conn* conn, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int send_cmd(Pop3Conn* conn, const char* fmt, ...) {
  if (conn->sock < 0 || !drop_top_ahead(conn)) return POP3C_ERR_LOST;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, fmt, ap2);
  va_end(ap2);
  // The checks for line breaks, NUL and length are those of every command
  // line; a refused or failed send leaves the connection closed.
  if (n < 0 || smtpc_send_cmd(&conn->sock, conn_log(conn), "%s", line.c_str()) != 0) {
    close_sock(conn);
    return POP3C_ERR_LOST;
  }
  return POP3C_OK;
}

// The result of a command whose reply was not "+OK": a time-out or a lost
// connection (socket closed) is -2, a refusal the given code.
int refused(const Pop3Conn* conn, int code) { return conn->sock < 0 ? POP3C_ERR_LOST : code; }

}  // namespace

int pop3c_io_timeout() { return g_cfg.io_timeout_extra + 60; }

void pop3c_log_error(Pop3Conn* conn, const char* text) {
  log_text(conn, LOG_ERROR, msg(417, conn->host != nullptr ? conn->host : "", text));
}

void pop3c_fail(Pop3Conn* conn, const char* text) {
  pop3c_log_error(conn, text);
  close_sock(conn);
}

int pop3c_quit_fail(Pop3Conn* conn, const char* text, int code) {
  int r = send_cmd(conn, "QUIT");
  pop3c_fail(conn, text);
  return r == POP3C_OK ? code : POP3C_ERR_LOST;
}

int pop3c_read_ok(Pop3Conn* conn) {
  if (conn->sock < 0 || conn->buf == nullptr) return POP3C_ERR_LOST;
  int32_t deadline = io_deadline();
  conn->buf[0] = '\0';
  size_t used = 0;
  for (;;) {
    if (conn->rx_pos < conn->rx_len && rx_take_line(conn, &used)) break;
    ssize_t r = rx_fill(conn);
    if (r > 0) continue;
    if (r < 0) {
      pop3c_fail(conn, msg(419).c_str());
      return POP3C_ERR_LOST;
    }
    if (sock_window_abort_key(conn->window) != 0) {
      pop3c_fail(conn, msg(139).c_str());
      return POP3C_ERR_LOST;
    }
    if (g_stop_requested.load() != 0) {
      close_sock(conn);
      return POP3C_ERR_LOST;
    }
    if (os_ticks_expired(deadline)) {
      // The reply may still come; closing makes sure it never answers the
      // next command.
      close_sock(conn);
      return 0;
    }
    wait_readable(conn->sock);
  }
  conn_log(conn)(LOG_TRACE, "R %s", conn->buf);
  return is_ok(conn->buf) ? 1 : 0;
}

bool pop3c_apop_stamp(const char* greeting, const char** start, size_t* len) {
  const char* lt = std::strchr(greeting, '<');
  if (lt == nullptr) return false;
  const char* p = lt;
  while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) {
    if (*p == '>') {
      ++p;
      break;
    }
    ++p;
  }
  *start = lt;
  *len = static_cast<size_t>(p - lt);
  return true;
}

void pop3c_apop_digest(const char* stamp, size_t stamp_len, const char* password, char out[33]) {
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, stamp, stamp_len);
  md5_update(&ctx, password, std::strlen(password));
  uint8_t d[16];
  md5_final(d, &ctx);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[32] = '\0';
}

namespace {

// A decimal number at *p (after blanks): true with the value, *p behind it.
bool take_number(const char** p, long* value) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    int d = *s - '0';
    if (v > (0x7FFFFFFFL - d) / 10) return false;  // sizes and counts fit 31 bits
    v = v * 10 + d;
    ++s;
  }
  *value = v;
  *p = s;
  return true;
}

}  // namespace

bool pop3c_parse_list(const char* reply, long* size) {
  if (!is_ok(reply)) return false;
  const char* p = reply + 3;
  long number;
  if (!take_number(&p, &number)) return false;
  if (*p != ' ' && *p != '\t') return false;
  return take_number(&p, size);
}

bool pop3c_parse_stat(const char* reply, int* count, long* size) {
  if (!is_ok(reply)) return false;
  const char* p = reply + 3;
  long c;
  if (!take_number(&p, &c)) return false;
  *count = static_cast<int>(c);
  *size = 0;
  take_number(&p, size);
  return true;
}

size_t pop3c_unstuff(Pop3Unstuff* u, const char* in, size_t len, char* out, size_t* out_len) {
  size_t o = 0;
  auto flush_held = [&] {
    if (u->held != 0) {
      out[o++] = '\r';
      out[o++] = '\n';
      u->held = 0;
    }
  };
  size_t i = 0;
  while (i < len && u->done == 0) {
    char c = in[i];
    switch (u->state) {
      case U_LINE_START:
        if (c == '.') {
          u->state = U_DOT;
          ++i;
          continue;
        }
        flush_held();
        u->state = U_IN;
        continue;  // the byte is taken as line text
      case U_DOT:
        if (c == '\r') {
          u->state = U_DOT_CR;
          ++i;
          continue;
        }
        // The leading dot is dropped ("..x" is ".x"; a bare ".x" from a
        // careless server loses its dot too).
        flush_held();
        u->state = U_IN;
        continue;
      case U_DOT_CR:
        if (c == '\n') {
          u->done = 1;
          ++i;
          continue;
        }
        flush_held();
        u->state = U_IN_CR;
        continue;
      case U_IN: {
        // The bytes up to the next CR are line text: copied in one piece.
        const char* s = in + i;
        const void* cr = std::memchr(s, '\r', len - i);
        size_t k = cr != nullptr ? size_t(static_cast<const char*>(cr) - s) : len - i;
        std::memcpy(out + o, s, k);
        o += k;
        i += k;
        if (cr != nullptr) {
          u->state = U_IN_CR;
          ++i;
        }
        continue;
      }
      case U_IN_CR:
        if (c == '\n') {
          if (u->lf_only != 0) {
            out[o++] = '\n';
          } else {
            u->held = 1;
          }
          u->state = U_LINE_START;
          ++i;
          continue;
        }
        out[o++] = '\r';
        u->state = U_IN;
        continue;  // the byte after a lone CR is line text
      default:
        u->state = U_IN;
        continue;
    }
  }
  *out_len = o;
  return i;
}

int pop3c_login(Pop3Conn* conn, MailAccount* settings) {
  conn->settings = settings;
  conn->rx_pos = conn->rx_len = 0;
  conn->host = settings->pop3_host;
  if (g_link_up == 0) {
    net_go_online(g_cfg.connect_timeout_extra + 60, g_cfg.io_timeout_extra + 60, g_cfg.dial_on_demand,
                  net_dial_hook);
    if (g_link_up == 0) return POP3C_ERR_NOCONN;
  }
  if (net_connect_list(&conn->sock, conn->window, settings->pop3_host, POP3C_PORT) != 0) {
    pop3c_fail(conn, msg(419).c_str());
    return POP3C_ERR_NOCONN;
  }
  if (conn->buf == nullptr) {
    conn->buf = static_cast<char*>(std::calloc(POP3C_BUF_SIZE, 1));
    if (conn->buf == nullptr) {
      close_sock(conn);
      return POP3C_ERR_NOCONN;
    }
  }
  int greeting = pop3c_read_ok(conn);
  if (greeting != 1) {
    if (greeting == 0) pop3c_fail(conn, msg(420).c_str());
    return POP3C_ERR_NOCONN;
  }

  bool apop = false;
  if ((settings->pop_flags & POP3C_ACC_APOP) != 0) {
    const char* stamp;
    size_t stamp_len;
    if (pop3c_apop_stamp(conn->buf, &stamp, &stamp_len)) {
      char digest[33];
      pop3c_apop_digest(stamp, stamp_len, settings->pop3_password, digest);
      if (send_cmd(conn, "APOP %s %s", settings->pop3_user, digest) != 0) return POP3C_ERR_LOST;
      apop = true;
    } else {
      pop3c_log_error(conn, msg(421).c_str());
    }
  }
  if (!apop) {
    if (send_cmd(conn, "USER %s", settings->pop3_user) != 0) return POP3C_ERR_LOST;
    if (pop3c_read_ok(conn) != 1) return pop3c_quit_fail(conn, msg(422).c_str(), POP3C_ERR_USER);
    if (send_cmd(conn, "PASS %s", settings->pop3_password) != 0) return POP3C_ERR_LOST;
  }
  if (pop3c_read_ok(conn) != 1) return pop3c_quit_fail(conn, msg(423).c_str(), POP3C_ERR_PASS);

  conn->flags = POP3C_FL_TOP;
  // Whether commands may be sent ahead of their replies: only where the
  // server says so (a server without CAPA refuses it and nothing changes).
  if (send_cmd(conn, "CAPA") != 0) return POP3C_ERR_LOST;
  int capa = pop3c_read_ok(conn);
  if (capa < 0 || conn->sock < 0) return POP3C_ERR_LOST;
  // A list without end is not waited out: a real one has a few lines.
  for (int lines = 0; capa == 1; ++lines) {
    if (lines > 200) {
      pop3c_fail(conn, msg(419).c_str());
      return POP3C_ERR_LOST;
    }
    int r = pop3c_read_ok(conn);
    if (r < 0 || conn->sock < 0) return POP3C_ERR_LOST;
    if (std::strcmp(conn->buf, ".") == 0) break;
    if (strncasecmp(conn->buf, "PIPELINING", 10) == 0 && (conn->buf[10] == '\0' || conn->buf[10] == ' '))
      conn->flags |= POP3C_FL_PIPELINING;
  }
  conn->relogin_at = os_ticks_now(static_cast<int32_t>(settings->relogin_minutes) * 60 * 100);
  conn->deleted_since_login = 0;
  conn->deleted_before = 0;
  settings->pop_flags |= POP3C_ACC_LOGGED_IN;
  return POP3C_OK;
}

int pop3c_stat(Pop3Conn* conn, long* total_size) {
  *total_size = 0;
  if (send_cmd(conn, "STAT") != 0) return POP3C_ERR_LOST;
  int count = 0;
  if (pop3c_read_ok(conn) != 1 || !pop3c_parse_stat(conn->buf, &count, total_size))
    return pop3c_quit_fail(conn, msg(424).c_str(), POP3C_ERR_STAT);
  return count;
}

int pop3c_list(Pop3Conn* conn, int n) {
  conn->msg_size = 0;
  if (send_cmd(conn, "LIST %i", server_number(conn, n)) != 0) return POP3C_ERR_LOST;
  // The TOP that follows every LIST goes out at once: one round trip less
  // for each message.
  if ((conn->flags & (POP3C_FL_PIPELINING | POP3C_FL_TOP)) == (POP3C_FL_PIPELINING | POP3C_FL_TOP)) {
    if (send_cmd(conn, "TOP %i %i", server_number(conn, n), POP3C_TOP_LINES) != 0) return POP3C_ERR_LOST;
    conn->top_ahead = n;
  }
  long size = 0;
  if (pop3c_read_ok(conn) != 1 || !pop3c_parse_list(conn->buf, &size))
    return pop3c_quit_fail(conn, msg(424).c_str(), POP3C_ERR_STAT);
  conn->msg_size = static_cast<int32_t>(size);
  return POP3C_OK;
}

int pop3c_top(Pop3Conn* conn, int n, FileHandle* out) {
  if (conn->top_ahead == n && conn->sock >= 0) {
    conn->top_ahead = 0;
  } else if ((conn->flags & POP3C_FL_TOP) != 0) {
    if (send_cmd(conn, "TOP %i %i", server_number(conn, n), POP3C_TOP_LINES) != 0) return POP3C_ERR_LOST;
  }
  if ((conn->flags & POP3C_FL_TOP) != 0) {
    int r = pop3c_read_ok(conn);
    if (r == 1) {
      r = receive_data(conn, out, true, false);
      return r < 0 ? r : 0;
    }
    if (conn->sock < 0) return POP3C_ERR_LOST;
    conn->flags &= static_cast<uint8_t>(~POP3C_FL_TOP);
  }
  int r = pop3c_retr(conn, n, out);
  return r < 0 ? r : 1;
}

int pop3c_retr(Pop3Conn* conn, int n, FileHandle* out) {
  if (pop3c_relogin_if_due(conn) == 0) return POP3C_ERR_LOST;
  std::string title = conn->msg_size > 0 ? msg(425, n, conn->msg_size) : msg(426, n);
  ProgressArea& pa = conn->progress;
  pa.total = uint64_t(conn->msg_size > 0 ? conn->msg_size : 0);
  pa.total_known = conn->msg_size > 0 ? 1 : 0;
  pa.present = 0;
  pa.key_checks = 1;
  pa.bar_attr = con_color(4);
  prog_init(conn->window, &pa, POP3C_PROGRESS_ROW);
  prog_start(conn->window, &pa, "%s", title.c_str());
  int r = send_cmd(conn, "RETR %i", server_number(conn, n));
  if (r == POP3C_OK) {
    r = pop3c_read_ok(conn) == 1 ? receive_data(conn, out, false, true) : refused(conn, POP3C_ERR_REFUSED);
  }
  int key = prog_finish(conn->window, &conn->progress);
  if (r >= 0 && key == KEY_SKIP) {
    log_msg(LOG_FILE, 267);
    return POP3C_ERR_SKIPPED;
  }
  if (r >= 0 && key == KEY_ABORT) {
    log_msg(LOG_ERROR, 266);
    close_sock(conn);
    return POP3C_ERR_LOST;
  }
  return r;
}

int pop3c_dele(Pop3Conn* conn, int n) {
  if (pop3c_relogin_if_due(conn) == 0) return POP3C_ERR_LOST;
  if (send_cmd(conn, "DELE %i", server_number(conn, n)) != 0) return POP3C_ERR_LOST;
  if (pop3c_read_ok(conn) != 1) return refused(conn, POP3C_ERR_REFUSED);
  ++conn->deleted_since_login;
  return POP3C_OK;
}

int pop3c_quit(Pop3Conn* conn) {
  int r = POP3C_ERR_LOST;
  if (conn->sock >= 0 && send_cmd(conn, "QUIT") == POP3C_OK && pop3c_read_ok(conn) == 1) r = POP3C_OK;
  close_sock(conn);
  std::free(conn->buf);
  conn->buf = nullptr;
  return r;
}

int pop3c_relogin_if_due(Pop3Conn* conn) {
  MailAccount* a = conn->settings;
  if (a == nullptr || (a->pop_flags & POP3C_ACC_RELOGIN) == 0 || !os_ticks_expired(conn->relogin_at))
    return 1;
  int32_t pending = conn->deleted_since_login;
  int32_t before = conn->deleted_before;
  bool committed = pop3c_quit(conn) == POP3C_OK;
  if (!committed && pending > 0) {
    // Some, all or none of the deletions may have been made: every message
    // number from here on could name another message.
    pop3c_log_error(conn, msg(418).c_str());
    return 0;
  }
  if (pop3c_login(conn, a) != POP3C_OK) {
    pop3c_log_error(conn, msg(418).c_str());
    return 0;
  }
  conn->deleted_before = before + pending;
  conn->deleted_since_login = 0;
  return 1;
}
