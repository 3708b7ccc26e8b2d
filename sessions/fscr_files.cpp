/*
 * Carries out the file commands of a script: uploads, downloads, deletions, age checks and
 * mirroring between the current remote directory and the current local one. Both positions are
 * shared state, the remote one in the connection and the local one in ctx->local_dir, so a descent
 * goes back in whichever it changed. Uploads hand files to q_send_file with callbacks that write
 * to the FTP connection; downloads let inb_process_session ask for files through fscr_get_next or
 * fscr_get_one, which both end in get_one. A remote listing is first stored in a temporary file,
 * so other commands can use the connection while its names are read. Flags in the context carry
 * the stop, mirror, rewind and open-upload states from one callback to the next.
 */
#include "sessions/fscr_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/con.h"
#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/sort.h"
#include "core/stats.h"
#include "core/util.h"
#include "core/wild.h"
#include "fido/q_store.h"
#include "sessions/ftpc.h"

namespace {

// Main-table messages.
constexpr uint32_t M_SKIPPED = 147;
constexpr uint32_t M_UP_REFUSED = 148;
constexpr uint32_t M_UP_NAME = 149;
constexpr uint32_t M_UP_FAILED = 150;
constexpr uint32_t M_UP_NOT_DELETED = 151;
constexpr uint32_t M_UP_STORAGE = 152;
constexpr uint32_t M_UP_END = 153;
constexpr uint32_t M_TOO_LARGE = 154;
constexpr uint32_t M_SHORT_NAME = 155;
constexpr uint32_t M_RECEIVING_SIZE = 16;
constexpr uint32_t M_RECEIVING = 156;
constexpr uint32_t M_INCOMPLETE = 157;
constexpr uint32_t M_TMP_LIST = 158;
constexpr uint32_t M_TMP_FILE = 159;
constexpr uint32_t M_LIST_FAILED = 160;
constexpr uint32_t M_NO_COLUMN = 161;
constexpr uint32_t M_PREFIX_ERR = 162;
constexpr uint32_t M_NOT_REMOVED = 163;
constexpr uint32_t M_FROM_INBOUND = 164;
constexpr uint32_t M_NO_REMOTE_DIR = 165;
constexpr uint32_t M_NO_LOCAL_RMDIR = 166;
constexpr uint32_t M_SENT = 167;
constexpr uint32_t M_ABORTED = 146;

// When set, files for a known node are built up in that node's own directory under work_dir, where
// a broken transfer can be resumed.
constexpr uint8_t MISC_WORK_RECEPTION = 0x02;  // GeneralConfig.misc_flags bit 1
// When set, an uploaded file stays on the local disk even if the command asked for its deletion.
constexpr uint8_t DEBUG_KEEP_SENT = 0x08;      // GeneralConfig.debug_flags bit 3
constexpr int PROGRESS_ROW = 5;

// Null and empty both become "/tmp/", so back() never meets an empty string and callers can append
// a name directly: "/in" gives "/in/".
std::string slash(const char* d) {
  std::string s = d != nullptr ? d : "";
  if (s.empty()) s = "/tmp/";
  if (s.back() != '/') s += '/';
  return s;
}

FscrContext* context(void* p) {
  return static_cast<FscrContext*>(p);
}

// The first address is preferred; a node without one appears by its name, and a null node or name
// gives an empty text.
std::string node_text(const NodeRecord* node) {
  if (node != nullptr && node->aka_count > 0 && node->akas != nullptr) {
    char a[40];
    addr_format(a, node->akas[0]);
    return a;
  }
  return node != nullptr && node->name != nullptr ? node->name : "";
}

// The position in g_cfg.nodes, found by pointer difference, or -1 for a null node and for one that
// lies outside the table.
int node_index(const NodeRecord* node) {
  if (node == nullptr || g_cfg.nodes == nullptr) return -1;
  ptrdiff_t i = node - g_cfg.nodes;
  return i >= 0 && size_t(i) < g_cfg.node_count ? int(i) : -1;
}

bool has_wildcard(const std::string& s) {
  return s.find_first_of("*?") != std::string::npos;
}

// Takes off line ends only, so "a.txt\r\n" gives "a.txt"; trailing blanks stay because they may
// belong to the name.
std::string chomp(const char* buf) {
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Reads the names of a listing file from its current position.
bool next_name(FileHandle* f, std::string* name) {
  char buf[600];
  // A null list reads like an empty one, so a loop over it simply ends.
  if (f == nullptr || fio_gets(buf, f) == nullptr) return false;
  *name = chomp(buf);
  return true;
}

// Uses lstat, so a link to a directory gives false and is handled like a plain entry, not like a
// subtree.
bool is_real_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The local directory as a string that the caller restores after a
// descent.
struct LocalDirSave {
  FscrContext* ctx;
  std::string saved;
  // A null local_dir is saved as an empty text and is not written back later.
  explicit LocalDirSave(FscrContext* c) : ctx(c), saved(c->local_dir != nullptr ? c->local_dir : "") {}
  // Runs however the scope is left, and writes into the same buffer, so pointers to local_dir held
  // elsewhere stay valid.
  ~LocalDirSave() {
    if (ctx->local_dir != nullptr) std::snprintf(ctx->local_dir, FSCR_DIR_SIZE, "%s", saved.c_str());
  }
};

// The name a file gets on the local disk: its safe form, or in mirror mode
// the remote name itself (already checked by the caller).
std::string local_name(const char* remote, bool mirroring) {
  // The next mirror run compares names on disk with names in the listing. A changed name would not
  // be found again, and the file would be fetched on each run.
  if (mirroring) return remote;
  char safe[80];
  inb_safe_name(remote, safe, sizeof safe);
  return safe;
}

}  // namespace

// ---------------------------------------------------------------- small pieces

std::string fscr_local_dir(const FscrContext* ctx) {
  // The result ends in '/' and falls back to "/tmp/" when the inbound directory is empty as well.
  if (ctx->local_dir != nullptr && ctx->local_dir[0] != '\0') return slash(ctx->local_dir);
  return slash(ctx->inbound_dir);
}

// Tries up to 100 generated names. The buffer behind name must hold 256 bytes and receives the
// path that fscr_tmp_close later removes.
FileHandle* fscr_tmp_open(char* name, const char* dir) {
  std::string d = slash(dir);
  // Keeps 16 bytes of the 256 for the generated name and the NUL: a directory of 239 characters
  // with its slash passes, one of 240 is refused.
  if (d.size() + 16 >= 256) return nullptr;
  for (int i = 0; i < 100; ++i) {
    fio_temp_name(name, d.c_str());
    // Created exclusively: a name someone else made (a link into another
    // place) is never opened.
    FileHandle* f = fio_open(name, "n+b");
    if (f != nullptr) return f;
    // Only a name that is already taken justifies another try; a missing directory or a full disk
    // would fail in the same way for the next name.
    if (errno != EEXIST) break;
  }
  // An empty name tells fscr_tmp_close that there is nothing to remove.
  name[0] = '\0';
  return nullptr;
}

// Either part may be missing: a null file is not closed, and a null or empty name is not unlinked.
void fscr_tmp_close(const char* name, FileHandle* f) {
  if (f != nullptr) fio_close(f);
  if (name != nullptr && name[0] != '\0') ::unlink(name);
}

// On success *f stands at the start of the complete listing, and the caller ends it with
// fscr_tmp_close. On failure the file is already gone and *f is null. FSCR_NO_TMP means the file
// could not be made, FTPC_STORAGE that it could not be flushed or rewound, and other codes come
// from the server exchange.
int fscr_list_to_tmp(FscrContext* ctx, bool names_only, FileHandle** f, char* name) {
  *f = fscr_tmp_open(name, g_cfg.work_dir[0] != '\0' ? g_cfg.work_dir : g_cfg.temp_dir);
  if (*f == nullptr) return FSCR_NO_TMP;
  int r = ftpc_list(ctx->conn, nullptr, *f, names_only);
  // The flush brings late write errors to light here. A listing cut short would otherwise pass for
  // a complete one, and a deleting mirror would drop the local files whose names are missing from
  // it.
  if (r < 0 || fio_flush(*f) != 0 || fio_seek(*f, 0, SEEK_SET) != 0) {
    fscr_tmp_close(name, *f);
    *f = nullptr;
    return r < 0 ? r : FTPC_STORAGE;
  }
  return 0;
}

// Changes to a directory named by the script or the configuration. Returns 1 on success; on 0
// local_dir keeps its old value. A null or empty name goes back to the inbound directory.
int fscr_local_cd(FscrContext* ctx, const char* dir) {
  if (ctx->local_dir == nullptr) return 0;
  if (dir == nullptr || dir[0] == '\0') {
    ctx->local_dir[0] = '\0';
    return 1;
  }
  // A leading '/' or a ':' in second place makes the path absolute; anything else is appended to
  // the current directory, so "new" in "/in/" becomes "/in/new".
  std::string p =
      (dir[0] == '/' || (dir[0] != '\0' && dir[1] == ':')) ? std::string(dir) : fscr_local_dir(ctx) + dir;
  char buf[FSCR_DIR_SIZE * 2];
  if (p.size() >= sizeof buf) return 0;
  // cfg_translate_path works inside the buffer it is given, hence the writable copy with room for
  // growth.
  std::memcpy(buf, p.c_str(), p.size() + 1);
  if (!cfg_translate_path(buf, sizeof buf)) return 0;
  std::string t = buf;
  if (t.empty() || t.back() != '/') t += '/';
  // "/./" goes, "/../" takes the component before it.
  std::vector<std::string> parts;
  // Starts behind the leading slash. The slash added at the end makes sure that find succeeds for
  // each component. "/a/b/../c/" leaves the parts a and c, which become "/a/c/"; a ".." at the
  // root has nothing to remove and is dropped.
  size_t pos = 1;
  while (pos < t.size()) {
    size_t e = t.find('/', pos);
    std::string c = t.substr(pos, e - pos);
    pos = e + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out = t[0] == '/' ? "/" : "";
  for (const std::string& c : parts) out += c + "/";
  struct stat st;
  // All checks come before the copy, so a failed change leaves local_dir untouched. stat follows
  // links here, so a configured directory may be a link, unlike a name given to
  // fscr_local_cd_name.
  if (out.size() >= FSCR_DIR_SIZE || ::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::memcpy(ctx->local_dir, out.c_str(), out.size() + 1);
  return 1;
}

// Goes down exactly one level, by a name taken literally. On 0 the position has not changed, and
// the caller must not work on as if it were inside the child.
int fscr_local_cd_name(FscrContext* ctx, const char* name) {
  if (ctx->local_dir == nullptr || !fscr_remote_name_ok(name)) return 0;
  std::string p = fscr_local_dir(ctx) + name + "/";
  // A link is never entered: it could lead out of the tree.
  if (p.size() >= FSCR_DIR_SIZE || !is_real_dir(p.substr(0, p.size() - 1))) return 0;
  std::memcpy(ctx->local_dir, p.c_str(), p.size() + 1);
  return 1;
}

// A name that already exists gives -1 like any other failure, even when it is a directory.
int fscr_local_mkdir(FscrContext* ctx, const char* name) {
  if (!fscr_remote_name_ok(name)) return -1;
  std::string p = fscr_local_dir(ctx) + name;
  return ::mkdir(p.c_str(), 0770) == 0 ? 0 : -1;
}

// Fixed layout: size at 0, date at 4, time at 6, name at 8, flags at 264. Clearing the record
// first ends the name with a NUL, since at most 255 of its 256 bytes are filled, and leaves no
// stray bytes. fscr_cmp_names reads the name at the same offset, so the two must change together.
void fscr_entry_encode(const FscrListEntry& e, uint8_t out[FSCR_ENTRY_SIZE]) {
  std::memset(out, 0, FSCR_ENTRY_SIZE);
  le_put32(out, e.size);
  le_put16(out + 4, e.dos_date);
  le_put16(out + 6, e.dos_time);
  std::memcpy(out + 8, e.name, strnlen(e.name, 255));
  out[264] = e.flags;
}

void fscr_entry_decode(const uint8_t in[FSCR_ENTRY_SIZE], FscrListEntry* e) {
  e->size = le_get32(in);
  e->dos_date = le_get16(in + 4);
  e->dos_time = le_get16(in + 6);
  std::memcpy(e->name, in + 8, 255);
  // Terminates the name whatever the record held in its last name byte.
  e->name[255] = '\0';
  e->flags = in[264];
}

namespace {
// The name of an entry up to a " -> " (the target of a link).
std::string plain_name(const char* name) {
  std::string s = name;
  // In long listings a link reads "cur -> old"; what remains is "cur", the name that can be used
  // in commands.
  size_t a = s.find(" -> ");
  return a == std::string::npos ? s : s.substr(0, a);
}
}  // namespace

// Orders two encoded records by name without regard to case or link targets. The sort and the
// merge in Mirror::run must use this same order; with two different ones the merge would take
// names present on both sides for missing.
int fscr_cmp_names(const void* a, const void* b) {
  char na[256], nb[256];
  std::memcpy(na, static_cast<const uint8_t*>(a) + 8, 255);
  std::memcpy(nb, static_cast<const uint8_t*>(b) + 8, 255);
  na[255] = nb[255] = '\0';
  return strcasecmp(plain_name(na).c_str(), plain_name(nb).c_str());
}

// ---------------------------------------------------------------- uploads

int fscr_put_open(void* window, TransferFile* tf, void* p) {
  FscrContext* ctx = context(p);
  // Cleared before anything can fail, so after a refused open fscr_put_abort does not act on the
  // flag of an earlier upload.
  ctx->flags &= uint8_t(~FSCR_UPLOAD_OPEN);
  // Without an FTP link all options count as off: the name goes out unchanged and by a plain STOR.
  uint8_t opt = ctx->upload_link != nullptr ? ctx->upload_link->options : 0;
  std::string name = tf->name;
  if (opt & FTPL_NAMES_LOWER)
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  else if (opt & FTPL_NAMES_UPPER)
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  // When a piece of a file is sent, the size announced is that of the piece.
  long size = long(tf->piece_size != 0 ? tf->piece_size : tf->size);
  int r = (opt & FTPL_STORE_UNIQUE) ? ftpc_stou(ctx->conn, name.c_str(), size)
                                    : ftpc_stor(ctx->conn, name.c_str(), size);
  if (r < 0) {
    if (r == FTPC_NAME_REFUSED)
      log_msg(LOG_ERROR, M_UP_NAME, name.c_str());
    else if (r == FTPC_REFUSED)
      log_msg(LOG_ERROR, M_UP_REFUSED, name.c_str());
    else
      log_msg(LOG_ERROR, M_UP_FAILED, name.c_str(), r);
    return 1;
  }
  // Set before the key check because the data connection is open from here on. After a skip or
  // abort just below, fscr_put_abort relies on the flag to read the final reply and remove the
  // remote file.
  ctx->flags |= FSCR_UPLOAD_OPEN;
  // Later DELE commands and messages need the name as the server got it, after the change of
  // letter case.
  ctx->upload_name = name;
  int k = ftpc_check_abort(window);
  if (k == 1) {
    log_msg(LOG_FILE, M_SKIPPED);
    return 1;
  }
  // An abort is passed on as 2 to keep it apart from 1, which gives up this file alone.
  return k == 2 ? 2 : 0;
}

int fscr_put_write(const uint8_t* buf, size_t len, void* p) {
  FscrContext* ctx = context(p);
  // A short write counts as a failure, and the byte count grows only after the whole block was
  // taken.
  if (ftpc_data_write(ctx->conn, buf, len) != long(len)) return 1;
  if (ctx->history != nullptr) ctx->history->bytes_sent += uint32_t(len);
  return 0;
}

namespace {
void drop_remote(FscrContext* ctx) {
  uint8_t opt = ctx->upload_link != nullptr ? ctx->upload_link->options : 0;
  // With unique storing the server chooses the name itself, so upload_name could belong to a
  // different file there and must not be deleted.
  if (opt & FTPL_STORE_UNIQUE) return;
  if (ftpc_dele(ctx->conn, ctx->upload_name.c_str()) != 0)
    log_msg(LOG_ERROR, M_UP_NOT_DELETED, ctx->upload_name.c_str());
}
}  // namespace

int fscr_put_close(void* window, TransferFile* tf, void* p) {
  (void)window;
  (void)tf;
  FscrContext* ctx = context(p);
  // Only the server's final reply shows that the file arrived; having written the last block does
  // not prove it.
  int r = ftpc_finish_transfer(ctx->conn);
  // Cleared before the result is looked at, so an abort call after a failed close neither waits
  // for a second reply nor deletes the file twice.
  ctx->flags &= uint8_t(~FSCR_UPLOAD_OPEN);
  if (r == 0) return 0;
  if (r == FTPC_STORAGE)
    log_msg(LOG_ERROR, M_UP_STORAGE, ctx->upload_name.c_str());
  else
    log_msg(LOG_ERROR, M_UP_END, ctx->upload_name.c_str(), r);
  drop_remote(ctx);
  return 1;
}

void fscr_put_abort(int code, TransferFile* tf, void* p) {
  (void)code;
  (void)tf;
  FscrContext* ctx = context(p);
  // Also after a refused or skipped open: an open data connection whose
  // final reply is never read would answer the next command.
  if (!(ctx->flags & FSCR_UPLOAD_OPEN)) return;
  ctx->flags &= uint8_t(~FSCR_UPLOAD_OPEN);
  // A negative value means that no data connection is open, so there is no transfer to finish and
  // just the remote file is left to remove.
  if (ctx->conn->data >= 0) ftpc_finish_transfer(ctx->conn);
  drop_remote(ctx);
}

// ctx comes back as the last argument of each callback, so it must outlive the transfers that use
// the result.
TransferCallbacks fscr_upload_callbacks(FscrContext* ctx) {
  return TransferCallbacks{fscr_put_open, fscr_put_write, fscr_put_close, fscr_put_abort, ctx};
}

// Sends the entries of the local directory into the current remote one and returns the number of
// files sent, or a negative code. The patterns choose at the level they are given for; the
// recursion passes null, so a chosen directory goes out whole.
int fscr_put_tree(FscrContext* ctx, const FscrPatterns* patterns, QueueNode* entry, const char* prefix,
                  int level, bool del, bool recursive) {
  if (entry == nullptr || level >= FSCR_MAX_TREE_DEPTH) return 0;
  NodeRecord* node = entry->node;
  // An unset local directory means the inbound one. Sending from the system's own inbound
  // directory is allowed but logged, at the upper levels only so that a deep tree does not repeat
  // the message.
  if (level < 2 && (ctx->local_dir == nullptr || ctx->local_dir[0] == '\0') && ctx->inbound_dir != nullptr &&
      slash(ctx->inbound_dir) == slash(g_cfg.inbound_dir))
    log_msg(LOG_ERROR, M_FROM_INBOUND);
  // The files go through the queue engine on a queue node of their own:
  // nothing of the node's real queue (its .rq, its flags) is touched.
  QueueNode* q = q_node_new();
  if (q == nullptr) return -1;
  QueueIndexRecord idx{};
  idx.flags = QI_RQ_PREPARED;
  idx.node = node;
  q->node = node;
  q->flags = uint16_t(entry->flags & QN_NODE_TABLE);
  q->index = &idx;
  // The cast is valid only for a node that sends by FTP. Other nodes get null, which turns off the
  // name and storing options in fscr_put_open.
  ctx->upload_link = node != nullptr && cfg_node_send_kind(*node) == LINK_FTP
                         ? static_cast<FtpLink*>(node->send_link)
                         : nullptr;
  TransferCallbacks cb = fscr_upload_callbacks(ctx);
  std::string dir = fscr_local_dir(ctx);

  // The directory is read to its end before anything is sent, because the deletions below would
  // change it in the middle of the search.
  std::vector<std::pair<std::string, bool>> items;
  {
    FindData fd{};
    for (int r = os_find_first((dir + "*").c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd)) {
      if (std::strcmp(fd.name, ".") == 0 || std::strcmp(fd.name, "..") == 0) continue;
      if (patterns != nullptr && !patterns->empty() && !patterns->match(fd.name)) continue;
      items.emplace_back(fd.name, is_real_dir(dir + fd.name));
    }
    os_find_close(&fd);
  }
  int count = 0;
  for (const auto& [name, is_dir] : items) {
    if (ctx->flags & FSCR_STOP) break;
    std::string path = dir + name;
    if (!is_dir) {
      struct stat st;
      // Passes over links, devices and other special files, and also a file that vanished after
      // the scan.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      QueueRecord* rec = q_record_new();
      if (rec == nullptr) break;
      TransferFile& tf = rec->transfer;
      tf.flags = QF_IN_MEMORY | QF_UNTRACKED;
      tf.path = path;
      tf.name = name;
      tf.size = uint32_t(st.st_size);
      // One segment as long as the file, so it is sent in a single piece.
      tf.segment_count = 1;
      tf.segment_size = tf.size;
      int r = q_send_file(rec, q, ctx->window, PROGRESS_ROW, &cb);
      // tf refers into rec, so nothing below this line may use it.
      q_record_free(rec);
      if (r != 0) {
        // A failure ends this directory with the count reached so far. An abort also sets the flag
        // that makes the levels above stop.
        if (r == QF_RESULT_ABORTED) ctx->flags |= FSCR_STOP;
        break;
      }
      ++count;
      log_msg(LOG_FILE, M_SENT, node_text(node).c_str(), name.c_str(),
              static_cast<unsigned long>(st.st_size));
      stats_add_sent(uint32_t(st.st_size), node_index(node));
      // Only now: the server has confirmed the whole file.
      if (del && !(g_cfg.debug_flags & DEBUG_KEEP_SENT)) ::unlink(path.c_str());
      continue;
    }
    if (!recursive) continue;
    int m = ftpc_mkd(ctx->conn, name.c_str());
    // Once the connection is lost, the code replaces the count and the walk ends, since each
    // further command would fail too.
    if (m == FTPC_NOT_CONNECTED || m == FTPC_LOST) {
      count = m;
      break;
    }
    if (m != 0) {
      // An existing remote directory is entered all the same.
      if (prefix != nullptr) log_msg(LOG_ERROR, M_PREFIX_ERR, prefix);
      log_msg(LOG_ERROR, M_NO_REMOTE_DIR, name.c_str());
    }
    // The path is kept to bring the server back after the descent, and it is freed here. Without
    // it the way back would be unknown, so the directory is not entered.
    char* here = ftpc_pwd(ctx->conn);
    if (here != nullptr && ftpc_cwd(ctx->conn, name.c_str()) == 0) {
      int sub = 0;
      {
        LocalDirSave keep(ctx);
        if (fscr_local_cd_name(ctx, name.c_str()))
          sub = fscr_put_tree(ctx, nullptr, entry, prefix, level + 1, del, true);
      }
      // An error from below replaces the count instead of being added to it, so the caller can
      // tell it from a number of files.
      if (sub < 0)
        count = sub;
      else
        count += sub;
      ftpc_cwd(ctx->conn, here);
      // rmdir removes only an empty directory, so one that still holds unsent files stays and is
      // logged.
      if (del && sub >= 0 && ::rmdir(path.c_str()) != 0) {
        if (prefix != nullptr) log_msg(LOG_ERROR, M_PREFIX_ERR, prefix);
        log_msg(LOG_ERROR, M_NO_LOCAL_RMDIR, path.c_str());
      }
    }
    std::free(here);
    if (count < 0) break;
  }
  q->index = nullptr;
  q_node_free(q);
  return count;
}

// ---------------------------------------------------------------- downloads

namespace {

// Reads the kept part of a partial file back into the checksums.
bool checksum_kept(FileHandle* f, long offset, ReceivedFile* rf) {
  // The kept bytes must pass through both checksums as if they had just arrived, because these
  // later cover the whole file. A short read gives false, and the caller then starts the file
  // afresh.
  if (fio_seek(f, 0, SEEK_SET) != 0) return false;
  std::vector<uint8_t> buf(FSCR_READ_BLOCK);
  long left = offset;
  while (left > 0) {
    size_t want = size_t(std::min<long>(left, long(buf.size())));
    size_t n = fio_read(buf.data(), 1, want, f);
    if (n != want) return false;
    rf->crc = util_crc32_update(buf.data(), n, rf->crc);
    md5_update(&rf->md5, buf.data(), n);
    left -= long(n);
  }
  // Goes back to the append position, so the next write follows directly after the kept part.
  return fio_seek(f, offset, SEEK_SET) == 0;
}

// One file of class 0 or 1 into the target directory.
int get_small(FscrContext* ctx, const std::string& target, ReceivedFile* rf, const char* name) {
  // These files are taken whole, without resuming, size limit or progress display; the writer is
  // either committed or aborted, so no half file stays under the final name.
  InbWriter w;
  if (inb_recv_open(&w, target.c_str(), name, rf, nullptr) != 0) return -1;
  int r = ftpc_get_file(ctx->conn, name, w.out);
  if (r != 0) {
    inb_recv_abort(&w);
    return -1;
  }
  return inb_recv_commit(&w) == 0 ? 1 : -1;
}

// Fetches one file. Returns 1 when it is in place, 0 when there is nothing for this request, -1
// after a failure or skip and -2 after an abort. A file is stored in one of three ways: through
// the inbound writer, as a resumable partial file in the node's work directory, or as a mirror
// copy that replaces the older one.
int get_one(FscrContext* ctx, int cls, const char* dir, ReceivedFile* rf, const char* name,
            CipherCtx* cipher) {
  bool mirroring = ctx->flags & FSCR_MIRRORING;
  std::string target =
      ctx->local_dir != nullptr && ctx->local_dir[0] != '\0' ? slash(ctx->local_dir) : slash(dir);
  if (mirroring) {
    // A session can ask again while the same name is still offered. The counter, zeroed by
    // Mirror::fetch, lets the file through once, and only as a plain file.
    if (cls != INB_CLASS_FILE || ctx->files_fetched != 0) return 0;
    // Mirrored files are copies of the server's tree, not traffic that
    // may come twice.
    rf->flags |= RF_NO_DUPE;
  }
  ++ctx->files_fetched;
  // Stays empty until the file is in its final place.
  rf->path[0] = '\0';
  if (cls != INB_CLASS_FILE) return get_small(ctx, target, rf, name);

  int k = ftpc_check_abort(ctx->window);
  if (k == 1) {
    log_msg(LOG_FILE, M_SKIPPED);
    return -1;
  }
  if (k == 2) return -2;
  long size = ftpc_size(ctx->conn, name);
  // Compares whole kilobytes: with a limit of 100, a file of 103423 bytes passes and one of 103424
  // is refused. A limit of 0 turns the check off, and a size the server does not tell is not
  // checked.
  if (g_cfg.max_receive_kb != 0 && size >= 0 && size / 1024 > long(g_cfg.max_receive_kb)) {
    log_msg(LOG_TRACE, M_TOO_LARGE, name);
    return -1;
  }

  std::string lname = local_name(name, mirroring);
  // The node's id names its work directory, so a file without a node cannot use this way. Mirror
  // copies do not either.
  bool work = (g_cfg.misc_flags & MISC_WORK_RECEPTION) && !mirroring && rf->node != nullptr;
  InbWriter w;
  // The partial-file way fills the writer by hand instead of calling inb_recv_open, so its fields
  // need a defined start.
  std::memset(&w, 0, sizeof w);
  long offset = 0;
  std::string part;
  uint32_t crc_start = 0xFFFFFFFFu;
  if (work) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(rf->node->node_id));
    std::string wdir = slash(g_cfg.work_dir) + hex + "/";
    ::mkdir(wdir.c_str(), 0770);
    part = wdir + lname;
    std::snprintf(rf->name, sizeof rf->name, "%s", name);
    rf->size = 0;
    rf->crc = crc_start;
    struct stat st;
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      w.out = fio_open(part.c_str(), "+b65536");
      // An encrypted stream cannot be taken up in the middle.
      offset = rf->decrypt == nullptr ? long(st.st_size) / 1024 * 1024 : 0;
    } else {
      w.out = fio_open(part.c_str(), "n+b65536");
    }
    // The partial file holds exactly the kept part before anything is
    // appended, so the checksums and the data always agree.
    if (w.out != nullptr && fio_set_size(w.out, offset) != 1) {
      fio_close(w.out);
      w.out = nullptr;
    }
    w.rf = rf;
    w.cipher = rf->decrypt != nullptr ? cipher : nullptr;
  } else if (inb_recv_open(&w, target.c_str(), name, rf, rf->decrypt != nullptr ? cipher : nullptr) != 0) {
    w.out = nullptr;
  }
  if (w.out == nullptr) return -1;
  // Undoes the opening when the server refuses the file. A partial file with kept data stays for a
  // later try; one with nothing in it is removed.
  auto drop = [&]() {
    if (work) {
      fio_close(w.out);
      w.out = nullptr;
      if (offset == 0) ::unlink(part.c_str());
    } else {
      inb_recv_abort(&w);
    }
  };

  k = ftpc_check_abort(ctx->window);
  // After a skip or abort no RETR is sent at all, and k still tells the two apart in the return
  // below.
  int r = k == 0 ? ftpc_retr(ctx->conn, name, offset) : -1;
  if (r < 0) {
    drop();
    rf->path[0] = '\0';
    return k == 2 ? -2 : -1;
  }
  if (offset > 0) {
    // A result of 1 means that the server goes on at the requested offset. rf->size then starts
    // with the kept bytes, so later writes add up to the full length.
    if (r == 1 && checksum_kept(w.out, offset, rf)) {
      rf->size = uint32_t(offset);
    } else {
      // The server starts from the beginning: so does the file.
      offset = 0;
      rf->crc = crc_start;
      rf->size = 0;
      // A failure is only noted here, because the transfer is already running: the read loop is
      // skipped and the common end below still finishes the exchange.
      if (fio_set_size(w.out, 0) != 1 || fio_seek(w.out, 0, SEEK_SET) != 0) w.failed = true;
    }
  }
  ProgressArea progress{};
  progress.total = size >= 0 ? uint64_t(size) : 0;
  progress.total_known = size >= 0;
  // Bytes from an earlier attempt, kept apart so that they do not count as progress of this
  // transfer.
  progress.present = uint64_t(rf->size);
  progress.key_checks = 1;
  progress.bar_attr = con_color(4);
  prog_init(ctx->window, &progress, PROGRESS_ROW);
  prog_start(ctx->window, &progress, "%s",
             (size >= 0 ? msg(M_RECEIVING_SIZE, name, size) : msg(M_RECEIVING, name)).c_str());
  std::vector<uint8_t> buf(FSCR_READ_BLOCK);
  int result = 1;
  bool error = w.failed;
  while (!error) {
    long n = ftpc_data_read(ctx->conn, buf.data(), buf.size());
    if (n < 0) {
      error = true;
      break;
    }
    // Zero is the regular end of the data.
    if (n == 0) break;
    if (inb_recv_write(&w, buf.data(), size_t(n)) != 0) {
      error = true;
      break;
    }
    if (ctx->history != nullptr) ctx->history->bytes_received += uint32_t(n);
    // Counts this transfer alone: with 2048 bytes kept and rf->size at 5120, 3072 are done.
    progress.done = uint64_t(rf->size) - progress.present;
    int p = prog_update(ctx->window, &progress);
    if (p == 1) {
      log_msg(LOG_FILE, M_SKIPPED);
      error = true;
      // error leads through the shared cleanup, while result remembers whether it was a skip or an
      // abort.
      result = -1;
    } else if (p == 2) {
      log_msg(LOG_FILE, M_ABORTED);
      error = true;
      result = -2;
    }
  }
  if (!error) prog_finish(ctx->window, &progress);
  // Called after an error as well, since an unread final reply would be taken for the answer to
  // the next command.
  int f = ftpc_finish_transfer(ctx->conn);
  if (f != 0) error = true;
  // FTP marks the end of a file by closing the data connection, which a broken transfer can do
  // too; comparing sizes tells the two apart when the server gave one.
  if (!error && size >= 0 && long(rf->size) != size) error = true;

  if (error) {
    log_msg(LOG_ERROR, M_INCOMPLETE, name);
    if (work) {
      // The partial file stays for the next attempt.
      fio_sync(w.out);
      fio_close(w.out);
      w.out = nullptr;
    } else {
      inb_recv_abort(&w);
    }
    rf->path[0] = '\0';
    // result is still 1 after a plain transfer error, which becomes -1 here.
    return result < 0 ? result : -1;
  }

  if (work) {
    bool ok = fio_sync(w.out) == 0;
    // fio_close stands first in the condition so that it runs even when the sync has failed.
    ok = fio_close(w.out) == 0 && ok;
    w.out = nullptr;
    char dst[300];
    std::snprintf(dst, sizeof dst, "%s%s", target.c_str(), lname.c_str());
    // The name found must fit the received file's path.
    if (!ok || std::strlen(dst) + 12 >= sizeof rf->path || fio_move_unique(part.c_str(), dst) != 1) {
      log_msg(LOG_ERROR, M_INCOMPLETE, name);
      return -1;
    }
    std::memcpy(rf->path, dst, std::strlen(dst) + 1);
    // The node's work directory goes with its last partial file.
    std::string wdir = part.substr(0, part.rfind('/'));
    ::rmdir(wdir.c_str());
  } else if (mirroring) {
    // Replaces the older copy only once the new one is whole on disk.
    bool ok = fio_sync(w.out) == 0;
    ok = fio_close(w.out) == 0 && ok;
    w.out = nullptr;
    std::string dst = target + lname;
    if (dst.size() + 12 >= sizeof rf->path) ok = false;
    if (ok && ::rename(w.tmp_path, dst.c_str()) != 0) {
      char shortened[300];
      std::snprintf(shortened, sizeof shortened, "%s", dst.c_str());
      // If the file system does not take the long name, the file gets its 8.3 form, and dst
      // follows so that rf->path names the file that really exists.
      fio_make_83_name(shortened);
      if (std::strcmp(shortened, dst.c_str()) != 0)
        log_msg(LOG_SESSION, M_SHORT_NAME, name, util_path_basename(shortened));
      ok = std::strlen(shortened) + 12 < sizeof shortened && fio_move_unique(w.tmp_path, shortened) == 1;
      dst = shortened;
    }
    if (!ok) {
      ::unlink(w.tmp_path);
      log_msg(LOG_ERROR, M_INCOMPLETE, name);
      return -1;
    }
    std::memcpy(rf->path, dst.c_str(), dst.size() + 1);
    // Mirror::run compares file times with the listing. Without the listing's time on the copy, an
    // unchanged file would look different from its original on the next run.
    fio_set_dostime(rf->path, ctx->entry_dos_date, ctx->entry_dos_time);
  } else if (inb_recv_commit(&w) != 0) {
    log_msg(LOG_ERROR, M_INCOMPLETE, name);
    return -1;
  }
  return 1;
}

}  // namespace

