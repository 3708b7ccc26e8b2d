/*
 * Keeps a store of the files peers announce in manifests, checks received files against it, and
 * writes manifests for outgoing queues. Parsing a manifest appends its entries to curmnfst.q and
 * fills an in-memory list of names and ids; the check takes a file's id from that list, searches
 * curmnfst.q and then manifest.q, and marks the entry received. A merge moves curmnfst.q into
 * manifest.q and empties the list, so it belongs after the files of a run have been checked.
 * Purging merges too, then drops expired entries. Work on the two stores is done under g_mft_lock;
 * writing an outgoing manifest touches neither.
 */
#include "fido/mft.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/util.h"
#include "fido/inb.h"
#include "fido/q_behind.h"
#include "fido/q_store.h"
#include "fido/rcpt.h"

// Holds what was parsed since the last merge, at most MFT_NAMES_MAX pairs. Entries beyond that
// still reach curmnfst.q but can no longer be found by name.
std::vector<MftName> g_mft_names;
// Set by any manifest with a valid heading, even one that lists nothing. While it is false,
// mft_check_received keeps the manifest_id the caller supplied.
bool g_mft_names_made = false;
OsMutex g_mft_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The self_offset of a queue record that has no place in the tq file and so must not be written
// there.
constexpr uint32_t kNoRecord = 0xFFFFFFFFu;
constexpr size_t kBlock = 8192;

// Joined without a separator, so queue_dir must end with its own.
std::string store_path(const char* name) { return std::string(g_cfg.queue_dir) + name; }

uint32_t now32() { return static_cast<uint32_t>(std::time(nullptr)); }

// Only the low six bits count, giving 0 to 63 days: 14 becomes 14 * 86400 = 1209600 seconds.
uint32_t keep_seconds() { return uint32_t(g_cfg.keep_days & 0x3F) * 86400u; }

// A line without its line end; false at the end of the file. Longer lines
// are read in pieces, each of which counts as a line of its own.
bool read_line(FileHandle* f, std::span<char> line) {
  char* buf = fio_gets(line, f);
  if (buf == nullptr) return false;
  size_t n = std::strlen(buf);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
  return true;
}

