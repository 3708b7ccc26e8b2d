/*
 * Queues the live records of two shared files of fixed-size records, one for packets and one for
 * attaches and requests, and keeps their status bits up to date. ob_px_scan reads both files under
 * a file lock; a record that gave an item gets a take that marks it done after sending, and is
 * remembered on the node's outbound_items. ob_px_flag_set and ob_px_flag_clear later change the
 * in-use bit of the remembered records. The node lists are guarded by g_px_list_lock, which is
 * released before a file lock is waited for. ob_px_attach writes new attach records.
 */
#include "fido/ob_px.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/os_thread.h"
#include "core/wild.h"
#include "fido/ob_bso.h"
#include "fido/ob_rec.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"

// True until the first scan that has a directory to read. That scan clears in-use bits it finds in
// the files, since no session of this run has set them through a scan yet.
std::atomic<bool> g_ob_px_first_scan{true};

namespace {

// The magic word is the last field here and in the attach table; read_at relies on that to find it
// from the end of the record.
const RecField kMailFields[] = {
    REC_FIELD(PxMailRecord, mark, 0, 4, RK_U32),
    REC_SKIP("reserved_4", 4, 1),
    REC_FIELD(PxMailRecord, name, 5, PX_NAME_SIZE, RK_BYTES),
    REC_FIELD(PxMailRecord, zone, 17, 2, RK_U16),
    REC_FIELD(PxMailRecord, net, 19, 2, RK_U16),
    REC_FIELD(PxMailRecord, node, 21, 2, RK_U16),
    REC_FIELD(PxMailRecord, point, 23, 2, RK_U16),
    REC_SKIP("reserved_25", 25, 4),
    REC_FIELD(PxMailRecord, status, PX_MAIL_STATUS_OFF, 4, RK_U32),
    REC_SKIP("reserved_33", 33, 98),
    REC_FIELD(PxMailRecord, magic, 131, 2, RK_U16),
};

const RecField kAttachFields[] = {
    REC_FIELD(PxAttachRecord, mark, 0, 4, RK_U32),
    REC_FIELD(PxAttachRecord, zone, 4, 2, RK_U16),
    REC_FIELD(PxAttachRecord, net, 6, 2, RK_U16),
    REC_FIELD(PxAttachRecord, node, 8, 2, RK_U16),
    REC_FIELD(PxAttachRecord, point, 10, 2, RK_U16),
    REC_FIELD(PxAttachRecord, status, PX_ATTACH_STATUS_OFF, 4, RK_U32),
    REC_SKIP("reserved_16", 16, 8),
    REC_FIELD(PxAttachRecord, names, 24, PX_NAMES_SIZE, RK_BYTES),
    REC_FIELD(PxAttachRecord, task, 280, 2, RK_U16),
    REC_FIELD(PxAttachRecord, creator, 282, PX_CREATOR_SIZE, RK_BYTES),
    REC_FIELD(PxAttachRecord, magic, 378, 2, RK_U16),
};

uint32_t record_size(int kind) { return kind == PX_KIND_MAIL ? PX_MAIL_SIZE : PX_ATTACH_SIZE; }
uint32_t status_off(int kind) { return kind == PX_KIND_MAIL ? PX_MAIL_STATUS_OFF : PX_ATTACH_STATUS_OFF; }
// A zero word is accepted as well as PX_MAGIC.
bool magic_ok(uint16_t m) { return m == PX_MAGIC || m == 0; }

// The packet name of a mail record: up to 12 characters, cut at a NUL.
std::string mail_name(const PxMailRecord& r) {
  const char* p = reinterpret_cast<const char*>(r.name);
  return std::string(p, strnlen(p, PX_NAME_SIZE));
}

// The point is written even when it is 0, so 1, 2, 3, 0 gives "1:2/3.0". This is a key for
// comparing records, not an address for display.
std::string addr_key(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "." + std::to_string(point);
}

// The packet name and the address.
std::string mail_identity(const std::vector<uint8_t>& rec) {
  if (rec.size() != PX_MAIL_SIZE) return {};
  PxMailRecord r{};
  rec_decode(g_px_mail_table, rec.data(), &r);
  // All 12 raw name bytes go in, including those behind a NUL that mail_name cuts off.
  return addr_key(r.zone, r.net, r.node, r.point) + ' ' + std::string(reinterpret_cast<const char*>(r.name), PX_NAME_SIZE);
}

// The address and the names.
std::string attach_identity(const std::vector<uint8_t>& rec) {
  if (rec.size() != PX_ATTACH_SIZE) return {};
  PxAttachRecord r{};
  rec_decode(g_px_attach_table, rec.data(), &r);
  std::string names;
  // Only the text inside its counted length is compared, so leftovers behind it do not matter.
  if (!ob_pstr_get(r.names, sizeof r.names, &names)) return {};
  return addr_key(r.zone, r.net, r.node, r.point) + ' ' + names;
}

// Gives false on a failed seek, a short record or a wrong magic word, so an offset that no longer
// holds a record is not used.
bool read_at(FileHandle* f, uint32_t offset, int kind, std::vector<uint8_t>* rec) {
  rec->resize(record_size(kind));
  if (fio_seek(f, long(offset), SEEK_SET) != 0 || !ob_px_read_record(rec->data(), f, kind)) return false;
  uint16_t magic = le_get16(rec->data() + rec->size() - 2);
  return magic_ok(magic);
}
bool read_mail_at(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec) {
  return read_at(f, offset, PX_KIND_MAIL, rec);
}
bool read_attach_at(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec) {
  return read_at(f, offset, PX_KIND_ATTACH, rec);
}

const ObRecordKind kMailKind = {"pxobmail.dat", true, read_mail_at, mail_identity};
const ObRecordKind kAttachKind = {"pxattach.dat", true, read_attach_at, attach_identity};
const ObRecordKind* kind_of(int kind) { return kind == PX_KIND_MAIL ? &kMailKind : &kAttachKind; }

// A record taken for a node, remembered until the session after it.
struct PxItem {
  // Items are made by remember and deleted by free_items. They hang on NodeRecord.outbound_items,
  // which the flow file scanner uses for its ObFlowItem list; the casts here hold only for a list
  // that this scanner built.
  uint32_t offset;
  int kind;
  std::string identity;
  PxItem* next;
};

// Guards the lists of remembered records: sessions of several threads may
// lock and unlock their nodes at the same time.
OsMutex g_px_list_lock = PTHREAD_MUTEX_INITIALIZER;

// The new item goes to the front of the list. The old head is read and replaced under one lock, so
// two threads cannot lose each other's items. An item without a node is not remembered.
void remember(QueueNode* q, uint32_t offset, int kind, const std::vector<uint8_t>& rec) {
  if (!q || !q->node) return;
  os_mutex_lock(&g_px_list_lock);
  auto* item = new PxItem{offset, kind, kind_of(kind)->identity(rec), static_cast<PxItem*>(q->node->outbound_items)};
  q->node->outbound_items = item;
  os_mutex_unlock(&g_px_list_lock);
}

// Marks the record done once its items were sent.
void take(ObTake* t, const std::string& file, uint32_t offset, int kind, const std::vector<uint8_t>& rec) {
  // The mark covers the whole record and starts from its present bytes, so only the first word and
  // the status change. one_record accepts either of the two as done.
  ob_take_begin(t, file, offset, kind_of(kind), rec, offset, rec.size());
  le_put32(t->marked.data(), PX_DONE_MARK);
  uint8_t* st = t->marked.data() + status_off(kind);
  le_put32(st, le_get32(st) | PX_DONE);
}

// Names of the form "wc:\..." (letters in either case) are not sent.
bool refused_name(const std::string& n) {
  // The length test comes first so that n[3] exists. "WC:\x" is refused, while "wc:x" passes.
  return n.size() >= 4 && (n[0] == 'w' || n[0] == 'W') && (n[1] == 'c' || n[1] == 'C') && n[2] == ':' &&
         n[3] == '\\';
}

uint32_t queue_flags(uint32_t status) {
  // A record in use is only counted, and its hold and crash bits are then not looked at; PX_DIRECT
  // still adds Q_ADD_NO_ROUTE.
  uint32_t f = (status & PX_IN_USE) ? Q_ADD_COUNT_ONLY : ob_hold_crash_flags(status & PX_HOLD, status & PX_CRASH);
  if (status & PX_DIRECT) f |= Q_ADD_NO_ROUTE;
  return f;
}

void mail_record(const std::string& file, uint32_t offset, const std::vector<uint8_t>& rec, const FtnAddr& addr,
                 uint32_t qflags, uint32_t status) {
  PxMailRecord r{};
  rec_decode(g_px_mail_table, rec.data(), &r);
  std::string name = mail_name(r);
  // The name must be a single plain component, because it is appended to mailer_dir2 as it stands.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  std::string path = std::string(g_cfg.mailer_dir2) + name;
  // Delete wins when both bits are set.
  uint32_t action = (status & PX_DELETE) ? Q_ADD_DELETE : (status & PX_TRUNCATE) ? Q_ADD_TRUNCATE : 0;
  QueueNode* q =
      g_ob_queue_ops.add_files(&addr, path.c_str(), nullptr, qflags | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | action);
  // Nothing was queued, so the record is neither marked nor remembered and stays live for the next
  // scan.
  if (!q) return;
  ObTake t;
  take(&t, file, offset, PX_KIND_MAIL, rec);
  ob_take_item(&t, q, true);
  ob_take_commit(t);
  remember(q, offset, PX_KIND_MAIL, rec);
}

void attach_record(const std::string& file, uint32_t offset, const std::vector<uint8_t>& rec, const FtnAddr& addr,
                   uint32_t qflags, uint32_t status) {
  PxAttachRecord r{};
  rec_decode(g_px_attach_table, rec.data(), &r);
  std::string names, creator;
  if (!ob_pstr_get(r.names, sizeof r.names, &names)) {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  // A damaged creator text does not spoil the record; it counts as empty and only turns off the
  // TIC rule below.
  if (!ob_pstr_get(r.creator, sizeof r.creator, &creator)) creator.clear();
  bool by_tic = strcasecmp(creator.c_str(), "TIC") == 0;
  ObTake t;
  // One take serves all names of the record, because there is only one record to mark however many
  // items come from it.
  take(&t, file, offset, PX_KIND_ATTACH, rec);
  QueueNode* q = nullptr;
  for (const std::string& name : ob_words(names)) {
    if (status & PX_REQUEST) {
      // Each word is a request of its own. One that is not accepted does not stop the others, and
      // q keeps the last accepted one.
      if (QueueNode* got = g_ob_queue_ops.send_request(name.c_str(), &addr)) {
        q = got;
        ob_take_item(&t, q, false);
      }
      continue;
    }
    if (refused_name(name)) {
      log_msg(LOG_ERROR, OB_MSG_NOT_SENT_NAME, file.c_str(), name.c_str());
      // Only this name is dropped; the other names of the record are still queued.
      continue;
    }
    uint32_t action = 0;
    // In a record made by "TIC", names matching *.TIC are deleted after sending even without
    // PX_DELETE, while its other files follow the status bits.
    if ((status & PX_DELETE) || (by_tic && util_wild_match(name.c_str(), "*.TIC")))
      action = Q_ADD_DELETE;
    else if (status & PX_TRUNCATE)
      action = Q_ADD_TRUNCATE;
    // The first file is queued by address. Later ones are added to the queue entry it returned,
    // which Q_ADD_KEEP_OPEN holds open between the calls.
    const void* dest = q ? static_cast<const void*>(q) : &addr;
    uint32_t f = qflags | Q_ADD_KEEP_OPEN | action | (q ? Q_ADD_QUEUE : Q_ADD_ADDR);
    QueueNode* got = g_ob_queue_ops.add_files(dest, name.c_str(), nullptr, f);
    if (!got) continue;
    q = got;
    // false here, because more names may follow; the entry is closed once, after the loop.
    ob_take_item(&t, q, false);
  }
  // When no name gave an item, the take is dropped without a commit and the record stays live.
  if (!q) return;
  // Requests were not queued with Q_ADD_KEEP_OPEN, so they have nothing to close.
  if (!(status & PX_REQUEST)) g_ob_queue_ops.close_held(q);
  ob_take_commit(t);
  remember(q, offset, PX_KIND_ATTACH, rec);
}

// The fields both kinds of record have, through their tables.
struct PxCommon {
  // common_of fills this by position, so the order of the fields must match its two return lists.
  uint32_t mark, status;
  uint16_t zone, net, node, point, magic;
};
PxCommon common_of(const std::vector<uint8_t>& rec, int kind) {
  if (kind == PX_KIND_MAIL) {
    PxMailRecord r{};
    rec_decode(g_px_mail_table, rec.data(), &r);
    return {r.mark, r.status, r.zone, r.net, r.node, r.point, r.magic};
  }
  PxAttachRecord r{};
  rec_decode(g_px_attach_table, rec.data(), &r);
  return {r.mark, r.status, r.zone, r.net, r.node, r.point, r.magic};
}

void one_record(FileHandle* f, const std::string& file, uint32_t offset, std::vector<uint8_t>& rec, int kind,
                bool clear_stale) {
  PxCommon c = common_of(rec, kind);
  if (!magic_ok(c.magic)) return;
  // The bit is cleared in `rec` as well as in the file, because the take copies its image from
  // `rec` and would otherwise bring the bit back. For a mail record at 133 the four bytes go to
  // 133 + 29 = 162. If the write fails, the record is left out of this scan.
  if (clear_stale && (c.status & PX_IN_USE)) {
    c.status &= ~PX_IN_USE;
    uint8_t* st = rec.data() + status_off(kind);
    le_put32(st, c.status);
    if (fio_pwrite(f, int64_t(offset) + status_off(kind), st, 4) != 0) return;
  }
  // This follows the clearing above, so done records lose a stale in-use bit too.
  if ((c.status & PX_DONE) || c.mark == PX_DONE_MARK) return;
  FtnAddr addr;
  if (!ob_addr_of(c.zone, c.net, c.node, c.point, &addr)) {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  uint32_t qflags = queue_flags(c.status);
  // A request in use by another session of ours is not sent twice.
  if ((c.status & PX_REQUEST) && ((qflags & Q_ADD_COUNT_ONLY) || !ob_request_allowed(qflags))) return;
  if (kind == PX_KIND_MAIL)
    mail_record(file, offset, rec, addr, qflags, c.status);
  else
    attach_record(file, offset, rec, addr, qflags, c.status);
}

// One px file, read under the lock on its first byte: every live record
// queued.
void scan_file(const std::string& file, int kind, bool clear_stale) {
  ob_takes_forget(file);
  int how;
  FileHandle* f = ob_open_locked(file, "+bCss", &how);
  if (!f) return;
  // There is no header, so records start at offset 0. The buffer is passed by reference, which
  // lets one_record change the bytes that the later steps see.
  ob_each_record(f, file, 0, record_size(kind), [&](uint32_t offset, std::vector<uint8_t>& rec) {
    one_record(f, file, offset, rec, kind, clear_stale);
  });
  // The bits cleared during the walk are synced together, not one by one.
  if (clear_stale) fio_sync(f);
  fio_close(f);
}

// A remembered record, copied out of the node's list so that no list
// lock is held while a file lock is waited for.
struct PxMark {
  uint32_t offset;
  int kind;
  std::string identity;
};

// Sets or clears the in-use bit of remembered records of one file, each
// only while the record still names what was taken.
void flag_file(const std::vector<PxMark>& marks, int kind, bool set) {
  bool any = false;
  // The file is not opened or locked when none of the marks belongs to it.
  for (const PxMark& m : marks) any = any || m.kind == kind;
  if (!any || !g_cfg.mailer_sem_dir[0]) return;
  std::string file = kind == PX_KIND_MAIL ? ob_px_mail_path() : ob_px_attach_path();
  int how;
  FileHandle* f = ob_open_locked(file, "+Cs", &how);
  if (!f) return;
  bool wrote = false;
  for (const PxMark& m : marks) {
    if (m.kind != kind) continue;
    std::vector<uint8_t> rec;
    // A changed record is reported and left alone; the marks after it are still handled.
    if (!read_at(f, m.offset, kind, &rec) || kind_of(kind)->identity(rec) != m.identity) {
      log_msg(LOG_DETAIL, OB_MSG_CHANGED, file.c_str(), long(m.offset));
      continue;
    }
    uint32_t status = le_get32(rec.data() + status_off(kind));
    uint32_t want = set ? (status | PX_IN_USE) : (status & ~PX_IN_USE);
    // When the bit already stands as wanted, nothing is written, and if no record needed a write
    // the sync is skipped as well.
    if (want == status) continue;
    uint8_t word[4];
    le_put32(word, want);
    // Only the status word is written, so the other fields stay as the file has them.
    if (fio_pwrite(f, int64_t(m.offset) + status_off(kind), word, 4) == 0)
      wrote = true;
    else
      log_msg(LOG_ERROR, OB_MSG_MARK_FAILED, file.c_str(), long(m.offset));
  }
  if (wrote) fio_sync(f);
  fio_close(f);
}

void free_items(PxItem* item) {
  while (item) {
    PxItem* next = item->next;
    delete item;
    item = next;
  }
}

// Setting keeps the list, because the later clear needs it to find the same records. Clearing
// detaches the list under the lock, so a second clear finds nothing to do. The items can be freed
// before the files are touched, since `marks` holds its own copies of the identities.
void flag_node(NodeRecord* node, bool set) {
  if (!node) return;
  std::vector<PxMark> marks;
  os_mutex_lock(&g_px_list_lock);
  auto* items = static_cast<PxItem*>(node->outbound_items);
  for (PxItem* i = items; i; i = i->next) marks.push_back({i->offset, i->kind, i->identity});
  if (!set) node->outbound_items = nullptr;
  os_mutex_unlock(&g_px_list_lock);
  if (!set) free_items(items);
  flag_file(marks, PX_KIND_MAIL, set);
  flag_file(marks, PX_KIND_ATTACH, set);
}

}  // namespace

const RecTable g_px_mail_table = {"PxMailRecord", PX_MAIL_SIZE, kMailFields,
                                  sizeof kMailFields / sizeof kMailFields[0]};
const RecTable g_px_attach_table = {"PxAttachRecord", PX_ATTACH_SIZE, kAttachFields,
                                    sizeof kAttachFields / sizeof kAttachFields[0]};

std::string ob_px_mail_path() { return std::string(g_cfg.mailer_sem_dir) + "pxobmail.dat"; }
std::string ob_px_attach_path() {
  // Bit 0x01 of mailer_options picks the other file name; the record layout is the same for both.
  return std::string(g_cfg.mailer_sem_dir) + ((g_cfg.mailer_options & 0x01) ? "pxobfat.dat" : "pxattach.dat");
}

// Gives 1 only for a complete record. `buf` must hold the size of that kind, 133 bytes for mail
// and 380 for an attach.
int ob_px_read_record(uint8_t* buf, FileHandle* f, int kind) {
  if (!buf || !f) return 0;
  size_t size = record_size(kind);
  return q_read_block(f, buf, size) == size ? 1 : 0;
}

void ob_px_scan() {
  if (!g_cfg.mailer_sem_dir[0]) return;
  // The directory is tested first, so a scan without one does not use up the flag. The exchange
  // lets just one caller see true, and both files get the same answer.
  bool first = g_ob_px_first_scan.exchange(false);
  scan_file(ob_px_mail_path(), PX_KIND_MAIL, first);
  scan_file(ob_px_attach_path(), PX_KIND_ATTACH, first);
}

int ob_px_attach(const char* path, const FtnAddr& dest) {
  if (!path) return 0;
  std::string file = ob_px_attach_path();
  PxAttachRecord r{};
  if (!g_cfg.mailer_sem_dir[0]) return 0;
  // A blank is refused because attach_record splits the names field into words. A path that does
  // not fit the field is reported the same way and nothing is written.
  if (!*path || std::strchr(path, ' ') || !ob_pstr_put(r.names, sizeof r.names, path)) {
    log_msg(LOG_ERROR, OB_MSG_NOT_APPENDED, file.c_str());
    return 0;
  }
  r.zone = dest.zone;
  r.net = dest.net;
  r.node = dest.node;
  r.point = dest.point;
  r.status = PX_ATTACH_STATUS;
  r.task = g_cfg.task_number;
  ob_pstr_put(r.creator, sizeof r.creator, PX_CREATOR);
  r.magic = PX_MAGIC;
  uint8_t rec[PX_ATTACH_SIZE] = {};
  rec_encode(g_px_attach_table, &r, rec);
  // The mark word stays 0, so the new record does not look done. These files have no header to
  // write first.
  return ob_append_record(file, 0, nullptr, rec, PX_ATTACH_SIZE);
}

// Called before the matching clear, which empties the list; after a clear there is nothing left to
// set until a scan remembers records again.
void ob_px_flag_set(NodeRecord* node) { flag_node(node, true); }
void ob_px_flag_clear(NodeRecord* node) { flag_node(node, false); }

// Forgets the records without opening the files, so in-use bits already set there stay set.
void ob_px_list_free(NodeRecord* node) {
  if (!node) return;
  os_mutex_lock(&g_px_list_lock);
  auto* items = static_cast<PxItem*>(node->outbound_items);
  node->outbound_items = nullptr;
  os_mutex_unlock(&g_px_list_lock);
  free_items(items);
}
