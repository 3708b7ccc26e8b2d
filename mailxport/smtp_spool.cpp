/*
 * Sends the mails waiting in the spool directory, each a pair of files with one stem: a .wrk
 * envelope and a .txt with the text. The task lists and sorts the envelopes, opens one connection
 * for the configured account and hands the pairs to send_pair in turn. That reads the recipients,
 * then runs smtpc_envelope, send_text and smtpc_end_data in this order. Files are deleted only
 * after the server has accepted the mail, so a failed pair stays for a later run.
 */
#include "mailxport/smtp_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/sys_state.h"
#include "core/task.h"
#include "mailxport/menc_send.h"
#include "mailxport/smtp.h"

namespace {

constexpr size_t kLineMax = 1023;  // an envelope line; longer ones are cut
constexpr size_t kChunk = 64 * 1024;

std::string spool_dir() {
  // An empty setting stays empty, which the task takes as no spool. With a slash added it would
  // search the root directory.
  std::string d = g_cfg.smtp_spool_dir;
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

// The envelope's lines without their line ends (at most kLineMax bytes
// each; an envelope larger than 1 MiB is read no further).
bool read_envelope(const std::string& path, std::vector<std::string>* lines) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[4096];
  ssize_t n;
  while (data.size() < (1u << 20) && (n = read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
  close(fd);
  size_t at = 0;
  // Empty lines are kept, because send_pair goes by position. A final '\n' adds no extra line:
  // "a\nb\n" gives two.
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    std::string l = data.substr(at, std::min(end - at, kLineMax));
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    lines->push_back(l);
    at = end + 1;
  }
  return true;
}

// Sends the text: LF line ends become CR LF, a '.' that starts a line is
// doubled. Streams in chunks; every line keeps all its characters.
bool send_text(SmtpConn* conn, int fd) {
  std::vector<char> in(kChunk);
  std::string out;
  // A byte grows to two at most, either '\n' to CR LF or a leading '.' to "..", so a full chunk
  // fits without growing the string.
  out.reserve(kChunk * 2 + 2);
  // Both states live outside the read loop, so a CR LF or a line start split between two chunks is
  // handled like any other. "a\n.b\r\n" goes out as "a\r\n..b\r\n".
  bool line_start = true;
  bool after_cr = false;
  bool ok = true;
  ssize_t n;
  while ((n = read(fd, in.data(), in.size())) > 0) {
    out.clear();
    for (ssize_t i = 0; i < n; ++i) {
      char c = in[size_t(i)];
      if (line_start && c == '.') out += '.';
      if (c == '\n' && !after_cr) out += '\r';
      out += c;
      after_cr = c == '\r';
      line_start = c == '\n';
    }
    // A failed send is remembered; the rest of the text is not sent.
    if (ok && smtpc_send_data(conn, out.data(), out.size()) != 0) ok = false;
  }
  if (n < 0) ok = false;
  // Completes an unfinished last line. An empty file sends nothing here.
  if (ok && !line_start && smtpc_send_data(conn, "\r\n", 2) != 0) ok = false;
  return ok;
}

// One pair: 1 sent (and removed), 0 left in place.
int send_pair(SmtpConn* conn, const MailAccount& a, const std::string& wrk, void* window) {
  std::vector<std::string> lines;
  if (!read_envelope(wrk, &lines)) return 0;
  std::vector<std::string> rcpts;
  // Recipients start at the third line. The second is only shown in the window; the sender address
  // comes from the account.
  for (size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) rcpts.push_back(lines[i]);
  if (rcpts.empty()) return 0;
  if (window != nullptr) {
    menc_status_window_text(window, 0, lines.size() > 1 ? lines[1].c_str() : "");
    menc_status_window_text(window, 1, rcpts[0].c_str());
  }
  // The search pattern guarantees the ending, so "x.wrk" gives "x.txt". A missing text is noticed
  // before any command is sent for this mail.
  std::string txt = wrk.substr(0, wrk.size() - 3) + "txt";
  int fd = open(txt.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<const char*> cc;
  // These pointers refer into rcpts, which must not change until smtpc_envelope returns. The first
  // recipient is passed separately.
  for (size_t i = 1; i < rcpts.size(); ++i) cc.push_back(rcpts[i].c_str());
  cc.push_back(nullptr);
  if (smtpc_envelope(conn, a.mail_user, a.mail_domain, rcpts[0].c_str(), cc.data()) != SMTP_OK) {
    close(fd);
    return 0;
  }
  bool sent = send_text(conn, fd);
  close(fd);
  if (!sent || smtpc_end_data(conn) != SMTP_OK) return 0;
  log_msg(LOG_DETAIL, SMTP_SPOOL_MSG_SENT, txt.c_str(), rcpts[0].c_str());
  // The envelope goes first: a stop between the two deletions leaves a text that no search finds,
  // not a mail that is sent twice.
  fio_delete_name(wrk.c_str());
  fio_delete_name(txt.c_str());
  __atomic_add_fetch(&g_spool_sent_count, 1, __ATOMIC_RELAXED);
  return 1;
}

// The account of the highest bit of the mask, or null (logged).
MailAccount* spool_account() {
  uint32_t mask = g_cfg.smtp_spool_account;
  int bit = -1;
  // Searches downwards, so the mask 0x5 picks bit 2 and thus accounts[2]. An empty mask leaves -1
  // and is logged as no account.
  for (int i = 31; i >= 0 && bit < 0; --i)
    if (mask & (uint32_t(1) << i)) bit = i;
  if (bit < 0 || g_cfg.accounts == nullptr || unsigned(bit) >= g_cfg.account_count) {
    log_msg(LOG_ERROR, SMTP_SPOOL_MSG_NO_ACCOUNT);
    return nullptr;
  }
  MailAccount* a = &g_cfg.accounts[bit];
  if (cfg_account_type(*a) != MAT_POP3) {
    log_msg(LOG_ERROR, SMTP_SPOOL_MSG_WRONG_TYPE, a->name);
    return nullptr;
  }
  return a;
}

}  // namespace

void* smtpc_spool_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, TASK_PROLOGUE_RUN_AS)) return nullptr;
  MailAccount* a = spool_account();
  std::string dir = spool_dir();
  std::vector<std::string> pairs;
  // Pairs are collected only with an account at hand, so a is not null wherever pairs is not
  // empty. An empty spool opens no connection.
  if (a != nullptr && !dir.empty()) {
    FindData fd;
    std::memset(&fd, 0, sizeof fd);
    for (int r = os_find_first((dir + "*.wrk").c_str(), 0x27, &fd); r == 0; r = os_find_next(&fd))
      if (!(fd.attr & ATTR_DIR)) pairs.push_back(dir + fd.name);
    os_find_close(&fd);
    std::sort(pairs.begin(), pairs.end());
  }
  if (!pairs.empty()) {
    void* window = arg->window != nullptr ? *arg->window : nullptr;
    // A window is created only if the task has a place to store it, none exists yet and the
    // console is on.
    if (arg->window != nullptr && window == nullptr && g_console_on.load()) {
      window = menc_status_window_create(arg->window_no != nullptr ? *arg->window_no : 0,
                                         msg(SMTP_SPOOL_MSG_FROM_LABEL).c_str(), msg(SMTP_SPOOL_MSG_TO_LABEL).c_str());
      *arg->window = window;
    }
    SmtpConn conn;
    conn.log = log_write;
    conn.window = window;
    if (smtpc_open(&conn, a->smtp_host, a->mail_domain, a->smtp_user, a->smtp_password) == SMTP_OK) {
      for (const std::string& wrk : pairs) {
        // The result is not needed: a refused mail doesn't hold up the rest. Once the socket is
        // gone, smtpc_envelope fails at once for each remaining pair and they stay in place.
        send_pair(&conn, *a, wrk, window);
        if (window != nullptr && con_win_abort_key(window)) {
          log_msg(LOG_ERROR, SMTP_SPOOL_MSG_ABORTED);
          break;
        }
      }
    }
    // Also runs after a failed open, where nothing is left to free.
    smtpc_close(&conn);
  }
  task_body_end(arg);
  return nullptr;
}

bool smtpc_spool_register_task() {
  return task_register_kind(LINK_SMTP_SPOOL, nullptr, nullptr, smtpc_spool_task, nullptr);
}
