// nodes.kov: one record per FidoNet node we exchange traffic with, its
// addresses and name, its fetch and send links, its secrets, statistics,
// file box and packing settings.
//
// File layout (little-endian):
//   header (9 bytes): version word 0x0218, beta, node count, change stamp
//     (must equal GeneralConfig.stamp);
//   per node, in one piece: the 56-byte NodeRecord, six u32 slot offsets
//     (NodeSlotOffsets, 0 = absent), aka_count 10-byte addresses, the name
//     (NUL-terminated), and when slot 4 is non-zero the file-box directory
//     (NUL-terminated, read right there);
//   sub-records at their offsets: slot 0 NodeStats (32), slot 1 the fetch
//     link and slot 2 the send link (size by LinkKind, see cfg_link_size;
//     a MailFetchLink is followed by its HdrRules, an FtpLink with
//     FTPL_OWN_SCRIPT by its script lines), slot 3 the secrets block (u8
//     flags, u8 length L, L scrambled bytes), slot 5 NodePackSettings (88).
//   A record whose file_offset is 0 is a stub left where a record was moved
//   or deleted: bytes 4-7 the record's new place, bytes 8-11 where the scan
//   goes on; both 0 end the list.
//
// Where the next node starts. The editor writes a node's sub-records right
// behind its in-line part; the mailer's write-back appends changed
// sub-records at the end of the file. So a node's block is its in-line part
// followed by those of its sub-records that lie back to back behind it (in
// any order); sub-records anywhere else never move the scan. A node that
// was reached through a stub's new place is followed by the stub's
// continuation. When the write-back has to move an in-line fetch link or
// secrets block of a node that is not behind a stub, it moves the node's
// in-line part too and leaves a stub whose continuation is the old block's
// end, so that no unreferenced hole ever sits in the sequential scan.
//
// Secrets (the secrets block and the FTP link passwords) are only scrambled,
// with a key the format fixes: the node's name followed by the non-zero
// bytes of its first address. They are never logged.
//
// Memory: every part of a node (name, addresses, links, rules, script
// lines, secrets and their texts, statistics, file box, pack settings) is
// from malloc and freed with free(); so are the node table, g_node_index
// and g_node_locks (cfg_nodes_free_tables).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_rules.h"
#include "core/os_thread.h"
#include "core/rec.h"

struct FileHandle;
struct GateEntry;         // core/cfg_gateway.h
struct NewsServerRecord;  // core/cfg_gateway.h

constexpr uint16_t NODES_VERSION = 0x0218;
constexpr uint32_t NODES_HEADER_SIZE = 9;
constexpr uint32_t NODE_RECORD_SIZE = 56;
constexpr uint32_t NODE_SLOT_COUNT = 6;
constexpr uint32_t NODE_SLOT_OFFSETS_SIZE = 24;
constexpr uint32_t NODE_STATS_SIZE = 32;
constexpr uint32_t NODE_PACK_SIZE = 88;
constexpr uint32_t NODE_SECRETS_HEAD_SIZE = 2;
constexpr uint32_t NODE_SECRET_TEXTS = 4;
constexpr uint8_t NODE_SECRET_SEPARATOR = 0x01;
constexpr uint32_t NODE_KEY_MAX = 47;       // longest per-node scrambler key
constexpr uint32_t NODE_NAME_SIZE = 40;     // name buffers hold at least this
constexpr uint32_t NODE_STRING_MAX = 511;   // longest name or file box read
constexpr uint32_t DIR_LINK_FETCH_SIZE = 241;
constexpr uint32_t DIR_LINK_SEND_SIZE = 242;
constexpr uint32_t MAIL_FETCH_LINK_SIZE = 10;
constexpr uint32_t MAIL_LINK_SIZE = 161;
constexpr uint32_t FTP_LINK_SIZE = 463;
constexpr uint32_t FTP_SCRIPT_LINE_SIZE = 160;
constexpr uint32_t FTP_PASSWORD_OFFSET = 100;
constexpr uint32_t FTP_PASSWORD_SIZE = 30;
constexpr uint32_t BINK_LINK_SIZE = 115;
constexpr uint32_t KIND5_LINK_SIZE = 74;
constexpr uint32_t HOURS_MAP_SIZE = 12;

// Byte offsets inside a stored node record and its slot offsets.
constexpr uint32_t NODE_SLOT_OFFSETS_AT = NODE_RECORD_SIZE;  // slot s at 56 + 4 * s

