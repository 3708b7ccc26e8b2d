// FidoNet to Internet: netmail to a gateway AKA and echomail of gated areas
// become RFC 822 mail in a work file, queued with its recipients for a mail
// destination, so that the e-mail transport delivers it. Netmail comes from
// the netmail folder scan; packets queued for a gateway AKA are fed through
// here at the end of an outbound scan.
//
// The source is marked sent (or deleted) by post-send actions: only once
// the mail has really gone. Everything taken from a message into a header
// (names, subject, header lines at the top of the text, kludge values) has
// its NUL, CR and LF bytes neutralised, so that a FidoNet text can never
// add a header of its own.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "core/addr.h"
#include "core/cfg_gateway.h"

struct MessageRecord;
struct FileHandle;

// Converts one message for entry number `entry` (index + 1, as the routing
// gives it). m->file is the open message; m->body_offset its text. 2 when
// the message was consumed (dropped or answered by an outbound rule), 0
// otherwise (converted or not: a converted source is marked after sending).
int gate_ftn_to_inet(MessageRecord* m, int entry);

// The packet filter's callback for packets queued for a gateway AKA: 1
// drops the message from the packet, 0 keeps it.
int gate_packet_msg_cb(MessageRecord* m, const FtnAddr& origin, void* arg);

// Gates the packets queued for the gateway AKAs (end of an outbound scan).
void gate_scan_queued_packets();

// Writes an FTN return notice to the sender of m, for the entry and the
// outbound rule item that asked for it. `work` holds 4,096 bytes.
void gate_return_ftn(MessageRecord* m, const GateEntry& entry, const HdrRuleSet& item, char* work);

// The submit callback of the gateway lists: queues the spool pair `spool`
// of the work directory for sending, from the list whose entry is `list`.
// 0 when queued, -1 otherwise.
int gate_submit_cb(unsigned long spool, const GateEntry* list);

// Sets the hooks by which the FidoNet layer reaches this converter. Called
// once at start-up.
void gate_ftn_install();

// A post to a gateway mailing list made of an FTN message (the entry, the
// work file, the list domain); services/gate_lists.cpp runs it.
void gate_ftn_list_post(const GateEntry& entry, const char* work_file, const char* domain);

// ---------------------------------------------------------------------------
// The pieces of a conversion, exposed for their tests.

// The body transfer encoding for the settings' encoding choice (flags bits
// 0-1) and whether the text holds a byte of 0x80 or more.
const char* gate_ftn_encoding(uint8_t settings_flags, bool eight_bit);

// The RFC 822 date of an FTN date text ("%d %*3s %d  %d:%d:%d", two-digit
// years below 80 are 20xx), taken as local time with `offset` ("+0100";
// empty: the local offset of that time). Empty when the text is no date.
std::string gate_ftn_date(const char* ftn_date, const std::string& offset);
// Whether an FTN date text lies more than a minute after now (a news
// server refuses such an article); false when it is no date.
bool gate_ftn_date_future(const char* ftn_date, time_t now);
// The RFC 822 date of a moment in local time.
std::string gate_ftn_date_of(time_t t);
// The "+hhmm" text of a TZUTC kludge value ("-0300", "0100", "+0530"):
// empty when it is not a zone offset.
std::string gate_ftn_tzutc(const char* value);

// Header text from a message: NUL, CR, LF and every other control byte
// (tab and DEL among them) become blanks.
void gate_ftn_header_clean(std::string* text);
// The local part made of a from-name: every character outside '!' to '}',
// and each of <>{}[]"(),;:@\ and a blank, becomes the blank character;
// dots that would not make a dot-atom (leading, trailing, doubled) too.
std::string gate_ftn_local_part(const char* name, char blank_char);
// A display name for a quoted string: quotes and backslashes escaped.
std::string gate_ftn_quoted(const std::string& name);

// Whether a line of the text's top is a header line: name, colon, value,
// no white space or control byte in the name. The name with its colon in
// *name, the value (leading blanks skipped) in *value.
bool gate_ftn_header_line(const std::string& line, std::string* name, std::string* value);

// Body conversion of one FTN text, line by line: kludge lines are left
// out, the text ends at a tear line followed by an origin line or at an
// origin line followed by SEEN-BY; lines are wrapped at `width` (at the
// last blank inside it); quoted-printable escapes '=', bytes of 0x80 or
// more, control bytes and a blank at a line's end, keeps encoded lines
// within 76 characters and marks wrapped lines with a soft break.
class GateBodyWriter {
 public:
  GateBodyWriter(unsigned width, bool quoted_printable);
  // One FTN line (without its line end); ignored once the text has ended.
  void line(const std::string& text);
  // The end of the text: what is still held back goes out.
  void finish();
  const std::string& out() const { return out_; }
  // Takes what was written so far (to stream it out).
  std::string take();
  bool ended() const { return ended_; }

 private:
  void emit(const std::string& text);
  unsigned width_;
  bool qp_;
  bool ended_ = false;
  bool held_ = false;
  std::string pending_;
  std::string out_;
};
