// The send queue store: the per-node queue files (*.tq, *.rq), the queue
// index queue.idx and the queue list in memory.
//
// Queue file: a chain of records linked by file offsets, the first at 0.
// Each record on disk is a 10-byte header (u32 next_offset, u32
// self_offset, u16 size_type: bits 0-3 type, bits 4-15 payload length)
// followed by the payload. Bytes may lie between records (an .rq keeps the
// sent data there), so readers follow next_offset only. Every field is
// read and written little-endian at its offset, never by copying a struct.
//
// Memory: records, queue nodes and index entries are C++ objects (new /
// delete through the functions below). Temporary destination records are
// malloc'd like the node table's records (core/cfg_nodes.h).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/os_thread.h"

constexpr uint32_t Q_HEADER_SIZE = 10;
constexpr uint32_t Q_PAYLOAD_MAX = 4095;
constexpr uint16_t Q_TYPE_MASK = 0x000F;
constexpr unsigned Q_LENGTH_SHIFT = 4;

// Record types (size_type bits 0-3).
enum QueueRecordType : uint8_t {
  QR_PLACEHOLDER = 0,  // a TransferFile being sent, or (length 0) a removed record
  QR_RECIPIENT = 2,    // QueueRecipient
  QR_TRANSFER = 3,     // TransferFile (.rq only)
  QR_MAIL_DEST = 4,    // MailDestination
  QR_ACTION = 5,       // QueueAction
  QR_SEGMENT_MAP = 6,  // SegmentMap
  QR_FILE = 7,         // QueueFile
  QR_MAIL = 8,         // QueueMail
};

// Stored sizes of the fixed parts.
constexpr uint32_t QF_FIXED_SIZE = 36;   // QueueFile
constexpr uint32_t TF_FIXED_SIZE = 47;   // TransferFile
constexpr uint32_t QA_FIXED_SIZE = 17;   // QueueAction
constexpr uint32_t SM_FIXED_SIZE = 14;   // SegmentMap
constexpr uint32_t QRCP_FIXED_SIZE = 4;  // QueueRecipient
constexpr uint32_t QM_FIXED_SIZE = 12;   // QueueMail
constexpr uint32_t MAIL_DEST_SIZE = 201;  // MailDestination
constexpr uint32_t MAIL_DEST_NAME_SIZE = 40;
constexpr uint16_t TF_SEGMENTS_MAX = 30000;

// QueueFile flags; the same word starts a TransferFile (T: TransferFile).
constexpr uint32_t QF_CHECKSUMS = 0x1;       // crc and md5 valid
constexpr uint32_t QF_RECEIPT = 0x2;         // the file is a receipt
constexpr uint32_t QF_UNTRACKED = 0x4;       // no type-3 record, not counted in the index
constexpr uint32_t QF_SENT = 0x8;            // sent (type 7: in this session)
constexpr uint32_t QF_RESEND = 0x10;         // resend requested
constexpr uint32_t QF_ACKED = 0x20;          // T: acknowledged or given up
constexpr uint32_t QF_PLAIN_TEXT = 0x40;     // mail body text: no checksums, never enciphered
constexpr uint32_t QF_IN_MEMORY = 0x80;      // T, memory only: built from a QueueFile
constexpr uint32_t QF_DELETE = 0x100;        // delete after sending
constexpr uint32_t QF_TRUNCATE = 0x200;      // truncate after sending
constexpr uint32_t QF_HOLD = 0x400;          // on hold
constexpr uint32_t QF_ARCMAIL = 0x800;       // mail bundle, named at send time
constexpr uint32_t QF_PACKET = 0x1000;       // packet, named at send time
constexpr uint32_t QF_OWN_NETMAIL = 0x2000;  // the queue's own netmail packet
constexpr uint32_t QF_TEMPORARY = 0x4000;    // listed in rescan.q
constexpr uint32_t QF_FORWARDED = 0x8000;    // forwarded mail text
constexpr uint32_t QF_MAIL_SPECIAL = 0x10000;
constexpr uint32_t QF_CRASH = 0x20000;

