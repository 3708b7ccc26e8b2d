// The news import task and its sources.
#include "services/news_import.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <mutex>

#include "core/cfg_gateway.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sys_run.h"
#include "core/sys_state.h"
#include "core/task.h"
#include "fido/arc.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"
#include "mailxport/uucp.h"
#include "services/gate_cfg.h"
#include "services/gate_inet.h"
#include "services/news_head.h"
#include "services/news_nntp.h"

namespace {

constexpr uint32_t MSG_NOTHING_NEW = 599;
constexpr uint32_t MSG_OVERVIEW = 600;
constexpr uint32_t MSG_NOT_BATCH = 614;
constexpr uint32_t MSG_KEEP_FAILED = 1250;
constexpr uint32_t MSG_BAD_LENGTH = 1251;
constexpr uint32_t MSG_KEPT = 1252;
constexpr uint32_t MSG_OWN = 1253;
constexpr uint32_t MSG_SOUP_AREAS = 1254;

// A decoded article larger than this keeps its text in the work
// directory rather than the temporary one.
constexpr long TEXT_IN_WORK_DIR = 100000;
constexpr size_t BATCH_LINE_MAX = 4096;
constexpr size_t OVERVIEW_LINE_MAX = 16384;
constexpr size_t SOUP_AREAS_MAX = 10000;

std::string slash(const char* dir) {
  std::string d = dir != nullptr ? dir : "";
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

// A new work file under a temporary name in dir: its handle ("+bcCs") and
// path, or null.
FileHandle* work_file(const std::string& dir, std::string* path) {
  char buf[512];
  if (dir.size() + 32 > sizeof buf) return nullptr;
  fio_temp_name(buf, dir.c_str());
  *path = buf;
  return fio_open(buf, "+bcCs");
}

// A work file kept for the next article: emptied when it is there, made
// when not. Made and deleted for every article, the files would cost the
// file system more than the articles themselves.
FileHandle* reuse_file(FileHandle** h, std::string* path, const std::string& dir) {
  if (*h != nullptr && (fio_seek(*h, 0, SEEK_SET) != 0 || fio_set_size(*h, 0) != 1)) {
    fio_close(*h);
    *h = nullptr;
    fio_delete_name(path->c_str());
    path->clear();
  }
  if (*h == nullptr) *h = work_file(dir, path);
  return *h;
}

void drop_file(FileHandle** h, std::string* path) {
  if (*h != nullptr) fio_close(*h);
  *h = nullptr;
  if (!path->empty()) fio_delete_name(path->c_str());
  path->clear();
}

// Copies n bytes; false when the source ended early or a write failed.
bool copy_bytes(FileHandle* src, FileHandle* dst, long n) {
  char chunk[16384];
  while (n > 0) {
    size_t want = size_t(n < long(sizeof chunk) ? n : long(sizeof chunk));
    size_t got = fio_read(chunk, 1, want, src);
    if (got == 0) return false;
    if (fio_write(chunk, 1, got, dst) != got) return false;
    n -= long(got);
  }
  return true;
}

// Reads one line (up to max bytes, its LF included) as it is.
bool read_raw_line(FileHandle* h, std::string* line, size_t max) {
  line->clear();
  int c;
  while (line->size() < max && (c = fio_getc(h)) != -1) {
    line->push_back(char(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

// ---------------------------------------------------------------- run state

// What one run knows of a news area (NNTP sources).
struct AreaRun {
  int state = 0;  // 0 not started, 1 overview fetched, 2 done, 3 its overview being fetched
  int tasks = 0;
  FileHandle* over = nullptr;
  std::string over_path;
  // The mark may pass only articles that are done: the lowest one that
  // failed, and every one another task is still gating, hold it back.
  uint64_t fail_floor = 0;    // the lowest article whose gating failed, 0 none
  std::set<uint64_t> in_flight;
  uint64_t done_max = 0;      // the highest article gated
};

// What one run knows of a server (batch sources).
struct ServerRun {
  bool exhausted = false;
  bool scan_open = false;
  FindData find{};
  char data_name[UUCP_NAME_BUF] = {};
  char exec_name[UUCP_NAME_BUF] = {};
  // SOUP: the areas file's lines still to read, and the ones it keeps.
  bool areas_read = false;
  bool areas_written = false;
  std::vector<std::string> soup_lines;
  size_t soup_next = 0;
  std::vector<std::string> areas_keep;
  int in_progress = 0;
};

std::mutex g_run_lock;
std::map<const void*, AreaRun> g_area_runs;
std::map<const void*, ServerRun> g_server_runs;

AreaRun& area_run(const NewsAreaRecord* a) {
  std::lock_guard<std::mutex> lk(g_run_lock);
  return g_area_runs[a];
}
ServerRun& server_run(const NewsServerRecord* s) {
  std::lock_guard<std::mutex> lk(g_run_lock);
  return g_server_runs[s];
}

void new_run() {
  std::lock_guard<std::mutex> lk(g_run_lock);
  for (auto& [key, a] : g_area_runs) drop_file(&a.over, &a.over_path);
  for (auto& [key, s] : g_server_runs)
    if (s.scan_open) os_find_close(&s.find);
  g_area_runs.clear();
  g_server_runs.clear();
}

bool area_polled(const NewsAreaRecord* a) {
  return a != nullptr && a->node != nullptr && (a->node->flags & NODE_SELECTED_POLL) != 0;
}

// ---------------------------------------------------------------- the import

struct Import {
  GateConfig* cfg = nullptr;
  NewsServerRecord* server = nullptr;
  ServerRun* srun = nullptr;
  GateEntry* entry = nullptr;
  NewsConn* conn = nullptr;
  std::string own_element;
  std::vector<uint8_t> marks;
  NewsHead head;
  FileHandle* art = nullptr;
  std::string art_path;
  long art_size = 0;
  // The decoded text, kept from article to article: in the temporary
  // directory, and in the work directory for large articles.
  FileHandle* text = nullptr;
  std::string text_path;
  FileHandle* text_big = nullptr;
  std::string text_big_path;
  // NNTP: the area read and the group selected on this connection.
  NewsAreaRecord* area = nullptr;
  AreaRun* arun = nullptr;
  std::string selected;
  uint64_t art_no = 0;
  // Batch sources: the batch being read.
  bool batch_open = false;
  NewsBatchReader reader;
  NewsKeep keep;
  std::string batch_path;
  std::string exec_path;   // kind 2: the job's execute file
  std::string idx_path;    // kind 1: the message file's index
  std::string soup_line;   // kind 1: the areas line of the message file
};

// ---- NNTP

// Ends this task's work on the current area; the last task on an area
// that is done deletes its overview file.
void nntp_leave_area(Import& im, bool done) {
  if (im.area == nullptr) return;
  os_mutex_lock(&im.server->mutex);
  if (done) im.arun->state = 2;
  if (--im.arun->tasks <= 0 && im.arun->state == 2) drop_file(&im.arun->over, &im.arun->over_path);
  os_mutex_unlock(&im.server->mutex);
  im.area = nullptr;
  im.arun = nullptr;
}

// Picks an area of this server: one not started, else one whose overview
// another task is reading. False when none is left.
bool nntp_pick_area(Import& im) {
  os_mutex_lock(&im.server->mutex);
  NewsAreaRecord* best = nullptr;
  AreaRun* best_run = nullptr;
  for (int want : {0, 1}) {
    for (unsigned i = 0; i < im.cfg->entry_count && best == nullptr; ++i) {
      NewsAreaRecord* a = im.cfg->entries[i].news_area;
      if (gate_entry_kind(im.cfg->entries[i]) != GATE_KIND_NEWS || a == nullptr || a->server != im.server ||
          !area_polled(a))
        continue;
      AreaRun& r = area_run(a);
      if (r.state == want) {
        best = a;
        best_run = &r;
      }
    }
    if (best != nullptr) break;
  }
  if (best != nullptr) {
    ++best_run->tasks;
    if (best_run->state == 0) best_run->state = 3;
  }
  os_mutex_unlock(&im.server->mutex);
  im.area = best;
  im.arun = best_run;
  return best != nullptr;
}

// Reads the group's overview into the area's shared work file. False when
// the source ends for this task.
bool nntp_fetch_overview(Import& im) {
  NewsAreaRecord* a = im.area;
  std::string path;
  FileHandle* f = work_file(slash(g_cfg.work_dir), &path);
  if (f == nullptr) {
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, path.c_str());
    // Left for another run: nothing of it was read.
    nntp_leave_area(im, false);
    return false;
  }
  os_mutex_lock(&a->mutex);
  int32_t mark = int32_t(a->mark);
  os_mutex_unlock(&a->mutex);
  int32_t before = mark;
  long lines = news_nntp_overview(im.conn, f, a->newsgroup, &mark);
  if (lines >= 0 || lines == NEWS_ERR_NOGROUP) im.selected = lines >= 0 ? a->newsgroup : "";
  if (mark != before) {
    os_mutex_lock(&a->mutex);
    a->mark = uint32_t(mark);
    a->changed = true;
    os_mutex_unlock(&a->mutex);
  }
  if (lines > 0) {
    log_msg(LOG_DETAIL, MSG_OVERVIEW, static_cast<unsigned long>(lines), a->newsgroup);
    fio_seek(f, 0, SEEK_SET);
    os_mutex_lock(&im.server->mutex);
    im.arun->over = f;
    im.arun->over_path = path;
    im.arun->state = 1;
    os_mutex_unlock(&im.server->mutex);
    return true;
  }
  drop_file(&f, &path);
  // A group the server does not have ends only that area; a lost
  // connection or a refusal ends the source for this task.
  bool go_on = lines == 0 || lines == NEWS_ERR_NOGROUP;
  nntp_leave_area(im, true);
  return go_on;
}

// The next line of the area's overview, under its server's mutex (the
// file is shared by the tasks on the area). False at its end.
bool nntp_next_line(Import& im, std::string* line) {
  os_mutex_lock(&im.server->mutex);
  bool got = false;
  if (im.arun->over != nullptr) {
    got = read_raw_line(im.arun->over, line, OVERVIEW_LINE_MAX);
    // The rest of an overlong line is skipped.
    if (got && line->back() != '\n') {
      std::string rest;
      while (read_raw_line(im.arun->over, &rest, OVERVIEW_LINE_MAX) && rest.back() != '\n') {
      }
    }
  }
  os_mutex_unlock(&im.server->mutex);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return got;
}

std::vector<std::string> split_tabs(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t t = s.find('\t', at);
    out.push_back(s.substr(at, t == std::string::npos ? std::string::npos : t - at));
    if (t == std::string::npos) break;
    at = t + 1;
  }
  return out;
}

int news_nntp_next(Import& im) {
  for (;;) {
    if (g_stop_requested.load() != 0) return 0;
    if (im.area == nullptr) {
      if (!nntp_pick_area(im)) return 0;
      if (im.arun->state == 3 && !nntp_fetch_overview(im)) return 0;
      continue;
    }
    if (im.arun->state != 1) {
      nntp_leave_area(im, false);
      continue;
    }
    std::string line;
    if (!nntp_next_line(im, &line)) {
      nntp_leave_area(im, true);
      continue;
    }
    // The first field is the article number (overview lines are tab
    // separated, the subject lines of XHDR blank separated).
    size_t n = 0;
    uint64_t no = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9' && no < (uint64_t(1) << 40))
      no = no * 10 + uint64_t(line[n++] - '0');
    if (n == 0 || no == 0) continue;
    // A task that takes over an area read by another selects the group on
    // its own connection first: ARTICLE numbers are per group.
    if (im.selected != im.area->newsgroup) {
      int r = news_nntp_group(im.conn, im.area->newsgroup);
      if (r == NEWS_ERR_NOGROUP) {
        nntp_leave_area(im, true);
        continue;
      }
      if (r != NEWS_OK) {
        nntp_leave_area(im, false);
        return 0;
      }
      im.selected = im.area->newsgroup;
    }
    reuse_file(&im.art, &im.art_path, slash(g_cfg.work_dir));
    if (im.art == nullptr) {
      nntp_leave_area(im, false);
      return 0;
    }
    char id[24];
    std::snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(no));
    int r = news_nntp_article(im.conn, im.art, id);
    if (r == NEWS_ERR_NOARTICLE) continue;
    if (r != NEWS_OK) {
      drop_file(&im.art, &im.art_path);
      nntp_leave_area(im, false);
      return 0;
    }
    std::vector<std::string> f = split_tabs(line);
    fio_seek(im.art, 0, SEEK_END);
    im.art_size = fio_tell(im.art);
    fio_seek(im.art, 0, SEEK_SET);
    int gateable = news_read_head(&im.head, im.art, nullptr, nullptr);
    // The overview's fields stand in for headers the article lacks.
    int values = 0;
    std::string* dst[4] = {&im.head.subject, &im.head.from, &im.head.date, &im.head.message_id};
    for (size_t k = 0; k < 4; ++k) {
      if (f.size() > k + 1 && !f[k + 1].empty()) {
        ++values;
        if (dst[k]->empty()) *dst[k] = f[k + 1].substr(0, NEWS_VALUE_MAX);
      }
    }
    fio_seek(im.art, 0, SEEK_SET);
    std::fill(im.marks.begin(), im.marks.end(), 0);
    if (values < 4 && gateable != NEWS_HEAD_GATEABLE) continue;
    for (unsigned i = 0; i < im.cfg->entry_count; ++i)
      if (im.cfg->entries[i].news_area == im.area) im.marks[i] = 1;
    im.art_no = no;
    os_mutex_lock(&im.area->mutex);
    im.arun->in_flight.insert(no);
    os_mutex_unlock(&im.area->mutex);
    return 1;
  }
}

// After an article: the area's mark moves up to it unless an earlier
// article of the area failed in this run.
void news_nntp_release(Import& im, bool ok) {
  if (im.area == nullptr || im.art_no == 0) return;
  os_mutex_lock(&im.area->mutex);
  AreaRun& r = *im.arun;
  r.in_flight.erase(im.art_no);
  if (!ok) {
    if (r.fail_floor == 0 || im.art_no < r.fail_floor) r.fail_floor = im.art_no;
  } else if (im.art_no > r.done_max) {
    r.done_max = im.art_no;
  }
  uint64_t up_to = r.done_max;
  if (r.fail_floor != 0 && r.fail_floor - 1 < up_to) up_to = r.fail_floor - 1;
  if (!r.in_flight.empty() && *r.in_flight.begin() - 1 < up_to) up_to = *r.in_flight.begin() - 1;
  if (up_to > INT32_MAX) up_to = INT32_MAX;
  int32_t mark = int32_t(im.area->mark);
  if (up_to > 0 && (mark < 0 || uint64_t(mark) < up_to)) {
    im.area->mark = uint32_t(up_to);
    im.area->changed = true;
  }
  os_mutex_unlock(&im.area->mutex);
  im.art_no = 0;
}

// ---- batches

// Ends the batch being read: with nothing kept its files go; with a keep
// file that is whole on disk the keep file replaces the data. A batch
// whose keep file could not be written stays as it was.
void batch_close(Import& im, int kind) {
  if (!im.batch_open) return;
  im.batch_open = false;
  bool read_whole = im.reader.ended && !im.reader.failed;
  if (im.reader.in != nullptr) fio_close(im.reader.in);
  im.reader.in = nullptr;
  bool keep_ok = news_keep_close(&im.keep);
  bool kept = !im.keep.path.empty();
  if (!read_whole || !keep_ok) {
    if (kept) fio_delete_name(im.keep.path.c_str());
    log_msg(LOG_ERROR, MSG_KEEP_FAILED, im.batch_path.c_str());
  } else if (kept) {
    if (std::rename(im.keep.path.c_str(), im.batch_path.c_str()) != 0) {
      fio_delete_name(im.keep.path.c_str());
      log_msg(LOG_ERROR, MSG_KEEP_FAILED, im.batch_path.c_str());
    } else {
      log_msg(LOG_DETAIL, MSG_KEPT, im.batch_path.c_str());
    }
  } else {
    fio_delete_name(im.batch_path.c_str());
    if (kind == 2 && !im.exec_path.empty()) fio_delete_name(im.exec_path.c_str());
    if (kind == 1 && !im.idx_path.empty()) fio_delete_name(im.idx_path.c_str());
  }
  // A SOUP message file that stays keeps its line in the areas file.
  if (kind == 1) {
    os_mutex_lock(&im.server->mutex);
    if (kept || !read_whole || !keep_ok) im.srun->areas_keep.push_back(im.soup_line);
    --im.srun->in_progress;
    os_mutex_unlock(&im.server->mutex);
  }
  im.keep = NewsKeep{};
  im.exec_path.clear();
  im.idx_path.clear();
}

bool batch_open(Import& im, const std::string& path, bool binary) {
  FileHandle* in = fio_open(path.c_str(), "rb65536");
  if (in == nullptr) return false;
  fio_seek(in, 0, SEEK_END);
  long size = fio_tell(in);
  fio_seek(in, 0, SEEK_SET);
  im.reader = NewsBatchReader{};
  im.reader.in = in;
  im.reader.file_size = size;
  im.reader.binary = binary;
  im.keep = NewsKeep{};
  size_t cut = path.rfind('/');
  im.keep.dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  im.batch_path = path;
  im.batch_open = true;
  return true;
}

// A compressed UUCP batch: unpacked by the configured command of its
// archive type into a file beside it, which replaces the data file only
// when the command succeeded. False when it stays as it is.
bool batch_unpack(Import& im, const std::string& dir, const std::string& data_path, const std::string& first) {
  FileHandle* in = fio_open(data_path.c_str(), "rb");
  if (in == nullptr) return false;
  fio_seek(in, long(first.size()), SEEK_SET);
  int type = arc_detect(in);
  if (type != ARC_GZIP && type != ARC_COMPRESS) {
    fio_close(in);
    log_msg(LOG_ERROR, MSG_NOT_BATCH, data_path.c_str());
    return false;
  }
  std::string work = slash(g_cfg.work_dir), packed;
  FileHandle* out = work_file(work, &packed);
  bool ok = out != nullptr && fio_copy_rest(in, out) >= 0 && fio_close(out) == 0;
  out = nullptr;
  fio_close(in);
  const char* command = g_cfg.unpack_cmds != nullptr ? g_cfg.unpack_cmds[type].command : "";
  std::string plain;
  if (ok && command[0] != '\0') {
    char tmp[512];
    if (dir.size() + 32 < sizeof tmp) {
      fio_temp_name(tmp, dir.c_str());
      plain = tmp;
      std::string line = std::string(command) + " < " + packed + " > " + plain;
      int status = sys_run_program(SYS_RUN_WAIT, line.c_str());
      struct stat st {};
      if (status != 0 || ::stat(plain.c_str(), &st) != 0 || st.st_size == 0) {
        log_msg(LOG_ERROR, ARC_MSG_FAILED, status);
        ok = false;
      }
    } else {
      ok = false;
    }
  } else {
    if (command[0] == '\0') log_msg(LOG_ERROR, ARC_MSG_NO_COMMAND, arc_type_name(type));
    ok = false;
  }
  fio_delete_name(packed.c_str());
  if (ok) {
    FileHandle* h = fio_open(plain.c_str(), "+b");
    ok = h != nullptr && fio_sync(h) == 0;
    if (h != nullptr) fio_close(h);
    ok = ok && std::rename(plain.c_str(), data_path.c_str()) == 0;
  }
  if (!ok && !plain.empty()) fio_delete_name(plain.c_str());
  (void)im;
  return ok;
}

// The next UUCP rnews job of the spool, opened. False when none is left.
bool spool_next_batch(Import& im) {
  UucpSpool spool{};
  std::snprintf(spool.dir, sizeof spool.dir, "%s", slash(field(im.server->host, sizeof im.server->host).c_str()).c_str());
  std::snprintf(spool.system, sizeof spool.system, "%s", field(im.server->uucp_system, sizeof im.server->uucp_system).c_str());
  spool.layout = UUCP_LAYOUT_UNIX;
  for (;;) {
    os_mutex_lock(&im.server->mutex);
    ServerRun& s = *im.srun;
    int r = 0;
    std::string data, exec;
    if (!s.exhausted) {
      if (!s.scan_open) s.data_name[0] = '\0';
      r = uucp_find_job(&spool, s.data_name, s.exec_name, &s.find, false);
      s.scan_open = r == 1;
      if (r == 1) {
        data = s.data_name;
        exec = s.exec_name;
      } else {
        s.exhausted = true;
      }
    }
    os_mutex_unlock(&im.server->mutex);
    if (r != 1) return false;
    std::string data_path = std::string(spool.dir) + data, exec_path = std::string(spool.dir) + exec;
    FileHandle* h = fio_open(data_path.c_str(), "rb");
    if (h == nullptr) continue;
    std::string first;
    read_raw_line(h, &first, BATCH_LINE_MAX);
    fio_close(h);
    if (first.rfind("#! ", 0) == 0 && first.size() > 10 && std::strchr("cgz", first[3]) != nullptr &&
        first.compare(4, 6, "unbatc") == 0) {
      if (!batch_unpack(im, spool.dir, data_path, first)) continue;
    }
    if (!batch_open(im, data_path, false)) continue;
    im.exec_path = exec_path;
    return true;
  }
}

// The next file of a batch directory, opened.
bool dir_next_batch(Import& im) {
  std::string dir = slash(field(im.server->host, sizeof im.server->host).c_str());
  for (;;) {
    os_mutex_lock(&im.server->mutex);
    ServerRun& s = *im.srun;
    std::string name;
    if (!s.exhausted) {
      int r = s.scan_open ? os_find_next(&s.find) : os_find_first((dir + "*").c_str(), 0, &s.find);
      s.scan_open = true;
      if (r == 0) {
        name = s.find.name;
      } else {
        os_find_close(&s.find);
        s.scan_open = false;
        s.exhausted = true;
      }
    }
    os_mutex_unlock(&im.server->mutex);
    if (name.empty()) return false;
    // Our own work and keep files are never batches.
    if (name[0] == '.' || (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".kvt") == 0)) continue;
    std::string path = dir + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (batch_open(im, path, false)) return true;
  }
}

// Writes the SOUP areas file again: the lines the import keeps (other
// formats, and message files that still hold articles), or no file.
void soup_write_areas(Import& im, const std::string& dir) {
  std::string areas = dir + "areas";
  if (im.srun->areas_keep.empty()) {
    fio_delete_name(areas.c_str());
    return;
  }
  std::string tmp;
  FileHandle* h = work_file(dir, &tmp);
  bool ok = h != nullptr;
  for (const std::string& l : im.srun->areas_keep)
    if (ok) ok = fio_write(l.data(), 1, l.size(), h) == l.size() && fio_putc('\n', h) != -1;
  if (h != nullptr) {
    ok = fio_sync(h) == 0 && ok;
    ok = fio_close(h) == 0 && ok;
  }
  if (!ok || std::rename(tmp.c_str(), areas.c_str()) != 0) {
    if (!tmp.empty()) fio_delete_name(tmp.c_str());
    log_msg(LOG_ERROR, MSG_SOUP_AREAS, areas.c_str());
  }
}

bool soup_next_batch(Import& im) {
  std::string dir = slash(field(im.server->host, sizeof im.server->host).c_str());
  for (;;) {
    os_mutex_lock(&im.server->mutex);
    ServerRun& s = *im.srun;
    if (!s.areas_read) {
      s.areas_read = true;
      std::string areas = dir + "areas";
      FileHandle* h = nullptr;
      for (int tries = 0; tries < 10; ++tries) {
        h = fio_open(areas.c_str(), "rb");
        if (h != nullptr || errno == ENOENT) break;
        os_sleep_ms(1000, 0);
      }
      if (h == nullptr) {
        s.areas_written = true;  // nothing to write back
      } else {
        std::string line;
        size_t lines = 0;
        while (read_raw_line(h, &line, BATCH_LINE_MAX)) {
          // An areas file beyond any packet's size is not held in memory:
          // what was read is imported, and the file is left as it is for
          // the lines behind (a used-up message file's line drops out when
          // its file is found gone).
          if (++lines > SOUP_AREAS_MAX) {
            s.areas_written = true;
            break;
          }
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
          if (line.empty()) continue;
          std::vector<std::string> f = split_tabs(line);
          bool ours = f.size() >= 3 && !f[0].empty() && (f[2][0] == 'u' || f[2][0] == 'B') &&
                      f[0].find('/') == std::string::npos && f[0] != "." && f[0] != "..";
          if (ours)
            s.soup_lines.push_back(line);
          else
            s.areas_keep.push_back(line);
        }
        fio_close(h);
      }
    }
    std::string line;
    if (s.soup_next < s.soup_lines.size()) {
      line = s.soup_lines[s.soup_next++];
      ++s.in_progress;
    } else if (s.in_progress == 0 && !s.areas_written) {
      s.areas_written = true;
      soup_write_areas(im, dir);
    }
    os_mutex_unlock(&im.server->mutex);
    if (line.empty()) return false;
    std::vector<std::string> f = split_tabs(line);
    std::string msg_path = dir + f[0] + ".msg";
    im.soup_line = line;
    struct stat st {};
    if (::lstat(msg_path.c_str(), &st) != 0) {
      // Nothing to read: its line goes.
      os_mutex_lock(&im.server->mutex);
      --im.srun->in_progress;
      os_mutex_unlock(&im.server->mutex);
      fio_delete_name((dir + f[0] + ".idx").c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode) || !batch_open(im, msg_path, f[2][0] == 'B')) {
      os_mutex_lock(&im.server->mutex);
      im.srun->areas_keep.push_back(line);
      --im.srun->in_progress;
      os_mutex_unlock(&im.server->mutex);
      continue;
    }
    im.idx_path = dir + f[0] + ".idx";
    return true;
  }
}

// Appends the current article to the batch's keep file in the batch's
// own form. False when it could not be written.
bool news_keep_article(Import& im) {
  char head[32];
  size_t n;
  if (im.reader.binary) {
    uint32_t len = uint32_t(im.art_size);
    head[0] = char(len >> 24);
    head[1] = char(len >> 16);
    head[2] = char(len >> 8);
    head[3] = char(len);
    n = 4;
  } else {
    n = size_t(std::snprintf(head, sizeof head, "#! rnews %li\n", im.art_size));
  }
  if (!news_keep_write(&im.keep, head, n)) return false;
  fio_seek(im.art, 0, SEEK_SET);
  char chunk[16384];
  long left = im.art_size;
  while (left > 0) {
    size_t got = fio_read(chunk, 1, size_t(left < long(sizeof chunk) ? left : long(sizeof chunk)), im.art);
    if (got == 0 || !news_keep_write(&im.keep, chunk, got)) return false;
    left -= long(got);
  }
  return true;
}

int batch_next(Import& im, int kind) {
  for (;;) {
    if (!im.batch_open) {
      if (g_stop_requested.load() != 0) return 0;
      bool got = kind == 1 ? soup_next_batch(im) : kind == 2 ? spool_next_batch(im) : dir_next_batch(im);
      if (!got) return 0;
    }
    reuse_file(&im.art, &im.art_path, slash(g_cfg.temp_dir));
    if (im.art == nullptr) {
      log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, im.art_path.c_str());
      // The batch stays whole: nothing of it is deleted.
      im.reader.failed = true;
      batch_close(im, kind);
      return 0;
    }
    long size = 0;
    int r = news_batch_read(&im.reader, im.art, &size, &im.keep);
    if (r != 1) {
      drop_file(&im.art, &im.art_path);
      batch_close(im, kind);
      continue;
    }
    im.art_size = size;
    fio_seek(im.art, 0, SEEK_SET);
    std::fill(im.marks.begin(), im.marks.end(), 0);
  int gateable = news_read_head(&im.head, im.art, im.cfg, im.marks.data());
    fio_seek(im.art, 0, SEEK_SET);
    if (gateable != NEWS_HEAD_GATEABLE) {
      // Not an article we can gate: it is kept in the batch's own form.
      if (!news_keep_article(im)) im.reader.failed = true;
      continue;
    }
    return 1;
  }
}

}  // namespace

