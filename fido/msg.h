// Netmail messages: the stored *.MSG format of the netmail folder, the
// in-memory message record shared with the packet code, the control-line
// (kludge) parser, the writer of the three message forms (stored, packed in
// a packet, P2K), message numbering, the netmail scan that exports outgoing
// netmail into packets, and the file-request netmail.
//
// Every on-disk field is read and written little-endian at its offset
// through g_msg_header_table, never by copying a struct.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/addr.h"
#include "core/fio.h"
#include "core/rec.h"

struct QueueNode;
struct FindData;

// ---------------------------------------------------------------------------
// The 190-byte stored-message header.

constexpr uint32_t MSG_HEADER_SIZE = 190;
// The fixed part of a packed message inside a packet (message type word
// through the date).
constexpr uint32_t MSG_PACKED_HEADER_SIZE = 34;

constexpr uint32_t MSG_FROM_SIZE = 36;
constexpr uint32_t MSG_TO_SIZE = 36;
constexpr uint32_t MSG_SUBJECT_SIZE = 72;
constexpr uint32_t MSG_DATE_SIZE = 20;

// Offsets inside the stored header.
constexpr uint32_t MSG_OFF_FROM = 0;
constexpr uint32_t MSG_OFF_TO = 36;
constexpr uint32_t MSG_OFF_SUBJECT = 72;
constexpr uint32_t MSG_OFF_DATE = 144;
constexpr uint32_t MSG_OFF_TIMES_READ = 164;
constexpr uint32_t MSG_OFF_DEST_NODE = 166;
constexpr uint32_t MSG_OFF_ORIG_NODE = 168;
constexpr uint32_t MSG_OFF_COST = 170;
constexpr uint32_t MSG_OFF_ORIG_NET = 172;
constexpr uint32_t MSG_OFF_DEST_NET = 174;
constexpr uint32_t MSG_OFF_DEST_ZONE = 176;
constexpr uint32_t MSG_OFF_ORIG_ZONE = 178;
constexpr uint32_t MSG_OFF_DEST_POINT = 180;
constexpr uint32_t MSG_OFF_ORIG_POINT = 182;
constexpr uint32_t MSG_OFF_REPLY_TO = 184;
constexpr uint32_t MSG_OFF_ATTR = 186;
constexpr uint32_t MSG_OFF_NEXT_REPLY = 188;

// Texts are always NUL-terminated in memory: a field without a NUL is cut
// at its width (the last byte becomes the terminator).
struct MsgHeader {
  char from[MSG_FROM_SIZE];
  char to[MSG_TO_SIZE];
  char subject[MSG_SUBJECT_SIZE];
  char date[MSG_DATE_SIZE];
  uint16_t times_read;
  uint16_t dest_node;
  uint16_t orig_node;
  uint16_t cost;
  uint16_t orig_net;
  uint16_t dest_net;
  uint16_t dest_zone;
  uint16_t orig_zone;
  uint16_t dest_point;
  uint16_t orig_point;
  uint16_t reply_to;
  uint16_t attr;
  uint16_t next_reply;
};

// The field table of the stored header (190 bytes).
extern const RecTable g_msg_header_table;

void msg_header_decode(const uint8_t in[MSG_HEADER_SIZE], MsgHeader* h);
void msg_header_encode(const MsgHeader& h, uint8_t out[MSG_HEADER_SIZE]);

// ---------------------------------------------------------------------------
// Attribute bits (MessageRecord.attributes): the low 16 bits are the header
// word, the high ones come from ^AFLAGS names.

constexpr uint32_t MSG_ATTR_PVT = 0x1;
constexpr uint32_t MSG_ATTR_CRA = 0x2;
constexpr uint32_t MSG_ATTR_RCV = 0x4;
constexpr uint32_t MSG_ATTR_SNT = 0x8;
constexpr uint32_t MSG_ATTR_FIL = 0x10;
constexpr uint32_t MSG_ATTR_TRANSIT = 0x20;
constexpr uint32_t MSG_ATTR_KS = 0x80;  // kill after sending
constexpr uint32_t MSG_ATTR_LOCAL = 0x100;
constexpr uint32_t MSG_ATTR_HLD = 0x200;
constexpr uint32_t MSG_ATTR_FRQ = 0x800;
constexpr uint32_t MSG_ATTR_RRQ = 0x1000;
constexpr uint32_t MSG_ATTR_CFM = 0x2000;
constexpr uint32_t MSG_ATTR_KFS = 0x10000;  // kill the attached file after sending
constexpr uint32_t MSG_ATTR_TFS = 0x20000;  // truncate it
constexpr uint32_t MSG_ATTR_LOK = 0x40000;
constexpr uint32_t MSG_ATTR_AS = 0x80000;
constexpr uint32_t MSG_ATTR_DIR = 0x100000;
constexpr uint32_t MSG_ATTR_ZON = 0x200000;
constexpr uint32_t MSG_ATTR_HUB = 0x400000;
constexpr uint32_t MSG_ATTR_IMM = 0x800000;
constexpr uint32_t MSG_ATTR_XMA = 0x1000000;
constexpr uint32_t MSG_ATTR_HIR = 0x2000000;
constexpr uint32_t MSG_ATTR_COV = 0x4000000;
constexpr uint32_t MSG_ATTR_SIG = 0x8000000;
constexpr uint32_t MSG_ATTR_LET = 0x10000000;

