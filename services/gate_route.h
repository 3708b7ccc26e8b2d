// Gateway routing and address mapping: which GateEntry handles a message
// coming from the Internet or from FidoNet, and the mappings between FTN
// addresses, MSGIDs and REPLYs on one side and Internet domains,
// Message-IDs and References on the other. The two directions invert each
// other, so that replies made on either side thread.
//
// Everything here reads g_gate_cfg after gate_cfg_acquire and takes no lock.
// Texts that come from a message (MSGIDs, REPLYs, Message-IDs) are hostile:
// what these functions put into a header or a kludge never holds a NUL, CR
// or LF, and the parts carried into Message-IDs are q-encoded.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "core/cfg_gateway.h"

struct MailAccount;
struct HdrNode;
struct MessageRecord;

// GateAddrStyle: how an FTN-side name is written inside an account's domain.
enum GateAddrStyle : uint8_t {
  GATE_STYLE_DOT = 0,      // name@sub.domain
  GATE_STYLE_DOT_ALT = 1,  // the same
  GATE_STYLE_PERCENT = 2,  // name%sub@domain
  GATE_STYLE_BANG = 3,     // name!sub@domain
};

// The entry for mail from the Internet: entry index + 1, or 0. `addressed`
// is the intake's mark that the mail counts as addressed to the account;
// `recipient` the envelope recipient from the account's filter header, or
// null; `headers` the message's header list (lower-cased, as the intake
// keeps it). When the match came from a To/CC address, *to_text (when not
// null) becomes that address; otherwise it is left alone.
int gate_route_inet(int addressed, std::string* to_text, const char* recipient, const MailAccount* account,
                    const HdrNode* headers);

// The entry for an FTN message: entry index + 1 when it is to be converted,
// -(index + 1) when an entry matches but the message may not pass through
// it (wrong packet password, the run switch off), 0 when none matches.
int gate_route_ftn(const MessageRecord& m, int from_netmail_folder);

// The domain side of an Internet address for an FTN address of the entry:
// separator and domain, in the account's address style. `separator` is
// "@" except where a caller puts the local part's "@" itself.
std::string gate_ftn_to_domain(const GateEntry& entry, const FtnAddr& addr, const char* separator);

// The Message-ID of an FTN message: from its MSGID text, or without one
// (msgid null) from its origin, time (0: now) and a checksum of its names
// and subject. False when the MSGID is malformed or no domain is known for
// the origin.
bool gate_message_id(std::string* out, const char* msgid, const MessageRecord& m, time_t when);
// The References value of an FTN REPLY to a message from `addr`. False
// when the REPLY text is malformed or no domain is known.
bool gate_reply_to_references(std::string* out, const char* reply, const FtnAddr& addr);
// The MSGID of an Internet Message-ID: 1 mapped (*out holds the MSGID
// text), -1 the id stands for a message that had no MSGID, 0 not mappable.
int gate_msgid_from_message_id(const char* message_id, std::string* out);
