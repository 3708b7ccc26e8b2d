// The commands that tell about files and the session: STAT, SIZE, MDTM,
// and the ratio lines after a transfer.
#include <cstdio>
#include <ctime>

#include "sessions/ftpd_cmd.h"
#include "sessions/ftpd_data.h"
#include "sessions/ftpd_users.h"

namespace {

// Numbers of reply texts in section 4. SIZE, MDTM and the final status lines pass them to
// ftpd_reply, while ftpd_ratio_lines formats them without sending.
constexpr uint32_t R_STATUS = 8;
constexpr uint32_t R_STAT_PATH = 9;
constexpr uint32_t R_STAT_XFER_UNKNOWN = 10;
constexpr uint32_t R_STAT_XFER = 11;
constexpr uint32_t R_PATH_NOT_FOUND = 38;
constexpr uint32_t R_NO_READ = 41;
constexpr uint32_t R_SYNTAX = 46;
constexpr uint32_t R_DENIED = 55;
constexpr uint32_t R_NOT_FOUND = 56;
constexpr uint32_t R_STATUS_END = 72;
constexpr uint32_t R_LOGINS = 73;
constexpr uint32_t R_KB_RATIO = 74;
constexpr uint32_t R_FILE_RATIO = 75;
constexpr uint32_t R_UP_SPEED = 76;
constexpr uint32_t R_DOWN_SPEED = 77;
constexpr uint32_t R_MINUTES = 78;
constexpr uint32_t R_DAYS = 79;
constexpr uint32_t R_LEFT = 80;
constexpr uint32_t R_RATIO_HEAD = 81;
constexpr uint32_t R_RATIO_FILES = 82;
constexpr uint32_t R_RATIO_KB = 83;

// The directory part of an argument, resolved: true with *dir.
bool split_resolve(FtpdSession* s, char* arg, VfsState* dir, std::string* name) {
  ftpd_backslash_to_slash(arg);
  std::string d;
  ftpd_split_path(arg, &d, name);
  return vfs_resolve_session(d.c_str(), s->cwd, *s->cls, dir) && vfs_ends_with_slash(*dir);
}

// Whole minutes used are subtracted: 150 seconds after login count as 2, so a limit of 60 gives
// 58. The result is not held at zero and turns negative past the limit. A limit of 0 means none,
// so callers test session_minutes first.
int minutes_left(const FtpdSession* s) {
  return int(long(s->user->rec.session_minutes) - long((time(nullptr) - s->login_time) / 60));
}

}  // namespace

int ftpd_stat_target(char* arg, VfsList* list, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  VfsState dir;
  std::string name;
  if (!split_resolve(s, arg, &dir, &name)) return ftpd_reply(s, R_NOT_FOUND);
  if (!ftpd_system_account(s) && !ftpd_has_right(s, dir.virt, FTPR_LIST)) return ftpd_reply(s, R_DENIED);
  // The list is closed on failure too, even when an empty name meant it was never opened, so the
  // caller closes it only after a result of 1.
  if (name.empty() || vfs_list_open(name.c_str(), &dir, *s->cls, list) != 0) {
    vfs_list_close(list);
    return ftpd_reply(s, R_NOT_FOUND);
  }
  return 1;
}

int ftpd_cmd_size(char* arg, FtpdSession* s) {
  VfsList l;
  int r = ftpd_stat_target(arg, &l, s);
  // Anything but 1 is the result of an error reply already sent, so it is passed on and no second
  // reply follows.
  if (r != 1) return r;
  // An entry that comes from a mount is reported with size 0. The value is copied out before the
  // list is closed.
  unsigned long size = l.from_mount ? 0 : static_cast<unsigned long>(l.size);
  vfs_list_close(&l);
  char t[48];
  std::snprintf(t, sizeof t, "213 %lu", size);
  return ftpd_send_text(s, t);
}

