// The collect callbacks of the directory link: the peer's manifests,
// receipts and files, taken out of the link directory one class at a time.
// Manifests and receipts are copied into the temporary directory before
// they are read, so that their readers never open a name in the peer's
// directory; files are copied into the inbound.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/con.h"
#include "core/cipher.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_time.h"
#include "core/wild.h"
#include "fido/inb.h"
#include "fido/q_sess.h"
#include "sessions/dlink.h"

namespace {

// What one attempt at a file came to.
enum Take { TAKEN, NEXT_FILE, END_CLASS };

const char* class_pattern(int file_class) {
  switch (file_class) {
    case INB_CLASS_MANIFEST: return "*.mft";
    case INB_CLASS_RECEIPT: return "*.rpt";
    default: return "*";
  }
}

void end_search(DlinkCtx* c) {
  if (c->search != nullptr) closedir(static_cast<DIR*>(c->search));
  c->search = nullptr;
}

DIR* search_for(DlinkCtx* c, int file_class) {
  if (c->search_class != file_class) {
    end_search(c);
    c->search_class = file_class;
    // A descriptor of its own: a duplicate would share the position where
    // the previous search ended.
    int fd = openat(c->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    c->search = fdopendir(fd);
    if (c->search == nullptr) ::close(fd);
  }
  return static_cast<DIR*>(c->search);
}

// Reads up to `want` bytes, retrying short reads, so that every block but
// the last is whole. The blocks are those of the sending engine: the
// scrambler must decipher in the pieces the sender enciphered.
ssize_t read_block(int fd, uint8_t* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Gives the next file a fresh digest and cipher stream after one that was
// dropped half way (inb_process_session restarts them only after a file it
// was handed).
void restart_streams(ReceivedFile* rf, const Md5Ctx& fresh, CipherCtx* cipher) {
  rf->md5 = fresh;
  if (cipher == nullptr || rf->decrypt == nullptr) return;
  uint8_t kind = CIPHER_BLOWFISH;
  if (rf->node != nullptr && rf->node->secrets != nullptr && (rf->node->secrets->flags & NSEC_SCRAMBLER))
    kind = CIPHER_SCRAMBLER;
  cipher_free(cipher);
  cipher_init(cipher, kind, rf->decrypt);
}

Take take(DlinkCtx* c, int file_class, const char* name, const char* inbound_dir, ReceivedFile* rf,
          CipherCtx* cipher) {
  std::string path = c->dir + name;
  int src = openat(c->dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) {
    log_msg(LOG_ERROR, errno == ELOOP ? DLINK_MSG_NOT_REGULAR : DLINK_MSG_CANNOT_OPEN, path.c_str());
    return NEXT_FILE;
  }
  struct stat before;
  if (fstat(src, &before) != 0 || !S_ISREG(before.st_mode)) {
    log_msg(LOG_ERROR, DLINK_MSG_NOT_REGULAR, path.c_str());
    ::close(src);
    return NEXT_FILE;
  }
  bool file = file_class == INB_CLASS_FILE;
  InbWriter w;
  if (inb_recv_open(&w, file ? inbound_dir : g_cfg.temp_dir, name, rf, file ? cipher : nullptr) != 0) {
    log_msg(LOG_ERROR, DLINK_MSG_RECV_WRITE);
    ::close(src);
    return END_CLASS;
  }
  uint32_t size = before.st_size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(before.st_size);
  ProgressArea progress{};
  if (file) {
    if (c->history != nullptr) c->history->bytes_received += size;
    progress.total = size;
    progress.total_known = 1;
    progress.key_checks = 1;
    progress.bar_attr = con_color(4);
    prog_init(c->window, &progress, DLINK_PROGRESS_ROW);
    prog_start(c->window, &progress, "%s", msg(DLINK_MSG_RECEIVING, name, long(size)).c_str());
  }
  uint8_t buf[Q_BLOCK_SIZE];
  uint64_t done = 0;
  Take result = TAKEN;
  for (;;) {
    ssize_t n = read_block(src, buf, sizeof buf);
    if (n < 0) {
      log_msg(LOG_ERROR, DLINK_MSG_CANNOT_OPEN, path.c_str());
      result = NEXT_FILE;
      break;
    }
    if (n == 0) break;
    os_sleep_ms(1, 3);
    if (inb_recv_write(&w, buf, size_t(n)) != 0) {
      log_msg(LOG_ERROR, DLINK_MSG_RECV_WRITE);
      result = END_CLASS;
      break;
    }
    done += uint64_t(n);
    progress.done = done;
    int p = file ? prog_update(c->window, &progress) : 0;
    if (p == 1) {
      log_msg(LOG_FILE, DLINK_MSG_SKIPPED);
      result = NEXT_FILE;
      break;
    }
    if (p == 2) {
      log_msg(LOG_ERROR, DLINK_MSG_ABORTED);
      result = END_CLASS;
      break;
    }
  }
  struct stat after;
  if (result == TAKEN && (fstat(src, &after) != 0 || !same_state(before, after) || done != uint64_t(before.st_size))) {
    log_msg(LOG_DETAIL, DLINK_MSG_GROWING, path.c_str());
    result = NEXT_FILE;
  }
  ::close(src);
  if (result == TAKEN && inb_recv_commit(&w) != 0) {
    log_msg(LOG_ERROR, DLINK_MSG_RECV_WRITE);
    return END_CLASS;
  }
  if (result != TAKEN) {
    inb_recv_abort(&w);
    return result;
  }
  c->source_name = name;
  c->source_st = before;
  c->have_source = true;
  return TAKEN;
}

}  // namespace

int dlink_fetch_next(int file_class, const char* inbound_dir, ReceivedFile* rf, void** state, CipherCtx* cipher,
                     void* session) {
  (void)state;  // the search is kept in the context
  auto* c = static_cast<DlinkCtx*>(session);
  if (c == nullptr || rf == nullptr || c->dir_fd < 0) return 0;
  c->have_source = false;
  DIR* d = search_for(c, file_class);
  if (d == nullptr) return 0;
  const Md5Ctx fresh = rf->md5;
  const char* pattern = class_pattern(file_class);
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    // ".", "..", our temporaries and those of other writers.
    if (name[0] == '.' || !util_wild_match(name, pattern)) continue;
    struct stat st;
    if (fstatat(c->dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      log_msg(LOG_ERROR, DLINK_MSG_NOT_REGULAR, (c->dir + name).c_str());
      continue;
    }
    Take t = take(c, file_class, name, inbound_dir, rf, cipher);
    if (t == TAKEN) return 1;
    if (t == END_CLASS) break;
    restart_streams(rf, fresh, cipher);
  }
  end_search(c);
  return 0;
}

void dlink_fetch_done(void* session, ReceivedFile* rf) {
  auto* c = static_cast<DlinkCtx*>(session);
  if (c == nullptr || !c->have_source) return;
  c->have_source = false;
  // A manifest or receipt that its reader did not consume is our copy.
  if (c->search_class != INB_CLASS_FILE && rf != nullptr && rf->path[0] != '\0') fio_delete_name(rf->path);
  if (g_cfg.ftp_flags & DLINK_FTP_KEEP_COLLECTED) return;
  // Only the file that was copied, as it was copied: the peer may have put
  // something new under the name since.
  struct stat st;
  if (fstatat(c->dir_fd, c->source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_state(st, c->source_st))
    unlinkat(c->dir_fd, c->source_name.c_str(), 0);
}
