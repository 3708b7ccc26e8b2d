/*
 * Opens the data connection and runs what goes over it: listings, downloads and uploads. A command
 * checks path and rights, lets ftpd_data_open connect or accept, sends its opening reply and hands
 * a job object to a new thread. From then on that thread owns the socket, the file and the job,
 * while the control side can still stop it through s->abort. FTPD_DATA_RUNNING marks the session
 * busy from a successful ftpd_data_open until final_replies clears it, so a path that fails in
 * between has to clear it too. The line-end converters at the bottom serve ASCII transfers.
 */
#include "sessions/ftpd_data.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "core/fio.h"
#include "core/net.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "sessions/ftpd_cmd.h"
#include "sessions/ftpd_log.h"
#include "sessions/ftpd_users.h"

namespace {

// Numbers into the reply table. The commands pass them to ftpd_reply; the data threads turn them
// into text with reply_text and send them through final_replies.
constexpr uint32_t R_LIST_START = 0;
constexpr uint32_t R_RETR_START = 1;
constexpr uint32_t R_STOR_START = 2;
constexpr uint32_t R_COMPLETE = 18;
constexpr uint32_t R_DATA_FAILED = 34;
constexpr uint32_t R_TRANSFER_FAILED = 35;
constexpr uint32_t R_NOT_FOUND_DIR = 38;
constexpr uint32_t R_RETR_DIR = 39;
constexpr uint32_t R_FILE_RATIO = 40;
constexpr uint32_t R_NO_READ = 41;
constexpr uint32_t R_KB_RATIO = 42;
constexpr uint32_t R_STALLED = 43;
constexpr uint32_t R_SYNTAX = 46;
constexpr uint32_t R_RETR_NOT_FOUND = 61;
constexpr uint32_t R_WRITE_ERROR = 62;
constexpr uint32_t R_REFUSED = 65;
constexpr uint32_t R_CANNOT_OPEN = 67;
constexpr uint32_t R_DOWNLOAD_ABORTED = 84;
// Main table: a data command while a transfer runs.
constexpr uint32_t MSG_TRANSFER_RUNNING = 1030;

// Numbers into the session log's own table, used with ftpd_text and ftpd_log_text. They are
// separate from the reply numbers above and must not be mixed with them.
constexpr uint32_t LOG_DOWN_TITLE = 3;
constexpr uint32_t LOG_SENT = 4;
constexpr uint32_t LOG_RECEIVING = 6;
constexpr uint32_t LOG_UP_TITLE = 7;
constexpr uint32_t LOG_UP_END = 9;
constexpr uint32_t LOG_RECEIVED = 10;
constexpr uint32_t LOG_SEND_FAILED = 44;
constexpr uint32_t LOG_VIRTUAL_UPLOAD = 47;

// The longest single wait for the data socket. It bounds how late a blocked transfer notices
// s->abort, and so how long ABOR has to wait for it.
constexpr int POLL_STEP_MS = 50;

// Seam of the console's session windows: the transfer progress rows of the
// session window (title, name, bytes so far, size or -1). Until they are
// filled no session window is open and this is not reached.
void ftpd_ui_progress_seam(void* window, const std::string& title, const std::string& name, int64_t done,
                           int64_t size) {
  (void)window;
  (void)title;
  (void)name;
  (void)done;
  (void)size;
}

const char* type_name(const FtpdSession* s) {
  return (s->flags.load() & FTPD_BINARY) ? "BINARY" : "ASCII";
}

// The time a transfer may go without moving a byte. An idle setting of 0 selects the default, so
// the stall limit cannot be switched off that way.
int stall_seconds(const FtpdSession* s) {
  int m = s->cfg->hdr.idle_minutes != 0 ? s->cfg->hdr.idle_minutes : FTPD_DEFAULT_STALL_MINUTES;
  return m * 60;
}

// Keeps a name in a ring of the session log.
void ring_put(std::vector<std::string>* ring, uint8_t* next, const std::string& name) {
  // An empty ring means no names are kept; without this test the modulo below would divide by
  // zero.
  if (ring->empty()) return;
  (*ring)[*next % ring->size()] = name;
  *next = uint8_t((*next + 1) % ring->size());
}

// Sleeps while the average rate since start exceeds limit (128-byte units
// per second).
void keep_speed(const FtpdSession* s, uint16_t limit, int64_t done, time_t start) {
  // A limit of 0 means unlimited.
  if (limit == 0) return;
  // The rate is the average over the whole transfer, so a slow phase earns a faster one later.
  // With limit 80 (10240 bytes per second) and 1048576 bytes done, done / 128 is 8192, and the
  // loop lets go after 102 seconds, when 8192 / 102 gives 80. Abort and server stop end the wait
  // early.
  for (;;) {
    time_t secs = time(nullptr) - start;
    // The first two seconds count as one, which also keeps a difference of 0 out of the division.
    int64_t rate = secs > 1 ? done / 128 / secs : done / 128;
    if (rate <= limit || s->abort.load() != 0 || g_stop_requested.load() != 0) return;
    os_sleep_ms(100, 0);
  }
}

// The final replies of a data thread, as one piece; FTPD_DATA_RUNNING is
// cleared under the reply lock first, so that a client that answers the
// reply with its next data command always finds the session free.
void final_replies(FtpdSession* s, const std::vector<std::string>& texts) {
  os_mutex_lock(&s->reply_lock);
  // Clearing abort here means a thread must read it before it calls this function, as list_thread
  // does. Once the flag below is cleared the next transfer may begin, so a thread must also be
  // done with the transfer fields of the session by then.
  s->abort = 0;
  s->flags &= ~FTPD_DATA_RUNNING;
  // Joined into one buffer, so that the ratio lines and the completion line leave in a single
  // send.
  std::string out;
  for (const std::string& t : texts) out += t + "\r\n";
  // A control connection that is already closed counts as a failed send and is logged as one.
  bool sent = s->ctrl_fd >= 0 && sock_send_all(s->ctrl_fd, out.data(), out.size()) >= 0;
  // The session waits for the lock before it goes, so it is still there.
  if (!sent) {
    ftpd_log_text(s, LOG_SEND_FAILED, texts.empty() ? "" : texts.back().c_str());
  } else if (s->cfg->hdr.log_flags2 & FTPD_LOG_REPLIES) {
    for (const std::string& t : texts) ftpd_log(s, nullptr, t);
  }
  os_mutex_unlock(&s->reply_lock);
}

// Gives the text without sending it, because final_replies needs all its lines before it takes the
// lock.
std::string reply_text(uint32_t n) {
  return lang_format(FTPD_REPLY_SECTION, g_ftpd_reply_texts, g_ftpd_reply_count, n);
}

// The ratio lines and the completion reply of a successful transfer.
std::vector<std::string> completion(FtpdSession* s);

// Sends all of len bytes on a non-blocking socket, watching abort and the
// stall limit: 0 sent, 1 aborted, -1 failed.
int send_block(FtpdSession* s, int fd, const uint8_t* p, size_t len, time_t* deadline) {
  // The socket may take only part of the block, so the loop keeps its own offset. Each accepted
  // piece adds to xfer_done and renews the deadline, which belongs to the caller and carries over
  // from block to block.
  size_t off = 0;
  while (off < len) {
    if (s->abort.load() != 0) return 1;
    ssize_t w = sock_send_nb(fd, p + off, len - off);
    if (w < 0) return -1;
    if (w > 0) {
      off += size_t(w);
      s->xfer_done += w;
      *deadline = time(nullptr) + stall_seconds(s);
      continue;
    }
    // Looked at only when the socket took nothing, so a slow client that still accepts bytes is
    // not cut off.
    if (time(nullptr) > *deadline) return -1;
    pollfd pf{fd, POLLOUT, 0};
    ::poll(&pf, 1, POLL_STEP_MS);
  }
  return 0;
}

// ---- listings ----

struct ListJob {
  FtpdSession* s;
  // The connected data socket; the thread closes it once it has started.
  int fd;
  VfsState dir;
  std::string pattern;
  FtpdLineFn fn;
};

// Sends one line per entry, then closes the socket before the final reply goes out. The unique_ptr
// frees the job on return, which is why list_start deletes it only when the thread did not start.
void* list_thread(void* p) {
  std::unique_ptr<ListJob> j(static_cast<ListJob*>(p));
  FtpdSession* s = j->s;
  VfsList l;
  bool failed = false;
  time_t deadline = time(nullptr) + stall_seconds(s);
  if (vfs_list_open(j->pattern.c_str(), &j->dir, *s->cls, &l) == 0) {
    do {
      std::string line;
      // In a do-while loop, continue jumps to the condition, so a skipped entry still moves on to
      // the next one and abort is still checked.
      if (!j->fn(&line, l.first, s, l)) continue;
      line += "\r\n";
      int r = send_block(s, j->fd, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &deadline);
      if (r != 0) {
        failed = r < 0;
        break;
      }
    } while (s->abort.load() == 0 && vfs_list_next(&l) == 0);
  }
  vfs_list_close(&l);
  sock_close_blocking(&j->fd);
  // send_block counted the listing's bytes here; they are not a file transfer and are added to no
  // total.
  s->xfer_done = 0;
  if (s->abort.load() != 0 || failed) {
    final_replies(s, {reply_text(R_TRANSFER_FAILED)});
  } else {
    final_replies(s, completion(s));
  }
  return nullptr;
}

int list_start(char* arg, FtpdSession* s, FtpdLineFn fn) {
  if (ftpd_data_busy(s)) return ftpd_reply_main(s, MSG_TRANSFER_RUNNING);
  std::string text = arg[0] != '\0' ? arg : "*";
  for (char& c : text)
    if (c == '\\') c = '/';
  size_t slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  VfsState dir;
  std::string pattern;
  if (last.find_first_of("*?") != std::string::npos) {
    std::string d = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
    if (!vfs_resolve_session(d.c_str(), s->cwd, *s->cls, &dir) || !vfs_ends_with_slash(dir))
      return ftpd_reply(s, R_NOT_FOUND_DIR);
    pattern = last;
  } else {
    VfsState t;
    if (!vfs_resolve_session(text.c_str(), s->cwd, *s->cls, &t)) return ftpd_reply(s, R_NOT_FOUND_DIR);
    if (vfs_ends_with_slash(t)) {
      dir = t;
      pattern = "*";
    } else {
      // The virtual and the real path are cut separately, since they need not have the same
      // length. The pattern comes from the virtual path, the name the client knows. A path with no
      // real counterpart leaves dir.real empty.
      size_t v = t.virt.rfind('/');
      size_t r = t.real.rfind('/');
      pattern = t.virt.substr(v + 1);
      dir.virt = t.virt.substr(0, v + 1);
      dir.real = r == std::string::npos ? std::string() : t.real.substr(0, r + 1);
      dir.root = t.root;
    }
  }
  if (!ftpd_has_right(s, dir.virt, FTPR_LIST)) return ftpd_reply(s, R_NO_READ);
  int fd = -1;
  int rc = ftpd_data_open(s, &fd);
  if (rc != 0) return rc;
  if (ftpd_reply(s, R_LIST_START, dir.virt.c_str(), pattern.c_str()) < 0) {
    sock_close(&fd);
    // ftpd_data_open has marked the session busy and no thread will run final_replies, so the mark
    // has to go here or later data commands would be refused.
    s->flags &= ~FTPD_DATA_RUNNING;
    return -1;
  }
  // The thread works on copies of the directory and pattern, as this function's locals are gone
  // while it runs.
  auto* j = new ListJob{s, fd, dir, pattern, fn};
  if (!os_thread_start(list_thread, 32768, j)) {
    sock_close(&j->fd);
    delete j;
    // The opening reply is already out, so the client is waiting for a final one. This sends it
    // and frees the session as well.
    final_replies(s, {reply_text(R_TRANSFER_FAILED)});
  }
  return 0;
}

// Looks the name up once per cache. An unknown account is shown as its number, and that answer is
// cached too.
std::string account_name(uint32_t uid, std::map<uint32_t, std::string>* cache) {
  auto it = cache->find(uid);
  if (it != cache->end()) return it->second;
  std::vector<char> buf(4096);
  struct passwd pw;
  struct passwd* res = nullptr;
  // pw_name points into buf, so it is copied into the string before buf goes away.
  std::string n = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr
                      ? pw.pw_name
                      : std::to_string(uid);
  (*cache)[uid] = n;
  return n;
}

// Works as account_name does, with a larger buffer because a group entry also carries its member
// list.
std::string group_name(uint32_t gid, std::map<uint32_t, std::string>* cache) {
  auto it = cache->find(gid);
  if (it != cache->end()) return it->second;
  std::vector<char> buf(16384);
  struct group gr;
  struct group* res = nullptr;
  std::string n = getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr
                      ? gr.gr_name
                      : std::to_string(gid);
  (*cache)[gid] = n;
  return n;
}

// ---- downloads ----

struct RetrJob {
  FtpdSession* s;
  int fd;
  // The open file, already positioned at the restart offset; the thread closes it.
  int file;
  std::string name;
};

// Adds one finished download to the server totals, the user's record and the session. Only whole
// kilobytes count: a file of 1023 bytes adds one file and 0 KB. The record is changed under the
// user's lock, the same one ftpd_cmd_retr takes to test the ratios.
void count_download(FtpdSession* s, int64_t bytes) {
  int32_t kb = int32_t(bytes / 1024);
  g_ftpd_total_down_files.fetch_add(1);
  g_ftpd_total_down_kb.fetch_add(kb);
  os_mutex_lock(&s->user->lock);
  ++s->user->rec.files_down;
  s->user->rec.kb_down += kb;
  os_mutex_unlock(&s->user->lock);
  s->down_files.fetch_add(1);
  s->down_kb.fetch_add(kb);
  g_ftpd_window_changed = 1;
}

// Reads a block, converts it in ASCII mode, sends it, then waits if a speed limit applies. Only a
// transfer that reached the end of the file is logged and counted; an aborted or failed one costs
// the user nothing in the ratios.
void* retr_thread(void* p) {
  std::unique_ptr<RetrJob> j(static_cast<RetrJob*>(p));
  FtpdSession* s = j->s;
  // Twice the block size, because ftpd_lf_to_crlf works in place and a block made up of line feeds
  // doubles in length.
  std::vector<uint8_t> buf(2 * FTPD_BLOCK);
  ring_put(&s->down_names, &s->down_next, j->name);
  ftpd_ui_progress_seam(s->window, ftpd_text(LOG_DOWN_TITLE), j->name, 0, s->xfer_size.load());
  s->xfer_done = 0;
  time_t start = time(nullptr);
  time_t deadline = start + stall_seconds(s);
  // Read once, so the whole file is sent in the mode the transfer began with.
  bool binary = (s->flags.load() & FTPD_BINARY) != 0;
  int result = 0;  // 0 done, 1 aborted, -1 failed
  for (;;) {
    if (s->abort.load() != 0) {
      result = 1;
      break;
    }
    ssize_t n = ::read(j->file, buf.data(), FTPD_BLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -1;
      break;
    }
    if (n == 0) break;
    size_t len = binary ? size_t(n) : ftpd_lf_to_crlf(buf.data(), size_t(n));
    result = send_block(s, j->fd, buf.data(), len, &deadline);
    if (result != 0) break;
    ftpd_ui_progress_seam(s->window, std::string(), j->name, s->xfer_done.load(), s->xfer_size.load());
    // The limit is read from the user's record after each block. xfer_done counts the bytes sent,
    // including the carriage returns added in ASCII mode, but not the part skipped by a restart.
    keep_speed(s, s->user->rec.down_speed, s->xfer_done.load(), start);
  }
  ::close(j->file);
  sock_close_blocking(&j->fd);
  // Saved first, since the session's fields are reset before the final reply allows another
  // command to use them.
  int64_t count = s->xfer_done.load();
  s->xfer_done = 0;
  s->xfer_size = 0;
  s->last_activity = time(nullptr);
  if (result < 0) {
    final_replies(s, {reply_text(R_TRANSFER_FAILED)});
  } else if (result > 0) {
    final_replies(s, {reply_text(R_DOWNLOAD_ABORTED)});
  } else {
    if (s->cfg->hdr.log_flags & FTPD_LOG_TRANSFERS) ftpd_log_text(s, LOG_SENT, j->name.c_str(), long(count));
    // Counted before completion builds the ratio lines that go out with the reply.
    count_download(s, count);
    final_replies(s, completion(s));
  }
  return nullptr;
}

// ---- uploads ----

// Where an upload goes: written into `temp` (when set) and renamed onto
// `final` at the end, or written in place.
struct Upload {
  std::string final_path;
  std::string temp;
  bool placeholder = false;  // final_path was created empty for us (STOU)
  bool no_replace = false;   // final_path was free and may not be replaced
  // A copied Upload holds the same descriptor, so only one copy may go on using it; start_upload
  // sets the other to -1.
  int file = -1;
  std::string name;  // recorded in the session log
};

// A temporary beside the target: a name beginning with '.', created
// exclusively, never through a link.
int open_temp(const std::string& dir, std::string* temp) {
  // dir must end in '/', as the name is appended directly. Random digits plus the attempt number
  // make a clash unlikely, and O_EXCL detects one.
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    char n[40];
    std::snprintf(n, sizeof n, ".kovaline-up.%08x%04x", unsigned(rd()), unsigned(i));
    std::string t = dir + n;
    int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *temp = t;
      return fd;
    }
    // Only a name already taken is worth another try; any other error would come back for the next
    // name too.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives up an upload and removes what was created for it. Uploads written in place by a restarted
// STOR or by APPE have neither temp nor placeholder, so the bytes that arrived stay in the file.
void upload_discard(Upload* u) {
  if (u->file >= 0) ::close(u->file);
  u->file = -1;
  if (!u->temp.empty()) ::unlink(u->temp.c_str());
  if (u->placeholder) ::unlink(u->final_path.c_str());
}

// Syncs the data and puts it under its name: true when it is there.
bool upload_commit(Upload* u) {
  // The data is synced before the rename, so the final name does not come to stand for contents
  // that are not on disk yet. A failing close counts as a failed write.
  bool ok = ::fsync(u->file) == 0;
  if (::close(u->file) != 0) ok = false;
  u->file = -1;
  // Both branches yield 0 for success. The plain rename replaces an old file or the empty STOU
  // placeholder in one step; the other one fails if the name has been taken meanwhile. In-place
  // uploads have no temp and skip this.
  if (ok && !u->temp.empty())
    ok = (u->no_replace ? fio_rename_noreplace(u->temp.c_str(), u->final_path.c_str())
                        : ::rename(u->temp.c_str(), u->final_path.c_str()) == 0 ? 0 : errno) == 0;
  if (!ok) {
    if (!u->temp.empty()) ::unlink(u->temp.c_str());
    if (u->placeholder) ::unlink(u->final_path.c_str());
    return false;
  }
  // The rename is an entry in the directory, so the directory is synced as well. Its result is
  // ignored, because the file is already in place under its name.
  std::string dir = u->final_path.substr(0, u->final_path.rfind('/') + 1);
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

// Repeats after short writes and interrupted calls. A write that returns 0 counts as a failure,
// since the loop might otherwise never end.
bool write_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= size_t(w);
  }
  return true;
}

