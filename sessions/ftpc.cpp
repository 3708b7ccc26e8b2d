/*
 * Speaks the client side of FTP over one FtpConn: login, directory commands, listings, uploads,
 * downloads and the parsing of LIST lines. Simple commands send one line and wait in
 * ftpc_read_reply, which leaves the first reply line in c->buf and its number in c->code for the
 * caller to judge. Transfers go through ftpc_open_data, which sets up c->data actively or
 * passively and sends the transfer command; the caller then moves the bytes and must collect the
 * closing reply before the next command. ftpc_connect comes first, because it sets the peer
 * address, mode bits and flags the transfers rely on. A lost control connection closes both
 * sockets and clears the mode.
 */
#include "sessions/ftpc.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/net.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/socks_calls.h"

namespace {

// Main-table messages.
constexpr uint32_t MSG_FTP = 138;
constexpr uint32_t MSG_USER_ABORT = 139;
constexpr uint32_t MSG_LOST = 140;
constexpr uint32_t MSG_AUTH_REFUSED = 141;
constexpr uint32_t MSG_NO_CONNECT = 142;
constexpr uint32_t MSG_MODE_REFUSED = 143;
constexpr uint32_t MSG_STOU_REFUSED = 144;
constexpr uint32_t MSG_STOU_STOR = 145;
constexpr uint32_t MSG_ABORTED = 146;
constexpr uint32_t MSG_CMD_REFUSED = 970;

constexpr int KEY_ALT_T = 20 << 8;
constexpr int KEY_ALT_S = 31 << 8;
constexpr size_t LINE_ROOM = SOCK_LINE_SIZE;  // 511 characters and the NUL

// The configured value is added to a base of 60, so an extra of 30 gives (30 + 60) * 100 = 9000
// ticks.
int32_t io_timeout_ticks() {
  return (int32_t(g_cfg.io_timeout_extra) + 60) * 100;
}

// Clearing the mode also forgets the login, binary and active bits. The host name, flags, reply
// code and buffer stay, so callers can still log or inspect the last reply.
void close_both(FtpConn* c) {
  sock_close(&c->data);
  sock_close(&c->ctrl);
  c->mode = 0;
}

// Allocated on first use and freed again by ftpc_quit, so a function that is about to read a reply
// must not assume that an earlier buffer still exists.
bool ensure_buf(FtpConn* c) {
  if (c->buf == nullptr) c->buf = static_cast<char*>(std::calloc(1, FTPC_BUF_SIZE));
  return c->buf != nullptr;
}

// Waits at most 10 ms for data on fd.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // An interrupted poll simply returns, as the caller loops anyway. After other errors poll would
  // fail at once every time, so the sleep keeps that loop from spinning.
  if (poll(&p, 1, 10) < 0 && errno != EINTR) os_sleep_ms(10, 0);
}

// One reply line into out (LINE_ROOM bytes): 0, or FTPC_LOST after a
// receive error, the end of the stream, the time-out or the abort key. The
// rest of a line longer than 511 characters is read and dropped, so that
// it is never taken for the next line.
int read_line(FtpConn* c, char* out, int32_t deadline) {
  char* cur = out;
  *out = '\0';
  bool dropping = false;
  char scratch[LINE_ROOM];
  for (;;) {
    char* base = dropping ? scratch : out;
    if (dropping) cur = scratch;
    // cur keeps its place in out between calls, so a line that arrives in pieces is continued.
    // With 100 of 512 bytes used, 412 remain. In dropping mode cur goes back to the start of
    // scratch each time, so the room is always the full size.
    size_t room = LINE_ROOM - size_t(cur - base);
    int r = sock_read_line_nb(c->ctrl, &cur, room);
    if (r == SOCK_NB_LINE) return 0;
    // out already holds the start of the line, which is what the caller gets. From here on the
    // remainder goes to scratch until the line end is found.
    if (r == SOCK_NB_CUT) {
      dropping = true;
      continue;
    }
    // The abort key and the deadline are looked at only when no data is waiting, so a line that
    // has already arrived is still accepted after the deadline.
    if (r == SOCK_NB_PENDING) {
      if (ftpc_check_abort(c->window) == 2) {
        ftpc_log_error(c, msg(MSG_USER_ABORT).c_str());
        return FTPC_LOST;
      }
      if (os_ticks_expired(deadline)) {
        ftpc_log_error(c, msg(MSG_LOST).c_str());
        return FTPC_LOST;
      }
      wait_readable(c->ctrl);
      continue;
    }
    ftpc_log_error(c, msg(MSG_LOST).c_str());
    return FTPC_LOST;
  }
}

// The tests stop at the first character that is no digit, the NUL included, so a string shorter
// than three characters is not read beyond its end.
bool digits3(const char* s) {
  return std::isdigit(static_cast<unsigned char>(s[0])) && std::isdigit(static_cast<unsigned char>(s[1])) &&
         std::isdigit(static_cast<unsigned char>(s[2]));
}

