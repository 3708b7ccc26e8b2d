// Decoding of accepted mail: the MIME parser walks the body, decodes the
// attached files (base64, quoted-printable, UUE, XXE, the base-86 TransX
// digits and our own base-85 digits) into the sender's inbound, stores
// segments and message/partial pieces in the partial-file store, applies
// the manifests and receipts a mail carries, writes the FidoNet messages
// the TransX and ALLFIX dialects carry as netmail, and turns the readable
// text of the mail into a netmail to this system.
//
// A mail is outside input. Recursion is bounded (MDEC_DEPTH_MAX: deeper
// content is copied as text); every header, boundary, id and name is cut
// to its buffer; every received name goes through mdec_safe_name before it
// touches the disk; segment numbers and totals are checked before anything
// is stored. The secure inbound is used only when the mail proves its
// sender (a matching Ftn-Auth digest or a valid TransX envelope, see
// MDEC_PROVEN), and only proven mail may change a node's link settings or
// cancel partial files. A local failure (a file that cannot be created or
// written) makes mdec_decode_message answer MDEC_RETRY, so the mail stays
// in its store. A mail whose data are unsound (a part that does not
// decode or ends before its end, a size or CRC that does not match what
// the mail announced, an impossible segment number) answers MDEC_BAD: none
// of its damaged files reaches the inbound, and its raw text is to be kept
// aside by the caller (MailClass.bad_reason says why).
//
// The bytes of 7bit, 8bit and binary parts, of quoted-printable data and of
// message/partial pieces are read as they stand (a line of any length, CR,
// NUL and all), never through the line reader of the text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "fido/inb.h"

struct FileHandle;
struct HdrNode;
struct MailClass;
struct MailIntakeCtx;
struct NodeRecord;
struct HistoryRecord;

// Answers of mdec_decode_message besides the gateway's.
constexpr int MDEC_DONE = 0;
constexpr int MDEC_FORWARD = 3;  // forward the mail wrapped (mail dispatcher)
constexpr int MDEC_RETRY = -1;   // a local failure: keep the mail for a later cycle
constexpr int MDEC_BAD = -2;     // unsound data: keep the raw mail aside, nothing damaged was handed on

// MailDecodeCtx.flags
constexpr uint32_t MDEC_F_MANIFESTS = 0x0001;   // received files are checked against manifests
constexpr uint32_t MDEC_F_FREQ = 0x0002;        // the mail is a file request
constexpr uint32_t MDEC_F_DECRYPT = 0x0004;     // decryption is on
constexpr uint32_t MDEC_F_TEMP_NODE = 0x0008;   // the sender is a temporary node
constexpr uint32_t MDEC_F_SEGMENT = 0x0010;     // the current part is a segment
constexpr uint32_t MDEC_F_NO_OUTPUT = 0x0020;   // an output file could not be created
constexpr uint32_t MDEC_F_HANDLED = 0x0040;     // a file was handled
constexpr uint32_t MDEC_F_MIME = 0x0080;        // a "MIME-Version:" header was seen
constexpr uint32_t MDEC_F_FIX = 0x0100;         // a KovFix mail
constexpr uint32_t MDEC_F_NO_PART_HDRS = 0x0200;  // part headers are not copied into the text
constexpr uint32_t MDEC_F_NETMAIL = 0x0400;     // the mail came inside a FidoNet netmail
constexpr uint32_t MDEC_F_PROVEN = 0x0800;      // the mail proved its sender (Ftn-Auth, envelope)
constexpr uint32_t MDEC_F_FAILED = 0x1000;      // a local failure happened: retry the mail later
constexpr uint32_t MDEC_F_SECURE = 0x2000;      // the sender is a secure node (inbound chosen on proof)
constexpr uint32_t MDEC_F_BAD = 0x4000;         // the mail's data are unsound (bad_reason says why)

// MailDecodeCtx.options (the news import sets them; 0 for mail)
constexpr uint8_t MDEC_OPT_ATTACH_MASK = 0x03;   // attachment mode
constexpr uint8_t MDEC_OPT_PASS_ENCODED = 0x04;  // pass over encoded sections
constexpr uint8_t MDEC_OPT_KEEP_PARTIAL = 0x08;  // keep message/partial parts as text