struct StorJob {
  FtpdSession* s;
  int fd;
  Upload up;
};

// The upload side of count_download, with the same rounding down to whole kilobytes.
void count_upload(FtpdSession* s, int64_t bytes) {
  int32_t kb = int32_t(bytes / 1024);
  g_ftpd_total_up_files.fetch_add(1);
  g_ftpd_total_up_kb.fetch_add(kb);
  s->up_files.fetch_add(1);
  s->up_kb.fetch_add(kb);
  os_mutex_lock(&s->user->lock);
  ++s->user->rec.files_up;
  s->user->rec.kb_up += kb;
  os_mutex_unlock(&s->user->lock);
  g_ftpd_window_changed = 1;
}

// Receives until the client closes the connection, which is how an FTP upload marks its end. The
// file gets its final name only after that, and the completion reply follows the commit, so a
// client that reads it can rely on the file being there.
void* stor_thread(void* p) {
  std::unique_ptr<StorJob> j(static_cast<StorJob*>(p));
  FtpdSession* s = j->s;
  // conv has one byte more than a block: a carriage return held back from the previous block may
  // come out in front of a full block without line ends.
  std::vector<uint8_t> buf(FTPD_BLOCK), conv(FTPD_BLOCK + 1);
  ftpd_ui_progress_seam(s->window, ftpd_text(LOG_UP_TITLE), j->up.name, 0, -1);
  ftpd_ui_progress_seam(s->window, ftpd_text(LOG_RECEIVING, j->up.name.c_str()), j->up.name, 0, -1);
  ring_put(&s->up_names, &s->up_next, j->up.name);
  s->xfer_size = -1;
  s->xfer_done = 0;
  time_t start = time(nullptr);
  time_t deadline = start + stall_seconds(s);
  bool binary = (s->flags.load() & FTPD_BINARY) != 0;
  FtpdCrlf crlf;
  enum { kDone, kAborted, kStalled, kWriteFailed } result = kDone;
  for (;;) {
    if (s->abort.load() != 0) {
      result = kAborted;
      break;
    }
    ssize_t n = sock_recv_nb(j->fd, buf.data(), buf.size());
    if (n == -2) break;  // the client closed: the file is complete
    if (n < 0) {
      result = kStalled;
      break;
    }
    // Nothing has arrived yet. The loop polls in short steps, so that both the deadline and an
    // abort are noticed.
    if (n == 0) {
      if (time(nullptr) > deadline) {
        result = kStalled;
        break;
      }
      pollfd pf{j->fd, POLLIN, 0};
      ::poll(&pf, 1, POLL_STEP_MS);
      continue;
    }
    const uint8_t* out = buf.data();
    size_t len = size_t(n);
    if (!binary) {
      len = ftpd_crlf_to_lf(&crlf, buf.data(), size_t(n), conv.data());
      out = conv.data();
    }
    if (!write_all(j->up.file, out, len)) {
      result = kWriteFailed;
      break;
    }
    // Counts the bytes received, before conversion, so an ASCII upload may count more than the
    // file holds.
    s->xfer_done += n;
    deadline = time(nullptr) + stall_seconds(s);
    ftpd_ui_progress_seam(s->window, std::string(), j->up.name, s->xfer_done.load(), -1);
    keep_speed(s, s->user->rec.up_speed, s->xfer_done.load(), start);
  }
  if (result == kDone && !binary) {
    uint8_t cr[1];
    // A carriage return that ended the last block is still held in crlf; without the flush the
    // file would lose its last byte.
    size_t k = ftpd_crlf_flush(&crlf, cr);
    if (k != 0 && !write_all(j->up.file, cr, k)) result = kWriteFailed;
  }
  ftpd_ui_progress_seam(s->window, ftpd_text(LOG_UP_END), j->up.name, s->xfer_done.load(), -1);
  sock_close_blocking(&j->fd);
  // A failed commit turns into a write error, so the upload is neither counted nor reported as
  // complete.
  if (result == kDone && !upload_commit(&j->up)) result = kWriteFailed;
  if (result != kDone) upload_discard(&j->up);
  int64_t count = s->xfer_done.load();
  s->xfer_done = 0;
  s->xfer_size = -1;
  s->last_activity = time(nullptr);
  switch (result) {
    case kAborted:
      final_replies(s, {reply_text(R_TRANSFER_FAILED)});
      break;
    case kStalled:
      final_replies(s, {reply_text(R_STALLED)});
      break;
    case kWriteFailed:
      final_replies(s, {reply_text(R_WRITE_ERROR)});
      break;
    case kDone:
      count_upload(s, count);
      if (s->cfg->hdr.log_flags & FTPD_LOG_TRANSFERS)
        ftpd_log_text(s, LOG_RECEIVED, j->up.name.c_str(), long(count));
      final_replies(s, completion(s));
      break;
  }
  return nullptr;
}

