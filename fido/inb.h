// Processing of received files: duplicate check, unpacking, packet scans,
// statistics, name case, and what follows a session. Every transport ends a
// received file here: collecting transports hand their whole collection
// loop to inb_process_session, the others call inb_file_arrived per file.
//
// A file appears in an inbound only complete and on disk: transports write
// it through an InbWriter (a temporary name in the inbound directory, fsync,
// then a rename that never replaces an existing file), and files that are
// already somewhere else arrive through inb_move_free, which copies across
// file systems under a temporary name as well. A failed write, flush, sync
// or close is a failed file, so the sender can be told.
//
// Names that come from a peer are never used as patterns: existence tests
// and deletes take the name literally (fio_exists_name, fio_delete_name),
// and inb_safe_name makes a name fit for the disk before it is used.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/addr.h"
#include "core/cipher.h"
#include "core/md5.h"

struct NodeRecord;     // core/cfg_nodes.h
struct QueueNode;      // fido/q_store.h
struct FileHandle;     // core/fio.h
struct MessageRecord;  // fido/msg.h

// The context of one received file (memory only). The digests cover the
// received data after deciphering; the MD5 is started with the sender's
// session password when it has one.
struct ReceivedFile {
  NodeRecord* node;
  QueueNode* reply_queue;
  char name[256];  // a transfer name may be as long as a file name
  char path[512];
  char manifest_id[256];
  char explicit_id[256];
  uint64_t size;
  Md5Ctx md5;
  uint32_t crc;  // CRC-32 register, started at 0xFFFFFFFF, never inverted
  uint32_t announced_crc;
  uint8_t announced_md5[16];
  char* decrypt;
  uint32_t segment_no;
  uint32_t segment_count;
  uint8_t flags;
};

// ReceivedFile.flags
constexpr uint8_t RF_DIALECT_MASK = 0x03;  // receipt dialect: 0 native, 1 Ftn-, 2 ALLFIX_, 3 Trans-
constexpr uint8_t RF_CRC_VALID = 0x04;     // announced_crc holds the whole-file CRC
constexpr uint8_t RF_MD5_VALID = 0x08;     // announced_md5 holds the whole-file MD5
constexpr uint8_t RF_FREQ_ALLOWED = 0x20;  // file requests from this sender are answered
constexpr uint8_t RF_NO_DUPE = 0x10;       // not a candidate for the duplicate check (a mirrored copy)

// Classes a collecting transport is asked for, in this order.
constexpr int INB_CLASS_MANIFEST = 0;
constexpr int INB_CLASS_RECEIPT = 1;
constexpr int INB_CLASS_FILE = 2;

// inb_file_arrived options.
constexpr int INB_SESSION = 0x1;   // received in a session: unpack when asked, count statistics
constexpr int INB_FIDO2INT = 0x2;  // drop notification netmails from packets
constexpr int INB_NO_DUPE = 0x4;   // no duplicate check (members unpacked from an archive)

// Main-table messages.
constexpr uint32_t INB_MSG_RECEIVED = 32;       // %s, %s, %lu: sender, transfer name, size
constexpr uint32_t INB_MSG_NOTIFICATION = 234;  // notification netmail dropped
constexpr uint32_t INB_MSG_DUPLICATE = 235;     // %s: transfer name of a duplicate, deleted

// The fetch function of a collecting transport. Classes 0 and 1: names the
// peer's next manifest or receipt file in rf->name and rf->path (it may stay
// where it is). Class 2: copies the next file into inbound_dir under a free
// name (an InbWriter does that), deciphering it with `cipher` when
// rf->decrypt is set, and fills path, name, size, crc and md5 (updating the
// digest context it was given). Positive: a file taken; 0: none of the
// class left; negative: a file taken whose transfer failed. `state` is the
// transport's own iteration state, passed back unchanged on every call.
using InbFetchFn = int (*)(int file_class, const char* inbound_dir, ReceivedFile* rf, void** state,
                           CipherCtx* cipher, void* session);
// Optional: called after every fetch that did not fail.
using InbDoneFn = void (*)(void* session, ReceivedFile* rf);

struct FetchCallback {
  InbFetchFn fetch;
  InbDoneFn done;  // may be null
};

// The neighbours received-file processing calls into: manifests, receipts,
// file requests (fido/freq.h) and the robot (fido/fix.h); tests replace
// them to watch what is handed over.
struct InbHooks {
  // Manifests: parse a peer's manifest file for the node id.
  void (*mft_parse_file)(const char* path, uint32_t node_id);
  // Manifests: 1 accepts a received file, 0 rejects it (the check answers
  // the sender itself); negative: no verdict, the transfer's own result
  // decides.
  int (*mft_check_received)(ReceivedFile* rf);
  // Manifests: merge the entries of this run.
  void (*mft_merge_current)();
  // Receipts: read a peer's receipt file.
  void (*rcpt_read_file)(const char* path, NodeRecord* node);
  // File requests in netmail; arg is the sender (NodeRecord*) or null.
  int (*freq_netmail_cb)(MessageRecord* rec, const FtnAddr& origin, void* arg);
  // The robot's netmail.
  int (*fix_netmail_cb)(MessageRecord* rec, const FtnAddr& origin, void* arg);
  // A received request file (*.REQ) answered for the sender.
  void (*freq_process_req_file)(const char* path, NodeRecord* sender);
};
extern InbHooks g_inb_hooks;

