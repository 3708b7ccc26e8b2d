// Partial-file reception: segments of files sent by mail are kept, one
// record per transfer id ("<crc of id>.ptl" or "r<n>.ptl" in the queue
// directory) and one file per segment, until every segment is there; the
// file is then joined, checked against the announced CRC-32 and MD5 and
// handed to received-file processing (a split mail without a name stays
// in the queue directory as "<record>.in").
//
// Segment numbers and totals are checked (1 <= n <= total <= PTL_SEGMENTS_MAX)
// before a bitmap grows; records are rewritten header-first in place, their
// length only ever grows; g_ptl_lock keeps operations of the fetch threads
// and of the ageing apart.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/os_thread.h"
#include "fido/q_store.h"

struct FileHandle;    // core/fio.h
struct ReceivedFile;  // fido/inb.h

constexpr uint32_t PTL_HEADER_SIZE = 60;
constexpr uint32_t PTL_SEGMENTS_MAX = TF_SEGMENTS_MAX;
constexpr uint32_t PTL_ID_MAX = 255;
constexpr uint32_t PTL_NEVER = 0xFFFFFFFFu;

// PartialRecord.flags
constexpr uint8_t PTL_DIALECT_MASK = 0x03;
constexpr uint8_t PTL_LOCAL_ID = 0x04;
constexpr uint8_t PTL_REQUESTS_SHIFT = 3;
constexpr uint8_t PTL_REQUESTS_MASK = 0x38;
constexpr uint8_t PTL_CRC_VALID = 0x40;
constexpr uint8_t PTL_MD5_VALID = 0x80;

struct PartialRecord {
  uint32_t next_request{};
  uint32_t expiry{};
  uint32_t node_id{};
  uint16_t total{};
  uint16_t received{};
  uint8_t flags{};
  uint32_t crc{};
  uint8_t md5[16]{};
  std::string id;
  std::vector<uint8_t> bitmap;
  std::string name;  // empty: a split mail
  bool has_sender{};  // a temporary sender: its MailDestination follows
  MailDestination sender{};
};

extern OsMutex g_ptl_lock;

// Main-table messages.
constexpr uint32_t PTL_MSG_SEGMENT = 392;       // %u, %u: segment, total
constexpr uint32_t PTL_MSG_SEGMENT_NO_TOTAL = 393;  // %u: segment
constexpr uint32_t PTL_MSG_COMPLETE = 394;
constexpr uint32_t PTL_MSG_JOINED = 395;        // %s, %s: sender, name
constexpr uint32_t PTL_MSG_CRC_BAD = 396;       // %s: name or id
constexpr uint32_t PTL_MSG_MD5_BAD = 397;       // %s: name or id
constexpr uint32_t PTL_MSG_DROP_NAME = 398;     // %s: name
constexpr uint32_t PTL_MSG_DROP_ID = 399;       // %s: id
constexpr uint32_t PTL_MSG_DROPPED = 400;
constexpr uint32_t PTL_MSG_CANNOT_OPEN = 401;   // %s: record path
constexpr uint32_t PTL_MSG_EXPIRED = 402;       // %s: name or id
constexpr uint32_t PTL_MSG_REQUESTED = 403;     // %s: name or id

// ptl_store_segment results.
constexpr int PTL_STORED = 0;    // kept (and joined when it completed a file)
constexpr int PTL_REFUSED = 1;   // bad segment number or total: the segment is dropped
constexpr int PTL_FAILED = -1;   // a local failure: nothing changed, try the mail again later

// Bitmap bytes: non-zero is a received segment; PTL_SEG_PROVEN marks one
// whose carrier proved the sender.
constexpr uint8_t PTL_SEG_RECEIVED = 1;
constexpr uint8_t PTL_SEG_PROVEN = 2;

// Stores one segment (from `source` when given, else from rf->path, which
// is deleted afterwards) and joins the file when it completes it. proven:
// whether whatever carried this segment proved its sender (a session
// always has; a mail only with a valid Ftn-Auth digest or envelope). A
// named file goes to the sender's secure inbound only when every segment
// was proven; otherwise it is joined into the normal inbound.
int ptl_store_segment(ReceivedFile* rf, FileHandle* source, bool proven = true);
// 1 when a record of this id exists (its path and record name), 0
// otherwise (path and name for a new record).
int ptl_find(const char* id, std::string* path, std::string* name);
// Reads header, id, bitmap, name (and the stored sender) from the start
// of the file: 1, or 0 for a short or inconsistent record.
int ptl_read(PartialRecord* rec, FileHandle* f);
void ptl_free(PartialRecord* rec);
// Writes the whole record from offset 0: 0, or -1.
int ptl_write(const PartialRecord* rec, FileHandle* f);
// 1 when a receipt with `code` for the record's id was written to its sender.
int ptl_request_resend(FileHandle* f, PartialRecord* rec, int code);
// Drops the record of this id and its segment files (a sender's cancel).
void ptl_drop(const char* id);
// After an inbound pass: expired records dropped, missing segments asked for.
void ptl_age();