// Starts the upload thread after the data connection and the 150 reply.
int start_upload(FtpdSession* s, Upload* up, const std::string& reply) {
  // Takes over *up: whichever step fails, the upload is discarded here and the caller must not
  // clean up again. The reply comes as finished text because STOU words its own.
  int fd = -1;
  int rc = ftpd_data_open(s, &fd);
  if (rc != 0) {
    upload_discard(up);
    return rc;
  }
  if (ftpd_send_text(s, reply) < 0) {
    sock_close(&fd);
    upload_discard(up);
    s->flags &= ~FTPD_DATA_RUNNING;
    return -1;
  }
  auto* j = new StorJob{s, fd, *up};
  // The job's copy owns the descriptor from here on.
  up->file = -1;
  if (!os_thread_start(stor_thread, 32768, j)) {
    sock_close(&j->fd);
    upload_discard(&j->up);
    delete j;
    final_replies(s, {reply_text(R_TRANSFER_FAILED)});
  }
  return 0;
}

// The target directory of STOR and APPE: resolved from the part before the
// last '/', or the current directory.
int upload_dir(FtpdSession* s, char* arg, VfsState* dir, std::string* name, std::string* dir_shown) {
  // Rewrites arg in place, so a caller that needs the text as typed has to copy it first. Returns
  // 1 to go on; another value is the result of a reply already sent, and the command returns it.
  ftpd_backslash_to_slash(arg);
  std::string d;
  ftpd_split_path(arg, &d, name);
  if (d.empty()) {
    *dir = *s->cwd;
    dir_shown->clear();
  } else {
    if (!vfs_resolve_session(d.c_str(), s->cwd, *s->cls, dir) || !vfs_ends_with_slash(*dir))
      return ftpd_reply(s, R_NOT_FOUND_DIR);
    *dir_shown = dir->virt;
  }
  // The callers append the name straight to the real directory path, so it has to be checked
  // before it leaves here.
  if (!ftpd_plain_name(*name)) return ftpd_reply(s, R_SYNTAX);
  return 1;
}