// Serves Mirror::fetch, which passes the single name through *state. The name is not moved on; the
// counter in get_one ends the repetition.
int fscr_get_one(int file_class, const char* dir, ReceivedFile* rf, void** state, CipherCtx* cipher,
                 void* session) {
  const char* name = state != nullptr ? static_cast<const char*>(*state) : nullptr;
  if (name == nullptr) return 0;
  return get_one(context(session), file_class, dir, rf, name, cipher);
}

// Hands out the next file of the class asked for, from the listing or from a single literal name.
// The read position of the listing is the only record of how far it has come. A 0 ends the class;
// after a manifest or receipt class the listing is rewound, so the next class sees all names
// again.
int fscr_get_next(int file_class, const char* dir, ReceivedFile* rf, void** state, CipherCtx* cipher,
                  void* session) {
  (void)state;
  FscrContext* ctx = context(session);
  FscrFetchState* st = ctx->fetch_state;
  if (st == nullptr || (ctx->flags & FSCR_STOP)) return 0;
  // The rewind is left to the next call, and fscr_get_tree asks for it the same way before the
  // first one. A mirror flag still set is dropped here too, because it would make get_one use
  // mirror rules.
  if (ctx->flags & FSCR_REWIND_LISTING) {
    if (st->listing != nullptr) fio_seek(st->listing, 0, SEEK_SET);
    ctx->flags &= uint8_t(~(FSCR_REWIND_LISTING | FSCR_MIRRORING));
  }
  if (st->listing == nullptr) {
    if (file_class != INB_CLASS_FILE || st->literal_done || st->literal == nullptr) return 0;
    // Set before the transfer, so a literal name that fails is not tried again in an endless loop.
    st->literal_done = true;
    ctx->files_fetched = 0;
    int r = get_one(ctx, file_class, dir, rf, st->literal, cipher);
    if (r == -2) ctx->flags |= FSCR_STOP;
    return r;
  }
  std::string name;
  while (next_name(st->listing, &name)) {
    if (!fscr_remote_name_ok(name.c_str())) continue;
    bool match;
    if (file_class == INB_CLASS_MANIFEST)
      match = util_wild_match(name.c_str(), "*.mft");
    else if (file_class == INB_CLASS_RECEIPT)
      match = util_wild_match(name.c_str(), "*.rpt");
    else
      match = st->patterns == nullptr || st->patterns->empty() || st->patterns->match(name.c_str());
    if (!match) continue;
    // A manifest or receipt taken in its own class is not fetched again as
    // a plain file.
    if (st->fetched != nullptr &&
        std::find(st->fetched->begin(), st->fetched->end(), name) != st->fetched->end())
      continue;
    ctx->files_fetched = 0;
    int r = get_one(ctx, file_class, dir, rf, name.c_str(), cipher);
    if (r == -2) ctx->flags |= FSCR_STOP;
    // Only files that really arrived are remembered. The recursive part of fscr_get_tree takes the
    // remaining names for possible directories.
    if (r > 0 && st->fetched != nullptr) st->fetched->push_back(name);
    // Failures go back to the caller as well; its next call carries on with the name after this
    // one.
    if (r != 0) return r;
  }
  if (file_class != INB_CLASS_FILE) ctx->flags |= FSCR_REWIND_LISTING;
  return 0;
}

