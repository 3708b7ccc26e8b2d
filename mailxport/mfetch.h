// Mail intake: the fetch task of one mail account and the readers of every
// kind of mail store (POP3 mailboxes, UUCP spools, netmail, Unix mailboxes,
// SOUP packets, the pickup ".wrk" spool, the folders of other mail
// programs, the own mail-server boxes).
//
// Each reader hands every message, as a file, to mbox_process_message
// and removes it from its store only when that call answered "processed".
// Messages are copied into temporary files one at a time and never held
// whole in memory. A store that loses messages is rewritten into a
// temporary file in its own directory (owner and mode kept) that is
// renamed over it, and only after the messages taken from it are safe;
// a Unix mailbox is held under a dotlock and an fcntl lock meanwhile, and
// the index stores carry over whatever was appended while they were read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/stats.h"

struct FileHandle;
struct MailAccount;
struct NodeRecord;
struct Pop3Conn;
struct TaskArg;

// MailIntakeCtx.flags
constexpr uint8_t MBOX_CTX_PACKET_USED = 0x01;  // a message was written into `packet`
constexpr uint8_t MBOX_CTX_IN_PASS = 0x02;      // the "*.in" pass is running

// GeneralConfig.debug_flags bit 0: keep processed mail in every store.
constexpr uint8_t MBOX_DEBUG_KEEP = 0x01;
// MailAccount.pop_flags bit 2: read the account a second time in a cycle.
constexpr uint8_t MBOX_POP_FETCH_AGAIN = 0x04;
// GeneralConfig.queue_flags bit 2: Internet mail is gatewayed to FidoNet.
constexpr uint8_t MBOX_QUEUE_GATEWAY = 0x04;

// POP3 messages above this size go to the work directory, the others to
// the temporary directory.
constexpr long MBOX_POP3_BIG = 1000000;

// A history record of the intake: one per sending node, chained, with the
// time its first message was taken.
struct MboxHistory {
  HistoryRecord rec;
  time_t start;
  MboxHistory* next;
  const NodeRecord* node;  // the configured node it counts; null for a sender without one
};

// The context of one account task, handed to every reader and to
// mbox_process_message.
struct MailIntakeCtx {
  void* window;          // the task's status window, or null
  MailAccount* account;  // the account being read
  FileHandle* packet;    // the temporary inbound packet, or null
  // Account type 0: the Pop3Conn of the session. Types 1 and 4: the
  // envelope recipient (text) of the message being processed.
  void* link;
  HistoryRecord* history;     // of the node the current message came from
  MboxHistory* history_list;  // all history records of this task, chained
  uint8_t flags;
};

// The task routine of fetch kind 2: TaskArg.data holds the account index.
void* mbox_fetch_task(void* arg);
// Registers mbox_fetch_task as the fetch routine of LinkKind 2.
bool mbox_register_task();

// The body of the task without the thread around it: reads account
// `index` (of g_cfg.accounts), then the "*.in" files of the queue
// directory, writes the history and moves the packet into the inbound.
void mbox_fetch_account(unsigned index, void* window);

// The readers. Each ends quietly when its store is missing (after its
// message) and answers nothing: the task goes on with the next pass.
void mbox_read_pop3(MailIntakeCtx* ctx);
void mbox_read_uucp(MailIntakeCtx* ctx);
void mbox_read_wrk(MailIntakeCtx* ctx);
void mbox_read_netmail(MailIntakeCtx* ctx);
void mbox_read_unix_mbox(MailIntakeCtx* ctx);
void mbox_read_soup(MailIntakeCtx* ctx);
void mbox_read_folder_bag(MailIntakeCtx* ctx);  // types 6 and 8
void mbox_read_toc_mbx(MailIntakeCtx* ctx);
void mbox_read_dlu(MailIntakeCtx* ctx);
void mbox_read_server_box(MailIntakeCtx* ctx);
// Every plain file matching dir + pattern is one message.
void mbox_read_dir(MailIntakeCtx* ctx, const char* dir, const char* pattern, const char* label);

// DELE of a processed POP3 message: 1 go on, 0 the connection is lost.
int mdec_delete_on_server(Pop3Conn* conn, int number);

// The intake history record of the sender of the current message. For a
// configured node: its record in ctx's list, added (stamped now) for the
// node's first message of the task. For a sender without a node (null):
// always a new record without address, named `name` (cut to the record's
// 30 characters). New records are chained at the end of the list, so the
// history file gets them in the order their senders were first seen. Null
// without a context or when memory runs out (nothing is counted then).
HistoryRecord* mbox_history_for(MailIntakeCtx* ctx, const NodeRecord* node, const char* name);
// Appends every record of ctx's list to the inbound history file
// (GeneralConfig.history_in_file) and frees the list. Whoever hands a
// context to the decoder ends with this; the fetch task does at its end.
void mbox_history_write(MailIntakeCtx* ctx);

