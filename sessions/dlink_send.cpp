// The send callbacks of the directory link: each file is written into our
// temporary subdirectory of the link directory and renamed into place only
// once it is complete and synced, never over a name that exists.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/log.h"
#include "fido/q_store.h"
#include "sessions/dlink.h"

namespace {

std::atomic<uint32_t> g_temp_seq{0};

int refuse_create(const std::string& path) {
  log_msg(LOG_ERROR, DLINK_MSG_ERROR);
  log_msg(LOG_ERROR, DLINK_MSG_CANNOT_CREATE, path.c_str());
  return 1;
}

// Our subdirectory, made on first use. Opened without following a link, so
// a peer cannot point our temporaries elsewhere.
bool open_temp_dir(DlinkCtx* c) {
  if (c->temp_dir_fd >= 0) return true;
  if (mkdirat(c->dir_fd, DLINK_TEMP_DIR, 0700) != 0 && errno != EEXIST) return false;
  c->temp_dir_fd = openat(c->dir_fd, DLINK_TEMP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return c->temp_dir_fd >= 0;
}

void drop_temp(DlinkCtx* c) {
  if (c->out_fd >= 0) ::close(c->out_fd);
  c->out_fd = -1;
  if (c->temp_dir_fd >= 0 && !c->temp_name.empty()) unlinkat(c->temp_dir_fd, c->temp_name.c_str(), 0);
  c->temp_name.clear();
}

// Puts the temporary under its final name in the link directory without
// replacing anything there. 0, or the errno of the failure (EEXIST: the
// name is taken).
int publish(DlinkCtx* c) {
  const char* from = c->temp_name.c_str();
  const char* to = c->dest_name.c_str();
  if (renameat2(c->temp_dir_fd, from, c->dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // File systems without the flag: a hard link fails on a taken name too.
  if (linkat(c->temp_dir_fd, from, c->dir_fd, to, 0) != 0) return errno;
  unlinkat(c->temp_dir_fd, from, 0);
  return 0;
}

bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace

int dlink_open_dest(void* window, TransferFile* file, void* ctx) {
  (void)window;
  auto* c = static_cast<DlinkCtx*>(ctx);
  if (c == nullptr || file == nullptr) return 1;
  drop_temp(c);
  if (!dlink_plain_name(file->name.c_str())) {
    log_msg(LOG_ERROR, DLINK_MSG_BAD_NAME, file->name.c_str());
    return 1;
  }
  std::string path = c->dir + file->name;
  if (c->dir_fd < 0) return refuse_create(path);
  struct stat st;
  if (fstatat(c->dir_fd, file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The peer has not taken the previous file of that name yet.
    log_msg(LOG_ERROR, DLINK_MSG_EXISTS, path.c_str());
    return 1;
  }
  if (errno != ENOENT || !open_temp_dir(c)) return refuse_create(path);
  char name[48];
  std::snprintf(name, sizeof name, "%ld.%u", long(getpid()), unsigned(g_temp_seq.fetch_add(1)));
  c->out_fd = openat(c->temp_dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (c->out_fd < 0) return refuse_create(path);
  c->temp_name = name;
  c->dest_name = file->name;
  return 0;
}

int dlink_write(const uint8_t* data, size_t len, void* ctx) {
  auto* c = static_cast<DlinkCtx*>(ctx);
  if (c == nullptr || c->out_fd < 0) return 1;
  if (!write_all(c->out_fd, data, len)) {
    log_msg(LOG_ERROR, DLINK_MSG_ERROR);
    log_msg(LOG_ERROR, DLINK_MSG_CANNOT_WRITE, (c->dir + c->dest_name).c_str());
    drop_temp(c);
    return 1;
  }
  if (c->history != nullptr) c->history->bytes_sent += uint32_t(len);
  return 0;
}

int dlink_close(void* window, TransferFile* file, void* ctx) {
  (void)window;
  (void)file;
  auto* c = static_cast<DlinkCtx*>(ctx);
  if (c == nullptr || c->out_fd < 0) return 1;
  // The peer owns what it collects: the owner and group of the directory,
  // as far as this account may give them.
  struct stat dst;
  if (fstat(c->dir_fd, &dst) == 0 && fchown(c->out_fd, dst.st_uid, dst.st_gid) != 0)
    (void)!fchown(c->out_fd, uid_t(-1), dst.st_gid);
  bool ok = fsync(c->out_fd) == 0;
  ok = ::close(c->out_fd) == 0 && ok;
  c->out_fd = -1;
  int err = ok ? publish(c) : EIO;
  if (err == EEXIST) {
    log_msg(LOG_ERROR, DLINK_MSG_EXISTS, (c->dir + c->dest_name).c_str());
  } else if (err != 0) {
    log_msg(LOG_ERROR, DLINK_MSG_ERROR);
    log_msg(LOG_ERROR, DLINK_MSG_CANNOT_CLOSE, c->dest_name.c_str());
  }
  if (err != 0) {
    drop_temp(c);
    return 1;
  }
  c->temp_name.clear();
  // The name must be on disk before the queue lets go of the source.
  fsync(c->dir_fd);
  return 0;
}

void dlink_abort(int code, TransferFile* file, void* ctx) {
  (void)file;
  auto* c = static_cast<DlinkCtx*>(ctx);
  if (c == nullptr || code != 1) return;
  drop_temp(c);
}

void dlink_clean_temp(DlinkCtx* ctx) {
  if (ctx->dir_fd < 0) return;
  int fd = openat(ctx->dir_fd, DLINK_TEMP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  time_t now = time(nullptr);
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (e->d_name[0] == '.' || fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && now - st.st_mtime > DLINK_TEMP_STALE_SECONDS) unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
}
