#include "services/gate_lists.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "services/gate_cfg.h"
#include "services/gate_ftn.h"
#include "services/gate_inet.h"
#include "services/gate_route.h"
#include "services/list_confirm.h"
#include "services/list_msg.h"
#include "services/list_post.h"
#include "services/list_robot.h"

namespace {

constexpr uint32_t kMsgNotQueued = 1240;  // gateway list: spool message %lx not queued, it stays in %s
constexpr uint32_t kMsgNoCopy = 1241;     // gateway list %s: the message cannot be copied into %s
// How often the daily run looks for a configuration the cycle released
// under its hands before it gives up for the day.
constexpr int kAcquireTries = 3;

// The entry whose destination takes what the engine submits on this
// thread: the list's for a post and the daily run, the robot's for what
// the robot sends. Each intake task runs on its own thread.
thread_local const GateEntry* t_submit_entry = nullptr;

struct SubmitScope {
  explicit SubmitScope(const GateEntry* e) : saved(t_submit_entry) { t_submit_entry = e; }
  ~SubmitScope() { t_submit_entry = saved; }
  const GateEntry* saved;
};

std::string work_dir() {
  std::string d = g_cfg.work_dir;
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

void submit(uint32_t number) {
  if (gate_submit_cb(number, t_submit_entry) != 0)
    log_msg(LOG_ERROR, kMsgNotQueued, static_cast<unsigned long>(number), work_dir().c_str());
}

ListEnv env_for(const GateEntry& e, const char* domain) {
  ListEnv env;
  env.dir = work_dir();
  // The gateway's domains come with their '@'; the engine adds its own.
  env.domain = domain != nullptr ? (domain[0] == '@' ? domain + 1 : domain) : "";
  env.robot = e.local_name != nullptr ? e.local_name : "";
  env.log_level = LOG_DETAIL;
  env.be = &g_gate_list_backend;
  return env;
}

// ---- the store: gateway.kov ----

// Held from begin to end: one writer of gateway.kov at a time.
std::mutex g_store_lock;
GateConfig* g_store_cfg = nullptr;

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

bool same_file(const struct stat& st, const GateConfig& c) {
  return uint64_t(st.st_dev) == c.file_dev && uint64_t(st.st_ino) == c.file_ino && int64_t(st.st_size) == c.file_size &&
         mtime_ns(st) == c.file_mtime_ns;
}

FileHandle* store_begin(const MailListRecord& list) {
  auto* cfg = static_cast<GateConfig*>(list.store_data);
  if (cfg == nullptr || cfg->file_path == nullptr) return nullptr;
  g_store_lock.lock();
  FileHandle* f = fio_open(cfg->file_path, "+b");
  struct stat st;
  if (f != nullptr && (::fstat(f->fd, &st) != 0 || !same_file(st, *cfg))) {
    fio_close(f);
    f = nullptr;
  }
  if (f == nullptr) {
    g_store_lock.unlock();
    return nullptr;
  }
  g_store_cfg = cfg;
  return f;
}

bool store_end(FileHandle* f, bool stamp) {
  (void)stamp;  // gateway.kov has no change stamp
  bool ok = fio_sync(f) == 0;
  struct stat st;
  // What we wrote is the file as the configuration now knows it.
  if (::fstat(f->fd, &st) == 0 && g_store_cfg != nullptr) {
    g_store_cfg->file_size = int64_t(st.st_size);
    g_store_cfg->file_mtime_ns = mtime_ns(st);
  }
  if (fio_close(f) != 0) ok = false;
  g_store_cfg = nullptr;
  g_store_lock.unlock();
  return ok;
}

// ---- posts and the robot ----

// A message (CR line ends as the intake writes it, LF as the FidoNet
// converter does, or CR LF) as a spool message of the work directory with
// CR LF line ends. Its path; empty when it cannot be made.
std::string copy_message(FileHandle* in, const std::string& dir, const char* list) {
  uint32_t n = gate_new_msgno_cb();
  char name[24];
  std::snprintf(name, sizeof name, "%lx.msg", static_cast<unsigned long>(n));
  std::string path = dir + name;
  FileHandle* out = fio_open(path.c_str(), "n+b");
  bool ok = out != nullptr && fio_seek(in, 0, SEEK_SET) == 0;
  char buf[8192];
  std::string conv;
  bool cr = false;
  while (ok) {
    size_t got = fio_read(buf, 1, sizeof buf, in);
    if (got == 0) break;
    conv.clear();
    for (size_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c == '\n' && cr) {
        cr = false;
        continue;
      }
      cr = c == '\r';
      if (c == '\r' || c == '\n')
        conv += "\r\n";
      else
        conv.push_back(c);
    }
    ok = fio_write(conv.data(), 1, conv.size(), out) == conv.size();
  }
  if (out != nullptr) {
    ok = fio_sync(out) == 0 && ok;
    if (fio_close(out) != 0) ok = false;
  }
  if (!ok) {
    if (out != nullptr) fio_delete_name(path.c_str());
    log_msg(LOG_ERROR, kMsgNoCopy, list, dir.c_str());
    return std::string();
  }
  return path;
}

// A sender given as a header value: its bare address, or null.
const char* bare_sender(const char* from, std::string* keep) {
  if (from == nullptr) return nullptr;
  *keep = list_bare_address(from);
  return keep->empty() ? nullptr : keep->c_str();
}

ListPostResult post(const char* sender, const GateEntry& entry, const std::string& path, const char* domain) {
  ListEnv env = env_for(entry, domain);
  if (entry.list == nullptr || env.dir.empty()) return LIST_FAILED;
  auto& e = const_cast<GateEntry&>(entry);
  os_mutex_lock(&e.list_mutex);
  ListPostResult r;
  {
    SubmitScope scope(&entry);
    r = list_post(sender, entry.list, path, env, nullptr, false);
  }
  os_mutex_unlock(&e.list_mutex);
  return r;
}

}  // namespace

