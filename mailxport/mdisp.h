// The per-message dispatcher of mail intake: every message a mailbox
// reader finds is classified here and accepted, refused, kept, handed to
// the gateway or forwarded back to its sender wrapped in a notice. The
// answer tells the reader whether the message may leave its store.
//
// A message is answered "processed" only once what was made from it is
// safe (decoded, spooled or queued); every local failure keeps it for the
// next cycle. Addresses taken from a mail are used only when they are
// plain RFC 5321 mailboxes, so a header can never put blanks, line ends or
// an option into a queue record, a spool file or a command.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct FileHandle;
struct HdrNode;
struct MailAccount;
struct MailClass;
struct MailIntakeCtx;  // the intake task's context (mail intake)

// Answers of mbox_process_message.
constexpr int MBOX_PROCESSED = 1;  // remove it from the store
constexpr int MBOX_KEEP = 0;
constexpr int MBOX_STOP = -1;  // stop reading this account

// Key codes of the task window (extended key in the high byte).
constexpr int MBOX_KEY_ABORT = 0x1400;  // Alt-T
constexpr int MBOX_KEY_SKIP = 0x1f00;   // Alt-S

// MailAccount.accept
constexpr uint8_t MA_ACCEPT_FIDO2INT = 0x02;
constexpr uint8_t MA_ACCEPT_OWN = 0x04;
constexpr uint8_t MA_ACCEPT_FIDS = 0x08;
constexpr uint8_t MA_ACCEPT_ALLFIX = 0x10;
constexpr uint8_t MA_ACCEPT_SEAT = 0x20;
constexpr uint8_t MA_ACCEPT_TRANSX = 0x40;  // TransX mail from senders without a node record

// q_add_files flags of a forwarded mail: delete after sending, complete
// mail text with its own headers, plain text, keep a receipt-tracking copy.
constexpr uint32_t MBOX_FORWARD_QFLAGS = 0x2902a;

// Decides the fate of one message (complete 0: the file holds only the
// POP3 top). 1 processed, 0 keep, -1 stop reading the account.
int mbox_process_message(MailIntakeCtx* ctx, FileHandle* message, int number, int complete);
// Results of mbox_forward_wrapped.
constexpr int MBOX_FWD_QUEUED = 0;
constexpr int MBOX_FWD_DROPPED = -1;  // no usable reply address, or automatic mail (message 579)
constexpr int MBOX_FWD_FAILED = -2;   // a local failure: nothing was queued, keep the mail
// Sends the message back to the class's reply address wrapped in a notice,
// through the send queue.
int mbox_forward_wrapped(FileHandle* message, MailClass* cls, MailAccount* account);

// Where the notice text of a forward comes from: a file whose content
// replaces the default notice (empty: none), and whether only the header
// block and 10 more lines of the mail are copied. The configuration
// record that will hold them is not read yet; until then the default
// notice and the whole mail are used.
extern char g_mbox_notice_file[80];
extern bool g_mbox_forward_header_only;

// The neighbours the dispatcher calls. Each starts as a seam and is
// replaced by the real function when that part lands; tests replace them
// to watch what is handed over.
struct MboxHooks {
  // The key waiting in the task window (0: none): con_win_key.
  int (*window_key)(void* window);
  // Decoding of an accepted mail (mdec_decode_hook): 3 asks for a wrapped
  // forward, a negative answer keeps the mail, anything else counts as
  // handled.
  int (*decode_message)(MailIntakeCtx* ctx, FileHandle* message, MailClass* cls);
  // The gateway routing of Internet mail: the chosen entry (its routing
  // kind in *kind) or null. *to (malloc'd) may be replaced by the address
  // the entry matched. Filled by the gateway routing.
  void* (*gate_route_inet)(int addressed, char** to, const char* envelope, MailAccount* account,
                           HdrNode* headers, int* kind);
  // A TransX mail into the pickup spool: 0, or -1 when it could not be
  // stored. Filled by the pickup spool.
  int (*pickup_add)(FileHandle* message, MailClass* cls);
  // The rest of a POP3 message whose top was fetched, into the same file:
  // >= 0, or a POP3 client result (-2 the connection was lost).
  int (*pop3_retr)(MailIntakeCtx* ctx, int number, FileHandle* message);
};
extern MboxHooks g_mbox_hooks;

// Where a mail whose data are unsound is kept, whole: this folder of the
// queue directory. Each mail is a file of its own ("<hex>.eml", the raw
// text as the store held it), written under a temporary name, synced and
// then named, before the mail leaves its store.
constexpr const char MBOX_BAD_DIR[] = "bad";
// Saves the message from its start into the bad-mail folder; the path it
// got, or empty when it could not be saved (logged).
std::string mbox_save_bad(FileHandle* message);

// The seams among the defaults of g_mbox_hooks (the decoder's entry is
// mdec_decode_hook, the window's key con_win_key, the pickup spool's
// mbox_pickup_hook): no gateway entry is found.
void* mbox_seam_gate_route_inet(int addressed, char** to, const char* envelope,
                                MailAccount* account, HdrNode* headers, int* kind);
// The default pop3_retr: pop3c_retr on the context's connection.
int mbox_pop3_retr(MailIntakeCtx* ctx, int number, FileHandle* message);

// ---- pieces of the above, pure so that they can be tested ----

// Whether text is an RFC 5321 mailbox: a dot-string local part of at most
// 64 characters that does not start with '-' (it would read as an option
// on a command line), '@', and a domain of letter-digit-hyphen labels or
// an address literal; at most 254 characters in all. Quoted local parts
// are refused.
bool mbox_address_ok(const char* text);
// The dialect label of message 268 ("KovFix ", "TransX ", ... or "").
const char* mbox_dialect_label(const MailClass* cls);
// Whether the mail must not be answered automatically (RFC 3834): an
// Auto-Submitted header other than "no", Precedence bulk, junk or list,
// or a null or MAILER-DAEMON sender. The header list is lower-cased.
bool mbox_is_auto_mail(const HdrNode* headers, const char* reply_address);