// Content kinds of a part.
constexpr int MDEC_KIND_TEXT = 0;
constexpr int MDEC_KIND_ATTACH = 1;
constexpr int MDEC_KIND_MULTI = 2;
constexpr int MDEC_KIND_MESSAGE = 3;
constexpr int MDEC_KIND_PARTIAL = 4;

// Transfer encodings of a part.
constexpr int MDEC_TE_7BIT = 0;
constexpr int MDEC_TE_8BIT = 1;
constexpr int MDEC_TE_BASE64 = 2;
constexpr int MDEC_TE_UUE = 3;
constexpr int MDEC_TE_XXE = 4;
constexpr int MDEC_TE_QP = 5;

// Bounds.
constexpr int MDEC_LINE_MAX = 1023;      // characters of one line read
constexpr int MDEC_HEADER_MAX = 4095;    // a joined part header
constexpr size_t MDEC_BOUNDARY_MAX = 70;
constexpr size_t MDEC_ID_MAX = 255;
constexpr int MDEC_DEPTH_MAX = 16;       // nested parts; deeper content is kept as text
constexpr size_t MDEC_NAME_MAX = 64;     // a received file name on disk (with its NUL: 65)
constexpr size_t MDEC_ANNOUNCED_MAX = 1024;  // a name as the mail announces it, before it is made safe
constexpr size_t MDEC_WORK_BUF = 4096;
constexpr uint32_t MDEC_TEXT_WORK_DIR = 1000000;  // larger mails keep their text in the work directory

// The fallback name of an attachment without a usable name.
constexpr const char MDEC_ATTACHED_NAME[] = "attached.a";

// Main-table messages.
constexpr uint32_t MDEC_MSG_PART_FAILED = 239;  // %s: the intro line
constexpr uint32_t MDEC_MSG_FILE_DECODED = 240;  // %s, %lu: name, size
constexpr uint32_t MDEC_MSG_TRANSX_FAILED = 241;
constexpr uint32_t MDEC_MSG_ENVELOPE_MISSING = 242;
constexpr uint32_t MDEC_MSG_ENVELOPE_BAD = 243;
constexpr uint32_t MDEC_MSG_RCPT_UNKNOWN = 244;
constexpr uint32_t MDEC_MSG_RCPT_OPTION_OFF = 245;
constexpr uint32_t MDEC_MSG_RCPT_ENCODING = 246;
constexpr uint32_t MDEC_MSG_RCPT_TO_UUE = 247;
constexpr uint32_t MDEC_MSG_RCPT_UM = 248;
constexpr uint32_t MDEC_MSG_RCPT_UM_TEXT = 249;
constexpr uint32_t MDEC_MSG_CRYPT = 250;
constexpr uint32_t MDEC_MSG_CRYPT_UNKNOWN = 251;
constexpr uint32_t MDEC_MSG_SEAT_UNKNOWN = 252;
constexpr uint32_t MDEC_MSG_ATTACHED = 253;
constexpr uint32_t MDEC_MSG_FILE_LINE = 254;  // %s: the name, written into the text
constexpr uint32_t MDEC_MSG_FREQ_SUBJECT = 256;
constexpr uint32_t MDEC_MSG_FIX_NO_NODE = 257;
constexpr uint32_t MDEC_MSG_FIX_PASSWORD = 258;
constexpr uint32_t MDEC_MSG_FIX_PASSWORD_TEXT = 259;
constexpr uint32_t MDEC_MSG_RECEIVED_LOG = 260;
constexpr uint32_t MDEC_MSG_MANIFEST_LOG = 261;
constexpr uint32_t MDEC_MSG_CANNOT_CREATE = 580;  // %s: the path
constexpr uint32_t MDEC_MSG_NETMAIL_FOLDER = 581;
constexpr uint32_t MDEC_MSG_NETMAIL_PACKET = 582;
constexpr uint32_t MDEC_MSG_NOT_DECODED = 608;
constexpr uint32_t MDEC_MSG_BAD_PART = 832;       // %s: name
constexpr uint32_t MDEC_MSG_BAD_CUT = 833;        // %s: name
constexpr uint32_t MDEC_MSG_BAD_SIZE = 834;       // %s %lu %lu: name, size, announced size
constexpr uint32_t MDEC_MSG_BAD_CRC = 835;        // %s %lX: name, announced CRC
constexpr uint32_t MDEC_MSG_BAD_SEGMENT = 836;    // %s %s: name, "n of m"
constexpr uint32_t MDEC_MSG_NOT_STORED = 837;

