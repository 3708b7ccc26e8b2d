#include "fido/q_store.h"
#include "fido/q_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cfg_general.h"
#include "core/le.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "core/util.h"
#include "fido/mif_sem.h"
#include "fido/ndl.h"
#include "fido/q_behind.h"
#include "fido/q_add.h"
#include "fido/route.h"

QueueNode* g_queue_list = nullptr;

namespace {
// Changes whenever a node joins or leaves g_queue_list (under its lock).
uint64_t g_queue_list_gen = 1;
// The last queue q_node_for_addr found for a node-table destination: a
// scan queues thousands of flow lines for one node after the other, and
// the walk of a long list for each of them would make the scan quadratic.
// Valid while the list has the same members; its flags are checked again.
struct ForAddrHint {
  const NodeRecord* dest = nullptr;  // null: a temporary node, found by key
  FtnAddr key{};
  bool receipt = false;
  QueueNode* q = nullptr;
  uint64_t gen = 0;
} g_for_addr_hint;

// g_queue_list in list order, and its members by the first address of
// their destination: a scan links thousands of queues, and a walk of the
// list to place or to find each one would make it quadratic. Kept by
// q_list_insert and q_list_remove; built again from the list whenever it
// no longer describes it (the list was changed by other means).
struct ListIndex {
  std::vector<QueueNode*> order;
  std::unordered_set<const QueueNode*> members;
  // May hold queues that left the list: a hit counts only when it is a
  // member and its destination still has the address.
  std::unordered_multimap<uint64_t, QueueNode*> by_addr;
  const QueueNode* head = nullptr;
  uint64_t gen = 0;
} g_list_index;

uint64_t addr_key(const FtnAddr& a) {
  return uint64_t(a.zone) << 48 | uint64_t(a.net) << 32 | uint64_t(a.node) << 16 | a.point;
}

void index_add_addr(QueueNode* q) {
  if (q->node && q->node->aka_count > 0 && q->node->akas) g_list_index.by_addr.emplace(addr_key(q->node->akas[0]), q);
}

void index_sync() {
  ListIndex& x = g_list_index;
  if (x.gen == g_queue_list_gen && x.head == g_queue_list) return;
  x.order.clear();
  x.members.clear();
  x.by_addr.clear();
  for (QueueNode* q = g_queue_list; q; q = q->next) {
    x.order.push_back(q);
    x.members.insert(q);
    index_add_addr(q);
  }
  x.head = g_queue_list;
  x.gen = g_queue_list_gen;
}

// The first place in the list whose queue does not sort before `node`.
size_t index_lower(const QueueNode* node) {
  const std::vector<QueueNode*>& v = g_list_index.order;
  auto at = std::lower_bound(v.begin(), v.end(), node,
                             [](const QueueNode* a, const QueueNode* b) { return q_node_compare(a, b) < 0; });
  return size_t(at - v.begin());
}
}  // namespace
void (*g_q_crash_hook)(const char* step) = nullptr;

namespace {

void crash_point(const char* step) {
  if (g_q_crash_hook) g_q_crash_hook(step);
}

constexpr uint32_t kNoRecord = 0xFFFFFFFFu;
constexpr uint32_t kFilesOnly = 0x27;

// Reads a NUL-terminated text starting at *pos; a text that runs to the
// end of the payload without a NUL is taken up to there.
std::string take_text(const std::vector<uint8_t>& p, size_t* pos) {
  size_t start = *pos;
  size_t end = start;
  while (end < p.size() && p[end] != 0) ++end;
  *pos = end < p.size() ? end + 1 : end;
  return std::string(reinterpret_cast<const char*>(p.data()) + start, end - start);
}

void put_text(std::vector<uint8_t>* out, const std::string& s) {
  out->insert(out->end(), s.begin(), s.end());
  out->push_back(0);
}

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  le_put32(b, v);
  out->insert(out->end(), b, b + 4);
}

void put_u16(std::vector<uint8_t>* out, uint16_t v) {
  uint8_t b[2];
  le_put16(b, v);
  out->insert(out->end(), b, b + 2);
}

void encode_header(const QueueRecord& r, uint8_t out[Q_HEADER_SIZE]) {
  le_put32(out, r.next_offset);
  le_put32(out + 4, r.self_offset);
  le_put16(out + 8, r.size_type);
}

long file_end(FileHandle* f) {
  if (fio_seek(f, 0, SEEK_END) != 0) return -1;
  return fio_tell(f);
}

int write_at(FileHandle* f, uint32_t offset, const void* data, size_t len) {
  if (fio_seek(f, long(offset), SEEK_SET) != 0) return -1;
  if (len && fio_write(data, 1, len, f) != len) return -1;
  return 0;
}

// The numbers of the queue files (.tq, .rq) in the queue directory, read
// in one pass when the first number of a cycle is given out, so that a
// scan making thousands of queues does not look for two names each. The
// files this process makes afterwards carry numbers it gave out, which the
// counter has passed; q_shutdown drops the list, so each cycle reads the
// directory again (g_queue_number_lock).
struct NumbersOnDisk {
  bool known = false;
  std::string dir;
  std::unordered_set<uint32_t> used;
} g_numbers_on_disk;

void numbers_on_disk_read() {
  NumbersOnDisk& d = g_numbers_on_disk;
  d.used.clear();
  d.dir = g_cfg.queue_dir;
  d.known = false;
  DIR* dir = ::opendir(d.dir.empty() ? "." : d.dir.c_str());
  if (!dir) return;  // looked for by name then
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    char* end = nullptr;
    unsigned long n = std::strtoul(name, &end, 16);
    if (end == name || !end || n > 0xFFFFFFFFul || !std::isxdigit(static_cast<unsigned char>(name[0]))) continue;
    if (std::strcmp(end, ".tq") == 0 || std::strcmp(end, ".rq") == 0) d.used.insert(uint32_t(n));
  }
  ::closedir(dir);
  d.known = true;
}

bool queue_has_rq_copy(uint32_t n) {
  NumbersOnDisk& d = g_numbers_on_disk;
  if (!d.known || d.dir != g_cfg.queue_dir) numbers_on_disk_read();
  if (d.known) return d.used.count(n) != 0;
  return fio_exists_name(q_file_path(n, "tq").c_str()) || fio_exists_name(q_file_path(n, "rq").c_str());
}

void free_secrets(NodeSecrets* s) {
  if (!s) return;
  std::free(s->packet_password);
  std::free(s->crypt_key);
  std::free(s->session_password);
  std::free(s->fix_password);
  std::free(s);
}

bool in_node_table(const NodeRecord* n) {
  return n && g_cfg.nodes && n >= g_cfg.nodes && n < g_cfg.nodes + g_cfg.node_count;
}

// Releases the per-node outbound state that the co-operating mailer's
// scanner keeps on the record (NodeRecord.outbound_items).
void q_release_outbound_state(NodeRecord* node) { q_scan_release_node(node); }

