// Mail intake: the fetch task and the mailbox readers.
#include "mailxport/mfetch.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "mailxport/mdisp.h"
#include "mailxport/pop3.h"
#include "mailxport/uucp.h"

MboxFetchHooks g_mbox_fetch_hooks = {mbox_process_message, nullptr, nullptr};

namespace {

constexpr size_t kPath = 512;
constexpr size_t kLine = 4096;

bool keep_all() { return (g_cfg.debug_flags & MBOX_DEBUG_KEEP) != 0; }

std::string with_slash(const char* dir) {
  std::string d = dir != nullptr ? dir : "";
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

std::string translated_dir(const char* dir) {
  char buf[kPath];
  std::snprintf(buf, sizeof buf, "%s", dir != nullptr ? dir : "");
  cfg_translate_path(buf, sizeof buf);
  return with_slash(buf);
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// One message copied out of its store.
struct TempFile {
  char path[kPath] = "";
  FileHandle* fh = nullptr;
};

bool temp_open(TempFile* t, const char* dir) {
  std::string d = with_slash(dir);
  if (d.size() + 16 >= sizeof t->path) return false;
  fio_temp_name(t->path, d.c_str());
  t->fh = fio_open(t->path, "c+bCs");
  if (t->fh == nullptr) t->path[0] = '\0';
  return t->fh != nullptr;
}

void temp_drop(TempFile* t) {
  if (t->fh != nullptr) fio_close(t->fh);
  t->fh = nullptr;
  if (t->path[0] != '\0') fio_delete_name(t->path);
  t->path[0] = '\0';
}

// Empties a message's copy for the next message: one file serves a whole
// pass, not a file created and removed for every message.
bool temp_reset(TempFile* t) {
  return t->fh != nullptr && fio_seek(t->fh, 0, SEEK_END) == 0 && ::ftruncate(t->fh->fd, 0) == 0 &&
         fio_seek(t->fh, 0, SEEK_SET) == 0;
}

bool put(FileHandle* out, const void* p, size_t n) { return n == 0 || fio_write(p, 1, n, out) == n; }

// Copies n bytes (or to the end when n < 0); false on a write failure.
bool copy_bytes(FileHandle* in, FileHandle* out, long n) {
  char chunk[65536];
  while (n != 0) {
    size_t want = n < 0 ? sizeof chunk : size_t(std::min<long>(n, long(sizeof chunk)));
    size_t got = fio_read(chunk, 1, want, in);
    if (got == 0) return n < 0;
    if (!put(out, chunk, got)) return false;
    if (n > 0) n -= long(got);
  }
  return true;
}

// Hands one message to the dispatcher. Debug flag bit 0 turns every
// "processed" into "keep", so no reader removes anything.
int process(MailIntakeCtx* ctx, FileHandle* fh, int n, int complete) {
  fio_flush(fh);
  fio_seek(fh, 0, SEEK_SET);
  int r = g_mbox_fetch_hooks.process(ctx, fh, n, complete);
  if (r == MBOX_PROCESSED && keep_all()) return MBOX_KEEP;
  return r;
}

// A store's replacement, built beside it and renamed over it, with the
// owner and mode of the file it replaces.
struct Rewrite {
  std::string target;
  char tmp[kPath] = "";
  FileHandle* fh = nullptr;
};

bool rewrite_open(Rewrite* w, const std::string& target) {
  w->target = target;
  std::string d = dir_of(target);
  if (d.size() + 16 >= sizeof w->tmp) return false;
  fio_temp_name(w->tmp, d.c_str());
  w->fh = fio_open(w->tmp, "nwbCs");
  if (w->fh == nullptr) {
    w->tmp[0] = '\0';
    return false;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (::fchown(w->fh->fd, st.st_uid, st.st_gid) != 0) {
      // Not root: the file stays ours, as it would be when we created it.
    }
    ::fchmod(w->fh->fd, st.st_mode & 07777);
  }
  return true;
}

void rewrite_abort(Rewrite* w) {
  if (w->fh != nullptr) fio_close(w->fh);
  w->fh = nullptr;
  if (w->tmp[0] != '\0') fio_delete_name(w->tmp);
  w->tmp[0] = '\0';
}

bool rewrite_commit(Rewrite* w) {
  if (w->fh == nullptr) return false;
  bool ok = fio_sync(w->fh) == 0;
  ok = fio_close(w->fh) == 0 && ok;
  w->fh = nullptr;
  if (ok && ::rename(w->tmp, w->target.c_str()) != 0) ok = false;
  if (!ok) {
    fio_delete_name(w->tmp);
    log_msg(LOG_ERROR, 764, w->target.c_str(), std::strerror(errno));
  }
  w->tmp[0] = '\0';
  return ok;
}

// Reads one line of at most kLine-1 bytes exactly as it stands (CR, NUL
// and all), its length in *len. False at the end.
bool get_line(FileHandle* in, char* line, size_t* len) {
  size_t n = 0;
  int c;
  while (n < kLine - 1 && (c = fio_getc(in)) != EOF) {
    line[n++] = char(c);
    if (c == '\n') break;
  }
  line[n] = '\0';
  *len = n;
  return n > 0;
}

// The same into a string.
bool get_line(FileHandle* in, std::string* out) {
  char buf[kLine];
  size_t len = 0;
  if (!get_line(in, buf, &len)) return false;
  out->assign(buf, len);
  return true;
}

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Everything appended to a store while it was read is carried into its
// replacement: read on from where the reader stopped until nothing more
// comes.
bool carry_tail(FileHandle* in, FileHandle* out) {
  long at = fio_tell(in);
  fio_seek(in, at, SEEK_SET);
  return copy_bytes(in, out, -1);
}

// Splits a stream into messages at lines starting with "From " and hands
// each over. Used for Unix mailboxes and SOUP 'm' files. Kept messages
// (and whatever precedes the first "From " line) go to `out` byte for
// byte. Returns the number processed, or -1 when the replacement could not
// be written (nothing may then be replaced).
struct SplitResult {
  int processed = 0;
  bool stopped = false;
  bool failed = false;  // a write of the replacement or a temporary failed
};

SplitResult split_from_lines(MailIntakeCtx* ctx, FileHandle* in, FileHandle* out, int* number) {
  SplitResult res;
  std::vector<char> line(kLine);
  bool at_start = true;
  TempFile cur;
  bool have = false;
  size_t len = 0;
  for (;;) {
    bool got = get_line(in, line.data(), &len);
    bool from = got && at_start && len >= 5 && std::memcmp(line.data(), "From ", 5) == 0;
    if (!got || from) {
      if (have) {
        int r = res.stopped ? MBOX_KEEP : process(ctx, cur.fh, ++*number, 1);
        if (r == MBOX_PROCESSED) {
          ++res.processed;
        } else {
          fio_seek(cur.fh, 0, SEEK_SET);
          if (!copy_bytes(cur.fh, out, -1)) res.failed = true;
          if (r == MBOX_STOP) res.stopped = true;
        }
        temp_drop(&cur);
        have = false;
      }
      if (!got || res.failed) break;
      if (res.stopped) {
        if (!put(out, line.data(), len) || !copy_bytes(in, out, -1)) res.failed = true;
        break;
      }
      if (!temp_open(&cur, g_cfg.temp_dir)) {
        log_msg(LOG_ERROR, 290, cur.path);
        res.failed = true;
        break;
      }
      have = true;
    }
    at_start = line[len - 1] == '\n';
    if (!put(have ? cur.fh : out, line.data(), len)) {
      res.failed = true;
      break;
    }
  }
  if (have) temp_drop(&cur);
  return res;
}

// ---- POP3 ----

bool read_pop3_pass(MailIntakeCtx* ctx, Pop3Conn* conn, int* pass_count);

// Moves the temporary packet into the inbound now, so that mail deleted
// on the server is safe first; a fresh packet is begun for the rest of
// the task. False when the packet could not be moved.
bool packet_commit(MailIntakeCtx* ctx);

}  // namespace

int mdec_delete_on_server(Pop3Conn* conn, int number) {
  if (keep_all()) return 1;
  int r = pop3c_dele(conn, number);
  if (r == 0) return 1;
  log_msg(LOG_ERROR, 262, number);
  return r == POP3C_ERR_LOST || conn->sock < 0 ? 0 : 1;
}

namespace {

bool read_pop3_pass(MailIntakeCtx* ctx, Pop3Conn* conn, int* pass_count) {
  MailAccount* a = ctx->account;
  log_msg(LOG_DETAIL | LOG_SCREEN, 287, a->pop3_host);
  *conn = Pop3Conn{};
  conn->window = ctx->window;
  ctx->link = conn;
  if (pop3c_login(conn, a) != 0) {
    pop3c_quit(conn);
    log_msg(LOG_DETAIL | LOG_SCREEN, 293, a->pop3_host);
    ctx->link = nullptr;
    return false;
  }
  bool all = false;
  bool lost = false;
  long total = 0;
  int count = pop3c_stat(conn, &total);
  if (count > 0) {
    log_msg(LOG_DETAIL, 289, count, total, a->name, a->mail_user, a->mail_domain);
    int n = 1;
    // The copies of small and of big messages, each kept for the pass.
    TempFile small_copy, big_copy;
    for (; n <= count; ++n) {
      if (pop3c_list(conn, n) != 0) {
        lost = conn->sock < 0;
        break;
      }
      bool big = conn->msg_size > MBOX_POP3_BIG;
      TempFile& t = big ? big_copy : small_copy;
      if (t.fh != nullptr && !temp_reset(&t)) temp_drop(&t);
      if (t.fh == nullptr && !temp_open(&t, big ? g_cfg.work_dir : g_cfg.temp_dir)) {
        log_msg(LOG_ERROR, 290, t.path);
        break;
      }
      int top = pop3c_top(conn, n, t.fh);
      if (top < 0) {
        log_msg(LOG_ERROR, 286, n);
        if (top == POP3C_ERR_LOST || conn->sock < 0) {
          log_msg(LOG_ERROR, 263);
          lost = true;
          break;
        }
        continue;
      }
      int r = process(ctx, t.fh, n, top == 1 ? 1 : 0);
      if (r == MBOX_STOP) break;
      if (r == MBOX_PROCESSED && !mdec_delete_on_server(conn, n)) {
        lost = true;
        break;
      }
      if (conn->sock < 0) {
        lost = true;
        break;
      }
    }
    temp_drop(&small_copy);
    temp_drop(&big_copy);
    all = n > count;
  } else if (count == 0) {
    log_msg(LOG_DETAIL, 291);
  } else {
    log_msg(LOG_ERROR, 292);
  }
  if (all)
    ++*pass_count;
  else if (count <= 0 && *pass_count != 0)
    ++*pass_count;

  if (conn->sock >= 0 && !lost) {
    // The server removes the deleted messages at QUIT: what was made of
    // them must be in the inbound before that. When it cannot be moved
    // the connection is dropped without QUIT and the server keeps them.
    if (packet_commit(ctx)) {
      pop3c_quit(conn);
    } else {
      ::close(conn->sock);
      conn->sock = -1;
      pop3c_quit(conn);
    }
  } else {
    pop3c_quit(conn);
  }
  log_msg(LOG_DETAIL | LOG_SCREEN, 293, a->pop3_host);
  ctx->link = nullptr;
  return all;
}

}  // namespace

void mbox_read_pop3(MailIntakeCtx* ctx) {
  Pop3Conn conn;
  int passes = 0;
  read_pop3_pass(ctx, &conn, &passes);
  if (passes == 1 && (ctx->account->pop_flags & MBOX_POP_FETCH_AGAIN)) read_pop3_pass(ctx, &conn, &passes);
}

// ---- directories of message files ----

void mbox_read_dir(MailIntakeCtx* ctx, const char* dir, const char* pattern, const char* label) {
  std::string d = translated_dir(dir);
  std::string pat = d + pattern;
  FindData fd;
  std::memset(&fd, 0, sizeof fd);
  if (os_find_first(pat.c_str(), 0, &fd) != 0) {
    // A search that found nothing still holds its directory.
    os_find_close(&fd);
    return;
  }
  int n = 0;
  do {
    if (fd.attr & ATTR_DIR) continue;
    std::string path = d + fd.name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (n == 0) log_write(LOG_DETAIL, "%s", label);
    FileHandle* fh = fio_open(path.c_str(), "rbCssb");
    if (fh == nullptr) continue;
    int r = process(ctx, fh, ++n, 1);
    fio_close(fh);
    if (r == MBOX_PROCESSED) fio_delete_name(path.c_str());
    if (r == MBOX_STOP) break;
  } while (os_find_next(&fd) == 0);
  os_find_close(&fd);
}

// ---- UUCP ----

bool mbox_uucp_recipient_ours(const char* entry, const char* user_at_domain, const char* bang_path) {
  if (entry == nullptr) return false;
  const char* p = entry;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p == '\0') return false;
    const char* e = p;
    while (*e != '\0' && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n') ++e;
    const char* s = p;
    const char* t = e;
    if (t - s >= 2 && *s == '<' && t[-1] == '>') {
      ++s;
      --t;
    }
    size_t n = size_t(t - s);
    for (const char* form : {user_at_domain, bang_path})
      if (form != nullptr && *form != '\0' && std::strlen(form) == n && ::strncasecmp(s, form, n) == 0) return true;
    p = e;
  }
}

void mbox_read_uucp(MailIntakeCtx* ctx) {
  MailAccount* a = ctx->account;
  UucpSpool spool;
  uucp_spool_from_account(*a, &spool);
  std::string d = translated_dir(spool.dir);
  std::snprintf(spool.dir, sizeof spool.dir, "%s", d.c_str());
  log_msg(LOG_DETAIL | LOG_SCREEN, 294, spool.dir);
  std::string own = std::string(a->mail_user) + "@" + a->mail_domain;
  std::string bang = std::string(a->uucp_system) + "!" + a->uucp_system + "." + a->mail_domain + "!" + a->mail_user;
  for (auto& c : own) c = char(std::tolower(uint8_t(c)));
  for (auto& c : bang) c = char(std::tolower(uint8_t(c)));
  bool gateway_all = (a->type & MA_TYPE_GATEWAY) && (g_cfg.queue_flags & MBOX_QUEUE_GATEWAY);

  char data_name[UUCP_NAME_BUF] = "";
  char exec_name[UUCP_NAME_BUF] = "";
  FindData fd;
  std::memset(&fd, 0, sizeof fd);
  int n = 0;
  bool stop = false;
  while (!stop && uucp_find_job(&spool, data_name, exec_name, &fd, true) == 1) {
    std::string xpath = d + exec_name;
    std::string dpath = d + data_name;
    FileHandle* x = fio_open(xpath.c_str(), "rbCssb");
    if (x == nullptr) continue;
    std::vector<std::string> lines;
    std::vector<int> entry_of;  // per line: -1 not a recipient line, else the entry index
    std::vector<std::string> entries;
    std::string line;
    while (get_line(x, &line)) {
      lines.push_back(line);
      if (line.compare(0, 8, "C rmail ") == 0) {
        std::string e = chomp(line.substr(8));
        entry_of.push_back(int(entries.size()));
        entries.push_back(e);
      } else {
        entry_of.push_back(-1);
      }
    }
    fio_close(x);
    if (entries.empty()) continue;
    std::vector<bool> done(entries.size(), false);
    size_t done_count = 0;
    for (size_t i = 0; i < entries.size() && !stop; ++i) {
      if (!gateway_all && !mbox_uucp_recipient_ours(entries[i].c_str(), own.c_str(), bang.c_str())) continue;
      FileHandle* df = fio_open(dpath.c_str(), "rbCssb");
      if (df == nullptr) break;
      ctx->link = const_cast<char*>(entries[i].c_str());
      log_msg(LOG_TRACE, 297, entries[i].c_str());
      int r = process(ctx, df, ++n, 1);
      ctx->link = nullptr;
      fio_close(df);
      if (r == MBOX_PROCESSED) {
        done[i] = true;
        ++done_count;
      }
      if (r == MBOX_STOP) stop = true;
    }
    if (done_count == 0) continue;
    if (done_count == entries.size()) {
      fio_delete_name(xpath.c_str());
      fio_delete_name(dpath.c_str());
      continue;
    }
    Rewrite w;
    if (!rewrite_open(&w, xpath)) continue;
    bool ok = true;
    for (size_t i = 0; i < lines.size() && ok; ++i)
      if (entry_of[i] < 0 || !done[size_t(entry_of[i])]) ok = put(w.fh, lines[i].data(), lines[i].size());
    if (ok)
      rewrite_commit(&w);
    else
      rewrite_abort(&w);
  }
  if (stop) os_find_close(&fd);
}

// ---- pickup spool ----

const char* mbox_wrk_recipient(const char* line) {
  if (line == nullptr) return "";
  size_t n = std::strlen(line);
  const char* p = line + (n < 3 ? n : 3);
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

bool mbox_wrk_recipient_ours(const char* recipient, const char* user, const char* domain) {
  if (recipient == nullptr || user == nullptr || *user == '\0') return false;
  if (std::strchr(recipient, '@') == nullptr) return ::strcasecmp(recipient, user) == 0;
  std::string own = std::string(user) + "@" + (domain != nullptr ? domain : "");
  return ::strcasecmp(recipient, own.c_str()) == 0;
}

void mbox_read_wrk(MailIntakeCtx* ctx) {
  MailAccount* a = ctx->account;
  std::string d = translated_dir(a->dir);
  log_msg(LOG_DETAIL | LOG_SCREEN, 298, d.c_str());
  bool gateway_all = (a->type & MA_TYPE_GATEWAY) && (g_cfg.queue_flags & MBOX_QUEUE_GATEWAY);
  FindData fd;
  std::memset(&fd, 0, sizeof fd);
  if (os_find_first((d + "*.wrk").c_str(), 0, &fd) != 0) {
    os_find_close(&fd);
    return;
  }
  int n = 0;
  bool stop = false;
  do {
    if (fd.attr & ATTR_DIR) continue;
    std::string wpath = d + fd.name;
    std::string tpath = wpath.substr(0, wpath.size() - 4) + ".txt";
    FileHandle* w = fio_open(wpath.c_str(), "rbCssb");
    if (w == nullptr) continue;
    std::string first;
    std::vector<std::string> rcpts;
    std::string line;
    bool have_first = false;
    while (get_line(w, &line)) {
      if (!have_first) {
        first = line;
        have_first = true;
        continue;
      }
      std::string r = mbox_wrk_recipient(chomp(line).c_str());
      while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ' || r.back() == '\t'))
        r.pop_back();
      if (!r.empty()) rcpts.push_back(r);
    }
    fio_close(w);
    if (!have_first) continue;
    std::vector<bool> done(rcpts.size(), false);
    size_t done_count = 0;
    for (size_t i = 0; i < rcpts.size() && !stop; ++i) {
      if (!gateway_all && !mbox_wrk_recipient_ours(rcpts[i].c_str(), a->mail_user, a->mail_domain)) continue;
      FileHandle* t = fio_open(tpath.c_str(), "rbCssb");
      if (t == nullptr) break;
      ctx->link = const_cast<char*>(rcpts[i].c_str());
      log_msg(LOG_TRACE, 300, rcpts[i].c_str());
      int r = process(ctx, t, ++n, 1);
      ctx->link = nullptr;
      fio_close(t);
      if (r == MBOX_PROCESSED) {
        done[i] = true;
        ++done_count;
      }
      if (r == MBOX_STOP) stop = true;
    }
    if (done_count == 0) continue;
    if (done_count == rcpts.size()) {
      // The envelope goes first: a text without one is never taken again.
      fio_delete_name(wpath.c_str());
      fio_delete_name(tpath.c_str());
      continue;
    }
    Rewrite rw;
    if (!rewrite_open(&rw, wpath)) continue;
    bool ok = put(rw.fh, first.data(), first.size());
    for (size_t i = 0; i < rcpts.size() && ok; ++i)
      if (!done[i]) ok = fio_printf(rw.fh, "To: %s\n", rcpts[i].c_str()) >= 0;
    if (ok)
      rewrite_commit(&rw);
    else
      rewrite_abort(&rw);
  } while (!stop && os_find_next(&fd) == 0);
  os_find_close(&fd);
}

// ---- Unix mailbox ----

namespace {

// The locks of Debian's MTAs and dovecot: "NAME.lock" made exclusively
// (taken over when older than five minutes) and an fcntl write lock on the
// mailbox itself.
struct MboxLock {
  std::string dotlock;
  bool have_dot = false;
};

bool mbox_lock(const std::string& path, int fd, MboxLock* lk) {
  lk->dotlock = path + ".lock";
  for (int tries = 0; tries < 60; ++tries) {
    int f = ::open(lk->dotlock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (f >= 0) {
      char pid[32];
      int len = std::snprintf(pid, sizeof pid, "%d\n", int(::getpid()));
      if (::write(f, pid, size_t(len)) != len) {
      }
      ::close(f);
      lk->have_dot = true;
      break;
    }
    if (errno != EEXIST) break;  // a directory we may not write: fcntl alone
    struct stat st;
    if (::stat(lk->dotlock.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime > 300) {
      ::unlink(lk->dotlock.c_str());
      continue;
    }
    os_sleep_ms(500, 1);
  }
  if (!lk->have_dot && errno == EEXIST) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (int tries = 0; tries < 60; ++tries) {
    if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) break;
    os_sleep_ms(500, 1);
  }
  if (lk->have_dot) ::unlink(lk->dotlock.c_str());
  lk->have_dot = false;
  return false;
}

void mbox_unlock(MboxLock* lk) {
  if (lk->have_dot) ::unlink(lk->dotlock.c_str());
  lk->have_dot = false;
}

}  // namespace

void mbox_read_unix_mbox(MailIntakeCtx* ctx) {
  char pbuf[kPath];
  std::snprintf(pbuf, sizeof pbuf, "%s", ctx->account->dir);
  cfg_translate_path(pbuf, sizeof pbuf);
  std::string path = pbuf;
  log_msg(LOG_DETAIL | LOG_SCREEN, 303, path.c_str());
  FileHandle* in = fio_open(path.c_str(), "+bCs");
  if (in == nullptr) return;
  MboxLock lk;
  if (!mbox_lock(path, in->fd, &lk)) {
    log_msg(LOG_ERROR, 765, path.c_str());
    fio_close(in);
    return;
  }
  Rewrite w;
  if (!rewrite_open(&w, path)) {
    log_msg(LOG_ERROR, 290, path.c_str());
    mbox_unlock(&lk);
    fio_close(in);
    return;
  }
  int n = 0;
  SplitResult res = split_from_lines(ctx, in, w.fh, &n);
  if (!res.failed && !carry_tail(in, w.fh)) res.failed = true;
  if (res.processed > 0 && !res.failed) {
    rewrite_commit(&w);
  } else {
    if (res.failed && res.processed > 0) log_msg(LOG_ERROR, 766, path.c_str());
    rewrite_abort(&w);
  }
  mbox_unlock(&lk);
  fio_close(in);
}

// ---- SOUP ----

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The binary form: each message behind its 4-byte big-endian length.
SplitResult split_binary(MailIntakeCtx* ctx, FileHandle* in, FileHandle* out, int* number) {
  SplitResult res;
  for (;;) {
    uint8_t lb[4];
    size_t got = fio_read(lb, 1, 4, in);
    if (got == 0) break;
    if (got < 4 || res.stopped) {
      if (!put(out, lb, got) || !copy_bytes(in, out, -1)) res.failed = true;
      break;
    }
    long len = long(be32(lb));
    TempFile t;
    if (!temp_open(&t, g_cfg.temp_dir)) {
      log_msg(LOG_ERROR, 290, t.path);
      res.failed = true;
      break;
    }
    long start = fio_tell(in);
    if (!copy_bytes(in, t.fh, len)) {
      temp_drop(&t);
      res.failed = true;
      break;
    }
    if (fio_tell(in) - start < len) {
      // A cut message is left for the writer to finish.
      temp_drop(&t);
      fio_seek(in, start - 4, SEEK_SET);
      if (!copy_bytes(in, out, -1)) res.failed = true;
      break;
    }
    int r = process(ctx, t.fh, ++*number, 1);
    if (r == MBOX_PROCESSED) {
      ++res.processed;
    } else {
      fio_seek(t.fh, 0, SEEK_SET);
      if (!put(out, lb, 4) || !copy_bytes(t.fh, out, -1)) res.failed = true;
      if (r == MBOX_STOP) res.stopped = true;
    }
    temp_drop(&t);
    if (res.failed) break;
  }
  return res;
}

}  // namespace

void mbox_read_soup(MailIntakeCtx* ctx) {
  std::string d = translated_dir(ctx->account->dir);
  log_msg(LOG_DETAIL | LOG_SCREEN, 305, d.c_str());
  std::string areas_path = d + "areas";
  FileHandle* areas = fio_open(areas_path.c_str(), "rbCssb");
  if (areas == nullptr) {
    log_msg(LOG_ERROR, 309, areas_path.c_str());
    return;
  }
  std::vector<std::string> keep_lines;
  bool areas_changed = false;
  bool stop = false;
  int n = 0;
  std::string whole;
  while (get_line(areas, &whole)) {
    std::string l = chomp(whole);
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
      size_t t = l.find('\t', s);
      f.push_back(l.substr(s, t == std::string::npos ? std::string::npos : t - s));
      if (t == std::string::npos) break;
      s = t + 1;
    }
    if (stop || f.size() < 3 || ::strcasecmp(f[1].c_str(), "email") != 0 || !mbox_plain_name(f[0].c_str())) {
      keep_lines.push_back(whole);
      continue;
    }
    const std::string& enc = f[2];
    char kind = enc.empty() ? '\0' : enc[0];
    if (kind != 'm' && kind != 'b' && kind != 'B') {
      log_msg(LOG_ERROR, 307, int(uint8_t(kind)));
      keep_lines.push_back(whole);
      continue;
    }
    if (enc.size() < 2 || enc[1] != 'n') {
      log_msg(LOG_ERROR, 308, enc.c_str());
      keep_lines.push_back(whole);
      continue;
    }
    std::string mpath = d + f[0] + ".msg";
    FileHandle* in = fio_open(mpath.c_str(), "rbCssb");
    if (in == nullptr) {
      keep_lines.push_back(whole);
      continue;
    }
    Rewrite w;
    if (!rewrite_open(&w, mpath)) {
      fio_close(in);
      keep_lines.push_back(whole);
      continue;
    }
    SplitResult res = kind == 'm' ? split_from_lines(ctx, in, w.fh, &n) : split_binary(ctx, in, w.fh, &n);
    if (!res.failed && !carry_tail(in, w.fh)) res.failed = true;
    fio_close(in);
    if (res.stopped) stop = true;
    if (res.failed || res.processed == 0) {
      rewrite_abort(&w);
      keep_lines.push_back(whole);
      continue;
    }
    long left = fio_tell(w.fh);
    if (left > 0) {
      if (!rewrite_commit(&w)) {
        keep_lines.push_back(whole);
        continue;
      }
      keep_lines.push_back(whole);
    } else {
      rewrite_abort(&w);
      fio_delete_name(mpath.c_str());
      areas_changed = true;
    }
  }
  // Lines appended meanwhile are carried over too.
  while (get_line(areas, &whole)) keep_lines.push_back(whole);
  fio_close(areas);
  if (!areas_changed) return;
  Rewrite aw;
  if (!rewrite_open(&aw, areas_path)) return;
  bool ok = true;
  for (const auto& k : keep_lines)
    if (ok) ok = put(aw.fh, k.data(), k.size());
  if (ok && keep_lines.empty()) {
    rewrite_abort(&aw);
    fio_delete_name(areas_path.c_str());
  } else if (ok) {
    rewrite_commit(&aw);
  } else {
    rewrite_abort(&aw);
  }
}

// ---- folder.bag and mr2i.ndx ----

bool mbox_folder_bag_name(const char* line, char* out, size_t out_size) {
  if (line == nullptr || out == nullptr || out_size == 0) return false;
  const char* last = std::strrchr(line, '\xDE');
  if (last == nullptr) return false;
  const char* prev = nullptr;
  for (const char* p = line; p < last; ++p)
    if (*p == '\xDE') prev = p;
  if (prev == nullptr) return false;
  size_t n = size_t(last - prev - 1);
  if (n + 1 > out_size) return false;
  std::memcpy(out, prev + 1, n);
  out[n] = '\0';
  return true;
}

bool mbox_mr2i_name(const char* line, char* out, size_t out_size) {
  if (line == nullptr || out == nullptr || out_size == 0) return false;
  const char* p = line;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto end = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
  while (blank(*p)) ++p;
  const char* w1 = p;
  while (!blank(*p) && !end(*p)) ++p;
  size_t l1 = size_t(p - w1);
  while (blank(*p)) ++p;
  const char* w2 = p;
  while (!blank(*p) && !end(*p)) ++p;
  size_t l2 = size_t(p - w2);
  if (l1 == 0 || l2 == 0 || l1 + l2 + 2 > out_size) return false;
  std::memcpy(out, w1, l1);
  out[l1] = '.';
  std::memcpy(out + l1 + 1, w2, l2);
  out[l1 + 1 + l2] = '\0';
  return true;
}

bool mbox_plain_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') return false;
  return true;
}