void fscr_get_done(void* session, ReceivedFile* rf) {
  FscrContext* ctx = context(session);
  FscrFetchState* st = ctx->fetch_state;
  // Three things can keep the file on the server: no fetch state, a command without deletion, or
  // the configuration. Mirror runs pass no such callback, so their files stay there.
  if (st == nullptr || !st->delete_after || (g_cfg.ftp_flags & FTPC_CFG_KEEP_FETCHED)) return;
  // Called after the file was committed (synced and renamed) locally.
  ftpc_dele(ctx->conn, rf->name);
}

// Works in two passes at each level: first the files, by an inbound session, then the
// subdirectories. The patterns apply to this level; the recursion passes null and takes a chosen
// directory whole.
int fscr_get_tree(FscrContext* ctx, const FscrPatterns* patterns, NodeRecord* node, int level,
                  unsigned mode) {
  if (level >= FSCR_MAX_TREE_DEPTH || node == nullptr) return 0;
  bool recursive = mode & FSCR_GET_RECURSIVE;
  std::string saved_dir = ctx->local_dir != nullptr ? ctx->local_dir : "";
  bool cleared = false;
  // Without FSCR_GET_LOCAL the files belong in the inbound directory, and an empty local_dir makes
  // get_one use the directory the session hands it. Deeper levels find it empty already.
  if (!(mode & FSCR_GET_LOCAL) && level < 2 && ctx->local_dir != nullptr) {
    ctx->local_dir[0] = '\0';
    cleared = true;
  }
  auto restore = [&]() {
    if (cleared) std::snprintf(ctx->local_dir, FSCR_DIR_SIZE, "%s", saved_dir.c_str());
  };
  // One exact name needs no listing, so it can be fetched even from a server that refuses to give
  // one.
  bool literal = patterns != nullptr && patterns->include.size() == 1 && patterns->except.empty() &&
                 !recursive && !has_wildcard(patterns->include[0]);
  FileHandle* list = nullptr;
  char lname[256] = "";
  if (!literal) {
    int r = fscr_list_to_tmp(ctx, true, &list, lname);
    if (r != 0) {
      restore();
      return r == FSCR_NO_TMP ? -1 : r;
    }
  }
  std::vector<std::string> fetched;
  FscrFetchState st;
  st.listing = list;
  st.literal = literal ? patterns->include[0].c_str() : nullptr;
  st.fetched = &fetched;
  st.delete_after = mode & FSCR_GET_DELETE;
  st.patterns = patterns;
  // st lives on this stack frame. The outer state is put back right after the session, so ctx
  // never points at a state that has ended, and each nested level installs its own.
  FscrFetchState* outer = ctx->fetch_state;
  ctx->fetch_state = &st;
  ctx->flags |= FSCR_REWIND_LISTING;
  void* state = nullptr;
  int count = inb_process_session(node, &state, ctx, fscr_get_next, fscr_get_done);
  ctx->fetch_state = outer;

  // A plain name list does not tell files from directories, so each name not fetched above is a
  // candidate and the CWD below decides: it fails for a file.
  if (recursive && !(ctx->flags & FSCR_STOP)) {
    std::vector<std::string> cands;
    if (list != nullptr && fio_seek(list, 0, SEEK_SET) == 0) {
      std::string name;
      while (next_name(list, &name)) {
        if (!fscr_remote_name_ok(name.c_str())) continue;
        if (std::find(fetched.begin(), fetched.end(), name) != fetched.end()) continue;
        if (patterns != nullptr && !patterns->empty() && !patterns->match(name.c_str())) continue;
        cands.push_back(name);
      }
    }
    // Some servers leave directories out of the name list. If no candidate is left, the long
    // listing is read and its entries marked as directories are taken.
    if (cands.empty()) {
      FileHandle* ll = nullptr;
      char llname[256];
      if (fscr_list_to_tmp(ctx, false, &ll, llname) == 0) {
        char buf[600];
        while (fio_gets(buf, ll) != nullptr) {
          FtpcListEntry e;
          if (!ftpc_parse_list_line(chomp(buf).c_str(), 0, &e) || !e.directory) continue;
          std::string name = plain_name(e.name);
          if (!fscr_remote_name_ok(name.c_str())) continue;
          if (patterns != nullptr && !patterns->empty() && !patterns->match(name.c_str())) continue;
          cands.push_back(name);
        }
        fscr_tmp_close(llname, ll);
      }
    }
    for (const std::string& cand : cands) {
      if (ctx->flags & FSCR_STOP) break;
      char* here = ftpc_pwd(ctx->conn);
      if (here == nullptr) break;
      if (ftpc_cwd(ctx->conn, cand.c_str()) == 0) {
        LocalDirSave keep(ctx);
        // Without FSCR_GET_LOCAL no local directories are made, and the files of the whole tree
        // land side by side in the inbound directory.
        bool entered = true;
        if (mode & FSCR_GET_LOCAL)
          entered = fscr_local_mkdir(ctx, cand.c_str()) == 0 && fscr_local_cd_name(ctx, cand.c_str());
        if (entered) {
          int sub = fscr_get_tree(ctx, nullptr, node, level + 1, mode);
          // An error in one subtree is left out of the count, and the other candidates are still
          // tried.
          if (sub > 0) count += sub;
        }
        ftpc_cwd(ctx->conn, here);
        // Comes after the return to the parent, because a directory is removed by name from there.
        // Servers normally refuse to remove one that still holds files, so what was not fetched
        // survives.
        if (entered && (mode & FSCR_GET_DELETE)) ftpc_rmd(ctx->conn, cand.c_str());
      }
      std::free(here);
    }
  }
  if (list != nullptr) fscr_tmp_close(lname, list);
  restore();
  return count;
}

