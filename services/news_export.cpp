#include "services/news_export.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "core/task.h"
#include "fido/q_store.h"
#include "mailxport/uucp.h"
#include "services/gate_cfg.h"
#include "services/news_head.h"
#include "services/news_nntp.h"

namespace {

constexpr uint32_t TXT_PACK_FAILED = 386;      // %i: the exit code
constexpr uint32_t TXT_NO_POSTING = 595;       // %s: the server
constexpr uint32_t TXT_POST_REFUSED = 596;     // %s, %s: the server, its reply
constexpr uint32_t TXT_REJECTED = 634;         // %s, %s: the server, its reply
constexpr uint32_t TXT_NO_REPLIES = 1260;      // %s: the replies file
constexpr uint32_t TXT_BATCH_FAILED = 1261;    // %s: the directory
constexpr uint32_t TXT_ARTICLE_LENGTH = 1262;  // %s: the article

constexpr uint8_t KIND_NNTP = 0;
constexpr uint8_t KIND_SOUP = 1;
constexpr uint8_t KIND_UUCP = 2;
constexpr uint8_t KIND_BAG = 3;

std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// The NNTP texts go where the connection logs.
template <typename... Args>
void conn_msg(const NewsOut* o, int level, uint32_t n, Args... args) {
  NewsLogFn f = o->conn != nullptr && o->conn->log != nullptr ? o->conn->log : log_write;
  f(level, "%s", msg(n, args...).c_str());
}

std::string with_slash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string server_name(const NewsServerRecord* s) { return field(s->name, sizeof s->name); }

// The directory the batch of a file kind goes to.
std::string out_dir(const NewsServerRecord* s) {
  if ((s->kind & NEWS_SOURCE_MASK) == KIND_BAG) return with_slash(field(s->bag_dir, sizeof s->bag_dir));
  return with_slash(field(s->host, sizeof s->host));
}

// The pack command of the server's export compression, or null.
const PackCommand* pack_command(const NewsServerRecord* s) {
  unsigned mode = (s->kind & NEWS_PACK_MASK) >> NEWS_PACK_SHIFT;
  if (mode == 0 || mode > 2 || g_cfg.pack_cmds == nullptr) return nullptr;
  const char* want = mode == 1 ? "gz" : "z";
  for (unsigned i = 0; i < (g_cfg.pack_cmd_count & 63u); ++i) {
    const PackCommand& p = g_cfg.pack_cmds[i];
    if (strncasecmp(p.extension, want, sizeof p.extension) == 0 && strnlen(p.extension, sizeof p.extension) ==
                                                                        std::strlen(want) &&
        p.command[0] != '\0')
      return &p;
  }
  return nullptr;
}

bool write_all(FileHandle* f, const void* p, size_t n) { return fio_write(p, 1, n, f) == n; }

// Creates an empty file under a temporary name in dir.
FileHandle* temp_create(const std::string& dir, std::string* path) {
  char buf[CFG_PATH_SIZE + 32];
  for (int tries = 0; tries < 5; ++tries) {
    fio_temp_name(buf, dir.c_str());
    FileHandle* f = fio_open(static_cast<const char*>(buf), "n+bCs");
    if (f != nullptr) {
      *path = buf;
      return f;
    }
    if (errno != EEXIST) break;
  }
  return nullptr;
}

// Writes a small file whole under a temporary name in dir, syncs it and
// gives it its final name (never replacing a file). 0 or the errno.
int publish_text(const std::string& dir, const std::string& final_path, const std::string& text) {
  std::string tmp;
  FileHandle* f = temp_create(dir, &tmp);
  if (f == nullptr) return errno != 0 ? errno : EIO;
  bool ok = write_all(f, text.data(), text.size()) && fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  int r = ok ? fio_rename_noreplace(tmp.c_str(), final_path.c_str()) : EIO;
  if (r != 0) fio_delete_name(tmp.c_str());
  return r;
}

// Syncs a directory, so that the names given in it survive a crash.
void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Closes the batch after a sync: true when its bytes are on the disk.
bool close_synced(NewsOut* o) {
  bool ok = fio_sync(o->out) == 0;
  if (fio_close(o->out) != 0) ok = false;
  o->out = nullptr;
  return ok;
}

void drop_batch(NewsOut* o) {
  if (o->out != nullptr) fio_close(o->out);
  o->out = nullptr;
  if (!o->temp_path.empty()) fio_delete_name(o->temp_path.c_str());
  o->temp_path.clear();
  o->pending = 0;
}

// Cuts the batch back to where the current article began.
void cut_back(NewsOut* o) {
  if (o->out == nullptr) return;
  if (fio_flush(o->out) != 0 || fio_set_size(o->out, o->article_start) != 1 ||
      fio_seek(o->out, o->article_start, SEEK_SET) != 0) {
    // A batch that cannot be cut is given up whole: its articles stay
    // queued.
    log_msg(LOG_ERROR, TXT_BATCH_FAILED, o->temp_path.c_str());
    drop_batch(o);
    o->gave_up = true;
  }
}

bool commit_bag(NewsOut* o) {
  std::string dir = out_dir(o->server);
  unsigned long n = static_cast<unsigned long>(std::time(nullptr));
  for (int tries = 0; tries < 1000; ++tries, ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "%lx.bag", n);
    int r = fio_rename_noreplace(o->temp_path.c_str(), (dir + name).c_str());
    if (r == 0) {
      sync_dir(dir);
      return true;
    }
    if (r != EEXIST) break;
  }
  return false;
}