void mbox_read_folder_bag(MailIntakeCtx* ctx) {
  MailAccount* a = ctx->account;
  bool bag = cfg_account_type(*a) == MAT_FOLDER_BAG;
  std::string d = translated_dir(a->dir);
  std::string ipath = d + (bag ? "folder.bag" : "mr2i.ndx");
  FileHandle* idx = fio_open(ipath.c_str(), "rbCssb");
  if (idx == nullptr) {
    log_msg(LOG_ERROR, bag ? 314 : 315, ipath.c_str());
    return;
  }
  log_msg(LOG_DETAIL, bag ? 311 : 312, ipath.c_str());
  Rewrite w;
  if (!rewrite_open(&w, ipath)) {
    log_msg(LOG_ERROR, 313, bag ? "FOLDER.BAG" : "MR2I.NDX", a->mail_user, a->mail_domain);
    fio_close(idx);
    return;
  }
  std::vector<std::string> done_files;
  bool ok = true;
  bool stop = false;
  int n = 0;
  std::string raw;
  while (ok && get_line(idx, &raw)) {
    std::string l = chomp(raw);
    const char* line = l.c_str();
    char name[kLine];
    bool named = l.size() == std::strlen(line) &&
                 (bag ? mbox_folder_bag_name(line, name, sizeof name) : mbox_mr2i_name(line, name, sizeof name));
    int r = MBOX_KEEP;
    if (!stop && named && mbox_plain_name(name)) {
      std::string mpath = d + name;
      FileHandle* m = fio_open(mpath.c_str(), "rbCssw");
      if (m != nullptr) {
        r = process(ctx, m, ++n, 1);
        fio_close(m);
        if (r == MBOX_PROCESSED) done_files.push_back(mpath);
        if (r == MBOX_STOP) stop = true;
      }
    }
    if (r != MBOX_PROCESSED) ok = put(w.fh, l.data(), l.size()) && put(w.fh, "\r\n", 2);
  }
  // Lines appended meanwhile stay as they came.
  if (ok) ok = carry_tail(idx, w.fh);
  fio_close(idx);
  if (done_files.empty()) {
    rewrite_abort(&w);
    return;
  }
  if (!ok || !rewrite_commit(&w)) {
    if (ok) {
    } else {
      rewrite_abort(&w);
    }
    log_msg(LOG_ERROR, 313, bag ? "FOLDER.BAG" : "MR2I.NDX", a->mail_user, a->mail_domain);
    return;
  }
  // Only now, with the index no longer naming them, the files go.
  for (const auto& f : done_files) fio_delete_name(f.c_str());
}

