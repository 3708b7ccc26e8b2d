/*
 * Stores each arriving file under a temporary name in its target directory, hashing the deciphered
 * data on the way, and renames it to a free name once it is on disk. The session loop fetches by
 * class, manifests first and ordinary files last, and passes the files it keeps to a common
 * arrival step. That step checks for duplicates, unpacks, filters packets, answers requests and
 * finally sorts the file by name; any of these may consume the file, so later steps depend on its
 * still being present. ReceivedFile carries path, digests and flags between the stages, and two
 * global marks tell the after-session step whether to touch semaphores and run a program.
 */
#include "fido/inb.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_time.h"
#include "core/stats.h"
#include "core/sys_run.h"
#include "core/sys_state.h"
#include "core/wild.h"
#include "fido/arc.h"
#include "fido/dupe.h"
#include "fido/fix.h"
#include "fido/freq.h"
#include "fido/mft.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "fido/rcpt.h"

// Each call through this table tests its entry for null first, so an entry can be cleared to
// switch that handling off. Without mft_check_received the fetch result alone decides whether a
// file is kept.
InbHooks g_inb_hooks = {
    mft_parse_file,    mft_check_received, mft_merge_current,     rcpt_read_file_hook,
    freq_netmail_cb,   fix_netmail_cb,     freq_process_req_file,
};

namespace {

constexpr uint8_t kSecretsCrypt = 0x01;      // NodeSecrets.flags: received data is enciphered
constexpr uint8_t kSecretsScrambler = 0x02;  // ... with the scrambler rather than Blowfish
constexpr uint8_t kMiscDupeCheck = 0x04;     // GeneralConfig.misc_flags2
constexpr uint32_t kAnswerFreqs = 0x10;      // GeneralConfig.outbound_flags
constexpr uint8_t kBetweenAlways = 0x40;     // GeneralConfig.session_flags
constexpr uint8_t kMailerInboundOnly = 13;   // sessions all arrive in inbound_dir
constexpr unsigned int kRenameNoReplace = 1;
constexpr size_t kUniqueRoom = 12;  // what the unique-name steps may add to a path
constexpr unsigned kLongUniqueMax = 100000;  // free names tried for a long name
constexpr size_t kCopyChunk = 65536;

// An empty directory stays empty rather than becoming "/", so joined paths remain relative to the
// current directory.
std::string with_slash(const char* dir) {
  std::string d = dir != nullptr ? dir : "";
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

const char* name_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Keeps the trailing slash, and is empty for a bare name, so dir_part plus name_part gives back
// the whole path.
std::string dir_part(const char* path) { return std::string(path, size_t(name_part(path) - path)); }

// Refuses a text that does not fit instead of cutting it, and leaves dst untouched then; a
// truncated path would name another file.
bool copy_text(char* dst, size_t size, const std::string& src) {
  if (src.size() >= size) return false;
  std::memcpy(dst, src.c_str(), src.size() + 1);
  return true;
}

// 0, or the error number. Where the file system cannot refuse a rename
// itself, a hard link does the same: it fails on an existing name.
int rename_noreplace(const char* src, const char* dst) {
  if (::syscall(SYS_renameat2, AT_FDCWD, src, AT_FDCWD, dst, kRenameNoReplace) == 0) return 0;
  int e = errno;
  // These two mean that the file system or the kernel does not know the flag. Other errors, EEXIST
  // and EXDEV among them, go back to the callers, which act on them.
  if (e != EINVAL && e != ENOSYS) return e;
  if (::link(src, dst) != 0) return errno;
  // The file has two names at this point. If the old one cannot be removed the new one is, so a
  // failed rename leaves the file where it was.
  if (::unlink(src) != 0) {
    e = errno;
    ::unlink(dst);
    return e;
  }
  return 0;
}

// A rename only lasts a crash once its directory is on disk.
void sync_dir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Whether the last component of path is a name the 8.3 sequence keeps.
bool is_83_name(const char* path) {
  // The conversion works on a copy. The string keeps its length, so a shortened result has a NUL
  // inside and still compares unequal.
  std::string s = path;
  fio_make_83_name(s.data());
  return s == path;
}

// The n-th free-name candidate of a long name (n from 1): "stem.n.ext", or
// "name.n" without an extension; the stem gives way so that the name stays
// within NAME_MAX. False when there is no room left.
bool long_unique_name(const std::string& orig, unsigned n, std::string* out) {
  // Splits off the directory so that a dot in a directory name is not taken for an extension.
  // "/in/report.final.pdf" with n = 2 becomes "/in/report.final.2.pdf".
  size_t comp = orig.rfind('/');
  comp = comp == std::string::npos ? 0 : comp + 1;
  std::string dir = orig.substr(0, comp), name = orig.substr(comp);
  size_t dot = name.rfind('.');
  std::string ext;
  // An extension counts only up to eight characters after the dot, and a leading dot starts none;
  // otherwise the number goes at the very end of the name.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 9) {
    ext = name.substr(dot);
    name.resize(dot);
  }
  std::string tag = "." + std::to_string(n);
  size_t room = NAME_MAX - tag.size() - ext.size();
  // The subtraction is unsigned: if tag and extension were longer than NAME_MAX, room would wrap
  // to a huge value, which the second test catches.
  if (room == 0 || room > NAME_MAX) return false;
  if (name.size() > room) {
    name.resize(room);
    // Not in the middle of a multi-byte character.
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
    // The loop above removed the continuation bytes, this removes their lead byte. A multi-byte
    // character ending exactly at the cut goes as well.
    if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0xC0) name.pop_back();
  }
  if (name.empty()) return false;
  *out = dir + name + tag + ext;
  return true;
}