// ---------------------------------------------------------------- deletions

int fscr_remote_rmtree(FscrContext* ctx, const FscrPatterns* patterns, int level, bool recursive) {
  if (level >= FSCR_MAX_TREE_DEPTH) return 0;
  bool have = patterns != nullptr && !patterns->empty();
  // True when patterns are given and none holds a wildcard. The names are then used as written,
  // without a listing.
  bool literal = have;
  if (have)
    for (const std::string& p : patterns->include)
      if (has_wildcard(p)) literal = false;
  std::vector<std::string> names;
  if (literal) {
    names = patterns->include;
  } else {
    FileHandle* f = nullptr;
    char name[256];
    int r = fscr_list_to_tmp(ctx, true, &f, name);
    if (r == FSCR_NO_TMP) {
      log_msg(LOG_ERROR, M_TMP_LIST);
      return -1;
    }
    if (r != 0) return r;
    std::string n;
    while (next_name(f, &n)) {
      if (!fscr_remote_name_ok(n.c_str())) continue;
      if (have && !patterns->match(n.c_str())) continue;
      names.push_back(n);
    }
    fscr_tmp_close(name, f);
  }
  int count = 0;
  for (const std::string& n : names) {
    // DELE is tried first on each name, since a name list does not show its type. A refusal
    // suggests a directory, which the steps below enter if recursion is on.
    int r = ftpc_dele(ctx->conn, n.c_str());
    if (r == 0) {
      ++count;
      continue;
    }
    if (r == FTPC_NOT_CONNECTED || r == FTPC_LOST) return r;
    if (n == "." || n == "..") continue;
    if (!recursive) {
      // At the top level a refused name ends the command with the server's code instead of a
      // count.
      if (level == 0) return r;
      continue;
    }
    // Literal names did not pass this check above. One that holds a '/' can be deleted as a file
    // but is not entered as a directory.
    if (!fscr_remote_name_ok(n.c_str())) continue;
    char* here = ftpc_pwd(ctx->conn);
    if (here == nullptr) continue;
    if (ftpc_cwd(ctx->conn, n.c_str()) == 0) {
      int sub = fscr_remote_rmtree(ctx, nullptr, level + 1, true);
      if (sub > 0) count += sub;
      // The server must be back in the parent before RMD, which names the child relative to it.
      ftpc_cwd(ctx->conn, here);
      ftpc_rmd(ctx->conn, n.c_str());
    }
    std::free(here);
  }
  return count;
}