bool commit_soup(NewsOut* o) {
  std::string dir = out_dir(o->server);
  std::string replies = dir + "replies";
  bool ok = false;
  os_mutex_lock(&o->server->mutex);
  FileHandle* r = fio_open(replies.c_str(), "+bCs");
  if (r == nullptr) {
    log_msg(LOG_ERROR, TXT_NO_REPLIES, replies.c_str());
  } else {
    for (int i = 0; i < 100000; ++i) {
      std::string msg_path = dir + std::to_string(i) + ".msg";
      int e = fio_rename_noreplace(o->temp_path.c_str(), msg_path.c_str());
      if (e == EEXIST) continue;
      if (e != 0) break;
      // The message file is in place before the line that names it: a
      // reader never finds a line without its file.
      sync_dir(dir);
      char line[32];
      int len = std::snprintf(line, sizeof line, "%i\tnews\tBn\n", i);
      ok = fio_seek(r, 0, SEEK_END) == 0 && write_all(r, line, size_t(len)) && fio_sync(r) == 0;
      if (!ok) fio_delete_name(msg_path.c_str());
      break;
    }
    if (fio_close(r) != 0) ok = false;
  }
  os_mutex_unlock(&o->server->mutex);
  return ok;
}

// Compresses the uncompressed batch at `plain` with the pack command into
// a data file under a temporary name in dir. The data file's path, or
// empty when the command failed (the batch is then sent as it is).
std::string pack_batch(const PackCommand* p, const std::string& plain, const std::string& dir, char letter) {
  char packed[CFG_PATH_SIZE + 32];
  fio_temp_name(packed, g_cfg.temp_dir);
  std::string cmd = std::string(field(p->command, sizeof p->command)) + " < '" + plain + "' > '" + packed + "'";
  int rc = std::system(cmd.c_str());
  int code = rc == -1 ? -1 : WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  if (code != 0) {
    log_msg(LOG_ERROR, TXT_PACK_FAILED, code);
    fio_delete_name(packed);
    return std::string();
  }
  std::string out_path;
  FileHandle* out = temp_create(dir, &out_path);
  FileHandle* in = fio_open(static_cast<const char*>(packed), "rbCs");
  bool ok = out != nullptr && in != nullptr;
  char head[16];
  int n = std::snprintf(head, sizeof head, "#! %cunbatch\n", letter);
  ok = ok && write_all(out, head, size_t(n)) && fio_copy_stream(in, out) == 0 && fio_sync(out) == 0;
  if (in != nullptr) fio_close(in);
  if (out != nullptr && fio_close(out) != 0) ok = false;
  fio_delete_name(packed);
  if (!ok) {
    if (!out_path.empty()) fio_delete_name(out_path.c_str());
    return std::string();
  }
  return out_path;
}