void delete_rescan_list() {
  std::string path = std::string(g_cfg.queue_dir) + "rescan.q";
  if (FileHandle* f = fio_open(path.c_str(), "rbCs")) {
    // Every path went in whole with its line end. A line that lost its end
    // (too long for the buffer, a NUL inside, the file cut short) is no
    // path this system wrote: neither it nor any piece of it is deleted.
    char line[PATH_MAX + 1];
    bool piece = false;  // the last read ended inside a line
    while (char* l = fio_gets(line, f)) {
      size_t n = std::strlen(l);
      bool ended = n > 0 && (l[n - 1] == '\n' || l[n - 1] == '\r');
      bool whole = ended && !piece;
      piece = !ended;
      if (!whole) continue;
      l[n - 1] = '\0';
      if (l[0]) fio_delete_name(l);
    }
    fio_close(f);
    fio_delete_name(path.c_str());
  }
}

// Blank temporary e-mail node for an index entry without node id whose
// records hold no MailDestination: it takes its mail settings from the
// destinations of the shared encoding's maps.
NodeRecord* temp_node_from_maps(const QueueRecord* head) {
  NodeRecord* n = q_temp_node_new(nullptr);
  if (!n) return nullptr;
  n->link_kinds = LINK_MAIL;
  bool first = true;
  for (const QueueRecord* r = head; r; r = r->next) {
    if (q_record_type(*r) != QR_SEGMENT_MAP || !r->map.node) continue;
    const NodeRecord* m = r->map.node;
    if (first) {
      first = false;
      if (m->send_link && cfg_node_send_kind(*m) == LINK_MAIL) {
        auto* link = static_cast<MailLink*>(std::calloc(1, sizeof(MailLink)));
        if (link) {
          *link = *static_cast<const MailLink*>(m->send_link);
          n->send_link = link;
        }
      }
      n->link_kinds = uint8_t(n->link_kinds | (m->link_kinds & NODE_LINK_RECEIPTS));
      n->receipt_hours = m->receipt_hours;
      n->flags = uint8_t(n->flags | (m->flags & (NODE_RESEND_OVERDUE | NODE_SELECTED_SEND)));
    }
    if (m->flags & NODE_SELECTED_SEND) n->flags |= NODE_SELECTED_SEND;
  }
  return n;
}

}  // namespace

// ------------------------------------------------------------------ records

void q_mail_dest_encode(const MailDestination& d, uint8_t out[MAIL_DEST_SIZE]) {
  std::memset(out, 0, MAIL_DEST_SIZE);
  std::memcpy(out, d.name, MAIL_DEST_NAME_SIZE);
  out[MAIL_DEST_NAME_SIZE - 1] = 0;
  rec_encode(g_mail_link_table, &d.link, out + MAIL_DEST_NAME_SIZE);
}

void q_mail_dest_decode(const uint8_t in[MAIL_DEST_SIZE], MailDestination* d) {
  std::memset(d, 0, sizeof *d);
  std::memcpy(d->name, in, MAIL_DEST_NAME_SIZE);
  d->name[MAIL_DEST_NAME_SIZE - 1] = 0;
  rec_decode(g_mail_link_table, in + MAIL_DEST_NAME_SIZE, &d->link);
}

QueueRecord* q_record_new() {
  auto* r = new QueueRecord();
  return r;
}

void q_record_free(QueueRecord* r) { delete r; }

bool q_record_decode(QueueRecord* rec) {
  const std::vector<uint8_t>& p = rec->payload;
  const uint8_t* b = p.data();
  size_t pos = 0;
  switch (q_record_type(*rec)) {
    case QR_RECIPIENT:
      if (p.size() < QRCP_FIXED_SIZE) return false;
      pos = QRCP_FIXED_SIZE;
      rec->recipient.address = take_text(p, &pos);
      return true;
    case QR_TRANSFER: {
      if (p.size() < TF_FIXED_SIZE) return false;
      TransferFile& t = rec->transfer;
      t.flags = le_get32(b);
      std::memcpy(t.md5, b + 4, 16);
      t.size = le_get32(b + 20);
      t.file_id = le_get32(b + 24);
      t.crc = le_get32(b + 28);
      t.dos_date = le_get16(b + 32);
      t.dos_time = le_get16(b + 34);
      t.mtime = le_get32(b + 36);
      t.send_count = b[40];
      t.segment_count = le_get16(b + 41);
      t.segment_size = le_get32(b + 43);
      pos = TF_FIXED_SIZE;
      t.name = take_text(p, &pos);
      t.segment_status.clear();
      if (t.segment_count >= 2) {
        // Always as many status bytes as segments, so that no reader
        // indexes past them; bytes the record lacks read as "not sent".
        t.segment_status.assign(t.segment_count, 0);
        size_t have = std::min<size_t>(t.segment_count, p.size() - pos);
        std::memcpy(t.segment_status.data(), b + pos, have);
      }
      t.piece_crc = 0;
      t.segment_no = 0;
      t.piece_size = 0;
      return true;
    }
    case QR_MAIL_DEST:
      if (p.size() < MAIL_DEST_SIZE) return false;
      q_mail_dest_decode(b, &rec->dest);
      return true;
    case QR_ACTION: {
      if (p.size() < QA_FIXED_SIZE) return false;
      QueueAction& a = rec->action;
      a.kind = b[0];
      a.offset = le_get32(b + 1);
      a.length = le_get32(b + 5);
      pos = QA_FIXED_SIZE;
      a.name = take_text(p, &pos);
      size_t have = std::min<size_t>(a.length, p.size() - pos);
      a.data.assign(b + pos, b + pos + have);
      a.length = uint32_t(have);
      return true;
    }
    case QR_SEGMENT_MAP: {
      if (p.size() < SM_FIXED_SIZE) return false;
      SegmentMap& m = rec->map;
      m.node_id = le_get32(b);
      m.node = q_node_by_id(m.node_id);
      m.flags = b[12];
      m.wait = b[13];
      m.status.assign(b + SM_FIXED_SIZE, b + p.size());
      return true;
    }
    case QR_FILE: {
      if (p.size() < QF_FIXED_SIZE) return false;
      QueueFile& f = rec->file;
      f.flags = le_get32(b);
      f.dos_date = le_get16(b + 4);
      f.dos_time = le_get16(b + 6);
      f.mtime = le_get32(b + 8);
      f.size = le_get32(b + 12);
      f.crc = le_get32(b + 16);
      std::memcpy(f.md5, b + 20, 16);
      pos = QF_FIXED_SIZE;
      f.path = take_text(p, &pos);
      f.name.clear();
      f.has_name = false;
      if (p.size() - pos >= 2) {
        f.name = take_text(p, &pos);
        f.has_name = !f.name.empty();
      }
      return true;
    }
    case QR_MAIL:
      if (p.size() < QM_FIXED_SIZE) return false;
      pos = QM_FIXED_SIZE;
      rec->mail.user = take_text(p, &pos);
      rec->mail.domain = take_text(p, &pos);
      rec->mail.recipient = take_text(p, &pos);
      return true;
    default:
      return true;
  }
}