// ---- in.toc / in.mbx ----

namespace {

constexpr size_t kTocHeader = 104;
constexpr size_t kTocEntry = 220;
constexpr size_t kTocCountOff = 102;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void mbox_read_toc_mbx(MailIntakeCtx* ctx) {
  MailAccount* a = ctx->account;
  std::string d = translated_dir(a->dir);
  std::string tpath = d + "in.toc";
  std::string mpath = d + "in.mbx";
  FileHandle* toc = fio_open(tpath.c_str(), "rbCssb");
  if (toc == nullptr) {
    log_msg(LOG_ERROR, 319, tpath.c_str());
    return;
  }
  log_msg(LOG_DETAIL, 317, tpath.c_str());
  uint8_t header[kTocHeader];
  if (fio_read(header, 1, kTocHeader, toc) != kTocHeader) {
    fio_close(toc);
    return;
  }
  Rewrite wt;
  Rewrite wm;
  if (!rewrite_open(&wt, tpath)) {
    log_msg(LOG_ERROR, 318, tpath.c_str());
    fio_close(toc);
    return;
  }
  FileHandle* mbx = fio_open(mpath.c_str(), "rbCssb");
  if (mbx == nullptr || !rewrite_open(&wm, mpath)) {
    log_msg(LOG_ERROR, 313, "IN.MBX", a->mail_user, a->mail_domain);
    if (mbx != nullptr) fio_close(mbx);
    rewrite_abort(&wt);
    fio_close(toc);
    return;
  }
  bool ok = put(wt.fh, header, kTocHeader);
  uint16_t count = uint16_t(header[kTocCountOff] | header[kTocCountOff + 1] << 8);
  int processed = 0;
  bool stop = false;
  int n = 0;
  uint32_t new_off = 0;
  uint8_t e[kTocEntry];
  while (ok && fio_read(e, 1, kTocEntry, toc) == kTocEntry) {
    uint32_t off = le32(e);
    uint32_t len = le32(e + 4);
    TempFile t;
    if (!temp_open(&t, g_cfg.temp_dir)) {
      log_msg(LOG_ERROR, 290, t.path);
      ok = false;
      break;
    }
    fio_seek(mbx, long(off), SEEK_SET);
    ok = copy_bytes(mbx, t.fh, long(len));
    long have = fio_tell(t.fh);
    int r = MBOX_KEEP;
    if (ok && !stop && have == long(len)) r = process(ctx, t.fh, ++n, 1);
    if (r == MBOX_PROCESSED) {
      ++processed;
      if (count > 0) --count;
    } else {
      // A kept message moves to its new place; an entry pointing past the
      // mailbox keeps what there is of it.
      fio_seek(t.fh, 0, SEEK_SET);
      ok = ok && copy_bytes(t.fh, wm.fh, -1);
      put_le32(e, new_off);
      put_le32(e + 4, uint32_t(have));
      new_off += uint32_t(have);
      ok = ok && put(wt.fh, e, kTocEntry);
      if (r == MBOX_STOP) stop = true;
    }
    temp_drop(&t);
  }
  fio_close(toc);
  fio_close(mbx);
  if (processed == 0 || !ok) {
    rewrite_abort(&wt);
    rewrite_abort(&wm);
    return;
  }
  header[kTocCountOff] = uint8_t(count);
  header[kTocCountOff + 1] = uint8_t(count >> 8);
  ok = fio_seek(wt.fh, 0, SEEK_SET) == 0 && put(wt.fh, header, kTocHeader);
  // The mailbox first: the old index never names places the new mailbox
  // does not have.
  if (!ok || !rewrite_commit(&wm)) {
    rewrite_abort(&wt);
    rewrite_abort(&wm);
    return;
  }
  rewrite_commit(&wt);
}

// ---- mail.dlu ----

void mbox_read_dlu(MailIntakeCtx* ctx) {
  MailAccount* a = ctx->account;
  std::string d = translated_dir(a->dir);
  std::string path = d + "mail.dlu";
  FileHandle* in = fio_open(path.c_str(), "rbCssb");
  if (in == nullptr) {
    log_msg(LOG_ERROR, 322, path.c_str());
    return;
  }
  log_msg(LOG_DETAIL, 317, path.c_str());
  Rewrite w;
  if (!rewrite_open(&w, path)) {
    log_msg(LOG_ERROR, 321, path.c_str());
    fio_close(in);
    return;
  }
  std::vector<char> line(kLine);
  bool ok = true;
  bool stop = false;
  int processed = 0;
  int n = 0;
  for (;;) {
    long start = fio_tell(in);
    TempFile t;
    bool any = false;
    bool ended = false;
    bool at_start = true;
    size_t len = 0;
    while (get_line(in, line.data(), &len)) {
      if (!any && !stop && !temp_open(&t, g_cfg.temp_dir)) {
        log_msg(LOG_ERROR, 290, t.path);
        ok = false;
        break;
      }
      any = true;
      bool starts = at_start;
      at_start = line[len - 1] == '\n';
      if (stop) continue;
      if (starts && line[0] == '.') {
        size_t body = len;
        while (body > 1 && (line[body - 1] == '\n' || line[body - 1] == '\r')) --body;
        if (body == 1) {
          ended = true;
          break;
        }
        ok = put(t.fh, line.data() + 1, len - 1);
      } else {
        ok = put(t.fh, line.data(), len);
      }
      if (!ok) break;
    }
    if (!ok || !any) {
      temp_drop(&t);
      break;
    }
    long end = fio_tell(in);
    int r = MBOX_KEEP;
    if (!stop && ended) r = process(ctx, t.fh, ++n, 1);
    temp_drop(&t);
    if (r == MBOX_PROCESSED) {
      ++processed;
    } else {
      // Kept as the bytes stood in the file.
      fio_seek(in, start, SEEK_SET);
      ok = copy_bytes(in, w.fh, end - start);
      fio_seek(in, end, SEEK_SET);
      if (r == MBOX_STOP) stop = true;
    }
    if (!ok || stop) {
      if (ok && stop) ok = copy_bytes(in, w.fh, -1);
      break;
    }
    if (!ended) break;
  }
  if (ok) ok = carry_tail(in, w.fh);
  fio_close(in);
  if (processed > 0 && ok)
    rewrite_commit(&w);
  else
    rewrite_abort(&w);
}

// ---- the own mail-server boxes ----

void mbox_read_server_box(MailIntakeCtx* ctx) {
  // Without the mail services linked in there is no own server to read.
  if (g_mbox_fetch_hooks.servers_stopped == nullptr || g_mbox_fetch_hooks.read_server_box == nullptr ||
      g_mbox_fetch_hooks.servers_stopped()) {
    log_msg(LOG_ERROR, 326);
    return;
  }
  if (g_mbox_fetch_hooks.read_server_box(ctx, ctx->account->dir) < 0) log_msg(LOG_ERROR, 324, ctx->account->dir);
}

// ---- netmail ----

namespace {

bool netmail_qualifies(const MessageRecord& m, const MailAccount& a) {
  if (m.attributes & (MSG_ATTR_SNT | MSG_ATTR_TRANSIT)) return false;
  if (addr_cmp_nodomain(m.orig, a.fido_gateway) != 0) return false;
  if (::strcasecmp(m.header.to, a.mail_user) != 0) return false;
  return addr_is_own_aka(m.dest) != 0;
}

// Copies a netmail (header and text) into a file for the dispatcher,
// dropping a "---\r" tear line that is followed by an Origin or a kludge
// line. Only the start of each line is looked at (the tear line itself,
// or the first bytes of the line behind it); the rest streams through, so
// a line without end costs no memory.
bool netmail_copy(const char* path, FileHandle* out) {
  FileHandle* in = fio_open(path, "rbCssb");
  if (in == nullptr) return false;
  bool ok = copy_bytes(in, out, long(MSG_HEADER_SIZE));
  constexpr size_t kHead = 6;  // enough for "Origin"
  std::string head;            // the start of the current line, not yet written
  bool held = false;           // a tear line waits for the start of the next line
  bool streaming = false;      // the start of the current line is out, the rest follows
  auto decide = [&]() {
    if (held) {
      bool drop = head.compare(0, 3, " * ") == 0 || head.compare(0, 6, "Origin") == 0 ||
                  (!head.empty() && head[0] == '\x01');
      if (!drop) ok = ok && put(out, "---\r", 4);
      held = false;
    }
    if (head == "---\r")
      held = true;
    else
      ok = ok && put(out, head.data(), head.size());
    head.clear();
  };
  int c;
  while ((c = fio_getc(in)) != EOF) {
    if (streaming) {
      ok = ok && fio_putc(c, out) != EOF;
      if (c == '\r') streaming = false;
      continue;
    }
    head += char(c);
    if (c == '\r' || head.size() >= kHead) {
      decide();
      streaming = c != '\r';
    }
  }
  if (!head.empty()) decide();
  if (held) ok = ok && put(out, "---\r", 4);
  fio_close(in);
  return ok;
}

// A message the netmail reader hands over: a netmail of the folder, or the
// joined text of a split set built outside it (debug flag bit 0), which
// goes once handed over.
struct NetmailItem {
  std::string path;
  bool transient;
};

// Joins one complete set (parts in part order) and queues the result for
// step 3. A failure logs message 587 and leaves every part where it is.
void join_set(const std::vector<std::string>& parts, const MboxSplit& set, std::vector<NetmailItem>* todo) {
  if (keep_all()) {
    // Nothing of the folder may change: the joined text is handed over
    // from a temporary file and the parts stay.
    TempFile t;
    if (!temp_open(&t, g_cfg.temp_dir)) {
      log_msg(LOG_ERROR, 290, t.path);
      return;
    }
    bool ok = mbox_netmail_join(parts, set, t.fh);
    ok = fio_close(t.fh) == 0 && ok;
    t.fh = nullptr;
    if (!ok) {
      temp_drop(&t);
      log_msg(LOG_ERROR, 587);
      return;
    }
    todo->push_back({t.path, true});
    return;
  }
  MsgNetmailDraft d;
  if (msg_netmail_begin(&d) != 1) {
    log_msg(LOG_ERROR, 587);
    return;
  }
  if (!mbox_netmail_join(parts, set, d.file)) {
    msg_netmail_abort(&d);
    log_msg(LOG_ERROR, 587);
    return;
  }
  // Synced under its final name before a single part goes, and that name
  // on the disk before theirs leave it.
  if (msg_netmail_commit(&d) != 1) {
    log_msg(LOG_ERROR, 587);
    return;
  }
  int fd = ::open(dir_of(d.final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  for (const std::string& p : parts) fio_delete_name(p.c_str());
  todo->push_back({d.final_path, false});
}

}  // namespace

void mbox_read_netmail(MailIntakeCtx* ctx) {
  MailAccount* a = ctx->account;
  log_msg(LOG_DETAIL | LOG_SCREEN, 586);
  std::string d = translated_dir(g_cfg.netmail_dir);
  struct Found {
    std::string path;
    uint32_t number;
    MboxSplit split;
    bool is_split;
  };
  std::vector<Found> found;
  MessageRecord m;
  std::memset(&m, 0, sizeof m);
  MsgSearch* search = nullptr;
  while (msg_netmail_next(&m, &search) == 1) {
    if (netmail_qualifies(m, *a)) {
      Found f;
      f.path = msg_file_path(m, d.c_str());
      f.number = m.number;
      f.is_split = mbox_split_of(f.path.c_str(), &f.split);
      found.push_back(std::move(f));
    }
    msg_record_free(&m);
  }
  msg_netmail_search_free(&search);

  // Split parts gather into sets by identifier and total, in the order
  // their first part was found; a set is joined only when every part from
  // 1 to the total is there, the others wait for the rest. Sets hold only
  // the parts found, whatever total a SPLIT line claims.
  std::vector<NetmailItem> todo;
  std::vector<std::vector<size_t>> sets;
  std::unordered_map<std::string, size_t> set_of;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i].is_split) {
      todo.push_back({found[i].path, false});
      continue;
    }
    std::string key = std::to_string(found[i].split.total) + ' ' + found[i].split.id;
    auto it = set_of.emplace(std::move(key), sets.size()).first;
    if (it->second == sets.size()) sets.emplace_back();
    sets[it->second].push_back(i);
  }
  for (std::vector<size_t>& set : sets) {
    // Of two messages claiming the same part, the older (lower number) is
    // taken and the other waits.
    std::sort(set.begin(), set.end(), [&](size_t x, size_t y) {
      const Found& fx = found[x];
      const Found& fy = found[y];
      return fx.split.part != fy.split.part ? fx.split.part < fy.split.part : fx.number < fy.number;
    });
    const MboxSplit& first = found[set.front()].split;
    std::vector<std::string> parts;
    for (size_t i : set)
      if (found[i].split.part == int(parts.size()) + 1) parts.push_back(found[i].path);
    if (parts.size() != size_t(first.total)) continue;
    join_set(parts, first, &todo);
  }

