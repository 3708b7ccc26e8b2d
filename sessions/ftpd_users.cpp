/*
 * Loads FTP accounts for sessions, shares them among logins and keeps ftpuser.kov up to date.
 * ftpd_user_load finds an account in the g_ftpd_users list or makes it from the files, then adds
 * the class and start directory; ftpd_user_release undoes this, and the last session out writes
 * the counters back. The list and each change to the user file are guarded by g_ftpd_online_lock,
 * with the user's own lock taken inside it. Files are changed by reading them whole, patching the
 * bytes and replacing them through a rename. The daily passes count down account days and trim the
 * logs.
 */
#include "sessions/ftpd_users.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cfg_general.h"
#include "core/le.h"
#include "core/log.h"
#include "sessions/ftpd.h"
#include "sessions/ftpd_log.h"
#include "sessions/ftpd_vfs.h"

FtpdUser* g_ftpd_users = nullptr;

namespace {

constexpr uint32_t LOG_HOME_NOT_FOUND = 48;
constexpr uint32_t LOG_CLASS_NOT_FOUND = 49;

std::string cfg_path(const char* name) {
  return g_cfg_dir + "/" + name;
}

// Kinds above FTPU_KIND_SCRAMBLED are never shared through the list, start with zero counters and
// are not written back.
bool is_known_kind(const FtpUserRecord& r) {
  return (r.flags & FTPU_KIND_MASK) <= FTPU_KIND_SCRAMBLED;
}

// The user count of ftpserv.kov's header.
bool serv_user_count(uint32_t* count) {
  std::vector<uint8_t> b;
  // The daily pass has no session whose configuration could give the count, so it is read from the
  // file. A file shorter than FTPD_CONFIG_SIZE gives none.
  if (!ftpd_read_file(cfg_path("ftpserv.kov"), &b) || b.size() < FTPD_CONFIG_SIZE) return false;
  *count = le_get16(&b[8]);
  return true;
}

// The class of a user from ftpserv.kov, its mount directories translated.
bool load_class(uint16_t class_id, FtpdClass* out) {
  std::vector<uint8_t> b;
  // False covers an unreadable file, a decoding error and a missing class alike; the caller treats
  // them all as class not found.
  if (!ftpd_read_file(cfg_path("ftpserv.kov"), &b)) return false;
  FtpServFile f;
  std::string why;
  if (!cfg_ftpd_serv_decode(b.data(), b.size(), &f, &why)) {
    log_write(LOG_ERROR, "ftpserv.kov: %s", why.c_str());
    return false;
  }
  for (const FtpClassEntry& c : f.classes) {
    if (c.rec.class_id != class_id) continue;
    out->time = c.rec.time;
    out->class_id = class_id;
    out->mounts.clear();
    for (const FtpMountPair& m : c.mounts) out->mounts.push_back(vfs_mount_make(m.real, m.virt));
    return true;
  }
  return false;
}

// The user must be off the list and its lock released, since destroying a locked mutex is
// undefined.
void free_user(FtpdUser* u) {
  os_mutex_destroy(&u->lock);
  delete u;
}

void unlink_user(FtpdUser* u) {
  // p points at the link that leads to the entry, so the head of the list needs no case of its
  // own.
  for (FtpdUser** p = &g_ftpd_users; *p != nullptr; p = &(*p)->next)
    if (*p == u) {
      *p = u->next;
      return;
    }
}

// The user's counters back into its record in ftpuser.kov: only into the
// record at its index that still carries its name, and only the fields the
// server changes.
void write_back(const FtpdUser& u) {
  std::string path = cfg_path("ftpuser.kov");
  std::vector<uint8_t> b;
  if (!ftpd_read_file(path, &b)) return;
  size_t off = size_t(u.index) * FTPD_USER_SIZE;
  // The file may have been edited since the login. The first 40 bytes at the index must still
  // match those loaded, or the counters would land in another user's record.
  if (off + FTPD_USER_SIZE > b.size() || std::memcmp(&b[off], u.raw, 40) != 0) return;
  uint8_t rec[FTPD_USER_SIZE];
  std::memcpy(rec, &b[off], sizeof rec);
  rec[FTPU_FLAGS_AT] = u.rec.flags;
  le_put16(&rec[FTPU_DAYS_LEFT_AT], u.rec.days_left);
  le_put32(&rec[FTPU_COUNTERS_AT], uint32_t(u.rec.files_up));
  le_put32(&rec[FTPU_COUNTERS_AT + 4], uint32_t(u.rec.files_down));
  le_put32(&rec[FTPU_COUNTERS_AT + 8], uint32_t(u.rec.kb_up));
  le_put32(&rec[FTPU_COUNTERS_AT + 12], uint32_t(u.rec.kb_down));
  // Nothing changed, so the file is not rewritten.
  if (std::memcmp(rec, &b[off], sizeof rec) == 0) return;
  std::memcpy(&b[off], rec, sizeof rec);
  ftpd_replace_file(path, b);
}

// Finds and makes the user of a name from ftpuser.kov; null when there is
// none that can be used.
FtpdUser* make_user(const char* wanted, uint32_t user_count) {
  std::string name = wanted;
  // The first round looks for the given name. A second runs only when restart was set, and gives
  // up if "anonymous" is disabled too.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> b;
    if (!ftpd_read_file(cfg_path("ftpuser.kov"), &b)) return nullptr;
    std::vector<FtpUserEntry> users;
    std::string why;
    if (!cfg_ftpd_users_decode(b.data(), b.size(), user_count, &users, &why)) {
      log_write(LOG_ERROR, "ftpuser.kov: %s", why.c_str());
      return nullptr;
    }
    bool restart = false;
    for (size_t i = 0; i < users.size() && !restart; ++i) {
      const FtpUserEntry& e = users[i];
      if (name != e.rec.name) continue;
      if (e.rec.flags & FTPU_DISABLED) {
        if (e.rec.flags & FTPU_REFUSE_DISABLED) return nullptr;
        // A disabled account goes on as "anonymous", once.
        if (round == 1) return nullptr;
        name = "anonymous";
        restart = true;
        continue;
      }
      uid_t uid = 0;
      gid_t gid = 0;
      std::string home;
      // Only an entry without a home directory is looked up among the system accounts, under its
      // own name and then as "ftp". If neither exists, the search goes on with the next entry.
      if (e.rec.home[0] == '\0' && !ftpd_passwd_lookup(e.rec.name, &uid, &gid, &home) &&
          !ftpd_passwd_lookup("ftp", &uid, &gid, &home))
        continue;
      auto* u = new FtpdUser;
      u->rec = e.rec;
      std::memcpy(u->raw, e.raw, sizeof u->raw);
      u->rights = e.rights;
      u->index = uint32_t(i);
      u->uid = uid;
      u->gid = gid;
      if (!is_known_kind(u->rec)) {
        u->rec.files_up = u->rec.files_down = u->rec.kb_up = u->rec.kb_down = 0;
      }
      return u;
    }
    if (!restart) return nullptr;
  }
  return nullptr;
}

