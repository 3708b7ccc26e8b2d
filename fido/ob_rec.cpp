/*
 * Carries a queue-file record from the scan to its mark after sending, with the field, lock and
 * append helpers needed around that path. A reader starts an ObTake, sets its marked bytes, queues
 * the items, which the take counts, and commits it as a Mark stored under file and mark offset.
 * Each action that later reaches ob_mark_run lowers the count, and the last one has write_mark
 * change the file. The stored marks and the set of known files are shared state under
 * g_marks_lock.
 */
#include "fido/ob_rec.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "fido/ob_bso.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"

std::atomic<int32_t> g_ob_lock_wait_ticks{6000};

// ------------------------------------------------------------ texts

bool ob_pstr_get(const uint8_t* field, size_t size, std::string* out) {
  // With size 151 a length of 150 passes and 151 fails. The test has to precede memchr, which
  // would otherwise search past the field.
  if (size == 0 || field[0] > size - 1) return false;
  const char* p = reinterpret_cast<const char*>(field + 1);
  if (std::memchr(p, 0, field[0]) != nullptr) return false;
  out->assign(p, field[0]);
  return true;
}

bool ob_pstr_put(uint8_t* field, size_t size, const std::string& text) {
  // The single length byte holds at most 255, however large the field is; a longer text would lose
  // its high bits in the cast below.
  if (size == 0 || text.size() > size - 1 || text.size() > 255 || text.find('\0') != std::string::npos)
    return false;
  field[0] = uint8_t(text.size());
  std::memcpy(field + 1, text.data(), text.size());
  return true;
}

bool ob_cstr_get(const uint8_t* field, size_t size, std::string* out) {
  const void* nul = std::memchr(field, 0, size);
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(field), size_t(static_cast<const uint8_t*>(nul) - field));
  return true;
}

std::vector<std::string> ob_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// ------------------------------------------------------------ records

uint32_t ob_hold_crash_flags(bool hold, bool crash) {
  uint32_t f = 0;
  // The two marks add up: with send_hold off and both send_crash and crash_now on, a record with
  // both gets Q_ADD_HOLD and Q_ADD_CRASH.
  if (hold && !g_cfg.send_hold) f |= Q_ADD_HOLD;
  if (crash) f |= !g_cfg.send_crash ? Q_ADD_HOLD : g_cfg.crash_now ? Q_ADD_CRASH : 0;
  return f;
}

bool ob_request_allowed(uint32_t queue_flags) {
  if (queue_flags & (Q_ADD_HOLD | Q_ADD_CRASH)) return true;
  return g_cfg.foreign_freqs;
}

bool ob_addr_of(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, FtnAddr* out) {
  // A point number alone does not help: 2:0/0.5 is refused.
  if (zone == 0 || (net == 0 && node == 0)) return false;
  *out = FtnAddr{0, zone, net, node, point};
  addr_set_domain_from_zone(out);
  return true;
}

bool ob_addr_text(const std::string& text, FtnAddr* out) {
  FtnAddr a = addr_parse(text.c_str());
  return ob_addr_of(a.zone, a.net, a.node, a.point, out);
}

size_t ob_read_at(FileHandle* f, uint64_t offset, uint8_t* buf, size_t len) {
  // fio_seek takes a long, so a larger offset is stopped before the cast. A failed seek gives 0,
  // which ob_each_record takes for the end of the file.
  if (offset > uint64_t(LONG_MAX) || fio_seek(f, long(offset), SEEK_SET) != 0) return 0;
  return q_read_block(f, buf, len);
}

void ob_each_record(FileHandle* f, const std::string& file, uint32_t first, uint32_t size,
                    const std::function<void(uint32_t offset, std::vector<uint8_t>& rec)>& each) {
  std::vector<uint8_t> rec(size);
  // The 64-bit counter keeps offset + size from wrapping near UINT32_MAX. With 230-byte records, a
  // file of 500 bytes gives calls at 0 and 230, then a read of 40 bytes at 460 that ends the loop.
  for (uint64_t offset = first; offset + size <= UINT32_MAX; offset += size) {
    size_t n = ob_read_at(f, offset, rec.data(), size);
    if (n == 0) break;
    if (n != size) {
      log_msg(LOG_DETAIL, OB_MSG_PARTIAL, file.c_str(), long(offset));
      break;
    }
    // The buffer is reused for the next record, so the callback must copy what it keeps.
    each(uint32_t(offset), rec);
  }
}

// ------------------------------------------------------------ locks

