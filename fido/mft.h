// Manifests: the sender lists every file of a queue with its CRC-32 and a
// transfer id before a directory or FTP session; the receiver keeps the
// listed files in its manifest store (curmnfst.q for this run, manifest.q
// for older entries, both in the queue directory) and checks each file that
// arrives against it, answering with receipts.
//
// Store entries: a 36-byte header (u32 node id, u32 crc, 16-byte MD5, u8
// id length, 3 zero bytes, u32 expiry, u32 flags) and the id text, written
// and read field by field. Every operation on the store files runs under
// g_mft_lock, so that the scans, appends and in-place rewrites of several
// receiving threads never interleave.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/os_thread.h"

struct FileHandle;    // core/fio.h
struct QueueNode;     // fido/q_store.h
struct ReceivedFile;  // fido/inb.h

constexpr uint32_t MFT_ENTRY_HEADER_SIZE = 36;
constexpr uint32_t MFT_ID_MAX = 255;
constexpr uint32_t MFT_NAMES_MAX = 5000;  // name table pairs
constexpr uint32_t MFT_LINE_MAX = 511;    // manifest lines read

// ManifestEntry.flags
constexpr uint32_t MFT_RECEIVED = 0x1;

struct ManifestEntry {
  uint32_t node_id{};
  uint32_t crc{};
  uint8_t digest[16]{};  // all zero: unknown
  uint32_t expiry{};
  uint32_t flags{};
  std::string id;  // at most MFT_ID_MAX bytes are stored
  long file_pos{-1};  // where mft_queue_read found it
};

// The name table of the manifests parsed in this session.
struct MftName {
  std::string name;
  std::string id;
};
extern std::vector<MftName> g_mft_names;
extern bool g_mft_names_made;  // created on first use, freed by mft_merge_current
extern OsMutex g_mft_lock;

// Main-table messages.
constexpr uint32_t MFT_MSG_ADDED = 212;       // %s: id
constexpr uint32_t MFT_MSG_MERGE_FAILED = 213;
constexpr uint32_t MFT_MSG_MERGE_FAILED2 = 214;
constexpr uint32_t MFT_MSG_PURGE_FAILED = 215;
constexpr uint32_t MFT_MSG_CRC_MISMATCH = 221;  // %s: name
constexpr uint32_t MFT_MSG_AGAIN = 222;         // %s: name
constexpr uint32_t MFT_MSG_NOT_LISTED = 223;    // %s: name
constexpr uint32_t MFT_MSG_MD5_MISMATCH = 224;  // %s: name

// Sender side: writes the manifest of the queue's loaded records (the
// records hang on q->index) into the temporary directory and puts it at the
// head of the loaded chain; sets QN_MANIFEST.
void mft_write_file(QueueNode* q);
// Receiver side: records the files listed in a received manifest for the
// sender node_id; the manifest file is deleted when it was one.
void mft_parse_file(const char* path, uint32_t node_id);
// 1 keep the file, 0 reject it; receipts are written as the check decides.
int mft_check_received(ReceivedFile* rf);

// Store primitives on an open store file. Read: 1 when an entry was read
// (file_pos set), 0 at the end or on a torn entry. Write: header and id at
// the current position; 0, or -1 on a failed write.
int mft_queue_read(FileHandle* f, ManifestEntry* e);
int mft_queue_write(FileHandle* f, const ManifestEntry* e);
bool mft_entry_equal(const ManifestEntry& a, const ManifestEntry& b);
// Adds the entry to curmnfst.q unless an equal one is stored (expiry set
// from keep_days).
void mft_queue_add(ManifestEntry* e);
// Appends curmnfst.q to manifest.q, frees the name table and deletes
// curmnfst.q (only after its entries are safely appended).
void mft_merge_current();
// Merges, then drops expired entries from manifest.q (through mfsttmp.q,
// synced and renamed over it).
void mft_purge();
