// The SMTP send spool: pairs of an envelope "*.wrk" and a text ".txt" of
// the same base name in GeneralConfig.smtp_spool_dir, written there by the
// type-4 output channel or by another program, sent by one task (LinkKind
// LINK_SMTP_SPOOL) through the SMTP server of one mail account.
//
// Envelope: line 1 not used (the channel writes the recipient's domain),
// line 2 the sender (shown only), line 3 and every later non-empty line a
// recipient; all of them are sent to, in one transaction. Text: the whole
// mail with LF (or CR LF) line ends, sent as it stands, long lines
// included, dot-stuffed.
//
// A pair is taken by its envelope, which its writer puts in place last,
// so a text being written is never sent. A pair leaves the spool only
// after the server accepted the whole mail: its envelope goes first, so a
// crash between the two deletions never sends the mail again. Anything
// else (no text, a refused recipient, a broken connection) leaves the
// pair for the next send cycle.
#pragma once

struct TaskArg;

// The task body (the task's data word is not used).
void* smtpc_spool_task(void* arg);
// Puts the task into the runner's table of send routines.
bool smtpc_spool_register_task();

// Message numbers of the main table.
constexpr unsigned SMTP_SPOOL_MSG_NO_ACCOUNT = 507;
constexpr unsigned SMTP_SPOOL_MSG_WRONG_TYPE = 508;  // %s: the account's name
constexpr unsigned SMTP_SPOOL_MSG_FROM_LABEL = 510;
constexpr unsigned SMTP_SPOOL_MSG_TO_LABEL = 511;
constexpr unsigned SMTP_SPOOL_MSG_SENT = 513;     // %s, %s: the text's path, the recipient
constexpr unsigned SMTP_SPOOL_MSG_ABORTED = 146;
