/*
 * Writes receipts for received files and applies the receipts that come back for sent ones. On the
 * way out, rcpt_write renders one line in the dialect of the received file and appends it to an
 * .rpt file, which is either queued at once or left under its queue's number until
 * rcpt_flush_pending ends and queues it. On the way in, rcpt_read_file feeds native lines to
 * rcpt_apply_line, which parses a line of any dialect, finds the queue through queue.idx and marks
 * the file, or its segments, in that queue's .rq. One lock serialises the appends to receipt files
 * and the whole index and .rq update.
 */
#include "fido/rcpt.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/util.h"
#include "fido/inb.h"
#include "fido/q_add.h"
#include "fido/q_store.h"

// A default pthread mutex is not recursive, so code that holds it must not call rcpt_write,
// rcpt_flush_pending or rcpt_apply_line. The static helpers that touch the files do not lock;
// their callers do.
OsMutex g_rcpt_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The mail dialect sits in bits 3-5 of MailLink.style: a style of 0x18 gives (0x18 >> 3) & 7 = 3,
// the Allfix value.
constexpr uint8_t kDialectShift = 3;
constexpr uint8_t kMailDialectAllfix = 3;
// Despite the name, these options also go with the collected files that rcpt_flush_pending queues.
constexpr uint32_t kPerFileFlags = Q_ADD_PLAIN_TEXT | Q_ADD_RECEIPT | Q_ADD_KEEP_COPY | Q_ADD_DELETE;

// send_link may be cast to MailLink only after the send kind has been checked; for a null node or
// another kind the result is null.
const MailLink* mail_link(const NodeRecord* n) {
  if (n == nullptr || cfg_node_send_kind(*n) != LINK_MAIL) return nullptr;
  return static_cast<const MailLink*>(n->send_link);
}

bool is_mail_sender(const NodeRecord* n) { return n != nullptr && cfg_node_send_kind(*n) == LINK_MAIL; }