// Segment status bits (TransferFile and SegmentMap).
constexpr uint8_t SEG_SENT = 0x1;
constexpr uint8_t SEG_ACKED = 0x2;
constexpr uint8_t SEG_RESEND = 0x4;

// QueueAction kinds.
constexpr uint8_t QA_DELETE = 1;
constexpr uint8_t QA_WRITE = 2;
constexpr uint8_t QA_RELEASE_DELETE = 4;
constexpr uint8_t QA_RELEASE_TRUNCATE = 8;
constexpr uint8_t QA_CLOSE_HELD = 0x10;  // not stored: q_add_action closes the held .tq

// SegmentMap.flags
constexpr uint8_t SM_RECEIPTS = 0x1;  // NodeRecord.link_kinds bit 6
constexpr uint8_t SM_RESEND = 0x2;    // NodeRecord.flags bit 3

// The size field of a stored record: 32 bits. A file of 4 GiB or more is
// stored as 0xFFFFFFFF, "this size or more"; in memory sizes are 64-bit and
// whoever sends the file takes its real size from the file itself.
inline uint32_t q_size_field(uint64_t size) { return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size); }

// Type 7: a file queued for sending.
struct QueueFile {
  uint32_t flags{};
  uint16_t dos_date{};
  uint16_t dos_time{};
  uint32_t mtime{};
  uint64_t size{};  // stored through q_size_field
  uint32_t crc{};
  uint8_t md5[16]{};
  std::string path;
  std::string name;  // transfer name; empty: none
  bool has_name{};
};

// Type 3 (and a type-0 placeholder while it is sent): a file sent to a node
// that wants receipts.
struct TransferFile {
  uint32_t flags{};
  uint8_t md5[16]{};
  uint64_t size{};  // stored through q_size_field
  uint32_t file_id{};
  uint32_t crc{};
  uint16_t dos_date{};
  uint16_t dos_time{};
  uint32_t mtime{};
  uint8_t send_count{};
  uint16_t segment_count{};
  uint32_t segment_size{};
  // Memory only.
  std::string path;  // the local path (files built from a QueueFile)
  std::string name;  // transfer name
  std::vector<uint8_t> segment_status;  // with 2 or more segments
  uint32_t piece_crc{};
  uint16_t segment_no{};
  uint32_t piece_size{};
};

// Type 5: an action to run after the preceding file was sent.
struct QueueAction {
  uint8_t kind{};
  uint32_t offset{};
  uint32_t length{};
  std::string name;
  std::vector<uint8_t> data;  // kind 2
};

// Type 6: per-destination segment status of a shared encoding.
struct SegmentMap {
  uint32_t node_id{};
  NodeRecord* node{};  // looked up by node_id when read
  uint8_t flags{};
  uint8_t wait{};  // receipt_hours
  std::vector<uint8_t> status;
};

// Type 2: an additional e-mail recipient.
struct QueueRecipient {
  std::string address;
};

// Type 8: a forwarded mail.
struct QueueMail {
  std::string user;
  std::string domain;
  std::string recipient;
};

// Type 4: a mail destination (name + the 161-byte MailLink).
struct MailDestination {
  char name[MAIL_DEST_NAME_SIZE];
  MailLink link;
};
// 201 bytes <-> record.
void q_mail_dest_encode(const MailDestination& d, uint8_t out[MAIL_DEST_SIZE]);
void q_mail_dest_decode(const uint8_t in[MAIL_DEST_SIZE], MailDestination* d);

// A record in memory: the header, the next loaded record and the payload,
// decoded into the member its type names (only that one is meaningful).
// `payload` holds the stored bytes as read; q_record_encode builds them
// from the decoded member.
struct QueueRecord {
  uint32_t next_offset{};
  uint32_t self_offset{};
  uint16_t size_type{};
  QueueRecord* next{};
  std::vector<uint8_t> payload;
  QueueFile file;            // type 7
  TransferFile transfer;     // type 3, and a non-empty type 0 while sent
  QueueAction action;        // type 5
  SegmentMap map;            // type 6
  QueueRecipient recipient;  // type 2
  QueueMail mail;            // type 8
  MailDestination dest{};    // type 4
};