// Renames src to dst or to the next free name of the unique-name sequence
// (written back into dst, a buffer of `size` bytes). 0, or the error
// number of the failed rename (EXDEV across file systems).
int rename_free(const char* src, char* dst, size_t size) {
  // Checked before the first attempt because the unique-name steps lengthen dst in place without
  // knowing its size.
  if (std::strlen(dst) + kUniqueRoom >= size) return ENAMETOOLONG;
  if (!is_83_name(dst)) {
    const std::string orig = dst;
    int e = rename_noreplace(src, dst);
    // Only a taken name leads to another try. Each candidate is built from the original name, so
    // numbers do not pile up: the second try is "a.2.ext", not "a.1.2.ext".
    for (unsigned n = 1; e == EEXIST && n < kLongUniqueMax; ++n) {
      std::string cand;
      if (!long_unique_name(orig, n, &cand)) break;
      if (cand.size() >= size) return ENAMETOOLONG;
      std::memcpy(dst, cand.c_str(), cand.size() + 1);
      e = rename_noreplace(src, dst);
    }
    return e;
  }
  // The state in u carries the sequence from one step to the next, so it must live outside the
  // loop.
  FioUnique u{};
  for (;;) {
    int e = rename_noreplace(src, dst);
    if (e == 0) return 0;
    if (e != EEXIST) return e;
    if (!fio_unique_step(&u, dst)) return EEXIST;
  }
}

// A new temporary file in dir (with its trailing '/'): its name in tmp.
FileHandle* open_temp(const std::string& dir, char* tmp, size_t size, const char* mode) {
  if (dir.size() + 16 >= size) return nullptr;
  for (int tries = 0; tries < 100; ++tries) {
    fio_temp_name(tmp, dir.c_str());
    FileHandle* h = fio_open(tmp, mode);
    if (h != nullptr) return h;
    // Another name helps only when this one was taken; any other error would come back on each
    // try.
    if (errno != EEXIST) break;
  }
  return nullptr;
}

// The position in the configured node table, or -1 for null and for a record that lives outside
// that table.
int node_index(const NodeRecord* node) {
  if (node == nullptr || g_cfg.nodes == nullptr) return -1;
  if (node < g_cfg.nodes || node >= g_cfg.nodes + g_cfg.node_count) return -1;
  return int(node - g_cfg.nodes);
}