namespace {
// Empties the current local directory of the matching entries and returns how many files and links
// went; directories are not counted. Patterns count at the first level only. A null prefix
// suppresses the messages about directories that stay.
int local_rmtree_at(FscrContext* ctx, const FscrPatterns* patterns, const char* prefix, bool recursive,
                    int depth) {
  if (depth >= FSCR_MAX_TREE_DEPTH) return 0;
  std::string dir = fscr_local_dir(ctx);
  // Names are collected first because deleting during the search could make it miss entries.
  std::vector<std::string> items;
  FindData fd{};
  for (int r = os_find_first((dir + "*").c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd)) {
    if (std::strcmp(fd.name, ".") == 0 || std::strcmp(fd.name, "..") == 0) continue;
    if (patterns != nullptr && !patterns->empty() && !patterns->match(fd.name)) continue;
    items.push_back(fd.name);
  }
  os_find_close(&fd);
  int count = 0;
  for (const std::string& n : items) {
    std::string path = dir + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      // Files and links alike: a link goes, never what it points at.
      if (::unlink(path.c_str()) == 0) ++count;
      continue;
    }
    if (!recursive) continue;
    {
      LocalDirSave keep(ctx);
      if (fscr_local_cd_name(ctx, n.c_str())) count += local_rmtree_at(ctx, nullptr, prefix, true, depth + 1);
    }
    // Fails when something inside could not be removed or entered, so the directory stays together
    // with the rest.
    if (::rmdir(path.c_str()) != 0 && prefix != nullptr) {
      log_msg(LOG_ERROR, M_PREFIX_ERR, prefix);
      log_msg(LOG_ERROR, M_NOT_REMOVED, path.c_str());
    }
  }
  return count;
}
}  // namespace

