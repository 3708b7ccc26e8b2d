/*
 * Writes the FTP server's log entries and reads the session log back for the viewer. An FTP entry
 * is escaped, given its prefix and appended under g_ftpd_log_lock; a session line is built from a
 * finished login and appended while the caller holds the online lock. Both appends go through
 * as_root, so they work the same whatever account the thread runs as. On the way back, the viewer
 * finds the offsets of the last lines, seeks to each and makes a row of it. Escapes are undone
 * only after a line is split at its separators.
 */
#include "sessions/ftpd_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/con.h"
#include "sessions/ftpd.h"
#include "sessions/ftpd_users.h"

// ftpd_user_load logs a failed login while it holds the online lock, so the order is the online
// lock first, then this one. Taking them the other way round could deadlock.
OsMutex g_ftpd_log_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t LOG_VIEWER_WORKING = 22;
constexpr uint32_t LOG_VIEWER_EMPTY = 30;

// Appends bytes to a file, created when missing.
void append_file(const char* path, const std::string& data) {
  // An empty path means the log is not configured. A failed open or write ends the append quietly;
  // callers get no result to check.
  if (path == nullptr || path[0] == '\0') return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  size_t done = 0;
  // A write may take only part of the data, so the loop goes on from done; an interrupted call is
  // simply repeated.
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  ::close(fd);
}

// Runs the write as the listener's identity (root) and puts the thread's
// own back afterwards.
template <typename F>
void as_root(F&& write) {
  OsIdentity prev = os_identity_save();
  // A thread that already has the listener's effective user id skips both switches.
  bool switched = prev.euid != g_ftpd_root_identity.euid;
  if (switched) os_identity_restore(g_ftpd_root_identity);
  write();
  if (switched) os_identity_restore(prev);
}

// Two decimal digits as 0 to 99, or -1. p[1] is looked at only when p[0] is a digit, so the end of
// a string stops it in time.
int two(const char* p) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

// The fields of a session log line split at ','; the fifth holds the rest.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  // Only the first four commas split, because the fifth field has commas of its own between file
  // names. A line with fewer commas gives fewer fields, which ftpd_viewer_line refuses.
  while (f.size() < 4) {
    size_t c = line.find(',', start);
    if (c == std::string::npos) break;
    f.push_back(line.substr(start, c - start));
    start = c + 1;
  }
  f.push_back(line.substr(start));
  return f;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands. For "%2C" the code adds ',' and
    // skips the two digits.
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string ftpd_log_escape(const std::string& text, bool separators) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as negative values, those from 0x80 up would pass the control
  // character test and index kHex out of range. With separators "a,b%" becomes "a%2Cb%25", as ','
  // is 0x2C.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '%' || (separators && (c == ',' || c == ';'))) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

void ftpd_log(const FtpdSession* s, const FtpdConfig* cfg, const std::string& text) {
  std::shared_ptr<const FtpdConfig> keep;
  // The session's own configuration goes before the one passed in.
  if (s != nullptr && s->cfg) cfg = s->cfg.get();
  if (cfg == nullptr) {
    // keep holds a reference so that the configuration lives until the entry is written, even if
    // the listener takes a new one meanwhile.
    keep = ftpd_config_current();
    cfg = keep.get();
  }
  if (cfg == nullptr || !(cfg->hdr.log_flags & FTPD_LOG_FTP)) return;
  std::string line;
  if (s != nullptr) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "  %s (%i) ", ftpd_time_text(time(nullptr)).c_str(), s->number);
    line = prefix;
  }
  // The text is escaped before the real line end is added, so a line feed inside it comes out as
  // "%0A" and the entry stays on one line.
  line += ftpd_log_escape(text, false);
  line += '\n';
  if (cfg->hdr.access_flags & FTPD_LOG_EMPTY_LINE) line += '\n';
  as_root([&] {
    os_mutex_lock(&g_ftpd_log_lock);
    append_file(cfg->hdr.ftp_log, line);
    os_mutex_unlock(&g_ftpd_log_lock);
  });
}

