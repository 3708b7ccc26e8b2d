#include "fido/q_add.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <mutex>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "core/util.h"
#include "fido/pkt.h"
#include "fido/q_behind.h"
#include "fido/q_scan.h"

const char* g_attach_dir = nullptr;
void (*g_q_gate_scan_packets)() = nullptr;
std::vector<QueueSharedItem> g_shared_items;

namespace {

constexpr uint32_t kNoRecord = 0xFFFFFFFFu;
constexpr uint32_t kFilesOnly = 0x27;
constexpr size_t kPathSize = 512;
constexpr int kRetries = 5;
constexpr uint32_t kRetryMs = 50;

// ------------------------------------------------------- reference lists

struct RefEntry {
  uint16_t count;
  std::string name;
};

// A record of a spill file: where it is and the count it holds.
struct SpillSlot {
  long offset;
  uint16_t count;
  bool dirty;        // the file holds an older count
  uint32_t name_at;  // the name in RefList.names, or kNameOnDisk
};

constexpr uint32_t kNameOnDisk = 0xFFFFFFFFu;

// The spill file's records by a hash of the name as compared
// (case-insensitive), with their counts: a lookup reads only the name of a
// record whose hash matches, and never the count it already knows. Open
// addressing, so that a lookup touches a slot or two, not a chain of nodes.
struct SpillIndex {
  std::vector<uint64_t> keys;
  std::vector<SpillSlot> slots;  // offset < 0: free
  size_t used = 0;

  void clear() {
    keys.clear();
    slots.clear();
    used = 0;
  }
  size_t mask() const { return slots.size() - 1; }
  void put(uint64_t key, const SpillSlot& s) {
    if ((used + 1) * 2 > slots.size()) grow();
    size_t i = size_t(key) & mask();
    while (slots[i].offset >= 0) i = (i + 1) & mask();
    keys[i] = key;
    slots[i] = s;
    ++used;
  }
  void grow() {
    std::vector<uint64_t> old_keys;
    std::vector<SpillSlot> old_slots;
    old_keys.swap(keys);
    old_slots.swap(slots);
    size_t n = old_slots.empty() ? 1024 : old_slots.size() * 2;
    keys.assign(n, 0);
    slots.assign(n, SpillSlot{-1, 0, false, kNameOnDisk});
    used = 0;
    for (size_t i = 0; i < old_slots.size(); ++i)
      if (old_slots[i].offset >= 0) put(old_keys[i], old_slots[i]);
  }
};

struct RefList {
  std::vector<RefEntry> entries;  // in memory, at most Q_REFLIST_MEMORY_MAX
  bool spilled = false;
  FileHandle* spill = nullptr;
  SpillIndex at;
  long end = 0;      // where the next record goes
  long written = 0;  // the spill file is whole on disk up to here
  // Counts changed since they were written (SpillSlot.dirty): they go into
  // the file together, a block at a time, when the list is closed. Nobody
  // reads them before (the counts in memory are the ones that count).
  bool dirty = false;
  // The names of the first records, so that telling them apart needs no
  // read; up to a fixed size, beyond which the names are read back.
  std::string names;
};

constexpr size_t kSpillNamesInMemory = 4u << 20;

// FNV-1a over the name as compared (ASCII case folded, as strcasecmp
// does), with no copy of it.
size_t name_key(const char* path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
    unsigned c = *p;
    h ^= uint64_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
    h *= 0x100000001b3ull;
  }
  return size_t(h);
}

RefList g_reflists[Q_LIST_COUNT];
const char* const kSpillNames[Q_LIST_COUNT] = {"todel.q", "totrunc.q", "attach.q"};

// Whether the spill record at `offset` names `path`. A record whose name
// cannot be read back (a write of it failed) is taken for it: counting a
// file's uses once too often keeps the file, counting them too seldom
// could delete it while a queue still needs it.
bool spill_names(RefList& l, const SpillSlot& slot, const char* path) {
  if (slot.name_at != kNameOnDisk) return strcasecmp(l.names.c_str() + slot.name_at, path) == 0;
  long offset = slot.offset;
  size_t len = std::strlen(path);
  if (offset + 2 + long(len) + 1 > l.written) {
    if (fio_flush(l.spill) != 0) return true;
    l.written = l.end;
  }
  std::string name(len + 1, '\0');
  ssize_t got = ::pread(l.spill->fd, name.data(), len + 1, off_t(offset + 2));
  // Short, or a hole that a failed write left: no name to tell it apart.
  if (got != ssize_t(len + 1) || name[0] == '\0') return true;
  return name[len] == '\0' && strncasecmp(name.c_str(), path, len) == 0;
}

SpillSlot* spill_find(RefList& l, const char* path) {
  if (!l.spill || l.at.slots.empty()) return nullptr;
  uint64_t key = name_key(path);
  SpillIndex& x = l.at;
  for (size_t i = size_t(key) & x.mask(); x.slots[i].offset >= 0; i = (i + 1) & x.mask())
    if (x.keys[i] == key && spill_names(l, x.slots[i], path)) return &x.slots[i];
  return nullptr;
}

void spill_write_count(RefList& l, SpillSlot* slot, uint16_t count) {
  slot->count = count;
  slot->dirty = true;
  l.dirty = true;
}

// Writes the changed counts into their records, block by block.
void spill_commit_counts(RefList& l) {
  if (!l.dirty || !l.spill) return;
  l.dirty = false;
  // The records are all in the file first.
  fio_flush(l.spill);
  l.written = l.end;
  std::vector<SpillSlot*> changed;
  for (SpillSlot& s : l.at.slots)
    if (s.offset >= 0 && s.dirty) changed.push_back(&s);
  std::sort(changed.begin(), changed.end(),
            [](const SpillSlot* a, const SpillSlot* b) { return a->offset < b->offset; });
  constexpr long kBlock = 64 * 1024;
  std::vector<uint8_t> block;
  for (size_t i = 0; i < changed.size();) {
    long from = changed[i]->offset;
    long to = std::min(from + kBlock, l.end);
    size_t j = i;
    while (j < changed.size() && changed[j]->offset + 2 <= to) ++j;
    if (j == i) {
      ++i;  // a record beyond the file's end: nothing of it to write
      continue;
    }
    to = changed[j - 1]->offset + 2;
    block.resize(size_t(to - from));
    bool whole = ::pread(l.spill->fd, block.data(), block.size(), off_t(from)) == ssize_t(block.size());
    for (size_t k = i; k < j; ++k) {
      SpillSlot* s = changed[k];
      uint8_t b[2] = {uint8_t(s->count & 0xFF), uint8_t(s->count >> 8)};
      if (whole)
        std::memcpy(block.data() + (s->offset - from), b, 2);
      else
        fio_pwrite(l.spill, s->offset, b, 2);
      s->dirty = false;
    }
    if (whole) fio_pwrite(l.spill, from, block.data(), block.size());
    i = j;
  }
}