// The start directory of a system account: its home directory (or that
// of "ftp"), as both the real and the virtual path.
bool system_home(const char* name, VfsState* out) {
  uid_t uid;
  gid_t gid;
  std::string home;
  if (!ftpd_passwd_lookup(name, &uid, &gid, &home) && !ftpd_passwd_lookup("ftp", &uid, &gid, &home))
    return false;
  // The path must be absolute and an existing directory. It ends with a slash, so "/home/bob"
  // becomes "/home/bob/", and it serves as the virtual path too because a system account's only
  // mount maps "/" to "/".
  if (home.empty() || home[0] != '/') return false;
  if (home.back() != '/') home += '/';
  struct stat st;
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out->real = home;
  out->virt = home;
  out->root = "/";
  return true;
}

}  // namespace

bool ftpd_passwd_lookup(const char* name, uid_t* uid, gid_t* gid, std::string* home) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system's hint may be missing, hence 4096. ERANGE means the buffer was too small; it is
  // doubled until it reaches 1 MiB.
  std::vector<char> buf(hint > 0 ? size_t(hint) : 4096);
  struct passwd pw;
  struct passwd* res = nullptr;
  int rc;
  while ((rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // An unknown name is no error for getpwnam_r: it returns 0 and leaves res null.
  if (rc != 0 || res == nullptr) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  // The strings in pw point into buf, so the home directory is copied before buf goes away.
  if (home != nullptr) *home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  return true;
}

bool ftpd_read_file(const std::string& path, std::vector<uint8_t>* data) {
  data->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // After a read error data keeps what was read so far, so callers must go by the result.
    if (r < 0) ok = false;
    if (r <= 0) break;
    data->insert(data->end(), buf, buf + r);
  }
  ::close(fd);
  return ok;
}