int ftpd_cmd_mdtm(char* arg, FtpdSession* s) {
  VfsList l;
  int r = ftpd_stat_target(arg, &l, s);
  if (r != 1) return r;
  // An entry that comes from a mount takes the time stored with the class instead of a file time.
  time_t t = l.from_mount ? time_t(s->cls->time) : time_t(l.mtime);
  vfs_list_close(&l);
  std::tm tm{};
  // The time is sent in UTC, not local time. tm_year counts from 1900 and tm_mon from 0, hence the
  // additions: 1700000000 gives "213 20231114221320".
  gmtime_r(&t, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "213 %.4i%.2i%.2i%.2i%.2i%.2i", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return ftpd_send_text(s, text);
}

// Gives one of three answers: with an argument, the listing line of one entry; without one, the
// progress while a data thread runs; otherwise the account's limits and counters.
int ftpd_cmd_stat(char* arg, FtpdSession* s) {
  if (arg[0] != '\0') {
    ftpd_backslash_to_slash(arg);
    // The reply has room for a single entry, so patterns are refused instead of answering with the
    // first match.
    if (std::string(arg).find_first_of("*?") != std::string::npos) return ftpd_reply(s, R_PATH_NOT_FOUND);
    VfsState dir;
    std::string name;
    if (!split_resolve(s, arg, &dir, &name)) return ftpd_reply(s, R_PATH_NOT_FOUND);
    if (!ftpd_system_account(s) && !ftpd_has_right(s, dir.virt, FTPR_LIST)) return ftpd_reply(s, R_NO_READ);
    VfsList l;
    if (name.empty() || vfs_list_open(name.c_str(), &dir, *s->cls, &l) != 0) {
      vfs_list_close(&l);
      return ftpd_reply(s, R_PATH_NOT_FOUND);
    }
    std::string line;
    // The line is built and the name copied while the list is still open; the reply is sent after
    // it is closed.
    ftpd_list_line(&line, l.first, s, l);
    std::string entry = l.name;
    vfs_list_close(&l);
    return ftpd_reply(s, R_STAT_PATH, dir.virt.c_str(), entry.c_str(), line.c_str());
  }
  if (ftpd_data_busy(s)) {
    // The data thread keeps updating these two atomics, so the pair is a momentary view. A
    // negative size means the total is not known, and only the bytes done are reported.
    long done = long(s->xfer_done.load()), size = long(s->xfer_size.load());
    return size < 0 ? ftpd_reply(s, R_STAT_XFER_UNKNOWN, done) : ftpd_reply(s, R_STAT_XFER, done, size);
  }
  const FtpUserRecord& r = s->user->rec;
  // The address is in network order, so its bytes in memory are already the four numbers from left
  // to right.
  const auto* b = reinterpret_cast<const uint8_t*>(&s->peer.sin_addr.s_addr);
  int rc = ftpd_reply(s, R_STATUS, "2.24", static_cast<const char*>(r.name), int(b[0]), int(b[1]), int(b[2]),
                      int(b[3]), (s->flags.load() & FTPD_BINARY) ? "BINARY" : "ASCII");
  // The record is shared by all sessions of the user. The counters are copied together under the
  // lock, which is released before sending so that a slow client cannot hold it.
  os_mutex_lock(&s->user->lock);
  int loaded = s->user->sessions;
  int fu = r.files_up, fd = r.files_down, ku = r.kb_up, kd = r.kb_down;
  os_mutex_unlock(&s->user->lock);
  // From here on rc guards each line: after the first failed send the rest are skipped and the
  // negative result is returned. A limit of 0 means not set and its line is left out.
  if (rc >= 0 && r.max_logins != 0) rc = ftpd_reply(s, R_LOGINS, int(r.max_logins), loaded);
  if (rc >= 0 && r.session_minutes != 0) rc = ftpd_reply(s, R_MINUTES, minutes_left(s));
  if (rc >= 0 && r.days_left != 0) rc = ftpd_reply(s, R_DAYS, int(r.days_left));
  // What may still be fetched is the amount earned minus the amount taken. With 3 down for 1 up,
  // 100 KB sent and 250 KB fetched, 3 * 100 / 1 - 250 leaves 50. Multiplying first, in long, keeps
  // the fraction until the end, and the test for 0 also prevents a division by zero. The result is
  // negative when more was taken than earned.
  if (rc >= 0 && r.kb_ratio_up != 0)
    rc = ftpd_reply(s, R_KB_RATIO, int(r.kb_ratio_down), int(r.kb_ratio_up), ku,
                    int(long(r.kb_ratio_down) * ku / r.kb_ratio_up - kd));
  if (rc >= 0 && r.file_ratio_up != 0)
    rc = ftpd_reply(s, R_FILE_RATIO, int(r.file_ratio_down), int(r.file_ratio_up), fu,
                    int(long(r.file_ratio_down) * fu / r.file_ratio_up - fd));
  if (rc >= 0 && r.up_speed != 0) rc = ftpd_reply(s, R_UP_SPEED, int(r.up_speed) * 128);
  if (rc >= 0 && r.down_speed != 0) rc = ftpd_reply(s, R_DOWN_SPEED, int(r.down_speed) * 128);
  if (rc >= 0) rc = ftpd_reply(s, R_STATUS_END);
  return rc;
}

std::vector<std::string> ftpd_ratio_lines(FtpdSession* s) {
  std::vector<std::string> lines;
  // Formats like ftpd_reply but returns the text instead of sending it.
  auto text = [](uint32_t n, auto... args) {
    return lang_format(FTPD_REPLY_SECTION, g_ftpd_reply_texts, g_ftpd_reply_count, n, args...);
  };
  const FtpUserRecord& r = s->user->rec;
  if (r.session_minutes != 0) lines.push_back(text(R_LEFT, minutes_left(s)));
  // The heading appears once if either ratio is set, and each ratio then adds its own line.
  if (r.file_ratio_up != 0 || r.kb_ratio_up != 0) {
    lines.push_back(text(R_RATIO_HEAD));
    os_mutex_lock(&s->user->lock);
    int fu = r.files_up, fd = r.files_down, ku = r.kb_up, kd = r.kb_down;
    os_mutex_unlock(&s->user->lock);
    if (r.file_ratio_up != 0)
      lines.push_back(text(R_RATIO_FILES, fu, fd, int(long(r.file_ratio_down) * fu / r.file_ratio_up - fd)));
    if (r.kb_ratio_up != 0)
      lines.push_back(text(R_RATIO_KB, ku, kd, int(long(r.kb_ratio_down) * ku / r.kb_ratio_up - kd)));
  }
  return lines;
}

int ftpd_ratio_info(FtpdSession* s) {
  // Stays 0 when the user has neither a time limit nor a ratio, so a caller sees success although
  // nothing was sent.
  int rc = 0;
  for (const std::string& line : ftpd_ratio_lines(s))
    if ((rc = ftpd_send_text(s, line)) < 0) break;
  return rc;
}