bool commit_uucp(NewsOut* o) {
  NewsServerRecord* s = o->server;
  UucpSpool spool{};
  std::snprintf(spool.dir, sizeof spool.dir, "%s", out_dir(s).c_str());
  std::snprintf(spool.system, sizeof spool.system, "%s", field(s->uucp_system, sizeof s->uucp_system).c_str());
  spool.grade = 'N';
  spool.layout = UUCP_LAYOUT_UNIX;
  std::string dir = spool.dir;

  // The data: compressed when a pack command is configured and works, else
  // the batch as it is.
  std::string data = o->temp_path;
  std::string packed;
  if (const PackCommand* p = pack_command(s)) {
    unsigned mode = (s->kind & NEWS_PACK_MASK) >> NEWS_PACK_SHIFT;
    packed = pack_batch(p, o->temp_path, dir, mode == 1 ? 'g' : 'c');
    if (!packed.empty()) data = packed;
  }
  if (data != o->temp_path || o->temp_path.compare(0, dir.size(), dir) != 0) {
    // The uncompressed batch was made in the work directory: a copy of it
    // beside the job's files, so that the rename stays on one file system.
    if (data == o->temp_path) {
      std::string copy;
      FileHandle* out = temp_create(dir, &copy);
      FileHandle* in = fio_open(o->temp_path.c_str(), "rbCs");
      bool ok = out != nullptr && in != nullptr && fio_copy_stream(in, out) == 0 && fio_sync(out) == 0;
      if (in != nullptr) fio_close(in);
      if (out != nullptr && fio_close(out) != 0) ok = false;
      if (!ok) {
        if (!copy.empty()) fio_delete_name(copy.c_str());
        return false;
      }
      packed = copy;
      data = copy;
    }
  }

  std::string sys6 = field(spool.system, 6);
  uint16_t seq = uint16_t(std::time(nullptr));
  bool ok = false;
  for (int round = 0; round < 64 && !ok; ++round) {
    char *cmd = nullptr, *dname = nullptr, *xname = nullptr;
    const char* job = nullptr;
    if (uucp_job_names(&spool, &cmd, &dname, &xname, &seq, &job) == 0) break;
    std::string job6 = field(job, 6);
    std::string dpath = dir + dname, xpath = dir + xname, cpath = dir + cmd;
    // Data first, the command file last: a UUCP program takes a job by its
    // command file and must find the other two whole.
    int r = fio_rename_noreplace(data.c_str(), dpath.c_str());
    if (r == 0) {
      sync_dir(dir);
      char x[512], c[512];
      std::snprintf(x, sizeof x, "# Kovaline 2.24\nU uucp %s\nZ\nF D.%s%s\nI D.%s%s\nC rnews\n", spool.system,
                    sys6.c_str(), job6.c_str(), sys6.c_str(), job6.c_str());
      std::snprintf(c, sizeof c, "S %s D.%s%s uucp - %s 0666\nS %s X.%s%s uucp - %s 0666\n", dname, sys6.c_str(),
                    job6.c_str(), dname, xname, sys6.c_str(), job6.c_str(), xname);
      r = publish_text(dir, xpath, x);
      if (r == 0) {
        sync_dir(dir);
        r = publish_text(dir, cpath, c);
        if (r != 0) fio_delete_name(xpath.c_str());
      }
      if (r == 0) sync_dir(dir);
      if (r != 0 && ::rename(dpath.c_str(), data.c_str()) != 0) r = EIO;
      ok = r == 0;
    }
    std::free(cmd);
    std::free(dname);
    std::free(xname);
    if (!ok && r != EEXIST) break;
    ++seq;
  }
  if (!packed.empty() && !ok) fio_delete_name(packed.c_str());
  if (ok && data != o->temp_path) fio_delete_name(o->temp_path.c_str());
  return ok;
}

}  // namespace

std::string news_rnews_line(uint64_t len) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "#! rnews %llu\n", static_cast<unsigned long long>(len));
  return buf;
}