// For a directory with an empty real path: it exists only in the virtual tree, so there is no
// place on disk to put a file.
int refuse_virtual(FtpdSession* s, const VfsState& dir) {
  ftpd_log_text(s, LOG_VIRTUAL_UPLOAD, dir.virt.c_str());
  return ftpd_reply(s, R_REFUSED);
}

std::vector<std::string> completion(FtpdSession* s) {
  std::vector<std::string> lines = ftpd_ratio_lines(s);
  lines.push_back(reply_text(R_COMPLETE));
  return lines;
}

}  // namespace

// ---------------------------------------------------------------- public

int ftpd_data_open(FtpdSession* s, int* out) {
  // Uses the stored PORT or EPRT target if there is one, else the passive listener, else the
  // client's control address. Returns 0 with the socket in *out and the session marked busy.
  // Otherwise the failure reply has been tried: a negative value means it could not be sent,
  // FTPD_QUIT that the wait was aborted, and 1 any other failure.
  int fd = -1;
  int wait = NET_WAIT_FAILED;
  static const uint8_t kNone[6] = {};
  uint32_t peer_ip = s->peer.sin_addr.s_addr;
  if (std::memcmp(s->port_addr, kNone, 6) != 0 || s->data_fd < 0) {
    uint8_t target[6];
    if (std::memcmp(s->port_addr, kNone, 6) != 0) {
      std::memcpy(target, s->port_addr, 6);
    } else {
      // No PORT and no PASV: the client's own control address and port.
      std::memcpy(target, &s->peer.sin_addr.s_addr, 4);
      std::memcpy(target + 4, &s->peer.sin_port, 2);
    }
    // Checked again at the time of use, which also covers the default target that no command has
    // checked.
    if (ftpd_check_data_target(s, target) == 0) {
      uint32_t ip;
      uint16_t port;
      std::memcpy(&ip, target, 4);
      // The two bytes are already in network order and are copied unchanged: 195 and 80 stand for
      // port 195 * 256 + 80 = 50000.
      std::memcpy(&port, target + 4, 2);
      sockaddr_in addr{};
      // An unprivileged source port: the session runs as its user.
      fd = sock_connect_from(ip, port, &addr, 0, 0);
      if (fd >= 0) wait = net_wait_connect(&fd, s->window);
    }
  } else {
    bool foreign = (s->cfg->hdr.access_flags & FTPD_FOREIGN_DATA) != 0;
    // Unless foreign addresses are allowed, a connection from another address is closed and the
    // wait starts again, up to five times, so that one stray connection does not use up the
    // client's listener.
    for (int tries = 0; tries < (foreign ? 1 : 5); ++tries) {
      sockaddr_in from{};
      wait = net_accept_wait(&s->data_fd, &from, &fd, s->window);
      if (wait != NET_WAIT_OK) break;
      if (foreign || from.sin_addr.s_addr == peer_ip) break;
      sock_close(&fd);
      wait = NET_WAIT_FAILED;
    }
    // A listener serves one transfer; the next passive one needs a new PASV or EPSV.
    sock_close(&s->data_fd);
  }
  // The target is used up as well, even after a failure, so an old address cannot decide where a
  // later transfer goes.
  std::memset(s->port_addr, 0, sizeof s->port_addr);
  if (wait != NET_WAIT_OK || fd < 0) {
    sock_close(&fd);
    int r = ftpd_reply(s, R_DATA_FAILED);
    if (r < 0) return r;
    return wait == NET_WAIT_ABORT ? FTPD_QUIT : 1;
  }
  // An abort left over from before would stop the new transfer at its first check.
  s->abort = 0;
  s->flags |= FTPD_DATA_RUNNING;
  *out = fd;
  return 0;
}