// The context of decoding one mail. Value-initialise it per mail
// (MailDecodeCtx ctx{}).
struct MailDecodeCtx {
  char out_dir[256];  // with its trailing '/'
  uint32_t flags;
  ReceivedFile rf;
  uint16_t dos_date;
  uint16_t dos_time;
  NodeRecord* node;
  CipherCtx* cipher;  // &cipher_store when open
  CipherCtx cipher_store;
  uint32_t files;
  std::vector<std::string> file_paths;  // kept when manifests are checked
  // Where the whole files of a mail for the gateway ended up, so that the
  // gateway can offer them as file attaches.
  std::vector<std::string> gate_files;
  // Whether the empty line that ends the mail's own header block is in
  // the text (written for the gateway, which reads the block from it).
  bool gate_header_ended;
  int64_t window_start;
  int64_t window_len;  // 0: no window
  int64_t mail_start;  // where the mail's own header begins (after a *.MSG header)
  bool line_cut;       // the last line mdec_read_bounded gave had no line end
  // The part defaults of the parser.
  char boundary[MDEC_BOUNDARY_MAX + 1];
  size_t boundary_len;
  int default_kind;
  // message/partial parameters.
  char partial_id[MDEC_ID_MAX + 1];
  uint32_t partial_number;
  uint32_t partial_total;
  uint8_t options;
  uint8_t robot_status;
  int depth;
  // The mail and its sender's intake history (may be null).
  MailClass* cls;
  HistoryRecord* history;
  // What the SEAT lines announced for the next file.
  char seat_file[MDEC_ANNOUNCED_MAX];
  char seat_file_id[MDEC_ID_MAX + 1];
  char seat_seg_id[MDEC_ID_MAX + 1];
  uint32_t seat_seg_no;
  uint32_t seat_seg_count;
  uint32_t seat_seg_crc;
  bool seat_seg_crc_valid;
  uint8_t seat_auth[16];
  bool seat_auth_valid;
  uint32_t seat_files_announced;
  char seat_seg_bad[32];  // an impossible "Ftn-Seg:" value ("5 of 3"); empty when none
  // What the decoded data of the next file (or piece) must come to, as the
  // mail announced it: its CRC-32 (register or finished form) and size.
  bool want_crc;
  uint32_t want_crc_value;
  bool want_size;
  uint32_t want_size_value;
  // The X-FIDS- header lines: size and CRC of the mail's file.
  uint8_t fids_have;  // bit 0 the size, bit 1 the CRC was announced
  uint32_t fids_size;
  uint32_t fids_crc;
  // Why the mail's data are unsound (the first reason found).
  std::string bad_reason;
  // The CRC-32 register the sender announced for the file or piece being
  // decoded, and whether it did.
  uint32_t announced_piece_crc;
  bool piece_crc_valid;
  // The robot reply of a KovFix mail, and whether a file request had a
  // request line.
  FileHandle* robot_file;
  char robot_path[256];
  bool freq_lines_seen;
  bool freq_request_seen;
  // The file-request robot's copy of a configured node carrying this
  // mail's settings (owned; mdec_freq_release), and its request lines.
  NodeRecord* robot_copy;
  uint8_t robot_requests;
  uint8_t receipt_dialect;  // RF_DIALECT_MASK value of this mail
  // The character table a "table" line announced for the next UUE or XXE
  // section (empty: the standard tables).
  char custom_table[65];
};

// Decodes an accepted mail. MDEC_DONE after decoding (a part that could
// not be decoded is noted in the text); for a mail handed to the gateway
// the gateway conversion's answer; MDEC_FORWARD asks for a wrapped forward;
// MDEC_RETRY after a local failure (nothing is lost: keep the mail).
int mdec_decode_message(FileHandle* mail, MailClass* cls);
// The same in the form of the dispatcher's decode hook.
int mdec_decode_hook(MailIntakeCtx* ctx, FileHandle* mail, MailClass* cls);