  char gw[64];
  log_msg(LOG_DETAIL | LOG_SCREEN, 301, addr_format(gw, a->fido_gateway));
  int n = 0;
  for (const NetmailItem& f : todo) {
    TempFile t;
    if (!temp_open(&t, g_cfg.temp_dir)) {
      log_msg(LOG_ERROR, 290, t.path);
      break;
    }
    if (!netmail_copy(f.path.c_str(), t.fh)) {
      temp_drop(&t);
      continue;
    }
    int r = process(ctx, t.fh, ++n, 1);
    temp_drop(&t);
    if (r == MBOX_PROCESSED && !f.transient) fio_delete_name(f.path.c_str());
    if (r == MBOX_STOP) break;
  }
  for (const NetmailItem& f : todo)
    if (f.transient) fio_delete_name(f.path.c_str());
}

// ---- the history of the intake ----

HistoryRecord* mbox_history_for(MailIntakeCtx* ctx, const NodeRecord* node, const char* name) {
  if (ctx == nullptr) return nullptr;
  MboxHistory** tail = &ctx->history_list;
  for (MboxHistory* h = ctx->history_list; h != nullptr; h = h->next) {
    if (node != nullptr && h->node == node) return &h->rec;
    tail = &h->next;
  }
  auto* h = static_cast<MboxHistory*>(std::calloc(1, sizeof(MboxHistory)));
  if (h == nullptr) return nullptr;
  stats_history_make(&h->rec, g_cfg.task_number, node);
  if (node == nullptr && name != nullptr) {
    size_t len = strnlen(name, HISTORY_NAME_MAX);
    std::memcpy(h->rec.name, name, len);
    h->rec.name_len = uint8_t(len);
  }
  h->start = time_t(h->rec.start_time);
  h->node = node;
  *tail = h;
  return &h->rec;
}

