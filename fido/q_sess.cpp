// The queue session engine (see q_sess.h).
#include "fido/q_sess.h"
#include "fido/ob_bso.h"
#include "fido/ob_rec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/cfg_general.h"
#include "core/cipher.h"
#include "core/con.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_time.h"
#include "core/stats.h"
#include "core/sys_state.h"
#include "core/util.h"
#include "core/wild.h"
#include "fido/mft.h"
#include "fido/pkt.h"
#include "fido/q_add.h"
#include "fido/q_behind.h"
#include "fido/q_pack.h"
#include "fido/q_scan.h"
#include "fido/route.h"

namespace {

constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

// Main-table messages.
constexpr uint32_t kMsgCannotOpen = 118;     // %s path
constexpr uint32_t kMsgAborted = 146;        // operator aborted
constexpr uint32_t kMsgSkipped = 147;        // operator skipped
constexpr uint32_t kMsgReceiptName = 376;    // shown for a receipt file
constexpr uint32_t kMsgOpenFailed = 439;     // %s transfer name
constexpr uint32_t kMsgSegmentTitle = 440;   // %u segment, %u count, %lu length
constexpr uint32_t kMsgLabelMail = 441;
constexpr uint32_t kMsgLabelOther = 442;
constexpr uint32_t kMsgWholeTitle = 443;     // %lu length
constexpr uint32_t kMsgSegmentText = 444;    // %u segments
constexpr uint32_t kMsgSendCount = 445;      // %u times sent
constexpr uint32_t kMsgSent = 446;           // %s label, %s count, %s name, %s segments, %lu size
constexpr uint32_t kMsgLabelAlso = 447;      // %s address
constexpr uint32_t kMsgLabelTo = 448;        // %s address
constexpr uint32_t kMsgLabelNews = 607;      // %s node name
constexpr uint32_t kMsgRqFailed = 720;       // %s path: the .rq copy could not be made safe
constexpr uint32_t kMsgStillGrowing = 721;     // %s path: changed while it was sent, kept
constexpr uint32_t kMsgFlowLineChanged = 722;  // %s flow file, %li offset: the line changed, not marked
constexpr uint32_t kMsgFlowLineUnwritable = 1130;  // %s flow file, %li offset, %s reason: not marked

// GeneralConfig.debug_flags bit 4: post-send actions are not run.
constexpr uint8_t kDebugNoActions = 0x10;
// GeneralConfig.spool_flags bits 2-4: the resend limit.
constexpr unsigned kResendShift = 2;
constexpr uint8_t kResendMask = 0x07;

// MailLink.style bits 3-5: the dialect.
constexpr uint8_t kDialectShift = 3;
constexpr uint8_t kDialectPlain = 0;
constexpr uint8_t kDialectFids = 2;
constexpr uint8_t kDialectTransX = 4;

uint8_t send_kind(const NodeRecord* n) { return n ? cfg_node_send_kind(*n) : 0; }

const MailLink* mail_link(const NodeRecord* n) {
  return send_kind(n) == LINK_MAIL ? static_cast<const MailLink*>(n->send_link) : nullptr;
}

uint8_t mail_dialect(const NodeRecord* n) {
  const MailLink* ml = mail_link(n);
  return ml ? uint8_t((ml->style >> kDialectShift) & 0x07) : 0;
}

// MailLink.options bit 0: SEAT mails carry the file's MD5 (Ftn-Auth).
constexpr uint8_t kDialectSeat = 1;
constexpr uint8_t kMailFtnAuth = 0x01;

// Whether the mails of a file for this node show its MD5; no other mail
// line does, so for the rest the digest of a file going out by mail is
// not made while it is sent.
bool mail_shows_md5(const NodeRecord* n) {
  const MailLink* ml = mail_link(n);
  return ml != nullptr && mail_dialect(n) == kDialectSeat && (ml->options & kMailFtnAuth) != 0;
}

int node_table_index(const NodeRecord* n) {
  if (!n || !g_cfg.nodes || n < g_cfg.nodes || n >= g_cfg.nodes + g_cfg.node_count) return -1;
  return int(n - g_cfg.nodes);
}

bool is_packet_name(const std::string& name) { return util_wild_match(name.c_str(), "*.pkt") != 0; }

// The segment at index i of a file.
uint32_t segment_length(const TransferFile& tf, uint32_t i) {
  if (tf.segment_count <= 1) return q_size_field(tf.size);
  uint64_t start = uint64_t(i) * tf.segment_size;
  if (start >= tf.size) return 0;
  return uint32_t(std::min<uint64_t>(tf.segment_size, tf.size - start));
}

std::string first_address_text(const NodeRecord* n) {
  if (n && n->akas && n->aka_count) {
    char buf[64];
    return addr_format(buf, n->akas[0]);
  }
  if (const MailLink* ml = mail_link(n)) return std::string(ml->address, strnlen(ml->address, sizeof ml->address));
  return std::string();
}

// The label of a sent-file line for a destination.
std::string sent_label(const NodeRecord* n, uint32_t label_msg) {
  if (send_kind(n) == LINK_NEWS) return msg(kMsgLabelNews, n->name ? n->name : "");
  std::string a = first_address_text(n);
  return msg(label_msg, a.c_str());
}

void log_sent(const NodeRecord* n, uint32_t label_msg, const TransferFile& tf) {
  std::string label = sent_label(n, label_msg);
  std::string count = tf.send_count ? msg(kMsgSendCount, unsigned(tf.send_count)) : std::string();
  std::string name = (tf.flags & QF_RECEIPT) ? msg(kMsgReceiptName) : tf.name;
  std::string segs = tf.segment_count > 1 ? msg(kMsgSegmentText, unsigned(tf.segment_count)) : std::string();
  log_msg(LOG_FILE, kMsgSent, label.c_str(), count.c_str(), name.c_str(), segs.c_str(),
          static_cast<unsigned long>(tf.size));
}

// A file's size and DOS stamp as the disk has them now, read literally
// (no pattern): false when it is not a file.
bool disk_stamp(const std::string& path, uint64_t* size, uint16_t* date, uint16_t* time) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  *size = uint64_t(st.st_size);
  os_time_to_dostime(st.st_mtime, date, time);
  return true;
}