// The neighbours the readers call; tests replace them to watch what is
// handed over.
struct MboxFetchHooks {
  // The dispatcher (mbox_process_message).
  int (*process)(MailIntakeCtx* ctx, FileHandle* message, int number, int complete);
  // Whether the system's own mail services (mail server, POP3 server,
  // delivery) are all stopped. Filled by the mail services at start-up;
  // null (no services linked in) counts as stopped.
  bool (*servers_stopped)();
  // Reads the box of the local mail user `user`, handing each message to
  // ctx's dispatcher; 0 done, -1 the user is unknown. Filled by the mail
  // services at start-up.
  int (*read_server_box)(MailIntakeCtx* ctx, const char* user);
};
extern MboxFetchHooks g_mbox_fetch_hooks;

// ---- split netmail ----
//
// A netmail too long for the mailers on its way arrives as parts, each a
// netmail of its own with a control line "^ASPLIT: <identifier> pp/tt
// ...": the parts of one message share the identifier and the total tt.
// The netmail reader joins a complete set into one new netmail of the
// folder and deletes the parts only once the joined message is synced
// under its final name; a set that is incomplete, unreadable or too large
// stays in the folder untouched.

// The most parts a set may have; a SPLIT line with a larger total does not
// mark a part (the message counts as an ordinary one).
constexpr int MBOX_SPLIT_MAX_PARTS = 999;
// The most text bytes a joined netmail may have. A set whose parts carry
// more is not joined.
constexpr long MBOX_JOIN_MAX = 16L * 1024 * 1024;
// Only a SPLIT line starting within this many bytes of a message's text
// counts: it stands among the control lines at the top.
constexpr long MBOX_SPLIT_HEAD = 8192;

struct MboxSplit {
  std::string id;  // the text between "SPLIT:" and the part field
  int part = 0;
  int total = 0;
};

// Parses one text line of a netmail (line end included or not). True for a
// SPLIT control line whose part field, the last blank-separated word of
// the form digits/digits, holds 1 <= part <= total <= MBOX_SPLIT_MAX_PARTS.
// *field_at and *field_len (may be null) give the position of that word.
bool mbox_split_parse(const char* line, size_t len, MboxSplit* s, size_t* field_at = nullptr,
                      size_t* field_len = nullptr);
// The SPLIT line of the stored netmail at path: the first valid one that
// starts within MBOX_SPLIT_HEAD bytes of its text. False when it has none
// or cannot be read.
bool mbox_split_of(const char* path, MboxSplit* s);
// Writes the joined netmail of a complete set into out: the 190-byte
// header of parts[0], then the texts of all parts in their order. In the
// first part's SPLIT line the digits of the part field become zeros; at the
// end of every part but the last a tear line "---" and an Origin line right
// behind it are left out; the control lines of later parts are left out.
// parts[k] must still carry the SPLIT line of part k+1 of `set` (id and
// total). False when a part cannot be read or has changed, when the text
// would exceed MBOX_JOIN_MAX, or when a write failed; out then holds
// garbage for the caller to drop.
bool mbox_netmail_join(const std::vector<std::string>& parts, const MboxSplit& set, FileHandle* out);

// ---- pieces of the above, pure so that they can be tested ----

// Whether an address equals one of the own forms, whole and ignoring case.
// A recipient of a UUCP "C rmail" line may carry several blank-separated
// addresses: each is compared.
bool mbox_uucp_recipient_ours(const char* entry, const char* user_at_domain, const char* bang_path);
// The recipient of a ".wrk" line after its 3-character prefix and blanks.
const char* mbox_wrk_recipient(const char* line);
// Whether a ".wrk" recipient is the account's (user@domain, or the bare
// user name without '@'), ignoring case.
bool mbox_wrk_recipient_ours(const char* recipient, const char* user, const char* domain);
// The message file named by a folder.bag line: the field between its last
// two 0xDE bytes. False when the line has fewer than two.
bool mbox_folder_bag_name(const char* line, char* out, size_t out_size);
// The message file named by an mr2i.ndx line: its first two blank-separated
// words joined by '.'. False when the line has fewer than two words.
bool mbox_mr2i_name(const char* line, char* out, size_t out_size);
// Whether a file name taken from an index is a plain name inside the store
// directory (no '/', not "." or "..", not empty).
bool mbox_plain_name(const char* name);