// ---------------------------------------------------------------- keep files and batches

bool news_keep_write(NewsKeep* k, const void* data, size_t n) {
  if (k->failed) return false;
  if (k->h == nullptr) {
    k->h = work_file(k->dir, &k->path);
    if (k->h == nullptr) {
      k->path.clear();
      k->failed = true;
      return false;
    }
  }
  if (n > 0 && fio_write(data, 1, n, k->h) != n) {
    k->failed = true;
    return false;
  }
  k->bytes += long(n);
  return true;
}

bool news_keep_close(NewsKeep* k) {
  if (k->h == nullptr) return !k->failed;
  bool ok = !k->failed && fio_sync(k->h) == 0;
  ok = fio_close(k->h) == 0 && ok;
  k->h = nullptr;
  if (!ok) k->failed = true;
  return ok;
}

long news_rnews_length(const char* line, size_t len) {
  static const char kHead[] = "#! rnews ";
  constexpr size_t kHeadLen = sizeof kHead - 1;
  if (len < kHeadLen || std::memcmp(line, kHead, kHeadLen) != 0) return -1;
  size_t i = kHeadLen;
  while (i < len && line[i] == ' ') ++i;
  long v = 0;
  size_t digits = 0;
  for (; i < len && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (line[i] - '0');
    if (v > NEWS_ARTICLE_MAX) return -1;
  }
  if (digits == 0) return -1;
  // Anything after the number but blanks and the line end is not a length
  // line we understand.
  for (; i < len; ++i)
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') return -1;
  return v;
}

