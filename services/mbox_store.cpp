#include "services/mbox_store.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/os_time.h"
#include "core/util.h"
#include "mailxport/uucp.h"
#include "services/mbounce.h"
#include "services/mcfg.h"
#include "services/mident.h"
#include "core/sys_run.h"
#include "services/mlists.h"
#include "services/mlog.h"
#include "services/mspool.h"
#include "services/muser.h"
#include "services/smtpd.h"

namespace {

// Section 1.
constexpr uint32_t T_NO_SPOOL_MSG = 2;
constexpr uint32_t T_NO_STORE = 4;
constexpr uint32_t T_NO_WRK = 5;
constexpr uint32_t T_NO_INDEX = 6;
constexpr uint32_t T_NO_BOUNCE = 37;
// Main table.
constexpr uint32_t M_QUOTA = 1060;         // %s: over the mailbox quota, returned
constexpr uint32_t M_BAD_NAME = 1061;      // %s: not usable as a mailbox name
constexpr uint32_t M_NO_PROGRAM = 1062;    // %s: program not run
constexpr uint32_t M_PROGRAM_FAILED = 1063;  // %s: program ended with %i
constexpr uint32_t M_PURGE_FAILED = 1064;  // %s: cannot remove %s

constexpr size_t kPieceSize = 65536;
constexpr size_t kQuoteLook = 1024;
constexpr int kLockTries = 100;  // 10 s for an mbox lock
constexpr uint32_t kLockWaitMs = 100;

// Serialises the choice of numbers and names of new stored messages.
std::mutex g_mta_store_lock;

std::string with_slash(const char* d) {
  std::string s = d != nullptr ? d : "";
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

const MailCommonConfig* common() { return g_mail_common; }

std::string user_root() { return common() != nullptr ? with_slash(common()->user_root) : std::string(); }
std::string txt_dir() { return common() != nullptr ? with_slash(common()->txt_dir) : std::string(); }
std::string mbox_dir() { return common() != nullptr ? with_slash(common()->mbox_dir) : std::string(); }
std::string uucp_dir() { return common() != nullptr ? with_slash(common()->uucp_dir) : std::string(); }

// A user name that goes into a path: a plain name in its directory.
bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

std::string hexname(uint32_t n, const char* ext) {
  char b[32];
  std::snprintf(b, sizeof b, "%x%s", n, ext);
  return b;
}
std::string decname(uint32_t n, const char* ext) {
  char b[32];
  std::snprintf(b, sizeof b, "%lu%s", (unsigned long)n, ext);
  return b;
}

bool write_all(int fd, const char* d, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, d, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    d += w;
    n -= size_t(w);
  }
  return true;
}

bool sync_dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return mspool_sync_dir(slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1));
}

UucpSpool store_spool() {
  UucpSpool sp{};
  const MailCommonConfig* c = common();
  if (c == nullptr) return sp;
  std::snprintf(sp.dir, sizeof sp.dir, "%s", uucp_dir().c_str());
  std::snprintf(sp.system, sizeof sp.system, "%s", c->uucp_system);
  sp.grade = 'M';
  sp.layout = c->uucp_style;
  return sp;
}

// The data and execute file names of the UUCP job seq, as stored.
bool uucp_names(uint16_t seq, std::string* data, std::string* exec, std::string* job) {
  UucpSpool sp = store_spool();
  char *c = nullptr, *d = nullptr, *x = nullptr;
  const char* id = nullptr;
  if (!uucp_job_names_at(&sp, seq, &c, &d, &x, &id)) return false;
  *data = d;
  *exec = x;
  *job = id;
  std::free(c);
  std::free(d);
  std::free(x);
  if ((sp.layout & UUCP_LAYOUT_MASK) != UUCP_LAYOUT_UNIX) {
    if (data->size() > 2) data->resize(data->size() - 2);
    if (exec->size() > 2) exec->resize(exec->size() - 2);
  }
  return true;
}

// A buffered writer on a descriptor.
struct FdOut {
  int fd = -1;
  std::string buf;
  bool failed = false;
  bool put(const char* d, size_t n) {
    if (failed) return false;
    buf.append(d, n);
    if (buf.size() >= kPieceSize) return flush();
    return true;
  }
  bool put(const std::string& s) { return put(s.data(), s.size()); }
  bool flush() {
    if (!failed && !buf.empty() && !write_all(fd, buf.data(), buf.size())) failed = true;
    buf.clear();
    return !failed;
  }
};

// ---- the kinds ----

// A new stored message: where it goes and what its entry holds.
struct NewMessage {
  std::string path;  // the message file
  int32_t ref = 0;
  int32_t id = 0;
  std::string job;   // kind 1: the job text
  std::string exec;  // kind 1: the execute file; kind 2: the .wrk file
};