bool starts_nocase(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

bool has_address(const NodeRecord* n) { return n != nullptr && n->aka_count > 0 && n->akas != nullptr; }

// The text goes before the first line of a new receipt file. The native dialect starts with
// RCPT_HEADER, which rcpt_read_file requires; the others start with an empty line, and Trans puts
// the sending account in front when one can be found.
std::string header_lines(int dialect, const NodeRecord* sender) {
  if (dialect == RCPT_NATIVE) return std::string(RCPT_HEADER) + "\n";
  std::string h = "\n";
  const MailLink* ml = mail_link(sender);
  if (dialect == RCPT_TRANS && ml != nullptr && ml->account_mask != 0) {
    // The highest set bit of the mask selects the account: a mask of 6 gives index 2. When that
    // index lies beyond the account table, the Trans-Sender line is left out.
    int bit = 31;
    while (bit > 0 && !(ml->account_mask & (1u << bit))) --bit;
    if (g_cfg.accounts != nullptr && bit < int(g_cfg.account_count)) {
      const MailAccount& a = g_cfg.accounts[bit];
      h += "Trans-Sender: ";
      // strnlen bounds the copy by the array, so a name that fills its field without a terminator
      // is not read past its end.
      h += std::string(a.mail_user, strnlen(a.mail_user, sizeof a.mail_user));
      h += "@";
      h += std::string(a.mail_domain, strnlen(a.mail_domain, sizeof a.mail_domain));
      h += "\n";
    }
  }
  return h;
}

// Appends to a receipt file, creating it with its header lines. False when
// it could not be written.
bool append_line(const char* path, const std::string& header, const std::string& line, bool with_end) {
  FileHandle* f = fio_open(path, "awbCs");
  bool fresh = false;
  if (f == nullptr) {
    f = fio_open(path, "wcbCs");
    fresh = true;
  }
  if (f == nullptr) return false;
  // The header goes in only when the first open failed and the file had to be made, so later lines
  // collect under a single header.
  std::string text = fresh ? header + line : line;
  if (with_end) text += "end\n";
  bool ok = fio_write(text.data(), 1, text.size(), f) == text.size();
  if (ok) ok = fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  return ok;
}

// Parsed receipt line.
struct Receipt {
  // Stays -1 on every early return of parse_line, which is how a malformed line reaches
  // rcpt_apply_line as unknown.
  int status = -1;  // 1 positive, 0 negative, -1 neither
  int dialect = RCPT_NATIVE;
  // Tells what segment 0 means to apply_own: true, the receipt covers all segments; false
  // (Allfix), it names no segment.
  bool whole_file = true;
  bool marked = false;
  uint32_t queue = 0;
  uint32_t file_id = 0;
  uint32_t segment = 0;
  std::string logged;
  char* status_word = nullptr;  // where the status word starts in the line
};

bool hex_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Expects digits already checked by hex_digits, and at most 8 of them, to fit 32 bits: "1A" gives
// 1 * 16 + 10 = 26.
uint32_t hex_n(const char* s, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    v = v * 16 + uint32_t(c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
  }
  return v;
}

char* skip_blanks(char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

char* skip_word(char* s) {
  while (*s != '\0' && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') ++s;
  return s;
}

// Reads the line without changing it, but status_word points into it, so the buffer must outlive
// the result.
Receipt parse_line(char* line) {
  Receipt r;
  if (starts_nocase(line, "Ftn-") || starts_nocase(line, "id=")) {
    r.dialect = starts_nocase(line, "id=") ? RCPT_NATIVE : RCPT_FTN;
    // "Ftn-Receipt:" is 12 characters long; the minimum keeps the pointer inside a shorter line.
    char* id = r.dialect == RCPT_NATIVE ? line + 3 : line + std::min<size_t>(12, std::strlen(line));
    id = skip_blanks(id);
    char* end = skip_word(id);
    r.logged.assign(id, size_t(end - id));
    // An id is 8 hex digits of queue number, 8 of file id, an optional 'm' and a decimal segment
    // number. "id=0000001A00000005m2 Ack" gives queue 26, file 5, marked, segment 2, status 1.
    if (size_t(end - id) < 16 || !hex_digits(id, 16)) return r;
    r.queue = hex_n(id, 8);
    r.file_id = hex_n(id + 8, 8);
    const char* p = id + 16;
    if (*p == 'm' || *p == 'M') {
      r.marked = true;
      ++p;
    }
    // The 64-bit sum stops growing once it passes 32 bits and is then capped at 0xFFFFFFFF. That
    // is above any 16-bit segment count, so an oversized number matches no segment instead of
    // wrapping round to a real one.
    uint64_t seg = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && seg <= 0xFFFFFFFFu) seg = seg * 10 + uint32_t(*p++ - '0');
    r.segment = seg > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(seg);
    char* word = skip_blanks(end);
    r.status_word = word;
    if (starts_nocase(word, "Ack"))
      r.status = 1;
    else if (starts_nocase(word, "Nak"))
      r.status = 0;
    return r;
  }
  if (starts_nocase(line, "ALLFIX_")) {
    r.dialect = RCPT_ALLFIX;
    r.whole_file = false;
    size_t len = std::strlen(line);
    // Offsets 7 and 11 are used below without further checks: 7 is the letter that tells ACK from
    // ERR, 11 the first character after "ALLFIX_ACK:".
    if (len < 12) return r;
    r.logged = line + 7;
    char* p = line + 11;
    char* after = nullptr;
    r.queue = uint32_t(std::strtoul(p, &after, 16));
    if (after == p || *after == '\0') return r;
    // Exactly one separator character is stepped over between the queue number and the file id,
    // both hexadecimal.
    p = after + 1;
    r.file_id = uint32_t(std::strtoul(p, &after, 16));
    if (after == p) return r;
    if (line[7] == 'A' || line[7] == 'a')
      r.status = 1;
    else if (line[7] == 'E' || line[7] == 'e')
      r.status = 0;
    return r;
  }
  if (starts_nocase(line, "Trans-")) {
    r.dialect = RCPT_TRANS;
    char* value = skip_blanks(skip_word(line));
    char* end = skip_word(value);
    r.logged.assign(value, size_t(end - value));
    char* after = nullptr;
    // A Trans line carries a checksum of the id and no queue number, so queue stays 0 and
    // rcpt_apply_line has to search by sender.
    r.file_id = uint32_t(std::strtoul(value, &after, 16));
    if (after == value) return r;
    // A line end inside the text is no word and no blank: step over it,
    // or the scan would stand still on it.
    for (char* w = skip_blanks(end); *w != '\0'; w = skip_blanks(w == skip_word(w) ? w + 1 : skip_word(w))) {
      if (*w == 'O' || *w == 'o') {
        r.status = 1;
        break;
      }
      if (*w == 'R' || *w == 'r') {
        r.status = 0;
        break;
      }
    }
  }
  return r;
}

bool all_acked(const std::vector<uint8_t>& s) {
  for (uint8_t b : s)
    if (!(b & SEG_ACKED)) return false;
  return true;
}

// Returns early for a file already acknowledged, so a repeated receipt does not raise the entry's
// acked count twice.
void mark_acked(TransferFile* tf, QueueIndexRecord* e) {
  if (tf->flags & QF_ACKED) return;
  tf->flags = (tf->flags | QF_ACKED) & ~QF_RESEND;
  ++e->acked;
}

void mark_resend(TransferFile* tf, QueueIndexRecord* e, bool reset_time) {
  tf->flags |= QF_RESEND;
  e->flags |= QI_RESENDING;
  if (reset_time) e->sent_time = 0;
}

// Applies the receipt to a file of a queue that is not shared.
void apply_own(const Receipt& r, TransferFile* tf, QueueIndexRecord* e) {
  // Segments count only when the status list matches segment_count. Once all of them are
  // acknowledged, a further receipt is handled as one for the whole file.
  bool several = tf->segment_count >= 2 && tf->segment_status.size() == tf->segment_count;
  if (several && !all_acked(tf->segment_status)) {
    bool every = r.whole_file && r.segment == 0;
    // Segment numbers in receipts start at 1, the status list at 0: segment 3 is element 2. A
    // number out of range changes nothing.
    bool named = r.segment >= 1 && r.segment <= tf->segment_count;
    if (r.status == 1) {
      for (size_t i = 0; i < tf->segment_status.size(); ++i) {
        if (every || (named && i == r.segment - 1))
          tf->segment_status[i] = uint8_t((tf->segment_status[i] | SEG_ACKED) & ~SEG_RESEND);
      }
      // The file counts as acknowledged only with its last open segment; until then the entry's
      // acked count stays as it is.
      if (all_acked(tf->segment_status)) mark_acked(tf, e);
    } else {
      for (size_t i = 0; i < tf->segment_status.size(); ++i)
        if (every || (named && i == r.segment - 1)) tf->segment_status[i] |= SEG_RESEND;
      if (every || named) mark_resend(tf, e, false);
    }
    return;
  }
  if (r.status == 1) {
    mark_acked(tf, e);
  } else if (!(tf->flags & QF_RESEND)) {
    mark_resend(tf, e, true);
  }
}

// Applies the receipt to a shared queue's file; the sender's map is
// rewritten in the .rq.
void apply_shared(const Receipt& r, TransferFile* tf, QueueIndexRecord* e, QueueRecord* chain, uint32_t sender_id,
                  FileHandle* rq) {
  // Receipts without a segment number refer to the first segment, element 0 of each map.
  size_t idx = r.segment == 0 ? 0 : r.segment - 1;
  QueueRecord* mine = nullptr;
  for (QueueRecord* m = chain; m != nullptr; m = m->next)
    if (q_record_type(*m) == QR_SEGMENT_MAP && m->map.node_id == sender_id) mine = m;
  if (mine == nullptr || idx >= mine->map.status.size()) return;
  if (r.status == 1) {
    mine->map.status[idx] |= SEG_ACKED;
    // A shared file is done only when the maps of all destinations show this segment as
    // acknowledged; one map that lacks it, or is too short to hold it, keeps the file open.
    bool every = true;
    for (QueueRecord* m = chain; m != nullptr; m = m->next) {
      if (q_record_type(*m) != QR_SEGMENT_MAP) continue;
      if (idx >= m->map.status.size() || !(m->map.status[idx] & SEG_ACKED)) every = false;
    }
    if (every) mark_acked(tf, e);
  } else {
    mine->map.status[idx] |= SEG_RESEND;
    mark_resend(tf, e, true);
  }
  // Only the sender's map is written here; the caller writes the file record. The status list
  // keeps its length, so the record can be rewritten in place.
  q_write_record(mine, rq);
}

bool shared_has_map(QueueRecord* chain, uint32_t sender_id) {
  for (QueueRecord* m = chain; m != nullptr; m = m->next)
    if (q_record_type(*m) == QR_SEGMENT_MAP && m->map.node_id == sender_id) return true;
  return false;
}

}  // namespace

// An id that ends in '@' is cut at its first '-': "1234-56@" becomes "1234". Without a '-' it
// stays whole. The checksum in the receipt line and the one in the log are both taken over this
// shortened form.
std::string rcpt_trans_id(const char* id) {
  std::string s = id != nullptr ? id : "";
  if (!s.empty() && s.back() == '@') {
    size_t dash = s.find('-');
    if (dash != std::string::npos) s.resize(dash);
  }
  return s;
}

std::string rcpt_line(int dialect, int code, const char* id) {
  // The precision of 500 in the formats keeps a long id from pushing the status word and line end
  // out of the buffer.
  char buf[600];
  const char* text = id != nullptr ? id : "";
  bool neg = code == RCPT_NEGATIVE;
  switch (dialect & 3) {
    case RCPT_FTN:
      if (code == RCPT_CANCEL)
        std::snprintf(buf, sizeof buf, "Ftn-Cancel: %.500s\n", text);
      else if (code == RCPT_ERROR)
        std::snprintf(buf, sizeof buf, "Ftn-Error: %.500s\n", text);
      else
        std::snprintf(buf, sizeof buf, "Ftn-Receipt: %.500s %s\n", text, neg ? "Nak" : "Ack");
      break;
    case RCPT_ALLFIX:
      std::snprintf(buf, sizeof buf, "ALLFIX_%s: %.500s\n", neg ? "ERR" : "ACK", text);
      break;
    case RCPT_TRANS: {
      std::string t = rcpt_trans_id(text);
      std::snprintf(buf, sizeof buf, "Trans-Receipt: %08lX %s\n",
                    static_cast<unsigned long>(util_crc32_update(t.data(), t.size(), 0xFFFFFFFFu)), neg ? "REQ" : "OK");
      break;
    }
    default:
      std::snprintf(buf, sizeof buf, "id=%.500s %s\n", text, neg ? "Nak" : "Ack");
      break;
  }
  return buf;
}

// An explicit id takes precedence over the manifest's. A per-file receipt gets a unique file name
// and is queued before returning; a collected one is only appended here, and rcpt_flush_pending
// must run later to send it.
void rcpt_write(ReceivedFile* rf, int code) {
  if (rf == nullptr) return;
  NodeRecord* sender = rf->node;
  const char* id = rf->explicit_id[0] != '\0' ? rf->explicit_id : rf->manifest_id;
  int dialect = rf->flags & RF_DIALECT_MASK;
  const MailLink* ml = mail_link(sender);
  bool per_file = (sender != nullptr && (sender->flags & NODE_MANIFEST_MASK) == 1) ||
                  (ml != nullptr && ((ml->style >> kDialectShift) & 0x07) == kMailDialectAllfix);
  bool temp_no_addr = sender != nullptr && (sender->flags & NODE_TEMPORARY) && !has_address(sender);
  // A sender without an address has no receipt queue to collect in.
  if (rf->reply_queue == nullptr && !has_address(sender)) per_file = true;
  // From here on, a missing reply queue means there is a sender. A per-file receipt also implies
  // one, and a collected receipt without a reply queue implies that it has an address, so the uses
  // of sender and akas[0] below rest on this check and the one above.
  if (sender == nullptr && rf->reply_queue == nullptr) return;

  char path[256];
  const void* dest = nullptr;
  uint32_t dest_flag = 0;
  MailDestination md{};
  if (per_file) {
    std::snprintf(path, sizeof path, "%s%lx.rpt", g_cfg.work_dir, static_cast<unsigned long>(util_unique_next()));
    if (rf->reply_queue != nullptr) {
      // dest_flag tells q_add_files what dest points at, so the two have to be set together.
      dest = rf->reply_queue;
      dest_flag = Q_ADD_QUEUE;
    } else if (temp_no_addr || !has_address(sender)) {
      if (sender->name != nullptr) std::snprintf(md.name, sizeof md.name, "%s", sender->name);
      if (ml != nullptr) md.link = *ml;
      dest = &md;
      dest_flag = Q_ADD_MAIL_DEST;
    } else {
      dest = &sender->akas[0];
      dest_flag = Q_ADD_ADDR;
    }
  } else {
    // The queue found is kept in the ReceivedFile, so a further receipt for the same file goes to
    // the same queue. Its number names the .rpt, and rcpt_flush_pending builds the same name to
    // find it.
    if (rf->reply_queue == nullptr) rf->reply_queue = q_node_for_addr(&sender->akas[0], QN_OPT_RECEIPT);
    if (rf->reply_queue == nullptr) {
      log_msg(LOG_ERROR, RCPT_MSG_CANNOT_CREATE, id);
      return;
    }
    std::snprintf(path, sizeof path, "%s%lx.rpt", g_cfg.work_dir, static_cast<unsigned long>(rf->reply_queue->number));
  }

  // The receiver of the receipt: the queue's destination when it has one.
  const NodeRecord* to = sender != nullptr ? sender : rf->reply_queue->node;
  // A collected file gets its "end" line at the flush, since more receipts may follow; files for
  // mail receivers get none.
  bool with_end = per_file && !is_mail_sender(to);
  os_mutex_lock(&g_rcpt_lock);
  bool ok = append_line(path, header_lines(dialect, to), rcpt_line(dialect, code, id), with_end);
  os_mutex_unlock(&g_rcpt_lock);
  if (!ok) {
    log_msg(LOG_ERROR, RCPT_MSG_CANNOT_CREATE, id);
    return;
  }
  if (code == RCPT_NEGATIVE || code == RCPT_POSITIVE) {
    std::string verdict = msg(code == RCPT_NEGATIVE ? RCPT_MSG_NEGATIVE : RCPT_MSG_POSITIVE);
    if (dialect == RCPT_TRANS) {
      std::string t = rcpt_trans_id(id);
      log_write(LOG_RECEIPT, "%s %08lX %s", msg(RCPT_MSG_WRITTEN).c_str(),
                static_cast<unsigned long>(util_crc32_update(t.data(), t.size(), 0xFFFFFFFFu)), verdict.c_str());
    } else {
      log_write(LOG_RECEIPT, "%s %s %s", msg(RCPT_MSG_WRITTEN).c_str(), id, verdict.c_str());
    }
  } else if (code == RCPT_CANCEL) {
    log_msg(LOG_RECEIPT, RCPT_MSG_CANCEL, id);
  }
  // Runs after the append succeeded and outside g_rcpt_lock.
  if (per_file) q_add_files(dest, path, nullptr, kPerFileFlags | dest_flag);
}

// Handles the queues that carry all three pending flags. They are gathered under the list lock and
// worked on without it; nodes leave the list only when the whole list is torn down, so this must
// not run alongside a shutdown.
void rcpt_flush_pending() {
  constexpr uint16_t kPending = QN_IN_TQ | QN_RECEIPT | QN_IN_USE;
  std::vector<QueueNode*> pending;
  q_list_lock();
  for (QueueNode* q = g_queue_list; q != nullptr; q = q->next)
    if ((q->flags & kPending) == kPending) pending.push_back(q);
  q_list_unlock();
  for (QueueNode* q : pending) {
    // Nodes with this manifest setting get per-file receipts from rcpt_write, so they have no
    // collected file to look for; their in-use mark is still cleared below.
    if (!(q->node != nullptr && (q->node->flags & NODE_MANIFEST_MASK) == 1)) {
      char path[256];
      std::snprintf(path, sizeof path, "%s%lx.rpt", g_cfg.work_dir, static_cast<unsigned long>(q->number));
      if (fio_exists_name(path)) {
        if (!is_mail_sender(q->node)) {
          // Keeps the "end" line from landing in the middle of an append by rcpt_write.
          os_mutex_lock(&g_rcpt_lock);
          if (FileHandle* f = fio_open(path, "aw")) {
            fio_printf(f, "end\n");
            fio_sync(f);
            fio_close(f);
          }
          os_mutex_unlock(&g_rcpt_lock);
        }
        q_add_files(q, path, nullptr, kPerFileFlags | Q_ADD_QUEUE);
      }
    }
    // The mark is dropped only after the receipts were queued, and under the lock because it is a
    // read-modify-write of a word with other flags in it.
    q_list_lock();
    q->flags &= uint16_t(~QN_IN_USE);
    q_list_unlock();
  }
}

// Returns 0 and leaves the file in place when it cannot be opened or does not begin with
// RCPT_HEADER. Otherwise the file is used up: it is deleted and 1 returned, even when some lines
// could not be applied or the "end" line is absent.
int rcpt_read_file(const char* path, NodeRecord* sender) {
  if (path == nullptr) return 0;
  FileHandle* f = fio_open(path, "rbCs");
  if (f == nullptr) return 0;
  char line[512];
  // The header line is read as 255 characters at most.
  if (fio_gets(std::span(line).first(256), f) == nullptr ||
      std::strncmp(line, RCPT_HEADER, std::strlen(RCPT_HEADER)) != 0) {
    fio_close(f);
    return 0;
  }
  while (fio_gets(line, f) != nullptr) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    // Compared as a prefix in any letter case; whatever follows this line is ignored.
    if (starts_nocase(line, "end")) break;
    if (starts_nocase(line, "id=")) rcpt_apply_line(line, sender);
  }
  fio_close(f);
  fio_delete_name(path);
  return 1;
}