// Syncs the index file so that a rewritten entry is on disk before the
// source it describes may go.
bool sync_index() {
  FileHandle* f = qidx_open();
  if (!f) return false;
  bool ok = fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  return ok;
}

// Marks a QueueFile sent in the queue's .tq too, so that a second session of
// the queue in this cycle (which reloads the records) does not send it again.
void mark_sent_in_tq(QueueNode* q, const QueueRecord* src) {
  if (!(q->flags & QN_IN_TQ) || src->self_offset == kNoRecord) return;
  q_behind_wait(q);
  std::string path = q_file_path(q->number, "tq");
  FileHandle* f = fio_open(path.c_str(), "+bCs");
  if (!f) return;
  uint8_t b[4];
  le_put32(b, src->file.flags);
  if (fio_seek(f, long(src->self_offset + Q_HEADER_SIZE), SEEK_SET) == 0) fio_write(b, 1, 4, f);
  fio_close(f);
}

void prepare_queue(QueueNode* q) {
  if (q->node && (q->node->state & NODE_HAS_PACK) && (q->flags & (QN_IN_TQ | QN_RECEIPT)) == QN_IN_TQ)
    q_pack_archives(q);
  if (!q->index) qidx_add(q);
  q_load_records(q);
  q->current = nullptr;
  q_open_rq(q);
}

bool is_candidate(const QueueNode* q, unsigned flags) {
  if (!q->node || (q->flags & (QN_FINISHED | QN_IN_USE | QN_PSEUDO))) return false;
  if (flags & QSEL_ANY_NODE) return true;
  if (q->node->flags & NODE_SELECTED_SEND) return true;
  return g_new_outbound == 2 && (q->flags & QN_CRASH);
}

bool matches(const QueueNode* q, unsigned flags, const void* value) {
  const NodeRecord* n = q->node;
  if (flags & QSEL_LINK_KIND) {
    if (!value || send_kind(n) != *static_cast<const uint8_t*>(value)) return false;
  }
  if (flags & QSEL_ADDR) {
    if (!value || !n->akas || !n->aka_count) return false;
    if (g_addr_cmp(n->akas[0], *static_cast<const FtnAddr*>(value)) != 0) return false;
  }
  if (flags & QSEL_ACCOUNT) {
    const MailLink* ml = mail_link(n);
    if (!value || !ml || ml->account_mask != *static_cast<const uint32_t*>(value)) return false;
  }
  if (flags & QSEL_SEND_LINK) {
    if (n->send_link != value) return false;
  }
  return true;
}

// Whether a file is held back by the hold, route-hold and crash-run filters.
bool filtered_out(const TransferFile& tf, bool from_queue_file) {
  if (tf.flags & QF_HOLD) return true;
  bool mail = (tf.flags & (QF_PACKET | QF_ARCMAIL)) || is_packet_name(tf.name) ||
              pkt_is_arcmail_name(tf.name.c_str());
  if (g_route_hold_mail && mail) return true;
  if (g_route_hold_files && !mail) return true;
  if (g_new_outbound == 2 && from_queue_file && !(tf.flags & QF_CRASH)) return true;
  return false;
}

// Appends a copy of a record to the .rq (types that carry no file).
void copy_to_rq(QueueNode* q, const QueueRecord& r) {
  FileHandle* rq = q->index->rq;
  if (fio_seek(rq, 0, SEEK_END) != 0) return;
  QueueRecord copy;
  copy.size_type = r.size_type;
  copy.payload = r.payload;
  // Decoded members are encoded afresh: a SegmentMap carries the status
  // that the sends so far have set.
  copy.map = r.map;
  copy.recipient = r.recipient;
  copy.mail = r.mail;
  copy.dest = r.dest;
  q_append_encoded(&q->last_record, rq, copy);
}

}  // namespace

// ---------------------------------------------------------------- selection