bool ftpd_replace_file(const std::string& path, const std::vector<uint8_t>& data) {
  struct stat st;
  // Only an existing file is replaced; its mode and owner are carried over to the new one.
  if (::stat(path.c_str(), &st) != 0) return false;
  // The temporary file lies in the same directory, because rename cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  // A failed change of owner or group is accepted when the old file belongs to the effective user,
  // as the new file then has the right owner already.
  if (ok && ::fchown(fd, st.st_uid, st.st_gid) != 0) ok = st.st_uid == ::geteuid();
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      ok = false;
    else
      done += size_t(w);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the name on an
  // incomplete file.
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself last. Without a slash rfind gives npos, npos + 1
  // wraps to 0, and the empty result stands for ".". A failure here is ignored, as the new file is
  // already in place.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void ftpd_user_load(const char* name, FtpdSession* s) {
  // A null user after the call is how the caller learns that the load failed.
  s->user = nullptr;
  s->cls = nullptr;
  // The lock is held from the search until the entry is linked and counted, so no other login or
  // release can change the list in between.
  os_mutex_lock(&g_ftpd_online_lock);
  FtpdUser* u = nullptr;
  for (FtpdUser* p = g_ftpd_users; p != nullptr; p = p->next)
    if (is_known_kind(p->rec) && strcasecmp(p->rec.name, name) == 0) {
      u = p;
      break;
    }
  if (u == nullptr) u = make_user(name, s->cfg->hdr.user_count);
  if (u == nullptr) {
    os_mutex_unlock(&g_ftpd_online_lock);
    return;
  }
  os_mutex_lock(&u->lock);

  auto* cls = new FtpdClass;
  auto* cwd = new VfsState;
  bool ok = true;
  bool log_logins = (s->cfg->hdr.log_flags & FTPD_LOG_LOGINS) != 0;
  if (u->rec.flags & FTPU_SYSTEM_ACCOUNT) {
    // A system account does not use a class from the file.
    cls->mounts.push_back(vfs_mount_make("/", "/"));
    ok = system_home(u->rec.name, cwd);
  } else if (!load_class(u->rec.class_id, cls)) {
    if (log_logins)
      ftpd_log_text(s, LOG_CLASS_NOT_FOUND, static_cast<const char*>(u->rec.name), int(u->rec.class_id));
    ok = false;
  } else if (!vfs_resolve_session(u->rec.home, nullptr, *cls, cwd) || !vfs_ends_with_slash(*cwd)) {
    // The home did not resolve through the class's mounts, or the result lacks the closing slash.
    if (log_logins)
      ftpd_log_text(s, LOG_HOME_NOT_FOUND, static_cast<const char*>(u->rec.home),
                    static_cast<const char*>(u->rec.name));
    ok = false;
  }
  if (!ok) {
    // With no sessions the user was made just now and is not on the list, so it can be freed
    // without unlinking. One in use by other sessions stays.
    bool unused = u->sessions == 0;
    os_mutex_unlock(&u->lock);
    if (unused) free_user(u);
    delete cls;
    delete cwd;
    os_mutex_unlock(&g_ftpd_online_lock);
    return;
  }
  // Linking waits until class and directory are ready, which is why the failure path has nothing
  // to unlink.
  if (u->sessions == 0) {
    u->next = g_ftpd_users;
    g_ftpd_users = u;
  }
  ++u->sessions;
  os_mutex_unlock(&u->lock);
  os_mutex_unlock(&g_ftpd_online_lock);
  // The session owns cls and cwd, while the user is shared; ftpd_user_release gives up all three.
  s->user = u;
  s->cls = cls;
  s->cwd = cwd;
}

