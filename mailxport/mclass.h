// Incoming mail classification: before anything is decoded, each mail's
// header block and the first seven body lines tell which header dialect it
// uses, whether it is a file request, robot mail or gateway mail, whether
// it is addressed to the account that fetched it, and which configured
// node sent it. The MailClass record is what the dispatcher decides on and
// what the decoder works from.
//
// The mail is outside input: the header list reader bounds every line, and
// classification reads at most seven body lines of at most 511 characters.
#pragma once
#include <cstdint>

struct FileHandle;
struct HdrNode;
struct HdrRuleSet;
struct MailAccount;
struct MailIntakeCtx;  // the intake task's context (mail intake)
struct NodeRecord;

// MailClass.dialects
constexpr uint8_t MC_DIAL_FREQ = 0x01;      // subject "freq"
constexpr uint8_t MC_DIAL_TRANSX = 0x02;    // TransX subject and a "Trans-" body line
constexpr uint8_t MC_DIAL_FIDO2INT = 0x04;  // X-Mailer names "fidonet 2 internet"
constexpr uint8_t MC_DIAL_OWN = 0x08;       // sent by this product (not through a gateway)
constexpr uint8_t MC_DIAL_FIDS = 0x10;      // "X-FIDS" headers
constexpr uint8_t MC_DIAL_SEAT = 0x20;      // "Ftn Mail Transport" subject or "Ftn-" body line
constexpr uint8_t MC_DIAL_ALLFIX = 0x40;    // ALLFIX_ body lines with an id
constexpr uint8_t MC_DIAL_NETMAIL = 0x80;   // the file starts with a 190-byte *.MSG header

// MailClass.marks
constexpr uint8_t MC_MARK_FIX = 0x01;        // robot subject
constexpr uint8_t MC_MARK_KEEP = 0x04;       // account rule action 1
constexpr uint8_t MC_MARK_FORWARD = 0x08;    // account rule action 2
constexpr uint8_t MC_MARK_DELETE = 0x10;     // account rule action 0
constexpr uint8_t MC_MARK_GATEWAY = 0x20;    // handed to the gateway (set by the dispatcher)
constexpr uint8_t MC_MARK_ADDRESSED = 0x40;  // addressed to this account
constexpr uint8_t MC_MARK_RULE_MASK = MC_MARK_KEEP | MC_MARK_FORWARD | MC_MARK_DELETE;

// MailClass.result
constexpr uint8_t MC_RESULT_GATE_KIND = 0x03;  // the gateway entry's routing kind
constexpr uint8_t MC_RESULT_HANDLED = 0x04;

// Body lines read for the classification, and their length.
constexpr int MC_BODY_LINES = 7;
constexpr int MC_LINE_MAX = 511;

// One mail's classification. Zeroed per mail by the caller (ctx set);
// the texts are malloc'd copies freed with mdec_class_free, the header
// list is freed by the caller (hdr_list_free).
struct MailClass {
  NodeRecord* node;  // the sending node; null when not found
  uint8_t dialects;
  uint8_t marks;
  uint8_t result;
  uint8_t reserved;
  void* gate_entry;  // the gateway entry chosen by the gateway routing
  HdrRuleSet* rule;  // the account's item that matched
  int rule_index;    // its position from the first item, 0-based
  char* subject;
  char* reply_to;    // after classification the bare reply address
  char* from;
  char* to;
  char* envelope;    // filter header value, or the reader's envelope recipient
  char* date;
  MailIntakeCtx* ctx;
  HdrNode* headers;  // lower-cased
  char* message_id;  // the "Message-ID:" value, for the log lines that name the mail
  // Why the decoder did not take the mail (its data are unsound, or they
  // could not be stored); empty when it did.
  char bad_reason[256];
};

// Classifies the mail in `mail` for `account` (the fetching account).
// account_addr is the account's mail user, '@' and mail domain in lower
// case, or null when the account has no mail user. The file is rewound
// first and left after the body lines read. Fields already set by the
// caller (envelope, marks) are kept.
void mdec_classify(FileHandle* mail, MailClass* cls, const MailAccount* account, const char* account_addr);
// The same, taking the account from cls->ctx (defined with the dispatcher).
void mdec_classify(FileHandle* mail, MailClass* cls, const char* account_addr);

// Frees the texts of the class (not the header list) and sets them null.
void mdec_class_free(MailClass* cls);

// The mask bit of the account that answers for this account's address:
// its own bit when it answers only for itself (type bit 5), else the bit
// of the first account with type bit 5 in the run of neighbouring accounts
// with the same mail user and domain; 0 when none has it or the account is
// not in the configuration.
uint32_t mdec_account_bit(const MailAccount* account);

// ---- pieces of the above, pure so that they can be tested ----

// Whether a subject (already known to start a robot command in any case)
// is a robot subject: "kovfix" followed by the end or a blank.
bool mdec_is_fix_subject(const char* subject);
// Whether a subject with trailing blanks removed equals "freq" in any case.
bool mdec_is_freq_subject(const char* subject);
// Whether a body line is an ALLFIX id line: "ALLFIX_MSG_ID:", "ALLFIX_ACK:"
// or "ALLFIX_ERR:", and from its 16th character on hexadecimal digits, '-'
// and hexadecimal digits.
bool mdec_is_allfix_line(const char* line);