// Sends a command on the control connection: 0, FTPC_LOST (the send
// failed) or FTPC_REFUSED (refused before sending).
int send_on(FtpConn* c, const char* text) {
  if (c->ctrl < 0) return FTPC_LOST;
  // The text goes through "%s" because a file name may contain percent signs, which must not be
  // taken as a format.
  int r = ftpc_send_cmd(c->ctrl, "%s", text);
  if (r == FTPC_SEND_REFUSED) return FTPC_REFUSED;
  return r == 0 ? 0 : FTPC_LOST;
}

// "VERB arg": send and read the reply. 0, or the error.
int command(FtpConn* c, const char* verb, const char* arg) {
  if (c->ctrl < 0) return FTPC_NOT_CONNECTED;
  std::string line = verb;
  if (arg != nullptr) {
    line += ' ';
    line += arg;
  }
  int r = send_on(c, line.c_str());
  if (r != 0) return r;
  return ftpc_read_reply(c);
}

int unrecognised_or(int code, int other) {
  return code >= 500 && code <= 502 ? FTPC_UNRECOGNISED : other;
}

// Switches the data mode once per connection: false when it was switched
// already.
bool switch_mode(FtpConn* c) {
  if (c->flags & FTPC_FLAG_SWITCHED) return false;
  c->flags |= FTPC_FLAG_SWITCHED;
  c->mode ^= FTPC_MODE_ACTIVE;
  return true;
}

// The port of a 227 reply: the six numbers from the first digit after the
// code on; only the last two count (the address is always the control
// connection's peer).
bool pasv_port(const char* reply, uint16_t* port) {
  // The caller has already checked for code 227, so three characters can be skipped. If the last
  // two numbers are 195 and 80, the port is 195 * 256 + 80 = 50000. Port 0 is rejected because
  // nothing can be connected to it.
  const char* p = reply + 3;
  while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  int v[6];
  if (std::sscanf(p, "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int x : v)
    if (x < 0 || x > 255) return false;
  *port = uint16_t(v[4] * 256 + v[5]);
  return *port != 0;
}

// Waits for the server's active-mode connection on the listening socket in
// c->data; only a connection from the control connection's peer counts.
int accept_active(FtpConn* c) {
  // This deadline limits the whole loop. Without it, a series of connections from other hosts
  // could keep the wait going for ever.
  int32_t deadline = os_ticks_now(sock_connect_timeout_ticks());
  for (;;) {
    sockaddr_in peer{};
    int fd = -1;
    int r = net_accept_wait(&c->data, &peer, &fd, c->window);
    if (r != NET_WAIT_OK) return r;
    if (peer.sin_addr.s_addr == c->peer_ip) {
      // The listening socket has to be closed before its slot is reused, or its descriptor would
      // leak. From here on c->data is the data connection itself. On failure the caller closes
      // whatever is left in c->data.
      sock_close(&c->data);
      c->data = fd;
      return NET_WAIT_OK;
    }
    sock_close(&fd);
    if (os_ticks_expired(deadline)) return NET_WAIT_TIMEOUT;
  }
}

// Turns a refusal of the transfer command into an error code. It runs after ftpc_open_data has
// dealt with 125, 150, 425 and 426, so those codes do not appear here.
int mode_fail(int code) {
  switch (code) {
    case 421:
      return FTPC_LOST;
    case 450:
    case 530:
    case 532:
    case 550:
      return FTPC_REFUSED;
    case 452:
      return FTPC_TRANSFER_FAILED;
    case 500:
    case 501:
    case 502:
      return FTPC_UNRECOGNISED;
    case 553:
      return FTPC_NAME_REFUSED;
    default:
      return FTPC_UNEXPECTED;
  }
}

}  // namespace

// ---------------------------------------------------------------- objects

FtpConn* ftpc_conn_new() {
  return new FtpConn();
}

void ftpc_conn_free(FtpConn* c) {
  if (c == nullptr) return;
  ftpc_disconnect(c);
  delete c;
}

// ---------------------------------------------------------------- keys

int ftpc_window_key_seam(void* window) {
  (void)window;
  return 0;
}

int ftpc_check_abort(void* window) {
  if (window == nullptr) return 0;
  int key = ftpc_window_key_seam(window);
  if (key == KEY_ALT_T) {
    log_msg(LOG_ERROR, MSG_ABORTED);
    return 2;
  }
  return key == KEY_ALT_S ? 1 : 0;
}

// ---------------------------------------------------------------- commands and replies

int ftpc_send_cmd(int sock, const char* format, ...) {
  char text[FTPC_CMD_SIZE];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The order of the tests matters: text is searched for line breaks only after formatting
  // succeeded and the whole command fitted. A truncated command is refused, since it could name a
  // different file.
  if (n < 0 || size_t(n) >= sizeof text || std::strpbrk(text, "\r\n") != nullptr) {
    // Whatever part of it went out, the server would read the rest as a
    // command of its own.
    std::string shown(text, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof text - 1));
    log_msg(LOG_ERROR, MSG_CMD_REFUSED, log_hide_secrets(shown.c_str(), false).c_str());
    return FTPC_SEND_REFUSED;
  }
  log_write(LOG_TRACE, "S %s", log_hide_secrets(text, false).c_str());
  if (sock < 0) return FTPC_SEND_FAILED;
  return sock_printf(sock, "%s", text) == 0 ? 0 : FTPC_SEND_FAILED;
}

