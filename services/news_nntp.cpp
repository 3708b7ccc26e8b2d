// NNTP client (RFC 977 with the XOVER and AUTHINFO extensions).
#include "services/news_nntp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/cfg_gateway.h"
#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/net.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"

namespace {

constexpr int MSG_ABORTED = 139;
constexpr int MSG_NO_CONNECT = 414;
constexpr int MSG_NO_GREETING = 415;
constexpr int MSG_LOST = 419;
constexpr int MSG_REFUSED = 598;
constexpr int MSG_NOTHING_NEW = 599;
constexpr int MSG_RANGE = 606;
constexpr int MSG_CMD_REFUSED = 1230;

// Used when the record gives no time-out: a zero would expire every read.
constexpr int32_t DEFAULT_TIMEOUT_TICKS = 6000;

NewsLogFn conn_log(const NewsConn* conn) { return conn->log != nullptr ? conn->log : log_write; }

void log_text(NewsLogFn log, int level, const std::string& text) { log(level, "%s", text.c_str()); }

// A record text field that need not end in a NUL.
std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

enum class Line { Full, Cut, Failed };

// Reads what there is of one line into conn->line, at most
// NEWS_LINE_SIZE - 1 characters: Full when its LF came, Cut when the
// buffer filled first (the rest is still waiting), Failed when the
// connection was lost, timed out or the user aborted (it is closed then).
Line read_piece(NewsConn* conn) {
  char* cursor = conn->line;
  conn->line[0] = '\0';
  if (conn->sock < 0) return Line::Failed;
  int32_t deadline = os_ticks_now(conn->timeout_ticks > 0 ? conn->timeout_ticks : DEFAULT_TIMEOUT_TICKS);
  for (;;) {
    size_t room = NEWS_LINE_SIZE - static_cast<size_t>(cursor - conn->line);
    int r = sock_read_line_nb(conn->sock, &cursor, room);
    if (r == SOCK_NB_LINE) return Line::Full;
    if (r == SOCK_NB_CUT) return Line::Cut;
    if (r != SOCK_NB_PENDING) break;
    if (sock_window_abort_key(conn->window) != 0) {
      news_nntp_close(conn, msg(MSG_ABORTED).c_str());
      return Line::Failed;
    }
    if (g_stop_requested.load() != 0 || os_ticks_expired(deadline)) break;
    // Acknowledge at once what came: a server that sends its reply in
    // small pieces would otherwise wait for our delayed acknowledgement
    // (some 40 ms) before every further piece.
    int one = 1;
    ::setsockopt(conn->sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    pollfd p = {conn->sock, POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  news_nntp_close(conn, msg(MSG_LOST).c_str());
  return Line::Failed;
}

// Copies the multi-line text that follows a 2xx reply into file, up to the
// "." line: the number of lines, or NEWS_ERR_LOST. A failed write stops
// the writing but not the reading, so that the connection stays in step
// with the server; *write_failed tells.
long copy_text(NewsConn* conn, FileHandle* file, bool* write_failed) {
  long lines = 0;
  bool line_start = true;
  *write_failed = false;
  for (;;) {
    Line l = read_piece(conn);
    if (l == Line::Failed) return NEWS_ERR_LOST;
    const char* text = conn->line;
    if (line_start && l == Line::Full && std::strcmp(text, ".") == 0) return lines;
    if (line_start && text[0] == '.') ++text;
    size_t len = std::strlen(text);
    if (!*write_failed) {
      bool ok = fio_write(text, 1, len, file) == len;
      if (ok && l == Line::Full) ok = fio_putc('\n', file) != -1;
      if (!ok) *write_failed = true;
    }
    line_start = l == Line::Full;
    if (line_start) ++lines;
  }
}

// Sends what the post buffer holds.
int flush_out(NewsConn* conn) {
  if (conn->out.empty()) return NEWS_OK;
  if (conn->sock < 0) return NEWS_ERR_LOST;
  if (sock_send_all(conn->sock, conn->out.data(), conn->out.size()) != 0) {
    news_nntp_close(conn, msg(MSG_LOST).c_str());
    return NEWS_ERR_LOST;
  }
  conn->out.clear();
  return NEWS_OK;
}

bool parse_number(const char** p, uint64_t* out) {
  while (**p == ' ' || **p == '\t') ++*p;
  if (**p < '0' || **p > '9') return false;
  uint64_t v = 0;
  for (; **p >= '0' && **p <= '9'; ++*p) {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(**p - '0');
  }
  *out = v;
  return **p == ' ' || **p == '\t' || **p == '\0';
}

// "XOVER"'s answer, or "XHDR subject"'s when the server does not know
// XOVER: the number of lines written, or an error.
long read_range(NewsConn* conn, FileHandle* file, const char* group, uint64_t start, uint64_t last) {
  unsigned long s = static_cast<unsigned long>(start), e = static_cast<unsigned long>(last);
  if (news_nntp_cmd(conn, "XOVER %lu-%lu", s, e) != NEWS_OK) return NEWS_ERR_LOST;
  int code = news_nntp_read_reply(conn);
  if (code == 500) {
    if (news_nntp_cmd(conn, "XHDR subject %lu-%lu", s, e) != NEWS_OK) return NEWS_ERR_LOST;
    code = news_nntp_read_reply(conn);
    if (code >= 200 && code < 300) code = 224;
  }
  if (code < 0) return code;
  if (code == 420) {
    log_text(conn_log(conn), LOG_DETAIL, msg(MSG_NOTHING_NEW, group));
    return 0;
  }
  if (code == 502) return NEWS_ERR_NOOVER;
  if (code != 224) return NEWS_ERR_REPLY;
  log_text(conn_log(conn), LOG_DETAIL, msg(MSG_RANGE, static_cast<unsigned long>(last - start + 1)));
  bool write_failed = false;
  long lines = copy_text(conn, file, &write_failed);
  if (lines >= 0 && write_failed) return NEWS_ERR_WRITE;
  return lines;
}

}  // namespace

int news_nntp_reply_code(const char* line) {
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return 0;
  if (line[3] != ' ' && line[3] != '\t' && line[3] != '\0') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

int news_nntp_inner_code(const char* line) {
  if (news_nntp_reply_code(line) != 441 || line[3] == '\0') return 0;
  return news_nntp_reply_code(line + 4);
}

bool news_nntp_parse_group(const char* line, uint64_t* count, uint64_t* first, uint64_t* last) {
  if (news_nntp_reply_code(line) != 211) return false;
  const char* p = line + 3;
  return parse_number(&p, count) && parse_number(&p, first) && parse_number(&p, last);
}

void news_nntp_close(NewsConn* conn, const char* reason) {
  if (reason != nullptr && reason[0] != '\0') log_text(conn_log(conn), LOG_ERROR, reason);
  if (conn->sock >= 0) sock_close(&conn->sock);
  conn->sock = -1;
}

int news_nntp_cmd(NewsConn* conn, const char* fmt, ...) {
  char line[NEWS_LINE_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 2, fmt, ap);
  va_end(ap);
  // A command that does not fit, or that a line break taken from a group
  // name or an article number would split, is never sent: its tail would
  // run as a command of its own.
  if (n < 0 || static_cast<size_t>(n) >= sizeof line - 2 || std::strpbrk(line, "\r\n") != nullptr) {
    log_text(conn_log(conn), LOG_ERROR, msg(MSG_CMD_REFUSED));
    return NEWS_ERR_REPLY;
  }
  if (conn->sock < 0) return NEWS_ERR_LOST;
  conn_log(conn)(LOG_TRACE, "S %s", log_hide_secrets(line, false).c_str());
  std::memcpy(line + n, "\r\n", 2);
  if (sock_send_all(conn->sock, line, static_cast<size_t>(n) + 2) != 0) {
    news_nntp_close(conn, msg(MSG_LOST).c_str());
    return NEWS_ERR_LOST;
  }
  return NEWS_OK;
}

int news_nntp_read_reply(NewsConn* conn) {
  Line l = read_piece(conn);
  if (l == Line::Failed) return NEWS_ERR_LOST;
  if (l == Line::Cut) {
    // Keep the start of the line, drop the rest.
    std::string head(conn->line);
    do l = read_piece(conn);
    while (l == Line::Cut);
    if (l == Line::Failed) return NEWS_ERR_LOST;
    std::memcpy(conn->line, head.c_str(), head.size() + 1);
  }
  conn_log(conn)(LOG_TRACE, "R %s", conn->line);
  conn->last_code = news_nntp_reply_code(conn->line);
  return conn->last_code;
}

void news_nntp_quit(NewsConn* conn) {
  if (conn->sock >= 0 && news_nntp_cmd(conn, "QUIT") == NEWS_OK) news_nntp_read_reply(conn);
  news_nntp_close(conn, nullptr);
  conn->out.clear();
  conn->out.shrink_to_fit();
}

void task_cleanup_news(void* conn) {
  auto* c = static_cast<NewsConn*>(conn);
  if (c == nullptr) return;
  news_nntp_quit(c);
  delete c;
}

int news_nntp_connect(NewsConn* conn, const NewsServerRecord* server) {
  std::string host = field(server->host, sizeof server->host);
  if (conn->sock >= 0 && strcasecmp(conn->host.c_str(), host.c_str()) == 0)
    return (conn->flags & NEWS_FL_POSTING) != 0 ? 1 : 0;
  if (conn->sock >= 0) news_nntp_quit(conn);
  if ((conn->flags & NEWS_FL_TRIED) != 0) return NEWS_ERR_LOST;
  conn->flags = NEWS_FL_TRIED;
  conn->host = host;
  conn->timeout_ticks = server->timeout != 0 ? int32_t(server->timeout) * 100 : DEFAULT_TIMEOUT_TICKS;
  if (g_link_up == 0) {
    net_go_online(g_cfg.connect_timeout_extra + 60, g_cfg.io_timeout_extra + 60, g_cfg.dial_on_demand,
                  net_dial_hook);
    if (g_link_up == 0) return NEWS_ERR_LOST;
  }
  if (net_connect_list(&conn->sock, conn->window, host.c_str(), NEWS_NNTP_PORT) != 0) {
    news_nntp_close(conn, msg(MSG_NO_CONNECT, host.c_str()).c_str());
    return NEWS_ERR_LOST;
  }
  int code = news_nntp_read_reply(conn);
  if (code < 0) {
    news_nntp_close(conn, msg(MSG_NO_GREETING, host.c_str()).c_str());
    return code;
  }
  if (conn->line[0] != '2') {
    news_nntp_close(conn, msg(MSG_REFUSED, host.c_str()).c_str());
    return NEWS_ERR_LOST;
  }
  if (code == 200) conn->flags |= NEWS_FL_POSTING;
  std::string user = field(server->user, sizeof server->user);
  if (!user.empty()) {
    if (news_nntp_cmd(conn, "AUTHINFO USER %s", user.c_str()) != NEWS_OK) return NEWS_ERR_LOST;
    code = news_nntp_read_reply(conn);
    if (code < 0) return NEWS_ERR_LOST;
    if (code >= 300 && code < 400) {
      std::string pass = field(server->password, sizeof server->password);
      if (news_nntp_cmd(conn, "AUTHINFO PASS %s", pass.c_str()) != NEWS_OK) return NEWS_ERR_LOST;
      if (news_nntp_read_reply(conn) < 0) return NEWS_ERR_LOST;
    }
  }
  return (conn->flags & NEWS_FL_POSTING) != 0 ? 1 : 0;
}

int news_nntp_group(NewsConn* conn, const char* group) {
  int r = news_nntp_cmd(conn, "GROUP %s", group);
  if (r != NEWS_OK) return r;
  int code = news_nntp_read_reply(conn);
  if (code < 0) return code;
  if (code == 411) return NEWS_ERR_NOGROUP;
  if (code != 211 || !news_nntp_parse_group(conn->line, &conn->group_count, &conn->group_first, &conn->group_last))
    return NEWS_ERR_REPLY;
  return NEWS_OK;
}

long news_nntp_overview(NewsConn* conn, FileHandle* file, const char* group, int32_t* mark) {
  int r = news_nntp_group(conn, group);
  if (r != NEWS_OK) return r;
  uint64_t first = conn->group_first, last = conn->group_last;
  uint64_t start = first;
  if (*mark >= 0 && uint64_t(*mark) + 1 > first) start = uint64_t(*mark) + 1;
  if (*mark < 0) {
    uint64_t back = uint64_t(-int64_t(*mark));
    if (last > back && last - back > start) start = last - back;
  }
  if (start > last || conn->group_count == 0) {
    log_text(conn_log(conn), LOG_DETAIL, msg(MSG_NOTHING_NEW, group));
    if (*mark < 0 || uint64_t(*mark) > last) *mark = int32_t(last > INT32_MAX ? INT32_MAX : last);
    return 0;
  }
  return read_range(conn, file, group, start, last);
}

int news_nntp_article(NewsConn* conn, FileHandle* file, const char* id) {
  int r = news_nntp_cmd(conn, "ARTICLE %s", id);
  if (r != NEWS_OK) return r;
  int code = news_nntp_read_reply(conn);
  if (code < 0) return code;
  if (code == 423 || code == 430) return NEWS_ERR_NOARTICLE;
  if (code < 220 || code > 223) return NEWS_ERR_REPLY;
  bool write_failed = false;
  long lines = copy_text(conn, file, &write_failed);
  if (lines < 0) return static_cast<int>(lines);
  return write_failed ? NEWS_ERR_WRITE : NEWS_OK;
}

int news_nntp_post_begin(NewsConn* conn) {
  if ((conn->flags & NEWS_FL_POSTING) == 0) return NEWS_ERR_NOPOST;
  int r = news_nntp_cmd(conn, "POST");
  if (r != NEWS_OK) return r;
  int code = news_nntp_read_reply(conn);
  if (code < 0) return code;
  if (code != 340) return NEWS_ERR_REPLY;
  conn->out.clear();
  conn->out.reserve(NEWS_LINE_SIZE);
  conn->at_line_start = true;
  conn->pending_cr = false;
  return NEWS_OK;
}

int news_nntp_write(NewsConn* conn, const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    // A CR is held back one byte: before an LF it is the line end of a
    // CR LF file and goes out once; otherwise it is text.
    if (conn->pending_cr) {
      conn->pending_cr = false;
      if (c != '\n') {
        conn->out += '\r';
        conn->at_line_start = false;
      }
    }
    if (c == '\r') {
      conn->pending_cr = true;
      continue;
    }
    if (c == '\n') {
      conn->out += "\r\n";
      conn->at_line_start = true;
    } else {
      if (conn->at_line_start && c == '.') conn->out += '.';
      conn->out += c;
      conn->at_line_start = false;
    }
    if (conn->out.size() >= NEWS_LINE_SIZE && flush_out(conn) != NEWS_OK) return NEWS_ERR_LOST;
  }
  return NEWS_OK;
}

int news_nntp_post_end(NewsConn* conn) {
  if (conn->pending_cr) {
    conn->pending_cr = false;
    conn->out += '\r';
    conn->at_line_start = false;
  }
  // The last line of the text is ended when it is open; a text that ends
  // with its line end is sent as it is, without an empty line added.
  if (!conn->at_line_start) conn->out += "\r\n";
  conn->out += ".\r\n";
  conn->at_line_start = true;
  if (flush_out(conn) != NEWS_OK) return NEWS_ERR_LOST;
  int code = news_nntp_read_reply(conn);
  if (code < 0) return code;
  if (code == 240) return NEWS_OK;
  if (code == 440) return NEWS_ERR_NOPOST;
  if (code != 441) return NEWS_ERR_REPLY;
  int inner = news_nntp_inner_code(conn->line);
  if (inner == 0) return NEWS_ERR_REPLY;
  // 435 (not wanted: the server has it already) and 437 (rejected) both
  // say "do not send it again"; posting it every cycle would never end.
  if (inner == 435 || inner == 437) return NEWS_ERR_DONE;
  return NEWS_ERR_REFUSED;
}