// Appends {count, name}; it reaches the file with the next write.
void spill_put(RefList& l, uint16_t count, const std::string& name) {
  uint8_t b[2] = {uint8_t(count & 0xFF), uint8_t(count >> 8)};
  uint32_t name_at = kNameOnDisk;
  if (l.names.size() + name.size() + 1 <= kSpillNamesInMemory) {
    name_at = uint32_t(l.names.size());
    l.names.append(name.c_str(), name.size() + 1);
  }
  l.at.put(name_key(name.c_str()), SpillSlot{l.end, count, false, name_at});
  fio_write(b, 1, 2, l.spill);
  fio_write(name.c_str(), 1, name.size() + 1, l.spill);
  l.end += long(name.size()) + 3;
}

void spill_append(RefList& l, uint16_t count, const std::string& name) {
  // Records are only ever appended through the handle, which stays at the
  // end; a handle moved elsewhere is put back there.
  if (fio_tell(l.spill) != l.end && fio_seek(l.spill, l.end, SEEK_SET) != 0) return;
  spill_put(l, count, name);
}

// Moves the in-memory entries of a full list into its spill file.
bool spill_list(int list) {
  RefList& l = g_reflists[list];
  std::string path = std::string(g_cfg.queue_dir) + kSpillNames[list];
  l.spill = fio_open(path.c_str(), "cr+bCss");
  if (!l.spill) return false;
  l.at.clear();
  l.names.clear();
  l.end = 0;
  for (const RefEntry& e : l.entries) spill_put(l, e.count, e.name);
  fio_flush(l.spill);
  l.written = l.end;
  l.entries.clear();
  l.entries.shrink_to_fit();
  l.spilled = true;
  return true;
}

RefEntry* mem_find(RefList& l, const char* path) {
  for (RefEntry& e : l.entries)
    if (strcasecmp(e.name.c_str(), path) == 0) return &e;
  return nullptr;
}

// The count of the list's entry for the name, or -1 (g_after_send_lock held).
int find_count(int list, const char* path) {
  RefList& l = g_reflists[list];
  if (l.spilled) {
    SpillSlot* h = spill_find(l, path);
    return h ? h->count : -1;
  }
  RefEntry* e = mem_find(l, path);
  return e ? e->count : -1;
}

// Counts down the entry: the new count, or -1 when there is none.
int count_down(int list, const char* path) {
  RefList& l = g_reflists[list];
  if (l.spilled) {
    SpillSlot* h = spill_find(l, path);
    if (!h) return -1;
    if (h->count > 0) spill_write_count(l, h, uint16_t(h->count - 1));
    return h->count;
  }
  RefEntry* e = mem_find(l, path);
  if (!e) return -1;
  if (e->count > 0) --e->count;
  return e->count;
}

bool delete_file(const char* path) {
  for (int i = 0; i < kRetries; ++i) {
    if (i) os_sleep_ms(kRetryMs, 0);
    if (fio_delete_name(path)) return true;
    if (errno == ENOENT) return true;  // gone already: nothing left to do
  }
  log_msg(LOG_ERROR, 640, path);
  return false;
}

bool truncate_file(const char* path) {
  for (int i = 0; i < kRetries; ++i) {
    if (i) os_sleep_ms(kRetryMs, 0);
    if (fio_create_empty(path)) return true;
  }
  log_msg(LOG_ERROR, 641, path);
  return false;
}

// ------------------------------------------------------------- queue files

// Opens a queue's .tq (the held handle when it holds one). `opened` tells
// whether the caller must close it. A caller that only appends through
// tq_append may leave the held handle's unwritten records kept; any other
// finds them in the file. When the queue does not know its last record yet
// but the file holds records, the chain is followed to find it, so that
// new records are linked behind the old ones.
FileHandle* open_tq(QueueNode* q, const char* mode, bool* opened, bool appending = false) {
  *opened = false;
  if ((q->flags & QN_HELD_OPEN) && q->held_file) {
    if (!appending) q_held_flush(q);
    return q->held_file;
  }
  q_behind_wait(q);
  std::string path = q_file_path(q->number, "tq");
  FileHandle* f = fio_open(path.c_str(), mode);
  if (!f) return nullptr;
  *opened = true;
  if (q->last_record.self_offset == kNoRecord || q->last_record.size_type == 0) {
    if (fio_seek(f, 0, SEEK_END) == 0 && fio_tell(f) > 0) {
      QueueRecord* last = nullptr;
      QueueRecord* head = q_read_chain(f, &last);
      if (last) {
        q->last_record.next_offset = last->next_offset;
        q->last_record.self_offset = last->self_offset;
        q->last_record.size_type = last->size_type;
      }
      q_free_chain(head);
    }
  }
  return f;
}

// Appends a record to the queue's .tq open as `f`: kept for one write
// with the others when `f` is the held handle.
int tq_append(QueueNode* q, FileHandle* f, const QueueRecord& rec) {
  // A hold that began with no file may have one by now (q_held_flush).
  bool unmade = q_behind_is_unmade(f);
  if ((q->flags & QN_HELD_OPEN) && (f == q->held_file || unmade)) return q_held_append(q, rec);
  if (unmade) return -1;  // the hold ended: the queue could not have its file
  return q_append_encoded(&q->last_record, f, rec);
}