void ftpd_user_release(FtpdSession* s) {
  delete s->cls;
  s->cls = nullptr;
  if (FtpdUser* u = s->user) {
    os_mutex_lock(&g_ftpd_online_lock);
    delete s->cwd;
    s->cwd = nullptr;
    os_mutex_lock(&u->lock);
    // At zero nobody else can pick the user up, since a login must hold the online lock to find
    // it.
    bool others = --u->sessions > 0;
    os_mutex_unlock(&u->lock);
    if (!others) {
      // The counters go back only if the configuration stamp is still the session's and the server
      // is not suspended.
      if (is_known_kind(u->rec) && !ftpd_suspended() && g_ftpd_stamp.load() == s->cfg_stamp) write_back(*u);
      unlink_user(u);
      free_user(u);
    }
    os_mutex_unlock(&g_ftpd_online_lock);
    s->user = nullptr;
  } else {
    delete s->cwd;
    s->cwd = nullptr;
  }
  s->email.clear();
}

void ftpd_users_daily() {
  if (ftpd_suspended()) return;
  // The release also writes the user file under this lock, so neither can overwrite the other's
  // change with an older copy.
  os_mutex_lock(&g_ftpd_online_lock);
  std::string path = cfg_path("ftpuser.kov");
  std::vector<uint8_t> b;
  uint32_t count = 0;
  std::vector<FtpUserEntry> users;
  std::string why;
  if (serv_user_count(&count) && ftpd_read_file(path, &b) &&
      cfg_ftpd_users_decode(b.data(), b.size(), count, &users, &why)) {
    bool changed = false;
    for (FtpUserEntry& e : users) {
      FtpdUser* loaded = nullptr;
      for (FtpdUser* p = g_ftpd_users; p != nullptr; p = p->next)
        if (is_known_kind(p->rec) && strcasecmp(p->rec.name, e.rec.name) == 0) loaded = p;
      if (loaded != nullptr) {
        // The release writes the loaded copy later.
        os_mutex_lock(&loaded->lock);
        // A loaded account is counted down in memory, because its release would put the old number
        // back over a change in the file. 0 means no countdown; going from 1 to 0 disables the
        // account.
        if (loaded->rec.days_left != 0 && --loaded->rec.days_left == 0) loaded->rec.flags |= FTPU_DISABLED;
        os_mutex_unlock(&loaded->lock);
        continue;
      }
      if (e.rec.days_left == 0) continue;
      // The raw record in b is patched directly, so bytes not touched here go back to the file as
      // they were.
      uint8_t* rec = &b[e.offset];
      uint16_t left = uint16_t(e.rec.days_left - 1);
      le_put16(&rec[FTPU_DAYS_LEFT_AT], left);
      if (left == 0) rec[FTPU_FLAGS_AT] |= FTPU_DISABLED;
      changed = true;
    }
    // One replacement covers all the records changed in this pass.
    if (changed) ftpd_replace_file(path, b);
  } else if (!why.empty()) {
    log_write(LOG_ERROR, "ftpuser.kov: %s", why.c_str());
  }
  os_mutex_unlock(&g_ftpd_online_lock);
}

void ftpd_logs_daily_trim() {
  std::shared_ptr<const FtpdConfig> cfg = ftpd_config_current();
  if (!cfg) return;
  // Each log is trimmed under the lock its writers hold, so no line is appended during the trim.
  // The first lock is released before the second is taken, because a login takes them in the
  // opposite order.
  os_mutex_lock(&g_ftpd_log_lock);
  if (cfg->hdr.ftp_log[0] != '\0') log_trim_file(cfg->hdr.ftp_log, cfg->hdr.ftp_log_kb);
  os_mutex_unlock(&g_ftpd_log_lock);
  os_mutex_lock(&g_ftpd_online_lock);
  if (cfg->hdr.session_log[0] != '\0') log_trim_file(cfg->hdr.session_log, cfg->hdr.session_log_kb);
  os_mutex_unlock(&g_ftpd_online_lock);
}