namespace {

// The rest of the batch from the current position (after `already`, the
// bytes just read) into the keep file: the batch cannot be read further.
void keep_rest(NewsBatchReader* r, NewsKeep* keep, const std::string& already) {
  if (!news_keep_write(keep, already.data(), already.size())) r->failed = true;
  char chunk[16384];
  size_t got;
  while ((got = fio_read(chunk, 1, sizeof chunk, r->in)) > 0)
    if (!news_keep_write(keep, chunk, got)) r->failed = true;
  r->ended = true;
}

}  // namespace

int news_batch_read(NewsBatchReader* r, FileHandle* article, long* size, NewsKeep* keep) {
  *size = 0;
  if (r->ended || r->in == nullptr) return 0;
  for (;;) {
    long at = fio_tell(r->in);
    long len = -1;
    std::string head;
    if (r->binary) {
      unsigned char b[4];
      size_t got = fio_read(b, 1, 4, r->in);
      if (got == 0) {
        r->ended = true;
        return 0;
      }
      head.assign(reinterpret_cast<char*>(b), got);
      if (got < 4) {
        keep_rest(r, keep, head);
        return 0;
      }
      len = long(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]));
      if (len > NEWS_ARTICLE_MAX) len = -1;
    } else {
      if (!read_raw_line(r->in, &head, BATCH_LINE_MAX)) {
        r->ended = true;
        return 0;
      }
      bool continued = r->mid_line;
      r->mid_line = head.back() != '\n';
      len = continued ? -1 : news_rnews_length(head.data(), head.size());
      if (len < 0 && continued) {
        if (!news_keep_write(keep, head.data(), head.size())) r->failed = true;
        continue;
      }
      if (len < 0) {
        if (head.rfind("#! rnews", 0) == 0) {
          // A length line we cannot read: the rest stays as it is.
          log_msg(LOG_ERROR, MSG_BAD_LENGTH, static_cast<unsigned long>(at));
          keep_rest(r, keep, head);
          return 0;
        }
        // Not an article: kept as it is (empty lines carry nothing).
        if (head != "\n" && head != "\r\n" && !news_keep_write(keep, head.data(), head.size())) r->failed = true;
        continue;
      }
    }
    long rest = r->file_size - fio_tell(r->in);
    if (len < 0 || len > rest) {
      log_msg(LOG_ERROR, MSG_BAD_LENGTH, static_cast<unsigned long>(at));
      keep_rest(r, keep, head);
      return 0;
    }
    if (!copy_bytes(r->in, article, len) || fio_flush(article) != 0) {
      // The batch stays whole for the next run.
      r->failed = true;
      r->ended = true;
      return 0;
    }
    *size = len;
    return 1;
  }
}