int q_merge_result(int accumulated, int file_result) {
  if (file_result == 0) {
    if (accumulated == QS_RESULT_NONE) return QS_RESULT_ALL_SENT;
    if (accumulated == QS_RESULT_ALL_FAILED) return QS_RESULT_PARTLY;
    return accumulated;
  }
  if (accumulated == QS_RESULT_NONE) return QS_RESULT_ALL_FAILED;
  if (accumulated == QS_RESULT_ALL_SENT) return QS_RESULT_PARTLY;
  return accumulated;
}

int q_select_next(unsigned flags, QueueNode** cursor, const void* value) {
  if (!cursor) return 0;
  if (!(flags & (QSEL_LINK_KIND | QSEL_ADDR | QSEL_ACCOUNT | QSEL_SEND_LINK))) {
    *cursor = nullptr;
    return 0;
  }
  q_list_lock();
  QueueNode* q = *cursor ? ((flags & QSEL_AT_CURSOR) ? *cursor : (*cursor)->next) : g_queue_list;
  for (; q; q = q->next)
    if (is_candidate(q, flags) && matches(q, flags, value)) break;
  if (q) q->flags |= QN_IN_USE | QN_TAKEN;
  q_list_unlock();
  *cursor = q;
  if (!q) return 0;
  prepare_queue(q);
  return 1;
}

int q_next_linked(QueueNode** cursor) {
  if (!cursor || !*cursor) return 0;
  QueueNode* q = *cursor;
  q_list_lock();
  QueueNode* n = (q->flags & QN_EQUAL_NEXT) ? q->next : nullptr;
  bool prepare = false;
  if (n) {
    prepare = !(n->flags & QN_PREPARED);
    n->flags |= QN_IN_USE | QN_TAKEN;
  } else {
    while ((q->flags & QN_EQUAL_PREV) && q->prev) q = q->prev;
  }
  q_list_unlock();
  if (!n) {
    *cursor = q;
    return 0;
  }
  *cursor = n;
  if (prepare) prepare_queue(n);
  return 1;
}

void q_open_rq(QueueNode* q) {
  if (!q) return;
  q->last_record = QueueRecord{};
  q->last_record.self_offset = kNoRecord;
  QueueIndexRecord* e = q->index;
  if (!e) return;
  e->flags |= QI_RQ_PREPARED;
  q->flags |= QN_PREPARED;
  if (!q->node || !(q->node->link_kinds & NODE_LINK_RECEIPTS) || (q->flags & QN_RECEIPT)) {
    e->flags &= ~QI_RECORDING;
    return;
  }
  if (q->flags & QN_IN_TQ)
    e->flags |= QI_RECORDING;
  else
    e->flags &= ~QI_RECORDING;
  uint8_t kind = send_kind(q->node);
  if ((kind == LINK_DIR || kind == LINK_FTP) && !(q->flags & QN_MANIFEST)) q_manifest_write(q);
  if (e->rq) {
    fio_close(e->rq);
    e->rq = nullptr;
  }
  std::string path = q_file_path(q->number, "rq");
  // A new tracking file is created, but one that exists is never cut: it
  // may hold the records of an earlier session of this queue in this cycle
  // or persistent copies, whose sources may be gone.
  e->rq = fio_open(path.c_str(), (q->flags & QN_IN_TQ) ? "e+bCs" : "+bCs");
  if (!e->rq) return;
  if (q->flags & QN_IN_TQ) {
    QueueRecord* last = nullptr;
    QueueRecord* head = q_read_chain(e->rq, &last);
    if (last) {
      q->last_record.next_offset = last->next_offset;
      q->last_record.self_offset = last->self_offset;
      q->last_record.size_type = last->size_type;
    }
    q_free_chain(head);
  }
}

// ------------------------------------------------------------------- files

void q_plan_segments(const NodeRecord* node, uint64_t size, TransferFile* tf) {
  tf->segment_count = 1;
  tf->segment_size = q_size_field(size);
  tf->segment_status.clear();
  const MailLink* ml = mail_link(node);
  if (!ml || ml->part_limit == 0) return;
  uint8_t dialect = mail_dialect(node);
  if (dialect == kDialectPlain || dialect == kDialectFids) return;
  if (ml->part_limit >= size) return;
  // For a node that sends receipts the segment status bytes live in the
  // file's tracking record in the .rq, whose payload holds at most
  // Q_PAYLOAD_MAX bytes: the segments are made larger until it fits.
  uint64_t limit = Q_SEGMENT_LIMIT;
  if (node->link_kinds & NODE_LINK_RECEIPTS) {
    uint64_t name = std::min<uint64_t>(tf->name.size() + 1, Q_PAYLOAD_MAX / 2);
    limit = std::min<uint64_t>(limit, Q_PAYLOAD_MAX - TF_FIXED_SIZE - name);
  }
  uint64_t seg = ml->part_limit;
  while ((uint64_t(size) + seg - 1) / seg > limit) seg *= 2;
  tf->segment_size = uint32_t(seg);
  tf->segment_count = uint16_t((uint64_t(size) + seg - 1) / seg);
  tf->segment_status.assign(tf->segment_count, 0);
}