bool starts_nocase(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

// Sixteen zero bytes mean that an entry has no digest; check_file then relies on the CRC alone.
bool digest_zero(const uint8_t d[16]) {
  for (int i = 0; i < 16; ++i)
    if (d[i] != 0) return false;
  return true;
}

// Reads a whole file computing its CRC-32 register and MD5.
bool file_checksums(const std::string& path, uint32_t* crc, uint8_t md5[16]) {
  FileHandle* f = fio_open(path.c_str(), "rCss");
  if (f == nullptr) return false;
  Md5Ctx ctx;
  md5_init(&ctx);
  // The register is not inverted at the end, the same form as ReceivedFile.crc, because check_file
  // compares announced and received values directly.
  uint32_t c = 0xFFFFFFFFu;
  std::vector<uint8_t> buf(kBlock);
  for (;;) {
    size_t n = fio_read(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    c = util_crc32_update(buf.data(), n, c);
    md5_update(&ctx, buf.data(), n);
  }
  fio_close(f);
  *crc = c;
  md5_final(md5, &ctx);
  return true;
}

// Cuts the file to `length` and positions at its new end. The buffered
// layer has no working resize, so the descriptor is cut after a flush.
bool cut_to(FileHandle* f, long length) {
  if (fio_flush(f) != 0 || ::ftruncate(f->fd, off_t(length)) != 0) return false;
  return fio_seek(f, 0, SEEK_END) == 0;
}

// Adds under g_mft_lock.
void queue_add_locked(ManifestEntry* e) {
  ManifestEntry cur;
  // An entry with the same node and id in either store wins over the new one, even when the CRC
  // differs, so a repeated manifest cannot clear a received mark.
  if (FileHandle* f = fio_open(store_path("manifest.q").c_str(), "+bCs")) {
    while (mft_queue_read(f, &cur)) {
      if (mft_entry_equal(cur, *e)) {
        fio_close(f);
        return;
      }
    }
    fio_close(f);
  }
  std::string cur_path = store_path("curmnfst.q");
  FileHandle* f = fio_open(cur_path.c_str(), "+bCs");
  if (f == nullptr) f = fio_open(cur_path.c_str(), "c+bCs");
  if (f == nullptr) return;
  long end = 0;
  while (mft_queue_read(f, &cur)) {
    if (mft_entry_equal(cur, *e)) {
      fio_close(f);
      return;
    }
    // Moves only past whole entries, since mft_queue_read returns 0 for a torn one. An entry at 0
    // with a 10-byte id puts the end at the header size plus 10.
    end = cur.file_pos + long(MFT_ENTRY_HEADER_SIZE) + long(cur.id.size());
  }
  log_msg(LOG_RECEIPT, MFT_MSG_ADDED, e->id.c_str());
  // The keep time runs from the first announcement; merging copies the expiry unchanged.
  e->expiry = now32() + keep_seconds();
  // A torn entry at the end (a crash during an append) is overwritten, so
  // that every entry behind it stays readable.
  if (cut_to(f, end) && mft_queue_write(f, e) == 0) e->file_pos = end;
  fio_close(f);
}

// The valid length of a store file: the end of its last whole entry.
long valid_length(FileHandle* f) {
  // Gives 0 for an empty store and -1 when the file cannot be positioned.
  ManifestEntry e;
  long end = 0;
  if (fio_seek(f, 0, SEEK_SET) != 0) return -1;
  while (mft_queue_read(f, &e)) end = e.file_pos + long(MFT_ENTRY_HEADER_SIZE) + long(e.id.size());
  return end;
}

// Merges under g_mft_lock: true when curmnfst.q is gone (or was empty).
bool merge_locked() {
  // The list goes first, whatever becomes of the merge, so that names from one run cannot lend
  // their ids to files of the next.
  g_mft_names.clear();
  g_mft_names.shrink_to_fit();
  g_mft_names_made = false;
  std::string cur_path = store_path("curmnfst.q");
  FileHandle* src = fio_open(cur_path.c_str(), "rbCs");
  if (src == nullptr) return true;
  std::string all_path = store_path("manifest.q");
  FileHandle* dst = fio_open(all_path.c_str(), "e+bCs");
  bool ok = dst != nullptr;
  if (ok) {
    // A torn tail must go before anything is appended, or the reader would take the new bytes for
    // the rest of the torn entry.
    long end = valid_length(dst);
    ok = end >= 0 && cut_to(dst, end);
    ManifestEntry e;
    while (ok && mft_queue_read(src, &e)) ok = mft_queue_write(dst, &e) == 0;
    // The data has to be on disk before curmnfst.q is deleted below; until then that file is the
    // only sure copy.
    if (ok) ok = fio_sync(dst) == 0;
    if (fio_close(dst) != 0) ok = false;
  }
  fio_close(src);
  if (!ok) {
    // The entries stay in curmnfst.q for the next merge.
    log_msg(LOG_ERROR, MFT_MSG_MERGE_FAILED);
    log_msg(LOG_ERROR, MFT_MSG_MERGE_FAILED2);
    return false;
  }
  fio_delete_name(cur_path.c_str());
  return true;
}

// The result over both stores. A mismatch never replaces kAlreadyReceived, a later mismatch
// replaces an earlier one, and kAccepted overrides them all.
enum CheckState { kNotListed, kCrcMismatch, kDigestMismatch, kAlreadyReceived, kAccepted };

// One store file's part of the check; true when an entry was accepted.
bool check_file(const char* name, const ManifestEntry& key, const uint8_t digest[16], bool explicit_id,
                CheckState* state) {
  FileHandle* f = fio_open(store_path(name).c_str(), "+bCs");
  if (f == nullptr) return false;
  ManifestEntry e;
  bool accepted = false;
  while (mft_queue_read(f, &e)) {
    if (!mft_entry_equal(e, key)) continue;
    // A mismatch does not end the search: another entry with the same node and id may still fit.
    if (e.crc != key.crc) {
      if (*state != kAlreadyReceived) *state = kCrcMismatch;
      continue;
    }
    // The MD5 counts only when the entry has one and the sender gave no explicit id.
    if (!digest_zero(e.digest) && std::memcmp(e.digest, digest, 16) != 0 && !explicit_id) {
      if (*state != kAlreadyReceived) *state = kDigestMismatch;
      continue;
    }
    if (e.flags & MFT_RECEIVED) {
      *state = kAlreadyReceived;
      continue;
    }
    // Only the flags word changes: one small write at its place.
    uint8_t b[4];
    le_put32(b, e.flags | MFT_RECEIVED);
    // The flags word lies 32 bytes into the header, as laid out by mft_queue_write.
    if (fio_seek(f, e.file_pos + 32, SEEK_SET) == 0) fio_write(b, 1, 4, f);
    accepted = true;
    // Reading on is impossible here: the position is now inside this entry, not at the start of
    // the next.
    break;
  }
  fio_close(f);
  if (accepted) *state = kAccepted;
  return accepted;
}

void copy_id(char* dst, size_t size, const std::string& id) {
  std::snprintf(dst, size, "%s", id.c_str());
}

}  // namespace

// Reads the entry at the current position and leaves the file behind it. End of file, a short
// header and a short id all give 0; after a short id the other fields are already overwritten, but
// file_pos is not.
int mft_queue_read(FileHandle* f, ManifestEntry* e) {
  if (f == nullptr || e == nullptr) return 0;
  long at = fio_tell(f);
  uint8_t h[MFT_ENTRY_HEADER_SIZE];
  if (at < 0 || fio_read(h, 1, sizeof h, f) != sizeof h) return 0;
  e->node_id = le_get32(h);
  e->crc = le_get32(h + 4);
  std::memcpy(e->digest, h + 8, 16);
  uint8_t len = h[24];
  e->expiry = le_get32(h + 28);
  e->flags = le_get32(h + 32);
  e->id.assign(len, '\0');
  if (len != 0 && fio_read(e->id.data(), 1, len, f) != len) return 0;
  e->file_pos = at;
  return 1;
}

// Writes at the current position, which the caller must have set to the end of a whole entry. Byte
// 24 holds the id length and bytes 25 to 27 stay zero; an id that is too long is refused before
// anything is written.
int mft_queue_write(FileHandle* f, const ManifestEntry* e) {
  if (f == nullptr || e == nullptr || e->id.size() > MFT_ID_MAX) return -1;
  uint8_t h[MFT_ENTRY_HEADER_SIZE] = {};
  le_put32(h, e->node_id);
  le_put32(h + 4, e->crc);
  std::memcpy(h + 8, e->digest, 16);
  h[24] = uint8_t(e->id.size());
  le_put32(h + 28, e->expiry);
  le_put32(h + 32, e->flags);
  // One write of the whole entry, so that a reader never sees half of it.
  std::string buf(reinterpret_cast<const char*>(h), sizeof h);
  buf += e->id;
  if (fio_write(buf.data(), 1, buf.size(), f) != buf.size()) return -1;
  return fio_flush(f) == 0 ? 0 : -1;
}

// The CRC is left out on purpose of the comparison, so that check_file can tell a damaged file
// from an unlisted one.
bool mft_entry_equal(const ManifestEntry& a, const ManifestEntry& b) { return a.node_id == b.node_id && a.id == b.id; }

// For callers that do not hold g_mft_lock. mft_parse_file already holds it and calls
// queue_add_locked directly, as the mutex must not be locked twice by one thread.
void mft_queue_add(ManifestEntry* e) {
  if (e == nullptr || e->id.size() > MFT_ID_MAX) return;
  os_mutex_lock(&g_mft_lock);
  queue_add_locked(e);
  os_mutex_unlock(&g_mft_lock);
}

// Writes a heading, three lines per file and an "end" line to a file named after the queue number
// (0x1A3 gives "1a3.mft"), then queues that file itself.
void mft_write_file(QueueNode* q) {
  if (q == nullptr || q->index == nullptr) return;
  char path[256];
  std::snprintf(path, sizeof path, "%s%lx.mft", g_cfg.temp_dir, static_cast<unsigned long>(q->number));
  FileHandle* f = fio_open(path, "c+bCs");
  if (f == nullptr) return;
  const char* tag = (g_cfg.account_count > 0 && g_cfg.accounts != nullptr) ? g_cfg.accounts[0].mail_user : "";
  bool ok = fio_printf(f, "Manifest\n") >= 0;
  int listed = 0;
  q_behind_wait(q);
  std::string tq_path = q_file_path(q->number, "tq");
  FileHandle* tq = nullptr;
  for (QueueRecord* r = q->index->records; r != nullptr && ok; r = r->next) {
    uint8_t type = q_record_type(*r);
    if (type == QR_TRANSFER) {
      // Transfer records already carry their CRC and file id, so nothing is computed for them.
      const TransferFile& t = r->transfer;
      ok = fio_printf(f, "name=%s\ncrc=%08lX\nid=%08lX%08lX-%s\n", t.name.c_str(), static_cast<unsigned long>(t.crc),
                      static_cast<unsigned long>(q->number), static_cast<unsigned long>(t.file_id), tag) >= 0;
      ++listed;
    } else if (type == QR_FILE && !(r->file.flags & (QF_RECEIPT | QF_SENT))) {
      QueueFile& qf = r->file;
      // Checksums are computed once and remembered through the flag. A file that cannot be read is
      // left out of the manifest.
      if (!(qf.flags & QF_CHECKSUMS)) {
        if (!file_checksums(qf.path, &qf.crc, qf.md5)) continue;
        qf.flags |= QF_CHECKSUMS;
        // Only a record that has a place in the tq file is written back, which saves reading the
        // whole file again later.
        if ((q->flags & QN_IN_TQ) && r->self_offset != kNoRecord) {
          if (tq == nullptr) tq = fio_open(tq_path.c_str(), "+bCss");
          if (tq != nullptr) q_write_record(r, tq);
        }
      }
      std::string name = (qf.has_name && !qf.name.empty()) ? qf.name : std::string(util_path_basename(qf.path.c_str()));
      // Derived from the name alone, so the same queue and name give the same id each time. Queue
      // 0x1A3, file id 0xBEEF and tag "box" make "000001A30000BEEF-box".
      uint32_t file_id = util_crc32_update(name.data(), name.size(), 0xFFFFFFFFu);
      ok = fio_printf(f, "name=%s\ncrc=%08lX\nid=%08lX%08lX-%s\n", name.c_str(), static_cast<unsigned long>(qf.crc),
                      static_cast<unsigned long>(q->number), static_cast<unsigned long>(file_id), tag) >= 0;
      ++listed;
    }
  }
  if (tq != nullptr) fio_close(tq);
  if (ok) ok = fio_printf(f, "end\n") >= 0;
  // Taken before the close, as the queue record below needs the size.
  long size = fio_tell(f);
  if (ok) ok = fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  q->flags |= QN_MANIFEST;
  if (!ok || listed == 0) {
    fio_delete_name(path);
    return;
  }
  QueueRecord* m = q_record_new();
  m->self_offset = kNoRecord;
  m->size_type = q_size_type(QR_FILE, 0);
  m->file.flags = QF_UNTRACKED | QF_PLAIN_TEXT | QF_DELETE;
  m->file.size = size > 0 ? uint32_t(size) : 0;
  m->file.path = path;
  // Linked in after the loop, so the manifest does not list itself, and at the head, so it stands
  // before the files it describes.
  m->next = q->index->records;
  q->index->records = m;
  std::string rescan = store_path("rescan.q");
  if (FileHandle* r = fio_open(rescan.c_str(), "aweCs")) {
    fio_printf(r, "%s\n", path);
    fio_close(r);
  }
}

// Expects a heading, then name, crc and id lines in that order for each file, up to "end" or the
// end of the file. The manifest is deleted once parsed; without the heading it stays on disk.
void mft_parse_file(const char* path, uint32_t node_id) {
  if (path == nullptr) return;
  FileHandle* f = fio_open(path, "rbCs");
  if (f == nullptr) return;
  char line[MFT_LINE_MAX + 1];
  if (!read_line(f, line) || strncasecmp(line, "manifest", 8) != 0) {
    fio_close(f);
    return;
  }
  os_mutex_lock(&g_mft_lock);
  g_mft_names_made = true;
  bool pending = false;  // line holds a line not yet looked at
  for (;;) {
    if (!pending && !read_line(f, line)) break;
    pending = false;
    if (starts_nocase(line, "end")) break;
    if (!starts_nocase(line, "name=")) continue;
    std::string name = line + 5;
    if (!read_line(f, line)) break;
    if (!starts_nocase(line, "crc=")) {
      // The line is looked at again as a possible start. With "name=a", "name=b", "crc=...",
      // "id=...", the entry for a is dropped and b is still read whole.
      pending = true;
      continue;
    }
    uint32_t crc = uint32_t(std::strtoul(line + 4, nullptr, 16));
    if (!read_line(f, line)) break;
    if (!starts_nocase(line, "id=")) {
      pending = true;
      continue;
    }
    std::string id = line + 3;
    // An id that does not fit an entry could only be stored cut, and cut
    // ids of different files would look equal.
    if (id.empty() || id.size() > MFT_ID_MAX) continue;
    if (g_mft_names.size() < MFT_NAMES_MAX) g_mft_names.push_back({name, id});
    ManifestEntry e;
    e.node_id = node_id;
    e.crc = crc;
    e.id = id;
    queue_add_locked(&e);
  }
  os_mutex_unlock(&g_mft_lock);
  fio_close(f);
  fio_delete_name(path);
}

// Returns 1 to accept and 0 to reject, and writes any receipt itself after releasing the lock. It
// has to run before the MD5 context is finalised.
int mft_check_received(ReceivedFile* rf) {
  if (rf == nullptr) return 1;
  os_mutex_lock(&g_mft_lock);
  if (g_mft_names_made) {
    rf->manifest_id[0] = '\0';
    for (const MftName& n : g_mft_names) {
      // Compared without regard to case; the first manifest entry with the name wins.
      if (strcasecmp(n.name.c_str(), rf->name) == 0) {
        copy_id(rf->manifest_id, sizeof rf->manifest_id, n.id);
        break;
      }
    }
  }
  // An id sent with the file takes precedence over the one found by name.
  bool explicit_id = rf->explicit_id[0] != '\0';
  ManifestEntry key;
  key.node_id = rf->node != nullptr ? rf->node->node_id : 0;
  key.crc = rf->crc;
  key.id = explicit_id ? rf->explicit_id : rf->manifest_id;
  // The context stays as it is: received-file processing finalises it.
  Md5Ctx copy = rf->md5;
  uint8_t digest[16];
  md5_final(digest, &copy);
  CheckState state = kNotListed;
  // The state carries over, so a mismatch in the first store can still become an acceptance in the
  // second.
  if (!check_file("curmnfst.q", key, digest, explicit_id, &state))
    check_file("manifest.q", key, digest, explicit_id, &state);
  os_mutex_unlock(&g_mft_lock);

  switch (state) {
    case kAccepted:
      // One segment of several in this dialect, say 2 of 5, is accepted without a receipt here.
      if (!((rf->flags & RF_DIALECT_MASK) == RCPT_TRANS && rf->segment_count > 1)) rcpt_write(rf, RCPT_POSITIVE);
      return 1;
    case kCrcMismatch:
      log_msg(LOG_ERROR, MFT_MSG_CRC_MISMATCH, rf->name);
      rcpt_write(rf, RCPT_NEGATIVE);
      return 0;
    case kAlreadyReceived:
      log_msg(LOG_FILE, MFT_MSG_AGAIN, rf->name);
      // The copy is rejected but answered positively, because the file did arrive earlier.
      rcpt_write(rf, RCPT_POSITIVE);
      return 0;
    case kDigestMismatch:
      log_msg(LOG_ERROR, MFT_MSG_MD5_MISMATCH, rf->name);
      rcpt_write(rf, RCPT_NEGATIVE);
      return 0;
    // An unlisted file is kept; it is only logged and gets no receipt here.
    case kNotListed:
    default:
      log_msg(LOG_ERROR, MFT_MSG_NOT_LISTED, rf->name);
      return 1;
  }
}

void mft_merge_current() {
  os_mutex_lock(&g_mft_lock);
  merge_locked();
  os_mutex_unlock(&g_mft_lock);
}

void mft_purge() {
  // Taken once, so every entry is judged against the same moment. An expiry equal to it counts as
  // expired: 87400 is dropped at 87400 and kept at 87399.
  uint32_t start = now32();
  os_mutex_lock(&g_mft_lock);
  // Brings in waiting entries first. If this fails they stay in curmnfst.q and the purge goes on
  // with manifest.q alone.
  merge_locked();
  std::string all_path = store_path("manifest.q");
  FileHandle* src = fio_open(all_path.c_str(), "rbCs");
  if (src == nullptr) {
    os_mutex_unlock(&g_mft_lock);
    return;
  }
  // In the same directory as manifest.q, so that the rename stays within one file system.
  std::string tmp_path = store_path("mfsttmp.q");
  FileHandle* dst = fio_open(tmp_path.c_str(), "wcbCs");
  if (dst == nullptr) {
    fio_close(src);
    os_mutex_unlock(&g_mft_lock);
    log_msg(LOG_ERROR, MFT_MSG_PURGE_FAILED);
    return;
  }
  bool ok = true;
  ManifestEntry e;
  while (ok && mft_queue_read(src, &e))
    if (e.expiry > start) ok = mft_queue_write(dst, &e) == 0;
  fio_close(src);
  // Synced before the rename, or a crash could leave the new name on data that never reached the
  // disk.
  if (ok) ok = fio_sync(dst) == 0;
  if (fio_close(dst) != 0) ok = false;
  // The rename replaces manifest.q in one step: a crash leaves either the
  // old store or the purged one.
  if (!ok || std::rename(tmp_path.c_str(), all_path.c_str()) != 0) {
    fio_delete_name(tmp_path.c_str());
    log_msg(LOG_ERROR, MFT_MSG_PURGE_FAILED);
  }
  os_mutex_unlock(&g_mft_lock);
}