inline uint8_t q_record_type(const QueueRecord& r) { return uint8_t(r.size_type & Q_TYPE_MASK); }
inline uint32_t q_record_length(const QueueRecord& r) { return uint32_t(r.size_type >> Q_LENGTH_SHIFT); }
inline uint16_t q_size_type(uint8_t type, uint32_t length) {
  return uint16_t((length << Q_LENGTH_SHIFT) | (type & Q_TYPE_MASK));
}

// A fresh record (zeroed header and fields).
QueueRecord* q_record_new();
void q_record_free(QueueRecord* r);
// Decodes rec->payload into the member of its type (types 2-8; others
// stay undecoded). False when the payload is too short for its fixed part
// or a text is not terminated; the record then keeps its raw payload only.
bool q_record_decode(QueueRecord* rec);
// Builds the stored payload of the record's type from its decoded member
// (types 3 and 0 from `transfer`, type 0 with an empty transfer name and
// no flags as an empty payload; unknown types from `payload`). False when
// it would exceed Q_PAYLOAD_MAX.
bool q_record_encode(const QueueRecord& rec, std::vector<uint8_t>* out);

// Record primitives; all take the queue file's handle. 0 on success, -1 on
// failure.
//
// Appends a record header at the end of the file; the caller writes
// `length` payload bytes next. `header` describes the chain's last record
// (all zero for an empty chain) and afterwards the new one. A length above
// Q_PAYLOAD_MAX is refused.
int q_append_record(QueueRecord* header, FileHandle* f, uint8_t type, uint32_t length);
// q_append_record and the encoded payload of `rec` (its type and member).
int q_append_encoded(QueueRecord* header, FileHandle* f, const QueueRecord& rec);
// Reads the header at the current position and its payload; none on a short
// read, a payload beyond the end of the file, or a header whose
// self_offset is not where it was read.
QueueRecord* q_read_record(FileHandle* f);
// Rewrites the 10 header bytes at self_offset and flushes.
int q_write_record_header(const QueueRecord* rec, FileHandle* f);
// Rewrites header and payload in place (the length stays as stored: a
// payload that grew is refused).
int q_write_record(QueueRecord* rec, FileHandle* f);
// Reads the chain from offset 0: each record is read at the offset its
// predecessor names; a next_offset that does not lie beyond the record
// that names it ends the chain (no loops). Returns the head or none; the
// last record in *last when given.
QueueRecord* q_read_chain(FileHandle* f, QueueRecord** last = nullptr);
void q_free_chain(QueueRecord* head);

// Queue index entry (queue.idx, 28 bytes).
constexpr uint32_t QIDX_RECORD_SIZE = 28;
constexpr uint32_t QI_WAITING = 0x1;
constexpr uint32_t QI_RESENDING = 0x2;
constexpr uint32_t QI_WAIT_DROPPED = 0x8;
constexpr uint32_t QI_FINISHED = 0x10;
constexpr uint32_t QI_RECORDING = 0x20;     // records sent files into the .rq this session
constexpr uint32_t QI_RQ_PREPARED = 0x40;
constexpr uint32_t QI_RECEIPT = 0x80;
constexpr uint32_t QI_SHARED = 0x200;
constexpr uint32_t QI_KEPT_NEW = 0x800;     // kept-copy entry made in this cycle
constexpr uint32_t QI_KEPT = 0x1000;        // kept-copy entry