void q_make_transfer_file(const QueueFile& qf, NodeRecord* node, TransferFile* out) {
  QueueFile c = qf;
  q_bundle_name(&c, node);
  *out = TransferFile{};
  out->path = c.path;
  // Queued paths are this system's own ('/' only; a backslash in them is
  // part of a name).
  size_t slash = c.path.rfind('/');
  out->name = (c.has_name && !c.name.empty()) ? c.name : c.path.substr(slash == std::string::npos ? 0 : slash + 1);
  out->flags = c.flags | QF_IN_MEMORY;
  q_refresh_file_info(&c);
  out->size = c.size;
  out->dos_date = c.dos_date;
  out->dos_time = c.dos_time;
  out->mtime = c.mtime;
  out->file_id = util_crc32_update(out->name.data(), out->name.size(), 0xFFFFFFFFu);
  if (c.flags & QF_CHECKSUMS) {
    out->crc = c.crc;
    std::memcpy(out->md5, c.md5, sizeof out->md5);
  }
  out->segment_count = 1;
  out->segment_size = q_size_field(c.size);
}

namespace {

// The local path of a file record, null for other records.
const std::string* record_path(const QueueRecord& r) {
  uint8_t type = q_record_type(r);
  if (type == QR_FILE) return &r.file.path;
  if (type == QR_TRANSFER) return &r.transfer.path;
  return nullptr;
}

// A flow-line mark ("~" over the line's first byte) is written only while
// the line still names the file that was sent: the other mailer may have
// rewritten its flow file since the scan.
void run_action_after(const QueueAction& a, const std::string* file_path) {
  if (a.kind == QA_WRITE && a.data.size() >= 1 && a.data[0] == '~' && a.length == 1 && file_path &&
      !file_path->empty()) {
    int err = 0;
    if (!ob_bso_mark_line(a.name.c_str(), a.offset, file_path->c_str(), &err)) {
      if (err != 0)
        log_msg(LOG_ERROR, kMsgFlowLineUnwritable, a.name.c_str(), static_cast<long>(a.offset), std::strerror(err));
      else
        log_msg(LOG_DETAIL, kMsgFlowLineChanged, a.name.c_str(), static_cast<long>(a.offset));
    }
    return;
  }
  q_run_action(a);
}

}  // namespace

QueueRecord* q_next_file(QueueNode* q, unsigned flags, const QueueMasks* masks) {
  if (!q || !q->index) return nullptr;
  QueueIndexRecord* e = q->index;
  bool skipped = (flags & QNF_PREV_FAILED) != 0;
  bool recording = (e->flags & QI_RECORDING) && e->rq;
  uint32_t resend_limit = (g_cfg.spool_flags >> kResendShift) & kResendMask;
  QueueRecord* r = q->current ? q->current->next : e->records;
  // The file the following actions belong to (a flow-line mark checks that
  // its line still names it).
  const std::string* file_path = nullptr;
  if (q->current) file_path = record_path(*q->current);
  for (; r; r = r->next) {
    q->current = r;
    uint8_t type = q_record_type(*r);
    if (type == QR_FILE || type == QR_TRANSFER) {
      file_path = record_path(*r);
      QueueRecord* out = r;
      if (type == QR_FILE) {
        out = q_record_new();
        out->self_offset = kNoRecord;
        out->size_type = q_size_type(QR_PLACEHOLDER, 0);
        out->next = r;
        q_make_transfer_file(r->file, q->node, &out->transfer);
        if (send_kind(q->node) == LINK_MAIL) {
          q_plan_segments(q->node, out->transfer.size, &out->transfer);
          if (mail_dialect(q->node) == kDialectTransX) out->transfer.file_id = 0;
        }
      }
      TransferFile& tf = out->transfer;
      bool skip = false;
      if (!(flags & QNF_NO_FILTERS) && filtered_out(tf, type == QR_FILE)) skip = true;
      bool counts = true;
      if (!skip && masks && masks->include &&
          !util_wild_match_lists(tf.name.c_str(), masks->include, masks->exclude)) {
        skip = true;
        counts = (q->flags & QN_IN_TQ) != 0;
      }
      if (!skip && (tf.flags & QF_SENT) && !(tf.flags & QF_RESEND)) skip = true;
      if (!skip && (tf.flags & QF_RESEND) && tf.send_count > resend_limit + 1) {
        // Given up after the resend limit: it counts as acknowledged.
        tf.flags = (tf.flags & ~QF_RESEND) | QF_ACKED;
        if (type == QR_TRANSFER && e->rq) {
          long pos = fio_tell(e->rq);
          q_write_record(r, e->rq);
          fio_seek(e->rq, pos, SEEK_SET);
        }
        ++e->acked;
        qidx_write(e);
        skip = true;
      }
      if (skip) {
        if (counts) skipped = true;
        if (out != r) q_record_free(out);
        continue;
      }
      if (type == QR_FILE) {
        if (recording && !(tf.flags & QF_UNTRACKED) && fio_seek(e->rq, 0, SEEK_END) == 0) {
          std::vector<uint8_t> payload;
          QueueRecord tmp;
          tmp.size_type = q_size_type(QR_PLACEHOLDER, 0);
          tmp.transfer = tf;
          if (q_record_encode(tmp, &payload) &&
              q_append_record(&q->last_record, e->rq, QR_PLACEHOLDER, uint32_t(payload.size())) == 0 &&
              fio_write(payload.data(), 1, payload.size(), e->rq) == payload.size()) {
            out->self_offset = q->last_record.self_offset;
            out->next_offset = 0;
            out->size_type = q->last_record.size_type;
            out->payload = payload;
          }
        }
      } else {
        q->last_record.next_offset = r->next_offset;
        q->last_record.self_offset = r->self_offset;
        q->last_record.size_type = r->size_type;
        if (e->rq) fio_seek(e->rq, long(r->self_offset + Q_HEADER_SIZE + q_record_length(*r)), SEEK_SET);
      }
      return out;
    }
    if (type == QR_ACTION) {
      if (!skipped && !(g_cfg.debug_flags & kDebugNoActions)) run_action_after(r->action, file_path);
    } else if (type != QR_PLACEHOLDER && recording && !skipped) {
      copy_to_rq(q, *r);
    }
  }
  return nullptr;
}

