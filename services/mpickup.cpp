/*
 * Brings mail left in directories into the delivery queue, by three kinds of pickup that each run
 * in a thread of their own. Submitted pairs already lie in the spool directory and are only
 * renamed to a new number; .wrk/.txt pairs and UUCP rmail jobs are copied into new spool messages,
 * and their source files are removed after that. One running flag per kind keeps two passes of the
 * same kind from overlapping. The passes look for a stop between jobs, not within one.
 */
#include "services/mpickup.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/fio.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "services/mcfg.h"
#include "services/mqueue.h"
#include "services/mspool.h"
#include "services/smtpd.h"

namespace {

constexpr size_t kWrkLine = 255;
constexpr size_t kCmdLine = 1024;
constexpr uint32_t kBetweenJobsMs = 1000;

enum Pickup { P_SUBMITTED = 0, P_WRK = 1, P_UUCP = 2, P_COUNT = 3 };
// Set by start before the thread exists and cleared by RunningFlag when the pass returns.
std::atomic<bool> g_running[P_COUNT];

struct RunningFlag {
  Pickup which;
  ~RunningFlag() { g_running[which] = false; }
};

bool stopping() { return g_stop_requested.load() != 0 || g_mta_state.load() != SRV_STATE_RUNNING; }

std::string with_slash(const char* d) {
  std::string s = d != nullptr ? d : "";
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

std::string own_domain() {
  const SmtpdConfig* cfg = g_smtpd_cfg;
  return cfg != nullptr && !cfg->domains.empty() ? cfg->domains[0] : std::string();
}

// Ignores case and wants at least one character before the tail: "a.WRK" ends with ".wrk", but
// ".wrk" alone does not.
bool ends_with(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() > n && ::strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// The plain files of dir whose names pass keep, sorted.
template <typename Keep>
std::vector<std::string> names_in(const std::string& dir, Keep keep) {
  // The whole list is gathered before any file is handled, so the renames and removals of a pass
  // cannot disturb the directory scan. A directory that cannot be opened gives an empty list.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.' || !keep(n)) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is not picked up even when it points to a
    // plain file.
    if (::lstat((dir + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names read from UUCP files are appended to the directory; without a slash they cannot lead out
// of it.
bool plain(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos; }

// Up to kWrkLine characters of each line.
std::vector<std::string> read_lines(const std::string& path, size_t max_line, size_t max_lines) {
  std::vector<std::string> out;
  FileHandle* f = fio_open(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::vector<char> buf(max_line + 2);
  // A line longer than the buffer arrives in several pieces. Only the first is kept: at_start
  // stays false until a piece with a newline has gone by.
  bool at_start = true;
  while (out.size() < max_lines && fio_gets(buf, f) != nullptr) {
    std::string line = buf.data();
    bool ended = !line.empty() && line.back() == '\n';
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (at_start) out.push_back(line);
    at_start = ended;
  }
  fio_close(f);
  return out;
}

// Spools one message from the text file at path (from its current
// position of `in`) with the envelope; the number, or 0.
uint32_t spool_text(FileHandle* in, const std::string& envelope) {
  // 0 stands for failure, and the callers then keep their source files.
  SpoolDraft d;
  if (!mspool_begin(&d, mspool_dir())) return 0;
  if (!mspool_copy_text(in, &d)) {
    mspool_abort(&d);
    return 0;
  }
  uint32_t n = d.number;
  return mspool_commit(&d, envelope) ? n : 0;
}

// "r12.dlv" is taken together with "r12.msg"; an envelope whose message is not there is left for a
// later pass.
void submitted() {
  std::string dir = mspool_dir();
  std::vector<std::string> names =
      names_in(dir, [](const std::string& n) { return n.size() > 5 && n[0] == 'r' && ends_with(n, ".dlv"); });
  for (const std::string& dlv : names) {
    if (stopping()) return;
    std::string base = dlv.substr(0, dlv.size() - 4);
    if (!exists(dir + base + ".msg")) continue;
    uint32_t n = mta_new_msgno();
    std::string msg = mspool_path(dir, n, ".msg");
    if (::rename((dir + base + ".msg").c_str(), msg.c_str()) != 0) continue;
    // The envelope moves last, so the new number never has an envelope without its message. If
    // this rename fails, the message gets its old name back and the pair can be found again.
    if (::rename((dir + dlv).c_str(), mspool_path(dir, n, ".dlv").c_str()) != 0) {
      if (::rename(msg.c_str(), (dir + base + ".msg").c_str()) != 0) {}
      continue;
    }
    // The renames are synced before the queue learns the number.
    mspool_sync_dir(dir);
    mta_enqueue(n);
  }
}

void wrk() {
  const MailCommonConfig* c = g_mail_common;
  if (c == nullptr) return;
  std::string dir = with_slash(c->pickup_dir);
  std::string domain = own_domain();
  for (const std::string& name : names_in(dir, [](const std::string& n) { return ends_with(n, ".wrk"); })) {
    if (stopping()) return;
    std::string base = dir + name.substr(0, name.size() - 4);
    std::string txt = base + ".txt";
    if (!exists(txt)) continue;
    // The first line is the sender and the others are recipients, hence one line more than the
    // recipient limit.
    std::vector<std::string> lines = read_lines(dir + name, kWrkLine, MSPOOL_MAX_RCPTS + 1);
    if (lines.empty()) continue;
    std::string env = mta_pickup_address(lines[0], domain) + "\n";
    for (size_t i = 1; i < lines.size(); ++i)
      if (!lines[i].empty()) env += lines[i] + "\n";
    FileHandle* in = fio_open(txt.c_str(), "rb65536");
    if (in == nullptr) continue;
    uint32_t n = spool_text(in, env);
    fio_close(in);
    if (n == 0) continue;
    // The source files go only once the message is in the spool; each failure above leaves both
    // for the next pass.
    mta_enqueue(n);
    ::unlink((dir + name).c_str());
    ::unlink(txt.c_str());
  }
}

// src and dest stay empty for a line that is not a complete S line. Such lines are kept as they
// are when the command file is rewritten.
struct SLine {
  std::string text;  // the whole line
  std::string src, dest;
  bool done = false;
};

// One command file of the UUCP spool: its execute files with rmail jobs
// imported, the done lines dropped.
void uucp_command_file(const std::string& dir, const std::string& name) {
  // Example: "S D.a D.b" and "S X.a X.c" name the local files D.a and X.a. If X.a holds "I D.b"
  // and "C rmail joe", the input D.b matches the dest of the first line, so D.a is the message
  // text and joe its recipient.
  std::vector<std::string> lines = read_lines(dir + name, kCmdLine, 10000);
  std::vector<SLine> sl;
  for (const std::string& l : lines) {
    SLine s;
    s.text = l;
    if (l.size() > 2 && l[0] == 'S' && (l[1] == ' ' || l[1] == '\t')) {
      char src[kCmdLine], dest[kCmdLine];
      // The widths leave room for the closing null in the 1024 byte buffers.
      if (std::sscanf(l.c_str() + 2, "%1023s %1023s", src, dest) == 2) {
        s.src = src;
        s.dest = dest;
      }
    }
    sl.push_back(s);
  }
  bool changed = false;
  for (SLine& x : sl) {
    if (x.dest.empty() || x.dest[0] != 'X' || !plain(x.src)) continue;
    std::vector<std::string> exec = read_lines(dir + x.src, kCmdLine, 10000);
    std::vector<std::string> rcpts, others;
    std::string data_remote;
    for (const std::string& l : exec) {
      // One rmail line may name several recipients, parted by blanks or tabs. These lines are not
      // added to others, so a rewritten execute file no longer holds them.
      if (l.rfind("C rmail ", 0) == 0) {
        const char* p = l.c_str() + 8;
        while (*p != '\0') {
          while (*p == ' ' || *p == '\t') ++p;
          const char* start = p;
          while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
          if (p > start) rcpts.emplace_back(start, size_t(p - start));
        }
        continue;
      }
      if (l.size() > 2 && l[0] == 'I' && (l[1] == ' ' || l[1] == '\t')) {
        char n[kCmdLine];
        if (std::sscanf(l.c_str() + 2, "%1023s", n) == 1) data_remote = n;
      }
      others.push_back(l);
    }
    SLine* data = nullptr;
    for (SLine& y : sl)
      if (!y.dest.empty() && y.dest[0] == 'D' && y.dest == data_remote && plain(y.src)) data = &y;
    // A job without recipients or without its data file is left untouched.
    if (rcpts.empty() || data == nullptr) continue;
    // Nothing of the job is removed unless the import has succeeded.
    if (mta_import_rmail((dir + data->src).c_str(), rcpts) != 0) continue;
    bool other_commands = false;
    for (const std::string& l : others)
      if (l.size() > 1 && l[0] == 'C') other_commands = true;
    // An execute file with further commands is rewritten without its rmail lines and keeps its S
    // line; otherwise the file and its S line both go.
    if (other_commands) {
      std::string text;
      for (const std::string& l : others) text += l + "\n";
      if (!mspool_replace(dir + x.src, text)) continue;
    } else {
      ::unlink((dir + x.src).c_str());
      x.done = true;
    }
    ::unlink((dir + data->src).c_str());
    data->done = true;
    changed = true;
  }
  if (!changed) return;
  std::string text;
  bool any = false;
  for (const SLine& x : sl)
    if (!x.done) {
      text += x.text + "\n";
      any = true;
    }
  // When no line is left, the command file itself is removed.
  if (any)
    mspool_replace(dir + name, text);
  else
    ::unlink((dir + name).c_str());
}

void uucp() {
  const MailCommonConfig* c = g_mail_common;
  if (c == nullptr) return;
  std::string dir = with_slash(c->uucp_dir);
  // Style 1 looks for names that begin with "C.", each other value for names that end in ".cmd".
  bool unix_style = c->uucp_style == 1;
  std::vector<std::string> names = names_in(dir, [unix_style](const std::string& n) {
    return unix_style ? n.rfind("C.", 0) == 0 : ends_with(n, ".cmd");
  });
  for (size_t i = 0; i < names.size() && !stopping(); ++i) {
    if (i > 0) os_sleep_ms(kBetweenJobsMs, 0);
    uucp_command_file(dir, names[i]);
  }
}

void* run(Pickup which, void (*fn)()) {
  RunningFlag flag{which};
  fn();
  return nullptr;
}

bool start(Pickup which, OsThreadFn fn) {
  bool expected = false;
  // The exchange lets one caller win when several start the same pickup at once; the others get
  // false.
  if (!g_running[which].compare_exchange_strong(expected, true)) return false;
  if (os_thread_start(fn, 0x4000, nullptr)) return true;
  // No thread came to be whose RunningFlag could clear this, so it is done here; otherwise this
  // pickup could never start again.
  g_running[which] = false;
  return false;
}

}  // namespace

void* mta_pickup_submitted_thread(void*) { return run(P_SUBMITTED, submitted); }
void* mta_pickup_wrk_thread(void*) { return run(P_WRK, wrk); }
void* mta_pickup_uucp_thread(void*) { return run(P_UUCP, uucp); }

// May be called while pickups still run: start leaves a running one alone. A directory that is not
// configured starts no thread.
void mta_pickup_start_all() {
  const MailCommonConfig* c = g_mail_common;
  if (c != nullptr && c->pickup_dir[0] != '\0') start(P_WRK, mta_pickup_wrk_thread);
  if (c != nullptr && c->uucp_dir[0] != '\0') start(P_UUCP, mta_pickup_uucp_thread);
  if (!mspool_dir().empty()) start(P_SUBMITTED, mta_pickup_submitted_thread);
}

bool mta_pickup_running() {
  for (const auto& r : g_running)
    if (r.load()) return true;
  return false;
}

int mta_import_rmail(const char* data_path, const std::vector<std::string>& rcpts) {
  if (rcpts.empty()) return -1;
  FileHandle* in = fio_open(data_path, "rb65536");
  if (in == nullptr) return -1;
  std::string domain = own_domain();
  std::string sender;
  char first[kWrkLine + 2];
  long start = 0;
  // A leading "From " line supplies the envelope sender and is left out of the message. Without
  // one, start stays 0, the sender stays empty and the first line is copied as text.
  if (fio_gets(first, in) != nullptr && std::strncmp(first, "From ", 5) == 0) {
    char word[kWrkLine + 1] = "";
    if (std::sscanf(first + 5, "%255s", word) == 1) sender = word;
    sender = mta_pickup_address(sender, domain);
    if (!sender.empty() && sender.find('@') == std::string::npos) sender += "@" + domain;
    // A From line longer than the buffer: its rest is no message text.
    int c;
    if (std::strchr(first, '\n') == nullptr)
      while ((c = fio_getc(in)) != EOF && c != '\n') {
      }
    start = fio_tell(in);
  }
  // Goes back over the line just read when it was not a "From " line.
  fio_seek(in, start, SEEK_SET);
  std::vector<std::string> reversed(rcpts.rbegin(), rcpts.rend());
  uint32_t n = spool_text(in, mspool_envelope_text(sender, reversed));
  fio_close(in);
  if (n == 0) return -1;
  mta_enqueue(n);
  return 0;
}

std::string mta_pickup_address(const std::string& line, const std::string& own_domain) {
  size_t bang = line.find('!');
  if (bang == std::string::npos || line.find('@') != std::string::npos) return line;
  std::string host = line.substr(0, bang), user = line.substr(bang + 1);
  std::string label = own_domain.substr(0, own_domain.find('.'));
  if (::strcasecmp(host.c_str(), own_domain.c_str()) == 0 || ::strcasecmp(host.c_str(), label.c_str()) == 0)
    return user + "@" + own_domain;
  return user + "@" + host + "." + own_domain;
}
