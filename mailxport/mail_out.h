// Mail output channels: where the mails written by the e-mail send task go,
// by the account type (MailAccountType): an SMTP connection (types 0 and
// 12), a UUCP spool job (1), a *.MSG or a packet message addressed to a
// mail gateway (2, 3), a send-spool pair (4), a SOUP message file (5) or a
// file in the folder of another mail program (6-10), or the spool of the
// system's own mail server (11).
//
// Publishing: a reader never sees half a mail. Every data file is written
// under a temporary name in its directory and given its final name only
// when the mail is complete (a name taken meanwhile moves on to the next
// number); command, envelope and index files (UUCP C./X., .wrk, REPLIES,
// FOLDER.BAG, MR2I.OUT, OUT.TOC) are written after the data they name. A
// mail whose copy failed is dropped: menc_channel_close publishes only after the
// final flush (menc_put_line with no line) and a write that did not
// fail; otherwise it removes what the mail left and reports failure.
//
// Sharing: the files that several tasks of one account write (OUT.MBX,
// OUT.TOC, REPLIES, FOLDER.BAG, MR2I.OUT, sequence.seq) are changed under
// an exclusive flock of the file itself (OUT.MBX under the lock of
// OUT.TOC), index lines are appended with O_APPEND in one write, and a mail
// goes into OUT.MBX as a whole.
//
// Size: the size the channel writes into "#! rnews", OUT.TOC, MR2I.OUT and
// FOLDER.BAG is the one the caller hands over, which is the size of that
// mail as the channel writes it (its header block and its slice of the
// encoded file, with the channel's line ends and dot-stuffing).
//
// Addresses (sender, recipient, additional recipients) that go into an
// envelope, a command file or an index are checked as mailboxes first: no
// blank, no control character, no leading '-', one '@' at most, not empty
// and not longer than 254 characters; a mail with any other is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fio.h"
#include "mailxport/codec.h"
#include "mailxport/menc_send.h"

struct MailAccount;
struct TransferFile;

// Results of the opener (the same as menc_send_file's).
constexpr int MOUT_OPEN = 0;
constexpr int MOUT_NOT_NOW = 1;
constexpr int MOUT_FAILED = 2;

// A buffered channel text is flushed before it would pass this length.
constexpr long MOUT_FLUSH_AT = 4090;
// OUT.TOC: header, entry, and the offsets of its two counts.
constexpr uint32_t MOUT_TOC_HEADER = 104;
constexpr uint32_t MOUT_TOC_ENTRY = 218;
constexpr uint32_t MOUT_TOC_ADDED = 72;
constexpr uint32_t MOUT_TOC_DONE = 98;
// The separator of the fields of a FOLDER.BAG line.
constexpr char MOUT_BAG_SEP = char(0xDE);
// sequence.seq numbers go back to 0 after this one.
constexpr uint32_t MOUT_WRK_MAX = 99999999;
// Longest recipient a *.MSG or packet message is addressed to by name.
constexpr size_t MOUT_FIDO_NAME_MAX = 35;
// The execute file's first line.
constexpr const char MOUT_UUCP_PRODUCT[] = "Kovaline 2.24";
// Flag of a complete mail text with its own headers (no envelope line).
constexpr uint32_t MOUT_TF_OWN_HEADERS = 0x8000;
// Flag of a plain-text mail (FOLDER.BAG marks the others as attachments).
constexpr uint32_t MOUT_TF_PLAIN_TEXT = 0x40;
constexpr uint32_t MOUT_TF_RECEIPT = 0x2;

// The three channel calls of the send task, through g_menc_channel:
// opens the channel for one mail of `size` bytes (the mail as written:
// header block and its slice of the encoded file, with the channel's line
// ends and dot-stuffing; hdr is the mail's header file, positioned at its
// start, left rewound), 0 open, 1 not sent now, 2 failed; appends a line
// (null: flush only) to the channel's buffer of MENC_LINE_BUF bytes, the
// new buffered length or -1 when the output failed; ends the mail, 0 or
// the channel's failure (the SMTP end-of-data result).
int menc_channel_open(MailSendCtx* ctx, TransferFile* tf, uint64_t size, FileHandle* hdr, MencChannel* ch);
long menc_put_line(MencChannel* ch, char* buf, long len, const char* line, uint8_t account_type);
int menc_channel_close(MailSendCtx* ctx, MencChannel* ch);
// Appends text made of whole lines, each ended by LF and holding no CR or
// NUL (the encoder's own output), after the buffered lines: every LF becomes
// the channel's line end and a leading '.' is doubled where the channel
// stuffs dots. *at_line_start carries that state from one piece to the next
// (start with true); *written grows by the bytes the channel takes. The
// buffer is empty afterwards: 0, or -1 when the output failed.
long menc_put_text(MencChannel* ch, char* buf, long len, const char* text, size_t n, uint8_t account_type,
                   bool* at_line_start, uint64_t* written);
// Drops an open mail without publishing anything (an SMTP connection in
// the middle of its data is closed, so that the server discards it).
void menc_out_abort(MailSendCtx* ctx, MencChannel* ch);
// Puts the calls above back into g_menc_channel (open, put_line, close,
// abort, end_task), as it starts.
void menc_out_install();

// The end of a send task: closes the task's batch file. Type 3: writes the
// packet end, closes the packet and attaches it to the co-operating
// mailer's outbound for the account's gateway (ob_attach_dispatch), frees
// packet_path. Type 5: closes the SOUP message file, gives it its name and
// lists it in REPLIES. 0, or MOUT_FAILED when the batch could not be
// completed (its data is then left under its temporary name).
int menc_out_end_task(MailSendCtx* ctx);

// ---- pieces of the above, pure so that they can be tested ----

// Whether text may stand as a mailbox in an envelope or a command file.
bool menc_out_address_ok(const char* text);
// The subject of a mail: the text after the first "Subject: " line of the
// header block (any letter case, lines read up to 79 characters), else the
// dialect's default (TransX: "Receipt" or "Transport"; SEAT: the prefix and
// the link subject; others: the link subject). hdr is left rewound.
void menc_out_subject(FileHandle* hdr, const MailLink* link, const TransferFile* tf, char* out, size_t out_size);
// One OUT.TOC entry (MOUT_TOC_ENTRY bytes).
void menc_out_toc_entry(uint8_t out[MOUT_TOC_ENTRY], uint32_t mbx_offset, uint32_t size, time_t when,
                        const char* system_name, const char* subject);
// The date text of an OUT.TOC entry for a local time: "%I:%M %p %m/%d/%y "
// and the offset from UTC as "%+03i%02i".
void menc_out_toc_date(time_t when, char out[32]);

// The POP3 login of POP-before-SMTP (logged in and quit at once); false
// when it failed, and the account then sends nothing (its files stay
// queued).
bool mout_pop_before_smtp(MailAccount* account);
// The own mail server's spool (account type 11), as the mail services
// above this layer provide it; they fill the table at start-up. While an
// entry is null, or the SMTP server does not run, the server counts as not
// running (message 372, the mail fails).
struct MoutOwnServer {
  // Begins a new spool message: its number and the file its text goes
  // into; null (with the path it tried in *path) when it cannot be made.
  FileHandle* (*begin)(uint32_t* number, std::string* path);
  // Publishes the message (closing its file) with the envelope text and
  // puts it on the delivery queue; false when nothing was published.
  bool (*commit)(uint32_t number, FileHandle* msg, const std::string& envelope);
  // Drops the message (closing its file).
  void (*abort)(uint32_t number, FileHandle* msg);
};
extern MoutOwnServer g_mout_own_server;