// ---------------------------------------------------------------- gating

bool news_is_own_article(const std::string& path, const std::string& message_id, const std::string& own_element) {
  if (!own_element.empty()) {
    // Path elements are separated by '!' (and, in old feeds, blanks or
    // commas).
    size_t at = 0;
    while (at <= path.size()) {
      size_t end = path.find_first_of("! \t,", at);
      if (end == std::string::npos) end = path.size();
      if (end - at == own_element.size() && strncasecmp(path.c_str() + at, own_element.c_str(), end - at) == 0)
        return true;
      at = end + 1;
    }
  }
  const char* id = message_id.c_str();
  if (strncasecmp(id, "<NOMSGID_", 9) == 0) return true;
  const char* at = std::strchr(id, '@');
  std::string local = at != nullptr ? std::string(id, size_t(at - id)) : message_id;
  return local.find(".kovgate.") != std::string::npos;
}

namespace {

// Decodes the article and gates it into every marked entry. True when it
// is done with (gated, dropped as ours, or refused for good), false when
// it must come again.
bool gate_article(Import& im, unsigned* count) {
  if (news_is_own_article(im.head.path, im.head.message_id, im.own_element)) {
    log_msg(LOG_DETAIL, MSG_OWN, im.head.message_id.c_str());
    return true;
  }
  int first = -1;
  for (unsigned i = 0; i < im.cfg->entry_count; ++i)
    if (im.marks[i] != 0 && first < 0) first = int(i);
  if (first < 0) return true;  // for no area of ours
  bool big = im.art_size > TEXT_IN_WORK_DIR;
  std::string dir = slash(big ? g_cfg.work_dir : g_cfg.temp_dir);
  std::string& text_path = big ? im.text_big_path : im.text_path;
  FileHandle*& kept = big ? im.text_big : im.text;
  FileHandle* text = reuse_file(&kept, &text_path, dir);
  if (text == nullptr) {
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, text_path.c_str());
    return false;
  }
  // Decoded as a mail for the gateway: the text keeps the article's own
  // header block, ended by its empty line, which the conversion reads.
  MailClass cls{};
  cls.marks = MC_MARK_GATEWAY;
  cls.gate_entry = reinterpret_cast<void*>(static_cast<uintptr_t>(first + 1));
  MailDecodeCtx d{};
  d.cls = &cls;
  std::snprintf(d.out_dir, sizeof d.out_dir, "%s", slash(g_cfg.inbound_dir).c_str());
  d.options = uint8_t(gate_entry_intake_mode(unsigned(first) + 1));
  std::vector<char> buf(MDEC_WORK_BUF);
  fio_seek(im.art, 0, SEEK_SET);
  mdec_mime_parse(im.art, text, buf.data(), buf.size(), &d);
  bool ok = (d.flags & MDEC_F_FAILED) == 0 && fio_flush(text) == 0;
  bool gated = false;
  // An NNTP article counts as done only through its area's mark, which is
  // written back after the release has synced the packets: one sync per
  // packet then does what one per article did. A batch is deleted during
  // the run, so its articles are synced as they are gated.
  gate_inet_defer_sync((im.server->kind & NEWS_SOURCE_MASK) == 0);
  for (unsigned i = 0; ok && i < im.cfg->entry_count; ++i) {
    if (im.marks[i] == 0) continue;
    fio_seek(text, 0, SEEK_SET);
    const HdrRuleSet* matched = nullptr;
    int r = gate_inet_to_ftn(text, int(i) + 1, nullptr, im.head.from.c_str(), im.head.subject.c_str(), nullptr,
                             d.gate_files, im.head.date.empty() ? nullptr : im.head.date.c_str(), nullptr, &matched);
    if (r == GATE_INET_FAILED) ok = false;
    // A rule of action 1 refuses it: a batch keeps it for the sysop.
    else if (r == 2 && (im.server->kind & NEWS_SOURCE_MASK) != 0) ok = false;
    else if (r == 0) gated = true;
  }
  gate_inet_defer_sync(false);
  if (ok && gated) ++*count;
  return ok;
}