size_t q_read_block(FileHandle* f, uint8_t* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    size_t n = fio_read(buf + got, 1, want - got, f);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// ------------------------------------------------------------------ sending

namespace {

struct SendCtx {
  TransferFile* tf;
  QueueNode* q;
  void* window;
  const TransferCallbacks* cb;
  FileHandle* src;
  int64_t base;  // where the file's data starts in src
  FileHandle* copy;  // the .rq the sent bytes go to, or none
  bool cipher;
  uint8_t cipher_kind;
  const char* cipher_key;
  const char* password;  // the session password fed into the MD5 first, or none
};

void md5_start(Md5Ctx* md, const char* password) {
  md5_init(md);
  if (password && *password) md5_update(md, password, std::strlen(password));
}

// The whole-file pass of a file with several segments: CRC and MD5 first.
bool prepass(SendCtx& s, uint8_t* buf) {
  if (fio_seek(s.src, long(s.base), SEEK_SET) != 0) return false;
  Md5Ctx md;
  md5_start(&md, s.password);
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t left = s.tf->size;
  while (left) {
    size_t want = size_t(std::min<uint64_t>(left, Q_BLOCK_SIZE));
    size_t n = q_read_block(s.src, buf, want);
    if (n != want) return false;
    crc = util_crc32_update(buf, n, crc);
    md5_update(&md, buf, n);
    left -= n;
  }
  s.tf->crc = crc;
  md5_final(s.tf->md5, &md);
  s.tf->flags |= QF_CHECKSUMS;
  return true;
}

}  // namespace

int q_send_file(QueueRecord* rec, QueueNode* q, void* window, int row, const TransferCallbacks* cb) {
  if (!rec || !q || !cb) return QF_RESULT_FAILED;
  TransferFile* tf = &rec->transfer;
  QueueIndexRecord* e = q->index;
  NodeRecord* node = q->node;
  bool built = (tf->flags & QF_IN_MEMORY) != 0;
  bool mail = send_kind(node) == LINK_MAIL;

  SendCtx s{};
  s.tf = tf;
  s.q = q;
  s.window = window;
  s.cb = cb;
  NodeSecrets* sec = (q->flags & QN_NODE_TABLE) && node ? node->secrets : nullptr;
  if (sec && (sec->flags & NSEC_ENCRYPT) && !(tf->flags & QF_PLAIN_TEXT)) {
    s.cipher = true;
    s.cipher_kind = (sec->flags & NSEC_SCRAMBLER) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH;
    s.cipher_key = sec->crypt_key ? sec->crypt_key : "";
  }
  if (sec && sec->session_password && *sec->session_password) s.password = sec->session_password;

  bool opened_src = false;
  if (built) {
    s.src = fio_open(tf->path.c_str(), "rCssw");
    if (!s.src) {
      log_msg(LOG_ERROR, kMsgCannotOpen, tf->path.c_str());
      if (cb->abort) cb->abort(1, tf, cb->ctx);
      return QF_RESULT_FAILED;
    }
    opened_src = true;
    s.base = 0;
    // The copy of the sent bytes goes right behind the placeholder record.
    if (e && (e->flags & QI_RECORDING) && e->rq && rec->self_offset != kNoRecord &&
        !(tf->flags & QF_UNTRACKED) && fio_seek(e->rq, 0, SEEK_END) == 0)
      s.copy = e->rq;
  } else {
    if (!e || !e->rq) return QF_RESULT_FAILED;
    s.src = e->rq;
    s.base = int64_t(rec->self_offset) + Q_HEADER_SIZE + q_record_length(*rec);
  }

  std::vector<uint8_t> block(Q_BLOCK_SIZE);
  uint8_t* buf = block.data();

  // Checksum modes.
  bool whole = false;  // CRC and MD5 over the data while it is sent
  bool whole_md5 = false;
  bool per_segment = tf->segment_count > 1;
  bool recording = e && (e->flags & QI_RECORDING);
  if (built && !(tf->flags & (QF_CHECKSUMS | QF_PLAIN_TEXT)) && (recording || mail)) {
    if (tf->segment_count <= 1) {
      whole = true;
      // Without it the record does not claim valid checksums, so whatever
      // needs them later makes them from the file.
      whole_md5 = recording || mail_shows_md5(node);
    } else if (!prepass(s, buf)) {
      if (cb->abort) cb->abort(1, tf, cb->ctx);
      if (opened_src) fio_close(s.src);
      return QF_RESULT_FAILED;
    } else if (mail && mail_dialect(node) == kDialectTransX) {
      std::memset(tf->md5, 0, 4);
    }
  }
  uint32_t count = tf->segment_count ? tf->segment_count : 1;
  std::string name = (tf->flags & QF_RECEIPT) ? msg(kMsgReceiptName) : tf->name;
  std::string label = msg(mail ? kMsgLabelMail : kMsgLabelOther);

  int file_result = QF_RESULT_SENT;
  ProgressArea progress{};
  progress.total_known = 1;
  progress.key_checks = 1;
  progress.bar_attr = con_color(4);
  prog_init(window, &progress, row);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t seg_len = segment_length(*tf, i);
    if (count > 1 && i < tf->segment_status.size()) {
      uint8_t st = tf->segment_status[i];
      if ((st & SEG_SENT) && !(st & SEG_RESEND)) continue;
    }
    // Each segment is read from its own place, so that a failed segment
    // never shifts the ones behind it.
    int64_t at = s.base + int64_t(i) * tf->segment_size;
    int res = 0;
    if (fio_seek(s.src, long(at), SEEK_SET) != 0) res = QF_RESULT_FAILED;
    tf->segment_no = uint16_t(i);
    tf->piece_size = seg_len;
    if (res == 0 && e && (e->flags & QI_RQ_PREPARED) && cb->open) {
      int o = cb->open(window, tf, cb->ctx);
      if (o != 0) {
        log_msg(LOG_ERROR, kMsgOpenFailed, tf->name.c_str());
        if (cb->abort) cb->abort(0, tf, cb->ctx);
        file_result = file_result ? file_result : o;
        continue;
      }
    }
    std::string title = count > 1 ? msg(kMsgSegmentTitle, unsigned(i + 1), unsigned(count),
                                        static_cast<unsigned long>(seg_len))
                                  : msg(kMsgWholeTitle, static_cast<unsigned long>(seg_len));
    progress.total = seg_len;
    progress.present = 0;
    prog_start(window, &progress, "%s %s %s", label.c_str(), name.c_str(), title.c_str());

    CipherCtx cx{};
    if (s.cipher) cipher_init(&cx, s.cipher_kind, s.cipher_key);
    Md5Ctx md;
    if (whole_md5) md5_start(&md, s.password);
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t left = seg_len;
    uint32_t done = 0;
    while (left && res == 0) {
      os_sleep_ms(1, 3);
      size_t want = std::min<uint32_t>(left, Q_BLOCK_SIZE);
      size_t n = q_read_block(s.src, buf, want);
      if (n == 0) {
        res = QF_RESULT_FAILED;
        break;
      }
      if (n < Q_BLOCK_SIZE) std::memset(buf + n, 0, Q_BLOCK_SIZE - n);
      crc = util_crc32_update(buf, n, crc);
      if (whole_md5) md5_update(&md, buf, n);
      // The copy keeps the bytes before encipherment (see q_sess.h).
      if (s.copy && fio_write(buf, 1, n, s.copy) != n) {
        log_msg(LOG_ERROR, kMsgRqFailed, tf->path.c_str());
        res = QF_RESULT_FAILED;
        break;
      }
      if (s.cipher) cipher_encrypt(&cx, buf, n);
      if (cb->write) {
        int w = cb->write(buf, n, cb->ctx);
        if (w != 0) {
          res = w;
          break;
        }
      }
      left -= uint32_t(n);
      done += uint32_t(n);
      progress.done = done;
      int p = prog_update(window, &progress);
      if (p == 1) {
        log_msg(LOG_FILE, kMsgSkipped);
        res = QF_RESULT_FAILED;
      } else if (p == 2) {
        log_msg(LOG_FILE, kMsgAborted);
        res = QF_RESULT_ABORTED;
      }
    }
    if (res == 0) {
      int p = prog_finish(window, &progress);
      if (p == 1) {
        log_msg(LOG_FILE, kMsgSkipped);
        res = QF_RESULT_FAILED;
      } else if (p == 2) {
        log_msg(LOG_FILE, kMsgAborted);
        res = QF_RESULT_ABORTED;
      }
    }
    if (s.cipher) cipher_free(&cx);
    if (res != 0) {
      if (whole_md5) {
        uint8_t scratch[16];
        md5_final(scratch, &md);
      }
      if (cb->abort) cb->abort(1, tf, cb->ctx);
      if (file_result == 0 || res == QF_RESULT_ABORTED) file_result = res;
      if (res == QF_RESULT_ABORTED) break;
      continue;
    }
    tf->piece_crc = (whole || per_segment) ? crc : tf->crc;
    if (whole) {
      tf->crc = crc;
      if (whole_md5) {
        md5_final(tf->md5, &md);
        tf->flags |= QF_CHECKSUMS;
      }
      if (mail && mail_dialect(node) == kDialectTransX) std::memset(tf->md5, 0, 4);
    }
    if (cb->finish) {
      int f = cb->finish(window, tf, cb->ctx);
      if (f > res) res = f;
    }
    if (res != 0) {
      if (file_result == 0 || res == QF_RESULT_ABORTED) file_result = res;
      if (res == QF_RESULT_ABORTED) break;
      continue;
    }
    if (count > 1 && i < tf->segment_status.size())
      tf->segment_status[i] = uint8_t((tf->segment_status[i] | SEG_SENT) & ~SEG_RESEND);
  }
  if (opened_src) fio_close(s.src);
  return file_result;
}