struct KindOps {
  // Chooses the number and name (under g_mta_store_lock).
  bool (*choose)(const MailUserRecord& rec, NewMessage* m);
  // The message file of an entry.
  std::string (*path)(const MailUserRecord& rec, const MailBoxEntry& e);
  // The files that go with an entry's message (removed by the purge).
  std::vector<std::string> (*files)(const MailUserRecord& rec, const MailBoxEntry& e);
};

bool ensure_user_dir(const MailUserRecord& rec) {
  std::string dir = user_root() + rec.name;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) return false;
  ::chmod(dir.c_str(), 0770);
  if (mident_privileged()) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? size_t(hint) : 4096);
    struct passwd pw;
    struct passwd* res = nullptr;
    if (getpwnam_r(rec.name.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr)
      if (::chown(dir.c_str(), pw.pw_uid, pw.pw_gid) != 0) return false;
  }
  return true;
}

bool choose_dir(const MailUserRecord& rec, NewMessage* m) {
  if (!ensure_user_dir(rec)) return false;
  std::string dir = user_root() + rec.name + "/";
  for (int tries = 0; tries < 1000; ++tries) {
    uint32_t n = mcfg_counter_next(MCFG_COUNTER_DIR);
    if (n == 0) return false;
    std::string p = dir + hexname(n, ".msg");
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) continue;
    m->path = p;
    m->ref = m->id = int32_t(n);
    return true;
  }
  return false;
}
std::string path_dir(const MailUserRecord& rec, const MailBoxEntry& e) {
  return user_root() + rec.name + "/" + hexname(uint32_t(e.ref), ".msg");
}
std::vector<std::string> files_dir(const MailUserRecord& rec, const MailBoxEntry& e) { return {path_dir(rec, e)}; }

bool choose_uucp(const MailUserRecord& rec, NewMessage* m) {
  (void)rec;
  uint32_t n = mcfg_counter_next(MCFG_COUNTER_UUCP);
  if (n == 0) return false;
  UucpSpool sp = store_spool();
  uint16_t seq = uint16_t(n);
  char *c = nullptr, *d = nullptr, *x = nullptr;
  const char* id = nullptr;
  if (!uucp_job_names(&sp, &c, &d, &x, &seq, &id)) return false;
  std::free(c);
  std::free(d);
  std::free(x);
  std::string data, exec;
  if (!uucp_names(seq, &data, &exec, &m->job)) return false;
  m->path = uucp_dir() + data;
  m->exec = uucp_dir() + exec;
  m->ref = m->id = int32_t(seq);
  return true;
}
std::string path_uucp(const MailUserRecord& rec, const MailBoxEntry& e) {
  (void)rec;
  std::string data, exec, job;
  if (!uucp_names(uint16_t(e.ref), &data, &exec, &job)) return std::string();
  return uucp_dir() + data;
}
std::vector<std::string> files_uucp(const MailUserRecord& rec, const MailBoxEntry& e) {
  (void)rec;
  std::string data, exec, job;
  if (!uucp_names(uint16_t(e.ref), &data, &exec, &job)) return {};
  return {uucp_dir() + data, uucp_dir() + exec};
}

bool choose_txt(const MailUserRecord& rec, NewMessage* m) {
  (void)rec;
  std::string dir = txt_dir();
  for (int tries = 0; tries < 1000; ++tries) {
    uint32_t n = mcfg_counter_next(MCFG_COUNTER_TXT);
    if (n == 0) return false;
    struct stat st{};
    if (::lstat((dir + decname(n, ".txt")).c_str(), &st) == 0 || ::lstat((dir + decname(n, ".wrk")).c_str(), &st) == 0)
      continue;
    m->path = dir + decname(n, ".txt");
    m->exec = dir + decname(n, ".wrk");
    m->ref = m->id = int32_t(n);
    return true;
  }
  return false;
}
std::string path_txt(const MailUserRecord& rec, const MailBoxEntry& e) {
  (void)rec;
  return txt_dir() + decname(uint32_t(e.ref), ".txt");
}
std::vector<std::string> files_txt(const MailUserRecord& rec, const MailBoxEntry& e) {
  (void)rec;
  return {path_txt(rec, e), txt_dir() + decname(uint32_t(e.ref), ".wrk")};
}

bool choose_mbox(const MailUserRecord& rec, NewMessage* m) {
  m->path = mbox_dir() + rec.name;
  m->id = int32_t(util_unique_next());
  return true;
}
std::string path_mbox(const MailUserRecord& rec, const MailBoxEntry& e) {
  (void)e;
  return mbox_dir() + rec.name;
}
std::vector<std::string> files_mbox(const MailUserRecord& rec, const MailBoxEntry& e) {
  (void)rec;
  (void)e;
  return {};
}

const KindOps kKinds[MSK_COUNT] = {
    {choose_dir, path_dir, files_dir},
    {choose_uucp, path_uucp, files_uucp},
    {choose_txt, path_txt, files_txt},
    {choose_mbox, path_mbox, files_mbox},
};

const KindOps* kind_ops(uint8_t kind) { return kind < MSK_COUNT ? &kKinds[kind] : nullptr; }