struct QueueIndexRecord {
  uint32_t self_offset{};
  uint32_t flags{};
  uint32_t number{};
  int16_t files{};
  int16_t acked{};
  uint32_t sent_time{};
  uint32_t deadline{};
  uint32_t node_id{};
  // Memory only.
  NodeRecord* node{};
  QueueRecord* records{};
  FileHandle* rq{};
  // The recipient records of `records`, gathered once by q_index_recipients
  // for `recipients_of` (the chain's head then): every sent file names them.
  std::vector<const QueueRecord*> recipients{};
  const QueueRecord* recipients_of{};
  bool recipients_known{};
};
void qidx_encode(const QueueIndexRecord& e, uint8_t out[QIDX_RECORD_SIZE]);
void qidx_decode(const uint8_t in[QIDX_RECORD_SIZE], QueueIndexRecord* e);

// QueueNode flags.
constexpr uint16_t QN_EQUAL_NEXT = 0x1;
constexpr uint16_t QN_EQUAL_PREV = 0x2;
constexpr uint16_t QN_NODE_TABLE = 0x4;
constexpr uint16_t QN_IN_TQ = 0x8;
constexpr uint16_t QN_INDEXED = 0x10;
constexpr uint16_t QN_SHARED = 0x20;
constexpr uint16_t QN_RECEIPT = 0x40;
constexpr uint16_t QN_FINISHED = 0x80;
constexpr uint16_t QN_PSEUDO = 0x100;
constexpr uint16_t QN_PREPARED = 0x200;
constexpr uint16_t QN_MANIFEST = 0x400;
constexpr uint16_t QN_IN_USE = 0x800;
constexpr uint16_t QN_TAKEN = 0x1000;
constexpr uint16_t QN_HELD_OPEN = 0x2000;
constexpr uint16_t QN_CRASH = 0x4000;
constexpr uint16_t QN_SENDABLE = 0x8000;

// A byte that the writer thread of fido/q_behind sets while the owner
// reads it; copies (the console's snapshot of the list) take its value.
struct QueueTqFlag {
  std::atomic<uint8_t> v{0};
  QueueTqFlag() = default;
  QueueTqFlag(const QueueTqFlag& o) : v(o.v.load()) {}
  QueueTqFlag& operator=(const QueueTqFlag& o) {
    v.store(o.v.load());
    return *this;
  }
  uint8_t load(std::memory_order m = std::memory_order_seq_cst) const { return v.load(m); }
  void store(uint8_t x, std::memory_order m = std::memory_order_seq_cst) { v.store(x, m); }
};

struct QueueNode {
  uint32_t number{};
  uint32_t packet2_number{};
  NodeRecord* node{};
  uint16_t flags{};
  QueueRecord last_record;  // header of the chain's last record
  QueueRecord* current{};   // send position in the loaded chain
  QueueIndexRecord* index{};
  QueueNode* prev{};
  QueueNode* next{};
  FileHandle* held_file{};
  // Records appended to the held .tq that are not written yet: they go
  // out together (q_held_flush), so that queueing a long flow list costs
  // a write per list, not three system calls per record. They start at
  // file offset held_pending_at; held_on_disk is the header of the last
  // record that is on disk, which the first of them is linked from once
  // they are written.
  std::vector<uint8_t> held_pending;
  uint32_t held_pending_at{};
  struct {
    uint32_t next_offset, self_offset;
    uint16_t size_type;
  } held_on_disk{};
  // QueueTqState (fido/q_behind.h): whether the .tq is made yet, or being
  // written behind the scan.
  QueueTqFlag tq_state{};
};

// Appends a record to the queue's held .tq (QN_HELD_OPEN) without writing
// it yet; it goes out with the others at q_held_flush, at the latest when
// the hold ends. 0, or -1 when it cannot be stored (too long, the file too
// large).
int q_held_append(QueueNode* q, const QueueRecord& rec);
// Writes the records q_held_append kept: all at once behind the file's
// last record, then the link to the first of them, so that the chain on
// disk never leads to a record that is not whole. 0, or -1 when the write
// failed (the records are dropped and the chain ends where it ended).
// Whoever reads or writes a held .tq other than through q_held_append
// calls this first.
int q_held_flush(QueueNode* q);

// The queue list, in q_node_compare order (g_queue_list_lock).
extern QueueNode* g_queue_list;

