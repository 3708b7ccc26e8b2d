// KovFix, the remote-configuration robot: a linked node changes a few of its
// own link settings (%email, %transport, %encoding, %subject, %site,
// %password), pauses or resumes its traffic, and asks for a status report
// (%status) or the help text (%help), by command lines beginning with '%'.
// Answers are netmails written into the netmail folder.
//
// Who may command: a request is carried out only for a node that has a
// KovFix password and gives it as the subject; one that arrives in a
// packet must in addition have come in a password-protected session of
// that very node. The password-bearing subject of a handled request is
// blanked wherever the request stays, and no password is ever logged.
// Changes of the e-mail address, the host and the password are logged as
// errors, so that the sysop sees them; an address that is not an e-mail
// address and a host that is not host[:port] are refused.
//
// The robot's words are section 10 of the language file, loaded by the
// first user and freed by the last (g_fix_text_lock guards the section
// and its user count). Node changes are made under the node's lock and
// marked in g_node_index for the next cfg_nodes_flush.
#pragma once
#include <cstdint>
#include <string>

#include "core/addr.h"
#include "core/lang.h"

struct NodeRecord;
struct FileHandle;
struct MessageRecord;

constexpr int FIX_LANG_SECTION = 10;

// Robot texts (section 10).
constexpr uint32_t FIX_TXT_LOG_LINE = 5;      // %s: the command line (LOG_DETAIL)
constexpr uint32_t FIX_TXT_RESUMED = 6;
constexpr uint32_t FIX_TXT_STATUS_SUBJECT = 7;
constexpr uint32_t FIX_TXT_HELP_MISSING = 43;  // %s: path (LOG_ERROR)
constexpr uint32_t FIX_TXT_REQUEST = 47;       // %s: node address (LOG_SESSION)
constexpr uint32_t FIX_TXT_REPLY_SUBJECT = 48;
constexpr uint32_t FIX_TXT_BAD_PASSWORD = 49;  // %s: origin (LOG_ERROR)
constexpr uint32_t FIX_TXT_REFUSED = 50;
constexpr uint32_t FIX_TXT_NO_NODE = 51;       // %s: origin (LOG_SESSION)

// Main-table texts.
constexpr uint32_t FIX_MSG_NO_PASSWORD = 893;   // %s: node address (LOG_ERROR)
constexpr uint32_t FIX_MSG_UNPROTECTED = 894;   // %s: origin (LOG_ERROR)
constexpr uint32_t FIX_MSG_EMAIL_CHANGED = 895; // %s, %s: node address, new address
constexpr uint32_t FIX_MSG_HOST_CHANGED = 896;  // %s, %s: node address, new host
constexpr uint32_t FIX_MSG_PASSWORD_CHANGED = 897;  // %s: node address
constexpr uint32_t FIX_MSG_BAD_EMAIL = 898;     // %s: the refused argument (answer)
constexpr uint32_t FIX_MSG_BAD_SITE = 899;      // %s: the refused argument (answer)
constexpr uint32_t FIX_MSG_BAD_PASSWORD_ARG = 900;  // (answer)

// The most rules a mail fetch link gets; %email adds none beyond.
constexpr uint32_t FIX_RULES_MAX = 250;

extern char* g_fix_text_blob;
extern char** g_fix_texts;
extern uint32_t g_fix_text_count;
extern uint8_t g_fix_text_users;

// Take and give back the robot texts (counted; the last user frees them).
void fix_texts_take();
void fix_texts_give();
// Robot text n with its arguments, checked (the texts must be taken).
template <typename... Args>
std::string fix_text(uint32_t n, Args... args) {
  return lang_format(FIX_LANG_SECTION, g_fix_texts, g_fix_text_count, n, args...);
}

// Carries out one robot command line for the node; short answers go to
// `reply` (an open stored netmail), which may be null: "%STATUS" and
// "%HELP" write netmails of their own, other answers are then not written.
void fix_command(const char* line, NodeRecord* node, FileHandle* reply);

// The pkt_filter callback for netmail to "KovFix" at one of our AKAs in an
// arriving packet; arg is the node the session authenticated, or null.
// Returns 1 (drop) when GeneralConfig.netmail_kill_handled is set, else
// PKT_VERDICT_KEEP_HANDLED; 0 for every other message.
int fix_netmail_cb(MessageRecord* rec, const FtnAddr& origin, void* arg);

// Whether a request's subject is the node's KovFix password; false for a
// node that has none.
bool fix_password_matches(const NodeRecord* node, const char* subject);

// Whether text is an e-mail address the robot takes for a link.
bool fix_email_ok(const char* text);