uint8_t server_store_kind() {
  const SmtpdConfig* cfg = g_smtpd_cfg;
  if (cfg == nullptr) return MSK_DIR;
  return uint8_t((cfg->rec.flags & SMTPD_STORE_KIND_MASK) >> SMTPD_STORE_KIND_SHIFT);
}

// ---- mbox locking ----

// Whether an open file is a plain file with one name, owned by the
// calling thread's account.
bool own_plain_file(int fd) {
  struct stat st{};
  uid_t r = 0, e = 0, sv = 0;
  getresuid(&r, &e, &sv);
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == e;
}

bool lock_fd(int fd, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (int i = 0; i < kLockTries; ++i) {
    if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
    os_sleep_ms(kLockWaitMs, 0);
  }
  return false;
}

// Whether the stored message at off of an mbox is the entry's: a "From "
// line there and, in the header behind it, the entry's X-UIDL line. Read
// in small blocks: a header is short, and every entry is checked so.
bool mbox_message_is(int fd, int64_t off, const MailBoxEntry& e) {
  // A message begins a line: an offset inside a line (a stale one, after a
  // crash) must not take a sender's text there for a message.
  char before = '\n';
  if (off < 0 || (off > 0 && ::pread(fd, &before, 1, off_t(off - 1)) != 1) || before != '\n') return false;
  char want[48];
  std::snprintf(want, sizeof want, "X-UIDL: %ld.%ld", long(e.time), long(e.id));
  char buf[4096];
  std::string line;
  bool first = true;
  // Line by line through the header, whatever its size, to its empty line;
  // a file that ends inside it holds no message of ours there.
  for (int64_t at = off;;) {
    ssize_t got = ::pread(fd, buf, sizeof buf, off_t(at));
    if (got <= 0) return false;
    at += got;
    for (size_t pos = 0; pos < size_t(got);) {
      const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', size_t(got) - pos));
      size_t n = (nl != nullptr ? size_t(nl - buf) : size_t(got)) - pos;
      if (line.size() + n >= kPieceSize) return false;  // a header line this long is no header of ours
      line.append(buf + pos, n);
      pos += n + 1;
      if (nl == nullptr) break;
      if (first ? line.compare(0, 5, "From ") != 0 : line.empty()) return false;
      if (!first && line == want) return true;
      first = false;
      line.clear();
    }
  }
}

// Finds the messages of entries in an mbox by their X-UIDL lines, all in
// one pass (after a crash between the mbox's and the index's rename every
// later offset is stale, and a search per entry would read the mbox once
// for each): (*at)[i] becomes the offset of the first "From " line whose
// header holds want[i]'s line, or -1. Memory stays with the entries.
void mbox_find_messages(int fd, const std::vector<const MailBoxEntry*>& want, std::vector<int64_t>* at) {
  at->assign(want.size(), -1);
  std::unordered_map<std::string, std::vector<size_t>> wanted;
  for (size_t i = 0; i < want.size(); ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "X-UIDL: %ld.%ld", long(want[i]->time), long(want[i]->id));
    wanted[line].push_back(i);
  }
  size_t missing = wanted.size();
  std::vector<char> buf(kPieceSize);
  std::string line;  // the current line, while it can still be a header line of ours
  bool too_long = false;
  int64_t base = 0, line_start = 0;
  int64_t message = -1;  // the "From " line whose header the scan is in
  auto end_line = [&]() {
    bool from = !too_long && line.compare(0, 5, "From ") == 0;
    if (too_long) {
      message = -1;  // a header line this long is no header of ours
    } else if (message < 0) {
      if (from) message = line_start;
    } else if (line.empty()) {
      message = -1;
    } else if (!from) {
      // A "From " line inside a header leaves the search with the message
      // before: its header holds the same lines.
      auto it = wanted.find(line);
      if (it != wanted.end()) {
        for (size_t i : it->second) (*at)[i] = message;
        wanted.erase(it);
        --missing;
      }
    }
    line.clear();
    too_long = false;
  };
  while (missing > 0) {
    ssize_t got = ::pread(fd, buf.data(), buf.size(), off_t(base));
    if (got <= 0) break;
    for (size_t pos = 0; pos < size_t(got) && missing > 0;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', size_t(got) - pos));
      size_t n = (nl != nullptr ? size_t(nl - buf.data()) : size_t(got)) - pos;
      if (line.size() + n >= kPieceSize) {
        too_long = true;
        line.clear();
      } else if (!too_long) {
        line.append(buf.data() + pos, n);
      }
      pos += n;
      if (nl == nullptr) break;
      end_line();
      ++pos;
      line_start = base + int64_t(pos);
    }
    base += got;
  }
}

int64_t mbox_find_message(int fd, const MailBoxEntry& e) {
  std::vector<int64_t> at;
  mbox_find_messages(fd, {&e}, &at);
  return at[0];
}

// ---- writing the stored form ----

