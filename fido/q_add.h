// Queuing files: every file that leaves the system enters the send queue
// through q_add_files. Also the post-send reference lists that decide when
// a sent file may be deleted or truncated, the shared encodings of e-mail
// destinations with equal mail settings, the small queue constructors for
// mail destinations and gateway routes, the file-box scan and the end of an
// outbound scan.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fido/q_store.h"

// q_add_files flags.
constexpr uint32_t Q_ADD_LIST = 0x1;          // names separated by blanks
constexpr uint32_t Q_ADD_DELETE = 0x2;        // delete after sending
constexpr uint32_t Q_ADD_TRUNCATE = 0x4;      // truncate after sending
constexpr uint32_t Q_ADD_KEEP_COPY = 0x8;     // persistent copy in the .rq
constexpr uint32_t Q_ADD_ADDR = 0x10;         // dest is an FtnAddr
constexpr uint32_t Q_ADD_QUEUE = 0x20;        // dest is a QueueNode
constexpr uint32_t Q_ADD_MAIL_DEST = 0x40;    // dest is a MailDestination
constexpr uint32_t Q_ADD_RECEIPT = 0x80;      // receipt file, receipt queue
constexpr uint32_t Q_ADD_HOLD = 0x100;
constexpr uint32_t Q_ADD_COUNT_ONLY = 0x200;  // references and rescan.q only
constexpr uint32_t Q_ADD_ARCMAIL = 0x400;
constexpr uint32_t Q_ADD_PACKET = 0x800;
constexpr uint32_t Q_ADD_PLAIN_TEXT = 0x1000;
constexpr uint32_t Q_ADD_TEMPORARY = 0x2000;  // path appended to rescan.q
constexpr uint32_t Q_ADD_OWN_NETMAIL = 0x4000;
constexpr uint32_t Q_ADD_FORWARDED = 0x8000;
constexpr uint32_t Q_ADD_MAIL_SPECIAL = 0x10000;
constexpr uint32_t Q_ADD_COPY_TQ = 0x20000;   // with KEEP_COPY: the whole .tq into the .rq first
constexpr uint32_t Q_ADD_KEEP_OPEN = 0x40000; // keep the .tq open (held_file)
constexpr uint32_t Q_ADD_CRASH = 0x80000;
constexpr uint32_t Q_ADD_NO_ROUTE = 0x100000;

// Post-send reference lists.
constexpr int Q_LIST_DELETE = 0;
constexpr int Q_LIST_TRUNCATE = 1;
constexpr int Q_LIST_KEEP = 2;
constexpr int Q_LIST_COUNT = 3;
constexpr uint32_t Q_REFLIST_MEMORY_MAX = 999;  // entries before a list spills

// Where a bare file name is looked for (set by the caller before
// q_add_files; none: the current directory).
extern const char* g_attach_dir;

// Queues every file matching `names` (wildcards allowed; with Q_ADD_LIST a
// blank-separated list) for `dest` (by Q_ADD_ADDR / Q_ADD_QUEUE /
// Q_ADD_MAIL_DEST), sent under `alias` when given. The queue, or none
// when nothing matched or with Q_ADD_COUNT_ONLY.
QueueNode* q_add_files(const void* dest, const char* names, const char* alias, uint32_t flags);
// Brackets one outbound scan: in between, a file named by several lists
// (a file echo's file sent to many links) is looked at once, and each
// later list takes the size and time that look gave.
void q_add_scan_begin();
void q_add_scan_end();
// Looks at a full path a flow list names, for the scan to find it looked
// at already; from the outbound's read-ahead thread during the scan.
void q_add_scan_look(const char* name);
// Appends a QueueAction to the queue's .tq (kind bit QA_CLOSE_HELD closes
// the held .tq afterwards). offset, data and length are stored for kind 2
// only.
void q_add_action(QueueNode* q, uint8_t kind, const char* path, uint32_t offset, const void* data,
                  uint32_t length);
void q_close_held(QueueNode* q);
// Appends a QueueRecipient (leading blanks skipped).
void q_add_text_record(QueueNode* q, const char* address);
// A temporary e-mail destination for a MailDestination (malloc'd).
NodeRecord* q_mail_node_new(const MailDestination* dest);
// A new listed queue for a MailDestination, its .tq begun with the type-4
// record.
QueueNode* q_new_mail_queue(const MailDestination* dest);
// A new listed queue for a gateway route entry (a GateEntry of a news
// area). The area's temporary node is made once, under the entry's mutex,
// and shared by all its queues; its pause bit is cleared. Null when the
// entry is no news area or memory runs out.
QueueNode* q_new_route_queue(void* entry);
// Queues every configured file box to its node (delete after sending).
void q_add_fileboxes();
// End of an outbound scan.
void q_end_run();
// The gateway lives above this library: the program sets this to the
// gateway's scan of the packets queued for its addresses, which the end of
// a scan runs when FidoNet mail or news is to be gated. Null: none.
extern void (*g_q_gate_scan_packets)();

// Reference lists (g_after_send_lock).
void q_reflist_add(const char* path, int list);
// The entry's count, or -1 when the list has no entry for the name.
int q_reflist_find(const char* path, int list);
// After a file was sent: counts it down and deletes or truncates it when
// its last use is done.
void q_release_file(const char* path, int list);
// Frees the three lists and closes their spill files (q_shutdown).
void q_reflist_free_all();

// Shared encodings of e-mail destinations.
constexpr uint8_t QS_DIALECT_MASK = 0x07;
constexpr uint8_t QS_ENCODING_SHIFT = 3;
constexpr uint8_t QS_ENCODING_MASK = 0x18;
constexpr uint8_t QS_RESEND = 0x20;    // NodeRecord.flags bit 3
constexpr uint8_t QS_RECEIPTS = 0x40;  // NodeRecord.link_kinds bit 6
constexpr uint8_t QS_SHARED = 0x80;    // already shared

struct QueueSharedItem {
  uint32_t size;
  std::string path;
  std::string name;  // empty: none
  bool has_name;
  uint8_t settings;
  uint8_t receipt_hours;
  uint32_t account_mask;
  uint32_t part_limit;
  QueueNode* queue;
  uint32_t offset;  // the QueueFile record in the queue's .tq
};
extern std::vector<QueueSharedItem> g_shared_items;

// The settings byte of a destination (dialect, encoding, resend, receipts).
uint8_t q_shared_settings(const NodeRecord* node);
// Whether a file with these q_add_files flags may share an encoding for
// this destination.
bool q_shared_allowed(const NodeRecord* node, uint32_t flags);
QueueSharedItem* q_shared_find(const char* path, const char* name, const NodeRecord* node);
QueueSharedItem* q_shared_add(const QueueFile& file, const NodeRecord* node, QueueNode* queue,
                              uint32_t offset);
// Links the destination queue `q` to the item's shared encoding. 0, or -1
// when the shared queue could not be made (the caller then queues the file
// normally).
int q_shared_link(QueueNode* q, QueueSharedItem* item);