int q_send_all(QueueNode* q, void* window, int row, const TransferCallbacks* cb, const QueueMasks* masks) {
  int acc = QS_RESULT_NONE;
  int prev = 0;
  while (QueueRecord* r = q_next_file(q, prev ? 1u : 0u, masks)) {
    os_sleep_ms(1, 2);
    int fr = q_send_file(r, q, window, row, cb);
    acc = q_merge_result(acc, fr);
    q_after_send(r, q, fr);
    prev = fr;
  }
  return acc;
}

// -------------------------------------------------------------- after sends

void q_after_send(QueueRecord* rec, QueueNode* q, int file_result) {
  if (!rec || !q) return;
  TransferFile& tf = rec->transfer;
  bool built = (tf.flags & QF_IN_MEMORY) != 0;
  QueueRecord* src = built ? rec->next : nullptr;
  if (file_result != 0) {
    if (built) q_record_free(rec);
    return;
  }
  QueueIndexRecord* e = q->index;
  NodeRecord* node = q->node;
  const uint32_t flags_before = tf.flags;
  bool tracked = !(tf.flags & QF_UNTRACKED);
  // Only a record that is in the .rq is rewritten there: an untracked file
  // has none, and writing at the last record's place would damage another.
  bool in_rq = e && e->rq && rec->self_offset != kNoRecord;

  // 1. The placeholder becomes a sent file.
  if (q_record_type(*rec) == QR_PLACEHOLDER) rec->size_type = q_size_type(QR_TRANSFER, q_record_length(*rec));
  tf.flags &= ~QF_IN_MEMORY;

  // 2. Log and count.
  if (!(q->flags & QN_SHARED)) {
    log_sent(node, kMsgLabelTo, tf);
    int idx = (q->flags & QN_NODE_TABLE) ? node_table_index(node) : -1;
    if (idx >= 0) stats_add_sent(tf.size, idx);
  } else if (e) {
    bool first = true;
    uint32_t segs = tf.segment_count ? tf.segment_count : 1;
    for (QueueRecord* r = e->records; r; r = r->next) {
      if (q_record_type(*r) != QR_SEGMENT_MAP) continue;
      SegmentMap& m = r->map;
      bool changed = false;
      for (uint32_t s = 0; s < segs && s < m.status.size(); ++s) {
        if ((m.status[s] & (SEG_SENT | SEG_RESEND)) == SEG_SENT) continue;
        changed = true;
        if (e->rq) m.status[s] = uint8_t((m.status[s] | SEG_SENT) & ~SEG_RESEND);
      }
      if (!changed) continue;
      log_sent(m.node, first ? kMsgLabelTo : kMsgLabelAlso, tf);
      first = false;
      int idx = node_table_index(m.node);
      if (idx >= 0) stats_add_sent(tf.size, idx);
      if (!built && e->rq && r->self_offset != kNoRecord) {
        long pos = fio_tell(e->rq);
        q_write_record(r, e->rq);
        fio_seek(e->rq, pos, SEEK_SET);
      }
    }
  }
  if (e) {
    for (const QueueRecord* r : q_index_recipients(e)) {
      std::string name = (tf.flags & QF_RECEIPT) ? msg(kMsgReceiptName) : tf.name;
      log_msg(LOG_FILE, kMsgSent, msg(kMsgLabelAlso, r->recipient.address.c_str()).c_str(), "", name.c_str(),
              "", static_cast<unsigned long>(tf.size));
    }
  }

  // 4. The source record is sent (in memory and in the .tq).
  if (src && q_record_type(*src) == QR_FILE) {
    src->file.flags |= QF_SENT;
    mark_sent_in_tq(q, src);
  }

  // 5. The tracking record in the .rq.
  bool rq_written = false;
  if (in_rq && ((e->flags & QI_RECORDING) || !built)) {
    tf.flags = (tf.flags | QF_SENT) & ~QF_RESEND;
    if (tf.send_count < 0xFF) ++tf.send_count;
    long pos = fio_tell(e->rq);
    q_write_record(rec, e->rq);
    fio_seek(e->rq, pos, SEEK_SET);
    rq_written = true;
  }
  // 6. Counted in the index.
  if (e && (e->flags & QI_RECORDING) && (q->flags & QN_IN_TQ) && tracked) {
    ++e->files;
    if (tf.flags & QF_RECEIPT) ++e->acked;
  }
  // 7. The copy is made safe and the index rewritten before the source may
  // go: a file that is neither in the outbound nor in the .rq would be lost.
  bool safe = true;
  if (e && e->rq && tracked) {
    if (rq_written && fio_sync(e->rq) != 0) safe = false;
    e->sent_time = uint32_t(time(nullptr));
    if (qidx_write(e) != 0) safe = false;
    if (rq_written && e->self_offset != kNoRecord && !sync_index()) safe = false;
  }

  // 3. Release the source.
  if (!(flags_before & QF_SENT) && built && !tf.path.empty() &&
      !((tf.flags & QF_MAIL_SPECIAL) && (tf.flags & (QF_DELETE | QF_TRUNCATE)))) {
    int list = (tf.flags & QF_DELETE) ? Q_LIST_DELETE : (tf.flags & QF_TRUNCATE) ? Q_LIST_TRUNCATE : Q_LIST_KEEP;
    uint64_t size = 0;
    uint16_t date = 0, time_w = 0;
    bool still = disk_stamp(tf.path, &size, &date, &time_w);
    if (!safe) {
      log_msg(LOG_ERROR, kMsgRqFailed, tf.path.c_str());
    } else if (still && (size != tf.size || date != tf.dos_date || time_w != tf.dos_time)) {
      // Written to while it was sent: what was added has not been sent.
      log_msg(LOG_ERROR, kMsgStillGrowing, tf.path.c_str());
    } else {
      q_release_file(tf.path.c_str(), list);
    }
  }
  if (built) q_record_free(rec);
}