void rcpt_read_file_hook(const char* path, NodeRecord* sender) { rcpt_read_file(path, sender); }

// Returns 1 only when a line with the 'm' mark matched nothing and was shortened in place; every
// other outcome gives 0. A null or unaddressed sender has id 0, or whatever its record holds, and
// id 0 matches no queue by node.
int rcpt_apply_line(char* line, NodeRecord* sender) {
  if (line == nullptr) return 0;
  Receipt r = parse_line(line);
  if (r.status < 0) {
    log_msg(LOG_ERROR, RCPT_MSG_UNKNOWN_LINE, line);
    return 0;
  }
  uint32_t sender_id = sender != nullptr ? sender->node_id : 0;
  // '-' means no match yet, '+' applied, '?' queue found but not the file. Anything but '-' ends
  // the index loop, and the character is logged at the end.
  char mark = '-';
  bool marked_file = false;
  os_mutex_lock(&g_rcpt_lock);
  FileHandle* idx = qidx_open();
  for (long at = 0; idx != nullptr && mark == '-'; at += QIDX_RECORD_SIZE) {
    uint8_t b[QIDX_RECORD_SIZE];
    if (fio_seek(idx, at, SEEK_SET) != 0 || fio_read(b, 1, sizeof b, idx) != sizeof b) break;
    QueueIndexRecord e;
    qidx_decode(b, &e);
    e.self_offset = uint32_t(at);
    bool candidate;
    // Without a queue number, every queue of the sender is tried in turn. The other dialects need
    // the right number, and either the sender's own queue or a shared one.
    if (r.dialect == RCPT_TRANS)
      candidate = sender_id != 0 && e.node_id == sender_id;
    else
      candidate = e.number == r.queue && ((sender_id != 0 && e.node_id == sender_id) || (e.flags & QI_SHARED));
    if (!candidate) continue;
    std::string rq_path = q_file_path(e.number, "rq");
    FileHandle* rq = fio_open(rq_path.c_str(), "+bCs");
    if (rq == nullptr) continue;
    QueueRecord* chain = q_read_chain(rq);
    // A shared entry whose own node is the sender is treated like an unshared queue and needs no
    // segment map.
    bool shared = (e.flags & QI_SHARED) && !(sender_id != 0 && e.node_id == sender_id);
    if (shared) {
      if (sender_id == 0) {
        log_msg(LOG_ERROR, RCPT_MSG_SHARED_NO_ID);
        log_msg(LOG_ERROR, RCPT_MSG_SHARED_NO_ID2);
        q_free_chain(chain);
        fio_close(rq);
        continue;
      }
      if (!shared_has_map(chain, sender_id)) {
        q_free_chain(chain);
        fio_close(rq);
        continue;
      }
    }
    QueueRecord* file = nullptr;
    // A copy, because an Allfix match below derives the segment number from the file it hits.
    Receipt applied = r;
    for (QueueRecord* q = chain; q != nullptr && file == nullptr; q = q->next) {
      if (q_record_type(*q) != QR_TRANSFER) continue;
      const TransferFile& t = q->transfer;
      if (t.file_id == r.file_id) {
        file = q;
      } else if (r.dialect == RCPT_ALLFIX && r.file_id > t.file_id && r.file_id - t.file_id <= t.segment_count) {
        file = q;
        applied.segment = r.file_id - t.file_id;
      }
    }
    if (file == nullptr) {
      q_free_chain(chain);
      fio_close(rq);
      // A Trans receipt may belong to another queue of the same sender, so the search goes on; for
      // the others the queue number was exact and the search ends.
      if (r.dialect == RCPT_TRANS) continue;
      log_msg(LOG_TRACE, RCPT_MSG_NO_FILE,
              msg(r.status == 1 ? RCPT_MSG_NO_FILE_POS : r.status == 0 ? RCPT_MSG_NO_FILE_NEG : RCPT_MSG_NO_FILE_OTHER)
                  .c_str());
      mark = '?';
      break;
    }
    if (shared)
      apply_shared(applied, &file->transfer, &e, chain, sender_id, rq);
    else
      apply_own(applied, &file->transfer, &e);
    // The record reaches the disk before the index entry changes.
    q_write_record(file, rq);
    fio_sync(rq);
    fio_close(rq);
    q_free_chain(chain);
    // The changed flags, acked count and sent time go back over the same 28 bytes the entry was
    // read from.
    qidx_encode(e, b);
    if (fio_seek(idx, at, SEEK_SET) == 0) fio_write(b, 1, sizeof b, idx);
    fio_flush(idx);
    mark = '+';
    marked_file = true;
  }
  if (idx != nullptr) fio_close(idx);
  os_mutex_unlock(&g_rcpt_lock);
  log_write(LOG_RECEIPT, "%s %s (%c)", msg(RCPT_MSG_APPLIED).c_str(), r.logged.c_str(), mark);
  if (!marked_file) {
    log_msg(LOG_TRACE, RCPT_MSG_NOTHING_MARKED);
    // Cuts the status word and the blanks before it, so the caller is left with the bare id:
    // "id=0000001A00000005m2 Ack" becomes "id=0000001A00000005m2".
    if (r.marked && r.status_word != nullptr) {
      char* cut = r.status_word;
      while (cut > line && (cut[-1] == ' ' || cut[-1] == '\t')) --cut;
      *cut = '\0';
      return 1;
    }
  }
  return 0;
}
