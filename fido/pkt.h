// Packets: the netmail transport between FidoNet systems. A packet is a
// header followed by packed messages and, for the type-2 family, a two-byte
// end. Written in four formats (NodeRecord.packet_format): type 2, 2+, 2.2
// and P2K; read in all four, to filter packets message by message and to
// find where a queued packet goes.
//
// Every header is read and written field by field at its offset,
// little-endian, never by copying a struct. Readers bound every length by
// its field and by the bytes the file really holds; a string without NUL is
// cut at its field length.
//
// Type-2 family header, 58 bytes. Common fields:
//   +0 u16 origin node   +2 u16 destination node   +18 u16 packet type 2
//   +20 u16 origin net   +22 u16 destination net   +24 u8 product code 0xFE
//   +25 u8 major revision 2   +26 char[8] password (no NUL when 8 long)
//   +34 u16 origin zone  +36 u16 destination zone
// By type:
//   off  type 2           type 2+                       type 2.2
//   4    u16 year         u16 year                      u16 origin point
//   6    u16 month 0-11   u16 month 0-11                u16 destination point
//   8    u16 day          u16 day                       0
//   10   u16 hour         u16 hour                      0
//   12   u16 minute       u16 minute                    0
//   14   u16 second       u16 second                    0
//   16   u16 baud 0       u16 baud 0                    u16 sub-version 2
//   38   20 zero bytes    u16 0                         char[8] origin domain
//   40                    u16 capability copy 0x0100
//   42                    u8 product code high 0, u8 minor revision 24
//   44                    u16 capability word 0x0001
//   46                    u16 origin zone, +48 dest zone  char[8] dest domain
//   50                    u16 origin point, +52 dest point
//   54                    u32 product data 0            u32 product data 0
//
// Packed message header (type-2 family), 34 bytes:
//   +0 u16 message type 2  +2 u16 origin node  +4 u16 destination node
//   +6 u16 origin net  +8 u16 destination net  +10 u16 attribute word
//   +12 u16 cost  +14 char[20] date
// then the NUL-terminated to-name, from-name and subject, then the text
// ending with a NUL. The packet ends with two zero bytes.
//
// P2K packet header, 129 bytes (zeroed first; no end marker):
//   0 "P2K"  3 u16 129  5 u16 76  7 origin zone,net,node,point (u16 each)
//   15 u8 origin domain length  16 char[30] origin domain
//   46 destination zone,net,node,point  54 u8 length  55 char[30] domain
//   85 u8 password length (<= 8)  86 char[8] password
//   94 u8 product name length  95 char[30] product name
//   125 u16 2000  127 u16 100
//
// P2K message header, 76 bytes:
//   0 "P2K"  3 origin (4 x u16)  11 destination  19 origin again
//   27 u16 year  29 u8 month 0-11  30 day  31 hour  32 minute  33 second
//   34 u8 0  35 u8 flags (P2K_FLAG_*)  36 u16 2 (second address list)
//   38 u16 1 (first address list)  40 u32 text length
//   44 u8 8  45 char[25] "US-ASCII"  70 u8 5  71 char[5] time zone "+HHMM"
// then fields of a length byte and its bytes: empty, MSGID, from, to,
// subject, area (empty for netmail), empty; a u16 count of control entries,
// the entries (length byte + line without ^A, line end included), the
// first address list (origin), the second (origin, destination), and the
// text (text length bytes, no terminator).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/fio.h"
#include "core/os_thread.h"

struct MsgHeader;      // fido/msg.h
struct MessageRecord;  // fido/msg.h
struct QueueNode;      // fido/q_store.h

// Packet formats (NodeRecord.packet_format bits 0-1).
constexpr int PKT_FORMAT_2 = 0;
constexpr int PKT_FORMAT_2PLUS = 1;
constexpr int PKT_FORMAT_22 = 2;
constexpr int PKT_FORMAT_P2K = 3;