void q_run_action(const QueueAction& a) {
  switch (a.kind) {
    case QA_DELETE:
      for (int i = 0; i < 6; ++i) {
        if (::unlink(a.name.c_str()) == 0 || errno == ENOENT) break;
        if (i < 5) os_sleep_ms(500, 0);
      }
      break;
    case QA_WRITE: {
      // A record of another mailer's queue file is marked only while it
      // still names what was sent.
      if (ob_mark_run(a)) break;
      FileHandle* f = fio_open(a.name.c_str(), "+Cs");
      if (!f) break;
      if (fio_seek(f, long(a.offset), SEEK_SET) == 0 && !a.data.empty())
        fio_write(a.data.data(), 1, std::min<size_t>(a.length, a.data.size()), f);
      fio_close(f);
      break;
    }
    case QA_RELEASE_DELETE:
      q_release_file(a.name.c_str(), Q_LIST_DELETE);
      break;
    case QA_RELEASE_TRUNCATE:
      q_release_file(a.name.c_str(), Q_LIST_TRUNCATE);
      break;
    default:
      break;
  }
}

// Whether an .rq holds anything a later session relies on: a sent file or
// a persistent copy.
static bool rq_has_records(uint32_t number) {
  std::string path = q_file_path(number, "rq");
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (!f) return false;
  QueueRecord* head = q_read_chain(f);
  fio_close(f);
  bool any = false;
  for (QueueRecord* r = head; r && !any; r = r->next) {
    uint8_t t = q_record_type(*r);
    any = t == QR_TRANSFER || t == QR_FILE;
  }
  q_free_chain(head);
  return any;
}