// The bit of a ^AFLAGS word (its first three characters, any case), 0 for
// a word that is not known.
uint32_t msg_flag_bit(const char* word);

// ---------------------------------------------------------------------------
// The message record.

// MessageRecord.flags
constexpr uint8_t MSGF_EMPTY = 0x1;        // only blanks follow the control lines
constexpr uint8_t MSGF_ORIG_KLUDGE = 0x2;  // origin from ^AINTL or ^AMSGID
constexpr uint8_t MSGF_POINT_KLUDGE = 0x4; // ^ATOPT or ^AFMPT seen
constexpr uint8_t MSGF_DOMAIN = 0x8;       // ^ADOMAIN gave a domain
constexpr uint8_t MSGF_P2K = 0x10;         // read from a P2K packet
constexpr uint8_t MSGF_ECHO = 0x20;        // echomail (AREA: line)
constexpr uint8_t MSGF_PACKET = 0x40;      // read from a packet
constexpr uint8_t MSGF_INTL = 0x80;        // an ^AINTL line was seen (MSGID alone sets only 0x2)

// Message forms of msg_read_header, msg_write_header and msg_copy_text.
constexpr int MSG_FORM_PACKED = 0;
constexpr int MSG_FORM_STORED = 1;
constexpr int MSG_FORM_P2K = 2;

// Zeroed before each read (msg_record_reset); a plain record, so that it may
// be cleared with memset. The heap strings are malloc'd; msg_record_free
// releases them.
struct MessageRecord {
  MsgHeader header;
  FtnAddr orig;
  FtnAddr dest;
  FileHandle* file;      // open while the message is being read
  uint32_t text_start;   // first text line after the control lines
  uint32_t body_offset;  // right after the header (or the packed strings)
  char* area;            // echomail area name, or null
  char* packet_path;
  char* packet_password;  // 8 bytes of the packet header + NUL
  uint32_t attributes;
  uint32_t number;  // stored message number, or 1-based index in a packet
  // Set while a packet is filtered: where the message starts in the packet
  // the filter leaves behind (so that a later write into it, such as the
  // sent mark, finds the message).
  uint32_t packet_offset;
  uint32_t text_length;
  uint8_t flags;
  // The stored header as read, so that a rewrite keeps every byte but the
  // ones changed on purpose.
  uint8_t raw_header[MSG_HEADER_SIZE];
  // The name found in the netmail folder (the case it has on disk; empty
  // when the message did not come from a folder scan).
  char file_name[256];
};

// Frees the heap strings and zeroes the record.
void msg_record_free(MessageRecord* m);
// The path of a message found in `dir`: the name as found when known, else
// "%s%li.msg" with its number. Whoever reopens a message the folder walk
// found (the export into packets included) opens it by this path: the
// tosser may write "12.MSG", and a name like "0012.msg" must not lead to a
// different message "12.msg".
std::string msg_file_path(const MessageRecord& m, const char* dir);

// Form 1: a 190-byte stored header; form 0: a packed message (fails unless
// its type word is 2). 1 on success, 0 on a short read or a wrong type.
int msg_read_header(FileHandle* h, MessageRecord* m, int form);
// Called by msg_read_header when the text starts with ^A or 'A'.
void msg_parse_kludges(FileHandle* h, MessageRecord* m);

// ---------------------------------------------------------------------------
// The netmail folder.

// The state of a walk through the netmail folder (heap; freed and cleared
// by the walk at its end, or by msg_netmail_search_free when a caller stops
// early).
struct MsgSearch;
void msg_netmail_search_free(MsgSearch** state);

// 1 while a message was read into *m (its file closed again), 0 at the end.
int msg_netmail_next(MessageRecord* m, MsgSearch** state);
// As msg_netmail_next, freeing the previous message's area name first;
// reads only for form 1 (other forms end at once).
int msg_netmail_iterate(MessageRecord* m, int form, MsgSearch** state);

// The highest netmail number known in this run (0 until first needed);
// under g_netmail_number_lock.
extern uint32_t g_netmail_highest;
// The largest leading decimal number of the *.msg names in `dir`, raised to
// the first word of "lastread" there when that is larger.
uint32_t msg_netmail_scan_highest(const char* dir);
// Creates the next free "%s%li.msg" in the netmail folder exclusively, open
// for reading and writing. 1 with *out and *number set; 0 when no message
// can be created (any failure other than a name already taken ends the
// search at once).
int msg_netmail_create(FileHandle** out, uint32_t* number);

