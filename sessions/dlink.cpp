// What both directions of the directory link share: the link record, the
// link directory's descriptor, the peer's semaphore and our busy file, and
// the session window.
#include "sessions/dlink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/addr.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/sys_state.h"

namespace {

template <size_t N>
void terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

// A configured path translated in its own field; a translation that does
// not fit leaves the field as it was.
template <size_t N>
void translate(char (&field)[N]) {
  terminate(field);
  cfg_translate_path(field, N);
}

std::string node_text(const NodeRecord* node) {
  if (node != nullptr && node->aka_count > 0 && node->akas != nullptr) {
    char a[24];
    return addr_format(a, node->akas[0]);
  }
  return node != nullptr && node->name != nullptr ? node->name : "";
}

// Whether a file of the semaphore pattern exists; stale ones are removed
// (with `purge`) and do not count.
bool peer_at_work(const char* pattern, bool purge) {
  bool busy = false;
  time_t now = time(nullptr);
  FindData fd{};
  for (int r = os_find_first(pattern, DLINK_FIND_MASK, &fd); r == 0; r = os_find_next(&fd)) {
    std::string path = std::string(fd.prefix != nullptr ? fd.prefix : "") + fd.name;
    // The age of a semaphore is when it was last written.
    struct stat st;
    if (purge && g_cfg.stale_file_hours != 0 && ::stat(path.c_str(), &st) == 0 &&
        now - st.st_mtime > int64_t(g_cfg.stale_file_hours) * 3600) {
      log_msg(LOG_DETAIL, DLINK_MSG_STALE_SEM, path.c_str());
      fio_delete_name(path.c_str());
      continue;
    }
    busy = true;
    if (!purge) break;
  }
  os_find_close(&fd);
  return busy;
}

void give_up(NodeRecord* node, int direction, bool waited, void* window) {
  std::string who = node_text(node);
  if (direction == DLINK_SEND) {
    log_msg(LOG_SESSION, DLINK_MSG_SEND_GIVE_UP, who.c_str());
    if (window != nullptr) dlink_ui_text_seam(window, 9, msg(DLINK_MSG_SEND_GAVE_UP).c_str());
    if (node != nullptr) {
      if (node->lock != nullptr) os_mutex_lock(node->lock);
      node->flags = uint8_t(node->flags & ~NODE_SELECTED_SEND);
      if (node->lock != nullptr) os_mutex_unlock(node->lock);
    }
  } else {
    log_msg(LOG_SESSION, waited ? DLINK_MSG_FETCH_TIMEOUT : DLINK_MSG_FETCH_GIVE_UP, who.c_str());
  }
}

}  // namespace

bool dlink_plain_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

bool dlink_open_dir(DlinkCtx* ctx) {
  if (ctx->dir_fd >= 0) return true;
  ctx->dir_fd = ::open(ctx->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ctx->dir_fd < 0) {
    log_msg(LOG_ERROR, DLINK_MSG_CANNOT_OPEN, ctx->dir.c_str());
    return false;
  }
  return true;
}