static void encode_transfer(const TransferFile& t, std::vector<uint8_t>* out) {
  put_u32(out, t.flags);
  out->insert(out->end(), t.md5, t.md5 + 16);
  put_u32(out, q_size_field(t.size));
  put_u32(out, t.file_id);
  put_u32(out, t.crc);
  put_u16(out, t.dos_date);
  put_u16(out, t.dos_time);
  put_u32(out, t.mtime);
  out->push_back(t.send_count);
  put_u16(out, t.segment_count);
  put_u32(out, t.segment_size);
  put_text(out, t.name);
  if (t.segment_count >= 2) {
    size_t have = std::min<size_t>(t.segment_count, t.segment_status.size());
    out->insert(out->end(), t.segment_status.begin(), t.segment_status.begin() + long(have));
    out->insert(out->end(), t.segment_count - have, 0);
  }
}

bool q_record_encode(const QueueRecord& rec, std::vector<uint8_t>* out) {
  out->clear();
  switch (q_record_type(rec)) {
    case QR_PLACEHOLDER:
      // A removed record has no payload; a placeholder carries the file
      // being sent.
      if (q_record_length(rec) != 0 || rec.transfer.flags != 0 || !rec.transfer.name.empty())
        encode_transfer(rec.transfer, out);
      break;
    case QR_RECIPIENT:
      out->insert(out->end(), QRCP_FIXED_SIZE, 0);
      put_text(out, rec.recipient.address);
      break;
    case QR_TRANSFER:
      encode_transfer(rec.transfer, out);
      break;
    case QR_MAIL_DEST:
      out->resize(MAIL_DEST_SIZE);
      q_mail_dest_encode(rec.dest, out->data());
      break;
    case QR_ACTION: {
      const QueueAction& a = rec.action;
      out->push_back(a.kind);
      bool with_data = a.kind == QA_WRITE;
      put_u32(out, with_data ? a.offset : 0);
      put_u32(out, with_data ? uint32_t(a.data.size()) : 0);
      out->insert(out->end(), 8, 0);
      put_text(out, a.name);
      if (with_data) out->insert(out->end(), a.data.begin(), a.data.end());
      break;
    }
    case QR_SEGMENT_MAP: {
      const SegmentMap& m = rec.map;
      put_u32(out, m.node_id);
      out->insert(out->end(), 8, 0);
      out->push_back(m.flags);
      out->push_back(m.wait);
      out->insert(out->end(), m.status.begin(), m.status.end());
      break;
    }
    case QR_FILE: {
      const QueueFile& f = rec.file;
      put_u32(out, f.flags);
      put_u16(out, f.dos_date);
      put_u16(out, f.dos_time);
      put_u32(out, f.mtime);
      put_u32(out, q_size_field(f.size));
      put_u32(out, f.crc);
      out->insert(out->end(), f.md5, f.md5 + 16);
      put_text(out, f.path);
      if (f.has_name && !f.name.empty()) put_text(out, f.name);
      break;
    }
    case QR_MAIL:
      out->insert(out->end(), QM_FIXED_SIZE, 0);
      put_text(out, rec.mail.user);
      put_text(out, rec.mail.domain);
      put_text(out, rec.mail.recipient);
      break;
    default:
      *out = rec.payload;
      break;
  }
  return out->size() <= Q_PAYLOAD_MAX;
}

int q_append_record(QueueRecord* header, FileHandle* f, uint8_t type, uint32_t length) {
  if (!header || !f || length > Q_PAYLOAD_MAX) return -1;
  long end = file_end(f);
  if (end < 0 || uint64_t(end) > 0xFFFFFFF0ull) return -1;
  // Link the previous last record. Only its next_offset is rewritten: the
  // rest of its header on disk may have been changed since (a record
  // marked removed stays removed).
  if (end > 0 && header->self_offset != kNoRecord && header->self_offset < uint32_t(end)) {
    uint8_t b[4];
    le_put32(b, uint32_t(end));
    // Written in place: the handle stays at the end for the new record.
    if (fio_pwrite(f, header->self_offset, b, 4) != 0) return -1;
    header->next_offset = uint32_t(end);
    crash_point("linked");
  }
  header->self_offset = uint32_t(end);
  header->next_offset = 0;
  header->size_type = q_size_type(type, length);
  uint8_t h[Q_HEADER_SIZE];
  encode_header(*header, h);
  if (fio_write(h, 1, Q_HEADER_SIZE, f) != Q_HEADER_SIZE) return -1;
  return 0;
}

int q_append_encoded(QueueRecord* header, FileHandle* f, const QueueRecord& rec) {
  std::vector<uint8_t> payload;
  if (!q_record_encode(rec, &payload)) return -1;
  if (q_append_record(header, f, q_record_type(rec), uint32_t(payload.size())) != 0) return -1;
  if (g_q_crash_hook) {
    // Only with the hook: the header reaches the file on its own.
    if (fio_flush(f) != 0) return -1;
    crash_point("header");
  }
  if (!payload.empty() && fio_write(payload.data(), 1, payload.size(), f) != payload.size()) return -1;
  int r = fio_flush(f) == 0 ? 0 : -1;
  crash_point("appended");
  return r;
}

namespace {
// What one held .tq keeps before it writes: a few flow lists' worth.
constexpr size_t kHeldPendingMax = 64 * 1024;
}  // namespace