std::string added_lines(const StoreForm& f) {
  char uidl[48];
  std::snprintf(uidl, sizeof uidl, "%ld.%ld", long(f.when), long(f.id));
  return "Return-Path: <" + f.sender + ">\nX-Rcpt: " + f.rcpt + "\nX-UIDL: " + uidl + "\n\n";
}

int64_t write_form(FileHandle* in, FdOut* out, const StoreForm& form) {
  out->put(mstore_from_line(form.sender, form.when));
  StorePieces p;
  store_pieces_begin(&p, in);
  const char* d;
  size_t n;
  bool starts, ends, last_ended = true, in_header = true;
  int64_t size = 0;
  std::string added = added_lines(form);
  auto put_added = [&]() {
    out->put(added);
    size += int64_t(added.size()) + 4;  // four lines, each a CR LF in the view
  };
  while (store_pieces_next(&p, &d, &n, &starts, &ends)) {
    if (in_header && starts && n == 0 && ends) {
      put_added();
      in_header = false;
      last_ended = true;
      continue;
    }
    if (starts && n > 0 && d[0] == '.') {
      ++d;
      --n;
    }
    if (form.mbox && starts && mstore_from_quoted(d, n)) out->put(">", 1);
    out->put(d, n);
    size += int64_t(n);
    if (ends) {
      out->put("\n", 1);
      size += 2;
    }
    last_ended = ends;
    if (out->failed) return -1;
  }
  if (!last_ended) {
    out->put("\n", 1);
    size += 2;
  }
  if (in_header) put_added();
  if (form.mbox) out->put("\n", 1);
  if (!out->flush()) return -1;
  return size;
}

std::string execute_file(const std::string& job, const std::string& rcpt) {
  std::string dom = "";
  if (const SmtpdConfig* cfg = g_smtpd_cfg; cfg != nullptr && !cfg->domains.empty()) dom = cfg->domains[0];
  char b[1024];
  std::snprintf(b, sizeof b, "# Kovaline 2.24\nU uucp %s\nZ\nF D.%.6s%.6s\nI D.%.6s%.6s\nC rmail %s\n", dom.c_str(),
                dom.c_str(), job.c_str(), dom.c_str(), job.c_str(), rcpt.c_str());
  return b;
}