void close_tq(FileHandle* f, bool opened) {
  if (opened)
    fio_close(f);
  else if (f && !q_behind_is_unmade(f))
    fio_flush(f);
}

// Follows an open file's chain to its last record.
void find_last(FileHandle* f, QueueRecord* header) {
  *header = QueueRecord();
  header->self_offset = kNoRecord;
  QueueRecord* last = nullptr;
  QueueRecord* head = q_read_chain(f, &last);
  if (last) {
    header->next_offset = last->next_offset;
    header->self_offset = last->self_offset;
    header->size_type = last->size_type;
  }
  q_free_chain(head);
}

uint32_t map_flags(uint32_t flags) {
  static const uint32_t kMap[][2] = {
      {Q_ADD_DELETE, QF_DELETE},         {Q_ADD_TRUNCATE, QF_TRUNCATE},       {Q_ADD_RECEIPT, QF_RECEIPT},
      {Q_ADD_HOLD, QF_HOLD},             {Q_ADD_ARCMAIL, QF_ARCMAIL},         {Q_ADD_PACKET, QF_PACKET},
      {Q_ADD_PLAIN_TEXT, QF_PLAIN_TEXT}, {Q_ADD_TEMPORARY, QF_TEMPORARY},     {Q_ADD_OWN_NETMAIL, QF_OWN_NETMAIL},
      {Q_ADD_FORWARDED, QF_FORWARDED},   {Q_ADD_MAIL_SPECIAL, QF_MAIL_SPECIAL}, {Q_ADD_CRASH, QF_CRASH},
  };
  uint32_t out = 0;
  for (const auto& m : kMap)
    if (flags & m[0]) out |= m[1];
  return out;
}

bool has_dir_part(const char* name) { return std::strchr(name, '/') || std::strchr(name, '\\') || std::strchr(name, ':'); }

NodeRecord* alloc_mail_node(const MailLink* link, const char* name) {
  NodeRecord* n = q_temp_node_new(nullptr);
  if (!n) return nullptr;
  n->lock = static_cast<OsMutex*>(std::calloc(1, sizeof(OsMutex)));
  auto* l = static_cast<MailLink*>(std::calloc(1, sizeof(MailLink)));
  n->name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE + 1));
  if (!n->lock || !l || !n->name) {
    std::free(l);
    q_temp_node_free(n);
    return nullptr;
  }
  os_mutex_init(n->lock);
  if (link) *l = *link;
  if (name) std::strncpy(n->name, name, NODE_NAME_SIZE);
  n->send_link = l;
  n->link_kinds = LINK_MAIL;
  return n;
}

// The state of one q_add_files call.
struct AddCall {
  const void* dest;
  const char* alias;
  uint32_t flags;
  QueueNode* q = nullptr;
  bool chosen = false;  // the queue was chosen (first match)
  bool failed = false;  // no queue could be had
  FileHandle* tq = nullptr;
  bool tq_opened = false;
  FileHandle* rq = nullptr;
  QueueRecord rq_last;
  bool matched = false;
};

void prepare_keep_copy(AddCall& c) {
  QueueNode* q = c.q;
  std::string rq_path = q_file_path(q->number, "rq");
  c.rq = fio_open(rq_path.c_str(), "e+bCs");
  if (!c.rq) return;
  c.rq_last = QueueRecord();
  c.rq_last.self_offset = kNoRecord;
  if (!q->index) {
    // Forced into queue.idx: the copy must survive a session that fails.
    uint8_t saved = q->node ? q->node->link_kinds : 0;
    if (q->node) q->node->link_kinds |= NODE_LINK_RECEIPTS;
    qidx_add(q);
    if (q->node) q->node->link_kinds = saved;
    q->index->flags = QI_KEPT_NEW | QI_KEPT;
    qidx_write(q->index);
    if ((c.flags & (Q_ADD_ADDR | Q_ADD_QUEUE)) && (c.flags & Q_ADD_COPY_TQ)) {
      bool opened = false;
      FileHandle* tq = open_tq(q, "rbCs", &opened);
      if (tq) {
        fio_flush(tq);
        QueueRecord* last = nullptr;
        QueueRecord* head = q_read_chain(tq, &last);
        for (QueueRecord* r = head; r; r = r->next) {
          QueueRecord copy;
          copy.next_offset = r->next_offset;
          copy.self_offset = r->self_offset;
          copy.size_type = r->size_type;
          // Same offsets, so the copied chain links as it did.
          if (q_write_record_header(&copy, c.rq) != 0) break;
          if (!r->payload.empty()) fio_write(r->payload.data(), 1, r->payload.size(), c.rq);
        }
        if (last) {
          c.rq_last.next_offset = last->next_offset;
          c.rq_last.self_offset = last->self_offset;
          c.rq_last.size_type = last->size_type;
        }
        q_free_chain(head);
        fio_flush(c.rq);
        close_tq(tq, opened);
      }
    } else if (c.flags & Q_ADD_MAIL_DEST) {
      QueueRecord md;
      md.size_type = q_size_type(QR_MAIL_DEST, MAIL_DEST_SIZE);
      std::memcpy(&md.dest, c.dest, sizeof(MailDestination));
      q_append_encoded(&c.rq_last, c.rq, md);
    }
  } else {
    find_last(c.rq, &c.rq_last);
  }
}

