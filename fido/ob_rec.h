// What the readers and writers of the other mailers' queue files share:
// length-prefixed texts inside fixed fields, the hold and crash rules of
// their records, the wait for the lock on a queue file's first byte, the
// one-write append of a writer, and the post-send marks.
//
// A queue file belongs to the other mailer, which may rewrite it at any
// time. So a record is marked only after its items were sent, and only
// while it still names what was sent: the mark re-reads the record at the
// remembered offset and compares its address and file fields with what the
// scan read, and it changes only the bits the mark is about, leaving what
// the other mailer changed meanwhile. A record whose items were queued one
// by one (several names) is marked when the last of them was sent; one
// that was never sent stays waiting in the other mailer's file.
//
// Writers lock the first byte of the file (the lock the px files are read
// under), append the whole record with one write and sync it; they never
// append to a file whose length is not a whole number of records, which
// would shift every record after it.
//
// Readers never read past the end of the file and never take a field's
// contents beyond the field: a length byte larger than its field, a string
// running out of its record or an offset outside it makes the record
// unusable (logged and skipped), and a damaged length ends the file.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/addr.h"

struct FileHandle;
struct QueueAction;
struct QueueNode;

// Log texts of the queue-file readers and writers (main table).
constexpr uint32_t OB_MSG_BAD_HEADER = 102;     // %s: not a file queue header
constexpr uint32_t OB_MSG_NO_FILE = 103;        // %s: directory without its file queue
constexpr uint32_t OB_MSG_BAD_VERSION = 404;    // %s, %u: unknown version
constexpr uint32_t OB_MSG_LOCK_WAIT = 427;      // %s: waiting for the lock (console)
constexpr uint32_t OB_MSG_NOT_SENT_NAME = 428;  // %s, %s: a name that is not sent
constexpr uint32_t OB_MSG_LOCKED = 429;         // %s: the lock did not come
constexpr uint32_t OB_MSG_BAD_LENGTH = 566;     // %s, %li: damaged record, reading stopped
constexpr uint32_t OB_MSG_PARTIAL = 880;        // %s, %li: incomplete record at the end
constexpr uint32_t OB_MSG_BAD_RECORD = 881;     // %s, %li: record not usable, skipped
constexpr uint32_t OB_MSG_CHANGED = 882;        // %s, %li: record changed, not marked
constexpr uint32_t OB_MSG_MARK_FAILED = 883;    // %s, %li: mark not written
constexpr uint32_t OB_MSG_NOT_APPENDED = 884;   // %s: attach not written

// --- Texts in fields ---

// The length-prefixed text of a field of `size` bytes (one length byte,
// then the text). False when the length runs past the field or the text
// holds a NUL.
bool ob_pstr_get(const uint8_t* field, size_t size, std::string* out);
// Writes `text` length-prefixed into the field (the rest left as it is);
// false when it does not fit or holds a NUL.
bool ob_pstr_put(uint8_t* field, size_t size, const std::string& text);
// A NUL-terminated text inside a field of `size` bytes; false when the
// field holds no NUL (a text that fills its field is cut, not trusted).
bool ob_cstr_get(const uint8_t* field, size_t size, std::string* out);
// The blank-separated words of a text.
std::vector<std::string> ob_words(const std::string& text);

// --- Records ---

// The q_add_files flags of a record's hold and crash marks: hold unless
// send_hold; crash gives hold without send_crash, crash with crash_now,
// else nothing.
uint32_t ob_hold_crash_flags(bool hold, bool crash);
// Whether a file request of a record with these queue flags goes out:
// always when it got hold or crash, else only with foreign_freqs.
bool ob_request_allowed(uint32_t queue_flags);
// The address of a record's numbers, the domain from the zone; false for
// zone 0 or net and node both 0 (nothing to send to).
bool ob_addr_of(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, FtnAddr* out);
// A record's address text ("zone:net/node[.point]"), the domain from the
// zone; false when it is not one.
bool ob_addr_text(const std::string& text, FtnAddr* out);
// Reads `len` bytes at `offset`: the number read (less at the end of the
// file).
size_t ob_read_at(FileHandle* f, uint64_t offset, uint8_t* buf, size_t len);