// The link kinds (NodeRecord.link_kinds bits 0-2 send, bits 3-5 fetch);
// they also index the task runner's tables.
enum LinkKind : uint8_t {
  LINK_NONE = 0,
  LINK_DIR = 1,
  LINK_MAIL = 2,
  LINK_FTP = 3,
  LINK_BINKP = 4,
  LINK_KIND5 = 5,  // link records exist, no transport
  LINK_NEWS = 6,
  LINK_SMTP_SPOOL = 7,
  LINK_BINKP_POLL = 8,
};

// NodeRecord.link_kinds
constexpr uint8_t NODE_LINK_SEND_MASK = 0x07;
constexpr uint8_t NODE_LINK_FETCH_SHIFT = 3;
constexpr uint8_t NODE_LINK_FETCH_MASK = 0x38;
constexpr uint8_t NODE_LINK_RECEIPTS = 0x40;  // receipts from the node are processed
// NodeRecord.flags
constexpr uint8_t NODE_MANIFEST_MASK = 0x03;
constexpr uint8_t NODE_SECURE = 0x04;
constexpr uint8_t NODE_RESEND_OVERDUE = 0x08;
constexpr uint8_t NODE_SELECTED_SEND = 0x10;  // run time
constexpr uint8_t NODE_TEMPORARY = 0x20;      // run time: new or temporary record
constexpr uint8_t NODE_SELECTED_POLL = 0x40;  // run time
constexpr uint8_t NODE_PAUSED = 0x80;
// NodeRecord.packet_format
constexpr uint8_t NODE_PKT_FORMAT_MASK = 0x03;
constexpr uint8_t NODE_BUNDLE_SEQ_SHIFT = 2;
// NodeRecord.state
constexpr uint8_t NODE_BUNDLE_WDAY_MASK = 0x07;
constexpr uint8_t NODE_QUEUE_DONE = 0x08;  // run time
constexpr uint8_t NODE_HAS_PACK = 0x10;
constexpr uint8_t NODE_UNPACK = 0x20;
constexpr uint8_t NODE_NO_POLL_MARK = 0x40;
constexpr uint8_t NODE_CHANGED = 0x80;  // run time: write the record back
// NodeRecord.report_flags
constexpr uint8_t NODE_NO_STATUS = 0x01;
constexpr uint8_t NODE_NO_HELP = 0x02;
constexpr uint8_t NODE_ALL_CRASH = 0x04;

struct NodeSecrets;

// The 56-byte node record; the pointer members are slots on disk.
struct NodeRecord {
  uint32_t file_offset;  // where the record lies (the loader keeps the true position)
  uint8_t link_kinds;
  uint8_t flags;
  uint8_t packet_format;
  uint8_t state;
  uint8_t report_flags;
  uint8_t mft_hours;
  uint8_t receipt_hours;
  uint8_t busy_refs;  // run time
  uint8_t reserved_12[2];
  char* name;  // at least NODE_NAME_SIZE bytes
  FtnAddr* akas;
  uint8_t aka_count;
  uint32_t node_id;
  OsMutex* lock;
  void* outbound_items;  // run time: the outbound items the current scan took
  uint8_t reserved_35;
  void* fetch_link;  // by fetch LinkKind: DirLink, MailFetchLink, FtpLink, BinkLink, Kind5Link
  void* send_link;   // by send LinkKind: DirLink, MailLink, FtpLink, BinkLink, Kind5Link
  NodeSecrets* secrets;
  uint8_t reserved_48[8];
  // Memory only. The domain word of the first address as the file holds it:
  // part of the secrets key, which must not change when the loader gives
  // the addresses their domain index.
  uint16_t key_domain;
};

inline uint8_t cfg_node_send_kind(const NodeRecord& n) { return n.link_kinds & NODE_LINK_SEND_MASK; }
inline uint8_t cfg_node_fetch_kind(const NodeRecord& n) {
  return uint8_t((n.link_kinds & NODE_LINK_FETCH_MASK) >> NODE_LINK_FETCH_SHIFT);
}

// The six slots of a node.
enum NodeSlot : uint8_t {
  NODE_SLOT_STATS = 0,
  NODE_SLOT_FETCH = 1,
  NODE_SLOT_SEND = 2,
  NODE_SLOT_SECRETS = 3,
  NODE_SLOT_FILE_BOX = 4,
  NODE_SLOT_PACK = 5,
};

struct NodeSlotOffsets {
  uint32_t stats;
  uint32_t fetch_link;
  uint32_t send_link;
  uint32_t secrets;
  uint32_t file_box;
  uint32_t pack;
};