int fscr_local_rmtree(FscrContext* ctx, const FscrPatterns* patterns, const char* prefix, bool recursive) {
  return local_rmtree_at(ctx, patterns, prefix, recursive, 0);
}

// ---------------------------------------------------------------- remote checks

namespace {
// The NLST names of the current remote directory in a temporary list
// file: false (message 158 when the file cannot be made) when there is
// none.
bool names_to_tmp(FscrContext* ctx, FileHandle** f, char* name) {
  int r = fscr_list_to_tmp(ctx, true, f, name);
  if (r == FSCR_NO_TMP) log_msg(LOG_ERROR, M_TMP_LIST);
  return r == 0;
}
}  // namespace

// Gives 1 at the first name that passes, 0 when none does and -1 when no listing could be had, so
// a caller must not read the result as a plain true or false.
int fscr_remote_has(FscrContext* ctx, const FscrPatterns* patterns) {
  FileHandle* f = nullptr;
  char name[256];
  if (!names_to_tmp(ctx, &f, name)) return -1;
  int found = 0;
  std::string n;
  while (!found && next_name(f, &n))
    if (n != "." && n != ".." && (patterns == nullptr || patterns->match(n.c_str()))) found = 1;
  fscr_tmp_close(name, f);
  return found;
}

int fscr_delete_old(FscrContext* ctx, const FscrPatterns* patterns) {
  FileHandle* f = nullptr;
  char name[256];
  if (!names_to_tmp(ctx, &f, name)) return -1;
  // Without a limit nothing is stale.
  if (g_cfg.stale_file_hours != 0) {
    // The limit is in hours and the times are in seconds: 48 hours put the border 172800 seconds
    // before now.
    long limit = long(time(nullptr)) - long(g_cfg.stale_file_hours) * 3600;
    std::string n;
    while (next_name(f, &n)) {
      if (n == "." || n == ".." || (patterns != nullptr && !patterns->match(n.c_str()))) continue;
      long t = ftpc_mdtm(ctx->conn, n.c_str());
      // A server without this command will not answer it for the next name either, so the loop
      // ends.
      if (t == FTPC_UNSUPPORTED) break;
      // A time of zero or less means that the age is unknown, and such a file stays.
      if (t > 0 && t < limit) ftpc_dele(ctx->conn, n.c_str());
    }
  }
  fscr_tmp_close(name, f);
  return 0;
}

