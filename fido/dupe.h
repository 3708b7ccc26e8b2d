// The duplicate-file base: dupe.q in the queue directory remembers every
// received file by CRC-32, MD5, transfer name and sender until it expires.
//
// Record (45 bytes, little-endian, then an optional name):
//   +0 u32 CRC-32 register   +4 u8[16] MD5   +20 char[13] short name
//   +33 u32 long-name flag (non-zero: the NUL-terminated name follows)
//   +37 u32 expiry (time_t seconds)   +41 u32 sender's node id
//
// Receivers of several sessions check at the same time: a check holds
// g_dupe_lock (threads) and an exclusive flock on dupe.q (other
// processes) from its scan through its append, so no two checks interleave
// and none loses a record. The purge rewrites the file through dupe.tmp and
// a rename under the same locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/os_thread.h"

constexpr size_t DUPE_RECORD_SIZE = 45;
constexpr size_t DUPE_SHORT_NAME = 13;  // field size: names of up to 12 characters
constexpr size_t DUPE_NAME_MAX = 511;   // longest long name read back

struct DupeRecord {
  uint32_t crc;
  uint8_t digest[16];
  std::string name;
  uint32_t expiry;
  uint32_t node_id;
};

// The record's bytes (45, plus the name and its NUL when longer than 12).
std::string dupe_encode(const DupeRecord& r);

extern OsMutex g_dupe_lock;

// 1 when the file was seen before (same CRC, digest and node id, name equal
// ignoring case), else 0 after recording it with expiry now +
// (GeneralConfig.keep_days bits 0-5) days. A base that cannot be opened
// makes every file new and records nothing.
int dupe_check_add(uint32_t crc, const uint8_t digest[16], const char* name, uint32_t node_id);
// The same with the clock given (tests).
int dupe_check_add_at(uint32_t crc, const uint8_t digest[16], const char* name, uint32_t node_id, time_t now);

// Rewrites dupe.q without the records expired at the start of the purge.
void dupe_purge();
void dupe_purge_at(time_t now);