constexpr size_t PKT_HEADER_SIZE = 58;
constexpr size_t PKT_MSG_HEADER_SIZE = 34;
constexpr size_t P2K_HEADER_SIZE = 129;
constexpr size_t P2K_MSG_HEADER_SIZE = 76;
constexpr size_t PKT_PASSWORD_SIZE = 8;
constexpr size_t PKT_DOMAIN_SIZE = 8;    // type 2.2 domain fields
constexpr size_t P2K_NAME_SIZE = 30;     // P2K domain and product fields
constexpr size_t P2K_CHARSET_SIZE = 25;
constexpr size_t P2K_TZ_SIZE = 5;
constexpr size_t PKT_DATE_SIZE = 20;

// Field offsets of the type-2 family header.
constexpr size_t PKT_OFF_ORIG_NODE = 0;
constexpr size_t PKT_OFF_DEST_NODE = 2;
constexpr size_t PKT_OFF_YEAR = 4;  // 2.2: origin point
constexpr size_t PKT_OFF_MONTH = 6;  // 2.2: destination point
constexpr size_t PKT_OFF_DAY = 8;
constexpr size_t PKT_OFF_HOUR = 10;
constexpr size_t PKT_OFF_MINUTE = 12;
constexpr size_t PKT_OFF_SECOND = 14;
constexpr size_t PKT_OFF_BAUD = 16;  // 2.2: sub-version
constexpr size_t PKT_OFF_TYPE = 18;
constexpr size_t PKT_OFF_ORIG_NET = 20;
constexpr size_t PKT_OFF_DEST_NET = 22;
constexpr size_t PKT_OFF_PRODUCT = 24;
constexpr size_t PKT_OFF_REVISION = 25;
constexpr size_t PKT_OFF_PASSWORD = 26;
constexpr size_t PKT_OFF_ORIG_ZONE = 34;
constexpr size_t PKT_OFF_DEST_ZONE = 36;
constexpr size_t PKT_OFF_ORIG_DOMAIN = 38;    // 2.2
constexpr size_t PKT_OFF_CAPABILITY_COPY = 40;  // 2+
constexpr size_t PKT_OFF_PRODUCT_HIGH = 42;   // 2+
constexpr size_t PKT_OFF_MINOR_REVISION = 43;  // 2+
constexpr size_t PKT_OFF_CAPABILITY = 44;     // 2+
constexpr size_t PKT_OFF_ORIG_ZONE2 = 46;     // 2+; 2.2: destination domain
constexpr size_t PKT_OFF_DEST_DOMAIN = 46;    // 2.2
constexpr size_t PKT_OFF_DEST_ZONE2 = 48;     // 2+
constexpr size_t PKT_OFF_ORIG_POINT2 = 50;    // 2+
constexpr size_t PKT_OFF_DEST_POINT2 = 52;    // 2+
constexpr size_t PKT_OFF_PRODUCT_DATA = 54;

constexpr uint16_t PKT_TYPE = 2;
constexpr uint8_t PKT_PRODUCT_CODE = 0xFE;
constexpr uint8_t PKT_MAJOR_REVISION = 2;
constexpr uint8_t PKT_MINOR_REVISION = 24;
constexpr uint16_t PKT_CAPABILITY = 0x0001;
constexpr uint16_t PKT_CAPABILITY_COPY = 0x0100;
constexpr uint16_t PKT_SUB_VERSION_22 = 2;

// P2K message flags (offset 35) and the attribute bits they carry.
constexpr uint8_t P2K_FLAG_FIL = 0x1;
constexpr uint8_t P2K_FLAG_FRQ = 0x2;
constexpr uint8_t P2K_FLAG_PVT = 0x4;
constexpr uint8_t P2K_FLAG_CRA = 0x8;

constexpr const char PKT_PRODUCT_NAME[] = "Kovaline 2.24";