bool choose_queue(AddCall& c) {
  uint32_t flags = c.flags;
  QueueNode* q = nullptr;
  bool made = false;
  if (flags & Q_ADD_ADDR) {
    unsigned opts = ((flags & Q_ADD_RECEIPT) ? QN_OPT_RECEIPT : 0) | ((flags & Q_ADD_NO_ROUTE) ? QN_OPT_NO_ROUTE : 0);
    q = q_node_for_addr(static_cast<const FtnAddr*>(c.dest), opts, &made);
  } else if (flags & Q_ADD_QUEUE) {
    q = static_cast<QueueNode*>(const_cast<void*>(c.dest));
  } else if (flags & Q_ADD_MAIL_DEST) {
    q = q_node_for_addr(nullptr, (flags & Q_ADD_RECEIPT) ? QN_OPT_RECEIPT : 0, &made);
    if (q) {
      q->node = q_mail_node_new(static_cast<const MailDestination*>(c.dest));
      if (!q->node) {
        q_node_free(q);
        q = nullptr;
      } else {
        q_list_insert(q);
      }
    }
  }
  if (!q) return false;
  c.q = q;
  if (flags & Q_ADD_KEEP_COPY) prepare_keep_copy(c);
  if (made && (flags & Q_ADD_KEEP_OPEN) && !(flags & Q_ADD_KEEP_COPY) && q_behind_on() && !g_q_crash_hook) {
    // A new queue held open during the scan: its file is made behind it.
    q->held_file = q_behind_unmade();
    q->flags |= QN_HELD_OPEN;
    c.tq = q->held_file;
    c.tq_opened = false;
  } else {
    c.tq = open_tq(q, "e+bCs", &c.tq_opened, true);
  }
  if (c.tq && c.tq_opened && (flags & Q_ADD_KEEP_OPEN)) {
    // Held from the start: this call's records go out with the later ones.
    q->held_file = c.tq;
    q->flags |= QN_HELD_OPEN;
    c.tq_opened = false;
  }
  if (c.tq && (flags & Q_ADD_MAIL_DEST)) {
    QueueRecord md;
    md.size_type = q_size_type(QR_MAIL_DEST, MAIL_DEST_SIZE);
    std::memcpy(&md.dest, c.dest, sizeof(MailDestination));
    tq_append(q, c.tq, md);
  }
  NodeRecord* n = q->node;
  if (n && (n->report_flags & NODE_ALL_CRASH)) c.flags |= Q_ADD_CRASH;
  if (c.flags & Q_ADD_CRASH) {
    if (n && cfg_node_send_kind(*n) != LINK_NONE) g_new_outbound = 1;
    q->flags |= QN_CRASH;
  }
  if (!(c.flags & (Q_ADD_HOLD | Q_ADD_COUNT_ONLY))) q->flags |= QN_SENDABLE;
  return true;
}

void append_rescan(const std::string& path) {
  std::string list = std::string(g_cfg.queue_dir) + "rescan.q";
  if (FileHandle* f = fio_open(list.c_str(), "awe")) {
    fio_printf(f, "%s\n", path.c_str());
    fio_close(f);
  }
}

// Queues one found file.
void queue_found(AddCall& c, const std::string& path, const FindData& fd) {
  uint32_t flags = c.flags;
  bool taken = false;
  if (!(flags & Q_ADD_COUNT_ONLY)) {
    if (!c.chosen) {
      c.chosen = true;
      if (!choose_queue(c)) c.failed = true;
    }
    if (c.failed) return;
    flags = c.flags;  // choose_queue may have made the call a crash call
    QueueRecord rec;
    QueueFile& qf = rec.file;
    qf.flags = map_flags(flags);
    qf.dos_date = fd.dos_date;
    qf.dos_time = fd.dos_time;
    // The finder's time saves a calendar round trip per file (mktime
    // looks at the time zone file every time).
    qf.mtime = uint32_t(fd.mtime != 0 ? fd.mtime : int64_t(os_dostime_to_time(fd.dos_date, fd.dos_time)));
    qf.size = fd.size;
    qf.path = path;
    qf.has_name = c.alias && *c.alias;
    if (qf.has_name) qf.name = c.alias;
    rec.size_type = q_size_type(QR_FILE, 0);
    QueueNode* q = c.q;
    bool may_share = q_shared_allowed(q->node, flags);
    QueueSharedItem* item = may_share ? q_shared_find(qf.path.c_str(), c.alias, q->node) : nullptr;
    if (item && q_shared_link(q, item) == 0) taken = true;
    if (!taken && c.tq) {
      if (tq_append(q, c.tq, rec) == 0) {
        uint32_t at = q->last_record.self_offset;
        if (c.rq) {
          if (q_append_encoded(&c.rq_last, c.rq, rec) == 0) {
            uint16_t mark = uint16_t((qf.flags | QF_SENT) & 0xFFFF);
            uint8_t data[2] = {uint8_t(mark & 0xFF), uint8_t(mark >> 8)};
            QueueRecord act;
            act.size_type = q_size_type(QR_ACTION, 0);
            act.action.kind = QA_WRITE;
            act.action.offset = c.rq_last.self_offset + Q_HEADER_SIZE;
            act.action.name = q_file_path(q->number, "rq");
            act.action.data.assign(data, data + 2);
            tq_append(q, c.tq, act);
          }
        }
        if (may_share && !item) q_shared_add(qf, q->node, q, at);
      }
    }
  }
  // A file that a shared queue took is sent (and released) once for all
  // its destinations, so it is counted once: by the call that queued it.
  if (!taken) {
    int list = (flags & Q_ADD_DELETE) ? Q_LIST_DELETE : (flags & Q_ADD_TRUNCATE) ? Q_LIST_TRUNCATE : Q_LIST_KEEP;
    q_reflist_add(path.c_str(), list);
  }
  if (flags & Q_ADD_TEMPORARY) append_rescan(path);
  if ((flags & Q_ADD_KEEP_COPY) && c.q && c.q->index) {
    c.q->index->files++;
    if (flags & Q_ADD_RECEIPT) c.q->index->flags |= QI_RECEIPT;
    qidx_write(c.q->index);
  }
}

// What one scan found of the plain names it looked at (q_add_scan_begin):
// size and time by full path, for at most kScanSeenMax names, in one flat
// table over one block of names, so that a look costs a hash and a compare.
// The scanning thread fills it, and the outbound's read-ahead
// (q_add_scan_look) beside it; queueing done on any other thread during the
// scan looks for itself.
struct ScanSeen {
  struct Entry {
    bool is_dir;
    off_t size;
    time_t ctime;
  };
  struct Slot {
    uint64_t hash;
    uint32_t at, len;  // the name in `names`; len 0: a free slot
    Entry e;
  };
  std::mutex lock;
  std::thread::id owner;
  std::atomic<bool> on{false};
  size_t used = 0;
  std::vector<Slot> slots;  // a power of two, never more than half full
  std::string names;
};
ScanSeen g_scan_seen;
constexpr size_t kScanSeenMax = 1u << 16;

