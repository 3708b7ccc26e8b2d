// Internet to FidoNet: one Internet message (a mail the gateway routing
// chose an entry for, or a news article) becomes FidoNet traffic for one
// GateEntry: a numbered *.MSG in the netmail folder, or messages in a
// packet the entry keeps open in the (secure) inbound, where the tosser
// beside us picks it up.
//
// What callers may rely on:
// - Nothing is acknowledged early. gate_inet_to_ftn returns only once what
//   it made is synced to disk: a *.MSG is written under a temporary name,
//   synced and linked to its number; a packet message is synced before the
//   call returns, so the intake may delete the mail at its server then.
// - A tosser never sees a packet that is still being written. The open
//   packet of an entry lives under a temporary name ("*.gwt") that no
//   tosser reads while the messages of one cycle are appended to it; it is
//   ended with a valid packet end after every message and given its
//   packet name ("%08lx.pkt" / ".p2k") by gate_inet_publish_packets, which
//   the configuration release calls at the end of the cycle. A packet a
//   run left under its temporary name (it ended before its release) is
//   cut back to its last whole message and published by a later release,
//   once nothing has written it for five minutes.
// - Text from the Internet cannot forge FidoNet structure: NUL bytes are
//   dropped from the body and from header lines (a NUL would end the
//   message early and let the rest of the body be read as further
//   messages of a password-carrying packet); CR, LF and other control
//   characters in header texts become blanks before they reach a kludge, a
//   header field or a kept header line; a body line cannot start with the
//   kludge byte.
// - An attached file is offered only by its plain name in the inbound the
//   decoder put it in; no name from the Internet ever reaches a path.
// - The open packet of an entry is used only under the entry's mutex;
//   several intake tasks may convert for the same entry at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/addr.h"
#include "fido/msg.h"

struct FileHandle;
struct GateEntry;
struct GateHeaderItem;
struct HdrNode;
struct HdrRuleSet;

// Converts the message in `message` (header block, empty line, body; CR
// line ends) for entry number entry_no (1-based). recipient: the envelope
// or To address (null: none); the attached files (decoded into the
// inbound) are offered as file attaches; date: the Date value; headers:
// the lower-cased header list, or null to read it from the file. 0 when
// the message was converted, handed on or dropped as a loop; code + 1
// when an inbound rule with that action code refused it (*matched then
// names the item); GATE_INET_FAILED when nothing durable could be made
// (the message must stay where it is).
constexpr int GATE_INET_FAILED = -1;
int gate_inet_to_ftn(FileHandle* message, int entry_no, const char* recipient, const char* from,
                     const char* subject, const char* reply_to, const std::vector<std::string>& attached,
                     const char* date, const HdrNode* headers, const HdrRuleSet** matched);

// Where the messages of one conversion go.
struct GateOut {
  int mode = 0;                  // packet mode: 0 *.MSG, 1-3 packet of type 2, 2+, 2.2, 4 P2K
  FileHandle* packet = nullptr;  // modes 1-4: the open packet
  MsgNetmailDraft draft{};       // mode 0: the message being written
  FileHandle* text = nullptr;    // where the current message's text goes
  std::string p2k_temp;          // mode 4: the text's temporary file
  std::vector<std::string> written;  // mode 0: the *.MSG made so far
};
// Starts one message: the next *.MSG (mode 0), or a message header in the
// open packet. Attributes: private for kinds 0, 1, 3 and 4, file-attached
// with attach; no MSGID of the writer's own, a PID; in packets kinds 2, 3,
// 5 and 7 are echomail (AREA line with the entry's tag). Origin the
// entry's gateway AKA; date empty: now. False when nothing could be
// written.
bool gate_new_ftn_msg(const GateEntry& entry, GateOut* out, const char* subject, const char* from,
                      const char* to, bool attach, const char* date, const FtnAddr& dest);
// Ends the message gate_new_ftn_msg started: the NUL, and for mode 0 the
// commit of the *.MSG (synced, linked to its number). False on failure
// (the *.MSG is then dropped).
bool gate_end_ftn_msg(GateOut* out);

// A unique number whose "%lx.msg" does not exist in the work directory:
// the number source of the gateway's own spool messages.
uint32_t gate_new_msgno_cb();

// Gives every entry's open packet its packet name and forgets it, and
// mends and publishes the packets an earlier run left open. Called by the
// configuration release, before the entries go, while no conversion runs;
// safe to call when nothing is open. False when a packet whose sync was
// deferred could not be synced: it stays under its temporary name, and
// what was gated into it must not count as done.
bool gate_inet_publish_packets();

// For the calling thread: conversions into an entry's open packet only
// write their messages, and gate_inet_publish_packets syncs each packet
// once. Only for callers that acknowledge nothing before the release.
void gate_inet_defer_sync(bool on);

// Fills the mail intake's hooks (routing of Internet mail, conversion of
// its decoded text). Called once at start-up.
void gate_inet_install();

// A post to the entry's gateway mailing list and a command to its list
// robot (the message the intake has open, its From, the entry's domain):
// true when the list took the mail (a refusal the list answers counts),
// false when it must stay where it is and come again.
// services/gate_lists.cpp runs them.
bool gate_list_post(const char* sender, const GateEntry& entry, FileHandle* message, const char* domain);
bool gate_list_robot(const char* sender, const GateEntry& entry, FileHandle* message, const char* domain);

// ---- pieces of the above, pure so that they can be tested ----

// The FTN date "%02i %3.3s %02i  %02i:%02i:%02i" of an RFC 822 date
// (comments removed, read from its first digit: day, month name, year,
// h:m[:s]); empty when the text is shorter than 20 characters or does not
// read as a date.
std::string gate_inet_date(const char* text);
// The FTN from-name of a From text: the display name of "name <addr>"
// (quotes deleted), the comment of "addr (name)", else the text.
std::string gate_inet_from_name(const char* from);
// The CHRS kludge a Content-Type charset asks for when nothing is
// translated: "" for none.
std::string gate_inet_chrs(const char* charset);
// The action of a header line in header-name list A: the first item but
// the last whose name starts the line (ignoring case), else the last item;
// 0 (drop) for an empty list.
uint8_t gate_inet_header_action(const GateHeaderItem* items, unsigned count, const char* line);
// The SPLIT kludge of part `part` of `count`.
std::string gate_inet_split_kludge(time_t now, const FtnAddr& aka, unsigned id, unsigned part, unsigned count);
// The tear line, origin line, SEEN-BY and PATH of an echomail message.
std::string gate_inet_origin(const std::string& text, const FtnAddr& aka);
// Header text made safe for a kludge or a header field: NUL ends it, and
// every other control character (CR and LF among them) becomes a blank.
std::string gate_inet_clean(const char* text);
// The FTN date of a NOMSGID Message-ID's time stamp ("<NOMSGID_" addr
// "_yymmdd_hhmmss__..."), or "" when it holds none.
std::string gate_inet_nomsgid_date(const char* message_id);
// The FTN address a NOMSGID Message-ID names, all zero when none.
FtnAddr gate_inet_nomsgid_addr(const char* message_id);
// Where the body parts of a split message end: offsets into the body
// (from `start` to `end`), each part taking `budget` bytes and then the
// rest of its line (a line longer than another budget is cut).
std::vector<long> gate_inet_split_points(FileHandle* body, long start, long end, long budget);