// ---------------------------------------------------------------- mirror

namespace {

constexpr int MIRROR_NO_COLUMN = -50;
constexpr int MIRROR_NO_TMP = -4;

// The column where the field before the size (the group) begins: the
// fourth run of positions that some line uses, counting from 0.
int find_column(FileHandle* f) {
  // Marks each position where at least one line has a character. With lines like "drwxr-xr-x 2 ftp
  // grp 512", the runs begin at 0, 11, 13 and 17, so the result is 17. Position 79 is never
  // marked; with fewer than four runs the result is 80, which Mirror::run reports as no column.
  bool used[80] = {};
  char buf[600];
  while (fio_gets(buf, f) != nullptr) {
    std::string l = chomp(buf);
    for (size_t i = 0; i < l.size() && i < 79; ++i)
      if (l[i] != ' ' && l[i] != '\t') used[i] = true;
  }
  // Mirror::run reads the same lines again to parse them.
  fio_seek(f, 0, SEEK_SET);
  int pos = 0;
  for (int k = 0; k < 3; ++k) {
    while (pos < 80 && used[pos]) ++pos;
    while (pos < 80 && !used[pos]) ++pos;
  }
  return pos;
}

bool write_entry(FileHandle* f, const FscrListEntry& e) {
  uint8_t raw[FSCR_ENTRY_SIZE];
  fscr_entry_encode(e, raw);
  return fio_write(raw, 1, sizeof raw, f) == sizeof raw;
}

bool read_entry(FileHandle* f, FscrListEntry* e) {
  uint8_t raw[FSCR_ENTRY_SIZE];
  // A short record ends the list like the end of the file.
  if (fio_read(raw, 1, sizeof raw, f) != sizeof raw) return false;
  fscr_entry_decode(raw, e);
  return true;
}

bool sort_entries(FileHandle* f) {
  // The flush puts buffered records into the file before it is sorted, and the seek lets the merge
  // begin with the first record.
  return fio_flush(f) == 0 && util_sort_file(f, FSCR_ENTRY_SIZE, fscr_cmp_names) == 1 &&
         fio_seek(f, 0, SEEK_SET) == 0;
}

const char* list_dir() {
  return g_cfg.work_dir[0] != '\0' ? g_cfg.work_dir : g_cfg.temp_dir;
}

// Brings one local directory into line with the remote one. Both sides are written as encoded
// records, sorted by the same rule and merged, so names are compared in one pass with little
// memory. Subdirectories get an instance of their own through fscr_mirror.
struct Mirror {
  NodeRecord* node;
  FscrContext* ctx;
  // Zero means not yet known; the value found in the first listing is handed down to the
  // subdirectories.
  int column;
  const FscrPatterns* patterns;
  // Zero stays in this directory, a positive value includes subdirectories, and a negative one
  // also deletes local entries that the server lacks. Its size counts the depth.
  int mode;

  bool wanted(const std::string& name) const {
    return patterns == nullptr || patterns->empty() || patterns->match(name.c_str());
  }

  // Runs an inbound session for a single file. The listing's date and time travel in ctx to
  // get_one, which stamps them on the copy. state points into name, so name must live until the
  // session returns.
  int fetch(const FscrListEntry& e) {
    std::string name = plain_name(e.name);
    ctx->entry_dos_date = e.dos_date;
    ctx->entry_dos_time = e.dos_time;
    ctx->flags |= FSCR_MIRRORING;
    ctx->files_fetched = 0;
    void* state = const_cast<char*>(name.c_str());
    int r = inb_process_session(node, &state, ctx, fscr_get_one, nullptr);
    // Later downloads with the same context must not follow the mirror rules.
    ctx->flags &= uint8_t(~FSCR_MIRRORING);
    return r;
  }