int q_held_append(QueueNode* q, const QueueRecord& rec) {
  if (!q || !q->held_file) return -1;
  FileHandle* f = q->held_file;
  QueueRecord& last = q->last_record;
  if (g_q_crash_hook) {
    // The kill points are the steps of records written one by one. A kill
    // between batched writes finds the chain ended at an earlier record,
    // which is one of the states those steps show.
    if (q_held_flush(q) != 0) return -1;
    return q_append_encoded(&last, q->held_file, rec);
  }
  std::vector<uint8_t> payload;
  if (!q_record_encode(rec, &payload)) return -1;
  std::vector<uint8_t>& pend = q->held_pending;
  // Records are only ever added here while some are kept; should the last
  // one be elsewhere, those kept go out first.
  if (!pend.empty() && (last.self_offset == kNoRecord || last.self_offset < q->held_pending_at) &&
      q_held_flush(q) != 0)
    return -1;
  uint64_t end;
  if (pend.empty()) {
    // A queue written behind the scan has nothing on disk until it is.
    long e = q_behind_is_unmade(f) ? 0 : file_end(f);
    if (e < 0) return -1;
    end = uint64_t(e);
  } else {
    end = uint64_t(q->held_pending_at) + pend.size();
  }
  if (end > 0xFFFFFFF0ull) return -1;
  if (pend.empty()) {
    q->held_pending_at = uint32_t(end);
    q->held_on_disk = {last.next_offset, last.self_offset, last.size_type};
  }
  if (end > 0 && last.self_offset != kNoRecord && last.self_offset < end) {
    // A kept predecessor is linked in memory; one on disk at the flush.
    if (last.self_offset >= q->held_pending_at)
      le_put32(pend.data() + (last.self_offset - q->held_pending_at), uint32_t(end));
    last.next_offset = uint32_t(end);
  }
  last.self_offset = uint32_t(end);
  last.next_offset = 0;
  last.size_type = q_size_type(q_record_type(rec), uint32_t(payload.size()));
  uint8_t h[Q_HEADER_SIZE];
  encode_header(last, h);
  pend.insert(pend.end(), h, h + Q_HEADER_SIZE);
  pend.insert(pend.end(), payload.begin(), payload.end());
  return pend.size() >= kHeldPendingMax ? q_held_flush(q) : 0;
}

namespace {
// A held queue that kept its records for the writer behind the scan gets
// its file here instead, when they must be on disk now. Nothing is on disk
// yet, so a queue that cannot have one starts again with an empty chain.
bool make_unmade_tq(QueueNode* q) {
  std::string path = q_file_path(q->number, "tq");
  FileHandle* f = fio_open(path.c_str(), "e+bCs");
  if (!f) {
    log_msg(LOG_ERROR, 433, path.c_str());
    q->held_pending.clear();
    q->held_file = nullptr;
    q->flags &= uint16_t(~QN_HELD_OPEN);
    q->last_record = QueueRecord();
    q->last_record.self_offset = kNoRecord;
    return false;
  }
  q->held_file = f;
  return true;
}
}  // namespace

int q_held_flush(QueueNode* q) {
  if (q && q_behind_is_unmade(q->held_file) && !make_unmade_tq(q)) return -1;
  if (!q || q->held_pending.empty()) return 0;
  std::vector<uint8_t> data;
  data.swap(q->held_pending);
  uint32_t at = q->held_pending_at;
  FileHandle* f = q->held_file;
  // The records first, the link to them last: until the link is on disk
  // the chain ends at the record before them.
  int r = f ? fio_pwrite(f, at, data.data(), data.size()) : -1;
  const auto& d = q->held_on_disk;
  if (r == 0 && at > 0 && d.self_offset != kNoRecord && d.self_offset < at) {
    uint8_t b[4];
    le_put32(b, at);
    r = fio_pwrite(f, d.self_offset, b, 4);
  }
  if (r != 0) {
    // Nothing links to what may have reached the file: the next record is
    // linked from the last one that is whole on disk.
    q->last_record.next_offset = d.next_offset;
    q->last_record.self_offset = d.self_offset;
    q->last_record.size_type = d.size_type;
  }
  return r;
}

QueueRecord* q_read_record(FileHandle* f) {
  if (!f) return nullptr;
  long at = fio_tell(f);
  if (at < 0 || at > long(0xFFFFFFFFu)) return nullptr;
  uint8_t h[Q_HEADER_SIZE];
  if (fio_read(h, 1, Q_HEADER_SIZE, f) != Q_HEADER_SIZE) return nullptr;
  auto* r = q_record_new();
  r->next_offset = le_get32(h);
  // The record is where it was read: rewrites go there, whatever the
  // stored field says.
  r->self_offset = uint32_t(at);
  r->size_type = le_get16(h + 8);
  uint32_t len = q_record_length(*r);  // at most Q_PAYLOAD_MAX by its width
  r->payload.resize(len);
  if (len && fio_read(r->payload.data(), 1, len, f) != len) {
    q_record_free(r);
    return nullptr;
  }
  if (!q_record_decode(r)) {
    // Too short for its type: keep it as an inert record so that the chain
    // goes on, but nobody acts on it.
    r->size_type = q_size_type(QR_PLACEHOLDER, 0);
    r->payload.clear();
  }
  return r;
}

int q_write_record_header(const QueueRecord* rec, FileHandle* f) {
  if (!rec || !f || rec->self_offset == kNoRecord) return -1;
  uint8_t h[Q_HEADER_SIZE];
  encode_header(*rec, h);
  if (write_at(f, rec->self_offset, h, Q_HEADER_SIZE) != 0) return -1;
  return fio_flush(f) == 0 ? 0 : -1;
}

int q_write_record(QueueRecord* rec, FileHandle* f) {
  if (!rec || !f || rec->self_offset == kNoRecord) return -1;
  std::vector<uint8_t> payload;
  if (!q_record_encode(*rec, &payload)) return -1;
  uint32_t stored = q_record_length(*rec);
  // The record cannot grow in place: what follows it belongs to others.
  if (payload.size() > stored) return -1;
  rec->size_type = q_size_type(q_record_type(*rec), uint32_t(payload.size()));
  uint8_t h[Q_HEADER_SIZE];
  encode_header(*rec, h);
  if (write_at(f, rec->self_offset, h, Q_HEADER_SIZE) != 0) return -1;
  if (!payload.empty() && fio_write(payload.data(), 1, payload.size(), f) != payload.size()) return -1;
  rec->payload = payload;
  return fio_flush(f) == 0 ? 0 : -1;
}

QueueRecord* q_read_chain(FileHandle* f, QueueRecord** last) {
  QueueRecord* head = nullptr;
  QueueRecord* tail = nullptr;
  uint64_t offset = 0;
  if (f) {
    for (;;) {
      if (fio_seek(f, long(offset), SEEK_SET) != 0) break;
      QueueRecord* r = q_read_record(f);
      if (!r) break;
      if (tail)
        tail->next = r;
      else
        head = r;
      tail = r;
      if (r->next_offset == 0) break;
      // Each link must lead past the record that names it, so every chain
      // ends, however its offsets were damaged.
      uint64_t min_next = uint64_t(r->self_offset) + Q_HEADER_SIZE + q_record_length(*r);
      if (r->next_offset < min_next) break;
      offset = r->next_offset;
    }
  }
  if (last) *last = tail;
  return head;
}

void q_free_chain(QueueRecord* head) {
  while (head) {
    QueueRecord* n = head->next;
    q_record_free(head);
    head = n;
  }
}

// -------------------------------------------------------------------- index

void qidx_encode(const QueueIndexRecord& e, uint8_t out[QIDX_RECORD_SIZE]) {
  le_put32(out, e.self_offset);
  le_put32(out + 4, e.flags);
  le_put32(out + 8, e.number);
  le_put16(out + 12, uint16_t(e.files));
  le_put16(out + 14, uint16_t(e.acked));
  le_put32(out + 16, e.sent_time);
  le_put32(out + 20, e.deadline);
  le_put32(out + 24, e.node_id);
}

