// The header block of every mail the e-mail transport sends: the RFC 822
// header, the lines of the link's header dialect (plain, SEAT "Ftn-", FIDS
// "X-FIDS-", "ALLFIX_", TransX "Trans-"), the optional text of header.txt,
// and the encoding intro (a MIME part header, a "begin 644" line or the
// "Kov encoding:" line). The decoders on the receiving side read all of it,
// so the texts are exact.
//
// Texts that come from configuration or from the queue (transfer names,
// subjects, addresses, names) never put a line break into the block: CR and
// LF become blanks (in transfer names underscores), and inside quoted
// strings and MIME parameters '"' and '\' are escaped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "fido/q_store.h"
#include "mailxport/codec.h"

// MailLink.style
constexpr uint8_t MLS_ENCODING_SHIFT = 1;
constexpr uint8_t MLS_ENCODING_MASK = 0x06;
constexpr uint8_t MLS_DIALECT_SHIFT = 3;
constexpr uint8_t MLS_DIALECT_MASK = 0x38;
constexpr uint8_t MLS_SEAT_CHANGED = 0x40;
constexpr uint8_t MLS_B85 = 0x80;
// MailLink.options
constexpr uint8_t MLO_FTN_AUTH = 0x01;
constexpr uint8_t MLO_FTN_CRYPT = 0x02;
constexpr uint8_t MLO_FREQ_LINES = 0x04;
constexpr uint8_t MLO_ENCODING_OK = 0x08;

// The header dialect of a mail link (MailLink.style bits 3-5). 5-7 behave
// like a segmented dialect without dialect lines.
enum MailDialect : uint8_t {
  MDIAL_PLAIN = 0,
  MDIAL_SEAT = 1,
  MDIAL_FIDS = 2,
  MDIAL_ALLFIX = 3,
  MDIAL_TRANSX = 4,
};

inline uint8_t menc_link_dialect(const MailLink& l) { return uint8_t((l.style & MLS_DIALECT_MASK) >> MLS_DIALECT_SHIFT); }
// MENC_B85 when style bit 7 is set, else style bits 1-2.
inline MailEncoding menc_link_encoding(const MailLink& l) {
  if (l.style & MLS_B85) return MENC_B85;
  return MailEncoding((l.style & MLS_ENCODING_MASK) >> MLS_ENCODING_SHIFT);
}
// Plain and FIDS are cut by lines into mails; every other dialect is cut
// into segments by the queue engine, one mail per segment.
inline bool menc_dialect_segmented(uint8_t dialect) { return dialect != MDIAL_PLAIN && dialect != MDIAL_FIDS; }

// The product text of X-Mailer, X-FIDS-Agent, Trans-Mailer and the
// envelope.
constexpr const char MENC_PRODUCT[] = "Kovaline 2.24";
// The SEAT subject prefix.
constexpr const char MENC_SEAT_PREFIX[] = "Ftn Mail Transport - ";
// Size of the caller's Message-ID buffer of menc_write_headers.
constexpr size_t MENC_MSGID_SIZE = 256;
// The 6-character text both ends of a TransX link feed into the envelope.
constexpr const char MENC_TRANS_SHARED[] = "KvTrnX";
// Longest header.txt line read.
constexpr int MENC_HEADER_TXT_LINE = 256;

// The link of a queue's destination (the send link of its node), or null
// when the destination has no e-mail link.
MailLink* menc_queue_link(QueueNode* q);

// Writes the header block of mail n of count into hdr. msgid is the
// caller's buffer of MENC_MSGID_SIZE bytes: empty for the first mail of a
// file (it is made here), then reused for the file's later mails. Returns
// the number of line ends written; 0 means failure (nothing usable was
// written).
int menc_write_headers(MailSendCtx* ctx, char* msgid, TransferFile* tf, uint16_t n, uint16_t count,
                       FileHandle* hdr);

// The TransX message id of a file: made from a fresh time serial on first
// use (which also sets tf->file_id and keeps the serial in the first four
// bytes of tf->md5), rebuilt from the kept serial afterwards.
std::string menc_message_id(TransferFile* tf, const char* domain);
// The TransX envelope check value (a CRC-32 register over the link's and
// the file's texts).
uint32_t menc_trans_envelope(QueueNode* q, TransferFile* tf, const char* date2, const char* mid);

// ---- pieces of the above, pure so that they can be tested ----

// "Date: %a, %d %h %Y %T  +hhmm" for t in local time (no line end).
std::string menc_date_line(time_t t);
// The offset of local time from UTC at t, in minutes (east positive).
long menc_utc_offset_minutes(time_t t);
// The FidoNet message date "%d %b %y  %T" of t in local time.
std::string menc_date2(time_t t);
// A text for a header line: CR and LF (and other control characters but
// TAB) become `repl`.
std::string menc_header_text(const char* text, char repl = ' ');
// The same, for the inside of a quoted string: '"' and '\' also get a
// backslash in front.
std::string menc_quoted_text(const char* text, char repl = ' ');
// The lines of header.txt's section for a marker (each with "\n"), or empty
// when the file or the section is missing. Markers and "%%" compare without
// regard to case.
std::string menc_header_txt_section(const char* path, const char* marker);
// The section marker of header.txt for an encoding, or null when it has
// none.
const char* menc_header_txt_marker(MailEncoding e);
// The Ftn-Encoding name of an encoding.
const char* menc_seat_encoding_name(MailEncoding e);
// The TransX id text of a serial.
std::string menc_message_id_text(uint32_t serial, const char* domain);