// A netmail written under a temporary name and given its number's name
// only when it is complete, so that the tosser never reads half a message.
// The number is reserved at once by an empty file of the final name.
struct MsgNetmailDraft {
  FileHandle* file;  // write the message here
  uint32_t number;
  std::string temp_path;
  std::string final_path;
};
// 1 on success (draft->file open for writing), 0 on failure.
int msg_netmail_begin(MsgNetmailDraft* draft);
// Syncs, closes and renames the message into place; 1 on success. On
// failure the temporary and the reservation are removed.
int msg_netmail_commit(MsgNetmailDraft* draft);
// Drops an unfinished draft (temporary and reservation removed).
void msg_netmail_abort(MsgNetmailDraft* draft);

// ---------------------------------------------------------------------------
// Writing messages.

// Flag word bits above the attributes that steer the control lines.
constexpr uint32_t MSG_WF_NO_MSGID = 0x20000000;  // bit 29: no ^AMSGID
constexpr uint32_t MSG_WF_PID = 0x40000000;       // bit 30: ^APID
constexpr uint32_t MSG_WF_AREA = 0x80000000;      // bit 31: echomail, AREA: line

constexpr const char MSG_PRODUCT[] = "Kovaline 2.24";

// Form 0 packed message, 1 stored message, 2 P2K message. Every pointer may
// be null (defaults: the main AKA, "Kovaline 2.24", the sysop, PVT,
// message 380, now). Forms 0 and 1 then write the control lines. 1 on
// success, 0 when a write failed.
int msg_write_header(int form, FileHandle* h, const char* from, const char* to, const uint32_t* flags,
                     const char* subject, const char* date, const FtnAddr* orig, const FtnAddr* dest,
                     const char* area);
// msg_write_header only when cond is 1 (else 1: nothing to do).
int msg_write_header_opt(uint8_t cond, int form, FileHandle* h, const char* from, const char* to,
                         const uint32_t* flags, const char* subject, const char* date, const FtnAddr* orig,
                         const FtnAddr* dest, const char* area);
// The stored header bytes for the given fields (names and subject cut to
// 35, 35 and 71 characters, the date to 19); the pure part of form 1.
void msg_build_stored_header(uint8_t out[MSG_HEADER_SIZE], const char* from, const char* to, uint16_t attr,
                             const char* subject, const char* date, const FtnAddr& orig, const FtnAddr& dest);
// "%d %b %y  %T" of a local time.
std::string msg_date_text(time_t t);
// "%+03i%02i" for an offset east of UTC in seconds ("+0530", "-0300").
std::string msg_tzutc_text(long offset_east_seconds);

// Copies the remaining text of a message. Forms 0 and 1: every byte, then a
// NUL unless the last byte was one. 1 on success, 0 on a failed write.
int msg_copy_text(FileHandle* src, FileHandle* dst, int form);

// ---------------------------------------------------------------------------
// Numbers, file requests and the scan.

// The next GeneralConfig.last_unique_number: now when that is larger than
// the last value, else the last value + 1. The last value survives the run
// (unique.no in the queue directory), so a later run never repeats one.
uint32_t msg_unique_number();
// Forgets what was read from unique.no, as a new process would.
void msg_unique_reset_for_tests();

// Sends a file request ("file mask[ !password]") to dest as netmail in the
// node's normal packet; the queue node, or null.
QueueNode* msg_send_file_request(const char* request, const FtnAddr* dest);

// The netmail step of the outbound scan: exports outgoing netmail of the
// netmail folder into packets, queues attached files, answers the robot.
void msg_netmail_scan();

// The gateway lives above this library: the program sets these at
// start-up (all of them, or none: then no netmail is gated).
struct MsgGateHooks {
  // Whether crash netmail to this address may go to the gateway.
  int (*netmail_enabled)(const FtnAddr& dest);
  // The gateway entry of a netmail of the folder: its index + 1, negative
  // when an entry matched but the message may not pass, 0 for none.
  int (*route)(const MessageRecord& m);
  // Converts the netmail (open in h) for the entry route gave; non-zero
  // when the gateway took it (queued for sending, or consumed), so that it
  // is not exported as well.
  int (*convert)(MessageRecord* m, FileHandle* h, int entry);
};
extern MsgGateHooks g_msg_gate_hooks;

// Whether a name from a message's subject may be queued as an attached
// file. Only a local message may name a path; one in transit may name only
// a plain file of the inbound (no directory part, drive, or wildcard).
bool msg_attach_name_allowed(const char* name, bool local);
