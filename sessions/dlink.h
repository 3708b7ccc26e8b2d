// The directory link (LinkKind 1): FidoNet traffic exchanged with a peer
// through a shared directory, a mounted file system or an upload area.
// Sending copies the node's queued files into the link directory through
// the queue session engine; collecting takes the peer's manifests, receipts
// and files out of it into the inbound through received-file processing.
// Both directions can respect the peer's semaphore files and announce their
// own work with a busy file.
//
// The directory belongs to the peer as much as to us, so nothing found in
// it is trusted:
//  - every name is used relative to a descriptor of the link directory and
//    must be a plain name (no '/', not "." or ".."); sources are opened
//    with O_NOFOLLOW and taken only when they are regular files, so a
//    planted symbolic link never makes us read or write elsewhere;
//  - a file we send is written into our own subdirectory DLINK_TEMP_DIR
//    (created O_EXCL, owner and group of the link directory set on the
//    descriptor), synced, and renamed into the link directory without
//    replacing anything there: a collecting peer sees nothing or the whole
//    file, also after a crash, and a name the peer has not taken yet is
//    never overwritten;
//  - a file we collect is copied into the inbound under a temporary name,
//    synced and renamed (InbWriter); its source is deleted only after that,
//    and only while the name still names the file that was copied;
//  - a source that changes while it is copied is still being written: the
//    copy is dropped and the source stays for a later session. Names
//    beginning with '.' are the temporaries of writers and are never taken.
//
// Each task runs in its own thread; a context belongs to its task.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/stats.h"

struct TransferFile;  // fido/q_store.h
struct ReceivedFile;  // fido/inb.h
struct CipherCtx;     // core/cipher.h

// Our temporaries inside the link directory.
constexpr const char DLINK_TEMP_DIR[] = ".kovaline.tmp";
// Temporaries of an earlier run that died (kill -9, power loss) are removed
// when they have not changed for this long.
constexpr int DLINK_TEMP_STALE_SECONDS = 3600;
// Polling of the semaphore wait.
constexpr uint32_t DLINK_WAIT_POLL_MS = 50;
// The semaphore search (find attributes).
constexpr uint32_t DLINK_FIND_MASK = 0x27;
// Rows of the window: the transfer progress of a send.
constexpr int DLINK_PROGRESS_ROW = 8;

// GeneralConfig.ftp_flags: collected files stay in the link directory.
constexpr uint8_t DLINK_FTP_KEEP_COLLECTED = 0x80;

// Directions (window labels, semaphore messages).
constexpr int DLINK_COLLECT = 0;
constexpr int DLINK_SEND = 1;

// Main-table messages.
constexpr uint32_t DLINK_MSG_ERROR = 104;          // heading of the errors below
constexpr uint32_t DLINK_MSG_CANNOT_CREATE = 105;  // %s: path
constexpr uint32_t DLINK_MSG_CANNOT_WRITE = 106;   // %s: path
constexpr uint32_t DLINK_MSG_CANNOT_CLOSE = 107;   // %s: transfer name
constexpr uint32_t DLINK_MSG_TITLE_COLLECT = 108;
constexpr uint32_t DLINK_MSG_TITLE_SEND = 109;
constexpr uint32_t DLINK_MSG_LABEL_FROM = 110;
constexpr uint32_t DLINK_MSG_LABEL_TO = 111;
constexpr uint32_t DLINK_MSG_LABEL_DIR = 112;
constexpr uint32_t DLINK_MSG_LABEL_SEM = 113;
constexpr uint32_t DLINK_MSG_STALE_SEM = 114;      // %s: path
constexpr uint32_t DLINK_MSG_SEND_WAIT = 115;      // console only
constexpr uint32_t DLINK_MSG_SEND_GIVE_UP = 116;   // %s: address
constexpr uint32_t DLINK_MSG_SEND_GAVE_UP = 117;   // console only
constexpr uint32_t DLINK_MSG_CANNOT_OPEN = 118;    // %s: path
constexpr uint32_t DLINK_MSG_RECV_WRITE = 119;
constexpr uint32_t DLINK_MSG_ABORTED = 120;
constexpr uint32_t DLINK_MSG_SKIPPED = 121;
constexpr uint32_t DLINK_MSG_FETCH_WAIT = 122;     // %s: pattern
constexpr uint32_t DLINK_MSG_FETCH_TIMEOUT = 123;  // %s: address
constexpr uint32_t DLINK_MSG_FETCH_GIVE_UP = 124;  // %s: address
constexpr uint32_t DLINK_MSG_RECEIVING = 16;       // %s, %ld: name, size
constexpr uint32_t DLINK_MSG_EXISTS = 573;         // %s: path
constexpr uint32_t DLINK_MSG_NOT_REGULAR = 924;    // %s: path
constexpr uint32_t DLINK_MSG_GROWING = 925;        // %s: path
constexpr uint32_t DLINK_MSG_BAD_NAME = 926;       // %s: name

