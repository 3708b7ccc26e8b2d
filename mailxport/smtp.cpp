// SMTP client.
#include "mailxport/smtp.h"

#include <poll.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/net.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "mailxport/codec.h"

namespace {

constexpr int SMTP_PORT = 25;

// Lets a connection that has no log function of its own fall back to log_write, so callers below
// can use the result without a null test.
SmtpLogFn conn_log(const SmtpConn* conn) { return conn->log != nullptr ? conn->log : log_write; }

// Passes ready text as an argument to "%s". A '%' in a host name or server reply would otherwise
// be taken as a conversion and read arguments that are not there.
void log_text(SmtpLogFn log, int level, const std::string& text) { log(level, "%s", text.c_str()); }

// Returns a malloc copy that smtpc_close releases with free, or null when memory runs out;
// open_once tests for that.
char* dup_text(const char* s) {
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p != nullptr) std::memcpy(p, s, n + 1);
  return p;
}

// Setting the descriptor to -1 is what marks the connection as gone. A second call does nothing,
// so error paths may close without asking whether a callee already did.
void close_sock(int* sock) {
  if (*sock >= 0) sock_close(sock);
  *sock = -1;
}

// Sends one line that has been checked, with CR LF, tracing the masked copy.
int send_line(int* sock, SmtpLogFn log, const char* line, size_t len, bool secret) {
  if (*sock < 0) return SMTP_ERR_NOCONN;
  if (log == nullptr) log = log_write;
  log(LOG_TRACE, "S %s", log_hide_secrets(line, secret).c_str());
  // Line and line end go into one buffer, so a single send carries the whole command.
  std::string out(line, len);
  out += "\r\n";
  // A failed send may have put out part of the line, so the stream can't be used further. Closing
  // here makes the next send_line stop at its first test with SMTP_ERR_NOCONN.
  if (sock_send_all(*sock, out.data(), out.size()) != 0) {
    close_sock(sock);
    return SMTP_ERR_NOCONN;
  }
  return SMTP_OK;
}

// A command line must stay one line: a CR, LF or NUL taken from a name or
// address would end it early and let the rest run as a command of its own.
bool line_is_clean(const char* line, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (line[i] == '\r' || line[i] == '\n' || line[i] == '\0') return false;
  return true;
}

// Shared exit for lines that may not be sent. The socket stays open, since nothing has reached the
// server. It runs before send_line, hence its own fallback for a null log.
int refuse_line(SmtpLogFn log) {
  if (log == nullptr) log = log_write;
  log_text(log, LOG_ERROR, msg(763));
  return SMTP_ERR_CMD;
}

int send_vformat(int* sock, SmtpLogFn log, bool secret, const char* fmt, va_list ap) {
  char line[SMTP_CMD_SIZE];
  // vsnprintf returns the length the full text would have had, so a cut shows as n >= 1024: a line
  // of 1023 characters passes, one of 1024 is refused.
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  // One byte of the buffer is the NUL; a line that does not fit is refused
  // rather than cut into a different command.
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return refuse_line(log);
  size_t len = static_cast<size_t>(n);
  if (!line_is_clean(line, len)) return refuse_line(log);
  return send_line(sock, log, line, len, secret);
}