// The type-2 family header in memory: one member per stored field, the
// date and point words by their meaning for the header's type.
struct PacketHeader {
  uint8_t type;  // PKT_FORMAT_2, _2PLUS or _22 (as recognised or as written)
  uint16_t orig_node, dest_node, orig_net, dest_net, orig_zone, dest_zone;
  uint16_t year, month, day, hour, minute, second, baud;  // type 2 and 2+
  uint16_t packet_type;
  uint8_t product_code, major_revision;
  char password[PKT_PASSWORD_SIZE + 1];  // cut at 8, NUL-terminated here
  // 2+
  uint16_t capability_copy;
  uint8_t product_code_high, minor_revision;
  uint16_t capability;
  uint16_t orig_zone2, dest_zone2, orig_point2, dest_point2;
  // 2.2
  uint16_t orig_point22, dest_point22, sub_version;
  char orig_domain[PKT_DOMAIN_SIZE + 1], dest_domain[PKT_DOMAIN_SIZE + 1];
  uint32_t product_data;
};

// Recognises the type of a 58-byte header: -1 when +18 is not 2, else
// PKT_FORMAT_22 when +16 is 2, PKT_FORMAT_2PLUS when the capability word at
// +44 equals the byte-swapped copy at +40 and has bit 0, else PKT_FORMAT_2.
int pkt_header_type(const uint8_t in[PKT_HEADER_SIZE]);
// Decodes every field; the type as pkt_header_type gives it (-1: type 2
// fields are decoded, the result is -1).
int pkt_header_decode(const uint8_t in[PKT_HEADER_SIZE], PacketHeader* h);
void pkt_header_encode(const PacketHeader& h, uint8_t out[PKT_HEADER_SIZE]);
// The header as the writer fills it for a format (0-2), with `now` as the
// local time of writing.
PacketHeader pkt_header_make(int format, const FtnAddr& orig, const FtnAddr& dest, const char* password,
                             const struct tm& now);
// Origin and destination by the header's type (2.2: domains looked up by
// addr_find_domain with the zone). 0, or -1 when the header is not type 2.
int pkt_header_addrs(const uint8_t in[PKT_HEADER_SIZE], FtnAddr* orig, FtnAddr* dest);

struct P2kPacketHeader {
  FtnAddr orig, dest;  // domain words unused; the names below travel
  char orig_domain[P2K_NAME_SIZE + 1];
  char dest_domain[P2K_NAME_SIZE + 1];
  char password[PKT_PASSWORD_SIZE + 1];
  char product[P2K_NAME_SIZE + 1];
  uint16_t header_size, msg_header_size, word_125, word_127;
};
void p2k_header_encode(const P2kPacketHeader& h, uint8_t out[P2K_HEADER_SIZE]);
// 0, or -1 when the first three bytes are not "P2K" (any case). Lengths
// above their field are cut to it.
int p2k_header_decode(const uint8_t in[P2K_HEADER_SIZE], P2kPacketHeader* h);

struct P2kMessageHeader {
  FtnAddr orig, dest, orig2;
  uint16_t year;
  uint8_t month, day, hour, minute, second, reserved_34, flags;
  uint16_t list2_count, list1_count;
  uint32_t text_length;
  char charset[P2K_CHARSET_SIZE + 1];
  char tz[P2K_TZ_SIZE + 1];
};
void p2k_msg_header_encode(const P2kMessageHeader& h, uint8_t out[P2K_MSG_HEADER_SIZE]);
int p2k_msg_header_decode(const uint8_t in[P2K_MSG_HEADER_SIZE], P2kMessageHeader* h);
// Attribute word <-> P2K flags.
uint8_t p2k_flags_from_attributes(uint32_t attributes);
uint32_t p2k_attributes_from_flags(uint8_t flags);

struct PackedMessageHeader {
  uint16_t msg_type, orig_node, dest_node, orig_net, dest_net, attributes, cost;
  char date[PKT_DATE_SIZE + 1];
};
void pkt_msg_header_encode(const PackedMessageHeader& h, uint8_t out[PKT_MSG_HEADER_SIZE]);
void pkt_msg_header_decode(const uint8_t in[PKT_MSG_HEADER_SIZE], PackedMessageHeader* h);

