#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/fio.h"

const char g_log_marks[9] = "!?*$+-% ";
uint8_t g_log_show_pid = 0;
OsMutex g_log_file_lock = PTHREAD_MUTEX_INITIALIZER;
uint8_t g_trim_log_now = 0;

namespace {

// Opened on first use, kept open until log_close; only under g_log_file_lock.
FileHandle* g_log_file = nullptr;

constexpr long kHistoryRecordSize = 104;

// The configured log path; the field may fill all its bytes.
std::string configured_log_path() {
  return std::string(g_cfg.log_file, strnlen(g_cfg.log_file, sizeof g_cfg.log_file));
}

// The log is shared with other instances of the program: every write must
// land at the end of the file as it is at that moment, never at an offset
// this process remembers, so the descriptor is switched to O_APPEND. It is
// also kept out of the external programs the mailer runs.
FileHandle* open_log(const std::string& path, const char* mode) {
  FileHandle* h = fio_open(path.c_str(), mode);
  if (h == nullptr) return nullptr;
  int fl = fcntl(h->fd, F_GETFL);
  if (fl == -1 || fcntl(h->fd, F_SETFL, fl | O_APPEND) == -1) {
    // Without O_APPEND lines of two instances would overwrite each other.
    fio_close(h);
    return nullptr;
  }
  int fdfl = fcntl(h->fd, F_GETFD);
  if (fdfl != -1) fcntl(h->fd, F_SETFD, fdfl | FD_CLOEXEC);
  return h;
}

// One whole line in one write on an unbuffered O_APPEND descriptor, so that
// threads and other processes never cut into it. Failures lose the line.
void append_line(const std::string& line, const char* mode) {
  std::string path = configured_log_path();
  if (path.empty()) return;
  os_mutex_lock(&g_log_file_lock);
  if (g_log_file == nullptr) g_log_file = open_log(path, mode);
  if (g_log_file != nullptr) (void)fio_write(line.data(), 1, line.size(), g_log_file);
  os_mutex_unlock(&g_log_file_lock);
}

void show_line(const std::string& line) {
  if (g_console_on.load()) {
    con_log_window_line(line.c_str());
  } else if (g_cfg.log_echo) {
    // One stdio call per line keeps lines of threads apart and in order
    // with what else the program prints.
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

std::string dir_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? std::string() : std::string(path, static_cast<size_t>(slash - path + 1));
}

// A new temporary file of a free name beside `path`, so that the final
// rename stays on one file system and two instances never share it.
FileHandle* open_temp_beside(const char* path, std::string* name) {
  std::string dir = dir_part(path);
  std::vector<char> buf(dir.size() + 64);
  fio_temp_name(buf.data(), dir.c_str());
  FileHandle* h = fio_open(buf.data(), "u+bCs");
  if (h != nullptr) *name = buf.data();
  return h;
}

// Makes the temporary the file. The old contents stay in place until the
// rename replaces them in one step; on any failure the temporary goes.
bool commit_temp(FileHandle* tmp, const std::string& tmp_name, const char* path, bool ok) {
  if (ok && fio_sync(tmp) != 0) ok = false;
  if (fio_close(tmp) != 0) ok = false;
  if (ok && std::rename(tmp_name.c_str(), path) == 0) return true;
  std::remove(tmp_name.c_str());
  return false;
}

long file_size(FileHandle* h) {
  struct stat st;
  if (fstat(h->fd, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

// Copies up to `limit` bytes (all that is left when negative); false after
// a short write. *copied counts what reached the destination.
bool copy_bytes(FileHandle* src, FileHandle* dst, long limit, long* copied) {
  char buf[8192];
  *copied = 0;
  while (limit < 0 || *copied < limit) {
    size_t want = sizeof buf;
    if (limit >= 0 && static_cast<long>(want) > limit - *copied) want = static_cast<size_t>(limit - *copied);
    size_t got = fio_read(buf, 1, want, src);
    if (got == 0) break;
    if (fio_write(buf, 1, got, dst) != got) return false;
    *copied += static_cast<long>(got);
  }
  return true;
}

// Reads one line of any length without its end (LF, CR LF or a lone CR);
// false at the end of the data when nothing was read.
bool read_line(FileHandle* h, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = fio_getc(h)) != -1) {
    any = true;
    if (c == '\n') return true;
    if (c == '\r') {
      int d = fio_getc(h);
      if (d != '\n' && d != -1) fio_ungetc(d, h);
      return true;
    }
    line->push_back(static_cast<char>(c));
  }
  return any;
}

bool starts_word(const char* s, const char* word, const char** rest) {
  size_t n = std::strlen(word);
  if (strncasecmp(s, word, n) != 0 || (s[n] != ' ' && s[n] != '\t')) return false;
  s += n;
  while (*s == ' ' || *s == '\t') ++s;
  *rest = s;
  return true;
}

}  // namespace

char log_mark(int level) {
  int low = level & 0xFF;
  if (low == 0) return g_log_marks[7];
  int i = 7;
  while (!(low & (1 << i))) --i;
  return g_log_marks[i];
}

void log_clean_text(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) *p = '.';
}

std::string log_format_file_line(int level, const std::tm& t, const char* text, bool show_pid, int tid,
                                 bool crlf) {
  const char* end = crlf ? "\r\n" : "\n";
  if (level == LOG_RAW) return std::string(text) + end;
  char head[48];
  if (show_pid)
    std::snprintf(head, sizeof head, "%c %02i:%02i:%02i  (%i) ", log_mark(level), t.tm_hour, t.tm_min,
                  t.tm_sec, tid);
  else
    std::snprintf(head, sizeof head, "%c %02i:%02i:%02i  ", log_mark(level), t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(head) + text + end;
}

std::string log_format_console_line(char mark, const std::tm& t, const char* text) {
  char head[32];
  std::snprintf(head, sizeof head, "%c % i:%.2i ", mark, t.tm_hour, t.tm_min);
  return std::string(head) + text;
}

void log_write(int level, const char* fmt, ...) {
  // Bit 7 of the mask only selects the hiding of login arguments.
  bool to_file = level == LOG_RAW || (level & g_cfg.log_mask & 0x7F) != 0;
  if (!to_file && !(level & LOG_SCREEN)) return;

  char text[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  log_clean_text(text);

  std::tm t{};
  if (level == LOG_RAW) {
    append_line(log_format_file_line(LOG_RAW, t, text, false, 0, g_cfg.log_crlf), "ae+Cs");
    return;
  }
  time_t now = time(nullptr);
  localtime_r(&now, &t);
  char mark = ' ';
  if (to_file) {
    mark = log_mark(level);
    append_line(
        log_format_file_line(level, t, text, g_log_show_pid != 0, static_cast<int>(gettid()), g_cfg.log_crlf),
        "ae+Cssw");
  }
  show_line(log_format_console_line(mark, t, text));
}

void log_write_banner(const char* text) {
  char cut[256];
  std::snprintf(cut, sizeof cut, "%s", text != nullptr ? text : "");
  log_clean_text(cut);
  std::tm t{};
  std::string lines = log_format_file_line(LOG_RAW, t, "", false, 0, g_cfg.log_crlf) +
                      log_format_file_line(LOG_RAW, t, cut, false, 0, g_cfg.log_crlf);
  append_line(lines, "ae+Cs");
}

void log_close() {
  os_mutex_lock(&g_log_file_lock);
  if (g_log_file != nullptr) {
    fio_close(g_log_file);
    g_log_file = nullptr;
  }
  os_mutex_unlock(&g_log_file_lock);
}

void log_trim_main() {
  if (!g_trim_log_now && !(g_cfg.misc_flags & 0x01)) return;
  std::string path = configured_log_path();
  if (path.empty() || g_cfg.log_max_kb == 0) return;
  long keep = static_cast<long>(g_cfg.log_max_kb) * 1024;
  FileHandle* src = fio_open(path.c_str(), "rbCs");
  if (src == nullptr) return;
  long size = file_size(src);
  if (size < keep) {
    fio_close(src);
    return;
  }

  // The kept part begins after the first empty line in the last `keep`
  // bytes: every run starts with one. An empty line is a line end at the
  // start of a line, so the byte before the cut tells how the cut begins.
  long start = size - keep;
  bool at_line_start = true;
  long pos = start;
  if (start > 0) {
    fio_seek(src, start - 1, 0);
    int c = fio_getc(src);
    at_line_start = c == '\n' || c == '\r';
    if (c == '\r') {
      // A CR LF cut in two: its LF is no line of its own.
      if (fio_getc(src) == '\n')
        pos = start + 1;
      else
        fio_seek(src, start, 0);
    }
  } else {
    fio_seek(src, 0, 0);
  }
  int c;
  bool found = false;
  while (!found && (c = fio_getc(src)) != -1) {
    ++pos;
    if (c == '\n' || c == '\r') {
      if (c == '\r') {
        int d = fio_getc(src);
        if (d == '\n')
          ++pos;
        else if (d != -1)
          fio_ungetc(d, src);
      }
      found = at_line_start;
      at_line_start = true;
    } else {
      at_line_start = false;
    }
  }
  if (!found) pos = size;  // no empty line: nothing is kept
  fio_seek(src, pos, 0);

  std::string tmp_name;
  FileHandle* tmp = open_temp_beside(path.c_str(), &tmp_name);
  if (tmp == nullptr) {
    fio_close(src);
    return;
  }
  long copied = 0;
  bool ok = !found || copy_bytes(src, tmp, -1, &copied);

  // Lines that threads of this process append while the copy runs must not
  // go to the old file: the rest is copied and the file replaced under the
  // log lock, and the handle is closed so the next line opens the new file.
  os_mutex_lock(&g_log_file_lock);
  if (ok) {
    long more = 0;
    fio_seek(src, pos + copied, 0);
    ok = copy_bytes(src, tmp, -1, &more);
  }
  commit_temp(tmp, tmp_name, path.c_str(), ok);
  if (g_log_file != nullptr) {
    fio_close(g_log_file);
    g_log_file = nullptr;
  }
  os_mutex_unlock(&g_log_file_lock);
  fio_close(src);
}

void log_trim_file(const char* path, uint32_t kb) {
  if (kb == 0) return;
  FileHandle* src = fio_open(path, "rbCssb");
  if (src == nullptr) return;
  long start = file_size(src) - static_cast<long>(kb) * 1024;
  if (start <= 0) {
    fio_close(src);
    return;
  }
  fio_seek(src, start, 0);
  int c;
  while ((c = fio_getc(src)) != -1 && c != '\n') {
  }
  std::string tmp_name;
  FileHandle* tmp = open_temp_beside(path, &tmp_name);
  if (tmp != nullptr) {
    long copied;
    bool ok = copy_bytes(src, tmp, -1, &copied);
    commit_temp(tmp, tmp_name, path, ok);
  }
  fio_close(src);
}

void log_trim_lines(const char* path, uint32_t n) {
  if (n == 0) return;
  FileHandle* src = fio_open(path, "rbCssb");
  if (src == nullptr) return;

  if (g_cfg.history_text) {
    // The last n lines in a ring, oldest first from `count` on.
    std::vector<std::string> ring;
    uint64_t count = 0;
    std::string line;
    while (read_line(src, &line)) {
      if (ring.size() < n)
        ring.push_back(std::move(line));
      else
        ring[count % n].swap(line);
      ++count;
    }
    std::string tmp_name;
    FileHandle* tmp = count == 0 ? nullptr : open_temp_beside(path, &tmp_name);
    fio_close(src);
    if (tmp == nullptr) return;
    const char* end = g_cfg.log_crlf ? "\r\n" : "\n";
    size_t end_len = std::strlen(end);
    uint64_t first = count > n ? count - n : 0;
    bool ok = true;
    for (uint64_t i = first; ok && i < count; ++i) {
      const std::string& l = ring[i % n];
      ok = (l.empty() || fio_write(l.data(), 1, l.size(), tmp) == l.size()) &&
           fio_write(end, 1, end_len, tmp) == end_len;
    }
    commit_temp(tmp, tmp_name, path, ok);
    return;
  }

  // Binary: the header record, then whole records; a cut-off record at the
  // end (an append that never finished) is not carried over.
  long size = file_size(src);
  long records = size >= kHistoryRecordSize ? (size - kHistoryRecordSize) / kHistoryRecordSize : 0;
  if (records <= static_cast<long>(n)) {
    fio_close(src);
    return;
  }
  std::string tmp_name;
  FileHandle* tmp = open_temp_beside(path, &tmp_name);
  if (tmp == nullptr) {
    fio_close(src);
    return;
  }
  long copied = 0;
  bool ok = fio_seek(src, 0, 0) == 0 && copy_bytes(src, tmp, kHistoryRecordSize, &copied) &&
            copied == kHistoryRecordSize;
  long want = static_cast<long>(n) * kHistoryRecordSize;
  ok = ok && fio_seek(src, kHistoryRecordSize * (1 + records - static_cast<long>(n)), 0) == 0 &&
       copy_bytes(src, tmp, want, &copied) && copied == want;
  fio_close(src);
  commit_temp(tmp, tmp_name, path, ok);
}

void evt_daily_trim_cb(const char* path) {
  log_trim_lines(path, g_cfg.history_keep_lines);
}

std::string log_hide_secrets(const char* line, bool is_secret) {
  size_t len = std::strlen(line);
  size_t body = len;
  while (body > 0 && (line[body - 1] == '\r' || line[body - 1] == '\n')) --body;
  const char* tail = line + body;

  const char* arg = nullptr;
  const char* rest;
  bool hide_login = (g_cfg.log_mask & LOG_MASK_HIDE_LOGIN) != 0;
  if (is_secret) {
    arg = line;
  } else if (starts_word(line, "PASS", &rest)) {
    arg = rest;
  } else if (starts_word(line, "AUTHINFO", &rest)) {
    const char* a;
    if (starts_word(rest, "PASS", &a) || (hide_login && starts_word(rest, "USER", &a))) arg = a;
  } else if (starts_word(line, "AUTH", &rest)) {
    const char* a;
    if (starts_word(rest, "PLAIN", &a)) arg = a;
  } else if (hide_login && (starts_word(line, "USER", &rest) || starts_word(line, "APOP", &rest))) {
    arg = rest;
  }
  if (arg == nullptr) return std::string(line, len);
  // The blanks that end the prefix may also be all the line holds.
  if (arg > tail) arg = tail;
  std::string out(line, static_cast<size_t>(arg - line));
  out += LOG_HIDDEN;
  out.append(tail, static_cast<size_t>(line + len - tail));
  return out;
}
