// The file operations of the FTP script language: uploads through the
// queue session engine, downloads with size limit, resume, decryption,
// CRC-32 and MD5, the fetch callbacks of received-file processing, tree
// uploads and downloads, mirroring, remote and local tree deletion, stale
// remote files and the local directory.
//
// What callers may rely on:
// - A downloaded file appears under its final name only complete and
//   synced: it is received under a temporary name (or as the partial file
//   of work-directory reception) and renamed into place. A file is deleted
//   on the server only after that (getdel); a local file is deleted only
//   after the server confirmed its upload (putdel).
// - A resumed download keeps exactly the first bytes it checksummed: the
//   partial file is cut to the resume offset before anything is appended.
// - Local tree deletions never follow a symbolic link: a link is removed
//   as a link, so RMIRROR and RLDEL never delete outside their tree.
// - Recursive commands stop descending at FSCR_MAX_TREE_DEPTH levels.
// - Temporary list files are created exclusively (never through a name
//   someone else made) and deleted when the operation ends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/cipher.h"
#include "fido/inb.h"
#include "fido/q_sess.h"
#include "sessions/fscr.h"

constexpr int FSCR_MAX_TREE_DEPTH = 32;
constexpr uint32_t FSCR_READ_BLOCK = 8192;

// fscr_get_tree mode bits.
constexpr unsigned FSCR_GET_LOCAL = 0x1;   // into local_dir instead of the inbound
constexpr unsigned FSCR_GET_DELETE = 0x2;  // delete each fetched file on the server
constexpr unsigned FSCR_GET_RECURSIVE = 0x4;
// Results of the file operations besides the FtpcError codes: no
// temporary file could be made.
constexpr int FSCR_NO_TMP = -1000;

// The state of one download command.
struct FscrFetchState {
  FileHandle* listing = nullptr;  // NLST names, or null: one literal name
  const char* literal = nullptr;
  bool literal_done = false;
  std::vector<std::string>* fetched = nullptr;  // names fetched (recursive commands)
  bool delete_after = false;
  const FscrPatterns* patterns = nullptr;
};

// One directory entry of a mirror run, stored as fixed-size records.
struct FscrListEntry {
  uint32_t size;
  uint16_t dos_date;
  uint16_t dos_time;
  char name[256];
  uint8_t flags;  // bit 0 directory
};
constexpr uint32_t FSCR_ENTRY_SIZE = 4 + 2 + 2 + 256 + 1;
constexpr uint8_t FSCR_ENTRY_DIR = 0x01;
void fscr_entry_encode(const FscrListEntry& e, uint8_t out[FSCR_ENTRY_SIZE]);
void fscr_entry_decode(const uint8_t in[FSCR_ENTRY_SIZE], FscrListEntry* e);

// Upload callbacks of the queue session engine; ctx is the FscrContext.
int fscr_put_open(void* window, TransferFile* tf, void* ctx);
int fscr_put_write(const uint8_t* buf, size_t len, void* ctx);
int fscr_put_close(void* window, TransferFile* tf, void* ctx);
void fscr_put_abort(int code, TransferFile* tf, void* ctx);
TransferCallbacks fscr_upload_callbacks(FscrContext* ctx);

// Fetch callbacks of received-file processing (session = FscrContext).
// fscr_get_one takes the remote name from *state (const char*): 1 fetched,
// 0 nothing (mirror mode), -1 failed or skipped, -2 aborted.
int fscr_get_one(int file_class, const char* dir, ReceivedFile* rf, void** state, CipherCtx* cipher,
                 void* session);
int fscr_get_next(int file_class, const char* dir, ReceivedFile* rf, void** state, CipherCtx* cipher,
                  void* session);
void fscr_get_done(void* session, ReceivedFile* rf);

// The get commands (level 0 at the top): the number of files, or a
// negative result.
int fscr_get_tree(FscrContext* ctx, const FscrPatterns* patterns, NodeRecord* node, int level, unsigned mode);
// The LPUT commands: the number of files sent, or a negative result.
int fscr_put_tree(FscrContext* ctx, const FscrPatterns* patterns, QueueNode* entry, const char* prefix,
                  int level, bool del, bool recursive);
// DEL and RDEL: the number of files deleted, or a negative result.
int fscr_remote_rmtree(FscrContext* ctx, const FscrPatterns* patterns, int level, bool recursive);
// LDEL and RLDEL: the number of files deleted.
int fscr_local_rmtree(FscrContext* ctx, const FscrPatterns* patterns, const char* prefix, bool recursive);
// MIRROR (mode 0), RMIRROR (< 0), UPDATE (0 with patterns), RUPDATE (> 0).
int fscr_mirror(NodeRecord* node, FscrContext* ctx, int column, const FscrPatterns* patterns, int mode);
// 1 a name of the current remote directory matches, 0 none, -1 the listing failed.
int fscr_remote_has(FscrContext* ctx, const FscrPatterns* patterns);
// CHECK: 0, or -1 when the listing failed.
int fscr_delete_old(FscrContext* ctx, const FscrPatterns* patterns);
// lcd: nonzero on success, 0 when the directory does not exist.
int fscr_local_cd(FscrContext* ctx, const char* dir);
// The same for a name that came from the server: never translated, one
// component only (fscr_remote_name_ok), or "..".
int fscr_local_cd_name(FscrContext* ctx, const char* name);
// A directory in the local directory (mode 0770): 0 or -1.
int fscr_local_mkdir(FscrContext* ctx, const char* name);
// The local directory of all operations: local_dir, or the inbound.
std::string fscr_local_dir(const FscrContext* ctx);
// A temporary list file in dir (created exclusively, "%x.kvt"); its name
// in name (256 bytes). Null when none could be made.
FileHandle* fscr_tmp_open(char* name, const char* dir);
void fscr_tmp_close(const char* name, FileHandle* f);
// The NLST (names_only) or LIST lines of the current remote directory in a
// new temporary file of the work directory, rewound: 0 with *f and name
// set (an empty file when there was nothing to list), FSCR_NO_TMP, or the
// listing's negative result.
int fscr_list_to_tmp(FscrContext* ctx, bool names_only, FileHandle** f, char* name);
// Names compared without regard to case, a " -> " part ignored.
int fscr_cmp_names(const void* a, const void* b);