// What a batch source does after an article: a gated one needs nothing
// more (the batch goes once it is read), one that failed goes into the
// keep file.
void news_batch_finish(Import&) {}
void news_batch_keep(Import& im) {
  if (!news_keep_article(im)) im.reader.failed = true;
}

int news_soup_next(Import& im) { return batch_next(im, 1); }
int news_batch_next(Import& im) { return batch_next(im, 2); }
int news_spool_next(Import& im) { return batch_next(im, 3); }
void news_nntp_release_ok(Import& im) { news_nntp_release(im, true); }
void news_nntp_release_failed(Import& im) { news_nntp_release(im, false); }

// The sources by NewsSourceKind: the next article, what follows a gated
// article, what follows one that failed. The three batch kinds differ
// only in how they find their batches.
struct NewsSource {
  int (*next)(Import& im);
  void (*success)(Import& im);
  void (*failure)(Import& im);
};
const NewsSource kSources[4] = {
    {news_nntp_next, news_nntp_release_ok, news_nntp_release_failed},
    {news_soup_next, news_batch_finish, news_batch_keep},
    {news_batch_next, news_batch_finish, news_batch_keep},
    {news_spool_next, news_batch_finish, news_batch_keep},
};

}  // namespace

unsigned news_import_server(GateEntry* entry, NewsConn** conn, void* window) {
  if (entry == nullptr || entry->news_area == nullptr || entry->news_area->server == nullptr) return 0;
  Import im;
  im.cfg = gate_cfg_acquire();
  im.entry = entry;
  im.server = entry->news_area->server;
  im.srun = &server_run(im.server);
  im.marks.assign(im.cfg->entry_count, 0);
  im.own_element = news_path_name(im.cfg, im.server);
  int kind = im.server->kind & NEWS_SOURCE_MASK;
  if (kind > 3) return 0;
  if (kind == 0) {
    if (conn == nullptr) return 0;
    std::string host = field(im.server->host, sizeof im.server->host);
    // A kept connection to another server is of no use here, and one that
    // has tried once would not try again.
    if (*conn != nullptr && strcasecmp((*conn)->host.c_str(), host.c_str()) != 0) {
      task_cleanup_news(*conn);
      *conn = nullptr;
    }
    if (*conn == nullptr) *conn = new NewsConn;
    im.conn = *conn;
    im.conn->window = window;
    if (news_nntp_connect(im.conn, im.server) < 0) return 0;
  }
  unsigned count = 0;
  for (;;) {
    const NewsSource& src = kSources[kind];
    if (src.next(im) != 1) break;
    {
      const GateEntry* shown = im.area != nullptr ? nullptr : im.entry;
      for (unsigned i = 0; i < im.cfg->entry_count && shown == nullptr; ++i)
        if (im.cfg->entries[i].news_area == im.area) shown = &im.cfg->entries[i];
      std::string name = field(im.server->name, sizeof im.server->name);
      news_import_window_seam(window, name.c_str(), shown != nullptr && shown->area != nullptr ? shown->area : "",
                              im.head.from.c_str(), im.head.subject.c_str());
    }
    if (gate_article(im, &count))
      src.success(im);
    else
      src.failure(im);
    im.head = NewsHead{};
  }
  drop_file(&im.art, &im.art_path);
  drop_file(&im.text, &im.text_path);
  drop_file(&im.text_big, &im.text_big_path);
  if (kind == 0) nntp_leave_area(im, false);
  else batch_close(im, kind);
  return count;
}