int ftpd_cmd_list(char* arg, FtpdSession* s) {
  return list_start(arg, s, ftpd_list_line);
}
int ftpd_cmd_nlst(char* arg, FtpdSession* s) {
  return list_start(arg, s, ftpd_nlst_line);
}

// A line function returns false to leave an entry out; list_thread then sends nothing for it.
bool ftpd_nlst_line(std::string* line, const VfsState& dir, const FtpdSession* s, const VfsList& l) {
  (void)dir;
  (void)s;
  if (l.name == "." || l.name == "..") return false;
  *line = l.name;
  return true;
}

// Shows what the user may do, limited by the mode of the file. The rights fill in the letters for
// the owner, or for all three classes with others_too; then each letter whose mode bit is missing
// is taken out. Read and write rights with others_too give "rw-rw-rw-", and mode 0644 reduces that
// to "rw-r--r--".
std::string ftpd_list_permissions(uint8_t rights, uint32_t mode, bool dir, bool others_too) {
  std::string p = "---------";
  for (int who = 0; who < (others_too ? 3 : 1); ++who) {
    if (rights & (FTPR_READ | FTPR_LIST)) p[size_t(who * 3)] = 'r';
    if (rights & (FTPR_WRITE | FTPR_DELETE)) p[size_t(who * 3 + 1)] = 'w';
    if (dir && (rights & FTPR_ENTER)) p[size_t(who * 3 + 2)] = 'x';
  }
  for (int i = 0; i < 9; ++i)
    if (!(mode & (0400u >> i))) p[size_t(i)] = '-';
  return p;
}