bool write_small(const std::string& path, const std::string& text) {
  FileHandle* f = fio_open(path.c_str(), "wcb");
  if (f == nullptr) return false;
  bool ok = fio_write(text.data(), 1, text.size(), f) == text.size() && fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool append_entry(const MailUserRecord& rec, const MailBoxEntry& e) {
  std::string path = muser_box_path(rec);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  uint8_t b[MBOX_ENTRY_SIZE];
  mbox_entry_encode(e, b);
  // A cut entry left by a crash would shift every later one: the file is
  // brought back to whole entries first.
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_size % off_t(MBOX_ENTRY_SIZE) != 0)
    ok = ::ftruncate(fd, st.st_size - st.st_size % off_t(MBOX_ENTRY_SIZE)) == 0;
  ok = ok && write_all(fd, reinterpret_cast<const char*>(b), sizeof b) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

template <typename... Args>
void log1(int level, uint32_t n, Args... args) {
  mlog_delivery(level, n, args...);
}

// Type 0 and 6: the message into the box.
int store_mailbox(MailUserRecord* rec, const char* sender, uint32_t number, const char* rcpt) {
  std::string spool = mspool_path(mspool_dir(), number, ".msg");
  FileHandle* in = fio_open(spool.c_str(), "rb65536");
  if (in == nullptr) {
    log1(MLOG_DELIVERY, T_NO_SPOOL_MSG, spool.c_str());
    return 0;
  }
  struct stat st{};
  long msg_len = ::fstat(in->fd, &st) == 0 ? long(st.st_size) : 0;
  std::vector<MailBoxEntry> entries;
  int count = muser_box_read(*rec, &entries);
  if (count < 0) {
    fio_close(in);
    log1(MLOG_ERROR, T_NO_INDEX, muser_box_path(*rec).c_str());
    return 0;
  }
  if (rec->quota_kb > 0 && count > 0 && sender[0] != '\0') {
    int64_t sum = msg_len;
    for (const MailBoxEntry& e : entries) sum += e.size;
    if (sum / 1024 > rec->quota_kb) {
      fio_close(in);
      if (!mta_bounce(sender, mta_bounce_text_quota(rec->name), spool)) {
        log1(MLOG_ERROR, T_NO_BOUNCE);
        return 0;
      }
      mlog_main(MLOG_ERROR, M_QUOTA, rec->name.c_str());
      return 1;
    }
  }
  if (!plain_name(rec->name)) {
    fio_close(in);
    mlog_main(MLOG_ERROR, M_BAD_NAME, rec->name.c_str());
    return 0;
  }
  uint8_t kind = server_store_kind();
  const KindOps* ops = kind_ops(kind);
  if (ops == nullptr) kind = MSK_DIR, ops = kind_ops(kind);
  time_t now = std::time(nullptr);
  NewMessage m;
  MailBoxEntry e;
  int fd = -1;
  off_t mbox_start = 0;
  {
    std::lock_guard<std::mutex> lock(g_mta_store_lock);
    if (ops->choose(*rec, &m)) {
      MidentScope as_user(rec->name.c_str());
      if (as_user.ok()) {
        if (kind == MSK_MBOX) {
          // The mbox directory is shared by every user: what lies under the
          // user's name must be the user's own plain file, neither a link
          // nor a file somebody else made to read the mail.
          fd = ::open(m.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (fd >= 0 && !own_plain_file(fd)) {
            ::close(fd);
            fd = -1;
          }
          if (fd >= 0 && !lock_fd(fd, F_WRLCK)) {
            ::close(fd);
            fd = -1;
          }
          struct stat ms{};
          if (fd >= 0 && ::fstat(fd, &ms) == 0) mbox_start = ms.st_size;
          m.ref = int32_t(mbox_start);
        } else {
          fd = ::open(m.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
      }
    }
  }
  if (fd < 0) {
    fio_close(in);
    log1(MLOG_DELIVERY, T_NO_STORE, m.path.c_str(), rec->name.c_str());
    return 0;
  }
  StoreForm form{sender, rcpt, now, uint32_t(m.id), kind == MSK_MBOX};
  FdOut out;
  out.fd = fd;
  int64_t size = write_form(in, &out, form);
  fio_close(in);
  bool ok = size >= 0 && ::fsync(fd) == 0;
  if (!ok && kind == MSK_MBOX) {
    // The shared file goes back to where this message began.
    if (::ftruncate(fd, mbox_start) != 0) {}
  }
  if (::close(fd) != 0) ok = false;
  auto drop_file = [&]() {
    if (kind == MSK_MBOX) return;
    MidentScope as_user(rec->name.c_str());
    ::unlink(m.path.c_str());
  };
  if (!ok) {
    drop_file();
    log1(MLOG_DELIVERY, T_NO_STORE, m.path.c_str(), rec->name.c_str());
    return 0;
  }
  if (kind != MSK_MBOX) sync_dir_of(m.path);
  e.flags = uint8_t(MBE_NEW | (kind << MBE_KIND_SHIFT));
  e.size = int32_t(std::min<int64_t>(size, INT32_MAX));
  e.ref = m.ref;
  e.time = int32_t(now);
  e.id = m.id;
  if (kind == MSK_UUCP && !write_small(m.exec, execute_file(m.job, rcpt))) {
    drop_file();
    log1(MLOG_ERROR, T_NO_WRK, m.path.c_str());
    return 0;
  }
  if (kind == MSK_TXT && !write_small(m.exec, std::string("To: ") + rcpt + "\nFrom: " + sender + "\n")) {
    drop_file();
    log1(MLOG_ERROR, T_NO_WRK, m.path.c_str());
    return 0;
  }
  if (!append_entry(*rec, e)) {
    if (kind == MSK_UUCP || kind == MSK_TXT) ::unlink(m.exec.c_str());
    drop_file();
    log1(MLOG_ERROR, T_NO_INDEX, muser_box_path(*rec).c_str());
    return 0;
  }
  return 1;
}

// Type 5: the user's command, as the user.
int run_program(MailUserRecord* rec, uint32_t number) {
  std::string dir = mspool_dir();
  std::string cmd = rec->text;
  auto replace = [&](const char* key, const std::string& with) {
    for (size_t at = cmd.find(key); at != std::string::npos; at = cmd.find(key, at + with.size()))
      cmd.replace(at, std::strlen(key), with);
  };
  replace("%msg%", mspool_path(dir, number, ".msg"));
  replace("%dlv%", mspool_path(dir, number, ".dlv"));
  MidentScope as_user(rec->name.c_str());
  if (!as_user.ok()) {
    mlog_main(MLOG_ERROR, M_NO_PROGRAM, rec->name.c_str());
    return 0;
  }
  int status = sys_run_program(SYS_RUN_WAIT, cmd.c_str());
  as_user.restore();
  if (status != 0) {
    mlog_main(MLOG_ERROR, M_PROGRAM_FAILED, rec->name.c_str(), status);
    return 0;
  }
  return 1;
}

}  // namespace

// ---- entries ----

void mbox_entry_encode(const MailBoxEntry& e, uint8_t out[MBOX_ENTRY_SIZE]) {
  out[0] = e.flags;
  le_put32(out + 1, uint32_t(e.size));
  le_put32(out + 5, uint32_t(e.ref));
  le_put32(out + 9, uint32_t(e.time));
  le_put32(out + 13, uint32_t(e.id));
}

void mbox_entry_decode(const uint8_t in[MBOX_ENTRY_SIZE], MailBoxEntry* e) {
  e->flags = in[0];
  e->size = int32_t(le_get32(in + 1));
  e->ref = int32_t(le_get32(in + 5));
  e->time = int32_t(le_get32(in + 9));
  e->id = int32_t(le_get32(in + 13));
}

std::string muser_box_path(const MailUserRecord& rec) {
  if (common() == nullptr || common()->box_dir[0] == '\0') return std::string();
  return with_slash(common()->box_dir) + hexname(uint32_t(rec.header.box_number), ".box");
}

int muser_box_read(const MailUserRecord& rec, std::vector<MailBoxEntry>* out) {
  out->clear();
  std::string path = muser_box_path(rec);
  if (path.empty()) return -1;
  FileHandle* f = fio_open(path.c_str(), "rb65536");
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  uint8_t b[MBOX_ENTRY_SIZE];
  while (fio_read(b, 1, sizeof b, f) == sizeof b) {
    MailBoxEntry e;
    mbox_entry_decode(b, &e);
    out->push_back(e);
  }
  fio_close(f);
  return int(out->size());
}

FileHandle* muser_box_open_message(const MailUserRecord& rec, MailBoxEntry* e) {
  if (e->deleted()) return nullptr;
  const KindOps* ops = kind_ops(e->kind());
  std::string path = ops != nullptr && plain_name(rec.name) ? ops->path(rec, *e) : std::string();
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s", path.c_str());
  cfg_translate_path(buf, sizeof buf);
  FileHandle* f = path.empty() ? nullptr : fio_open(static_cast<const char*>(buf), "rb65536");
  if (f != nullptr && e->kind() == MSK_MBOX) {
    if (!mbox_message_is(f->fd, e->ref, *e)) {
      int64_t at = mbox_find_message(f->fd, *e);
      if (at >= 0) e->ref = int32_t(at);
      else {
        fio_close(f);
        f = nullptr;
      }
    }
    if (f != nullptr && fio_seek(f, e->ref, SEEK_SET) != 0) {
      fio_close(f);
      f = nullptr;
    }
  }
  if (f == nullptr) e->flags |= MBE_DELETED;
  return f;
}

void muser_box_locate(const MailUserRecord& rec, std::vector<MailBoxEntry>* entries) {
  std::vector<const MailBoxEntry*> moved;
  std::vector<MailBoxEntry*> targets;
  int fd = -1;
  for (MailBoxEntry& e : *entries) {
    if (e.deleted() || e.kind() != MSK_MBOX) continue;
    if (fd < 0) {
      if (!plain_name(rec.name)) return;
      char buf[512];
      std::snprintf(buf, sizeof buf, "%s", path_mbox(rec, e).c_str());
      cfg_translate_path(buf, sizeof buf);
      fd = ::open(buf, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
    }
    if (!mbox_message_is(fd, e.ref, e)) {
      moved.push_back(&e);
      targets.push_back(&e);
    }
  }
  std::vector<int64_t> found;
  if (!moved.empty()) mbox_find_messages(fd, moved, &found);
  for (size_t i = 0; i < found.size(); ++i)
    if (found[i] >= 0) targets[i]->ref = int32_t(found[i]);
  if (fd >= 0) ::close(fd);
}

bool muser_box_purge(std::vector<MailBoxEntry>* entries, const MailUserRecord& rec) {
  bool all_ok = true;
  auto fail = [&](const std::string& what) {
    all_ok = false;
    mlog_main(MLOG_ERROR, M_PURGE_FAILED, rec.name.c_str(), what.c_str());
  };
  bool any_mbox = false;
  {
    MidentScope as_user(rec.name.c_str());
    if (!as_user.ok() || !plain_name(rec.name)) {
      // Nothing may be removed as anybody else: every deletion stays.
      for (MailBoxEntry& e : *entries) e.flags = uint8_t(e.flags & ~MBE_DELETED);
      fail(rec.name);
      return false;
    }
    // Two entries naming one file (only a damaged index has them): the file
    // stays with the one that is kept.
    std::set<std::string> kept_files;
    for (const MailBoxEntry& e : *entries)
      if (const KindOps* ops = kind_ops(e.kind()); ops != nullptr && !e.deleted() && e.kind() != MSK_MBOX)
        for (std::string& p : ops->files(rec, e)) kept_files.insert(std::move(p));
    for (MailBoxEntry& e : *entries) {
      if (!e.deleted()) continue;
      if (e.kind() == MSK_MBOX) {
        any_mbox = true;
        continue;
      }
      const KindOps* ops = kind_ops(e.kind());
      if (ops == nullptr) continue;
      for (const std::string& p : ops->files(rec, e)) {
        if (kept_files.count(p) != 0) continue;
        struct stat st{};
        if (::unlink(p.c_str()) != 0 && ::lstat(p.c_str(), &st) == 0) {
          e.flags = uint8_t(e.flags & ~MBE_DELETED);
          fail(p);
        }
      }
    }
    if (any_mbox) {
      std::string path = mbox_dir() + rec.name;
      bool ok = false;
      int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      char tmp[512] = "";
      int out = -1;
      if (fd >= 0 && own_plain_file(fd) && lock_fd(fd, F_WRLCK)) {
        fio_temp_name(tmp, mbox_dir().c_str());
        out = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      }
      if (out >= 0) {
        struct stat st{};
        ok = ::fstat(fd, &st) == 0;
        // Every kind-3 entry at its message (those moved found again, all
        // in one pass).
        std::vector<MailBoxEntry*> box, moved;
        for (MailBoxEntry& e : *entries)
          if (e.kind() == MSK_MBOX) (mbox_message_is(fd, e.ref, e) ? box : moved).push_back(&e);
        std::vector<int64_t> found;
        mbox_find_messages(fd, std::vector<const MailBoxEntry*>(moved.begin(), moved.end()), &found);
        for (size_t i = 0; i < moved.size(); ++i) {
          if (found[i] < 0) {
            moved[i]->flags |= MBE_DELETED;  // its message is gone already
            continue;
          }
          moved[i]->ref = int32_t(found[i]);
          box.push_back(moved[i]);
        }
        std::sort(box.begin(), box.end(), [](const MailBoxEntry* a, const MailBoxEntry* b) { return a->ref < b->ref; });
        // Bytes before the first message (not ours) are kept as they are.
        int64_t first = box.empty() ? int64_t(st.st_size) : box.front()->ref;
        int64_t written = 0;
        std::vector<char> buf(kPieceSize);
        auto copy = [&](int64_t from, int64_t to) {
          while (ok && from < to) {
            size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), to - from));
            ssize_t got = ::pread(fd, buf.data(), want, off_t(from));
            if (got <= 0 || !write_all(out, buf.data(), size_t(got))) ok = false;
            from += got;
            written += got;
          }
        };
        copy(0, first);
        // Entries at one offset share a message (only a damaged index has
        // them): it goes only when every one of them is deleted.
        for (size_t i = 0, j; i < box.size() && ok; i = j) {
          bool keep = false;
          for (j = i; j < box.size() && box[j]->ref == box[i]->ref; ++j) keep = keep || !box[j]->deleted();
          if (!keep) continue;
          int64_t end = j < box.size() ? box[j]->ref : int64_t(st.st_size);
          int64_t at = written;
          copy(box[i]->ref, end);
          for (size_t k = i; k < j; ++k) box[k]->ref = int32_t(at);
        }
        ok = ok && ::fsync(out) == 0;
        if (::close(out) != 0) ok = false;
        ok = ok && ::rename(tmp, path.c_str()) == 0 && sync_dir_of(path);
      }
      if (!ok) {
        if (tmp[0] != '\0') ::unlink(tmp);
        for (MailBoxEntry& e : *entries)
          if (e.kind() == MSK_MBOX) e.flags = uint8_t(e.flags & ~MBE_DELETED);
        fail(path);
      }
      if (fd >= 0) ::close(fd);
    }
  }
  // The index as root, without the deleted entries.
  MidentScope as_root("root");
  std::string data;
  std::vector<MailBoxEntry> kept;
  for (const MailBoxEntry& e : *entries) {
    if (e.deleted()) continue;
    uint8_t b[MBOX_ENTRY_SIZE];
    mbox_entry_encode(e, b);
    data.append(reinterpret_cast<const char*>(b), sizeof b);
    kept.push_back(e);
  }
  std::string path = muser_box_path(rec);
  if (path.empty() || !mspool_replace(path, data)) {
    fail(path);
  } else {
    *entries = std::move(kept);
  }
  return all_ok;
}

int mta_deliver_local(const char* sender, const char* user, uint32_t number, const char* rcpt) {
  MailUserRecord* rec = muser_find(user, MUSER_LOCK);
  if (rec == nullptr) return 0;
  int r = 1;
  switch (rec->type()) {
    case MUT_LIST:
      r = mta_list_post(sender, rec, number);
      if (r == 2) {
        // A bounce for a list without bounce address: postmaster's, once
        // the list is given back (postmaster may lead to the list itself;
        // then the bounce has nowhere to go and is done with).
        muser_release_record(rec);
        if (::strcasecmp(user, "postmaster") == 0) return 1;
        return mta_deliver_local(sender, "postmaster", number, "postmaster");
      }
      break;
    case MUT_PROGRAM:
      r = run_program(rec, number);
      break;
    case MUT_MAILBOX:
    case MUT_DOMAIN_BOX:
      r = store_mailbox(rec, sender, number, rcpt);
      break;
    default:
      break;
  }
  muser_release_record(rec);
  return r;
}

void muser_box_expire() {
  if (g_muser_index == nullptr) return;
  std::vector<std::string> names;
  for (const MailUserIndexEntry& e : *g_muser_index)
    if (e.type == MUT_MAILBOX || e.type == MUT_DOMAIN_BOX) names.push_back(e.name);
  time_t now = std::time(nullptr);
  for (const std::string& name : names) {
    MailUserRecord* rec = muser_find(name.c_str(), MUSER_LOCK);
    if (rec == nullptr) continue;
    if (rec->keep_days != 0) {
      std::vector<MailBoxEntry> entries;
      bool marked = false;
      if (muser_box_read(*rec, &entries) > 0) {
        for (MailBoxEntry& e : entries)
          if (!e.deleted() && int64_t(e.time) + int64_t(rec->keep_days) * 86400 < int64_t(now)) {
            e.flags |= MBE_DELETED;
            marked = true;
          }
      }
      if (marked) muser_box_purge(&entries, *rec);
    }
    muser_release_record(rec);
  }
}

// ---- the view ----

void stored_view_begin(StoredView* v, FileHandle* f, const MailBoxEntry& e) {
  store_pieces_begin(&v->p, f);
  v->kind = e.kind();
  v->skipping_from = true;
  v->held_empty = false;
  v->pending = false;
  v->done = false;
}

// The view ends where the message does, whatever the entry's size says: a
// size that another program's rewrite or damage made too small must not
// cut the message (its reader may delete it once read), nor one too large
// run into the next message of an mbox.
bool stored_view_next(StoredView* v, const char** data, size_t* n, bool* starts, bool* ends) {
  if (v->pending) {
    v->pending = false;
    *data = v->pd;
    *n = v->pn;
    *starts = true;
    *ends = v->pe;
  } else {
    for (;;) {
      if (v->done || !store_pieces_next(&v->p, data, n, starts, ends)) {
        v->done = true;  // a held empty line was the mbox's own, after the message
        return false;
      }
      if (v->skipping_from) {
        if (*ends) v->skipping_from = false;
        continue;
      }
      if (v->kind != MSK_MBOX || !*starts) break;
      // In an mbox a line that starts with "From " (a body line of that form
      // is quoted) is the next message, and the empty line before it the
      // separator, so an empty line waits for the line after it.
      if (*n >= 5 && std::memcmp(*data, "From ", 5) == 0) {
        v->done = true;
        return false;
      }
      if (*n == 0 && *ends) {
        if (!v->held_empty) {
          v->held_empty = true;
          continue;
        }
        return true;  // the held one goes, this one waits in its place
      }
      if (v->held_empty) {
        v->held_empty = false;
        v->pending = true;
        v->pd = *data;
        v->pn = *n;
        v->pe = *ends;
        *n = 0;
        *ends = true;
        return true;
      }
      break;
    }
  }
  if (v->kind == MSK_MBOX && *starts && *n > 0 && (*data)[0] == '>' && mstore_from_quoted(*data + 1, *n - 1)) {
    ++*data;
    --*n;
  }
  return true;
}

// ---- pieces ----

void store_pieces_begin(StorePieces* p, FileHandle* f) {
  p->f = f;
  if (p->buf.size() != kPieceSize) p->buf.assign(kPieceSize, '\0');
  p->pos = p->len = 0;
  p->eof = false;
  p->at_start = true;
}

bool store_pieces_next(StorePieces* p, const char** data, size_t* n, bool* starts, bool* ends) {
  for (;;) {
    char* base = p->buf.data() + p->pos;
    size_t avail = p->len - p->pos;
    char* nl = avail > 0 ? static_cast<char*>(std::memchr(base, '\n', avail)) : nullptr;
    if (nl != nullptr) {
      size_t k = size_t(nl - base);
      *data = base;
      *n = k > 0 && base[k - 1] == '\r' ? k - 1 : k;
      *ends = true;
      p->pos += k + 1;
    } else if (avail > 0 && (avail == p->buf.size() || p->eof)) {
      // A full buffer without a line end, or the end of the file. A CR at
      // the very end may belong to a CR LF that the next read completes.
      size_t k = avail;
      if (!p->eof && base[k - 1] == '\r') --k;
      *data = base;
      *n = k;
      *ends = p->eof;
      p->pos += k;
      if (p->eof && k > 0 && base[k - 1] == '\r') --*n;
    } else {
      if (p->eof) return false;
      if (p->pos > 0) {
        std::memmove(p->buf.data(), p->buf.data() + p->pos, avail);
        p->len = avail;
        p->pos = 0;
      }
      size_t got = fio_read(p->buf.data() + p->len, 1, p->buf.size() - p->len, p->f);
      if (got == 0) p->eof = true;
      p->len += got;
      continue;
    }
    *starts = p->at_start;
    p->at_start = *ends;
    return true;
  }
}

int64_t mstore_write_form(FileHandle* in, FileHandle* out, const StoreForm& form) {
  if (fio_flush(out) != 0) return -1;
  FdOut o;
  o.fd = out->fd;
  int64_t r = write_form(in, &o, form);
  return r;
}

bool mstore_from_quoted(const char* data, size_t n) {
  size_t limit = std::min(n, kQuoteLook);
  size_t i = 0;
  while (i < limit && data[i] == '>') ++i;
  return limit - i >= 5 && std::memcmp(data + i, "From ", 5) == 0;
}

std::string mstore_from_line(const std::string& sender, time_t when) {
  char ct[32];
  ctime_r(&when, ct);  // 24 characters and its line end
  return "From " + sender + "  " + ct;
}