uint64_t seen_hash(const char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= uint64_t(static_cast<unsigned char>(p[i]));
    h *= 0x100000001b3ull;
  }
  return h ^ (h >> 29);
}

ScanSeen::Slot* seen_slot(ScanSeen& s, const char* path, size_t len, uint64_t h) {
  size_t mask = s.slots.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    ScanSeen::Slot& sl = s.slots[i];
    if (sl.len == 0) return &sl;
    if (sl.hash == h && sl.len == len && std::memcmp(s.names.data() + sl.at, path, len) == 0) return &sl;
  }
}

// Twice the slots, every name in its new place.
void seen_grow(ScanSeen& s) {
  std::vector<ScanSeen::Slot> old(s.slots.size() * 2);
  old.swap(s.slots);
  size_t mask = s.slots.size() - 1;
  for (const ScanSeen::Slot& sl : old) {
    if (sl.len == 0) continue;
    size_t i = size_t(sl.hash) & mask;
    while (s.slots[i].len) i = (i + 1) & mask;
    s.slots[i] = sl;
  }
}

// stat() of a plain name, through what this scan saw of it already. `use`:
// the caller may use the scan's table (its thread or the read-ahead).
bool look_at(const char* path, ScanSeen::Entry* out, bool use) {
  ScanSeen& s = g_scan_seen;
  size_t len = std::strlen(path);
  uint64_t h = 0;
  bool cached = use && s.on.load() && len > 0 && len < UINT32_MAX;
  if (cached) {
    h = seen_hash(path, len);
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.slots.empty()) {
      ScanSeen::Slot* sl = seen_slot(s, path, len, h);
      if (sl->len) {
        *out = sl->e;
        return true;
      }
    }
  }
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *out = ScanSeen::Entry{S_ISDIR(st.st_mode), st.st_size, st.st_ctime};
  if (cached) {
    // Looked for again: the other side may have put it in meanwhile.
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.slots.empty() || s.used >= kScanSeenMax || s.names.size() + len >= UINT32_MAX) return true;
    ScanSeen::Slot* sl = seen_slot(s, path, len, h);
    if (sl->len) return true;
    *sl = ScanSeen::Slot{h, uint32_t(s.names.size()), uint32_t(len), *out};
    s.names.append(path, len);
    if (++s.used * 2 > s.slots.size()) seen_grow(s);
  }
  return true;
}

bool scan_thread() { return g_scan_seen.on.load() && std::this_thread::get_id() == g_scan_seen.owner; }