// Walks the body of one mail or MIME part from the current position of
// `mail` up to the enclosing boundary (ctx->boundary), the end of the
// byte window or the end of the file. line is a buffer of `size` bytes
// (at least MDEC_LINE_MAX + 1). Returns 1 when the enclosing closing
// boundary ("--" boundary "--") ended it, 0 otherwise.
int mdec_mime_parse(FileHandle* mail, FileHandle* text, char* line, size_t size, MailDecodeCtx* ctx);

// Decodes one attached file that starts at the intro line (in a buffer of
// CODEC_LINE_BUF bytes, overwritten). encoding: a MailEncoding or
// MENC_DETECT. 1 when the file was decoded, 0 when not (noted in text).
int mdec_open_part(MailDecodeCtx* ctx, char* line, FileHandle* mail, FileHandle* text, uint8_t encoding);
// Decodes a TransX body.
int mdec_transx(MailDecodeCtx* ctx, FileHandle* mail, FileHandle* text);
// Decodes one ALLFIX block from its first line (a buffer of CODEC_LINE_BUF).
int mdec_allfix(MailDecodeCtx* ctx, FileHandle* mail, FileHandle* text, char* line);
// Interprets one "Ftn-" line.
void mdec_seat_header(MailDecodeCtx* ctx, const char* line);
void mdec_seat_header(MailDecodeCtx* ctx, const HdrNode* node);

// Queues the text file at path back to the mail's sender as a plain-text
// mail body (flags: further Q_ADD_* bits): a configured node by its first
// address, a node made for this mail by a mail destination of its name and
// link. The queue node, or null when nothing was queued.
QueueNode* mdec_queue_to_sender(MailDecodeCtx* ctx, const char* path, uint32_t flags);

void mdec_note_file(MailDecodeCtx* ctx);
void mdec_slash_to_dash(char* name);
// One line of at most MDEC_LINE_MAX characters into buf (MDEC_LINE_MAX + 1
// bytes), never past the context's byte window; null at the end.
char* mdec_read_bounded(FileHandle* mail, char* buf, MailDecodeCtx* ctx);

// ---- pieces of the above, pure so that they can be tested ----

// A received file name made safe for the disk: '/' becomes '-', then only
// letters, digits, '.', '_' and '-' are kept (others become '_'), a
// leading '.' or '-' becomes '_', ".." never remains, at most MDEC_NAME_MAX
// characters (keeping the extension when it can); MDEC_ATTACHED_NAME when
// nothing usable is left. out holds size bytes (at least 16).
void mdec_safe_name(const char* name, char* out, size_t size);
// The intro kind of a text line: 1 "begin ooo name", 2 "Kov encoding: ",
// 3 "section n of m ... of file name", 0 none.
int mdec_intro_kind(const char* line);
// Parses "section n of m" at the start of line: 1 with *n and *m, else 0.
int mdec_parse_section(const char* line, uint32_t* n, uint32_t* m);
// Whether n of total is a segment number the partial-file store accepts.
bool mdec_segment_ok(uint32_t n, uint32_t total);
// The transfer encoding named by a Content-Transfer-Encoding value.
int mdec_transfer_encoding(const char* value);

// ---- neighbours ----
//
// The neighbours the decoder calls through a table, so that tests can
// watch what is handed over: the file-request robot (mailxport/mfreq.h)
// and the gateway conversion, still a seam that does nothing (stated
// below).
struct MdecHooks {
  // The file-request robot by mail: one command line with the robot
  // status; returns whether a request line was seen in the mail.
  bool (*freq_command)(MailDecodeCtx* ctx, const char* line);
  // The help text answer of a file request without request lines.
  void (*freq_help)(MailDecodeCtx* ctx);
  // A SEAT "Ftn-Freq:" line for the node.
  void (*freq_resolve_line)(NodeRecord* node, const char* line);
  // The Internet-to-FidoNet conversion of the gateway, with the files
  // decoded from the mail: its answer (MDEC_RETRY keeps the mail).
  // Default: MDEC_RETRY (nothing converted).
  int (*gate_inet_to_ftn)(MailClass* cls, FileHandle* text, const std::vector<std::string>* files);
};
extern MdecHooks g_mdec_hooks;