FileHandle* ob_open_locked(const std::string& path, const char* mode, int* result) {
  FileHandle* f = fio_open(path.c_str(), mode);
  if (f == nullptr) {
    struct stat st;
    *result = ::stat(path.c_str(), &st) != 0 && errno == ENOENT ? OB_OPEN_MISSING : OB_OPEN_FAILED;
    return nullptr;
  }
  int32_t deadline = os_ticks_now(g_ob_lock_wait_ticks.load());
  bool shown = false;
  while (fio_lock(f, 0, 1) != 0) {
    if (os_ticks_expired(deadline)) {
      log_msg(LOG_DETAIL, OB_MSG_LOCKED, path.c_str());
      fio_close(f);
      *result = OB_OPEN_LOCKED;
      return nullptr;
    }
    if (!shown) {
      log_msg(LOG_SCREEN, OB_MSG_LOCK_WAIT, path.c_str());
      shown = true;
    }
    os_sleep_ms(100, 0);
  }
  *result = OB_OPEN_OK;
  return f;
}

int ob_append_record(const std::string& path, size_t header_size, const uint8_t* header, const uint8_t* record,
                     size_t record_size) {
  int how;
  FileHandle* f = ob_open_locked(path, "+eCs", &how);
  if (f == nullptr) {
    if (how != OB_OPEN_LOCKED) log_msg(LOG_ERROR, OB_MSG_NOT_APPENDED, path.c_str());
    return 0;
  }
  // The size is taken under the lock, so a writer that respects the lock cannot move the end
  // between here and the write.
  struct stat st {};
  bool ok = fstat(f->fd, &st) == 0 && record_size > 0;
  int64_t size = ok ? int64_t(st.st_size) : 0;
  std::vector<uint8_t> out;
  if (ok && size == 0 && header) out.assign(header, header + header_size);
  if (ok && !(size == 0 && header)) {
    // A torn record at the end would shift everything appended behind it.
    ok = size >= int64_t(header_size) && (size - int64_t(header_size)) % int64_t(record_size) == 0;
  }
  out.insert(out.end(), record, record + record_size);
  ok = ok && fio_pwrite(f, size, out.data(), out.size()) == 0 && fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  if (!ok) log_msg(LOG_ERROR, OB_MSG_NOT_APPENDED, path.c_str());
  return ok ? 1 : 0;
}

// ------------------------------------------------------------ marks

namespace {

struct Mark {
  const ObRecordKind* kind;
  uint32_t offset;             // the record
  std::string identity;        // what it named when it was taken
  std::vector<uint8_t> before;  // the marked span as read
  std::vector<uint8_t> after;   // ... and as it is to become
  int pending;                 // actions still to come
};

// Guards g_marks and g_mark_files. ob_mark_run releases it before write_mark, which may wait long
// for a file lock.
OsMutex g_marks_lock = PTHREAD_MUTEX_INITIALIZER;
// By queue file and mark offset.
std::map<std::pair<std::string, uint32_t>, Mark> g_marks;
// Every queue file marks were ever taken for: an action on one of them
// that has no mark any more is refused rather than written blindly.
std::set<std::string> g_mark_files;

// Writes the mark into the record as it is now: the bits the mark changes
// take their new value, every other bit stays as the other mailer left it.
bool write_mark(const std::string& file, uint32_t mark_offset, const Mark& m) {
  int how;
  FileHandle* f =
      m.kind->locked ? ob_open_locked(file, "+Cs", &how) : fio_open(file.c_str(), "+Cs");
  if (f == nullptr) {
    log_msg(LOG_ERROR, OB_MSG_MARK_FAILED, file.c_str(), long(m.offset));
    return false;
  }
  std::vector<uint8_t> now;
  bool same = m.kind->read_at(f, m.offset, &now) && m.kind->identity(now) == m.identity;
  size_t at = size_t(mark_offset - m.offset);
  bool ok = false;
  // The record read again may be shorter than the one taken, so the span is checked against its
  // present length.
  if (same && at + m.after.size() <= now.size()) {
    std::vector<uint8_t> out(m.after.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // For example, before 0x01 and after 0x09 give changed 0x08; if the byte is now 0x05, 0x0D
      // is written and the 0x04 set meanwhile survives.
      uint8_t changed = uint8_t(m.before[i] ^ m.after[i]);
      out[i] = uint8_t((now[at + i] & ~changed) | (m.after[i] & changed));
    }
    ok = fio_pwrite(f, mark_offset, out.data(), out.size()) == 0 && fio_sync(f) == 0;
    if (fio_close(f) != 0) ok = false;
    if (!ok) log_msg(LOG_ERROR, OB_MSG_MARK_FAILED, file.c_str(), long(m.offset));
    return ok;
  }
  fio_close(f);
  log_msg(LOG_DETAIL, OB_MSG_CHANGED, file.c_str(), long(m.offset));
  return false;
}

}  // namespace