// NodeIndexSlot.flags
constexpr uint32_t NODE_SLOT_CHANGED = 0x1;
constexpr uint32_t NODE_SLOT_LOADED = 0x2;

struct NodeIndexSlot {
  uint32_t flags;
  uint32_t offset;  // file offset, 0 = absent
  void* data;       // the loaded data
  uint32_t size;    // memory only: bytes the sub-record takes in the file, as read
};

struct NodeIndex {
  NodeIndexSlot slots[NODE_SLOT_COUNT];
  // Memory only: what the write-back needs to keep the scan sound.
  uint32_t inline_size;  // record, slot offsets, addresses, name, file box
  uint32_t next_offset;  // where the scan went on after this node
  uint8_t via_stub;      // reached through a stub's new place; the scan goes on at its continuation
};

struct NodeStats {
  uint8_t reserved_0[4];
  uint32_t last_received;  // time of the last received file
  uint8_t reserved_8[4];
  uint32_t last_sent;        // time of the last sent file
  uint32_t files_received;
  uint32_t amount_received;  // in units of 32 bytes
  uint32_t files_sent;
  uint32_t amount_sent;  // in units of 32 bytes
};

struct NodePackSettings {
  uint16_t archive_counter;
  uint8_t reserved_2[3];  // carried as read
  uint8_t archiver;       // 1-based PackCommand number, 0 none
  uint16_t bundle_limit_kb;
  char name_template[80];
};

// NodeSecrets.flags
constexpr uint8_t NSEC_ENCRYPT = 0x01;    // encrypted sessions and files
constexpr uint8_t NSEC_SCRAMBLER = 0x02;  // cipher: 0 Blowfish CFB-64, 1 the byte scrambler

// In memory each text is its own malloc'd string, or null for none; in the
// file the four are joined, each followed by 0x01, and scrambled.
struct NodeSecrets {
  uint8_t flags;
  char* packet_password;
  char* crypt_key;
  char* session_password;
  char* fix_password;  // KovFix
};

// The header of a secrets block.
struct NodeSecretsHead {
  uint8_t flags;
  uint8_t length;
};

// A stub record (the fields that mean something; bytes 12-55 are not read).
struct NodeStub {
  uint32_t file_offset;  // 0
  uint32_t new_place;
  uint32_t continuation;
};

struct NodesHeader {
  uint16_t version;
  uint8_t beta;
  uint16_t count;
  uint32_t stamp;
};

// Link records. Texts are NUL-terminated within their width.

// DirLink.flags
constexpr uint8_t DLINK_CHECK_SEMAPHORE = 0x01;
constexpr uint8_t DLINK_WAIT_SEMAPHORE = 0x02;
constexpr uint8_t DLINK_BUSY_FILE = 0x04;

struct DirLink {  // 242 bytes as send link, 241 as fetch link (busy_file 75)
  char link_dir[80];
  uint8_t flags;
  uint8_t unused_81;
  char sem_pattern[84];
  char busy_file[76];
};

// MailFetchLink.reserved bits read by the mail decoder.
constexpr uint8_t MFL_DROP_TEXT = 0x01;
constexpr uint8_t MFL_LOG_MANIFESTS = 0x02;
constexpr uint8_t MFL_LOG_RECEIPTS = 0x04;

struct MailFetchLink {  // 10 bytes + rule_count HdrRules of 51
  uint8_t rule_count;
  HdrRule* rules;
  uint8_t reserved;
  uint32_t account_mask;
};

struct MailLink {  // 161 bytes
  uint8_t style;    // bits 1-2 MailEncoding, 3-5 MailDialect, 6 changed by SEAT, 7 base-85
  uint8_t options;  // bit 0 Ftn-Auth, 1 Ftn-Crypt, 2 Freq lines, 3 encoding readable
  uint8_t reserved;
  char address[100];
  char subject[50];
  uint32_t part_limit;
  uint32_t account_mask;
};

// Whether the mails of a link of this style (MailLink.style) can be read
// on the receiving side. Plain, SEAT and FIDS mails carry base64, UUE, XXE
// or base-85 data behind an intro the decoder finds; base-86 digits have
// no such intro and would end up as netmail text. ALLFIX blocks hold UUE
// lines only, TransX parts base-86 digits only, and dialects 5-7 write no
// intro at all. kovconf refuses every other pair and the loader warns of
// one it finds in nodes.kov.
bool cfg_mail_style_readable(uint8_t style);
// The name of the encoding a style selects ("base64", "UUE", "XXE",
// "base-86", "base-85").
const char* cfg_mail_style_encoding_name(uint8_t style);