// Must run before the first byte of each file. The session password, when there is one, is hashed
// ahead of the data, so the MD5 depends on both; the CRC covers the data alone.
void start_digest(ReceivedFile* rf, const std::string& password) {
  md5_init(&rf->md5);
  if (!password.empty()) md5_update(&rf->md5, password.data(), password.size());
  rf->crc = 0xFFFFFFFFu;
}

// What one fetch filled in; the session's settings (node, dialect, key,
// request permission) stay.
void clear_file_fields(ReceivedFile* rf) {
  // The running MD5 and CRC are not reset here; start_digest has to follow before the next fetch.
  rf->reply_queue = nullptr;
  rf->name[0] = '\0';
  rf->path[0] = '\0';
  rf->manifest_id[0] = '\0';
  rf->explicit_id[0] = '\0';
  rf->size = 0;
  rf->announced_crc = 0;
  std::memset(rf->announced_md5, 0, sizeof rf->announced_md5);
  rf->segment_no = 0;
  rf->segment_count = 0;
  rf->flags &= uint8_t(~(RF_CRC_VALID | RF_MD5_VALID));
}

std::string sender_text(const NodeRecord* node) {
  if (node != nullptr && node->aka_count > 0 && node->akas != nullptr) {
    char buf[64];
    addr_format(buf, node->akas[0]);
    return buf;
  }
  if (node != nullptr && node->name != nullptr) return node->name;
  return "";
}

// Compares the configured texts, ignoring only a trailing slash; two different paths to one
// directory count as different.
bool same_dir(const char* a, const char* b) { return with_slash(a) == with_slash(b); }

// Moves the received file into dir under its own name (or a free variant).
void move_to_dir(ReceivedFile* rf, const char* dir) {
  // Works on a copy because the move rewrites the name while looking for a free one. On failure
  // rf->path still names the file where it lies.
  char dst[sizeof rf->path];
  if (!copy_text(dst, sizeof dst, with_slash(dir) + name_part(rf->path))) return;
  if (inb_move_free(rf->path, dst, sizeof dst)) std::memcpy(rf->path, dst, sizeof dst);
}

void change_name_case(ReceivedFile* rf, int mode) {
  std::string want = rf->path;
  size_t base = size_t(name_part(rf->path) - rf->path);
  for (size_t i = base; i < want.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(want[i]);
    want[i] = char(mode == 1 ? std::toupper(c) : std::tolower(c));
  }
  // Needed, not just quicker: a rename onto itself would find the name taken and give the file a
  // numbered variant.
  if (want == rf->path) return;
  char dst[sizeof rf->path];
  if (!copy_text(dst, sizeof dst, want)) return;
  if (inb_move_free(rf->path, dst, sizeof dst)) std::memcpy(rf->path, dst, sizeof dst);
}

// Runs one filter over a packet; false when the packet is gone.
bool filter_packet(const char* path, PktFilterFn cb, void* arg) {
  // A filter that fails counts as leaving the packet in place; only a reported deletion stops the
  // later steps.
  if (cb == nullptr) return true;
  return pkt_filter(path, cb, 0, arg) != PKT_FILTER_DELETED;
}

// The program "between" is the configuration directory's own program
// `between`, started by its full path, never found through PATH.
void touch_semaphore(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  if (fio_create_empty(path)) fio_set_mtime(path, time(nullptr));
}

}  // namespace

// The secure directory needs the node's secure flag and a configured path. With the inbound-only
// mailer kind it is not used here; inb_file_arrived moves the files there afterwards.
const char* inb_inbound_dir(const NodeRecord* node) {
  if (node != nullptr && (node->flags & NODE_SECURE) && g_cfg.mailer_kind != kMailerInboundOnly &&
      g_cfg.secure_inbound_dir[0] != '\0')
    return g_cfg.secure_inbound_dir;
  return g_cfg.inbound_dir;
}