// Entries older than 365 days show the year, others the time of day, as ls does. A date in the
// future gives a negative age and so shows the time.
std::string ftpd_list_date(time_t t, time_t now) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, now - t > 31536000 ? "%b %d  %Y" : "%b %d %H:%M", &tm);
  return b;
}

bool ftpd_list_line(std::string* line, const VfsState& dir, const FtpdSession* s, const VfsList& l) {
  const FtpdUser* u = s->user;
  // Starting values for entries that come from a mount and carry no file data of their own: the
  // user's own ids, mode 0700, size 0 and the time of the class.
  uint32_t uid = u->uid, gid = u->gid, mode = 0700;
  uint64_t size = 0;
  int64_t mtime = s->cls->time;
  if (!l.from_mount) {
    uid = l.uid;
    gid = l.gid;
    mode = l.mode;
    size = l.size;
    mtime = l.mtime;
  } else if (l.name == "." || l.name == "..") {
    // These two may have a real directory behind them; if it can be resolved and read, its owner,
    // mode and time replace the starting values.
    VfsState r;
    struct stat st;
    if (vfs_resolve(l.name.c_str(), &dir, *s->cls, 0, &r) && !r.real.empty() &&
        ::stat(r.real.c_str(), &st) == 0) {
      uid = st.st_uid;
      gid = st.st_gid;
      mode = st.st_mode;
      mtime = st.st_mtime;
    }
  }
  // The access check works on virtual paths, where a directory ends in '/': entry "docs" in
  // "/pub/" is checked as "/pub/docs/", while "." stands for the listed directory itself.
  std::string virt = l.name == "." ? dir.virt : dir.virt + l.name + (l.is_dir ? "/" : "");
  uint8_t rights = vfs_access(u->rec, u->rights, virt, 31);
  uint8_t kind = u->rec.flags & FTPU_KIND_MASK;
  bool all = kind >= FTPU_KIND_EMAIL || (u->rec.flags & FTPU_SYSTEM_ACCOUNT);
  std::string perms = ftpd_list_permissions(rights, mode, l.is_dir, all);
  // Each thread has its own caches, so no lock is needed, and a listing on a new thread starts
  // with empty ones. The limit of 256 keeps them small in a directory with many owners.
  thread_local std::map<uint32_t, std::string> users, groups;
  if (users.size() > 256) users.clear();
  if (groups.size() > 256) groups.clear();
  std::string owner = account_name(uid, &users), group = group_name(gid, &groups);
  char text[2048];
  // Owner and group are padded and cut to ten characters to keep the columns aligned; a line too
  // long for text is cut by snprintf.
  std::snprintf(text, sizeof text, "%c%s  1  %-10.10s  %-10.10s  %10lu %s %s", l.is_dir ? 'd' : '-',
                perms.c_str(), owner.c_str(), group.c_str(), static_cast<unsigned long>(size),
                ftpd_list_date(time_t(mtime), time(nullptr)).c_str(), l.name.c_str());
  *line = text;
  return true;
}