void qidx_decode(const uint8_t in[QIDX_RECORD_SIZE], QueueIndexRecord* e) {
  e->self_offset = le_get32(in);
  e->flags = le_get32(in + 4);
  e->number = le_get32(in + 8);
  e->files = int16_t(le_get16(in + 12));
  e->acked = int16_t(le_get16(in + 14));
  e->sent_time = le_get32(in + 16);
  e->deadline = le_get32(in + 20);
  e->node_id = le_get32(in + 24);
}

std::string q_file_path(uint32_t number, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "%lx.%s", static_cast<unsigned long>(number), ext);
  return std::string(g_cfg.queue_dir) + name;
}

FileHandle* qidx_open() {
  std::string path = std::string(g_cfg.queue_dir) + "queue.idx";
  return fio_open(path.c_str(), "e+bCss");
}

QueueIndexRecord* qidx_add(QueueNode* q) {
  if (!q) return nullptr;
  auto* e = new QueueIndexRecord();
  e->self_offset = kNoRecord;
  e->number = q->number;
  e->node = q->node;
  e->node_id = q->node ? q->node->node_id : 0;
  if (q->node && (q->node->link_kinds & NODE_LINK_RECEIPTS)) {
    os_mutex_lock(&g_queue_index_lock);
    if (FileHandle* f = qidx_open()) {
      long end = file_end(f);
      if (end >= 0) {
        // A torn entry at the end of the file must not shift this one.
        end -= end % long(QIDX_RECORD_SIZE);
        e->self_offset = uint32_t(end);
        uint8_t b[QIDX_RECORD_SIZE];
        qidx_encode(*e, b);
        if (write_at(f, uint32_t(end), b, QIDX_RECORD_SIZE) != 0) e->self_offset = kNoRecord;
      }
      if (fio_close(f) != 0) e->self_offset = kNoRecord;
      crash_point("index added");
    }
    os_mutex_unlock(&g_queue_index_lock);
  }
  q->index = e;
  q->flags |= QN_INDEXED;
  return e;
}

int qidx_write(QueueIndexRecord* e) {
  if (!e) return -1;
  if (e->self_offset == kNoRecord) return 0;  // not in queue.idx
  FileHandle* f = qidx_open();
  if (!f) return -1;
  uint8_t b[QIDX_RECORD_SIZE];
  qidx_encode(*e, b);
  int r = write_at(f, e->self_offset, b, QIDX_RECORD_SIZE);
  if (fio_close(f) != 0) r = -1;
  crash_point("index written");
  return r;
}

static void free_index(QueueIndexRecord* e) {
  if (!e) return;
  if (e->rq) fio_close(e->rq);
  q_free_chain(e->records);
  delete e;
}

int q_load_records(QueueNode* q) {
  if (!q || !(q->flags & QN_INDEXED) || !q->index) return -1;
  q_free_chain(q->index->records);
  q->index->records = nullptr;
  q->index->recipients_known = false;
  q_behind_wait(q);
  q_held_flush(q);
  std::string path = q_file_path(q->number, (q->flags & QN_IN_TQ) ? "tq" : "rq");
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (!f) return 0;
  q->index->records = q_read_chain(f);
  fio_close(f);
  return 0;
}

const std::vector<const QueueRecord*>& q_index_recipients(QueueIndexRecord* e) {
  if (!e->recipients_known || e->recipients_of != e->records) {
    e->recipients.clear();
    for (const QueueRecord* r = e->records; r; r = r->next)
      if (q_record_type(*r) == QR_RECIPIENT) e->recipients.push_back(r);
    e->recipients_of = e->records;
    e->recipients_known = true;
  }
  return e->recipients;
}

void q_free_records(QueueNode* q) {
  if (!q || !q->index) return;
  q_free_chain(q->index->records);
  q->index->records = nullptr;
  q->index->recipients_known = false;
  q->current = nullptr;
}

static bool list_has_number(uint32_t number) {
  for (QueueNode* q = g_queue_list; q; q = q->next)
    if (q->number == number) return true;
  return false;
}

void qidx_reload() {
  os_mutex_lock(&g_queue_index_lock);
  FileHandle* idx = qidx_open();
  if (!idx) {
    os_mutex_unlock(&g_queue_index_lock);
    return;
  }
  uint32_t now = uint32_t(time(nullptr));
  for (uint32_t off = 0;; off += QIDX_RECORD_SIZE) {
    uint8_t b[QIDX_RECORD_SIZE];
    if (fio_seek(idx, long(off), SEEK_SET) != 0 || fio_read(b, 1, QIDX_RECORD_SIZE, idx) != QIDX_RECORD_SIZE) break;
    QueueIndexRecord e{};
    qidx_decode(b, &e);
    e.self_offset = off;
    auto rewrite = [&]() {
      qidx_encode(e, b);
      write_at(idx, off, b, QIDX_RECORD_SIZE);
      fio_flush(idx);
    };
    if (e.number == 0) {
      e.flags |= QI_FINISHED;
      rewrite();
      continue;
    }
    enum { NONE, RESUME, RELOAD, OVERDUE } disp;
    if (e.flags & QI_RESENDING) {
      disp = RESUME;
    } else if (e.acked >= e.files || (e.flags & QI_FINISHED) || !(e.flags & QI_WAITING) || e.deadline >= now) {
      if (e.flags & (QI_WAITING | QI_KEPT_NEW)) continue;
      disp = RELOAD;
    } else {
      disp = OVERDUE;
    }
    q_list_lock();
    bool listed = list_has_number(e.number);
    q_list_unlock();
    if (listed) continue;
    std::string rq_path = q_file_path(e.number, "rq");
    FileHandle* rq = fio_open(rq_path.c_str(), "+bCs");
    if (!rq) {
      log_msg(LOG_ERROR, 430, e.number);
      e.flags |= QI_FINISHED;
      rewrite();
      continue;
    }
    QueueNode* q = q_node_new();
    q->number = e.number;
    q->flags = QN_INDEXED;
    QueueRecord* records = nullptr;
    bool loaded = false;
    NodeRecord* dest = nullptr;
    bool temp = false;
    if (e.node_id) {
      dest = q_node_by_id(e.node_id);
      q->flags |= QN_NODE_TABLE;
      if (!dest) {
        log_msg(LOG_ERROR, 639, e.number, e.node_id);
        e.flags |= QI_FINISHED;
        rewrite();
        disp = NONE;
      }
    } else {
      records = q_read_chain(rq);
      loaded = true;
      const QueueRecord* md = nullptr;
      for (const QueueRecord* r = records; r && !md; r = r->next)
        if (q_record_type(*r) == QR_MAIL_DEST) md = r;
      dest = md ? q_mail_node_new(&md->dest) : temp_node_from_maps(records);
      temp = true;
      if (!dest) disp = NONE;
    }
    if (disp == OVERDUE && dest) {
      if (dest->flags & NODE_RESEND_OVERDUE) {
        if (!(e.flags & QI_RESENDING)) log_msg(LOG_TRACE, 431, e.number);
        e.deadline = 0;
        e.flags |= QI_RESENDING;
        if (!loaded) {
          records = q_read_chain(rq);
          loaded = true;
        }
        size_t segments = 0;
        for (QueueRecord* r = records; r; r = r->next) {
          bool changed = false;
          switch (q_record_type(*r)) {
            case QR_FILE:
              r->file.flags |= QF_RESEND;
              changed = true;
              break;
            case QR_TRANSFER:
              r->transfer.flags |= QF_RESEND;
              segments = r->transfer.segment_count;
              changed = true;
              break;
            case QR_SEGMENT_MAP:
              for (size_t s = 0; s < segments && s < r->map.status.size(); ++s)
                if (!(r->map.status[s] & SEG_ACKED)) {
                  r->map.status[s] |= SEG_RESEND;
                  changed = true;
                }
              break;
            default:
              break;
          }
          if (changed) q_write_record(r, rq);
        }
      } else {
        fio_close(rq);
        rq = nullptr;
        log_msg(LOG_TRACE, 432, e.number);
        fio_delete_name(rq_path.c_str());
        e.flags |= QI_WAIT_DROPPED;
        disp = NONE;
      }
      rewrite();
    }
    if (rq) fio_close(rq);
    q_free_chain(records);
    if (disp != NONE) {
      q->flags |= QN_SENDABLE;
      q->node = dest;
      auto* ie = new QueueIndexRecord(e);
      ie->node = dest;
      ie->records = nullptr;
      ie->rq = nullptr;
      q->index = ie;
      q_list_insert(q);
    } else {
      if (temp) q_temp_node_free(dest);
      q_node_free(q);
    }
  }
  fio_close(idx);
  os_mutex_unlock(&g_queue_index_lock);
}