  // Enters the same subdirectory on both sides, mirrors it and goes back on both. A remote
  // directory that cannot be entered gives 0 and leaves the local side untouched.
  int descend(const std::string& name, bool create) {
    char* here = ftpc_pwd(ctx->conn);
    if (here == nullptr) return 0;
    int res = 0;
    if (ftpc_cwd(ctx->conn, name.c_str()) == 0) {
      LocalDirSave keep(ctx);
      if (create && fscr_local_mkdir(ctx, name.c_str()) != 0) {
        res = FTPC_REFUSED;
      } else if (fscr_local_cd_name(ctx, name.c_str())) {
        // In a deleting run the patterns go down too, so local names outside them are not dropped
        // there. The mode moves away from zero, from 1 to 2 or from -1 to -2, which keeps its sign
        // and counts the level.
        res = fscr_mirror(node, ctx, column, mode < 0 ? patterns : nullptr, mode < 0 ? mode - 1 : mode + 1);
      } else {
        res = FTPC_REFUSED;
      }
      ftpc_cwd(ctx->conn, here);
    }
    std::free(here);
    return res;
  }

  // Removes a local entry that is not on the server. A link is unlinked itself; a directory is
  // emptied first, with the local position restored before its rmdir.
  void drop_local(const FscrListEntry& e) {
    std::string path = fscr_local_dir(ctx) + e.name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      ::unlink(path.c_str());
      return;
    }
    {
      LocalDirSave keep(ctx);
      // If the directory cannot be entered, nothing in it is deleted, because local_dir would
      // still be the parent.
      if (fscr_local_cd_name(ctx, e.name)) local_rmtree_at(ctx, nullptr, nullptr, true, 0);
    }
    ::rmdir(path.c_str());
  }

  int run() {
    if (std::abs(mode) >= FSCR_MAX_TREE_DEPTH) return 0;
    FileHandle* listing = nullptr;
    char lname[256];
    int r = fscr_list_to_tmp(ctx, false, &listing, lname);
    if (r == FSCR_NO_TMP) {
      log_msg(LOG_ERROR, M_TMP_FILE);
      return MIRROR_NO_TMP;
    }
    if (r != 0) {
      log_msg(LOG_TRACE, M_LIST_FAILED);
      return r;
    }
    if (column == 0) column = find_column(listing);
    if (column >= 80) {
      log_msg(LOG_ERROR, M_NO_COLUMN);
      fscr_tmp_close(lname, listing);
      return MIRROR_NO_COLUMN;
    }
    char rname[256], locname[256];
    FileHandle* remote = fscr_tmp_open(rname, list_dir());
    FileHandle* local = fscr_tmp_open(locname, list_dir());
    bool ok = remote != nullptr && local != nullptr;
    char buf[600];
    while (ok && fio_gets(buf, listing) != nullptr) {
      std::string line = chomp(buf);
      if (line.size() > 255) line.resize(255);
      FtpcListEntry le;
      if (!ftpc_parse_list_line(line.c_str(), column, &le)) continue;
      std::string name = plain_name(le.name);
      // Names that cannot be one local component never reach the disk.
      if (!fscr_remote_name_ok(name.c_str()) || !wanted(name)) continue;
      FscrListEntry e{};
      e.size = le.size;
      e.dos_date = le.dos_date;
      e.dos_time = le.dos_time;
      // Keeps the name with its link target; plain_name takes that off wherever names are compared
      // or used in commands.
      std::snprintf(e.name, sizeof e.name, "%s", le.name);
      e.flags = le.directory ? FSCR_ENTRY_DIR : 0;
      ok = write_entry(remote, e);
    }
    fscr_tmp_close(lname, listing);
    if (ok) {
      std::string dir = fscr_local_dir(ctx);
      FindData fd{};
      for (int f = os_find_first((dir + "*").c_str(), ATTR_DIR, &fd); ok && f == 0; f = os_find_next(&fd)) {
        if (std::strcmp(fd.name, ".") == 0 || std::strcmp(fd.name, "..") == 0 || !wanted(fd.name)) continue;
        FscrListEntry e{};
        e.size = fd.size;
        e.dos_date = fd.dos_date;
        e.dos_time = fd.dos_time;
        std::snprintf(e.name, sizeof e.name, "%s", fd.name);
        // A link to a directory is recorded without the directory flag, so the merge does not
        // descend into it.
        e.flags = is_real_dir(dir + fd.name) ? FSCR_ENTRY_DIR : 0;
        ok = write_entry(local, e);
      }
      os_find_close(&fd);
    }
    ok = ok && sort_entries(remote) && sort_entries(local);
    // An incomplete list must not reach the merge: each remote name missing from it would look
    // like one deleted on the server.
    if (!ok) {
      log_msg(LOG_ERROR, M_TMP_FILE);
      fscr_tmp_close(rname, remote);
      fscr_tmp_close(locname, local);
      return MIRROR_NO_TMP;
    }

    int count = 0, deep = 0;
    // Sorts the result of a subdirectory: zero or more is added, so 3 and 2 make 5; -1 to -255
    // replaces the count; anything lower is kept in deep, which takes precedence at the end.
    auto take_descent = [&](int d) {
      if (d >= 0)
        count += d;
      else if (d >= -255)
        count = d;
      else
        deep = d;
    };
    FscrListEntry re{}, le{};
    bool hr = read_entry(remote, &re), hl = read_entry(local, &le);
    uint8_t ra[FSCR_ENTRY_SIZE], la[FSCR_ENTRY_SIZE];
    // Merges two sorted lists. With a and c on the server and b and c here, a is fetched, b is
    // dropped in a deleting mode, and c is compared. When one side has run out, the rest of the
    // other counts as missing there.
    while ((hr || hl) && !(ctx->flags & FSCR_STOP)) {
      int c;
      if (!hr) {
        c = 1;
      } else if (!hl) {
        c = -1;
      } else {
        fscr_entry_encode(re, ra);
        fscr_entry_encode(le, la);
        c = fscr_cmp_names(ra, la);
      }
      if (c < 0) {
        if (re.flags & FSCR_ENTRY_DIR) {
          if (mode != 0) take_descent(descend(plain_name(re.name), true));
        } else {
          count += fetch(re);
        }
        hr = read_entry(remote, &re);
      } else if (c > 0) {
        // Only a negative mode deletes; otherwise extra local entries are passed over.
        if (mode < 0) drop_local(le);
        hl = read_entry(local, &le);
      } else {
        // A name that is a directory on one side and a file on the other matches neither branch
        // and is left alone on both.
        if ((re.flags & FSCR_ENTRY_DIR) && (le.flags & FSCR_ENTRY_DIR)) {
          if (mode != 0) take_descent(descend(plain_name(re.name), false));
        } else if (!(re.flags & FSCR_ENTRY_DIR) && !(le.flags & FSCR_ENTRY_DIR)) {
          // DOS dates and times can be compared as plain numbers, the date first. A file of
          // another size is fetched even when the server's copy is older; with equal sizes only a
          // newer one is.
          bool newer = re.dos_date > le.dos_date || (re.dos_date == le.dos_date && re.dos_time > le.dos_time);
          if (newer || re.size != le.size) count += fetch(re);
        }
        hr = read_entry(remote, &re);
        hl = read_entry(local, &le);
      }
    }
    fscr_tmp_close(rname, remote);
    fscr_tmp_close(locname, local);
    return deep != 0 ? deep : count;
  }
};

}  // namespace

// Also the way back in for subdirectories: Mirror::descend calls it with the column already known
// and the mode one step deeper.
int fscr_mirror(NodeRecord* node, FscrContext* ctx, int column, const FscrPatterns* patterns, int mode) {
  Mirror m{node, ctx, column, patterns, mode};
  return m.run();
}