void ftpc_log_error(FtpConn* c, const char* text) {
  log_write(LOG_ERROR, "%s %s: %s.", msg(MSG_FTP).c_str(), c->host != nullptr ? c->host : "", text);
}

// Reads one complete reply, however many lines it has. Only the first line is kept in c->buf,
// where the size, time, directory and port parsers look for their values. Failure closes both
// connections, because the position in the reply stream is no longer known.
int ftpc_read_reply(FtpConn* c) {
  if (c->ctrl < 0 || !ensure_buf(c)) return FTPC_LOST;
  int32_t deadline = os_ticks_now(io_timeout_ticks());
  char* first = c->buf;
  if (read_line(c, first, deadline) != 0) {
    close_both(c);
    return FTPC_LOST;
  }
  log_write(LOG_TRACE, "R %s", first);
  // A line that does not start with three digits gives code 0 and class 0, which fall into the
  // callers' branches for unexpected replies.
  c->code = digits3(first) ? (first[0] - '0') * 100 + (first[1] - '0') * 10 + (first[2] - '0') : 0;
  c->code_class = uint8_t(c->code / 100);
  if (digits3(first) && first[3] == '-') {
    char line[LINE_ROOM];
    for (int n = 0;; ++n) {
      // Each line gets a fresh deadline, so time alone would not stop a server that keeps sending
      // lines; the line limit does.
      if (n >= FTPC_MAX_REPLY_LINES || read_line(c, line, os_ticks_now(io_timeout_ticks())) != 0) {
        if (n >= FTPC_MAX_REPLY_LINES) ftpc_log_error(c, msg(MSG_LOST).c_str());
        close_both(c);
        return FTPC_LOST;
      }
      // A reply opened by "230-" ends only at a line starting with "230 ". Lines such as
      // "230-more" or "220 text" in between are part of the text. Comparing the three digits first
      // also makes sure that line[3] exists.
      if (std::strncmp(line, first, 3) == 0 && line[3] == ' ') break;
    }
  }
  // 421 announces that the server is closing the connection, so it is treated as a loss here,
  // whatever command was sent.
  if (c->code == 421) {
    ftpc_log_error(c, msg(MSG_LOST).c_str());
    close_both(c);
    return FTPC_LOST;
  }
  return 0;
}

// ---------------------------------------------------------------- session

int ftpc_user(FtpConn* c, const char* user) {
  int r = command(c, "USER", user);
  if (r != 0) return r;
  switch (c->code) {
    case 230:
      return 0;
    case 331:
      return 1;
    case 332:
      return 2;
    case 500:
    case 501:
    case 530:
      return FTPC_LOGIN_REFUSED;
    default:
      return FTPC_UNEXPECTED;
  }
}

// Here 1 means that the server rejected the login and 2 that it also wants an account.
// ftpc_connect passes both on, so its callers must treat a positive result as a failure too.
int ftpc_pass(FtpConn* c, const char* password) {
  int r = command(c, "PASS", password);
  if (r != 0) return r;
  switch (c->code) {
    case 202:
    case 230:
      return 0;
    case 332:
      return 2;
    case 500:
    case 501:
    case 503:
      return FTPC_LOGIN_REFUSED;
    case 530:
      ftpc_log_error(c, msg(MSG_AUTH_REFUSED).c_str());
      return 1;
    default:
      return FTPC_UNEXPECTED;
  }
}

namespace {
// 504 gives 1: the server knows the command but not this parameter. It is kept apart from the
// negative errors so that ftpc_connect can carry on after it.
int mode_or_type(FtpConn* c, const char* verb, char v) {
  char arg[2] = {v, '\0'};
  int r = command(c, verb, arg);
  if (r != 0) return r;
  switch (c->code) {
    case 200:
      return 0;
    case 504:
      return 1;
    case 500:
    case 501:
      return FTPC_UNRECOGNISED;
    case 530:
      return FTPC_LOST;
    default:
      return FTPC_UNEXPECTED;
  }
}
}  // namespace

int ftpc_mode(FtpConn* c, char mode) {
  return mode_or_type(c, "MODE", mode);
}
int ftpc_type(FtpConn* c, char type) {
  return mode_or_type(c, "TYPE", type);
}