// Runs a collecting transport's loop for one node: its manifests (when the
// node has a manifest mode), its receipts (when it wants receipts), then
// its files. The number of files that reached the inbound.
int inb_process_session(NodeRecord* node, void** state, void* session, InbFetchFn fetch, InbDoneFn done);
inline int inb_process_session(NodeRecord* node, void** state, void* session, const FetchCallback& cb) {
  return inb_process_session(node, state, session, cb.fetch, cb.done);
}

// Finishes one received file lying at rf->path: duplicate check, unpacking,
// packet filters, file requests, statistics, name case and, for one mailer
// type, the move to its own directories. rf->path is updated when the file
// moves; a duplicate is deleted. The MD5 context is finalised here when the
// duplicate check runs.
void inb_file_arrived(ReceivedFile* rf, int options);

// Packet filter: 1 drops a notification netmail ("Fido2Int - Files sent"),
// 0 keeps every other message.
int inb_fido2int_cb(MessageRecord* rec, const FtnAddr& origin, void* arg);

// After the sessions of a pass: touches the spool and arrival semaphores,
// runs the program "between" when something happened (or when configured to
// run always and allow_between is set), and clears g_mail_arrived and
// g_spool_written_count.
void inb_after_session(int allow_between);

// The inbound directory of a sender (the secure one for a secure node,
// except with mailer type 13), as configured; null sender: the inbound.
const char* inb_inbound_dir(const NodeRecord* node);

// A received name made fit for the disk into out (size >= 2): only its last
// component (after '/', '\\' or a drive "X:"), without blanks at its ends,
// control characters replaced by '_', a leading '.' or '-' replaced by '_',
// cut to size - 1 bytes keeping its extension when it can; an empty name
// becomes "inbound.fil".
//
// With INB_NAME_TRANSFER the name is a protocol's transfer name, which
// carries no path (binkp): backslashes, drive letters and blanks at its ends
// are part of the name and stay; only the other changes apply.
constexpr unsigned INB_NAME_TRANSFER = 0x1;
void inb_safe_name(const char* name, char* out, size_t size, unsigned flags = 0);

// Moves src to dst (a buffer of dst_size bytes) without ever replacing an
// existing file: when dst exists, the next free name of the unique-name
// sequence is taken and written back into dst. An 8.3 name goes through the
// sequence of the file layer (FILE.PK0 ..., ARCmail days); a longer name
// keeps itself and gets a counter before its extension ("a name.1.zip"),
// its stem cut where the name would pass a file name's limit. Across file
// systems the data is copied under a temporary name beside dst, synced and
// then renamed, and the source removed only after that. 1 on success, 0 on
// failure (src left as it was, nothing new at dst) with errno telling why.
int inb_move_free(const char* src, char* dst, size_t dst_size);

// inb_move_free for a caller that commits several files at once: a rename
// within one file system is not synced here, so the caller must sync the
// data of src before and call inb_sync_dir on dst's directory after, and
// tell the sender nothing before that returned 0. A copy across file
// systems is synced as by inb_move_free.
int inb_move_free_unsynced(const char* src, char* dst, size_t dst_size);

// Syncs a directory's entries (the renames into it) to disk: 0, or -1 with
// errno.
int inb_sync_dir(const char* dir);

// One file being received into a directory. `out` is open on a temporary
// file there; data goes through inb_recv_write (which deciphers, digests and
// counts), or, for decoders that digest themselves, straight into `out`.
struct InbWriter {
  FileHandle* out;
  ReceivedFile* rf;
  CipherCtx* cipher;  // null: data is not enciphered
  char dir[256];      // with its trailing '/'
  char tmp_path[256];
  bool failed;
};

// Opens the temporary file for `name` (the peer's transfer name) in dir,
// zeroes rf's size and starts its CRC register; the caller starts rf->md5
// (with the session password when it has one). rf->name receives the name
// as given (manifests and the duplicate base compare it); the commit uses
// its safe form on disk. 0, or -1 (nothing was created).
int inb_recv_open(InbWriter* w, const char* dir, const char* name, ReceivedFile* rf, CipherCtx* cipher);
// Deciphers data in place when the writer has a cipher, digests it and
// writes it. 0, or -1 after a failed write (the file is lost: abort it).
int inb_recv_write(InbWriter* w, uint8_t* data, size_t len);
// Syncs and closes the file and renames it into place under the safe form
// of rf->name, or the next free name (rf->path receives it). 0 on success; -1 when any
// write, sync, close or rename failed: the temporary file is removed and
// nothing is left in the directory.
int inb_recv_commit(InbWriter* w);
// Drops a file being received (safe to call after a commit: no-op).
void inb_recv_abort(InbWriter* w);

// The hand-over of a member unpacked from a received archive: a zeroed
// ReceivedFile of the sender with this path and name, through
// inb_file_arrived with INB_NO_DUPE.
void inb_archive_member(const char* path, const char* name, NodeRecord* sender);
