// Accounting: per-node statistics (slot 0 of a node in nodes.kov) with the
// run totals of the processing cycle, and the session history files, one
// record or line per session and node.
//
// History files are shared by every thread of this process (g_history_lock)
// and by other instances of it: they are opened with O_APPEND and every
// record or line goes out in one write, so concurrent appends never cut or
// overwrite each other. A binary file appears under its name only complete
// with its header record (built under a temporary name and linked into
// place), so two creators can never both write a header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/rec.h"

struct NodeRecord;

constexpr uint32_t HISTORY_RECORD_SIZE = 104;
constexpr uint32_t HISTORY_NAME_MAX = 30;
constexpr uint32_t HISTORY_FIRST_COLUMN = 31;

struct HistoryRecord {
  uint16_t year;  // four digits
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t zone;  // the node's first address; zone 0 = no address
  uint16_t net;
  uint16_t node;
  uint16_t point;
  uint8_t name_len;        // at most 30
  char name[HISTORY_NAME_MAX];  // not terminated when 30 long
  uint8_t mark;            // always 1
  uint8_t writer_byte;     // task number, or the binkp listener's number
  uint16_t duration;       // seconds
  // Counted in 64 bits; the record keeps 32 (a larger count is stored as
  // 0xFFFFFFFF).
  uint64_t bytes_received;
  uint64_t bytes_sent;
  // Memory only: when the session started.
  uint32_t start_time;
};

extern const RecTable g_history_record_table;

// The clock of this component (time(nullptr) unless a test sets another).
using StatsClock = time_t (*)();
extern StatsClock g_stats_clock;

void stats_history_encode(const HistoryRecord& r, uint8_t out[HISTORY_RECORD_SIZE]);
void stats_history_decode(const uint8_t in[HISTORY_RECORD_SIZE], HistoryRecord* r);

// False for an index outside the node table; otherwise the node's NodeStats
// is loaded or, when it has none yet, created zeroed (loaded and changed,
// appended to nodes.kov at the next flush), and true. Runs under the
// node's own lock, so one slot is made however many threads count at once.
bool stats_node_ensure(int node_index);
// One file of `bytes` into the run totals and, for a listed node (index
// >= 0), into its counters (amount in units of 32 bytes, rounded down).
// The run totals are 32-bit and stop at their largest value.
void stats_add_received(uint64_t bytes, int node_index);
void stats_add_sent(uint64_t bytes, int node_index);

// A fresh record stamped with the local time now, mark 1, the writer's
// byte, and with a node its first address and name; start_time = now.
void stats_history_make(HistoryRecord* r, uint8_t writer_byte, const NodeRecord* node);
// The text history line of a record, line end included.
std::string stats_history_line(const HistoryRecord& r);
// Appends the record to the history file at `path` (a configured path,
// translated here; empty: nothing). Text or binary by
// GeneralConfig.history_text; a binary record gets its duration now. A
// file that cannot be opened drops the record.
void stats_history_append(const char* path, HistoryRecord* r);