void ob_take_begin(ObTake* t, const std::string& file, uint32_t offset, const ObRecordKind* kind,
                   std::vector<uint8_t> rec, uint32_t mark_offset, size_t mark_len) {
  t->file = file;
  t->offset = offset;
  t->kind = kind;
  t->rec = std::move(rec);
  t->mark_offset = mark_offset;
  size_t at = mark_offset - offset;
  // Starting from the bytes as read, whatever the caller leaves alone does not count as changed in
  // write_mark.
  t->marked.assign(t->rec.begin() + long(at), t->rec.begin() + long(at + mark_len));
  t->items = 0;
}

void ob_take_item(ObTake* t, QueueNode* q, bool close_held) {
  if (!q) return;
  uint8_t kind = QA_WRITE | (close_held ? QA_CLOSE_HELD : 0);
  // File and mark offset are the key by which ob_mark_run finds the Mark again, so they must equal
  // those ob_take_commit stores. The marked bytes must be final by now.
  g_ob_queue_ops.add_action(q, kind, t->file.c_str(), t->mark_offset, t->marked.data(), uint32_t(t->marked.size()));
  ++t->items;
}

void ob_take_commit(const ObTake& t) {
  if (t.items == 0) return;
  Mark m;
  m.kind = t.kind;
  m.offset = t.offset;
  m.identity = t.kind->identity(t.rec);
  size_t at = t.mark_offset - t.offset;
  m.before.assign(t.rec.begin() + long(at), t.rec.begin() + long(at + t.marked.size()));
  m.after = t.marked;
  m.pending = t.items;
  os_mutex_lock(&g_marks_lock);
  g_mark_files.insert(t.file);
  g_marks[{t.file, t.mark_offset}] = std::move(m);
  os_mutex_unlock(&g_marks_lock);
}

void ob_takes_forget(const std::string& file) {
  os_mutex_lock(&g_marks_lock);
  // Keys sort by file, then offset, so the marks of one file stand together from here. The name
  // stays in g_mark_files, which lets ob_mark_run recognise a late action and refuse it.
  auto it = g_marks.lower_bound({file, 0});
  while (it != g_marks.end() && it->first.first == file) it = g_marks.erase(it);
  os_mutex_unlock(&g_marks_lock);
}

bool ob_mark_run(const QueueAction& a) {
  if (a.kind != QA_WRITE) return false;
  os_mutex_lock(&g_marks_lock);
  if (g_mark_files.count(a.name) == 0) {
    os_mutex_unlock(&g_marks_lock);
    return false;
  }
  auto it = g_marks.find({a.name, a.offset});
  if (it == g_marks.end()) {
    os_mutex_unlock(&g_marks_lock);
    log_msg(LOG_DETAIL, OB_MSG_CHANGED, a.name.c_str(), long(a.offset));
    return true;
  }
  // With three names queued the count starts at 3: the first two actions bring it to 2 and 1 and
  // stop here, the third reaches 0 and goes on to the write.
  if (--it->second.pending > 0) {
    os_mutex_unlock(&g_marks_lock);
    return true;
  }
  // Moved out and erased under the lock, so no second action can find this mark while the file is
  // being written without the lock.
  Mark m = std::move(it->second);
  g_marks.erase(it);
  os_mutex_unlock(&g_marks_lock);
  write_mark(a.name, a.offset, m);
  return true;
}

// ------------------------------------------------------------ queueing

QueueNode* ob_queue_names(ObTake* t, const FtnAddr& addr, const std::vector<std::string>& names,
                          const char* alias, uint32_t flags) {
  QueueNode* q = nullptr;
  for (const std::string& name : names) {
    // The flag chosen on the next line tells add_files whether dest is a queue or an address, so
    // the two must agree.
    const void* dest = q ? static_cast<const void*>(q) : &addr;
    uint32_t f = flags | Q_ADD_KEEP_OPEN | (q ? Q_ADD_QUEUE : Q_ADD_ADDR);
    QueueNode* got = g_ob_queue_ops.add_files(dest, name.c_str(), alias, f);
    // A name that was not queued adds no item: if one of three is refused, the mark waits for the
    // other two.
    if (!got) continue;
    q = got;
    ob_take_item(t, q, false);
  }
  if (q) g_ob_queue_ops.close_held(q);
  return q;
}