// FtpLink.options
constexpr uint8_t FTPL_CHECK_PEER_LOCK = 0x01;
constexpr uint8_t FTPL_WAIT_PEER_LOCK = 0x02;
constexpr uint8_t FTPL_OWN_LOCK = 0x04;
constexpr uint8_t FTPL_OWN_SCRIPT = 0x08;
constexpr uint8_t FTPL_EMPTY_LOCK = 0x10;
constexpr uint8_t FTPL_STORE_UNIQUE = 0x20;  // send link
constexpr uint8_t FTPL_GET_DELETES = 0x20;   // fetch link
constexpr uint8_t FTPL_NAMES_UPPER = 0x40;   // send link
constexpr uint8_t FTPL_FETCH_EMPTY_LOCK = 0x40;  // fetch link
constexpr uint8_t FTPL_NAMES_LOWER = 0x80;
// FtpLink.script_flags (byte 148 with FTPL_OWN_SCRIPT)
constexpr uint8_t FTPL_RUN_WITHOUT_QUEUE = 0x01;

struct FtpScriptLine {
  char text[FTP_SCRIPT_LINE_SIZE];  // NUL-terminated (the last byte is always NUL in memory)
};

struct FtpLink {  // 463 bytes + script lines
  char host[60];
  char user[40];
  char password[30];  // plain in memory, scrambled in the file
  uint8_t online_hours[HOURS_MAP_SIZE];
  uint8_t options;
  // Bytes 143-222: the transfer directory, or with FTPL_OWN_SCRIPT the
  // script line count (143), the pointer slot of the lines (144-147), the
  // script flags (148) and 74 bytes carried as read.
  char transfer_dir[80];
  uint8_t script_count;
  uint8_t script_flags;
  uint8_t script_reserved[74];
  char peer_lock_file[80];
  char own_lock_file[80];
  char lock_dir[80];
  FtpScriptLine* script_lines;  // script_count lines, or null
};

// BinkLink.flags
constexpr uint8_t BLINK_OFFER_NR = 0x01;

struct BinkLink {  // 115 bytes
  char host[60];
  uint8_t hours[HOURS_MAP_SIZE];
  char domain[28];
  uint8_t timeout;
  uint16_t frame_size;
  uint8_t flags;
  uint8_t reserved[11];
};

struct Kind5Link {  // 74 bytes, carried as read
  uint8_t data[KIND5_LINK_SIZE];
};

// Field tables.
extern const RecTable g_nodes_header_table;
extern const RecTable g_node_record_table;
extern const RecTable g_node_stub_table;
extern const RecTable g_node_slot_offsets_table;
extern const RecTable g_node_stats_table;
extern const RecTable g_node_pack_table;
extern const RecTable g_node_secrets_head_table;
extern const RecTable g_dir_link_fetch_table;
extern const RecTable g_dir_link_send_table;
extern const RecTable g_mail_fetch_link_table;
extern const RecTable g_mail_link_table;
extern const RecTable g_ftp_link_fetch_table;
extern const RecTable g_ftp_link_fetch_script_table;
extern const RecTable g_ftp_link_send_table;
extern const RecTable g_ftp_link_send_script_table;
extern const RecTable g_bink_link_table;
extern const RecTable g_kind5_link_table;
// Every table above, for checks.
extern const RecTable* const g_cfg_nodes_tables[];
extern const size_t g_cfg_nodes_table_count;

// The stored size of a link record of a kind (0: the kind has none).
uint32_t cfg_link_size(uint8_t kind, bool send);
// The table of a link record; for FTP links it depends on FTPL_OWN_SCRIPT
// in the record's options byte. Null for kinds without records.
const RecTable* cfg_link_table(uint8_t kind, bool send, uint8_t ftp_options);
// Bytes that follow a stored link record, from its stored bytes: the rules
// of a MailFetchLink, the script lines of an FtpLink.
uint32_t cfg_link_extra_size(uint8_t kind, bool send, const uint8_t* record);

// The end of a node's block: from the end of its in-line part, every
// sub-record that begins exactly where the block ends so far extends it.
// offsets[s] 0 = absent; sizes[s] bytes in the file.
uint32_t cfg_node_block_end(uint32_t inline_end, const uint32_t offsets[NODE_SLOT_COUNT],
                            const uint32_t sizes[NODE_SLOT_COUNT]);