// Writers. 0 on success, -1 when a write failed.
// 58 or 129 bytes at the current position (format 0-3).
int pkt_write_header(int format, const FtnAddr& orig, const FtnAddr& dest, const char* password,
                     FileHandle* h);
// The packed header and the three strings (to, from, subject).
int pkt_write_msg_header(const MsgHeader& m, FileHandle* h);
// The P2K message header, its fields, the control-entry count and the
// u32 offset of the message header that pkt_copy_p2k_text consumes.
int pkt_write_p2k_msg_header(const MsgHeader& m, FileHandle* h, const char* area);
// The text of a message after pkt_write_p2k_msg_header: control entries
// (without the kludges P2K carries in its own fields), both address lists,
// the text, then the count and the text length patched. The P2K form of
// msg_copy_text. 0 on success, -1 on failure.
int pkt_copy_p2k_text(FileHandle* src, FileHandle* dst);

// Reads a P2K message (header and fields, skipping the MSGID, area,
// control entries and address lists) into the record and leaves the handle
// at its text; flag 0x10 set, 0x40 cleared. 1 on success, 0 on a short or
// malformed message.
int pkt_read_p2k_msg_header(FileHandle* h, MessageRecord* rec);

// Netmail packets of a queue node in GeneralConfig.work_dir: held ones are
// named by the queue number, normal ones by packet2_number; "pkt" or "p2k"
// by the node's format.
std::string pkt_netmail_path(const QueueNode* q, bool held, int format);

// Guards the export into netmail packets (open to close), so that two
// exports never interleave and one of them writes a new packet's header.
extern OsMutex g_pkt_export_lock;

// Appends a stored message ("%s%li.msg" in dir by rec->number) to its
// destination's netmail packet; the queue node, or null.
QueueNode* msg_export_to_packet(MessageRecord* rec, const char* dir, int hold);
// Ends both netmail packets of a queue node (type-2 family only).
void pkt_terminate(QueueNode* q);
// The same for every queue of a scan: the work directory is read once,
// and only the packets there or made in this run are looked at by name.
void pkt_terminate_all(const std::vector<QueueNode*>& queues);

// Filter callback: 0 keeps the message, PKT_VERDICT_KEEP_HANDLED keeps it
// marked as handled, any other value drops it.
using PktFilterFn = int (*)(MessageRecord* rec, const FtnAddr& origin, void* arg);
// Kept, but marked received (type 2 packets) and with its subject blanked:
// a robot's request, whose subject carried a password, handled here and
// not to be handled again where the tosser puts it.
constexpr int PKT_VERDICT_KEEP_HANDLED = 2;
// pkt_filter results.
constexpr int PKT_FILTER_FAILED = -1;  // not opened or copy failed: packet untouched
constexpr int PKT_FILTER_DELETED = 0;  // every message dropped: the packet is gone
constexpr int PKT_FILTER_KEPT = 1;     // the packet (filtered or untouched) is there
// Copies the packet message by message through the callback. The copy is
// written beside the packet, synced and renamed over it, so a failure at
// any point leaves the original intact.
int pkt_filter(const char* path, PktFilterFn cb, int keep_source, void* arg);

// Queues the packets the co-operating mailer left (pattern "*.pkt" or
// "*.qqq"; mailer types 12, 13, 17).
void ob_import_packets(const char* pattern);
// Drops messages already sent, queues files attached to the others. `arg`
// points to the FtnAddr the packet goes to.
int ob_pkt_attach_cb(MessageRecord* rec, const FtnAddr& origin, void* arg);

// 1 when the name looks like an ARCmail bundle ("*.[smtwf][uoehra]?").
int pkt_is_arcmail_name(const char* name);

// Forgets what is known about the netmail packets (end of run, tests).
void pkt_netmail_reset();
