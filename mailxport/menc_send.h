// The e-mail send task (LinkKind 2) and the file encoder.
//
// One task serves the queues of the nodes that send through one mail
// account. Each file (or each segment, in the segmented dialects) is
// encoded block by block into a temporary file as the queue engine reads
// it; when it is complete it is cut into mails of at most part_limit
// encoded lines, each mail getting its own header block (mailxport/
// menc_hdr.h), and every mail is handed line by line to the account's
// output channel. Memory use does not depend on the file size: the encoded
// text lives in the temporary file and is copied a line at a time.
//
// Cutting: every mail but the last ends when its line budget is used; the
// last mail carries everything that is left (trailer and closing boundary
// included), so a line count that long lines or re-broken header lines
// made larger than planned never loses the end of a file. A file that
// would need more than 65535 mails is refused.
//
// Joining: a file with QF_MAIL_SPECIAL is encoded in front of the next file
// of its queue and the whole goes out with the headers of the group's last
// file. A failure inside a group fails the rest of that group only; a group
// still open when its queue ends is sent with the headers of its last file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/con.h"
#include "core/task.h"
#include "fido/q_sess.h"
#include "mailxport/codec.h"
#include "mailxport/menc_hdr.h"

struct SmtpConn;

// MailSendCtx.file_state
constexpr uint8_t MENC_FILE_NEW = 0;          // the next file starts a new mail
constexpr uint8_t MENC_FILE_JOINED = 1;       // the next file continues the open encoded file
constexpr uint8_t MENC_FILE_JOIN_FAILED = 2;  // the open join group failed

// Files above this size are encoded in the work directory.
constexpr uint32_t MENC_WORK_DIR_THRESHOLD = 1000000;
// Characters of one copied line; a longer line goes on as the next line.
constexpr int MENC_COPY_LINE = 199;
// The channel's line buffer.
constexpr size_t MENC_LINE_BUF = 4096;
// The progress display is updated after this many lines.
constexpr uint32_t MENC_PROGRESS_LINES = 50;
// Mail numbers and counts are 16-bit.
constexpr uint32_t MENC_MAX_MAILS = 65535;

// Results of menc_send_file and of the channel opener.
constexpr int MENC_SENT = 0;
constexpr int MENC_NOT_NOW = 1;  // kept for a later try
constexpr int MENC_FAILED = 2;

// The task (mailxport/menc_task.cpp, which calls the task runner and so is
// linked by the program only).
//
// Thread routine of LinkKind 2 in the send-cycle task table; the task's
// data word is its queue entry (QueueNode*).
void* menc_send_task(void* arg);
// Send-cycle clean-up of LinkKind 2: closes and frees the SmtpConn kept in
// the session slot (null does nothing).
void menc_send_cleanup(void* smtp_conn);
// Puts menc_send_task and its clean-up into the send table for LinkKind 2,
// keeping the fetch entry as it is. Called once at start-up.
bool menc_register_task();

// The four transport callbacks (ctx is the MailSendCtx*).
int menc_begin_file(void* window, TransferFile* tf, void* ctx);
int menc_encode_block(const uint8_t* data, size_t len, void* ctx);  // codec_encode_block
int menc_send_file(void* window, TransferFile* tf, void* ctx);
void menc_abort_file(int code, TransferFile* tf, void* ctx);
// Sends a join group left open when its queue ended (see the file
// comment): 0 when nothing was pending, else the menc_send_file result.
int menc_flush_joined(void* window, MailSendCtx* ctx);

// The additional recipients of the mail for `tf`. For a shared queue the
// first destination still to be served becomes the queue's main recipient
// (its address is copied into the queue's own link) and the others are
// returned; otherwise the queue's recipient records.
std::vector<std::string> menc_pending_records(QueueNode* q, const TransferFile* tf);

// The account a link sends through: the one of the highest set bit of
// its mask; -1 for an empty mask or an account that is not configured.
int menc_account_index(uint32_t mask, uint32_t account_count);

// Mails for an encoded file of `lines` lines: 1 for a segmented dialect,
// without a limit or when the lines fit; else lines / part_limit rounded
// up. May exceed MENC_MAX_MAILS (the caller refuses such a file).
uint32_t menc_mail_count(uint32_t lines, uint32_t part_limit, bool segmented);

// ---- the output channels ----
//
// Seams: filled by the mail output channels (one per account type). Until
// then menc_channel_open answers 2 (failed: no channel), so every file
// stays queued; nothing is reported sent. The calls go through
// g_menc_channel so that the channels (and tests) can install theirs.

// The channel of one mail: the account's SMTP connection for types 0 and
// 12, else the file the lines go to (filled by the opener).
struct MencChannel {
  SmtpConn* smtp;
  FileHandle* file;
};

// The channel calls themselves (menc_channel_open, menc_put_line,
// menc_channel_close) are the output channels of mailxport/mail_out.h.

struct MencChannelOps {
  int (*open)(MailSendCtx*, TransferFile*, uint64_t, FileHandle*, MencChannel*);
  long (*put_line)(MencChannel*, char*, long, const char*, uint8_t);
  int (*close)(MailSendCtx*, MencChannel*);
  // Optional. Drops an open mail whose copy failed, publishing nothing
  // (null: the mail is closed with close).
  void (*abort)(MailSendCtx*, MencChannel*);
  // Optional. The end of a send task: completes and closes the task's
  // batch file; 0, or 2 when the batch could not be completed (null: the
  // task closes it itself, attaching a packet of type 3).
  int (*end_task)(MailSendCtx*);
  // Optional. Text of whole LF-ended lines in one piece (menc_put_text);
  // null: the text goes line by line through put_line.
  long (*put_text)(MencChannel*, char*, long, const char*, size_t, uint8_t, bool*, uint64_t*);
};
// The output channels of mail_out; tests put stand-ins here.
extern MencChannelOps g_menc_channel;

// Line end and leading-dot doubling of an account type's channel.
const char* menc_line_end(uint8_t account_type);
bool menc_dot_stuffed(uint8_t account_type);

// The e-mail tasks' status windows (send and fetch): rows 2-18, the slot
// digit in the frame, raised with '1' + slot; two text lines from row 2,
// rules at rows 4 and 8, the progress area on rows 5-7 and the scroll area
// on rows 9-16. Null with the console off.
constexpr int MENC_WINDOW_FIRST_LINE = 2;
ConWindowLayout menc_task_window_layout(uint8_t slot_no);
// The send task's window: the two labels (recipient, node address) on its
// text lines.
void* menc_status_window_create(uint8_t slot_no, const char* to_label, const char* node_label);
// Writes a text after a label of the status window (row 0 or 1).
void menc_status_window_text(void* window, int row, const char* text);