void mbox_history_write(MailIntakeCtx* ctx) {
  if (ctx == nullptr) return;
  for (MboxHistory* h = ctx->history_list; h != nullptr;) {
    MboxHistory* next = h->next;
    stats_history_append(g_cfg.history_in_file, &h->rec);
    std::free(h);
    h = next;
  }
  ctx->history_list = nullptr;
  ctx->history = nullptr;
}

// ---- the task ----

namespace {

// The temporary packet's name: one task per thread.
thread_local char t_packet_path[kPath];

bool packet_open(MailIntakeCtx* ctx) {
  if (!g_cfg.netmail_as_packets) return true;
  TempFile t;
  if (!temp_open(&t, g_cfg.work_dir)) return false;
  std::snprintf(t_packet_path, sizeof t_packet_path, "%s", t.path);
  int format = g_cfg.mail_pkt_type & 0x03;
  FtnAddr orig = g_cfg.mail_pkt_dest.zone != 0 ? g_cfg.mail_pkt_dest : g_cfg.akas[0];
  if (pkt_write_header(format, orig, g_cfg.akas[0], "", t.fh) != 0) {
    temp_drop(&t);
    return false;
  }
  ctx->packet = t.fh;
  ctx->flags &= uint8_t(~MBOX_CTX_PACKET_USED);
  return true;
}

// Closes the packet; when a message went into it, moves it into the
// inbound under a free name. False when it could not be made safe (it is
// left in the work directory then, nothing is lost).
bool packet_close(MailIntakeCtx* ctx, bool* moved) {
  *moved = false;
  if (ctx->packet == nullptr) return true;
  std::string path = t_packet_path;
  int format = g_cfg.mail_pkt_type & 0x03;
  bool ok = true;
  if (format != PKT_FORMAT_P2K) ok = put(ctx->packet, "\0\0", 2);
  ok = fio_sync(ctx->packet) == 0 && ok;
  ok = fio_close(ctx->packet) == 0 && ok;
  ctx->packet = nullptr;
  if (!(ctx->flags & MBOX_CTX_PACKET_USED)) {
    fio_delete_name(path.c_str());
    return true;
  }
  ctx->flags &= uint8_t(~MBOX_CTX_PACKET_USED);
  if (!ok) {
    log_msg(LOG_ERROR, 767, path.c_str(), std::strerror(errno));
    return false;
  }
  bool secure = g_cfg.mailer_kind == 13 || (g_cfg.cycle_flags & 0x01);
  std::string dir = translated_dir(secure ? g_cfg.secure_inbound_dir : g_cfg.inbound_dir);
  unsigned long v = (unsigned long)(std::time(nullptr)) + (unsigned long)(std::clock());
  for (int tries = 0; tries < 10000; ++tries, ++v) {
    char dst[kPath];
    std::snprintf(dst, sizeof dst, "%s%lx.%s", dir.c_str(), v, format == PKT_FORMAT_P2K ? "p2k" : "pkt");
    if (fio_exists_name(dst)) continue;
    if (::link(path.c_str(), dst) == 0) {
      fio_delete_name(path.c_str());
      *moved = true;
      return true;
    }
    if (errno == EEXIST) continue;
    // Another file system: copy under the free name, then let go.
    if (fio_copy_over(path.c_str(), dst) == 1) {
      fio_delete_name(path.c_str());
      *moved = true;
      return true;
    }
    break;
  }
  log_msg(LOG_ERROR, 768, path.c_str(), dir.c_str());
  return false;
}

bool packet_commit(MailIntakeCtx* ctx) {
  if (ctx->packet == nullptr || !(ctx->flags & MBOX_CTX_PACKET_USED)) return true;
  bool moved = false;
  bool ok = packet_close(ctx, &moved);
  if (moved) g_mail_arrived = 1;
  packet_open(ctx);
  return ok;
}

using Reader = void (*)(MailIntakeCtx*);
void read_pop_dir(MailIntakeCtx* ctx) {
  mbox_read_dir(ctx, ctx->account->dir, "*.pop", msg(323, ctx->account->dir).c_str());
}

const Reader kReaders[13] = {
    mbox_read_pop3,       mbox_read_uucp,       mbox_read_netmail, mbox_read_netmail, mbox_read_wrk,
    mbox_read_soup,       mbox_read_folder_bag, read_pop_dir,      mbox_read_folder_bag, mbox_read_toc_mbx,
    mbox_read_dlu,        mbox_read_server_box, mbox_read_unix_mbox,
};

}  // namespace

void mbox_fetch_account(unsigned index, void* window) {
  if (index >= g_cfg.account_count || g_cfg.accounts == nullptr) return;
  MailIntakeCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.window = window;
  ctx.account = &g_cfg.accounts[index];
  if (!packet_open(&ctx)) log_msg(LOG_ERROR, 769, static_cast<const char*>(g_cfg.work_dir));

  unsigned type = cfg_account_type(*ctx.account);
  if (type < 13) kReaders[type](&ctx);

  ctx.flags |= MBOX_CTX_IN_PASS;
  mbox_read_dir(&ctx, g_cfg.queue_dir, "*.in", msg(329).c_str());

  mbox_history_write(&ctx);

  bool moved = false;
  packet_close(&ctx, &moved);
  if (moved) g_mail_arrived = 1;
}