// q_node_for_addr options.
constexpr unsigned QN_OPT_RECEIPT = 0x1;
constexpr unsigned QN_OPT_NO_ROUTE = 0x2;

// Queue file names: "<queue dir><number in hex>.<ext>".
std::string q_file_path(uint32_t number, const char* ext);

// Loads the queue's chain onto its index entry (flag QN_INDEXED needed):
// the .tq with QN_IN_TQ, else the .rq; a missing file gives an empty
// chain. 0, or -1 without an index entry.
int q_load_records(QueueNode* q);
// The QR_RECIPIENT records of e->records in chain order, gathered again
// only when the chain was loaded anew or gained a head.
const std::vector<const QueueRecord*>& q_index_recipients(QueueIndexRecord* e);
void q_free_records(QueueNode* q);

void q_list_lock();
void q_list_unlock();
// The next free queue number (not 0, no .tq or .rq of that number).
uint32_t q_new_number();
int q_node_compare(const QueueNode* a, const QueueNode* b);
// Links a heap node made by q_node_new (or q_node_for_addr without an
// address) into the list and returns it; the list owns it from now on.
QueueNode* q_list_insert(QueueNode* node);
// Unlinks and frees (only while the whole list is torn down).
void q_list_remove(QueueNode* node);
// A zeroed heap node, not in the list.
QueueNode* q_node_new();
void q_node_free(QueueNode* node);

// The flags of the pseudo entries the send set makes for FTP script runs:
// a configured node whose script runs with nothing queued, and a script
// named on the command line with its temporary node.
constexpr uint16_t QN_PSEUDO_NODE_TABLE = QN_PSEUDO | QN_INDEXED | QN_NODE_TABLE;  // 0x114
constexpr uint16_t QN_PSEUDO_SCRIPT = QN_PSEUDO | QN_INDEXED;                       // 0x110
// A pseudo entry: a queue node that holds no files and is never in the
// list, for `node`, with the flags given (QN_PSEUDO among them). Null when
// memory runs out; the caller keeps the node then.
QueueNode* q_pseudo_entry_new(NodeRecord* node, uint16_t flags);
// Frees a pseudo entry; with free_node first its temporary node (the parts
// cfg_node_free_temp frees, then the record itself).
void q_pseudo_entry_free(QueueNode* entry, bool free_node);
NodeRecord* q_node_by_id(uint32_t id);
// The queue for an address (none: a fresh unlisted node whose destination
// the caller sets before q_list_insert). *made (when given) tells whether
// the queue is a new one, with a new number and no file yet.
QueueNode* q_node_for_addr(const FtnAddr* addr, unsigned options, bool* made = nullptr);
// A temporary destination record (malloc'd): zeroed, one address (when
// given), its own mutex, the temporary bit, bundle sequence and weekday.
NodeRecord* q_temp_node_new(const FtnAddr* addr);
// Frees a temporary destination as q_shutdown does.
void q_temp_node_free(NodeRecord* n);

// Index.
FileHandle* qidx_open();
QueueIndexRecord* qidx_add(QueueNode* q);
int qidx_write(QueueIndexRecord* e);
void qidx_reload();
// Compacts queue.idx (finished entries dropped with their .rq files)
// through queueidx.tmp, which is synced and renamed over queue.idx.
void qidx_compact();

// Stops every user of the send queue and frees the queue list.
void q_shutdown();
// q_shutdown, then qidx_compact.
void q_shutdown_compact();
// Recovers from the queue files another run left behind.
void q_recover();
// Clears the selection marks (NodeRecord.flags bits 4 and 6) of every
// queue node's destination.
void q_list_clear_node_marks();

// Fault injection for tests: when set, called with a step name between the
// writes of the queue files (record linked, header written, record
// complete, index entry added or rewritten, compaction copied and renamed),
// so that a test can kill the process at that point. Null in normal runs.
extern void (*g_q_crash_hook)(const char* step);

// A temporary record for an address from the nodelist index (fido/ndl.h),
// or null; freed with q_temp_node_free.
NodeRecord* ndl_lookup_temp(const FtnAddr& addr);