void dlink_ctx_close(DlinkCtx* ctx) {
  if (ctx->search != nullptr) closedir(static_cast<DIR*>(ctx->search));
  ctx->search = nullptr;
  ctx->search_class = -1;
  if (ctx->out_fd >= 0) {
    ::close(ctx->out_fd);
    ctx->out_fd = -1;
    if (ctx->temp_dir_fd >= 0 && !ctx->temp_name.empty()) unlinkat(ctx->temp_dir_fd, ctx->temp_name.c_str(), 0);
  }
  for (int* fd : {&ctx->temp_dir_fd, &ctx->dir_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool dlink_load_link(const NodeRecord* node, int direction, DirLink* out) {
  if (node == nullptr) return false;
  bool send = direction == DLINK_SEND;
  uint8_t kind = send ? cfg_node_send_kind(*node) : cfg_node_fetch_kind(*node);
  const void* rec = send ? node->send_link : node->fetch_link;
  if (kind != LINK_DIR || rec == nullptr) return false;
  std::memcpy(out, rec, sizeof *out);
  translate(out->link_dir);
  translate(out->sem_pattern);
  translate(out->busy_file);
  return out->link_dir[0] != '\0';
}

bool dlink_before_transfer(const DirLink& link, NodeRecord* node, int direction, void* window) {
  if ((link.flags & DLINK_CHECK_SEMAPHORE) && link.sem_pattern[0] != '\0' && peer_at_work(link.sem_pattern, true)) {
    if (!(link.flags & DLINK_WAIT_SEMAPHORE) || g_cfg.link_wait_minutes == 0) {
      give_up(node, direction, false, window);
      return false;
    }
    if (direction == DLINK_SEND) {
      if (window != nullptr) dlink_ui_text_seam(window, 9, msg(DLINK_MSG_SEND_WAIT).c_str());
    } else {
      log_msg(LOG_DETAIL, DLINK_MSG_FETCH_WAIT, link.sem_pattern);
    }
    int32_t deadline = os_ticks_now(int32_t(g_cfg.link_wait_minutes) * 60 * 100);
    while (peer_at_work(link.sem_pattern, false)) {
      if (g_stop_requested.load() != 0) return false;
      if (window != nullptr && dlink_ui_escape_seam(window) != 0) {
        log_msg(LOG_DETAIL, DLINK_MSG_ABORTED);
        return false;
      }
      if (os_ticks_expired(deadline)) {
        give_up(node, direction, true, window);
        return false;
      }
      os_sleep_ms(DLINK_WAIT_POLL_MS, 0);
    }
  }
  if ((link.flags & DLINK_BUSY_FILE) && link.busy_file[0] != '\0') {
    // Never through a link planted at the name, and never truncating.
    int fd = ::open(link.busy_file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  return true;
}

void dlink_after_transfer(const DirLink& link) {
  if ((link.flags & DLINK_BUSY_FILE) && link.busy_file[0] != '\0') fio_delete_name(link.busy_file);
}

void* dlink_window(void** slot, int direction, int slot_no) {
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr && g_console_on.load()) {
    std::string title = msg(direction == DLINK_SEND ? DLINK_MSG_TITLE_SEND : DLINK_MSG_TITLE_COLLECT);
    std::string from = msg(direction == DLINK_SEND ? DLINK_MSG_LABEL_TO : DLINK_MSG_LABEL_FROM);
    std::string dir = msg(DLINK_MSG_LABEL_DIR), sem = msg(DLINK_MSG_LABEL_SEM);
    const char* labels[3] = {from.c_str(), dir.c_str(), sem.c_str()};
    *slot = dlink_ui_open_seam(slot_no, title.c_str(), labels);
  }
  return *slot;
}

void dlink_show_settings(void* window, const NodeRecord* node, const DirLink& link) {
  if (window == nullptr) return;
  dlink_ui_text_seam(window, 2, node_text(node).c_str());
  dlink_ui_text_seam(window, 4, link.link_dir);
  dlink_ui_text_seam(window, 5, (link.flags & DLINK_CHECK_SEMAPHORE) ? link.sem_pattern : "");
}

// Seams: the console window toolkit draws the window (rows 2-18, columns
// 1-80, the slot number as hot key, separator lines on inner rows 3 and 7,
// '-' with GeneralConfig.ascii_frames) and reads its keys. Until it exists
// the console is never on, so none of these is reached.
void* dlink_ui_open_seam(int slot_no, const char* title, const char* labels[3]) {
  (void)slot_no;
  (void)title;
  (void)labels;
  return nullptr;
}

void dlink_ui_text_seam(void* window, int row, const char* text) {
  (void)window;
  (void)row;
  (void)text;
}

int dlink_ui_escape_seam(void* window) {
  (void)window;
  return 0;
}