const ListStore g_gate_list_store = {"gateway.kov", store_begin, store_end, false};
const ListBackend g_gate_list_backend = {gate_new_msgno_cb,    submit,   gate_write_list_index,
                                         gate_find_list_cb,    gate_release_list_cb, log_write};

void gate_write_list_index(FileHandle* f) {
  const GateConfig* cfg = gate_cfg_acquire();
  for (unsigned i = 0; i < cfg->entry_count; ++i) {
    const GateEntry& e = cfg->entries[i];
    if (gate_entry_kind(e) != GATE_KIND_LIST || e.list == nullptr) continue;
    if (e.list->fixed.flags52 & MLIST52_HIDDEN) continue;
    fio_printf(f, "%s: %s\n", e.list->name.c_str(), e.list->description.c_str());
  }
}

MailListRecord* gate_find_list_cb(const char* name) {
  if (name == nullptr) return nullptr;
  size_t len = std::strcspn(name, "@");
  if (len == 0) return nullptr;
  GateConfig* cfg = gate_cfg_acquire();
  for (unsigned i = 0; i < cfg->entry_count; ++i) {
    GateEntry& e = cfg->entries[i];
    if (gate_entry_kind(e) != GATE_KIND_LIST || e.list == nullptr || e.local_name == nullptr) continue;
    if (std::strlen(e.local_name) != len || ::strncasecmp(e.local_name, name, len) != 0) continue;
    os_mutex_lock(&e.list_mutex);
    return e.list;
  }
  return nullptr;
}

void gate_release_list_cb(MailListRecord* list) {
  if (list == nullptr || list->entry == nullptr) return;
  os_mutex_unlock(&static_cast<GateEntry*>(list->entry)->list_mutex);
}

void gate_lists_bind(GateConfig* cfg) {
  for (unsigned i = 0; i < cfg->entry_count; ++i) {
    GateEntry& e = cfg->entries[i];
    if (e.list == nullptr) continue;
    e.list->name = e.local_name != nullptr ? e.local_name : "";
    e.list->description = e.full_name != nullptr ? e.full_name : "";
    e.list->entry = &e;
    e.list->store = &g_gate_list_store;
    e.list->store_data = cfg;
  }
}