void news_soup_length(uint64_t len, uint8_t out[4]) {
  uint32_t v = uint32_t(len);
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

int news_out_begin(void*, TransferFile* file, void* ctx) {
  auto* o = static_cast<NewsOut*>(ctx);
  if (o == nullptr || file == nullptr || o->gave_up) return NEWS_OUT_GIVE_UP;
  o->expect = file->size;
  o->written = 0;
  // A SOUP length has four bytes: a larger article cannot be announced.
  if (o->kind == KIND_SOUP && file->size > 0xFFFFFFFFull) return NEWS_OUT_REFUSED;
  if (o->kind == KIND_NNTP) {
    if (o->conn == nullptr || news_nntp_connect(o->conn, o->server) < 0) {
      o->gave_up = true;
      return NEWS_OUT_GIVE_UP;
    }
    int r = news_nntp_post_begin(o->conn);
    if (r == NEWS_OK) {
      o->posting = true;
      return NEWS_OUT_GO_ON;
    }
    if (r == NEWS_ERR_NOPOST)
      conn_msg(o, LOG_ERROR, TXT_NO_POSTING, server_name(o->server).c_str());
    else if (r != NEWS_ERR_LOST)
      conn_msg(o, LOG_ERROR, TXT_POST_REFUSED, server_name(o->server).c_str(), o->conn->line);
    o->gave_up = true;
    return NEWS_OUT_GIVE_UP;
  }
  if (o->out == nullptr) {
    std::string dir = out_dir(o->server);
    if (o->kind == KIND_SOUP && !fio_exists_name((dir + "replies").c_str())) {
      // Without a replies file the reader would never see a message file.
      log_msg(LOG_ERROR, TXT_NO_REPLIES, (dir + "replies").c_str());
      o->gave_up = true;
      return NEWS_OUT_GIVE_UP;
    }
    // A batch to be packed is made in the work directory.
    if (o->kind == KIND_UUCP && pack_command(o->server) != nullptr) dir = g_cfg.temp_dir;
    o->out = temp_create(dir, &o->temp_path);
    if (o->out == nullptr) {
      log_msg(LOG_ERROR, TXT_BATCH_FAILED, dir.c_str());
      o->gave_up = true;
      return NEWS_OUT_GIVE_UP;
    }
    o->pending = 0;
  }
  o->article_start = fio_tell(o->out);
  bool ok;
  if (o->kind == KIND_SOUP) {
    uint8_t len[4];
    news_soup_length(file->size, len);
    ok = write_all(o->out, len, 4);
  } else {
    std::string line = news_rnews_line(file->size);
    ok = write_all(o->out, line.data(), line.size());
  }
  if (!ok) {
    cut_back(o);
    o->gave_up = true;
    return NEWS_OUT_GIVE_UP;
  }
  return NEWS_OUT_GO_ON;
}

int news_out_write(const uint8_t* data, size_t len, void* ctx) {
  auto* o = static_cast<NewsOut*>(ctx);
  if (o == nullptr || o->gave_up) return NEWS_OUT_GIVE_UP;
  // Never more than the length the batch line announced: the reader would
  // take the rest for the next article.
  if (o->written + len > o->expect) return NEWS_OUT_REFUSED;
  o->written += len;
  if (o->kind == KIND_NNTP) {
    if (news_nntp_write(o->conn, reinterpret_cast<const char*>(data), len) != NEWS_OK) {
      o->gave_up = true;
      return NEWS_OUT_GIVE_UP;
    }
    return NEWS_OUT_GO_ON;
  }
  if (o->out == nullptr || !write_all(o->out, data, len)) {
    o->gave_up = true;
    return NEWS_OUT_GIVE_UP;
  }
  return NEWS_OUT_GO_ON;
}

int news_out_end(void*, TransferFile* file, void* ctx) {
  auto* o = static_cast<NewsOut*>(ctx);
  if (o == nullptr || o->gave_up) return NEWS_OUT_GIVE_UP;
  if (o->written != o->expect) {
    log_msg(LOG_ERROR, TXT_ARTICLE_LENGTH, file != nullptr ? file->path.c_str() : "");
    if (o->kind != KIND_NNTP) {
      cut_back(o);
      return NEWS_OUT_REFUSED;
    }
    news_out_finish(0, file, o);
    return NEWS_OUT_GIVE_UP;
  }
  if (o->kind != KIND_NNTP) {
    ++o->pending;
    return NEWS_OUT_GO_ON;
  }
  o->posting = false;
  int r = news_nntp_post_end(o->conn);
  switch (r) {
    case NEWS_OK:
      ++o->delivered;
      ++o->counted;
      return NEWS_OUT_GO_ON;
    case NEWS_ERR_DONE:
      // The server will never take it: done with, not posted again.
      conn_msg(o, LOG_ERROR, TXT_REJECTED, server_name(o->server).c_str(), o->conn->line);
      ++o->delivered;
      return NEWS_OUT_GO_ON;
    case NEWS_ERR_NOPOST:
    case NEWS_ERR_LOST:
      o->gave_up = true;
      return NEWS_OUT_GIVE_UP;
    default:
      return NEWS_OUT_REFUSED;
  }
}

void news_out_finish(int, TransferFile*, void* ctx) {
  auto* o = static_cast<NewsOut*>(ctx);
  if (o == nullptr) return;
  if (o->kind != KIND_NNTP) {
    cut_back(o);
    return;
  }
  if (o->posting) {
    // The server holds the start of an article that will not be whole:
    // only a lost connection keeps it from being posted cut short.
    o->posting = false;
    news_nntp_close(o->conn, nullptr);
    o->gave_up = true;
  }
}

bool news_out_commit(NewsOut* o) {
  if (o == nullptr || o->kind == KIND_NNTP) return true;
  if (o->out == nullptr) {
    o->pending = 0;
    return true;
  }
  if (o->pending == 0) {
    drop_batch(o);
    return true;
  }
  bool ok = close_synced(o);
  if (ok) {
    switch (o->kind) {
      case KIND_SOUP: ok = commit_soup(o); break;
      case KIND_UUCP: ok = commit_uucp(o); break;
      case KIND_BAG: ok = commit_bag(o); break;
      default: ok = false; break;
    }
  }
  if (!ok) {
    log_msg(LOG_ERROR, TXT_BATCH_FAILED, out_dir(o->server).c_str());
    drop_batch(o);
    return false;
  }
  o->delivered += o->pending;
  o->counted += o->pending;
  o->pending = 0;
  o->temp_path.clear();
  return true;
}

void news_export_server(NewsOut* o, void* window) {
  if (o->kind != KIND_NNTP) {
    // A batch a killed run left under its temporary name was never
    // delivered: its articles are still queued. One task serves a server,
    // and the busy semaphore keeps a second program away.
    fio_delete_wild("%s*.kvt", out_dir(o->server).c_str());
  }
  std::vector<QueueNode*> queues;
  QueueNode* cursor = nullptr;
  while (q_select_next(QSEL_SEND_LINK, &cursor, o->server) != 0 && cursor != nullptr) queues.push_back(cursor);
  if (queues.empty()) return;

  struct Slot {
    QueueNode* q;
    int acc = QS_RESULT_NONE;
    int prev = 0;
    bool done = false;
    QueueRecord* rec = nullptr;
    int result = 0;
  };
  std::vector<Slot> slots;
  slots.reserve(queues.size());
  for (QueueNode* q : queues) slots.push_back(Slot{q});
  TransferCallbacks cb{news_out_begin, news_out_write, news_out_end, news_out_finish, o};

  // Rounds of one article per queue. The articles of a round share one
  // batch, and leave their queues only once it is in place: until then
  // neither their files nor the marks of their sources are touched.
  for (bool any = true; any;) {
    any = false;
    for (Slot& s : slots) {
      if (s.done) continue;
      s.rec = q_next_file(s.q, s.prev != 0 ? 1u : 0u, nullptr);
      if (s.rec == nullptr) {
        s.done = true;
        continue;
      }
      any = true;
      s.result = o->gave_up ? QF_RESULT_FAILED : q_send_file(s.rec, s.q, window, 5, &cb);
    }
    bool safe = news_out_commit(o);
    for (Slot& s : slots) {
      if (s.rec == nullptr) continue;
      int r = s.result == QF_RESULT_SENT && !safe ? QF_RESULT_FAILED : s.result;
      s.acc = q_merge_result(s.acc, r);
      q_after_send(s.rec, s.q, r);
      s.prev = r;
      s.rec = nullptr;
      if (o->gave_up && r != QF_RESULT_SENT) s.done = true;
    }
    if (!safe) o->gave_up = true;
  }
  // A queue given up keeps its unsent articles for the next cycle.
  for (Slot& s : slots) {
    int result = s.acc;
    if (o->gave_up && s.prev != QF_RESULT_SENT) result = q_merge_result(result, QF_RESULT_FAILED);
    q_finish(s.q, result);
  }
}

void* news_export_thread(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, TASK_PROLOGUE_RUN_AS)) return nullptr;
  auto* entry = reinterpret_cast<GateEntry*>(arg->data != nullptr ? *arg->data : 0);
  NewsServerRecord* server = entry != nullptr && entry->news_area != nullptr ? entry->news_area->server : nullptr;
  if (server == nullptr) {
    task_body_end(arg);
    return nullptr;
  }
  NewsOut out;
  out.server = server;
  out.cfg = gate_cfg_acquire();
  out.kind = uint8_t(server->kind & NEWS_SOURCE_MASK);
  out.path_name = news_path_name(out.cfg, server);
  void* window = arg->window != nullptr ? *arg->window : nullptr;
  NewsConn* own = nullptr;
  if (out.kind == KIND_NNTP) {
    auto* conn = arg->session != nullptr ? static_cast<NewsConn*>(*arg->session) : nullptr;
    if (conn == nullptr) {
      conn = new NewsConn{};
      if (arg->session != nullptr)
        *arg->session = conn;
      else
        own = conn;
    }
    // A kept connection that is closed may be tried again by this task.
    if (conn->sock < 0) conn->flags = uint8_t(conn->flags & ~NEWS_FL_TRIED);
    conn->window = window;
    out.conn = conn;
  }
  news_export_server(&out, window);
  drop_batch(&out);
  if (own != nullptr) task_cleanup_news(own);
  os_mutex_lock(&g_news_count_lock);
  g_news_count += out.counted;
  os_mutex_unlock(&g_news_count_lock);
  task_body_end(arg);
  return nullptr;
}

bool news_export_register() {
  return task_register_kind(LINK_NEWS, g_fetch_task_routines[LINK_NEWS], g_fetch_task_cleanups[LINK_NEWS],
                            news_export_thread, task_cleanup_news);
}