// Calls `each` with every whole record of `size` bytes from `first` on,
// in order, until the end of the file; a torn record at the end is logged
// (message 880) and not read. Offsets stay within 32 bits.
void ob_each_record(FileHandle* f, const std::string& file, uint32_t first, uint32_t size,
                    const std::function<void(uint32_t offset, std::vector<uint8_t>& rec)>& each);

// --- Locks ---

// How long a reader or writer waits for the lock on a queue file's first
// byte, in ticks of 10 ms (6000: a minute). Tests shorten it.
extern std::atomic<int32_t> g_ob_lock_wait_ticks;

enum ObOpenResult : int {
  OB_OPEN_OK = 0,
  OB_OPEN_MISSING = 1,  // no such file
  OB_OPEN_FAILED = 2,   // it is there but cannot be opened
  OB_OPEN_LOCKED = 3,   // its first byte stayed locked (message 429 logged)
};
// Opens `path` with the fio mode and takes the lock on its first byte,
// retrying every 100 ms for up to g_ob_lock_wait_ticks; while it waits,
// message 427 is shown once on the console. Null unless *result is
// OB_OPEN_OK; the lock goes with fio_close.
FileHandle* ob_open_locked(const std::string& path, const char* mode, int* result);

// Appends one record to a queue file of `record_size` records behind a
// header of `header_size` bytes, under the lock on its first byte, with one
// write, synced. A file that is missing or empty gets `header` (when
// given, header_size bytes) in the same write. 1 when written; 0 when the
// file cannot be opened or locked, its length is not a whole number of
// records (message 884) or the write fails.
int ob_append_record(const std::string& path, size_t header_size, const uint8_t* header, const uint8_t* record,
                     size_t record_size);

// --- Marks after sending ---

// A kind of record that can be marked: how it is read again at its offset
// and which of its bytes name what it sends.
struct ObRecordKind {
  const char* name;
  bool locked;  // the file is locked by its first byte while it is marked
  // The record at `offset` as a whole: false when it is not there whole or
  // is not sound.
  bool (*read_at)(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec);
  // What names the record's item: its address and file fields.
  std::string (*identity)(const std::vector<uint8_t>& rec);
};

// One record a scan took: what it was and how it is marked once sent.
struct ObTake {
  std::string file;  // the queue file
  uint32_t offset = 0;  // the record's offset
  const ObRecordKind* kind = nullptr;
  std::vector<uint8_t> rec;  // the record as read
  uint32_t mark_offset = 0;  // where the mark is written
  std::vector<uint8_t> marked;  // the bytes there after marking
  int items = 0;  // post-send actions recorded
};
// Starts a take: `mark_len` bytes at `mark_offset` (inside the record)
// become `marked` after sending; fill marked from rec before changing it.
void ob_take_begin(ObTake* t, const std::string& file, uint32_t offset, const ObRecordKind* kind,
                   std::vector<uint8_t> rec, uint32_t mark_offset, size_t mark_len);
// One queued item of the take: its post-send action on q (QA_WRITE, plus
// QA_CLOSE_HELD when `close_held`).
void ob_take_item(ObTake* t, QueueNode* q, bool close_held);
// Makes the take's marks known to the post-send actions; nothing when no
// item was recorded.
void ob_take_commit(const ObTake& t);
// Forgets the takes of a queue file (the previous run's queue is gone
// before every scan).
void ob_takes_forget(const std::string& file);
// The post-send action of a queue-file mark: true when it was one (then
// it was written, or refused with message 882 when the record changed);
// false for any other action.
bool ob_mark_run(const QueueAction& a);

// --- Queueing ---

// Queues each name of `names` for `addr` (the first one queued gives the
// queue for the rest) with `flags` (without a destination flag; the queue
// is kept open between the names and closed after the last) and records
// the take's action behind each one queued. The queue, or null when
// nothing was queued.
QueueNode* ob_queue_names(ObTake* t, const FtnAddr& addr, const std::vector<std::string>& names,
                          const char* alias, uint32_t flags);
