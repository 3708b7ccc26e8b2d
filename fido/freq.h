// File requests: other systems ask for files by name (a netmail with FRQ
// in an arriving packet, a received "*.REQ" list). Each request line is
// resolved against the configured alias and directory lists, limited per
// requester per day, and answered by queueing the files found for the
// requester and, when something was missing or a limit was hit, a text
// reply.
//
// What a request may reach: a request names a file or a pattern, never a
// path ('/', '\\' and ".." are refused); it is matched only among the
// entries of each listed directory, and a match that resolves (through a
// symbolic link) to a place outside that directory is not served. The
// secure lists and the listed requester's limits are given only to the
// node the transport authenticated; a packet's origin address alone never
// earns them. A request's password is never logged nor repeated in a reply.
//
// The per-requester counters live in "freq.kov" in the working directory:
// u16 day of the year (local time) when the file was started, then 17-byte
// records {u32 node id, u32 own offset, u32 files today, u32 KB today,
// u8 flags}, a record of node id 0 followed by its key text with a NUL.
// The file lives for one day: when the day it was started is over, the
// next use (the start-up purge, or the first request of a new day in a
// resident daemon) starts it afresh. g_freq_lock makes find-or-add,
// resolving and writing back one unit, so two threads never append a
// record for the same requester nor overwrite each other's counters.
#pragma once
#include <cstdint>
#include <string>

#include "core/addr.h"
#include "core/os_thread.h"

struct NodeRecord;
struct MessageRecord;

constexpr uint32_t FREQ_RECORD_SIZE = 17;
constexpr uint32_t FREQ_KEY_MAX = 160;  // longest key text read back
constexpr uint8_t FREQ_REC_DAILY = 0x01;

// GeneralConfig.freq_flags
constexpr uint8_t FREQ_SEARCH_ALL = 0x80;     // the search goes on after the first matching file
constexpr uint8_t FREQ_DAILY_LISTED = 0x40;   // a new record of a listed requester is daily
constexpr uint8_t FREQ_DAILY_UNLISTED = 0x20; // ... of an unlisted requester
constexpr uint8_t FREQ_DROP_HANDLED = 0x10;   // handled request netmails and *.REQ files go

// Main-table messages.
constexpr uint32_t FREQ_MSG_REQUEST = 125;       // %s: request (LOG_DETAIL)
constexpr uint32_t FREQ_MSG_SENDING = 126;       // %s, %lu: path, KB (LOG_FILE)
constexpr uint32_t FREQ_MSG_FILES_LIMIT = 127;   // %s: path
constexpr uint32_t FREQ_MSG_KB_LIMIT = 128;      // %s: path
constexpr uint32_t FREQ_MSG_REFUSED = 129;       // %s, %s: limits line pattern, request
constexpr uint32_t FREQ_TXT_REFUSED = 130;       // %s, %s: pattern, request (reply)
constexpr uint32_t FREQ_MSG_NOT_FOUND = 131;     // %s: request
constexpr uint32_t FREQ_TXT_NOT_FOUND = 132;     // %s: request (reply)
constexpr uint32_t FREQ_MSG_NO_REPLY_FILE = 133; // %s: path (LOG_ERROR)
constexpr uint32_t FREQ_MSG_FILES_HITS = 134;    // %u, %u: hits, max files
constexpr uint32_t FREQ_TXT_FILES_HITS = 135;    // %u, %u (reply)
constexpr uint32_t FREQ_MSG_KB_HITS = 136;       // %u, %u: hits, max KB
constexpr uint32_t FREQ_TXT_KB_HITS = 137;       // %u, %u (reply)
constexpr uint32_t FREQ_MSG_PATH_REFUSED = 890;  // %s: request naming a path (LOG_ERROR)
constexpr uint32_t FREQ_MSG_OUTSIDE = 891;       // %s: match that leads out of its directory

// A requester's record as freq.kov holds it.
struct FreqRecord {
  uint32_t node_id = 0;
  uint32_t offset = 0;
  uint32_t files = 0;
  uint32_t kb = 0;
  uint8_t flags = 0;
  std::string key;  // node id 0 only
};

extern OsMutex g_freq_lock;

// At start-up: keeps the daily records of today, drops the others and the
// file of another day.
void freq_db_purge();
// The requester's record, appended when missing. 1 when it is in the file,
// 0 when the file cannot be used (the record then lives in memory only,
// for this request).
int freq_db_find_or_add(const NodeRecord* node, FreqRecord* out);
// Writes the record's 17 bytes at its offset: 1, or 0.
int freq_db_update(const FreqRecord& rec);
// The key text of a requester without node id: its first AKA with its
// domain, else the address of its mail link.
std::string freq_requester_key(const NodeRecord* node);

// Resolves and answers one request line for the requester. 1 when
// everything was found within the limits, 0 when a reply was queued for a
// refusal, something not found or a limit. The secure lists follow the
// requester's secure flag.
int freq_resolve_line(const char* line, NodeRecord* requester);

// The pkt_filter callback: a netmail with FRQ to one of our AKAs is
// resolved as one request. arg is the node the session authenticated (its
// rights go only to requests from its own addresses), or null. 1 drops the
// message (FREQ_DROP_HANDLED), 0 keeps it.
int freq_netmail_cb(MessageRecord* rec, const FtnAddr& origin, void* arg);

// A received "*.REQ" list answered for the sender: every line is a request;
// a line with a byte of 0x80 or above ends the processing (not a request
// list: the file stays). After a complete pass the file goes when
// FREQ_DROP_HANDLED is set.
void freq_process_req_file(const char* path, NodeRecord* sender);