// Turns a peer's name into a single path component. Without INB_NAME_TRANSFER a backslash
// separates too, and a drive prefix and outer blanks go: "C:\in\.bat" gives "_bat". With the flag
// only '/' separates and blanks stay.
void inb_safe_name(const char* name, char* out, size_t size, unsigned flags) {
  if (out == nullptr || size < 2) return;
  if (name == nullptr) name = "";
  bool transfer = (flags & INB_NAME_TRANSFER) != 0;
  // Only the last component: a peer never chooses the directory.
  const char* p = name;
  for (const char* q = name; *q != '\0'; ++q)
    if (*q == '/' || (*q == '\\' && !transfer)) p = q + 1;
  if (!transfer && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') p += 2;
  std::string s = p;
  if (!transfer) {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '_';
  }
  // Reached for an empty name and for one ending in a separator, such as "dir/".
  if (s.empty()) s = "inbound.fil";
  // Neither hidden nor taken for an option, and never "." or "..".
  if (s[0] == '.' || s[0] == '-') s[0] = '_';
  // Shortens the stem and keeps a short extension, since later handling goes by it. With size 13,
  // "longfilename.txt" becomes "longfile.txt": 8 + 4 characters and the NUL.
  if (s.size() > size - 1) {
    size_t dot = s.rfind('.');
    size_t ext_len = dot == std::string::npos ? 0 : s.size() - dot;
    if (ext_len > 0 && ext_len <= 8 && ext_len < size - 2)
      s = s.substr(0, size - 1 - ext_len) + s.substr(dot);
    else
      s.resize(size - 1);
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
}

int inb_sync_dir(const char* dir) {
  int fd = ::open(dir == nullptr || dir[0] == '\0' ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // EINVAL means that the file system cannot sync a directory, which counts as success.
  int r = ::fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
  int e = errno;
  ::close(fd);
  // close may change errno, and the caller reads the error of fsync.
  errno = e;
  return r;
}

namespace {

// Returns 1 with the name finally used in dst, or 0 with errno set. A plain rename is tried first;
// only EXDEV leads to copying.
int move_free(const char* src, char* dst, size_t dst_size, bool sync_rename) {
  if (src == nullptr || dst == nullptr) {
    errno = EINVAL;
    return 0;
  }
  int e = rename_free(src, dst, dst_size);
  if (e == 0) {
    if (sync_rename) sync_dir(dir_part(dst));
    return 1;
  }
  if (e != EXDEV) {
    errno = e;
    return 0;
  }

  FileHandle* in = fio_open(src, "rbCs");
  if (in == nullptr) return 0;
  struct stat st;
  // The size taken here is compared with the bytes read later, which makes sense only for a
  // regular file.
  if (::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fio_close(in);
    errno = EINVAL;
    return 0;
  }
  // The temporary file lies in the destination directory, so the last step is again a rename
  // within one file system and no half-written file appears under the final name.
  std::string tmp(dst_size, '\0');
  FileHandle* out = open_temp(dir_part(dst), tmp.data(), tmp.size(), "wnCs");
  if (out == nullptr) {
    e = errno;
    fio_close(in);
    errno = e;
    return 0;
  }
  e = 0;
  // Kept off the stack for its size, and one per thread so that parallel moves do not mix their
  // data.
  static thread_local char chunk[kCopyChunk];
  for (;;) {
    size_t n = fio_read(chunk, 1, sizeof chunk, in);
    if (n == 0) break;
    if (fio_write(chunk, 1, n, out) != n) {
      e = errno ? errno : EIO;
      break;
    }
  }
  // A read error looks like the end of the data: count what arrived.
  if (e == 0 && fio_tell(in) < long(st.st_size)) e = EIO;
  // The data must be on disk before the final name points to it. Both calls run even after an
  // error, but the first error is the one kept.
  if (fio_sync(out) != 0 && e == 0) e = errno ? errno : EIO;
  if (fio_close(out) != 0 && e == 0) e = errno ? errno : EIO;
  fio_close(in);
  if (e == 0) e = rename_free(tmp.c_str(), dst, dst_size);
  if (e != 0) {
    ::unlink(tmp.c_str());
    errno = e;
    return 0;
  }
  // The new name is made durable before the source is deleted; a crash in between leaves two
  // copies rather than none.
  sync_dir(dir_part(dst));
  // Exactly one copy remains: when the source cannot go, the new one does.
  if (::unlink(src) != 0) {
    e = errno;
    ::unlink(dst);
    errno = e;
    return 0;
  }
  return 1;
}

}  // namespace

int inb_move_free(const char* src, char* dst, size_t dst_size) { return move_free(src, dst, dst_size, true); }

// The caller has to sync the directory itself, for example once after a batch with inb_sync_dir. A
// move across file systems is synced even so.
int inb_move_free_unsynced(const char* src, char* dst, size_t dst_size) {
  return move_free(src, dst, dst_size, false);
}

// After a return of 0 the writer owns an open temporary file, which inb_recv_commit or
// inb_recv_abort must end. It only borrows rf and cipher, so both must outlive it.
int inb_recv_open(InbWriter* w, const char* dir, const char* name, ReceivedFile* rf, CipherCtx* cipher) {
  if (w == nullptr) return -1;
  std::memset(w, 0, sizeof *w);
  if (dir == nullptr || rf == nullptr || !copy_text(w->dir, sizeof w->dir, with_slash(dir))) return -1;
  w->rf = rf;
  w->cipher = cipher;
  // The transfer name as the peer gave it (manifests and the duplicate
  // base compare it); only the name on disk is made safe.
  std::snprintf(rf->name, sizeof rf->name, "%s", name != nullptr ? name : "");
  rf->path[0] = '\0';
  rf->size = 0;
  // Only the CRC restarts here. The MD5 must already be started by the caller, since the password
  // may have been hashed into it.
  rf->crc = 0xFFFFFFFFu;
  w->out = open_temp(w->dir, w->tmp_path, sizeof w->tmp_path, "wnb65536Cs");
  return w->out != nullptr ? 0 : -1;
}

// Deciphers in place, so the caller's buffer is changed. A failure sticks: later writes return -1
// and the commit discards the file.
int inb_recv_write(InbWriter* w, uint8_t* data, size_t len) {
  if (w == nullptr || w->out == nullptr || w->failed) return -1;
  if (len == 0) return 0;
  if (data == nullptr) {
    w->failed = true;
    return -1;
  }
  // Comes before hashing, so both checksums describe the plain data that reaches the disk.
  if (w->cipher != nullptr) cipher_decrypt(w->cipher, data, len);
  md5_update(&w->rf->md5, data, len);
  w->rf->crc = util_crc32_update(data, len, w->rf->crc);
  w->rf->size += len;
  if (fio_write(data, 1, len, w->out) != len) {
    w->failed = true;
    return -1;
  }
  return 0;
}

// Sync and close run even after a failed write, so the handle is released in either case. rf->path
// is set only once the file has its final name.
int inb_recv_commit(InbWriter* w) {
  if (w == nullptr || w->out == nullptr) return -1;
  bool ok = !w->failed;
  if (fio_sync(w->out) != 0) ok = false;
  if (fio_close(w->out) != 0) ok = false;
  w->out = nullptr;
  char safe[sizeof w->rf->name];
  inb_safe_name(w->rf->name, safe, sizeof safe);
  char dst[sizeof w->rf->path];
  if (ok && !copy_text(dst, sizeof dst, std::string(w->dir) + safe)) ok = false;
  // If the name is taken dst receives a free variant, while rf->name keeps what the peer sent; the
  // two may differ from here on.
  if (ok && rename_free(w->tmp_path, dst, sizeof dst) != 0) ok = false;
  if (!ok) {
    ::unlink(w->tmp_path);
    w->tmp_path[0] = '\0';
    w->failed = true;
    return -1;
  }
  sync_dir(w->dir);
  std::memcpy(w->rf->path, dst, sizeof dst);
  w->tmp_path[0] = '\0';
  return 0;
}

// After a completed commit there is neither a handle nor a temporary name left, so the received
// file stays.
void inb_recv_abort(InbWriter* w) {
  if (w == nullptr) return;
  if (w->out != nullptr) {
    fio_close(w->out);
    w->out = nullptr;
  }
  if (w->tmp_path[0] != '\0') ::unlink(w->tmp_path);
  w->tmp_path[0] = '\0';
  w->failed = true;
}

// Returns how many ordinary files were kept; manifests, receipts and rejected files are not
// counted. The fetch callback returns 0 to end a class, a positive value for a good file and a
// negative one for a failed file.
int inb_process_session(NodeRecord* node, void** state, void* session, InbFetchFn fetch, InbDoneFn done) {
  if (node == nullptr || fetch == nullptr) return 0;
  ReceivedFile rf;
  std::memset(&rf, 0, sizeof rf);
  rf.node = node;
  const char* dir = inb_inbound_dir(node);

  // Copies that last for the whole session; rf.decrypt points into key, so key must not be changed
  // once that is set.
  std::string key, password;
  bool have_key = false;
  uint8_t kind = CIPHER_BLOWFISH;
  if (node->node_id != 0 && node->secrets != nullptr) {
    const NodeSecrets* s = node->secrets;
    if ((s->flags & kSecretsCrypt) && s->crypt_key != nullptr) {
      key = s->crypt_key;
      have_key = true;
      kind = (s->flags & kSecretsScrambler) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH;
    }
    if (s->session_password != nullptr) password = s->session_password;
  }
  if (have_key) rf.decrypt = key.data();

  bool manifests = (node->flags & NODE_MANIFEST_MASK) != 0;
  int count = 0;
  // The order matters: manifests are parsed before the ordinary files they are checked against
  // arrive.
  for (int cls = INB_CLASS_MANIFEST; cls <= INB_CLASS_FILE; ++cls) {
    if (cls == INB_CLASS_MANIFEST && !manifests) continue;
    if (cls == INB_CLASS_RECEIPT && !(node->link_kinds & NODE_LINK_RECEIPTS)) continue;
    start_digest(&rf, password);
    CipherCtx cipher{};
    // Manifests and receipts are fetched without a cipher even when the node has a key.
    bool ciphered = cls == INB_CLASS_FILE && have_key;
    if (ciphered) cipher_init(&cipher, kind, key.c_str());
    for (;;) {
      int r = fetch(cls, dir, &rf, state, ciphered ? &cipher : nullptr, session);
      if (r == 0) break;
      os_sleep_ms(1, 2);
      if (cls == INB_CLASS_MANIFEST) {
        if (g_inb_hooks.mft_parse_file != nullptr) g_inb_hooks.mft_parse_file(rf.path, node->node_id);
      } else if (cls == INB_CLASS_RECEIPT) {
        if (g_inb_hooks.rcpt_read_file != nullptr) g_inb_hooks.rcpt_read_file(rf.path, node);
      } else {
        bool keep = r > 0;
        if (manifests) {
          int verdict = g_inb_hooks.mft_check_received != nullptr ? g_inb_hooks.mft_check_received(&rf) : -1;
          // The verdict overrides the fetch result: 0 rejects a file that arrived well, a positive
          // one keeps a file whose fetch returned a negative value. A negative verdict leaves r to
          // decide.
          if (verdict >= 0) keep = verdict > 0;
        }
        if (!keep) {
          if (rf.path[0] != '\0') fio_delete_name(rf.path);
        } else {
          log_msg(LOG_FILE, INB_MSG_RECEIVED, sender_text(node).c_str(), rf.name, (unsigned long)rf.size);
          inb_file_arrived(&rf, INB_SESSION);
          ++count;
        }
        // Every file starts a fresh cipher stream.
        if (ciphered) {
          cipher_free(&cipher);
          cipher_init(&cipher, kind, key.c_str());
        }
      }
      // Follows the fetch result, not the verdict, so a file rejected above is still reported when
      // r was positive. It must run before the fields are cleared, as the callback reads them.
      if (r > 0 && done != nullptr) done(session, &rf);
      clear_file_fields(&rf);
      start_digest(&rf, password);
    }
    if (ciphered) cipher_free(&cipher);
  }
  if (g_inb_hooks.mft_merge_current != nullptr) g_inb_hooks.mft_merge_current();
  return count;
}

// The order of the steps is part of the behaviour: a duplicate is gone before anything in it is
// unpacked or answered, and renaming comes last because the steps before it work on rf->path.
void inb_file_arrived(ReceivedFile* rf, int options) {
  if (rf == nullptr) return;
  g_mail_arrived = 1;
  NodeRecord* node = rf->node;

  if (!(options & INB_NO_DUPE) && !(rf->flags & RF_NO_DUPE) && (g_cfg.misc_flags2 & kMiscDupeCheck)) {
    uint8_t digest[16];
    // Ends the running MD5, so rf needs start_digest before it can take another file.
    md5_final(digest, &rf->md5);
    if (dupe_check_add(rf->crc, digest, rf->name, node != nullptr ? node->node_id : 0)) {
      log_msg(LOG_FILE, INB_MSG_DUPLICATE, rf->name);
      fio_delete_name(rf->path);
      // Leaves before the statistics, so a duplicate is not counted as received, though
      // g_mail_arrived is already set.
      return;
    }
  }

  bool present = true;
  if ((options & INB_SESSION) && node != nullptr && (node->state & NODE_UNPACK)) {
    int type = ARC_UNKNOWN;
    if (FileHandle* h = fio_open(rf->path, "rbCs")) {
      type = arc_detect(h);
      fio_close(h);
    }
    // Unpacking may or may not remove the archive, so its presence is looked up afterwards instead
    // of assumed.
    if (type != ARC_UNKNOWN && type != ARC_RECEIPT &&
        arc_unpack(rf->path, dir_part(rf->path).c_str(), type, node) == ARC_UNPACKED)
      present = fio_exists_name(rf->path) != 0;
  }

  const char* base = name_part(rf->path);
  if (present && (util_wild_match(base, "*.PKT") || util_wild_match(base, "*.P2K"))) {
    // The filters run in turn on the same packet, each only if the one before left it. The request
    // filter gets the node only when the session allowed requests; otherwise null, and the
    // requester has no authenticated rights.
    if (g_cfg.outbound_flags & kAnswerFreqs)
      present = filter_packet(rf->path, g_inb_hooks.freq_netmail_cb,
                              (rf->flags & RF_FREQ_ALLOWED) ? static_cast<void*>(node) : nullptr);
    if (present && (options & INB_FIDO2INT)) present = filter_packet(rf->path, inb_fido2int_cb, nullptr);
    if (present && g_cfg.fix_enabled) present = filter_packet(rf->path, g_inb_hooks.fix_netmail_cb, node);
  }
  if (present && util_wild_match(base, "*.REQ") && (g_cfg.outbound_flags & kAnswerFreqs) &&
      g_inb_hooks.freq_process_req_file != nullptr) {
    g_inb_hooks.freq_process_req_file(rf->path, node);
    present = fio_exists_name(rf->path) != 0;
  }

  // Counted before the presence test, so files consumed by unpacking or filtering are included.
  if (options & INB_SESSION) stats_add_received(rf->size, node_index(node));
  if (!present) return;

  // Two bits: 0 leaves the name, 1 makes it upper case, 2 and 3 lower case.
  int name_case = g_cfg.queue_flags & 0x03;
  if (name_case != 0) change_name_case(rf, name_case);

  if (g_cfg.mailer_kind == kMailerInboundOnly) {
    base = name_part(rf->path);
    // The directories must differ, since moving a file into the one it is in would find its own
    // name taken and rename it.
    if (!same_dir(g_cfg.secure_inbound_dir, g_cfg.inbound_dir) && g_cfg.secure_inbound_dir[0] != '\0' &&
        (util_wild_match(base, "*.PKT") || pkt_is_arcmail_name(base)))
      move_to_dir(rf, g_cfg.secure_inbound_dir);
    else if (g_cfg.tic_dir[0] != '\0' && !same_dir(g_cfg.tic_dir, g_cfg.inbound_dir) &&
             util_wild_match(base, "*.TIC"))
      move_to_dir(rf, g_cfg.tic_dir);
  }
}

// Returns 1 to drop a transfer notification, 0 to keep the message. Both the subject and the first
// body line must match, so an ordinary mail with that subject stays.
int inb_fido2int_cb(MessageRecord* rec, const FtnAddr& origin, void* arg) {
  (void)origin;
  (void)arg;
  if (rec == nullptr || rec->file == nullptr) return 0;
  if (strncasecmp(rec->header.subject, "Fido2Int - Files sent", 21) != 0) return 0;
  if (rec->text_length <= 12) return 0;
  // The text lies at the handle's position; control lines (^A) come
  // before the body.
  long start = fio_tell(rec->file);
  if (start < 0) return 0;
  char buf[512];
  // At most 511 bytes are examined; if control lines fill them, the message is kept.
  size_t want = rec->text_length < sizeof buf - 1 ? rec->text_length : sizeof buf - 1;
  size_t got = fio_read(buf, 1, want, rec->file);
  // Puts the handle back at the start of the text, where it was when the callback was entered.
  fio_seek(rec->file, start, SEEK_SET);
  buf[got] = '\0';
  size_t i = 0;
  while (i < got) {
    size_t end = i;
    while (end < got && buf[end] != '\r' && buf[end] != '\n' && buf[end] != '\0') ++end;
    // The first line without ^A decides. An empty line counts as such and keeps the message.
    if (buf[i] != '\x01') {
      if (end - i >= 13 && strncasecmp(buf + i, "--- Fido2Int ", 13) == 0) {
        log_msg(LOG_DETAIL, INB_MSG_NOTIFICATION);
        return 1;
      }
      return 0;
    }
    if (end < got && buf[end] == '\0') break;
    i = end + 1;
    // CR LF counts as one line end; otherwise the LF would look like an empty body line and end
    // the search.
    if (i < got && buf[i - 1] == '\r' && buf[i] == '\n') ++i;
  }
  return 0;
}

void inb_after_session(int allow_between) {
  bool spooled = g_spool_written_count != 0;
  bool arrived = g_mail_arrived != 0;
  if (spooled) touch_semaphore(g_cfg.spool_semaphore);
  if (arrived) touch_semaphore(g_cfg.arrival_semaphore);
  // Arrived or spooled mail is reason enough by itself; allow_between matters only for the setting
  // that runs the program after sessions without mail.
  if (g_cfg.run_between && (arrived || spooled || ((g_cfg.session_flags & kBetweenAlways) && allow_between))) {
    // The program may read, move or trim the log.
    log_close();
    // <configuration directory>/between, run with no arguments.
    std::string program = sys_config_program("between");
    log_write(LOG_TRACE, "System: %s", program.c_str());
    if (sys_run_argv({program}, SysRunPlace{}) == -1) log_msg(LOG_ERROR, 383);
  }
  // Cleared even when the program was not run or failed, so the next session does not report the
  // same mail again.
  g_spool_written_count = 0;
  g_mail_arrived = 0;
}

// Treats an unpacked member like an arriving file. The record is zeroed and nothing was hashed,
// hence INB_NO_DUPE. Without INB_SESSION a nested archive is not unpacked and nothing is added to
// the statistics, and with RF_FREQ_ALLOWED clear its requests get no authenticated node.
void inb_archive_member(const char* path, const char* name, NodeRecord* sender) {
  if (path == nullptr) return;
  ReceivedFile rf;
  std::memset(&rf, 0, sizeof rf);
  rf.node = sender;
  std::snprintf(rf.path, sizeof rf.path, "%s", path);
  std::snprintf(rf.name, sizeof rf.name, "%s", name != nullptr ? name : name_part(path));
  inb_file_arrived(&rf, INB_NO_DUPE);
}