void qidx_compact() {
  std::string dir = g_cfg.queue_dir;
  std::string tmp_path = dir + "queueidx.tmp";
  std::string idx_path = dir + "queue.idx";
  FileHandle* tmp = fio_open(tmp_path.c_str(), "cwbCs");
  if (!tmp) return;
  os_mutex_lock(&g_queue_index_lock);
  FileHandle* idx = fio_open(idx_path.c_str(), "rbCs");
  if (!idx) {
    fio_close(tmp);
    fio_delete_name(tmp_path.c_str());
    os_mutex_unlock(&g_queue_index_lock);
    return;
  }
  std::vector<uint32_t> dropped;
  uint32_t out = 0;
  bool ok = true;
  uint8_t b[QIDX_RECORD_SIZE];
  while (fio_read(b, 1, QIDX_RECORD_SIZE, idx) == QIDX_RECORD_SIZE) {
    QueueIndexRecord e{};
    qidx_decode(b, &e);
    bool keep = !(e.flags & (QI_WAIT_DROPPED | QI_FINISHED)) &&
                (!(e.flags & QI_WAITING) || (e.acked < e.files && !(e.flags & QI_KEPT)));
    if (!keep) {
      if (e.number) dropped.push_back(e.number);
      continue;
    }
    e.flags &= ~QI_KEPT_NEW;
    e.self_offset = out;
    qidx_encode(e, b);
    if (fio_write(b, 1, QIDX_RECORD_SIZE, tmp) != QIDX_RECORD_SIZE) ok = false;
    out += QIDX_RECORD_SIZE;
  }
  fio_close(idx);
  // The new index must be on disk before it replaces the old one, and the
  // old one is never removed first: a crash leaves one of the two whole.
  if (fio_sync(tmp) != 0) ok = false;
  if (fio_close(tmp) != 0) ok = false;
  crash_point("compact copied");
  if (ok && std::rename(tmp_path.c_str(), idx_path.c_str()) == 0) {
    crash_point("compact renamed");
    // Only once the entries are gone from the index may their files go.
    for (uint32_t n : dropped) fio_delete_name(q_file_path(n, "rq").c_str());
  } else {
    fio_delete_name(tmp_path.c_str());
  }
  os_mutex_unlock(&g_queue_index_lock);
}

// --------------------------------------------------------------- queue list

void q_list_lock() { os_mutex_lock(&g_queue_list_lock); }
void q_list_unlock() { os_mutex_unlock(&g_queue_list_lock); }

uint32_t q_new_number() {
  os_mutex_lock(&g_queue_number_lock);
  uint32_t n = g_cfg.next_queue_number;
  while (n == 0 || queue_has_rq_copy(n)) ++n;
  g_cfg.next_queue_number = n + 1;
  os_mutex_unlock(&g_queue_number_lock);
  return n;
}

static uint64_t table_position(const NodeRecord* n) {
  if (!n) return UINT64_MAX;
  if (in_node_table(n)) return uint64_t(n - g_cfg.nodes);
  // Records outside the table come after it; one record, one position.
  return uint64_t(g_cfg.node_count) + uint64_t(reinterpret_cast<uintptr_t>(n));
}

int q_node_compare(const QueueNode* a, const QueueNode* b) {
  uint8_t ka = a->node ? cfg_node_send_kind(*a->node) : 0;
  uint8_t kb = b->node ? cfg_node_send_kind(*b->node) : 0;
  if (ka != kb) return ka < kb ? -1 : 1;
  if (ka == LINK_MAIL) {
    uint32_t ma = a->node->send_link ? static_cast<const MailLink*>(a->node->send_link)->account_mask : 0;
    uint32_t mb = b->node->send_link ? static_cast<const MailLink*>(b->node->send_link)->account_mask : 0;
    if (ma != mb) return ma < mb ? -1 : 1;
    return 0;
  }
  uint64_t pa = table_position(a->node);
  uint64_t pb = table_position(b->node);
  if (pa != pb) return pa < pb ? -1 : 1;
  return 0;
}

QueueNode* q_list_insert(QueueNode* node) {
  if (!node) return nullptr;
  q_list_lock();
  index_sync();
  node->flags &= uint16_t(~(QN_EQUAL_NEXT | QN_EQUAL_PREV));
  // Before the first queue that does not sort before it.
  std::vector<QueueNode*>& v = g_list_index.order;
  size_t at = index_lower(node);
  node->prev = at > 0 ? v[at - 1] : nullptr;
  node->next = at < v.size() ? v[at] : nullptr;
  if (node->prev) node->prev->next = node;
  else g_queue_list = node;
  if (node->next) node->next->prev = node;
  ++g_queue_list_gen;
  v.insert(v.begin() + long(at), node);
  g_list_index.members.insert(node);
  index_add_addr(node);
  g_list_index.head = g_queue_list;
  g_list_index.gen = g_queue_list_gen;
  if (node->next && q_node_compare(node, node->next) == 0) node->flags |= QN_EQUAL_NEXT;
  if (node->prev && q_node_compare(node, node->prev) == 0) node->flags |= QN_EQUAL_PREV;
  q_list_unlock();
  return node;
}

