// The file-request robot by mail: every non-empty text line of a mail the
// dispatcher took as a file request is one robot command. Request lines
// go to the file-request service (freq_resolve_line); "help" sends the
// help text; "quit" ends the robot for the mail; "reply-to", "size" and
// the encoding words change, for this mail only, how the answers after
// them go back.
//
// The answers are mail to a stranger, so the robot keeps to what cannot
// be turned against anyone:
// - it answers nothing that must not be answered automatically (RFC
//   3834: Auto-Submitted, Precedence bulk/junk/list, List-Id, a null or
//   MAILER-DAEMON sender, an address that is no plain mailbox) and nothing
//   sent from one of this system's own accounts;
// - "reply-to" may only name the requester's own address (the mail's
//   reply address, or the address a configured node has in nodes.kov);
// - "size" is a size in bytes, held between MFREQ_PART_MIN and
//   MFREQ_PART_MAX, and becomes lines for the dialects that count lines;
// - a mail gives the robot at most MFREQ_REQUESTS_MAX request lines.
// A configured node's record is never changed: the settings go to a copy
// that the decode context owns until mdec_freq_release.
#pragma once
#include <cstdint>

struct MailDecodeCtx;
struct NodeRecord;

constexpr uint32_t MFREQ_PART_MIN = 8192;
constexpr uint32_t MFREQ_PART_MAX = 16u << 20;
constexpr unsigned MFREQ_REQUESTS_MAX = 10;
// The longest encoded line with its line end: a part of n lines holds at
// most n times this many bytes.
constexpr uint32_t MFREQ_LINE_BYTES = 78;

// Robot statuses.
constexpr int MFREQ_REFUSED = 0;   // refused or cut by a limit
constexpr int MFREQ_ANSWERED = 1;  // help sent, or a request answered in full
constexpr int MFREQ_SET = 2;       // a setting changed
constexpr int MFREQ_QUIT = -1;     // every later line is ignored

constexpr uint32_t MFREQ_MSG_NO_REQUEST = 255;
constexpr uint32_t MFREQ_MSG_NOT_ANSWERED = 1141;  // %s: the sender
constexpr uint32_t MFREQ_MSG_REPLY_TO_REFUSED = 1142;  // %s, %s: the sender, the address
constexpr uint32_t MFREQ_MSG_TOO_MANY = 1143;  // %u, %s: the cap, the sender

// One command line (its line end removed) with the robot status: the new
// status.
int mdec_freq_command(const char* line, MailDecodeCtx* ctx, int status);
// Queues the help text (freqhelp.txt of the configuration directory) to
// the requester; `kept` adds the persistent copy.
void mdec_freq_help(MailDecodeCtx* ctx, bool kept);
// Whether the mail must get no robot answer at all.
bool mdec_freq_guarded(const MailDecodeCtx* ctx);
// Drops the settings copy of a configured node, if one was made.
void mdec_freq_release(MailDecodeCtx* ctx);

// The size of a "size" line's value in bytes (k, m multiply), held
// between the bounds; 0 when it holds no number.
uint32_t mdec_freq_size(const char* text);

// The decoder's hook forms (g_mdec_hooks).
bool mdec_freq_command_hook(MailDecodeCtx* ctx, const char* line);
void mdec_freq_help_hook(MailDecodeCtx* ctx);
void mdec_freq_resolve_hook(NodeRecord* node, const char* line);