// The context of one task (the ctx of the callbacks).
struct DlinkCtx {
  void* window = nullptr;
  int direction = DLINK_SEND;
  std::string dir;  // the translated link directory, with its trailing '/'
  int dir_fd = -1;  // the link directory, opened once per session
  HistoryRecord* history = nullptr;

  // Sending: the file being written into DLINK_TEMP_DIR.
  int temp_dir_fd = -1;
  int out_fd = -1;
  std::string temp_name;
  std::string dest_name;

  // Collecting: the search of the current class and the source of the file
  // handed over last.
  void* search = nullptr;  // DIR*
  int search_class = -1;
  std::string source_name;
  struct stat source_st {};
  bool have_source = false;
};

// Opens ctx->dir_fd on ctx->dir: true, or false (logged with message 118).
bool dlink_open_dir(DlinkCtx* ctx);
// Closes every descriptor of the context and ends a search.
void dlink_ctx_close(DlinkCtx* ctx);

// A name the peer gave (or our queue holds) that may be used inside the
// link directory: not empty, no '/', not "." or "..".
bool dlink_plain_name(const char* name);

// The link record of a node in a direction, copied with its paths
// translated; false when the node has no such link or its directory is
// empty.
bool dlink_load_link(const NodeRecord* node, int direction, DirLink* out);

// The semaphore and busy steps before a transfer. True to go on (the busy
// file was made when the link asks for one); false when the task gives up
// (logged; for a send the node's selected-for-sending bit is cleared) or
// the operator ended the wait.
bool dlink_before_transfer(const DirLink& link, NodeRecord* node, int direction, void* window);
// Deletes our busy file (when the link makes one).
void dlink_after_transfer(const DirLink& link);

// Send callbacks of the queue session engine (TransferCallbacks).
int dlink_open_dest(void* window, TransferFile* file, void* ctx);
int dlink_write(const uint8_t* data, size_t len, void* ctx);
int dlink_close(void* window, TransferFile* file, void* ctx);
void dlink_abort(int code, TransferFile* file, void* ctx);
// Removes temporaries of earlier sends that died (older than
// DLINK_TEMP_STALE_SECONDS) from DLINK_TEMP_DIR.
void dlink_clean_temp(DlinkCtx* ctx);

// Collect callbacks of received-file processing (FetchCallback).
int dlink_fetch_next(int file_class, const char* inbound_dir, ReceivedFile* rf, void** state, CipherCtx* cipher,
                     void* session);
void dlink_fetch_done(void* session, ReceivedFile* rf);

// Opens the session window of a task slot when the console is on (the kept
// one when the slot has it); null otherwise.
void* dlink_window(void** slot, int direction, int slot_no);
// Shows the node's address, the link directory and the semaphore settings.
void dlink_show_settings(void* window, const NodeRecord* node, const DirLink& link);

// Task bodies (TaskArg*) and their registration with the task runner.
void* dlink_send_task(void* task_arg);
void* dlink_fetch_task(void* task_arg);
bool dlink_register_tasks();

// Seams of the console window toolkit; until it exists the console is
// never on and no window is opened, drawn or asked for keys.
void* dlink_ui_open_seam(int slot_no, const char* title, const char* labels[3]);
void dlink_ui_text_seam(void* window, int row, const char* text);
// 1 when the operator pressed the escape key in the window.
int dlink_ui_escape_seam(void* window);