int send_cmd_conn(SmtpConn* conn, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Form of smtpc_send_cmd for callers that hold the whole connection: it supplies the socket and
// log, and traces the line as not wholly secret.
int send_cmd_conn(SmtpConn* conn, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = send_vformat(&conn->sock, conn_log(conn), false, fmt, ap);
  va_end(ap);
  return r;
}

bool starts_nocase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// Reads one line of a reply into conn->buf. 1 for a line, 0 for a time-out
// or lost connection, -4 for the user's abort. A line longer than the
// buffer keeps its start; the rest is read and dropped, so that it cannot
// pass for a reply line of its own.
int read_line(SmtpConn* conn, int32_t deadline) {
  // The cursor moves on as pieces arrive, so a line split over several reads is joined in
  // conn->buf. After 10 bytes the next call gets room for 4086.
  char* cursor = conn->buf;
  bool cut = false;
  char scratch[256];
  for (;;) {
    int r;
    if (!cut) {
      r = sock_read_line_nb(conn->sock, &cursor, SMTP_BUF_SIZE - static_cast<size_t>(cursor - conn->buf));
    } else {
      // Reset on each turn, so the tail of an overlong line keeps overwriting scratch until its
      // end is found. conn->buf keeps the start, which holds the code.
      char* sc = scratch;
      r = sock_read_line_nb(conn->sock, &sc, sizeof scratch);
    }
    // Tested before the deadline, so a line that is complete counts even if the time ran out
    // meanwhile.
    if (r == SOCK_NB_LINE) return 1;
    if (r == SOCK_NB_CUT) {
      cut = true;
    } else if (r != SOCK_NB_PENDING) {
      return 0;
    } else if (sock_window_abort_key(conn->window) != 0) {
      smtpc_log_error(conn, msg(139).c_str());
      return -4;
    }
    // Checked after cut pieces too, so a line without an end can't keep the loop running past the
    // deadline or a stop request.
    if (g_stop_requested.load() != 0 || os_ticks_expired(deadline)) return 0;
    if (r == SOCK_NB_PENDING) {
      // Wake as soon as the reply comes rather than after a fixed nap.
      pollfd p = {conn->sock, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
}

// The number of an EHLO "SIZE n" line (RFC 1870); 0 when the line is none
// or gives no limit.
uint64_t line_size(const char* line) {
  // Three digits and the separator come before the keyword, so line + 4 is only valid from four
  // characters on.
  if (std::strlen(line) < 4) return 0;
  const char* p = line + 4;
  while (*p == ' ' || *p == '\t') ++p;
  // The blank after the keyword is required: "250-SIZE 1000" gives 1000, while "250-SIZE" and
  // "250-SIZES 5" give 0.
  if (!starts_nocase(p, "SIZE") || (p[4] != ' ' && p[4] != '\t')) return 0;
  p += 4;
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Stops before the multiplication can wrap. The largest v let through is 1844674407370955160,
    // and ten times that plus 9 still fits in 64 bits. A longer number counts as no limit.
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + uint64_t(*p - '0');
  }
  return v;
}

// Capabilities of one EHLO reply line.
uint8_t line_caps(const char* line) {
  size_t len = std::strlen(line);
  if (len < 4) return 0;
  const char* p = line + 4;
  while (*p == ' ' || *p == '\t') ++p;
  if (starts_nocase(p, "8BITMIME")) return SMTP_CAP_8BITMIME;
  if (!starts_nocase(p, "AUTH")) return 0;
  // Mechanism names are matched in any letter case through an upper-case copy. The leading blank
  // in the searches keeps a name from matching in the middle of another word.
  std::string up(p);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  uint8_t caps = 0;
  if (up.find(" LOGIN") != std::string::npos) caps |= SMTP_CAP_LOGIN;
  if (up.find(" CRAM-MD5") != std::string::npos) caps |= SMTP_CAP_CRAM;
  return caps;
}

std::string b64(const void* data, size_t len) {
  std::string out(codec_b64_encoded_len(len) + 1, '\0');
  long n = codec_b64_encode(data, len, out.data(), out.size());
  // Trims the buffer to the length really written. A result of zero or less leaves an empty
  // string, which authenticate treats as a failed CRAM-MD5 response.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// AUTH CRAM-MD5 (true) or AUTH LOGIN. A step without 334 fails the open.
int authenticate(SmtpConn* conn, bool cram, const char* user, const char* password) {
  // Each step waits for 334 before the next is sent. The result of the last read is returned as it
  // is, so 235 gives SMTP_OK and 535 gives SMTP_ERR_AUTH.
  int t = smtpc_reply_timeout();
  if (cram) {
    if (send_cmd_conn(conn, "AUTH CRAM-MD5") != 0) return SMTP_ERR_LOST;
    if (smtpc_read_reply(conn, t) != SMTP_ERR_CONTINUE) return SMTP_ERR_LOST;
    // The challenge is the text after "334" in conn->buf. The response must be built from it
    // before the next smtpc_read_reply overwrites that buffer.
    const char* challenge = conn->buf + 3;
    while (*challenge == ' ') ++challenge;
    std::string resp = smtpc_cram_response(user, password, challenge);
    if (resp.empty() || smtpc_send_secret(&conn->sock, conn_log(conn), resp.c_str()) != 0)
      return SMTP_ERR_LOST;
    return smtpc_read_reply(conn, t);
  }
  if (send_cmd_conn(conn, "AUTH LOGIN") != 0) return SMTP_ERR_LOST;
  if (smtpc_read_reply(conn, t) != SMTP_ERR_CONTINUE) return SMTP_ERR_LOST;
  // The first 334 is answered with the user and the second with the password. The prompt texts are
  // not examined, so this order is fixed.
  std::string u = b64(user, std::strlen(user));
  if (send_cmd_conn(conn, "%s", u.c_str()) != 0) return SMTP_ERR_LOST;
  if (smtpc_read_reply(conn, t) != SMTP_ERR_CONTINUE) return SMTP_ERR_LOST;
  std::string p = b64(password, std::strlen(password));
  if (smtpc_send_secret(&conn->sock, conn_log(conn), p.c_str()) != 0) return SMTP_ERR_LOST;
  return smtpc_read_reply(conn, t);
}

}  // namespace

// The configured extra is added to a fixed base in seconds: with an extra of 30 the three waits
// are 120, 90 and 150.
int smtpc_greeting_timeout() { return g_cfg.io_timeout_extra + 90; }
int smtpc_reply_timeout() { return g_cfg.io_timeout_extra + 60; }
int smtpc_end_data_timeout() { return g_cfg.io_timeout_extra + 120; }

void smtpc_log_error(SmtpConn* conn, const char* text) {
  // The host is still null while the greeting is read, because open_once stores it only after
  // sending EHLO; an empty string stands in.
  log_text(conn_log(conn), LOG_ERROR, msg(405, conn->host != nullptr ? conn->host : "", text));
}

// Leaves host, buf and SMTP_FL_OPENED set. smtpc_open recognises that flag together with a closed
// socket and clears the rest before it connects again.
void smtpc_fail(SmtpConn* conn, const char* text) {
  smtpc_log_error(conn, text);
  close_sock(&conn->sock);
}

int smtpc_send_cmd(int* sock, SmtpLogFn log, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = send_vformat(sock, log, false, fmt, ap);
  va_end(ap);
  return r;
}

int smtpc_send_secret(int* sock, SmtpLogFn log, const char* line) {
  size_t len = std::strlen(line);
  // Same limit as for formatted lines, with room kept for a NUL: 1023 characters at most. The
  // secret is never used as a format, so a '%' in it does no harm.
  if (len >= SMTP_CMD_SIZE || !line_is_clean(line, len)) return refuse_line(log);
  return send_line(sock, log, line, len, true);
}

int smtpc_reply_line(SmtpConn* conn, const char* line, uint8_t* caps_seen, int* code) {
  // A short line ends the loop at its NUL, which is no digit, so nothing behind it is read. After
  // three digits, line[3] is at worst that NUL.
  for (int i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return SMTP_ERR_CMD;
  if (conn->caps == SMTP_CAPS_READING) {
    *caps_seen |= line_caps(line);
    // A SIZE line without a number returns 0 and leaves the limit as open_once set it.
    if (uint64_t limit = line_size(line)) conn->size_limit = limit;
  }
  // "250-AUTH LOGIN" asks for another line; "250 OK" and a bare "250" both end the reply. The
  // digits then give 2 * 100 + 5 * 10 + 0 = 250.
  if (line[3] == '-') return 1;
  *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return 0;
}

int smtpc_map_reply(SmtpConn* conn, int code) {
  // Stored before the switch so that callers can still see the exact code where several share one
  // result, such as 450 and 554.
  conn->reply_code = code;
  switch (code) {
    case 220: case 221: case 235: case 250: case 251: case 354:
      return SMTP_OK;
    // Not zero on purpose of the exchange: a 334 where the final answer is due therefore doesn't
    // pass for a login.
    case 334:
      return SMTP_ERR_CONTINUE;
    case 421:
      smtpc_fail(conn, msg(407).c_str());
      return SMTP_ERR_LOST;
    // This group and the address and login refusals below only log. The socket stays open, so the
    // connection can serve the next mail.
    case 450: case 451: case 452:
      smtpc_log_error(conn, msg(410).c_str());
      return SMTP_ERR_TEMP;
    case 552: case 554:
      // Not a temporary trouble: the server says why, and that goes to the log.
      smtpc_log_error(conn, msg(839, conn->buf != nullptr ? conn->buf : "").c_str());
      return SMTP_ERR_TEMP;
    case 535:
      smtpc_log_error(conn, msg(141).c_str());
      return SMTP_ERR_AUTH;
    case 550: case 551:
      smtpc_log_error(conn, msg(409).c_str());
      return SMTP_ERR_ADDR;
    case 553:
      smtpc_log_error(conn, msg(411).c_str());
      return SMTP_ERR_ADDR;
    case -1:
      smtpc_fail(conn, msg(406).c_str());
      return SMTP_ERR_LOST;
    default:
      break;
  }
  // Must come before the 500 to 504 range, which would otherwise take it. A 501 to RCPT TO gives
  // SMTP_ERR_ADDR with the socket open; a 501 to DATA, sent after the flag is cleared, closes it.
  if (code == 501 && (conn->flags & SMTP_FL_ENVELOPE) != 0) {
    smtpc_log_error(conn, msg(409).c_str());
    return SMTP_ERR_ADDR;
  }
  if (code >= 500 && code <= 504) {
    // While EHLO is being answered, these codes only mean that the server doesn't know the
    // command. The socket must survive for the HELO that open_once tries next.
    if ((conn->flags & SMTP_FL_EHLO) == 0) smtpc_fail(conn, msg(408).c_str());
    return SMTP_ERR_CMD;
  }
  // A code without a branch of its own, say 455, ends the connection.
  smtpc_fail(conn, msg(412).c_str());
  return SMTP_ERR_CMD;
}

int smtpc_read_reply(SmtpConn* conn, int timeout_seconds) {
  if (conn->sock < 0 || conn->buf == nullptr) return SMTP_ERR_LOST;
  // Ticks are hundredths of a second, so 60 seconds become 6000. The deadline is fixed once and
  // shared by all lines of the reply.
  int32_t deadline = os_ticks_now(timeout_seconds * 100);
  uint8_t caps_seen = 0;
  SmtpLogFn log = conn_log(conn);
  for (;;) {
    int r = read_line(conn, deadline);
    // The user's abort has been logged by read_line. It skips smtpc_map_reply, so the socket is
    // not closed here and reply_code keeps its earlier value.
    if (r < 0) return SMTP_ERR_LOST;
    if (r == 0) return smtpc_map_reply(conn, -1);
    log(LOG_TRACE, "R %s", conn->buf);
    int code = 0;
    r = smtpc_reply_line(conn, conn->buf, &caps_seen, &code);
    if (r < 0) return r;
    if (r == 0) {
      // Copied because conn->buf is overwritten by the next reply and freed by smtpc_close. Text
      // beyond 255 characters is cut.
      std::snprintf(conn->last_reply, sizeof conn->last_reply, "%s", conn->buf);
      // Replaces the reading marker with the collected bits once the last line is in. Those bits
      // reach at most 0x07, so they can't be mistaken for the marker 0xFF.
      if (conn->caps == SMTP_CAPS_READING) conn->caps = caps_seen;
      return smtpc_map_reply(conn, code);
    }
    // The time-out holds for the whole reply: a server that keeps sending
    // continuation lines cannot hold the connection for ever.
    if (os_ticks_expired(deadline)) return smtpc_map_reply(conn, -1);
  }
}

std::string smtpc_cram_response(const char* user, const char* password, const char* challenge_b64) {
  char challenge[SMTP_BUF_SIZE];
  const char* in = challenge_b64;
  char* out = challenge;
  // The decoder moves both pointers, so out - challenge is the decoded length. The data may hold
  // NUL bytes and is never measured with strlen.
  if (codec_b64_decode(&in, &out, challenge + sizeof challenge) != 1) return std::string();
  char hex[33];
  // The challenge is the message and the password the key. The result is 32 hex digits and a NUL.
  // For user "joe" the text has 3 + 1 + 32 = 36 bytes, which encode to 48 characters.
  hmac_md5_hex(challenge, static_cast<size_t>(out - challenge), password, std::strlen(password), hex);
  std::string text = std::string(user) + " " + hex;
  return b64(text.data(), text.size());
}

void smtpc_dot_stuff(const char* data, size_t len, bool* at_line_start, std::string* out) {
  // With a true start, ".a\n.b" becomes "..a\n..b" and leaves false. A piece ending in '\n' leaves
  // true, so a dot that opens the next piece is doubled as well. An empty piece changes nothing.
  bool bol = *at_line_start;
  for (size_t i = 0; i < len; ++i) {
    char c = data[i];
    if (bol && c == '.') out->push_back('.');
    out->push_back(c);
    bol = c == '\n';
  }
  *at_line_start = bol;
}

namespace {

int open_once(SmtpConn* conn, const char* host, const char* helo_name, const char* auth_user,
              const char* auth_password) {
  const char* user = auth_user != nullptr ? auth_user : "";
  // A user name without a password counts as no login. It is stored and compared as "", so such
  // calls can share one connection.
  bool want_auth = auth_password != nullptr && auth_password[0] != '\0';
  if (conn->host != nullptr) {
    // Hosts compare in any letter case, user names exactly. A missing user never matches, which
    // forces a close.
    bool same = strcasecmp(conn->host, host) == 0 && conn->user != nullptr &&
                std::strcmp(conn->user, want_auth ? user : "") == 0;
    if (!same) smtpc_close(conn);
  }
  // Comes after the possible smtpc_close above, because that frees the buffer.
  if (conn->buf == nullptr) {
    conn->buf = static_cast<char*>(std::calloc(SMTP_BUF_SIZE, 1));
    if (conn->buf == nullptr) return SMTP_ERR_NOCONN;
  }
  if ((conn->flags & SMTP_FL_OPENED) != 0) return conn->sock >= 0 ? SMTP_OK : SMTP_ERR_LOST;

  conn->flags &= static_cast<uint8_t>(~SMTP_FL_ENVELOPE);
  conn->caps = 0;
  conn->size_limit = 0;
  conn->last_reply[0] = '\0';
  conn->data_at_line_start = 1;
  SmtpLogFn log = conn_log(conn);
  log_text(log, LOG_SCREEN | LOG_TRACE, msg(413, host));
  // Set before the connection is made, so a failed attempt also leaves the flag behind. smtpc_open
  // clears it through smtpc_close on each failure.
  conn->flags |= SMTP_FL_OPENED;

  // The link state is tested again after dialling, as that decides whether there is any point in
  // connecting.
  if (g_link_up == 0) {
    net_go_online(g_cfg.connect_timeout_extra + 60, g_cfg.io_timeout_extra + 60, g_cfg.dial_on_demand,
                  net_dial_hook);
    if (g_link_up == 0) return SMTP_ERR_NOCONN;
  }
  if (net_connect_list(&conn->sock, conn->window, host, SMTP_PORT) != 0) {
    close_sock(&conn->sock);
    log_text(log, LOG_ERROR, msg(414, host));
    return SMTP_ERR_NOCONN;
  }
  int r = smtpc_read_reply(conn, smtpc_greeting_timeout());
  if (r != SMTP_OK) {
    log_text(log, LOG_ERROR, msg(415, host));
    return r;
  }

  // Raised only for the EHLO exchange and lowered before HELO, so that a 502 to EHLO keeps the
  // socket while a 502 to HELO closes it.
  conn->flags |= SMTP_FL_EHLO;
  r = send_cmd_conn(conn, "EHLO %s", helo_name);
  conn->host = dup_text(host);
  conn->user = dup_text(want_auth ? user : "");
  // Without both copies a later open couldn't tell whose connection this is, so it is given up.
  if (conn->host == nullptr || conn->user == nullptr) {
    conn->flags &= static_cast<uint8_t>(~SMTP_FL_EHLO);
    close_sock(&conn->sock);
    return SMTP_ERR_NOCONN;
  }
  if (r == SMTP_OK) {
    // The marker makes smtpc_reply_line collect capabilities. If the reply breaks off before its
    // last line the marker is still there, and it must go, since 0xFF would read as every
    // capability being offered.
    conn->caps = SMTP_CAPS_READING;
    r = smtpc_read_reply(conn, smtpc_reply_timeout());
    if (conn->caps == SMTP_CAPS_READING) conn->caps = 0;
  }
  conn->flags &= static_cast<uint8_t>(~SMTP_FL_EHLO);
  // The socket test tells a refused EHLO from a code that closed the connection. HELO announces no
  // capabilities, so this path returns without a login.
  if (r == SMTP_ERR_CMD && conn->sock >= 0) {
    conn->caps = 0;
    r = send_cmd_conn(conn, "HELO %s", helo_name);
    if (r != SMTP_OK) return r;
    return smtpc_read_reply(conn, smtpc_reply_timeout());
  }
  if (r != SMTP_OK) return r;

  if (!want_auth || (conn->caps & (SMTP_CAP_LOGIN | SMTP_CAP_CRAM)) == 0) return SMTP_OK;
  return authenticate(conn, (conn->caps & SMTP_CAP_CRAM) != 0, user, auth_password);
}

}  // namespace

int smtpc_open(SmtpConn* conn, const char* host, const char* helo_name, const char* auth_user,
               const char* auth_password) {
  // A kept connection the server has dropped since is opened afresh.
  if ((conn->flags & SMTP_FL_OPENED) != 0 && conn->sock < 0) smtpc_close(conn);
  int r = open_once(conn, host, helo_name, auth_user, auth_password);
  // A connection that did not open must not look open to the next caller:
  // it would send unauthenticated mail on a refused login, or fail every
  // later open of the slot for any host.
  if (r != SMTP_OK) {
    // smtpc_close sends RSET and QUIT, and their replies overwrite these fields. Without the
    // copies a caller would find, for instance, the 221 to QUIT instead of the 535 that refused
    // the login.
    char reply[sizeof conn->last_reply];
    std::memcpy(reply, conn->last_reply, sizeof reply);
    int code = conn->reply_code;
    smtpc_close(conn);
    std::memcpy(conn->last_reply, reply, sizeof reply);
    conn->reply_code = code;
  }
  return r;
}

int smtpc_rset(SmtpConn* conn) {
  if (send_cmd_conn(conn, "RSET") != 0) return SMTP_ERR_LOST;
  return smtpc_read_reply(conn, smtpc_reply_timeout());
}

int smtpc_envelope(SmtpConn* conn, const char* sender_local, const char* sender_domain,
                   const char* recipient, const char* const* cc_list) {
  conn->flags |= SMTP_FL_ENVELOPE;
  conn->data_at_line_start = 1;
  int t = smtpc_reply_timeout();
  // Stays at this value if the connection is missing or is lost at RSET, so those cases also reach
  // the close at the end.
  int r = SMTP_ERR_LOST;
  conn->refused[0] = '\0';
  // Records the address only for SMTP_ERR_ADDR and hands the result through, so each read can be
  // wrapped in place.
  auto refused = [conn](int result, const char* address) {
    if (result == SMTP_ERR_ADDR) std::snprintf(conn->refused, sizeof conn->refused, "%s", address);
    return result;
  };
  // RSET drops whatever an earlier mail left unfinished on a kept connection.
  if (conn->sock >= 0 && smtpc_rset(conn) != SMTP_ERR_LOST &&
      send_cmd_conn(conn, "MAIL FROM:<%s@%s>", sender_local, sender_domain) == SMTP_OK) {
    std::string sender = std::string(sender_local) + "@" + sender_domain;
    r = refused(smtpc_read_reply(conn, t), sender.c_str());
    if (r == SMTP_OK) {
      r = send_cmd_conn(conn, "RCPT TO:<%s>", recipient);
      if (r == SMTP_OK) r = refused(smtpc_read_reply(conn, t), recipient);
    }
    // The first recipient that fails ends the loop and DATA is not sent, so the mail goes to all
    // recipients or to none.
    for (size_t i = 0; r == SMTP_OK && cc_list != nullptr && cc_list[i] != nullptr; ++i) {
      r = send_cmd_conn(conn, "RCPT TO:<%s>", cc_list[i]);
      if (r == SMTP_OK) r = refused(smtpc_read_reply(conn, t), cc_list[i]);
    }
    conn->flags &= static_cast<uint8_t>(~SMTP_FL_ENVELOPE);
    if (r == SMTP_OK) {
      r = send_cmd_conn(conn, "DATA");
      if (r == SMTP_OK) r = smtpc_read_reply(conn, t);
    }
  }
  // A 501 to a later command is no longer an address refusal.
  conn->flags &= static_cast<uint8_t>(~SMTP_FL_ENVELOPE);
  // After the user's abort the socket is still open with a reply outstanding. A later command
  // would read that reply as its own, so the connection ends here.
  if (r == SMTP_ERR_LOST) close_sock(&conn->sock);
  return r;
}

int smtpc_send_data(SmtpConn* conn, const char* data, size_t len) {
  if (conn->sock < 0) return SMTP_ERR_LOST;
  // The last byte is looked at below, so an empty piece must leave early; it also leaves the line
  // state as it was.
  if (len == 0) return SMTP_OK;
  if (sock_send_all(conn->sock, data, len) != 0) {
    close_sock(&conn->sock);
    return SMTP_ERR_NOCONN;
  }
  conn->data_at_line_start = data[len - 1] == '\n' ? 1 : 0;
  return SMTP_OK;
}

int smtpc_end_data(SmtpConn* conn) {
  if (conn->sock < 0) return SMTP_ERR_LOST;
  // Text that already ends with a line end gets only the dot line: another
  // CR LF would add an empty line to the end of every mail.
  static const char kEnd[] = "\r\n.\r\n";
  // Skipping two bytes leaves ".\r\n". After "text" without a line end all five bytes go out, so
  // the dot still stands alone on its line.
  const char* end = conn->data_at_line_start != 0 ? kEnd + 2 : kEnd;
  if (sock_send_all(conn->sock, end, std::strlen(end)) != 0) {
    close_sock(&conn->sock);
    return SMTP_ERR_NOCONN;
  }
  conn->data_at_line_start = 1;
  return smtpc_read_reply(conn, smtpc_end_data_timeout());
}

int smtpc_close(SmtpConn* conn) {
  // The RSET and QUIT results don't matter: the socket is closed and the memory freed either way.
  // A connection without a socket goes straight to the freeing.
  conn->flags &= static_cast<uint8_t>(~SMTP_FL_OPENED);
  if (conn->sock >= 0) {
    if (smtpc_rset(conn) != SMTP_ERR_LOST && send_cmd_conn(conn, "QUIT") == SMTP_OK)
      smtpc_read_reply(conn, smtpc_reply_timeout());
    close_sock(&conn->sock);
    // Needs the host, so it has to come before the frees.
    log_text(conn_log(conn), LOG_SCREEN | LOG_TRACE, msg(416, conn->host != nullptr ? conn->host : ""));
  }
  std::free(conn->host);
  std::free(conn->user);
  std::free(conn->buf);
  // Null pointers and cleared flags make a second close harmless and let open_once allocate
  // afresh. last_reply, refused and reply_code are kept for the caller.
  conn->host = nullptr;
  conn->user = nullptr;
  conn->buf = nullptr;
  conn->flags = 0;
  conn->caps = 0;
  return 0;
}