std::string ftpd_session_log_line(const FtpdSession& s) {
  const FtpUserRecord* r = s.user != nullptr ? &s.user->rec : nullptr;
  bool email = r != nullptr && (r->flags & FTPU_KIND_MASK) == FTPU_KIND_EMAIL;
  std::string line = ftpd_log_escape(r != nullptr ? r->name : "", true);
  line += ',';
  // "-" marks a user who is not of the e-mail kind; ftpd_viewer_line tests for it to choose
  // between showing the address and the user name.
  line += email ? ftpd_log_escape(s.email, true) : "-";
  line += ',' + ftpd_ip_text(s.peer.sin_addr.s_addr) + ',';
  line += ftpd_time_text(s.login_time) + " " + ftpd_date_text(s.login_time);
  line += "," + ftpd_time_text(s.logout_time) + " " + ftpd_date_text(s.logout_time) + ";";
  auto names = [&line](const std::vector<std::string>& ring) {
    bool first = true;
    for (const std::string& n : ring) {
      // Empty slots of the ring are left out, and the comma is written only between names, so an
      // empty list leaves nothing between its separators.
      if (n.empty()) continue;
      if (!first) line += ',';
      line += ftpd_log_escape(n, true);
      first = false;
    }
  };
  names(s.up_names);
  line += ';';
  names(s.down_names);
  line += '\n';
  return line;
}

void ftpd_session_log_write(const FtpdSession& s) {
  if (!s.cfg || s.cfg->hdr.session_log[0] == '\0') return;
  std::string line = ftpd_session_log_line(s);
  as_root([&] { append_file(s.cfg->hdr.session_log, line); });
}

time_t ftpd_parse_log_stamp(const char* t) {
  // The length is checked first so that the fixed positions can be read. Longer text is accepted,
  // because the logout stamp is followed by ';' and the file names.
  if (std::strlen(t) < 17 || t[2] != ':' || t[5] != ':' || t[8] != ' ' || t[11] != '/' || t[14] != '/')
    return -1;
  int v[6];
  // The six numbers start at 0, 3, 6, 9, 12 and 15. "09:05:07 03/04/24" gives 9, 5, 7, 3, 4, 24,
  // that is tm_mon 2, tm_mday 4 and tm_year 124.
  for (int i = 0; i < 6; ++i)
    if ((v[i] = two(t + 3 * i)) < 0) return -1;
  std::tm tm{};
  tm.tm_hour = v[0];
  tm.tm_min = v[1];
  tm.tm_sec = v[2];
  tm.tm_mon = v[3] - 1;
  tm.tm_mday = v[4];
  tm.tm_year = (v[5] == 99 ? 1999 : 2000 + v[5]) - 1900;
  // -1 lets mktime work out whether daylight saving time applied, as the stamp is local time and
  // does not say.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::vector<long> ftpd_viewer_offsets(const std::string& path, uint32_t count) {
  std::vector<long> ring(count, -1);
  // This must come before the loop, which divides by count.
  if (count == 0) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  uint64_t lines = 0;
  long pos = 0;
  bool at_start = true;  // the next byte starts a line
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i, ++pos) {
      // A line is counted at its first byte, not at its line end, so a final line feed adds no
      // empty line and an unfinished last line still counts.
      if (at_start) {
        ring[lines % count] = pos;
        ++lines;
        at_start = false;
      }
      if (buf[i] == '\n') at_start = true;
    }
  }
  ::close(fd);
  std::vector<long> out;
  // Line i sits in slot i % count. With 5 lines and a count of 3, first is 2 and slots 2, 0, 1 are
  // read, which is oldest first.
  uint64_t first = lines > count ? lines - count : 0;
  for (uint64_t i = first; i < lines; ++i) out.push_back(ring[i % count]);
  return out;
}