void q_list_remove(QueueNode* node) {
  if (!node) return;
  index_sync();
  std::vector<QueueNode*>& v = g_list_index.order;
  size_t at = index_lower(node);
  while (at < v.size() && v[at] != node && q_node_compare(v[at], node) == 0) ++at;
  if (at >= v.size() || v[at] != node) at = size_t(std::find(v.begin(), v.end(), node) - v.begin());
  if (at < v.size()) v.erase(v.begin() + long(at));
  g_list_index.members.erase(node);
  if (node->prev) node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
  if (g_queue_list == node) g_queue_list = node->next;
  ++g_queue_list_gen;
  g_list_index.head = g_queue_list;
  g_list_index.gen = g_queue_list_gen;
  q_node_free(node);
}

QueueNode* q_node_new() {
  auto* q = new QueueNode();
  q->last_record.self_offset = kNoRecord;
  return q;
}

void q_node_free(QueueNode* node) {
  if (!node) return;
  q_behind_wait(node);
  q_held_flush(node);
  if (node->held_file) fio_close(node->held_file);
  delete node;
}

QueueNode* q_pseudo_entry_new(NodeRecord* node, uint16_t flags) {
  auto* q = new (std::nothrow) QueueNode();
  if (q == nullptr) return nullptr;
  q->last_record.self_offset = kNoRecord;
  q->node = node;
  q->flags = uint16_t(flags | QN_PSEUDO);
  return q;
}

void q_pseudo_entry_free(QueueNode* entry, bool free_node) {
  if (entry == nullptr) return;
  if (free_node && entry->node != nullptr) {
    cfg_node_free_temp(entry->node);
    std::free(entry->node);
  }
  q_node_free(entry);
}

NodeRecord* q_node_by_id(uint32_t id) {
  if (id == 0 || !g_cfg.nodes) return nullptr;
  for (unsigned i = 0; i < g_cfg.node_count; ++i)
    if (g_cfg.nodes[i].node_id == id) return &g_cfg.nodes[i];
  return nullptr;
}

NodeRecord* q_temp_node_new(const FtnAddr* addr) {
  auto* n = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
  if (!n) return nullptr;
  if (addr) {
    n->akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n->lock = static_cast<OsMutex*>(std::calloc(1, sizeof(OsMutex)));
    if (!n->akas || !n->lock) {
      std::free(n->akas);
      std::free(n->lock);
      std::free(n);
      return nullptr;
    }
    n->akas[0] = *addr;
    n->aka_count = 1;
    os_mutex_init(n->lock);
  }
  n->flags = NODE_TEMPORARY;
  n->packet_format = uint8_t((g_cfg.bundle_seq & 0x3F) << NODE_BUNDLE_SEQ_SHIFT);
  n->state = uint8_t(g_cfg.bundle_wday & NODE_BUNDLE_WDAY_MASK);
  return n;
}

void q_temp_node_free(NodeRecord* n) {
  if (!n) return;
  if (n->state & NODE_CHANGED) {
    // A bundle name was made for it: fold its counter back.
    uint8_t wday = n->state & NODE_BUNDLE_WDAY_MASK;
    uint8_t seq = uint8_t(n->packet_format >> NODE_BUNDLE_SEQ_SHIFT);
    if (wday == g_cfg.bundle_wday) {
      g_cfg.bundle_seq = std::max(g_cfg.bundle_seq, seq);
    } else {
      g_cfg.bundle_wday = wday;
      g_cfg.bundle_seq = seq;
    }
  }
  if (n->lock) {
    os_mutex_destroy(n->lock);
    std::free(n->lock);
    n->lock = nullptr;
  }
  if (cfg_node_send_kind(*n) == LINK_NEWS) {
    // A news area's record belongs to the gateway configuration, which
    // frees it with the area; its queues come and go every cycle.
    return;
  }
  cfg_node_free_temp(n);
  free_secrets(n->secrets);
  std::free(n);
}

QueueNode* q_node_for_addr(const FtnAddr* addr, unsigned options, bool* made) {
  if (made) *made = false;
  NodeRecord* dest = nullptr;
  if (addr) {
    dest = route_node_by_addr(*addr);
    if (!dest && !(options & QN_OPT_NO_ROUTE)) {
      FtnAddr target{};
      if (route_lookup(*addr, &target)) dest = route_node_by_addr(target);
    }
    bool want_receipt = (options & QN_OPT_RECEIPT) != 0;
    auto usable = [&](const QueueNode* q) {
      if ((q->flags & QN_TAKEN) || ((q->flags & QN_RECEIPT) != 0) != want_receipt) return false;
      if (dest) return q->node == dest && (q->flags & QN_IN_TQ) != 0;
      return q->node && q->node->aka_count > 0 && q->node->akas && g_addr_cmp(q->node->akas[0], *addr) == 0;
    };
    q_list_lock();
    ForAddrHint& h = g_for_addr_hint;
    if (h.gen == g_queue_list_gen && h.q && h.dest == dest && h.receipt == want_receipt &&
        (dest || g_addr_cmp(h.key, *addr) == 0) && usable(h.q)) {
      QueueNode* q = h.q;
      q_list_unlock();
      return q;
    }
    // The first usable queue in list order. A node-table destination's
    // queues all sort alike, so they stand together where it would go;
    // any other is found by its address.
    index_sync();
    QueueNode* found = nullptr;
    const std::vector<QueueNode*>& v = g_list_index.order;
    if (dest) {
      QueueNode probe;
      probe.node = dest;
      for (size_t i = index_lower(&probe); i < v.size() && q_node_compare(v[i], &probe) == 0 && !found; ++i)
        if (usable(v[i])) found = v[i];
    } else {
      int hits = 0;
      auto [b, e] = g_list_index.by_addr.equal_range(addr_key(*addr));
      for (; b != e; ++b)
        if (g_list_index.members.count(b->second) && usable(b->second) && hits++ == 0) found = b->second;
      if (hits > 1) {
        found = nullptr;
        for (QueueNode* q = g_queue_list; q && !found; q = q->next)
          if (usable(q)) found = q;
      }
    }
    if (found) {
      h = ForAddrHint{dest, *addr, want_receipt, found, g_queue_list_gen};
      q_list_unlock();
      return found;
    }
    q_list_unlock();
  }
  QueueNode* q = q_node_new();
  q->flags = (options & QN_OPT_RECEIPT) ? uint16_t(QN_IN_TQ | QN_RECEIPT | QN_IN_USE) : QN_IN_TQ;
  q->number = q_new_number();
  q->packet2_number = util_unique_next();
  if (made) *made = true;
  if (!addr) return q;
  if (dest) {
    q->node = dest;
    q->flags |= QN_NODE_TABLE;
  } else {
    NodeRecord* n = nullptr;
    if (g_cfg.misc_flags2 & 0x80) n = ndl_lookup_temp(*addr);
    if (!n) {
      n = q_temp_node_new(addr);
    } else {
      // Whatever the nodelist gave, the record gets what every temporary
      // destination has.
      if (!n->akas) {
        n->akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
        if (n->akas) {
          n->akas[0] = *addr;
          n->aka_count = 1;
        }
      }
      if (!n->lock) {
        n->lock = static_cast<OsMutex*>(std::calloc(1, sizeof(OsMutex)));
        if (n->lock) os_mutex_init(n->lock);
      }
      n->flags |= NODE_TEMPORARY;
      n->packet_format = uint8_t((n->packet_format & NODE_PKT_FORMAT_MASK) | ((g_cfg.bundle_seq & 0x3F) << NODE_BUNDLE_SEQ_SHIFT));
      n->state = uint8_t((n->state & ~NODE_BUNDLE_WDAY_MASK) | (g_cfg.bundle_wday & NODE_BUNDLE_WDAY_MASK));
    }
    if (!n) {
      q_node_free(q);
      return nullptr;
    }
    uint8_t kind = cfg_node_send_kind(*n);
    if ((kind == LINK_MAIL && (g_cfg.queue_flags & 0x08)) || (kind == LINK_BINKP && (g_cfg.queue_flags & 0x10)))
      n->flags |= NODE_SELECTED_SEND;
    q->node = n;
  }
  if (route_is_held(*addr)) q->node->flags &= uint8_t(~NODE_SELECTED_SEND);
  return q_list_insert(q);
}