std::vector<GateEntry*> news_import_handout(uint8_t news_limit) {
  new_run();
  std::vector<GateEntry*> out;
  if (!gate_cfg_is_loaded()) return out;
  GateConfig* cfg = g_gate_cfg;
  unsigned n = cfg->news_server_count > news_limit ? cfg->news_server_count : news_limit;
  while (n > 0) {
    unsigned added = 0;
    for (unsigned s = 0; s < cfg->news_server_count && n > 0; ++s) {
      for (unsigned i = 0; i < cfg->entry_count; ++i) {
        GateEntry& e = cfg->entries[i];
        if (gate_entry_kind(e) != GATE_KIND_NEWS || e.news_area == nullptr || e.news_area->server_index != s ||
            e.news_area->server == nullptr || !area_polled(e.news_area))
          continue;
        out.push_back(&e);
        --n;
        ++added;
        break;
      }
    }
    if (added == 0) break;
  }
  return out;
}

void news_import_run_end() { new_run(); }

void* news_import_thread(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, TASK_PROLOGUE_RUN_AS)) return nullptr;
  auto* entry = reinterpret_cast<GateEntry*>(*arg->data);
  NewsConn* conn = arg->session != nullptr ? static_cast<NewsConn*>(*arg->session) : nullptr;
  void* window = arg->window != nullptr ? *arg->window : nullptr;
  unsigned count = news_import_server(entry, arg->session != nullptr ? &conn : nullptr, window);
  if (arg->session != nullptr) *arg->session = conn;
  os_mutex_lock(&g_news_count_lock);
  g_news_count += count;
  os_mutex_unlock(&g_news_count_lock);
  task_body_end(arg);
  return nullptr;
}

bool news_import_register() {
  return task_register_kind(LINK_NEWS, news_import_thread, task_cleanup_news, g_send_task_routines[LINK_NEWS],
                            g_send_task_cleanups[LINK_NEWS]);
}

void news_import_window_seam(void* window, const char* server, const char* area, const char* from,
                             const char* subject) {
  (void)window;
  (void)server;
  (void)area;
  (void)from;
  (void)subject;
}