// The scrambler key of a node: its name, then the non-zero bytes of its
// first address in stored form (null: no address), at most 47 bytes.
std::string cfg_node_key(const char* name, const FtnAddr* first);
// Scrambles or descrambles (the same step) len bytes with a fresh scrambler
// context keyed by key.
void cfg_node_crypt_with_key(uint8_t* buf, size_t len, const std::string& key);

// The loaded nodes: g_cfg.nodes and g_cfg.node_count, with g_node_index
// parallel to them and one mutex per node in g_node_locks.
extern NodeIndex* g_node_index;
extern OsMutex* g_node_locks;
extern uint8_t g_nodes_dirty;
extern FileHandle* g_nodes_file;

// Results.
enum NodesResult : int {
  NODES_OK = 0,
  NODES_ERR_OPEN = -1,    // nodes.kov cannot be opened (message 537)
  NODES_ERR_SHORT = -2,   // cut short or damaged (message 537)
  NODES_ERR_STAMP = -3,   // the stamp differs from general.kov's (message 536)
  NODES_ERR_MEMORY = -4,
  NODES_ERR_WRITE = -5,   // a write-back failed
  NODES_ERR_RANGE = -6,   // a node index outside the table, or data that cannot be stored
};

// Loads "<dir>/nodes.kov" into g_cfg.nodes, g_node_index and g_node_locks
// and keeps it open in g_nodes_file. A node count that differs from
// g_cfg.node_count asks message 542 on stderr and reads the answer from
// `answers` (y or n, any case; null acts as end of input). At end of input
// the file's own count is taken: it is what the file holds, while a count
// from general.kov could read past the last record into appended data.
// On failure nothing stays allocated or open and g_cfg.node_count is 0.
int cfg_nodes_load_from(const char* dir, FILE* answers);
// cfg_nodes_load_from with g_cfg_dir and standard input.
int cfg_nodes_load();
// The text for a load result (messages 537 and 536, with their line end),
// empty for NODES_OK.
std::string cfg_nodes_result_text(int result);
// cfg_nodes_load that ends the process with exit code 255 after writing the
// message of a failure to stderr.
void cfg_nodes_load_or_exit();

// Opens "<g_cfg_dir>/nodes.kov" with "+bsw" when it is not open: 1 open, 0 not.
int cfg_nodes_open();
void cfg_nodes_close();

// Load the fetch link (slot 1) / send link (slot 2) of node i. 0 (also
// when there is none), or a negative result.
int cfg_node_load_inbound(int i);
int cfg_node_load_outbound(int i);
// Loads slot 0 unless it is loaded or absent. 0, or a negative result.
int cfg_node_stats_load(int i);
// load 1: reads slot 5 into a new buffer (zeroed when the slot is absent)
// and marks it loaded. load 0: when changed, writes it back (in place, or
// appended with its offset then written into the record), frees it and
// clears both marks. 0, or a negative result.
int cfg_node_extra_access(int i, int load);
// Scrambles (encrypt 1) or descrambles (0) len bytes in place with the
// node's key. The scrambler step is its own inverse.
void cfg_node_secret_crypt(uint8_t* buf, const NodeRecord* node, int encrypt, size_t len);

// A record for a sender or an address without its own record, owned by the
// caller: e-mail both ways with the configured defaults, an empty 40-byte
// name, no addresses. 0, or NODES_ERR_MEMORY (nothing left allocated).
int cfg_node_init_default(NodeRecord* node);
// A temporary node for a gateway news area (core/cfg_gateway.h): the entry
// (a GateEntry of kind 7), its newsgroup text and the NewsServerRecord of
// its area (null when it names none) become the fetch link, the name and
// the send link; they stay the gateway's. A new malloc'd record (the
// caller frees it with cfg_node_free_temp and free, not its parts), or null.
NodeRecord* cfg_node_new_temp(GateEntry* gate_entry, char* newsgroup, NewsServerRecord* news_server);
// Frees the fetch link, the addresses, the send link and the name of a
// record made by cfg_node_init_default (not the record, not its secrets).
void cfg_node_free_temp(NodeRecord* node);
// Frees one node's parts (index i), or every node's.
void cfg_node_free(int i);
void cfg_nodes_free();
// Frees the node table, g_node_index and g_node_locks (after cfg_nodes_free),
// zeroes g_cfg.nodes and g_cfg.node_count; called by cfg_general_free.
void cfg_nodes_free_tables();
// Writes back what changed (records, statistics, links, secrets), then
// closes the file and clears g_nodes_dirty. 0, or a negative result: the
// slots that could not be written keep their changed marks and
// g_nodes_dirty stays set.
int cfg_nodes_flush();