bool ftpd_viewer_line(const std::string& line, std::string* shown) {
  std::vector<std::string> f = split_fields(line);
  if (f.size() < 5 || f[4].size() < 17) return false;
  time_t in = ftpd_parse_log_stamp(f[3].c_str());
  time_t out = ftpd_parse_log_stamp(f[4].c_str());
  if (in < 0 || out < 0) return false;
  long d = long(out - in);
  // A clock set back during the session would give a negative duration; it is shown as 0.
  if (d < 0) d = 0;
  char text[256];
  std::string user = unescape(f[0]);
  if (f[1] != "-") {
    // 31 characters and two brackets fill the 33 columns. A duration of 125 seconds prints as
    // "2:05".
    std::string email = "[" + unescape(f[1]).substr(0, 31) + "]";
    std::snprintf(text, sizeof text, "%-19s %-33s %-16s %li:%.2li", f[3].c_str(), email.c_str(), f[2].c_str(),
                  d / 60, d % 60);
  } else {
    std::snprintf(text, sizeof text, "%-19s %-33.33s %-16s %li:%.2li", f[3].c_str(), user.c_str(),
                  f[2].c_str(), d / 60, d % 60);
  }
  *shown = text;
  if (shown->size() > 76) shown->resize(76);
  return true;
}

std::vector<std::string> ftpd_viewer_files(const std::string& line, int which) {
  size_t p = line.find(';');
  if (p == std::string::npos) return {};
  // Uploads lie between the first and second ';', downloads after the second.
  if (which == 1) {
    p = line.find(';', p + 1);
    if (p == std::string::npos) return {};
  }
  size_t end = line.find(';', p + 1);
  std::string list = line.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
  while (!list.empty() && (list.back() == '\n' || list.back() == '\r')) list.pop_back();
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    size_t c = list.find(',', start);
    // The list is cut at the commas before unescaping, so a comma that belongs to a name does not
    // split it.
    std::string n = unescape(list.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (n.size() > 76) n.resize(76);
    if (!n.empty()) out.push_back(n);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Seams of the console's windows: the viewer's message box, its busy
// window and its pick lists. Until they are filled nothing starts the
// viewer.
void ftpd_viewer_message_seam(const std::string& text) {
  (void)text;
}
void ftpd_viewer_pick_seam(const std::vector<std::string>& lines, const std::vector<long>& offsets) {
  (void)lines;
  (void)offsets;
}

void* ftpd_log_viewer_thread(void* unused) {
  (void)unused;
  std::shared_ptr<const FtpdConfig> cfg = ftpd_config_current();
  if (!cfg || !(cfg->hdr.log_flags & FTPD_LOG_SESSIONS) || cfg->hdr.viewer_entries == 0 ||
      ::access(cfg->hdr.session_log, R_OK) != 0) {
    ftpd_viewer_message_seam(ftpd_text(LOG_VIEWER_EMPTY));
    return nullptr;
  }
  ftpd_viewer_message_seam(ftpd_text(LOG_VIEWER_WORKING));
  std::vector<long> offsets = ftpd_viewer_offsets(cfg->hdr.session_log, cfg->hdr.viewer_entries);
  std::vector<std::string> shown;
  std::vector<long> kept;
  FILE* f = std::fopen(cfg->hdr.session_log, "rb");
  if (f == nullptr) return nullptr;
  for (long off : offsets) {
    if (std::fseek(f, off, SEEK_SET) != 0) continue;
    // A longer line is cut at 2048 bytes. That costs only file names, as the fields for the row
    // come first.
    char line[2049];
    if (std::fgets(line, sizeof line, f) == nullptr) continue;
    std::string s;
    if (!ftpd_viewer_line(line, &s)) continue;
    // The two vectors grow together: the offset at an index belongs to the row at the same index.
    shown.push_back(s);
    kept.push_back(off);
  }
  std::fclose(f);
  if (!shown.empty()) ftpd_viewer_pick_seam(shown, kept);
  return nullptr;
}