NodeRecord* ndl_lookup_temp(const FtnAddr& addr) { return ndl_lookup(addr); }

// ------------------------------------------------------------ cycle bounds

void q_list_clear_node_marks() {
  q_list_lock();
  for (QueueNode* q = g_queue_list; q; q = q->next)
    if (q->node) q->node->flags &= uint8_t(~(NODE_SELECTED_SEND | NODE_SELECTED_POLL));
  q_list_unlock();
}

void q_shutdown() {
  g_scan_waiting.fetch_add(1);
  os_mutex_lock(&g_session_lock);
  bool told = false;
  while (g_sessions_active.load() != 0) {
    os_mutex_unlock(&g_session_lock);
    if (!told) {
      log_msg(LOG_SESSION, 567);
      told = true;
    }
    os_sleep_ms(10, 0);
    os_mutex_lock(&g_session_lock);
  }
  g_scan_waiting.fetch_sub(1);
  QueueNode* list = nullptr;
  q_list_lock();
  list = g_queue_list;
  g_queue_list = nullptr;
  ++g_queue_list_gen;
  q_list_unlock();
  if (list) {
    delete_rescan_list();
    while (list) {
      QueueNode* q = list;
      list = q->next;
      q_behind_wait(q);
      if (q->held_file) {
        q_held_flush(q);
        fio_close(q->held_file);
        q->held_file = nullptr;
      }
      if (q->flags & QN_IN_TQ) fio_delete_name(q_file_path(q->number, "tq").c_str());
      if ((q->flags & QN_INDEXED) && q->index) {
        free_index(q->index);
        q->index = nullptr;
      }
      if (q->node) {
        if (q->node->outbound_items) q_release_outbound_state(q->node);
        if (!(q->flags & QN_NODE_TABLE) && !in_node_table(q->node)) q_temp_node_free(q->node);
      }
      q->node = nullptr;
      q_node_free(q);
    }
  }
  // The shared items point at queue nodes that are gone now.
  g_shared_items.clear();
  os_mutex_lock(&g_queue_number_lock);
  g_numbers_on_disk.known = false;
  g_numbers_on_disk.used.clear();
  os_mutex_unlock(&g_queue_number_lock);
  q_reflist_free_all();
  os_mutex_unlock(&g_session_lock);
}

void q_shutdown_compact() {
  q_shutdown();
  qidx_compact();
}

namespace {

// An index compaction that was interrupted: queue.idx is the truth while
// it exists; without it, a whole queueidx.tmp (the compaction syncs it
// before the rename) takes its place, and a torn one is of no use.
void recover_index_tmp(const std::string& dir) {
  std::string tmp = dir + "queueidx.tmp";
  std::string idx = dir + "queue.idx";
  struct stat st;
  if (::stat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!fio_exists_name(idx.c_str()) && st.st_size % QIDX_RECORD_SIZE == 0 &&
      std::rename(tmp.c_str(), idx.c_str()) == 0)
    return;
  fio_delete_name(tmp.c_str());
}

std::vector<std::string> names_matching(const std::string& pattern) {
  std::vector<std::string> names;
  FindData fd{};
  if (os_find_first(pattern.c_str(), kFilesOnly, &fd) == 0) {
    do names.push_back(fd.name);
    while (os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  return names;
}

}  // namespace

void q_recover() {
  log_msg(LOG_DETAIL, 547);
  std::string dir = g_cfg.queue_dir;
  recover_index_tmp(dir);
  FindData fd{};
  // Transfer queues live for one run, and so do the copies of a packing
  // step that a crash interrupted (the .tq stays the truth there): both
  // go, with the temporary files they list.
  std::vector<std::string> tq = names_matching(dir + "*.tq");
  for (const std::string& n : names_matching(dir + "*.ttq")) tq.push_back(n);
  for (const std::string& name : tq) {
    std::string path = dir + name;
    if (FileHandle* f = fio_open(path.c_str(), "rbCs")) {
      QueueRecord* head = q_read_chain(f);
      fio_close(f);
      for (QueueRecord* r = head; r; r = r->next)
        if (q_record_type(*r) == QR_FILE && (r->file.flags & QF_TEMPORARY) && !r->file.path.empty())
          fio_delete_name(r->file.path.c_str());
      q_free_chain(head);
    }
    fio_delete_name(path.c_str());
  }
  delete_rescan_list();
  uint32_t highest = 0;
  bool any = false;
  if (os_find_first((dir + "*.rq").c_str(), kFilesOnly, &fd) == 0) {
    do {
      char* end = nullptr;
      unsigned long n = std::strtoul(fd.name, &end, 16);
      if (end != fd.name && end && std::strcmp(end, ".rq") == 0 && n <= 0xFFFFFFFFul) {
        highest = std::max(highest, uint32_t(n));
        any = true;
      }
    } while (os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  if (any && highest != 0xFFFFFFFFu && g_cfg.next_queue_number <= highest) g_cfg.next_queue_number = highest + 1;
}