// The result of the farewell does not matter, as everything is closed afterwards. c->buf is gone
// after this call, but c->host remains until ftpc_disconnect. Calling it without a connection is
// harmless.
int ftpc_quit(FtpConn* c) {
  if (c->ctrl >= 0) {
    if (ftpc_send_cmd(c->ctrl, "QUIT") == 0) ftpc_read_reply(c);
  }
  close_both(c);
  std::free(c->buf);
  c->buf = nullptr;
  return 0;
}

void ftpc_disconnect(FtpConn* c) {
  if (c == nullptr) return;
  ftpc_quit(c);
  std::free(c->host);
  c->host = nullptr;
}

int ftpc_connect(FtpConn* c, const char* host, const char* user, const char* password) {
  if (!ensure_buf(c)) return FTPC_LOST;
  if (!g_link_up.load()) {
    net_go_online(g_cfg.connect_timeout_extra + 60, g_cfg.io_timeout_extra + 60, g_cfg.dial_on_demand ? 1 : 0,
                  net_dial_hook);
    if (!g_link_up.load()) return FTPC_LOST;
  }
  // Without a host the call only brings the link up and reports success; an existing session is
  // left alone.
  if (host == nullptr || host[0] == '\0') return 0;

  bool reuse = false;
  // A live connection to the same host, compared without regard to case, is reset with REIN to
  // save a new connection. Any answer but 220 leads to a full reconnect.
  if (c->host != nullptr && c->ctrl >= 0 && strcasecmp(c->host, host) == 0) {
    int r = ftpc_send_cmd(c->ctrl, "REIN") == 0 ? ftpc_read_reply(c) : FTPC_LOST;
    if (r == 0 && c->code == 220) reuse = true;
  }
  if (!reuse) {
    ftpc_disconnect(c);
    // ftpc_disconnect has just freed the reply buffer, so it must be allocated again before the
    // greeting is read.
    if (!ensure_buf(c)) return FTPC_LOST;
    c->host = strdup(host);
    if (c->host == nullptr) return FTPC_LOST;
    // ALLO and STOU are assumed to work until the server refuses them. The plain assignment also
    // drops what was learned about the previous server.
    c->flags = FTPC_FLAG_ALLO | FTPC_FLAG_STOU;
    int r = net_connect_list(&c->ctrl, c->window, host, FTPC_DEFAULT_PORT);
    if (r != NET_WAIT_OK) {
      sock_close(&c->ctrl);
      ftpc_log_error(c, msg(MSG_NO_CONNECT).c_str());
      return FTPC_NOT_CONNECTED;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The peer address is needed later as the target of passive connections and to check who
    // connects in active mode. It is kept as an IPv4 address, so other families are turned away.
    if (Rgetpeername(c->ctrl, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
      ftpc_log_error(c, msg(MSG_NO_CONNECT).c_str());
      close_both(c);
      return FTPC_NOT_CONNECTED;
    }
    c->peer_ip = peer.sin_addr.s_addr;
    c->mode = 0;
    int g = ftpc_read_reply(c);
    if (g != 0) return g;
    if (c->code_class != 2) {
      ftpc_log_error(c, c->buf);
      close_both(c);
      std::free(c->host);
      c->host = nullptr;
      return FTPC_LOGIN_REFUSED;
    }
  }

  int r = ftpc_user(c, user);
  if (r == 1) r = ftpc_pass(c, password);
  if (r != 0) {
    close_both(c);
    std::free(c->host);
    c->host = nullptr;
    return r;
  }
  r = ftpc_mode(c, 'S');
  // Stream mode is the protocol's default, so a server that does not know or accept MODE can still
  // be used. A result of 1 also passes; the remaining negative results end the login.
  if (r == FTPC_UNRECOGNISED || r == FTPC_UNEXPECTED) {
    log_msg(LOG_DETAIL, MSG_MODE_REFUSED, static_cast<const char*>(c->host));
  } else if (r < 0) {
    return r;
  }
  // Assigned rather than added, so that binary and active bits from an earlier login on a reused
  // connection do not survive. They are set again below from the TYPE answer and the
  // configuration.
  c->mode = FTPC_MODE_LOGGED_IN;
  sock_close(&c->data);
  r = ftpc_type(c, 'I');
  if (r < 0) return r;
  if (r == 0) c->mode |= FTPC_MODE_BINARY;
  if (!(g_cfg.ftp_flags & FTPC_CFG_PASSIVE)) c->mode |= FTPC_MODE_ACTIVE;
  // A reused connection keeps its old flags, so the one permitted switch of data mode has to be
  // restored here for the new login.
  c->flags &= uint8_t(~FTPC_FLAG_SWITCHED);
  return 0;
}

// ---------------------------------------------------------------- directories

int ftpc_cwd(FtpConn* c, const char* dir) {
  int r = command(c, "CWD", dir);
  if (r != 0) return r;
  if (c->code == 202 || c->code == 250) return 0;
  if (c->code == 530 || c->code == 550) return FTPC_REFUSED;
  return unrecognised_or(c->code, FTPC_UNEXPECTED);
}

int ftpc_mkd(FtpConn* c, const char* dir) {
  int r = command(c, "MKD", dir);
  if (r != 0) return r;
  if (c->code == 257) return 0;
  if (c->code == 530 || c->code == 550) return FTPC_REFUSED;
  return unrecognised_or(c->code, FTPC_UNEXPECTED);
}

int ftpc_rmd(FtpConn* c, const char* dir) {
  int r = command(c, "RMD", dir);
  if (r != 0) return r;
  if (c->code == 250) return 0;
  if (c->code == 530 || c->code == 550) return FTPC_REFUSED;
  return unrecognised_or(c->code, FTPC_UNEXPECTED);
}

int ftpc_dele(FtpConn* c, const char* name) {
  int r = command(c, "DELE", name);
  if (r != 0) return r;
  if (c->code == 250) return 0;
  // 450 means that the file is unavailable at the moment, perhaps busy. It counts as a refusal
  // like 530 and 550, and the session stays usable.
  if (c->code == 450 || c->code == 530 || c->code == 550) return FTPC_REFUSED;
  return unrecognised_or(c->code, FTPC_UNEXPECTED);
}

// Every failure, a lost connection included, becomes FTPC_UNSUPPORTED, so callers can treat the
// size as unknown; c->ctrl shows whether the session is still there.
long ftpc_size(FtpConn* c, const char* name) {
  if (command(c, "SIZE", name) != 0 || c->code != 213) return FTPC_UNSUPPORTED;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(c->buf + 4, &end, 10);
  if (end == c->buf + 4 || errno != 0 || v < 0) return FTPC_UNSUPPORTED;
  return long(v);
}

long ftpc_mdtm(FtpConn* c, const char* name) {
  if (command(c, "MDTM", name) != 0 || c->code != 213) return FTPC_UNSUPPORTED;
  std::tm tm{};
  int y, mo, d, h, mi, s;
  // The field widths split the unbroken digits: "20240131120000" becomes 2024, 1, 31, 12, 0 and 0.
  // Fractions of a second after them are ignored.
  if (std::sscanf(c->buf + 4, "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) != 6) return FTPC_UNSUPPORTED;
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return FTPC_UNSUPPORTED;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // The reply is in UTC (RFC 3659).
  time_t t = timegm(&tm);
  return t < 0 ? long(FTPC_UNSUPPORTED) : long(t);
}

// Takes the path between the quotes, where a doubled quote stands for a single one: 257 "/a""b"
// gives /a"b. A missing closing quote gives null rather than a partial path. The result comes from
// strdup, so the caller must free it.
char* ftpc_pwd(FtpConn* c) {
  if (command(c, "PWD", nullptr) != 0 || c->code != 257) return nullptr;
  const char* p = std::strchr(c->buf + 3, '"');
  if (p == nullptr) return nullptr;
  std::string out;
  for (++p; *p != '\0'; ++p) {
    if (*p == '"') {
      if (p[1] != '"') return strdup(out.c_str());
      ++p;
    }
    out += *p;
  }
  return nullptr;
}

int ftpc_raw(FtpConn* c, const char* text) {
  if (c->ctrl < 0) return FTPC_LOST;
  int r = send_on(c, text);
  if (r != 0) return r;
  return ftpc_read_reply(c);
}

int ftpc_list(FtpConn* c, const char* arg, FileHandle* out, bool names_only) {
  int r = ftpc_open_data(c, names_only ? "NLST%s" : "LIST%s", arg, 0);
  // A refusal is reported as 1, like a 550 after the transfer, so that callers can tell "nothing
  // to list" from a real error.
  if (r == FTPC_REFUSED) return 1;
  if (r < 0) return r;
  // Lines are read from the data connection in blocks and cut at LF; a
  // line longer than 511 characters is cut there and its rest dropped.
  std::string line;
  bool dropping = false;
  char block[FTPC_BLOCK];
  bool failed = false;
  for (;;) {
    long n = ftpc_data_read(c, block, sizeof block);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    for (long i = 0; i < n; ++i) {
      char ch = block[i];
      if (ch == '\n') {
        if (out != nullptr) fio_printf(out, "%s\n", line.c_str());
        line.clear();
        // Carriage returns and NUL bytes are skipped; a NUL would otherwise cut the line short
        // when it is printed with "%s". The same branch swallows the rest of an overlong line.
        dropping = false;
      } else if (ch == '\r' || ch == '\0' || dropping) {
      } else if (line.size() >= SOCK_LINE_SIZE - 1) {
        dropping = true;
      } else {
        line += ch;
      }
    }
  }
  // The last line may come without a line feed and would be lost without this.
  if (!line.empty() && out != nullptr) fio_printf(out, "%s\n", line.c_str());
  sock_close(&c->data);
  int f = ftpc_read_reply(c);
  if (f != 0) return f;
  if (failed && c->code != 226 && c->code != 250) return FTPC_TRANSFER_FAILED;
  switch (c->code) {
    case 226:
    case 250:
      return 0;
    case 550:
      return 1;
    case 451:
      return FTPC_TRANSFER_FAILED;
    case 425:
    case 426:
      close_both(c);
      return FTPC_LOST;
    default:
      return FTPC_UNEXPECTED;
  }
}

// ---------------------------------------------------------------- data connections

int ftpc_open_data(FtpConn* c, const char* command_format, const char* argument, long offset) {
  if (c->ctrl < 0) return FTPC_NOT_CONNECTED;
  std::string cmd;
  {
    char text[FTPC_CMD_SIZE];
    std::string arg = argument != nullptr ? std::string(" ") + argument : std::string();
    // The format is one of ours with a single %s for " argument".
    int n = std::snprintf(text, sizeof text, command_format, arg.c_str());
    if (n < 0 || size_t(n) >= sizeof text) return FTPC_REFUSED;
    cmd = text;
  }
  // Refuse a name with a line break before any data connection is made.
  if (cmd.find_first_of("\r\n") != std::string::npos) {
    log_msg(LOG_ERROR, MSG_CMD_REFUSED, log_hide_secrets(cmd.c_str(), false).c_str());
    return FTPC_REFUSED;
  }
  // Each round builds the data connection anew and repeats REST, because a failed attempt leaves
  // nothing to build on. switch_mode succeeds once, so there are at most two rounds per call.
  for (;;) {
    sock_close(&c->data);
    if (c->mode & FTPC_MODE_ACTIVE) {
      uint32_t ip = 0;
      uint16_t port = 0;
      c->data = sock_listen_data(c->ctrl, &ip, &port);
      if (c->data < 0) return FTPC_DATA_FAILED;
      // Address and port are printed byte by byte as they lie in memory, so both must be in
      // network order. Port 50000 is then sent as 195,80.
      const auto* a = reinterpret_cast<const uint8_t*>(&ip);
      const auto* p = reinterpret_cast<const uint8_t*>(&port);
      char text[64];
      std::snprintf(text, sizeof text, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
      int r = send_on(c, text);
      if (r == 0) r = ftpc_read_reply(c);
      if (r != 0) {
        sock_close(&c->data);
        return r;
      }
      if (c->code_class != 2) {
        sock_close(&c->data);
        if (!switch_mode(c)) return FTPC_DATA_FAILED;
        continue;
      }
    } else {
      int r = send_on(c, "PASV");
      if (r == 0) r = ftpc_read_reply(c);
      if (r != 0) return r;
      if (c->code == 227) {
        uint16_t port = 0;
        bool ok = pasv_port(c->buf, &port);
        if (ok) {
          char target[32];
          in_addr ia{};
          ia.s_addr = c->peer_ip;
          char dotted[INET_ADDRSTRLEN] = "";
          inet_ntop(AF_INET, &ia, dotted, sizeof dotted);
          std::snprintf(target, sizeof target, "%s:%u", dotted, unsigned(port));
          sockaddr_in sa{};
          c->data = sock_connect(target, port, &sa);
          ok = c->data >= 0 && net_wait_connect(&c->data, c->window) == NET_WAIT_OK;
        }
        if (!ok) {
          sock_close(&c->data);
          if (!switch_mode(c)) return FTPC_DATA_FAILED;
          continue;
        }
      } else {
        // A server that will not do passive mode gets the active one, as a
        // refused PORT gets PASV.
        if (c->code_class >= 4 && switch_mode(c)) continue;
        if (c->code == 500 || c->code == 501 || c->code == 530) return FTPC_TRANSFER_FAILED;
        if (c->code == 502) return FTPC_UNSUPPORTED;
        return FTPC_UNEXPECTED;
      }
    }

    int result = 0;
    if (offset > 0) {
      char text[64];
      // REST applies to the command that directly follows it, so it must come after PORT or PASV
      // and right before the transfer command.
      std::snprintf(text, sizeof text, "REST %ld", offset);
      int r = send_on(c, text);
      if (r == 0) r = ftpc_read_reply(c);
      if (r != 0) {
        sock_close(&c->data);
        return r;
      }
      if (c->code == 350) result = 1;
    }

    int r = send_on(c, cmd.c_str());
    if (r == 0) r = ftpc_read_reply(c);
    if (r != 0) {
      sock_close(&c->data);
      return r == FTPC_REFUSED ? r : FTPC_LOST;
    }
    if (c->code == 125 || c->code == 150) {
      // In passive mode the connection was made before the command was sent. In active mode the
      // server connects only after accepting the command, so the wait has to come here.
      if (c->mode & FTPC_MODE_ACTIVE) {
        if (accept_active(c) != NET_WAIT_OK) {
          sock_close(&c->data);
          // The server gives up on its connect with a reply of its own.
          if (ftpc_read_reply(c) == 0) return FTPC_DATA_FAILED;
          if (c->ctrl < 0 || !switch_mode(c)) return FTPC_DATA_FAILED;
          continue;
        }
      }
      return result;
    }
    sock_close(&c->data);
    if (c->code == 425 || c->code == 426) {
      if (!switch_mode(c)) return FTPC_DATA_FAILED;
      continue;
    }
    return mode_fail(c->code);
  }
}

int ftpc_finish_transfer(FtpConn* c) {
  // For an upload, closing the data connection is what tells the server that the file is complete.
  // Reading the reply first would leave both sides waiting.
  sock_close(&c->data);
  int r = ftpc_read_reply(c);
  if (r != 0) return r;
  switch (c->code) {
    case 226:
    case 250:
      return 0;
    case 425:
    case 426:
    case 451:
    case 551:
      return FTPC_TRANSFER_FAILED;
    case 552:
      return FTPC_STORAGE;
    default:
      return FTPC_UNEXPECTED;
  }
}

namespace {
// The announcement is only a courtesy, so a refusal does not stop the upload. A 5xx reply, or 202
// for a superfluous command, switches it off to save a round trip before later uploads. If the
// connection is lost here, the following ftpc_open_data reports it.
void allo(FtpConn* c, long size) {
  if (!(c->flags & FTPC_FLAG_ALLO)) return;
  char text[48];
  std::snprintf(text, sizeof text, "ALLO %ld", size);
  if (send_on(c, text) != 0 || ftpc_read_reply(c) != 0) return;
  if (c->code_class == 5 || c->code == 202) c->flags &= uint8_t(~FTPC_FLAG_ALLO);
}
}  // namespace

int ftpc_stor(FtpConn* c, const char* name, long size) {
  if (c->ctrl < 0) return FTPC_NOT_CONNECTED;
  allo(c, size);
  return ftpc_open_data(c, "STOR%s", name, 0);
}

int ftpc_stou(FtpConn* c, const char* name, long size) {
  if (c->ctrl < 0) return FTPC_NOT_CONNECTED;
  allo(c, size);
  if (c->flags & FTPC_FLAG_STOU) {
    int r = ftpc_open_data(c, "STOU%s", name, 0);
    // Only 500 and 501 lead to the fallback; other results, 502 among them, go back to the caller.
    // Clearing the flag sends later uploads on this connection straight to STOR, where the server
    // no longer picks a unique name.
    if (r != FTPC_UNRECOGNISED || (c->code != 500 && c->code != 501)) return r;
    log_msg(LOG_ERROR, MSG_STOU_REFUSED);
    log_msg(LOG_ERROR, MSG_STOU_STOR);
    c->flags &= uint8_t(~FTPC_FLAG_STOU);
  }
  return ftpc_open_data(c, "STOR%s", name, 0);
}

long ftpc_data_write(FtpConn* c, const void* buf, size_t len) {
  if (c->data < 0 || sock_send_all(c->data, buf, len) != 0) return FTPC_DATA_FAILED;
  return long(len);
}

long ftpc_data_read(FtpConn* c, void* buf, size_t len) {
  if (c->data < 0) return FTPC_DATA_FAILED;
  ssize_t n = sock_recv_exact(c->data, buf, len);
  return n < 0 ? long(FTPC_DATA_FAILED) : long(n);
}

int ftpc_put_stream(FtpConn* c, const char* name, FileHandle* in, long size) {
  int r = ftpc_stor(c, name, size);
  if (r < 0) return r;
  char block[FTPC_BLOCK];
  long left = size;
  int result = 0;
  while (left > 0) {
    // The announced size is the upper limit: if the file has grown in the meantime, the additional
    // bytes are not sent.
    size_t want = size_t(std::min<long>(left, long(sizeof block)));
    size_t n = in != nullptr ? fio_read(block, 1, want, in) : 0;
    if (n == 0) break;
    if (ftpc_data_write(c, block, n) < 0) {
      result = FTPC_DATA_FAILED;
      break;
    }
    left -= long(n);
  }
  // Runs after a failed write as well, since the server still sends a closing reply, which the
  // next command would otherwise take for its own. A server error takes precedence over the local
  // one.
  int f = ftpc_finish_transfer(c);
  return f != 0 ? f : result;
}

int ftpc_retr(FtpConn* c, const char* name, long offset) {
  return ftpc_open_data(c, "RETR%s", name, offset);
}

int ftpc_get_file(FtpConn* c, const char* name, FileHandle* out) {
  int r = ftpc_retr(c, name, 0);
  if (r < 0) return r;
  char block[FTPC_BLOCK];
  int result = 0;
  for (;;) {
    long n = ftpc_data_read(c, block, sizeof block);
    if (n < 0) {
      result = FTPC_DATA_FAILED;
      break;
    }
    if (n > 0 && (out == nullptr || fio_write(block, 1, size_t(n), out) != size_t(n))) {
      result = FTPC_STORAGE;
      break;
    }
    // A block that is not full is taken as the end of the file, so ftpc_data_read must fill the
    // block whenever more data is to come.
    if (n < long(sizeof block)) break;
  }
  int f = ftpc_finish_transfer(c);
  return f != 0 ? f : result;
}

// ---------------------------------------------------------------- listings

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}
const char* skip_word(const char* p) {
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  return p;
}

bool read_number(const char** pp, unsigned long long* out) {
  const char* p = *pp;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // Digits beyond the limit are consumed but no longer counted, so the value cannot overflow and
    // parsing continues after the number. Such a value is still far above 32 bits, and the caller
    // caps it.
    if (v < 100000000000000000ULL) v = v * 10 + unsigned(*p - '0');
    ++p;
  }
  *pp = p;
  *out = v;
  return true;
}

// The year has seven bits counted from 1980, hence the range up to 2107. 15 March 2024 gives 44 *
// 512 + 3 * 32 + 15 = 22639.
uint16_t dos_date(int year, int month, int day) {
  if (year < 1980) year = 1980;
  if (year > 2107) year = 2107;
  return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

}  // namespace

int ftpc_parse_list_line_at(const char* line, int column, FtpcListEntry* e, time_t now) {
  if (line == nullptr || e == nullptr) return 0;
  // The fields are filled only after the whole line has been accepted, so a rejected line leaves a
  // zeroed entry and never a half-filled one.
  std::memset(e, 0, sizeof *e);
  size_t len = std::strlen(line);
  const char* p;
  // Without a column the Unix layout is assumed: ten characters of type and permissions, then link
  // count, owner and group before the size. A given column must lie in the word before the size or
  // on the blank after it, because the rest of that word is skipped.
  if (column < 1) {
    if (len < 10) return 0;
    p = line + 10;
    for (int i = 0; i < 3; ++i) {
      p = skip_blanks(p);
      if (*p == '\0') return 0;
      p = skip_word(p);
    }
  } else {
    if (len <= size_t(column)) return 0;
    p = skip_word(line + column);
  }
  p = skip_blanks(p);
  unsigned long long size = 0;
  if (!read_number(&p, &size)) return 0;
  p = skip_blanks(p);
  int month = 0;
  // Three letters are compared without regard to case, and the rest of the word is skipped below,
  // so "March" works like "Mar".
  for (int m = 0; m < 12; ++m)
    if (strncasecmp(p, kMonths[m], 3) == 0) month = m + 1;
  if (month == 0) return 0;
  p = skip_blanks(skip_word(p));
  unsigned long long day = 0;
  if (!read_number(&p, &day) || day < 1 || day > 31) return 0;
  p = skip_blanks(p);
  unsigned long long a = 0, b = 0;
  if (!read_number(&p, &a)) return 0;
  std::tm nowtm{};
  localtime_r(&now, &nowtm);
  int year;
  int hour = 0, minute = 0;
  // A colon means a time of day, and then the line carries no year; otherwise the number is the
  // year itself.
  if (*p == ':') {
    ++p;
    if (!read_number(&p, &b) || a > 23 || b > 59) return 0;
    hour = int(a);
    minute = int(b);
    year = nowtm.tm_year + 1900;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = int(day);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    time_t when = std::mktime(&t);
    // The current year is assumed first. If that puts the file more than a day ahead, it must be
    // from last year: read on 10 January 2024, "Dec 30 12:00" becomes 30 December 2023. The day of
    // tolerance allows for server clocks and time zones that run ahead.
    if (when != time_t(-1) && when > now + 86400) --year;
  } else {
    if (a > 9999) return 0;
    year = int(a);
  }
  if (*p != ' ' && *p != '\t') return 0;
  p = skip_blanks(p);
  if (*p == '\0') return 0;
  e->size = size > 0xFFFFFFFFULL ? 0xFFFFFFFFu : uint32_t(size);
  e->dos_date = dos_date(year, month, int(day));
  // Seconds are not listed and stay 0. 12:30 gives 12 * 2048 + 30 * 32 = 25536.
  e->dos_time = uint16_t((hour << 11) | (minute << 5));
  // The name is the whole rest of the line, so it keeps inner blanks and the " -> target" part of
  // a link. A link line starts with 'l' and therefore does not count as a directory.
  std::snprintf(e->name, sizeof e->name, "%s", p);
  e->directory = line[0] == 'd';
  return 1;
}

int ftpc_parse_list_line(const char* line, int column, FtpcListEntry* e) {
  return ftpc_parse_list_line_at(line, column, e, time(nullptr));
}