void q_finish(QueueNode* q, int session_result) {
  if (!q) return;
  if (q->node) q->node->state |= NODE_QUEUE_DONE;
  QueueIndexRecord* e = q->index;
  bool complete = session_result == QS_RESULT_ALL_SENT || session_result == QS_RESULT_NONE;
  if (e) {
    if (e->rq) {
      fio_close(e->rq);
      e->rq = nullptr;
    }
    if (complete && e->deadline == 0) {
      uint32_t hours = q->node ? q->node->receipt_hours : 0;
      e->deadline = e->sent_time + hours * 3600u;
      e->flags = (e->flags | QI_WAITING) & ~QI_RESENDING;
    }
    if (!(q->flags & QN_IN_TQ)) {
      qidx_write(e);
    } else {
      q_behind_wait(q);
      if (complete) fio_delete_name(q_file_path(q->number, "tq").c_str());
      bool nothing_sent = session_result == QS_RESULT_NONE || session_result == QS_RESULT_ALL_FAILED;
      if (nothing_sent && (e->flags & QI_RECORDING) && !rq_has_records(q->number)) {
        fio_delete_name(q_file_path(q->number, "rq").c_str());
      } else if (e->flags & (QI_RECORDING | QI_KEPT_NEW)) {
        qidx_write(e);
      }
    }
    if (complete || !(q->flags & QN_IN_TQ)) q->flags |= QN_FINISHED;
    q_free_records(q);
  }
  q->flags &= uint16_t(~(QN_IN_USE | QN_PREPARED));
  q->current = nullptr;
}

// ------------------------------------------------------------------- seams

void q_manifest_write(QueueNode* q) { mft_write_file(q); }