// Everything that can refuse the download is checked before the data connection is opened. The
// file is opened early too, so the size used for the ratio belongs to the very file that is sent.
int ftpd_cmd_retr(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  if (ftpd_data_busy(s)) return ftpd_reply_main(s, MSG_TRANSFER_RUNNING);
  VfsState t;
  if (!vfs_resolve_session(arg, s->cwd, *s->cls, &t) || t.real.empty())
    return ftpd_reply(s, R_RETR_NOT_FOUND);
  if (vfs_ends_with_slash(t)) return ftpd_reply(s, R_RETR_DIR, static_cast<const char*>(arg));
  FtpUserRecord& r = s->user->rec;
  // An upload share of 0 turns the ratio off.
  if (r.file_ratio_up != 0) {
    os_mutex_lock(&s->user->lock);
    // Cross-multiplied to avoid rounding, with the + 1 for the file now requested. At 1 up to 3
    // down and 2 uploads the left side is 6: the sixth download passes (6 < 6 is false), the
    // seventh is refused (6 < 7).
    bool refused = long(r.file_ratio_down) * r.files_up < long(r.file_ratio_up) * (r.files_down + 1);
    os_mutex_unlock(&s->user->lock);
    if (refused) return ftpd_reply(s, R_FILE_RATIO);
  }
  int file = -1;
  if (ftpd_has_right(s, t.virt, FTPR_READ)) {
    // A link inside the mount is read through its target, which the
    // resolution found inside; the target itself is never a link.
    char canon[PATH_MAX];
    if (::realpath(t.real.c_str(), canon) != nullptr && vfs_inside(canon, t.root))
      file = ::open(canon, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  struct stat st;
  // Tested on the open descriptor rather than the path, so it is certain that the file tested is
  // the one sent.
  if (file >= 0 && (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(file);
    file = -1;
  }
  if (file < 0) return ftpd_reply(s, R_NO_READ);
  s->xfer_size = st.st_size;
  if (r.kb_ratio_up != 0) {
    os_mutex_lock(&s->user->lock);
    // The same rule in kilobytes, with the full size of the file even after a restart. At 1 to 3
    // with 100 KB uploaded and 250 KB fetched, a 50 KB file passes (300 < 300 is false) and a 60
    // KB file does not (300 < 310).
    bool refused = long(r.kb_ratio_down) * r.kb_up < long(r.kb_ratio_up) * (st.st_size / 1024 + r.kb_down);
    os_mutex_unlock(&s->user->lock);
    if (refused) {
      ::close(file);
      return ftpd_reply(s, R_KB_RATIO);
    }
  }
  off_t off = off_t(s->rest_offset);
  // A restart offset holds for one transfer only.
  s->rest_offset = 0;
  // Seeking past the end succeeds; the first read then returns 0 and the transfer ends with no
  // data. If the offset is rejected, the file is sent from the start.
  if (::lseek(file, off, SEEK_SET) < 0) ::lseek(file, 0, SEEK_SET);
  int fd = -1;
  int rc = ftpd_data_open(s, &fd);
  if (rc != 0) {
    ::close(file);
    return rc;
  }
  if (ftpd_reply(s, R_RETR_START, type_name(s), t.virt.c_str()) < 0) {
    ::close(file);
    sock_close(&fd);
    s->flags &= ~FTPD_DATA_RUNNING;
    return -1;
  }
  auto* j = new RetrJob{s, fd, file, t.virt};
  if (!os_thread_start(retr_thread, 32768, j)) {
    ::close(file);
    sock_close(&j->fd);
    delete j;
    final_replies(s, {reply_text(R_TRANSFER_FAILED)});
  }
  return 0;
}

// A normal upload goes to a temporary and leaves an existing file untouched until the commit; a
// restarted one writes into the file itself. System accounts skip the tests of virtual rights
// here.
int ftpd_cmd_stor(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  if (ftpd_data_busy(s)) return ftpd_reply_main(s, MSG_TRANSFER_RUNNING);
  VfsState dir;
  std::string name, shown;
  int rc = upload_dir(s, arg, &dir, &name, &shown);
  if (rc != 1) return rc;
  bool sys = ftpd_system_account(s);
  if (!sys && !ftpd_has_right(s, dir.virt, FTPR_WRITE)) return ftpd_reply(s, R_REFUSED);
  if (dir.real.empty()) return refuse_virtual(s, dir);
  std::string real = dir.real + name;
  struct stat lst;
  // lstat looks at the name itself, so a symbolic link counts as not regular and is refused,
  // whatever it points to.
  bool exists = ::lstat(real.c_str(), &lst) == 0;
  if (exists && !S_ISREG(lst.st_mode)) return ftpd_reply(s, R_CANNOT_OPEN);
  // Replacing a file destroys the old contents, so it needs the right to delete as well as to
  // write.
  if (exists && !sys && !ftpd_has_right(s, dir.virt + name, FTPR_DELETE)) return ftpd_reply(s, R_REFUSED);
  Upload up;
  up.final_path = real;
  up.name = dir.virt + name;
  // Without the right to delete, a file that another session stored under
  // the name meanwhile stays as it is.
  up.no_replace = !exists && !sys && !ftpd_has_right(s, dir.virt + name, FTPR_DELETE);
  if (s->rest_offset != 0) {
    // Opened without O_TRUNC, because the bytes before the offset are the part the client has
    // already sent.
    up.file = ::open(real.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (up.file >= 0 && ::lseek(up.file, off_t(s->rest_offset), SEEK_SET) < 0) {
      ::close(up.file);
      up.file = -1;
    }
    s->rest_offset = 0;
  } else {
    up.file = open_temp(dir.real, &up.temp);
  }
  if (up.file < 0) return ftpd_reply(s, R_CANNOT_OPEN);
  std::string reply = lang_format(FTPD_REPLY_SECTION, g_ftpd_reply_texts, g_ftpd_reply_count, R_STOR_START,
                                  type_name(s), shown.c_str(), name.c_str());
  return start_upload(s, &up, reply);
}

// Stores under a name that did not exist before: the client's own if it is free, otherwise a
// numbered one. The exclusive create decides this, so two sessions cannot both get the same name.
int ftpd_cmd_stou(char* arg, FtpdSession* s) {
  ftpd_backslash_to_slash(arg);
  if (std::strchr(arg, '/') != nullptr) return ftpd_reply(s, R_SYNTAX);
  if (ftpd_data_busy(s)) return ftpd_reply_main(s, MSG_TRANSFER_RUNNING);
  const VfsState& dir = *s->cwd;
  if (dir.real.empty()) return refuse_virtual(s, dir);
  if (!ftpd_system_account(s) && !ftpd_has_right(s, dir.virt, FTPR_WRITE)) return ftpd_reply(s, R_REFUSED);
  Upload up;
  std::string name = arg;
  // With a restart offset the new file is written directly from that offset. If the name cannot be
  // created, the code below reserves one instead.
  if (ftpd_plain_name(name) && s->rest_offset != 0) {
    up.final_path = dir.real + name;
    up.file = ::open(up.final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (up.file >= 0) {
      up.placeholder = true;
      if (::lseek(up.file, off_t(s->rest_offset), SEEK_SET) < 0) {
        upload_discard(&up);
        return ftpd_reply(s, R_CANNOT_OPEN);
      }
      s->rest_offset = 0;
    }
  }
  if (up.file < 0) {
    // The name is reserved by creating it exclusively; the data goes into
    // a temporary and replaces the empty file at the end.
    int reserved = -1;
    if (ftpd_plain_name(name)) {
      up.final_path = dir.real + name;
      reserved = ::open(up.final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    // Tries 00000000.FTP, 00000001.FTP and so on in hexadecimal, so the eleventh name is
    // 0000000A.FTP. Names of this form take 13 bytes with the final zero and fit into u.
    for (unsigned long n = 0; reserved < 0 && n < 100000; ++n) {
      // In the first round there may have been no open yet, so errno could be left from some other
      // call. Later it comes from the round before, and an error other than a taken name ends the
      // search.
      if (errno != EEXIST && n > 0) break;
      char u[16];
      std::snprintf(u, sizeof u, "%08lX.FTP", n);
      name = u;
      up.final_path = dir.real + name;
      reserved = ::open(up.final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (reserved < 0) return ftpd_reply(s, R_CANNOT_OPEN);
    ::close(reserved);
    // Lets upload_discard remove the empty file if the upload fails. no_replace stays false, as
    // the commit has to rename over this placeholder.
    up.placeholder = true;
    up.file = open_temp(dir.real, &up.temp);
    if (up.file < 0) {
      ::unlink(up.final_path.c_str());
      return ftpd_reply(s, R_CANNOT_OPEN);
    }
  }
  up.name = up.final_path;
  // Once the upload is complete the name is the client's.
  return start_upload(s, &up, "150 FILE : " + name);
}

// Adds to the file in place, creating it if needed. There is no temporary, so after a broken
// transfer the part that arrived stays at the end of the file.
int ftpd_cmd_appe(char* arg, FtpdSession* s) {
  if (arg[0] == '\0') return ftpd_reply(s, R_SYNTAX);
  if (ftpd_data_busy(s)) return ftpd_reply_main(s, MSG_TRANSFER_RUNNING);
  // Copied first, because upload_dir changes arg; the session log gets the name as the client
  // typed it.
  std::string given = arg;
  VfsState dir;
  std::string name, shown;
  int rc = upload_dir(s, arg, &dir, &name, &shown);
  if (rc != 1) return rc;
  if (dir.real.empty()) return refuse_virtual(s, dir);
  if (!ftpd_system_account(s) && !ftpd_has_right(s, dir.virt, FTPR_WRITE)) return ftpd_reply(s, R_REFUSED);
  if (ftpd_guest_without_delete(s)) return ftpd_reply(s, R_REFUSED);
  Upload up;
  up.final_path = dir.real + name;
  up.name = given;
  // O_APPEND puts each write at the current end, even if the file grows meanwhile, and O_NOFOLLOW
  // makes the open fail on a symbolic link.
  up.file = ::open(up.final_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  struct stat st;
  if (up.file >= 0 && (::fstat(up.file, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(up.file);
    up.file = -1;
  }
  if (up.file < 0) return ftpd_reply(s, R_CANNOT_OPEN);
  std::string reply = lang_format(FTPD_REPLY_SECTION, g_ftpd_reply_texts, g_ftpd_reply_count, R_STOR_START,
                                  type_name(s), shown.c_str(), name.c_str());
  return start_upload(s, &up, reply);
}

// Returns the new length; buf needs room for len plus the number of line feeds, at worst twice
// len. "a\nb\n" has 4 bytes and 2 line feeds and becomes the 6 bytes "a\r\nb\r\n".
size_t ftpd_lf_to_crlf(uint8_t* buf, size_t len) {
  size_t lf = 0;
  for (size_t i = 0; i < len; ++i) lf += buf[i] == '\n';
  if (lf == 0) return len;
  // From the end backwards, so that the block converts in place.
  size_t out = len + lf;
  for (size_t i = len; i-- > 0;) {
    buf[--out] = buf[i];
    if (buf[i] == '\n') buf[--out] = '\r';
  }
  return len + lf;
}

// Turns CR LF into LF and keeps a lone CR. The state carries a CR across blocks: "a\r" gives "a"
// and holds the CR, then "\nb" gives "\nb". out needs len + 1 bytes and must not overlap in, since
// a held CR is written before the first input byte is copied.
size_t ftpd_crlf_to_lf(FtpdCrlf* st, const uint8_t* in, size_t len, uint8_t* out) {
  size_t n = 0;
  size_t i = 0;
  if (st->held_cr) {
    st->held_cr = false;
    if (len > 0 && in[0] == '\n') {
      out[n++] = '\n';
      i = 1;
    } else {
      out[n++] = '\r';
    }
  }
  for (; i < len; ++i) {
    if (in[i] == '\r') {
      // The next byte is in the next block, so it is not yet known whether this CR belongs to a
      // line end.
      if (i + 1 == len) {
        st->held_cr = true;
        break;
      }
      // Only the CR is dropped; the next round copies the line feed.
      if (in[i + 1] == '\n') continue;
    }
    out[n++] = in[i];
  }
  return n;
}

// To be called once after the last block: a CR still held then has no line feed after it and
// belongs to the data. Returns the number of bytes put into out, 0 or 1.
size_t ftpd_crlf_flush(FtpdCrlf* st, uint8_t* out) {
  if (!st->held_cr) return 0;
  st->held_cr = false;
  out[0] = '\r';
  return 1;
}