// Searches one name and queues what it matches: the number of matches.
int queue_name(AddCall& c, const std::string& name) {
  char buf[kPathSize];
  std::string full = name;
  if (!has_dir_part(name.c_str()) && g_attach_dir && *g_attach_dir) {
    full = g_attach_dir;
    if (full.back() != '/') full += '/';
    full += name;
  }
  if (full.size() >= sizeof buf) return 0;
  std::memcpy(buf, full.c_str(), full.size() + 1);
  // The translation reads a backslash as a DOS directory separator; in a
  // path of this system it is an ordinary character of a name. A file
  // that exists as written is taken as written.
  struct stat literal;
  bool as_written = full.find('\\') != std::string::npos && full[0] == '/' && ::stat(buf, &literal) == 0 &&
                    S_ISREG(literal.st_mode);
  if (!as_written && !cfg_translate_path(buf, sizeof buf)) return 0;
  std::string dir = buf;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  int n = 0;
  if (!std::strpbrk(buf, "*?[")) {
    // A plain name that exists as written is looked at directly: searching
    // its directory for it would make queueing every line of a large
    // outbound cost the size of that directory each time.
    ScanSeen::Entry st;
    if (look_at(buf, &st, scan_thread()) && !st.is_dir) {
      FindData one{};
      std::snprintf(one.name, sizeof one.name, "%s", buf + dir.size());
      one.size = st.size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(st.size);
      os_time_to_dostime(st.ctime, &one.dos_date, &one.dos_time);
      one.mtime = os_time_dos_rounded(st.ctime);
      c.matched = true;
      queue_found(c, dir + one.name, one);
      return 1;
    }
  }
  FindData fd{};
  if (os_find_first(buf, kFilesOnly, &fd) == 0) {
    do {
      if (fd.attr & ATTR_DIR) continue;
      ++n;
      c.matched = true;
      queue_found(c, dir + fd.name, fd);
    } while (!c.failed && os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  return n;
}

}  // namespace

// ------------------------------------------------------------ q_add_files

void q_add_scan_begin() {
  ScanSeen& s = g_scan_seen;
  std::lock_guard<std::mutex> hold(s.lock);
  s.slots.assign(1024, ScanSeen::Slot{});
  s.names.clear();
  s.used = 0;
  s.owner = std::this_thread::get_id();
  s.on = true;
}

void q_add_scan_end() {
  ScanSeen& s = g_scan_seen;
  std::lock_guard<std::mutex> hold(s.lock);
  s.on = false;
  s.used = 0;
  std::vector<ScanSeen::Slot>().swap(s.slots);
  std::string().swap(s.names);
}

void q_add_scan_look(const char* name) {
  if (!name || !*name || !g_scan_seen.on.load()) return;
  // Only what the scan takes as written: a full path without wildcards or
  // backslashes (those the scan looks at in its own way).
  if (name[0] != '/' || std::strpbrk(name, "\\*?[")) return;
  char buf[kPathSize];
  size_t len = std::strlen(name);
  if (len >= sizeof buf) return;
  std::memcpy(buf, name, len + 1);
  if (!cfg_translate_path(buf, sizeof buf) || std::strpbrk(buf, "*?[")) return;
  ScanSeen::Entry e;
  look_at(buf, &e, true);
}

QueueNode* q_add_files(const void* dest, const char* names, const char* alias, uint32_t flags) {
  if (!names) return nullptr;
  if (!(flags & Q_ADD_COUNT_ONLY) && (!dest || !(flags & (Q_ADD_ADDR | Q_ADD_QUEUE | Q_ADD_MAIL_DEST)))) return nullptr;
  AddCall c;
  c.dest = dest;
  c.alias = alias;
  c.flags = flags;
  std::vector<std::string> tokens;
  if (flags & Q_ADD_LIST) {
    std::string copy = names;
    char* pos = nullptr;
    for (char* t = util_strtok(copy.data(), " \t", &pos); t; t = util_strtok(nullptr, " \t", &pos)) tokens.push_back(t);
  } else {
    tokens.push_back(names);
  }
  for (const std::string& t : tokens) {
    if (t.empty()) continue;
    if (queue_name(c, t) == 0 && !c.failed && (g_cfg.freq_flags & 0x08)) {
      std::string lower = t;
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (lower != t) queue_name(c, lower);
    }
    if (c.failed) break;
  }
  if (c.rq) fio_close(c.rq);
  QueueNode* q = c.q;
  if (q && c.tq) {
    if (q_behind_is_unmade(c.tq)) {
      // Held from the start with no file; q_held_flush may have made it
      // since, or ended the hold when it could not.
    } else if ((flags & Q_ADD_KEEP_OPEN) && !(flags & Q_ADD_COUNT_ONLY)) {
      fio_flush(c.tq);
      q->held_file = c.tq;
      q->flags |= QN_HELD_OPEN;
    } else if (!c.tq_opened) {
      q_close_held(q);
    } else {
      fio_close(c.tq);
    }
  }
  if ((flags & Q_ADD_COUNT_ONLY) || !c.matched) return nullptr;
  return q;
}

void q_add_action(QueueNode* q, uint8_t kind, const char* path, uint32_t offset, const void* data, uint32_t length) {
  if (!q || !path) return;
  bool opened = false;
  FileHandle* f = open_tq(q, "+bCs", &opened, true);
  if (!f) {
    log_msg(LOG_ERROR, 433, q_file_path(q->number, "tq").c_str());
  } else {
    QueueRecord rec;
    rec.size_type = q_size_type(QR_ACTION, 0);
    rec.action.kind = uint8_t(kind & ~QA_CLOSE_HELD);
    char buf[kPathSize];
    std::snprintf(buf, sizeof buf, "%s", path);
    cfg_translate_path(buf, sizeof buf);
    rec.action.name = buf;
    if (rec.action.kind == QA_WRITE && data) {
      rec.action.offset = offset;
      const auto* d = static_cast<const uint8_t*>(data);
      rec.action.data.assign(d, d + length);
    }
    tq_append(q, f, rec);
    if (opened) fio_close(f);
  }
  if (kind & QA_CLOSE_HELD) q_close_held(q);
}

void q_close_held(QueueNode* q) {
  if (!q) return;
  if (q_behind_is_unmade(q->held_file) && q_behind_on()) {
    // The whole file, from its first record, goes to the writer.
    q_behind_hand(q, std::move(q->held_pending));
    q->held_pending.clear();
    q->held_file = nullptr;
    q->flags &= uint16_t(~QN_HELD_OPEN);
    return;
  }
  q_held_flush(q);
  if (q->held_file) fio_close(q->held_file);
  q->held_file = nullptr;
  q->flags &= uint16_t(~QN_HELD_OPEN);
}

void q_add_text_record(QueueNode* q, const char* address) {
  if (!q || !address) return;
  bool opened = false;
  FileHandle* f = open_tq(q, "+bCs", &opened, true);
  if (!f) return;
  QueueRecord rec;
  rec.size_type = q_size_type(QR_RECIPIENT, 0);
  rec.recipient.address = util_skip_blanks(address);
  tq_append(q, f, rec);
  if (opened) fio_close(f);
}

NodeRecord* q_mail_node_new(const MailDestination* dest) {
  if (!dest) return nullptr;
  char name[MAIL_DEST_NAME_SIZE + 1];
  std::memcpy(name, dest->name, MAIL_DEST_NAME_SIZE);
  name[MAIL_DEST_NAME_SIZE] = 0;
  NodeRecord* n = alloc_mail_node(&dest->link, name);
  if (!n) return nullptr;
  if (g_cfg.queue_flags & 0x08) n->flags |= NODE_SELECTED_SEND;
  if (g_cfg.default_manifests) n->flags = uint8_t((n->flags & ~NODE_MANIFEST_MASK) | 1);
  return n;
}

QueueNode* q_new_mail_queue(const MailDestination* dest) {
  if (!dest) return nullptr;
  QueueNode* q = q_node_for_addr(nullptr, 0);
  if (!q) return nullptr;
  q->node = q_mail_node_new(dest);
  if (!q->node) {
    q_node_free(q);
    return nullptr;
  }
  q_behind_wait(q);
  if (FileHandle* f = fio_open(q_file_path(q->number, "tq").c_str(), "e+bCs")) {
    QueueRecord md;
    md.size_type = q_size_type(QR_MAIL_DEST, MAIL_DEST_SIZE);
    md.dest = *dest;
    q_append_encoded(&q->last_record, f, md);
    fio_close(f);
  }
  return q_list_insert(q);
}

QueueNode* q_new_route_queue(void* entry) {
  auto* e = static_cast<GateEntry*>(entry);
  if (!e || !e->news_area) return nullptr;
  NewsAreaRecord* a = e->news_area;
  // The area's record is made once and shared by every queue of the entry;
  // several converters may reach here at once.
  os_mutex_lock(&e->mutex);
  if (!a->node) a->node = cfg_node_new_temp(e, a->newsgroup, a->server);
  NodeRecord* node = a->node;
  if (node) node->flags = uint8_t(node->flags & ~NODE_PAUSED);
  os_mutex_unlock(&e->mutex);
  if (!node) return nullptr;
  QueueNode* q = q_node_for_addr(nullptr, 0);
  if (!q) return nullptr;
  q->node = node;
  return q_list_insert(q);
}

void q_add_fileboxes() {
  if (!g_cfg.nodes || !g_node_index) return;
  for (unsigned i = 0; i < g_cfg.node_count; ++i) {
    NodeRecord& n = g_cfg.nodes[i];
    const char* box = static_cast<const char*>(g_node_index[i].slots[NODE_SLOT_FILE_BOX].data);
    if (!box || !*box || n.aka_count == 0 || !n.akas) continue;
    std::string pattern = box;
    // Only the box's own files: a directory named without its slash must
    // not turn into a pattern over its parent's files.
    if (pattern.back() != '/') pattern += '/';
    pattern += '*';
    FtnAddr a = n.akas[0];
    q_add_files(&a, pattern.c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
  }
}

void q_end_run() {
  q_list_lock();
  std::vector<QueueNode*> nodes;
  for (QueueNode* q = g_queue_list; q; q = q->next) nodes.push_back(q);
  q_list_unlock();
  // Whatever reads the queues from here on reads their files.
  for (QueueNode* q : nodes) q_held_flush(q);
  pkt_terminate_all(nodes);
  if (((g_cfg.queue_flags & 0x08) || (g_cfg.cycle_flags & 0x08)) && g_q_gate_scan_packets) g_q_gate_scan_packets();
  g_shared_items.clear();
  g_shared_items.shrink_to_fit();
}

// --------------------------------------------------------- reference lists

void q_reflist_add(const char* path, int list) {
  if (!path || list < 0 || list >= Q_LIST_COUNT) return;
  os_mutex_lock(&g_after_send_lock);
  RefList& l = g_reflists[list];
  if (!l.spilled) {
    if (RefEntry* e = mem_find(l, path)) {
      if (e->count < 0xFFFF) ++e->count;
      os_mutex_unlock(&g_after_send_lock);
      return;
    }
    if (l.entries.size() < Q_REFLIST_MEMORY_MAX) {
      l.entries.push_back(RefEntry{1, path});
      os_mutex_unlock(&g_after_send_lock);
      return;
    }
    if (!spill_list(list)) {
      // No spill file: keep counting in memory rather than lose the name.
      l.entries.push_back(RefEntry{1, path});
      os_mutex_unlock(&g_after_send_lock);
      return;
    }
  }
  if (SpillSlot* h = spill_find(l, path)) {
    if (h->count < 0xFFFF) spill_write_count(l, h, uint16_t(h->count + 1));
  } else {
    spill_append(l, 1, path);
  }
  os_mutex_unlock(&g_after_send_lock);
}

int q_reflist_find(const char* path, int list) {
  if (!path || list < 0 || list >= Q_LIST_COUNT) return -1;
  os_mutex_lock(&g_after_send_lock);
  int r = find_count(list, path);
  os_mutex_unlock(&g_after_send_lock);
  return r;
}

void q_release_file(const char* path, int list) {
  if (!path || list < 0 || list >= Q_LIST_COUNT) return;
  if (g_cfg.debug_flags & 0x08) return;
  enum { NOTHING, DELETE, TRUNCATE } act = NOTHING;
  os_mutex_lock(&g_after_send_lock);
  int left = count_down(list, path);
  if (left < 0) {
    act = list == Q_LIST_DELETE ? DELETE : list == Q_LIST_TRUNCATE ? TRUNCATE : NOTHING;
  } else if (left == 0) {
    if (list == Q_LIST_KEEP) {
      if (find_count(Q_LIST_DELETE, path) == 0)
        act = DELETE;
      else if (find_count(Q_LIST_TRUNCATE, path) == 0)
        act = TRUNCATE;
    } else if (find_count(Q_LIST_KEEP, path) <= 0) {
      act = list == Q_LIST_DELETE ? DELETE : TRUNCATE;
    }
  }
  os_mutex_unlock(&g_after_send_lock);
  if (act == DELETE)
    delete_file(path);
  else if (act == TRUNCATE)
    truncate_file(path);
}

void q_reflist_free_all() {
  os_mutex_lock(&g_after_send_lock);
  for (RefList& l : g_reflists) {
    spill_commit_counts(l);
    if (l.spill) fio_close(l.spill);
    l.spill = nullptr;
    l.spilled = false;
    l.at.clear();
    l.dirty = false;
    std::string().swap(l.names);
    l.end = l.written = 0;
    l.entries.clear();
    l.entries.shrink_to_fit();
  }
  os_mutex_unlock(&g_after_send_lock);
}

// --------------------------------------------------------- shared encodings

uint8_t q_shared_settings(const NodeRecord* node) {
  if (!node) return 0;
  uint8_t s = 0;
  if (node->send_link && cfg_node_send_kind(*node) == LINK_MAIL) {
    uint8_t style = static_cast<const MailLink*>(node->send_link)->style;
    s |= uint8_t((style >> 3) & QS_DIALECT_MASK);
    s |= uint8_t(((style >> 1) & 0x03) << QS_ENCODING_SHIFT);
  }
  if (node->flags & NODE_RESEND_OVERDUE) s |= QS_RESEND;
  if (node->link_kinds & NODE_LINK_RECEIPTS) s |= QS_RECEIPTS;
  return s;
}

bool q_shared_allowed(const NodeRecord* node, uint32_t flags) {
  constexpr uint32_t kNever = Q_ADD_KEEP_COPY | Q_ADD_RECEIPT | Q_ADD_HOLD | Q_ADD_COUNT_ONLY | Q_ADD_ARCMAIL |
                              Q_ADD_PACKET | Q_ADD_TEMPORARY | Q_ADD_MAIL_SPECIAL | Q_ADD_CRASH;
  if (flags & kNever) return false;
  if (!node || node->node_id == 0 || cfg_node_send_kind(*node) != LINK_MAIL || !node->send_link) return false;
  if (const NodeSecrets* s = node->secrets) {
    if ((s->flags & NSEC_ENCRYPT) || (s->session_password && *s->session_password)) return false;
  }
  uint8_t dialect = (static_cast<const MailLink*>(node->send_link)->style >> 3) & 0x07;
  if (dialect >= 2 && dialect <= 4) return false;
  if (node->state & NODE_HAS_PACK) return false;
  return true;
}

static const char* effective_name(const char* path, const char* name) {
  return name && *name ? name : util_path_basename(path);
}

QueueSharedItem* q_shared_find(const char* path, const char* name, const NodeRecord* node) {
  if (!path || !node || !node->send_link) return nullptr;
  const auto* link = static_cast<const MailLink*>(node->send_link);
  uint8_t settings = q_shared_settings(node) & uint8_t(~QS_SHARED);
  const char* want = effective_name(path, name);
  for (QueueSharedItem& it : g_shared_items) {
    if (strcasecmp(effective_name(it.path.c_str(), it.has_name ? it.name.c_str() : nullptr), want) != 0) continue;
    if (strcasecmp(it.path.c_str(), path) != 0) continue;
    if (it.receipt_hours != node->receipt_hours) continue;
    if ((it.settings & uint8_t(~QS_SHARED)) != settings) continue;
    if (it.account_mask != link->account_mask || it.part_limit != link->part_limit) continue;
    return &it;
  }
  return nullptr;
}

QueueSharedItem* q_shared_add(const QueueFile& file, const NodeRecord* node, QueueNode* queue, uint32_t offset) {
  if (!node || !node->send_link) return nullptr;
  const auto* link = static_cast<const MailLink*>(node->send_link);
  if (g_shared_items.capacity() == g_shared_items.size()) g_shared_items.reserve(g_shared_items.size() + 50);
  QueueSharedItem it;
  it.size = file.size;
  it.path = file.path;
  it.has_name = file.has_name;
  it.name = file.has_name ? file.name : std::string();
  it.settings = q_shared_settings(node);
  it.receipt_hours = node->receipt_hours;
  it.account_mask = link->account_mask;
  it.part_limit = link->part_limit;
  it.queue = queue;
  it.offset = offset;
  g_shared_items.push_back(it);
  return &g_shared_items.back();
}

static QueueRecord segment_map_for(const NodeRecord* n, uint32_t segments) {
  QueueRecord r;
  r.size_type = q_size_type(QR_SEGMENT_MAP, 0);
  r.map.node_id = n ? n->node_id : 0;
  r.map.flags = uint8_t(((n && (n->link_kinds & NODE_LINK_RECEIPTS)) ? SM_RECEIPTS : 0) |
                        ((n && (n->flags & NODE_RESEND_OVERDUE)) ? SM_RESEND : 0));
  r.map.wait = n ? n->receipt_hours : 0;
  r.map.status.assign(segments, 0);
  return r;
}

int q_shared_link(QueueNode* q, QueueSharedItem* item) {
  if (!q || !item || !item->queue) return -1;
  if (item->queue == q) return 0;
  uint32_t segments = item->part_limit ? uint32_t((uint64_t(item->size) + item->part_limit - 1) / item->part_limit) : 1;
  if (segments == 0) segments = 1;
  // A map must fit one record; a file of more segments is not shared.
  if (SM_FIXED_SIZE + segments > Q_PAYLOAD_MAX) return -1;
  QueueNode* shared = item->queue;
  if (!(item->settings & QS_SHARED)) {
    QueueNode* first = item->queue;
    const NodeRecord* fn = first->node;
    NodeRecord* n = alloc_mail_node(fn ? static_cast<const MailLink*>(fn->send_link) : nullptr, nullptr);
    if (!n) return -1;
    n->link_kinds = uint8_t(LINK_MAIL | ((item->settings & QS_RECEIPTS) ? NODE_LINK_RECEIPTS : 0));
    n->receipt_hours = item->receipt_hours;
    if (item->settings & QS_RESEND) n->flags |= NODE_RESEND_OVERDUE;
    if (fn && (fn->flags & NODE_SELECTED_SEND)) n->flags |= NODE_SELECTED_SEND;
    QueueNode* nq = q_node_new();
    nq->number = q_new_number();
    nq->packet2_number = util_unique_next();
    nq->node = n;
    nq->flags = QN_IN_TQ | QN_SENDABLE | QN_SHARED;
    FileHandle* nf = fio_open(q_file_path(nq->number, "tq").c_str(), "c+bCs");
    if (!nf) {
      q_temp_node_free(n);
      q_node_free(nq);
      return -1;
    }
    bool opened = false;
    FileHandle* of = open_tq(first, "+bCs", &opened);
    if (!of) {
      fio_close(nf);
      fio_delete_name(q_file_path(nq->number, "tq").c_str());
      q_temp_node_free(n);
      q_node_free(nq);
      return -1;
    }
    fio_flush(of);
    // Move the file's record and what belongs to it (the records up to the
    // next file) into the shared queue; the old ones stay in the chain as
    // removed records.
    uint32_t at = item->offset;
    bool first_rec = true;
    for (;;) {
      if (fio_seek(of, long(at), SEEK_SET) != 0) break;
      QueueRecord* r = q_read_record(of);
      if (!r) break;
      if (!first_rec && q_record_type(*r) == QR_FILE) {
        q_record_free(r);
        break;
      }
      if (first_rec && q_record_type(*r) != QR_FILE) {
        q_record_free(r);
        break;
      }
      first_rec = false;
      if (q_append_encoded(&nq->last_record, nf, *r) == 0) {
        QueueRecord removed;
        removed.next_offset = r->next_offset;
        removed.self_offset = r->self_offset;
        removed.size_type = q_size_type(QR_PLACEHOLDER, 0);
        q_write_record_header(&removed, of);
      }
      uint32_t next = r->next_offset;
      uint64_t min_next = uint64_t(r->self_offset) + Q_HEADER_SIZE + q_record_length(*r);
      q_record_free(r);
      if (next == 0 || next < min_next) break;
      at = next;
    }
    close_tq(of, opened);
    QueueRecord map = segment_map_for(fn, segments);
    q_append_encoded(&nq->last_record, nf, map);
    fio_close(nf);
    item->queue = nq;
    item->offset = 0;
    q_list_insert(nq);
    shared = nq;
  }
  bool opened = false;
  FileHandle* sf = open_tq(shared, "+bCs", &opened, true);
  if (!sf) return -1;
  QueueRecord map = segment_map_for(q->node, segments);
  int r = tq_append(shared, sf, map);
  if (opened) fio_close(sf);
  item->settings |= QS_SHARED;
  if (q->node && (q->node->flags & NODE_SELECTED_SEND) && shared->node) shared->node->flags |= NODE_SELECTED_SEND;
  return r == 0 ? 0 : -1;
}