// Posts from the Internet and the robot: the intake hands over the message
// it has open and the domain of the entry. False only when the message
// could not be read or copied: it stays at the intake and comes again.
bool gate_list_post(const char* sender, const GateEntry& entry, FileHandle* message, const char* domain) {
  if (entry.list == nullptr || message == nullptr) return false;
  // Without a work directory nothing could be sent: the mail stays.
  std::string dir = work_dir();
  if (dir.empty()) return false;
  std::string path = copy_message(message, dir, entry.list->name.c_str());
  if (path.empty()) return false;
  std::string keep;
  ListPostResult r = post(bare_sender(sender, &keep), entry, path, domain);
  fio_delete_name(path.c_str());
  return r != LIST_FAILED;
}

bool gate_list_robot(const char* sender, const GateEntry& entry, FileHandle* message, const char* domain) {
  if (message == nullptr) return false;
  ListEnv env = env_for(entry, domain);
  if (env.dir.empty()) return false;
  std::string path = copy_message(message, env.dir, env.robot.c_str());
  if (path.empty()) return false;
  std::string keep;
  bool ok;
  {
    SubmitScope scope(&entry);
    ok = list_robot(bare_sender(sender, &keep), path, env, (entry.flags & GE_ROBOT_OPTION) != 0);
  }
  fio_delete_name(path.c_str());
  return ok;
}

// A FidoNet message for a list: the converter's work file (LF line ends),
// copied with CR LF as every spool message has them; no sender, so the
// list's rules for posters without a known address apply. The list speaks
// from its own domain, as for posts from the Internet, not from the
// poster's (which names the poster's FidoNet address).
void gate_ftn_list_post(const GateEntry& entry, const char* work_file, const char* sender_domain) {
  (void)sender_domain;
  std::string domain = gate_ftn_to_domain(entry, entry.ftn_addr, "@");
  std::string dir = work_dir();
  if (work_file == nullptr || entry.list == nullptr || dir.empty()) return;
  FileHandle* in = fio_open(work_file, "rb");
  if (in == nullptr) return;
  std::string path = copy_message(in, dir, entry.list->name.c_str());
  fio_close(in);
  if (path.empty()) return;
  post(nullptr, entry, path, domain.c_str());
  fio_delete_name(path.c_str());
}

void gate_lists_periodic() {
  if (work_dir().empty()) return;
  // The cycle may release the configuration at any time; held, it stays.
  GateConfig* cfg = nullptr;
  for (int i = 0; i < kAcquireTries && cfg == nullptr; ++i) {
    gate_cfg_acquire();
    os_mutex_lock(&g_gate_cfg_lock);
    cfg = g_gate_cfg;
    if (cfg == nullptr) os_mutex_unlock(&g_gate_cfg_lock);
  }
  if (cfg == nullptr) return;
  const GateEntry* robot = nullptr;
  for (unsigned i = 0; i < cfg->entry_count && robot == nullptr; ++i)
    if (gate_entry_kind(cfg->entries[i]) == GATE_KIND_ROBOT) robot = &cfg->entries[i];
  if (robot != nullptr) {
    std::string domain = gate_ftn_to_domain(*robot, robot->ftn_addr, "@");
    ListEnv env = env_for(*robot, domain.c_str());
    for (unsigned i = 0; i < cfg->entry_count; ++i) {
      GateEntry& e = cfg->entries[i];
      if (gate_entry_kind(e) != GATE_KIND_LIST || e.list == nullptr) continue;
      if (e.list->fixed.expiry_days == 0 && e.list->fixed.digest_days == 0) continue;
      os_mutex_lock(&e.list_mutex);
      {
        SubmitScope scope(&e);
        list_periodic(e.list, env);
      }
      os_mutex_unlock(&e.list_mutex);
    }
  }
  os_mutex_unlock(&g_gate_cfg_lock);
}

// A record of its own: the shared one may be released at any time.
bool gate_lists_need_daily() {
  GateConfig cfg;
  if (!cfg_gateway_load(&cfg)) return false;
  bool need = false;
  for (unsigned i = 0; i < cfg.entry_count && !need; ++i) {
    const GateEntry& e = cfg.entries[i];
    need = gate_entry_kind(e) == GATE_KIND_LIST && e.list != nullptr &&
           (e.list->fixed.expiry_days != 0 || e.list->fixed.digest_days != 0);
  }
  cfg_gateway_free(&cfg);
  return need;
}
