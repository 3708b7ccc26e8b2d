/*
 * Reads nodes.kov into two parallel arrays, the node records and an index of where each node's
 * sub-records lie in the file, and writes changes back without moving the other nodes. The scan
 * finds each next node from the end of the previous block, or from a stub left where a node was
 * moved, so block ends and stub continuations have to stay correct. Field tables drive decoding
 * and encoding, and the key for stored secrets comes from the node's name and first address.
 * Loading needs the main configuration's stamp and node count beforehand. Flushing writes only
 * what is marked changed, and new data reaches the disk before any pointer to it.
 */
#include "core/cfg_nodes.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cipher.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/le.h"
#include "core/log.h"

// Runs parallel to g_cfg.nodes: entry i holds the file offset, stored size, loaded data and flags
// of each sub-record of node i. Both arrays are allocated and released together.
NodeIndex* g_node_index = nullptr;
// One mutex for each loaded node. The records keep pointers into this array, so it has to stay in
// place until cfg_node_free has destroyed the locks.
OsMutex* g_node_locks = nullptr;
// Gates cfg_nodes_flush: while this is zero, changed bits on single nodes or slots are not
// written. A load clears it, and so does a flush that succeeds completely.
uint8_t g_nodes_dirty = 0;
// The shared handle on nodes.kov. It is null after a flush or a close, so code that can run later
// calls cfg_nodes_open before using it.
FileHandle* g_nodes_file = nullptr;

namespace {

// The directory nodes.kov was loaded from; lazy loads and the write-back
// reopen the same file.
std::string s_nodes_dir;

// ---------------------------------------------------------------- tables

const RecField kHeaderFields[] = {
    REC_FIELD(NodesHeader, version, 0, 2, RK_U16),
    REC_FIELD(NodesHeader, beta, 2, 1, RK_U8),
    REC_FIELD(NodesHeader, count, 3, 2, RK_U16),
    REC_FIELD(NodesHeader, stamp, 5, 4, RK_U32),
};

// The bit rows name parts of the byte given by the field row above them, as shift and width. With
// fetch_kind at shift 3, a link_kinds byte of 0x12 means send kind 2 and fetch kind 2. The slot
// rows each span four bytes, as name at 14 and akas at 18 show; the loader sets name, akas, links,
// secrets and lock itself.
const RecField kRecordFields[] = {
    REC_FIELD(NodeRecord, file_offset, 0, 4, RK_U32),
    REC_FIELD(NodeRecord, link_kinds, 4, 1, RK_U8),
    REC_BITS("send_kind", 4, 1, 0, 3),
    REC_BITS("fetch_kind", 4, 1, 3, 3),
    REC_BITS("receipts", 4, 1, 6, 1),
    REC_FIELD(NodeRecord, flags, 5, 1, RK_U8),
    REC_BITS("manifest_mode", 5, 1, 0, 2),
    REC_BITS("secure", 5, 1, 2, 1),
    REC_BITS("resend_overdue", 5, 1, 3, 1),
    REC_BITS("selected_send", 5, 1, 4, 1),
    REC_BITS("temporary", 5, 1, 5, 1),
    REC_BITS("selected_poll", 5, 1, 6, 1),
    REC_BITS("paused", 5, 1, 7, 1),
    REC_FIELD(NodeRecord, packet_format, 6, 1, RK_U8),
    REC_BITS("format", 6, 1, 0, 2),
    REC_BITS("bundle_seq", 6, 1, 2, 6),
    REC_FIELD(NodeRecord, state, 7, 1, RK_U8),
    REC_BITS("bundle_wday", 7, 1, 0, 3),
    REC_BITS("queue_done", 7, 1, 3, 1),
    REC_BITS("has_pack", 7, 1, 4, 1),
    REC_BITS("unpack", 7, 1, 5, 1),
    REC_BITS("no_poll_mark", 7, 1, 6, 1),
    REC_BITS("changed", 7, 1, 7, 1),
    REC_FIELD(NodeRecord, report_flags, 8, 1, RK_U8),
    REC_BITS("no_status", 8, 1, 0, 1),
    REC_BITS("no_help", 8, 1, 1, 1),
    REC_BITS("all_crash", 8, 1, 2, 1),
    REC_FIELD(NodeRecord, mft_hours, 9, 1, RK_U8),
    REC_FIELD(NodeRecord, receipt_hours, 10, 1, RK_U8),
    REC_FIELD(NodeRecord, busy_refs, 11, 1, RK_U8),
    REC_FIELD(NodeRecord, reserved_12, 12, 2, RK_BYTES),
    REC_SLOT("name", 14),
    REC_SLOT("akas", 18),
    REC_FIELD(NodeRecord, aka_count, 22, 1, RK_U8),
    REC_FIELD(NodeRecord, node_id, 23, 4, RK_U32),
    REC_SLOT("lock", 27),
    REC_SLOT("outbound_items", 31),
    REC_FIELD(NodeRecord, reserved_35, 35, 1, RK_BYTES),
    REC_SLOT("fetch_link", 36),
    REC_SLOT("send_link", 40),
    REC_SLOT("secrets", 44),
    REC_FIELD(NodeRecord, reserved_48, 48, 8, RK_BYTES),
};

// Laid over the same bytes as a node record. A zero file_offset marks a stub, so that field has to
// be tested before bytes 4 to 11 are taken as kinds and flags.
const RecField kStubFields[] = {
    REC_FIELD(NodeStub, file_offset, 0, 4, RK_U32),
    REC_FIELD(NodeStub, new_place, 4, 4, RK_U32),
    REC_FIELD(NodeStub, continuation, 8, 4, RK_U32),
};

// The loader and relocate address these entries as 4 * slot number, so the order here has to agree
// with the NODE_SLOT numbering.
const RecField kSlotOffsetFields[] = {
    REC_FIELD(NodeSlotOffsets, stats, 0, 4, RK_U32),     REC_FIELD(NodeSlotOffsets, fetch_link, 4, 4, RK_U32),
    REC_FIELD(NodeSlotOffsets, send_link, 8, 4, RK_U32), REC_FIELD(NodeSlotOffsets, secrets, 12, 4, RK_U32),
    REC_FIELD(NodeSlotOffsets, file_box, 16, 4, RK_U32), REC_FIELD(NodeSlotOffsets, pack, 20, 4, RK_U32),
};

const RecField kStatsFields[] = {
    REC_FIELD(NodeStats, reserved_0, 0, 4, RK_BYTES),
    REC_FIELD(NodeStats, last_received, 4, 4, RK_U32),
    REC_FIELD(NodeStats, reserved_8, 8, 4, RK_BYTES),
    REC_FIELD(NodeStats, last_sent, 12, 4, RK_U32),
    REC_FIELD(NodeStats, files_received, 16, 4, RK_U32),
    REC_FIELD(NodeStats, amount_received, 20, 4, RK_U32),
    REC_FIELD(NodeStats, files_sent, 24, 4, RK_U32),
    REC_FIELD(NodeStats, amount_sent, 28, 4, RK_U32),
};

const RecField kPackFields[] = {
    REC_FIELD(NodePackSettings, archive_counter, 0, 2, RK_U16),
    REC_FIELD(NodePackSettings, reserved_2, 2, 3, RK_BYTES),
    REC_FIELD(NodePackSettings, archiver, 5, 1, RK_U8),
    REC_FIELD(NodePackSettings, bundle_limit_kb, 6, 2, RK_U16),
    REC_FIELD(NodePackSettings, name_template, 8, 80, RK_TEXT),
};

// The length byte counts the scrambled bytes after this head and not the head itself, which limits
// the joined texts with their separators to 255 bytes.
const RecField kSecretsHeadFields[] = {
    REC_FIELD(NodeSecretsHead, flags, 0, 1, RK_U8),
    REC_BITS("encrypt", 0, 1, 0, 1),
    REC_BITS("scrambler", 0, 1, 1, 1),
    REC_FIELD(NodeSecretsHead, length, 1, 1, RK_U8),
};

// The two directions differ only in the width of the last field: the fetch record ends at 166 + 75
// = 241 bytes, the send record at 166 + 76 = 242.
#define DIR_LINK_FIELDS(busy_size)                         \
  REC_FIELD(DirLink, link_dir, 0, 80, RK_TEXT),            \
      REC_FIELD(DirLink, flags, 80, 1, RK_U8),             \
      REC_BITS("check_semaphore", 80, 1, 0, 1),            \
      REC_BITS("wait_semaphore", 80, 1, 1, 1),             \
      REC_BITS("make_busy_file", 80, 1, 2, 1),             \
      REC_FIELD(DirLink, unused_81, 81, 1, RK_BYTES),      \
      REC_FIELD(DirLink, sem_pattern, 82, 84, RK_TEXT),    \
      REC_FIELD(DirLink, busy_file, 166, busy_size, RK_TEXT)

const RecField kDirLinkFetchFields[] = {DIR_LINK_FIELDS(75)};
const RecField kDirLinkSendFields[] = {DIR_LINK_FIELDS(76)};

// rule_count has to stay at byte 0, because cfg_link_extra_size reads it straight from the stored
// bytes.
const RecField kMailFetchLinkFields[] = {
    REC_FIELD(MailFetchLink, rule_count, 0, 1, RK_U8),
    REC_SLOT("rules", 1),
    REC_FIELD(MailFetchLink, reserved, 5, 1, RK_U8),
    REC_BITS("drop_text", 5, 1, 0, 1),
    REC_BITS("log_manifests", 5, 1, 1, 1),
    REC_BITS("log_receipts", 5, 1, 2, 1),
    REC_FIELD(MailFetchLink, account_mask, 6, 4, RK_U32),
};

// cfg_mail_style_readable and cfg_mail_style_encoding_name unpack the style byte with their own
// shifts, so a change to these bit positions has to be made there too.
const RecField kMailLinkFields[] = {
    REC_FIELD(MailLink, style, 0, 1, RK_U8),
    REC_BITS("encoding", 0, 1, 1, 2),
    REC_BITS("dialect", 0, 1, 3, 3),
    REC_BITS("seat_changed", 0, 1, 6, 1),
    REC_BITS("base85", 0, 1, 7, 1),
    REC_FIELD(MailLink, options, 1, 1, RK_U8),
    REC_BITS("ftn_auth", 1, 1, 0, 1),
    REC_BITS("ftn_crypt", 1, 1, 1, 1),
    REC_BITS("ftn_freq", 1, 1, 2, 1),
    REC_BITS("encoding_ok", 1, 1, 3, 1),
    REC_FIELD(MailLink, reserved, 2, 1, RK_BYTES),
    REC_FIELD(MailLink, address, 3, 100, RK_TEXT),
    REC_FIELD(MailLink, subject, 103, 50, RK_TEXT),
    REC_FIELD(MailLink, part_limit, 153, 4, RK_U32),
    REC_FIELD(MailLink, account_mask, 157, 4, RK_U32),
};

// The own_script bit in the options byte decides how bytes 143 to 222 are read: as one 80-byte
// directory, or as a script count, slot, flags and filler. Both forms end at 223, where the common
// tail starts.
#define FTP_LINK_HEAD                                     \
  REC_FIELD(FtpLink, host, 0, 60, RK_TEXT),               \
      REC_FIELD(FtpLink, user, 60, 40, RK_TEXT),          \
      REC_FIELD(FtpLink, password, 100, 30, RK_TEXT),     \
      REC_FIELD(FtpLink, online_hours, 130, 12, RK_BYTES), \
      REC_FIELD(FtpLink, options, 142, 1, RK_U8),         \
      REC_BITS("check_peer_lock", 142, 1, 0, 1),          \
      REC_BITS("wait_peer_lock", 142, 1, 1, 1),           \
      REC_BITS("own_lock", 142, 1, 2, 1),                 \
      REC_BITS("own_script", 142, 1, 3, 1)
// The upper option bits depend on the direction: bit 5 is store_unique when sending and
// get_deletes when fetching. A link therefore cannot be decoded without knowing which side it
// belongs to.
#define FTP_SEND_OPTIONS                                                                       \
  REC_BITS("empty_lock", 142, 1, 4, 1), REC_BITS("store_unique", 142, 1, 5, 1),                \
      REC_BITS("names_upper", 142, 1, 6, 1), REC_BITS("names_lower", 142, 1, 7, 1)
#define FTP_FETCH_OPTIONS \
  REC_BITS("get_deletes", 142, 1, 5, 1), REC_BITS("fetch_empty_lock", 142, 1, 6, 1)
#define FTP_TRANSFER_DIR REC_FIELD(FtpLink, transfer_dir, 143, 80, RK_TEXT)
#define FTP_SCRIPT_HEAD \
  REC_FIELD(FtpLink, script_count, 143, 1, RK_U8), REC_SLOT("script_lines", 144)
#define FTP_SCRIPT_TAIL REC_FIELD(FtpLink, script_reserved, 149, 74, RK_BYTES)
#define FTP_LINK_TAIL                                        \
  REC_FIELD(FtpLink, peer_lock_file, 223, 80, RK_TEXT),      \
      REC_FIELD(FtpLink, own_lock_file, 303, 80, RK_TEXT),   \
      REC_FIELD(FtpLink, lock_dir, 383, 80, RK_TEXT)

const RecField kFtpFetchFields[] = {FTP_LINK_HEAD, FTP_FETCH_OPTIONS, FTP_TRANSFER_DIR, FTP_LINK_TAIL};
const RecField kFtpFetchScriptFields[] = {FTP_LINK_HEAD,   FTP_FETCH_OPTIONS,
                                          FTP_SCRIPT_HEAD, REC_FIELD(FtpLink, script_flags, 148, 1, RK_U8),
                                          FTP_SCRIPT_TAIL, FTP_LINK_TAIL};
const RecField kFtpSendFields[] = {FTP_LINK_HEAD, FTP_SEND_OPTIONS, FTP_TRANSFER_DIR, FTP_LINK_TAIL};
const RecField kFtpSendScriptFields[] = {FTP_LINK_HEAD,
                                         FTP_SEND_OPTIONS,
                                         FTP_SCRIPT_HEAD,
                                         REC_FIELD(FtpLink, script_flags, 148, 1, RK_U8),
                                         REC_BITS("run_without_queue", 148, 1, 0, 1),
                                         FTP_SCRIPT_TAIL,
                                         FTP_LINK_TAIL};

const RecField kBinkLinkFields[] = {
    REC_FIELD(BinkLink, host, 0, 60, RK_TEXT),
    REC_FIELD(BinkLink, hours, 60, 12, RK_BYTES),
    REC_FIELD(BinkLink, domain, 72, 28, RK_TEXT),
    REC_FIELD(BinkLink, timeout, 100, 1, RK_U8),
    REC_FIELD(BinkLink, frame_size, 101, 2, RK_U16),
    REC_FIELD(BinkLink, flags, 103, 1, RK_U8),
    REC_BITS("offer_nr", 103, 1, 0, 1),
    REC_FIELD(BinkLink, reserved, 104, 11, RK_BYTES),
};

const RecField kKind5Fields[] = {
    REC_FIELD(Kind5Link, data, 0, KIND5_LINK_SIZE, RK_BYTES),
};

// The count comes from sizeof, so the fields argument has to be a real array; a pointer would give
// a wrong number.
#define TABLE(name, size, fields) {name, size, fields, sizeof fields / sizeof fields[0]}

}  // namespace

const RecTable g_nodes_header_table = TABLE("NodesHeader", NODES_HEADER_SIZE, kHeaderFields);
const RecTable g_node_record_table = TABLE("NodeRecord", NODE_RECORD_SIZE, kRecordFields);
// Takes the full record size although only 12 bytes are named, since the scan decodes the stub
// from the same buffer that may turn out to hold a whole record.
const RecTable g_node_stub_table = TABLE("NodeStub", NODE_RECORD_SIZE, kStubFields);
const RecTable g_node_slot_offsets_table = TABLE("NodeSlotOffsets", NODE_SLOT_OFFSETS_SIZE, kSlotOffsetFields);
const RecTable g_node_stats_table = TABLE("NodeStats", NODE_STATS_SIZE, kStatsFields);
const RecTable g_node_pack_table = TABLE("NodePackSettings", NODE_PACK_SIZE, kPackFields);
const RecTable g_node_secrets_head_table = TABLE("NodeSecrets", NODE_SECRETS_HEAD_SIZE, kSecretsHeadFields);
const RecTable g_dir_link_fetch_table = TABLE("DirLink(fetch)", DIR_LINK_FETCH_SIZE, kDirLinkFetchFields);
const RecTable g_dir_link_send_table = TABLE("DirLink(send)", DIR_LINK_SEND_SIZE, kDirLinkSendFields);
const RecTable g_mail_fetch_link_table = TABLE("MailFetchLink", MAIL_FETCH_LINK_SIZE, kMailFetchLinkFields);
const RecTable g_mail_link_table = TABLE("MailLink", MAIL_LINK_SIZE, kMailLinkFields);
const RecTable g_ftp_link_fetch_table = TABLE("FtpLink(fetch)", FTP_LINK_SIZE, kFtpFetchFields);
const RecTable g_ftp_link_fetch_script_table = TABLE("FtpLink(fetch, script)", FTP_LINK_SIZE, kFtpFetchScriptFields);
const RecTable g_ftp_link_send_table = TABLE("FtpLink(send)", FTP_LINK_SIZE, kFtpSendFields);
const RecTable g_ftp_link_send_script_table = TABLE("FtpLink(send, script)", FTP_LINK_SIZE, kFtpSendScriptFields);
const RecTable g_bink_link_table = TABLE("BinkLink", BINK_LINK_SIZE, kBinkLinkFields);
const RecTable g_kind5_link_table = TABLE("Kind5Link", KIND5_LINK_SIZE, kKind5Fields);

// Lists the tables defined above. A new table has to be added here by hand; the count below then
// follows by itself.
const RecTable* const g_cfg_nodes_tables[] = {
    &g_nodes_header_table,      &g_node_record_table,          &g_node_stub_table,
    &g_node_slot_offsets_table, &g_node_stats_table,           &g_node_pack_table,
    &g_node_secrets_head_table, &g_dir_link_fetch_table,       &g_dir_link_send_table,
    &g_mail_fetch_link_table,   &g_mail_link_table,            &g_ftp_link_fetch_table,
    &g_ftp_link_fetch_script_table, &g_ftp_link_send_table,    &g_ftp_link_send_script_table,
    &g_bink_link_table,         &g_kind5_link_table,
};
const size_t g_cfg_nodes_table_count = sizeof g_cfg_nodes_tables / sizeof g_cfg_nodes_tables[0];

// Gives the fixed part of a stored link, without rules or script lines. Zero means that the kind
// has no stored form in this file, and callers then skip loading or writing it.
uint32_t cfg_link_size(uint8_t kind, bool send) {
  switch (kind) {
    case LINK_DIR:
      return send ? DIR_LINK_SEND_SIZE : DIR_LINK_FETCH_SIZE;
    case LINK_MAIL:
      return send ? MAIL_LINK_SIZE : MAIL_FETCH_LINK_SIZE;
    case LINK_FTP:
      return FTP_LINK_SIZE;
    case LINK_BINKP:
      return BINK_LINK_SIZE;
    case LINK_KIND5:
      return KIND5_LINK_SIZE;
    default:
      return 0;
  }
}

// Only FTP looks at ftp_options; other kinds may pass 0. The result is null for exactly those
// kinds whose cfg_link_size is 0, so a caller that has checked the size may dereference it.
const RecTable* cfg_link_table(uint8_t kind, bool send, uint8_t ftp_options) {
  bool script = (ftp_options & FTPL_OWN_SCRIPT) != 0;
  switch (kind) {
    case LINK_DIR:
      return send ? &g_dir_link_send_table : &g_dir_link_fetch_table;
    case LINK_MAIL:
      return send ? &g_mail_link_table : &g_mail_fetch_link_table;
    case LINK_FTP:
      if (send) return script ? &g_ftp_link_send_script_table : &g_ftp_link_send_table;
      return script ? &g_ftp_link_fetch_script_table : &g_ftp_link_fetch_table;
    case LINK_BINKP:
      return &g_bink_link_table;
    case LINK_KIND5:
      return &g_kind5_link_table;
    default:
      return nullptr;
  }
}

// Works on the stored bytes, not on the decoded object, and expects the whole fixed part. An FTP
// record with the script bit set and 3 in byte 143 is followed by 3 * FTP_SCRIPT_LINE_SIZE bytes.
uint32_t cfg_link_extra_size(uint8_t kind, bool send, const uint8_t* record) {
  if (kind == LINK_MAIL && !send) return uint32_t(record[0]) * HDR_RULE_SIZE;
  if (kind == LINK_FTP && (record[142] & FTPL_OWN_SCRIPT)) return uint32_t(record[143]) * FTP_SCRIPT_LINE_SIZE;
  return 0;
}

namespace {

// The block walk behind cfg_node_block_end; *members gets the slots that
// lie in the block.
uint32_t block_end(uint32_t end, const uint32_t offsets[NODE_SLOT_COUNT], const uint32_t sizes[NODE_SLOT_COUNT],
                   uint32_t* members) {
  // Bit s is set once slot s has been counted, so that no slot extends the block twice.
  uint32_t in = 0;
  // Sub-records may follow in any order, so the passes repeat until none attaches. If the in-line
  // part ends at 200, one slot has 30 bytes at 240 and another 40 bytes at 200, the second takes
  // the end to 240 and thereby lets the first in, for 270.
  for (bool grew = true; grew;) {
    grew = false;
    for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s) {
      // The file box is part of the in-line part itself.
      if (s == NODE_SLOT_FILE_BOX || (in >> s & 1) || offsets[s] == 0 || sizes[s] == 0) continue;
      // Only an exact match counts. A sub-record that was appended elsewhere in the file leaves a
      // gap and so does not stretch the block.
      if (offsets[s] == end) {
        end += sizes[s];
        in |= 1u << s;
        grew = true;
      }
    }
  }
  if (members) *members = in;
  return end;
}

}  // namespace

// The sizes have to be the stored ones, for slots not yet loaded too: a zero size stops the walk
// before that sub-record and the scan would look for the next node too early.
uint32_t cfg_node_block_end(uint32_t inline_end, const uint32_t offsets[NODE_SLOT_COUNT],
                            const uint32_t sizes[NODE_SLOT_COUNT]) {
  return block_end(inline_end, offsets, sizes, nullptr);
}

// The key is the name followed by the non-zero bytes of the packed first address: address bytes 02
// 00 05 00 add just 02 and 05. Zero bytes must go, because the key is later handed on as a C
// string and would end at the first one.
std::string cfg_node_key(const char* name, const FtnAddr* first) {
  std::string key = name ? std::string(name, strnlen(name, NODE_KEY_MAX)) : std::string();
  if (first) {
    uint8_t raw[FTN_ADDR_SIZE];
    addr_write_le(raw, *first);
    for (uint8_t b : raw)
      if (b != 0) key += char(b);
  }
  // The name takes precedence: one that fills NODE_KEY_MAX leaves no room for address bytes.
  if (key.size() > NODE_KEY_MAX) key.resize(NODE_KEY_MAX);
  return key;
}

void cfg_node_crypt_with_key(uint8_t* buf, size_t len, const std::string& key) {
  if (len == 0) return;
  // A fresh context every time: the scrambler keeps changing its key bytes
  // from call to call, and every block is written and read on its own.
  CipherCtx ctx;
  cipher_init(&ctx, CIPHER_SCRAMBLER, key.c_str());
  cipher_encrypt(&ctx, buf, len);
  cipher_free(&ctx);
}

// Name and first address together make the key, so they have to be in memory before anything is
// unscrambled. Stored bytes come back right only under the same name and address they were written
// with.
void cfg_node_secret_crypt(uint8_t* buf, const NodeRecord* node, int encrypt, size_t len) {
  (void)encrypt;  // the scrambler step is its own inverse
  FtnAddr first{};
  const FtnAddr* pa = nullptr;
  if (node->akas && node->aka_count) {
    first = node->akas[0];
    // A record from the file keys with the domain word the file holds;
    // records made at run time have no stored form.
    if (node->file_offset) first.domain = node->key_domain;
    pa = &first;
  }
  cfg_node_crypt_with_key(buf, len, cfg_node_key(node->name, pa));
}

namespace {

// ---------------------------------------------------------------- helpers

void wipe(void* p, size_t n) {
  // OPENSSL_cleanse is used because an optimizer may drop a plain memset on memory that is about
  // to be freed.
  if (p && n) OPENSSL_cleanse(p, n);
}

void free_text(char* s) {
  if (!s) return;
  wipe(s, std::strlen(s));
  std::free(s);
}

// Works by length, not by terminator, and a length of 0 gives an allocated empty string. Null
// therefore means only that memory ran out.
char* dup_bytes(const uint8_t* p, size_t n) {
  auto* s = static_cast<char*>(std::malloc(n + 1));
  if (!s) return nullptr;
  std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

// Also false before a load and after the tables are freed, so the public functions can use it as
// their only precondition check.
bool valid_index(int i) { return g_cfg.nodes && g_node_index && i >= 0 && i < int(g_cfg.node_count); }

// Leaves the file position just behind the bytes read. load_secrets and load_link depend on this
// when they go on reading the variable part without another seek.
bool read_at(FileHandle* f, uint32_t off, void* buf, size_t n) {
  if (fio_seek(f, long(off), 0) != 0) return false;
  return n == 0 || fio_read(buf, 1, n, f) == n;
}

// Writes in place and hands the bytes to the system at once, so that a
// failure is known before the change is taken as written.
bool write_at(FileHandle* f, uint32_t off, const void* buf, size_t n) {
  if (fio_seek(f, long(off), 0) != 0) return false;
  if (n && fio_write(buf, 1, n, f) != n) return false;
  return fio_flush(f) == 0;
}

// Appends at the end of the file; the offset where the bytes went in *at.
bool append(FileHandle* f, const void* buf, size_t n, uint32_t* at) {
  if (fio_seek(f, 0, 2) != 0) return false;
  long pos = fio_tell(f);
  // Offsets in the file are 32 bits wide, so data that would end beyond that range is refused
  // before a byte is written. The sum is taken in 64 bits so that it cannot wrap.
  if (pos < 0 || uint64_t(pos) + n > UINT32_MAX) return false;
  *at = uint32_t(pos);
  return fio_write(buf, 1, n, f) == n;
}

// Used to repoint one entry of a record's offset table without touching the rest of the record.
bool write_u32_at(FileHandle* f, uint32_t off, uint32_t v) {
  uint8_t b[4];
  le_put32(b, v);
  return write_at(f, off, b, 4);
}

// A NUL-terminated string at the file position (a line feed also ends it),
// at most NODE_STRING_MAX bytes. *len is the bytes taken, terminator
// included. Null when the file ends first or no terminator comes in time.
char* read_string(FileHandle* f, size_t min_size, uint32_t* len) {
  char buf[NODE_STRING_MAX + 1];
  size_t n = 0;
  for (;;) {
    int c = fio_getc(f);
    if (c < 0) return nullptr;
    if (c == 0 || c == '\n') break;
    // Checked after the terminator test, so a string of exactly NODE_STRING_MAX bytes is still
    // accepted if its terminator comes next.
    if (n == NODE_STRING_MAX) return nullptr;
    buf[n++] = char(c);
  }
  *len = uint32_t(n + 1);
  // min_size makes the buffer larger than the text needs. A three-letter name gives a *len of 4
  // but still gets NODE_NAME_SIZE zero-filled bytes.
  size_t size = n + 1 > min_size ? n + 1 : min_size;
  auto* s = static_cast<char*>(std::calloc(1, size));
  if (!s) return nullptr;
  std::memcpy(s, buf, n);
  return s;
}

// The size of the object in memory, which is not the stored size from cfg_link_size. It is zero
// for the same kinds.
size_t link_object_size(uint8_t kind, bool send) {
  switch (kind) {
    case LINK_DIR:
      return sizeof(DirLink);
    case LINK_MAIL:
      return send ? sizeof(MailLink) : sizeof(MailFetchLink);
    case LINK_FTP:
      return sizeof(FtpLink);
    case LINK_BINKP:
      return sizeof(BinkLink);
    case LINK_KIND5:
      return sizeof(Kind5Link);
    default:
      return 0;
  }
}

// Frees a link record of the file's kinds with what hangs on it.
void free_link(uint8_t kind, bool send, void* link) {
  if (!link) return;
  // Kind and direction choose the cast, so they have to be the ones the link was loaded or created
  // with. Changing link_kinds before freeing would read the object as the wrong type.
  if (kind == LINK_MAIL && !send) {
    std::free(static_cast<MailFetchLink*>(link)->rules);
  } else if (kind == LINK_FTP) {
    auto* l = static_cast<FtpLink*>(link);
    std::free(l->script_lines);
    wipe(l->password, sizeof l->password);
  } else if (kind < LINK_DIR || kind > LINK_KIND5) {
    return;  // not ours (a gateway record of a temporary node)
  }
  std::free(link);
}

void free_secrets(NodeSecrets* s) {
  if (!s) return;
  free_text(s->packet_password);
  free_text(s->crypt_key);
  free_text(s->session_password);
  free_text(s->fix_password);
  std::free(s);
}

// ---------------------------------------------------------------- sub-records

int load_secrets(int i) {
  // Runs only inside the load loop, which is why it neither checks the index nor opens the file.
  // Name and addresses must already be in the record, since they form the key.
  NodeRecord& n = g_cfg.nodes[i];
  NodeIndexSlot& slot = g_node_index[i].slots[NODE_SLOT_SECRETS];
  if ((slot.flags & NODE_SLOT_LOADED) || slot.offset == 0) return NODES_OK;
  uint8_t head[NODE_SECRETS_HEAD_SIZE];
  if (!read_at(g_nodes_file, slot.offset, head, sizeof head)) return NODES_ERR_SHORT;
  NodeSecretsHead h{};
  rec_decode(g_node_secrets_head_table, head, &h);
  // The length is one byte, so at most 255 bytes of this buffer are filled.
  uint8_t block[256];
  if (h.length && fio_read(block, 1, h.length, g_nodes_file) != h.length) return NODES_ERR_SHORT;
  cfg_node_secret_crypt(block, &n, 0, h.length);
  auto* s = static_cast<NodeSecrets*>(std::calloc(1, sizeof(NodeSecrets)));
  if (!s) {
    wipe(block, sizeof block);
    return NODES_ERR_MEMORY;
  }
  s->flags = h.flags;
  // This is the order in the file, and encode_secrets has to join the texts in the same order.
  char** texts[NODE_SECRET_TEXTS] = {&s->packet_password, &s->crypt_key, &s->session_password, &s->fix_password};
  // Each text ends at its 0x01; a block with fewer separators gives its
  // last text the rest of the block and leaves the others empty.
  size_t p = 0;
  bool ok = true;
  // For the six bytes "ab" 01 "cd" 01, p goes 0, 3, 6 and then stays at 6. The first two texts
  // become "ab" and "cd", the other two empty strings rather than null.
  for (auto* t : texts) {
    size_t e = p;
    while (e < h.length && block[e] != NODE_SECRET_SEPARATOR) ++e;
    *t = dup_bytes(block + p, e - p);
    ok = ok && *t;
    p = e < h.length ? e + 1 : e;
  }
  wipe(block, sizeof block);
  // The object came zeroed, so free_secrets can clean up whether all, some or none of the copies
  // were made.
  if (!ok) {
    free_secrets(s);
    return NODES_ERR_MEMORY;
  }
  // Node and slot share one object. cfg_node_free releases it through the node, so slot.data must
  // not be freed as well.
  n.secrets = s;
  slot.data = s;
  // The stored size with its head, as the block walk needs it to find where the next sub-record or
  // node begins.
  slot.size = NODE_SECRETS_HEAD_SIZE + h.length;
  slot.flags |= NODE_SLOT_LOADED;
  return NODES_OK;
}

// Does nothing if the link is already loaded. It also returns NODES_OK when the kind has no stored
// form or the slot is empty, so the link pointer can still be null after a success.
int load_link(int i, bool send) {
  if (!valid_index(i)) return NODES_ERR_RANGE;
  NodeRecord& n = g_cfg.nodes[i];
  NodeIndexSlot& slot = g_node_index[i].slots[send ? NODE_SLOT_SEND : NODE_SLOT_FETCH];
  if (slot.flags & NODE_SLOT_LOADED) return NODES_OK;
  uint8_t kind = send ? cfg_node_send_kind(n) : cfg_node_fetch_kind(n);
  uint32_t size = cfg_link_size(kind, send);
  if (size == 0 || slot.offset == 0) return NODES_OK;
  if (!cfg_nodes_open()) return NODES_ERR_OPEN;
  // Has to be at least as large as the biggest fixed link size, since every kind is read into it.
  uint8_t raw[FTP_LINK_SIZE];
  if (!read_at(g_nodes_file, slot.offset, raw, size)) return NODES_ERR_SHORT;
  // Only the password field of an FTP link is scrambled. It is undone in the raw bytes, so the
  // table decodes plain text into the object.
  if (kind == LINK_FTP) cfg_node_secret_crypt(raw + FTP_PASSWORD_OFFSET, &n, 0, FTP_PASSWORD_SIZE);
  void* obj = std::calloc(1, link_object_size(kind, send));
  if (!obj) {
    wipe(raw, sizeof raw);
    return NODES_ERR_MEMORY;
  }
  // Byte 142 is the options byte only in FTP records; in other kinds it is something else or was
  // not read, so they pass 0.
  rec_decode(*cfg_link_table(kind, send, kind == LINK_FTP ? raw[142] : 0), raw, obj);
  // Taken before the wipe below, which clears the count bytes it reads.
  uint32_t extra = cfg_link_extra_size(kind, send, raw);
  wipe(raw, sizeof raw);
  int rc = NODES_OK;
  if (kind == LINK_MAIL && !send) {
    auto* l = static_cast<MailFetchLink*>(obj);
    if (l->rule_count) {
      l->rules = static_cast<HdrRule*>(std::calloc(l->rule_count, sizeof(HdrRule)));
      if (!l->rules) rc = NODES_ERR_MEMORY;
      // The rules lie directly behind the fixed part, where read_at left the file position. The
      // first failure ends the loop, and the rules read so far go with the object.
      for (unsigned r = 0; rc == NODES_OK && r < l->rule_count; ++r)
        if (cfg_read_pattern(&l->rules[r], g_nodes_file) != 0) rc = NODES_ERR_SHORT;
    }
  } else if (kind == LINK_FTP && extra) {
    auto* l = static_cast<FtpLink*>(obj);
    // The lines are read straight into the structs, so FtpScriptLine has to be exactly
    // FTP_SCRIPT_LINE_SIZE bytes, the size that encode_link and the block walk count with.
    l->script_lines = static_cast<FtpScriptLine*>(std::calloc(l->script_count, sizeof(FtpScriptLine)));
    if (!l->script_lines)
      rc = NODES_ERR_MEMORY;
    else if (fio_read(l->script_lines, sizeof(FtpScriptLine), l->script_count, g_nodes_file) != l->script_count)
      rc = NODES_ERR_SHORT;
    // A stored line may use its full width with no terminator, so the last byte is forced to zero
    // before the text is used as a C string.
    for (unsigned k = 0; rc == NODES_OK && k < l->script_count; ++k)
      l->script_lines[k].text[FTP_SCRIPT_LINE_SIZE - 1] = '\0';
  }
  // Node and slot are still untouched here. The object is attached only after everything was read,
  // so a failed load can simply be tried again.
  if (rc != NODES_OK) {
    free_link(kind, send, obj);
    return rc;
  }
  (send ? n.send_link : n.fetch_link) = obj;
  slot.data = obj;
  slot.size = size + extra;
  slot.flags |= NODE_SLOT_LOADED;
  return NODES_OK;
}

// The stored bytes of a link, with its rules or script lines; an FTP
// password is scrambled in the bytes only.
std::vector<uint8_t> encode_link(const NodeRecord& n, bool send) {
  std::vector<uint8_t> out;
  uint8_t kind = send ? cfg_node_send_kind(n) : cfg_node_fetch_kind(n);
  const void* obj = send ? n.send_link : n.fetch_link;
  uint32_t size = cfg_link_size(kind, send);
  // An empty result means there is nothing to store, which flush_node takes as a reason to drop
  // the changed bit rather than as an error.
  if (!obj || size == 0) return out;
  uint8_t options = kind == LINK_FTP ? static_cast<const FtpLink*>(obj)->options : 0;
  out.assign(size, 0);
  rec_encode(*cfg_link_table(kind, send, options), obj, out.data());
  if (kind == LINK_FTP) cfg_node_secret_crypt(out.data() + FTP_PASSWORD_OFFSET, &n, 1, FTP_PASSWORD_SIZE);
  if (kind == LINK_MAIL && !send) {
    const auto* l = static_cast<const MailFetchLink*>(obj);
    for (unsigned r = 0; r < l->rule_count && l->rules; ++r) {
      uint8_t b[HDR_RULE_SIZE] = {};
      rec_encode(g_hdr_rule_table, &l->rules[r], b);
      out.insert(out.end(), b, b + HDR_RULE_SIZE);
    }
    // Without a rule array no rules follow, so the stored count has to be zero too; otherwise the
    // next load would read foreign bytes as rules. The script count below is treated the same way.
    if (!l->rules) out[0] = 0;
  } else if (kind == LINK_FTP && (options & FTPL_OWN_SCRIPT)) {
    const auto* l = static_cast<const FtpLink*>(obj);
    if (!l->script_lines) {
      out[143] = 0;
    } else {
      const auto* p = reinterpret_cast<const uint8_t*>(l->script_lines);
      out.insert(out.end(), p, p + size_t(l->script_count) * FTP_SCRIPT_LINE_SIZE);
    }
  }
  return out;
}

// The secrets block as stored: flags, L, the joined texts scrambled.
// False when the joined texts do not fit the one-byte length (or hold the
// separator byte).
bool encode_secrets(const NodeRecord& n, std::vector<uint8_t>* out) {
  const NodeSecrets* s = n.secrets;
  const char* texts[NODE_SECRET_TEXTS] = {s->packet_password, s->crypt_key, s->session_password, s->fix_password};
  std::vector<uint8_t> block;
  for (const char* t : texts) {
    size_t len = t ? std::strlen(t) : 0;
    // A separator inside a text would split it in two at the next load and shift the texts behind
    // it.
    if (len && std::memchr(t, NODE_SECRET_SEPARATOR, len)) return false;
    block.insert(block.end(), t, t + len);
    block.push_back(NODE_SECRET_SEPARATOR);
  }
  // Each text costs one extra byte for its separator, so the four together may hold 251
  // characters: 251 + 4 = 255 still fits the length byte, 252 does not.
  if (block.size() > 255) {
    wipe(block.data(), block.size());
    return false;
  }
  cfg_node_secret_crypt(block.data(), &n, 1, block.size());
  NodeSecretsHead h{s->flags, uint8_t(block.size())};
  out->assign(NODE_SECRETS_HEAD_SIZE, 0);
  rec_encode(g_node_secrets_head_table, &h, out->data());
  out->insert(out->end(), block.begin(), block.end());
  return true;
}

// Releases only the arrays, not what the nodes own. cfg_node_free has to run for each node first,
// or the names, links and secrets have no owner left.
void free_tables() {
  std::free(g_cfg.nodes);
  std::free(g_node_index);
  std::free(g_node_locks);
  g_cfg.nodes = nullptr;
  g_node_index = nullptr;
  g_node_locks = nullptr;
  g_cfg.node_count = 0;
}

// Releases a load that failed half-way: nodes [0, loaded].
int fail_load(uint32_t loaded, int rc) {
  // The count is set first because cfg_node_free ignores an index at or above it. The mutexes do
  // not exist yet at this stage, so the lock pointers are null and are skipped.
  g_cfg.node_count = uint16_t(loaded);
  for (uint32_t k = 0; k < loaded && g_cfg.nodes; ++k) cfg_node_free(int(k));
  free_tables();
  cfg_nodes_close();
  return rc;
}

// The y/n question of a node count mismatch: true takes the file's count.
bool ask_take_file_count(uint16_t file_count, FILE* answers) {
  std::string q = msg(542, unsigned(file_count), unsigned(g_cfg.node_count));
  std::fputs(q.c_str(), stderr);
  std::fflush(stderr);
  for (;;) {
    // Having no answer stream, or reaching its end, counts as yes, so an unattended start takes
    // the file's count instead of waiting. Other characters, the line feed included, are skipped.
    int c = answers ? std::fgetc(answers) : EOF;
    if (c == EOF) {
      std::fputc('\n', stderr);
      return true;
    }
    c = std::tolower(c);
    if (c == 'y') return true;
    if (c == 'n') return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- loading

bool cfg_mail_style_readable(uint8_t style) {
  // Splits the style byte into its bit groups. 0x1A gives dialect 3 and encoding 1, which is
  // readable; 0x9A adds the base-85 bit and is not. For dialects 0 to 2 that bit overrides the
  // encoding, so only encoding 3 without it is refused.
  unsigned dialect = (style >> 3) & 7u;
  bool b85 = (style & 0x80) != 0;
  unsigned enc = (style >> 1) & 3u;
  switch (dialect) {
    case 0:  // plain
    case 1:  // SEAT
    case 2:  // FIDS
      return b85 || enc != 3;
    case 3:  // ALLFIX
      return !b85 && enc == 1;
    case 4:  // TransX
      return !b85 && enc == 3;
    default:
      return false;
  }
}

// The base-85 bit is looked at first, because the two encoding bits mean nothing when it is set.
const char* cfg_mail_style_encoding_name(uint8_t style) {
  static const char* const names[4] = {"base64", "UUE", "XXE", "base-86"};
  return (style & 0x80) ? "base-85" : names[(style >> 1) & 3u];
}

namespace {

constexpr uint32_t kMsgMailPairUnreadable = 846;  // %s %u %s: node, dialect, encoding

// A mail link that the receiving side cannot read loses every file sent
// over it, so the sysop hears of it as soon as the file is read.
void warn_unreadable_mail_link(const NodeRecord& n, const NodeIndex& ix) {
  if (cfg_node_send_kind(n) != LINK_MAIL) return;
  uint32_t off = ix.slots[NODE_SLOT_SEND].offset;
  uint8_t style = 0;
  // The style is the first byte of a stored mail link, so one byte read at the slot's offset is
  // enough and the link need not be loaded.
  if (off == 0 || !read_at(g_nodes_file, off, &style, 1) || cfg_mail_style_readable(style)) return;
  log_msg(LOG_ERROR, kMsgMailPairUnreadable, n.name != nullptr ? n.name : "", unsigned((style >> 3) & 7u),
          cfg_mail_style_encoding_name(style));
}

}  // namespace

// g_cfg.stamp and g_cfg.node_count have to be set already, as the file is compared with both.
// Nodes from an earlier load must have been released, because the table pointers are simply
// overwritten. On failure everything read so far is freed and the file is closed.
int cfg_nodes_load_from(const char* dir, FILE* answers) {
  s_nodes_dir = dir && *dir ? dir : ".";
  cfg_nodes_close();
  std::string path = s_nodes_dir + "/nodes.kov";
  g_nodes_file = fio_open(path.c_str(), "+bsw");
  g_nodes_dirty = 0;
  if (!g_nodes_file) {
    g_cfg.node_count = 0;
    return NODES_ERR_OPEN;
  }
  FileHandle* f = g_nodes_file;
  if (fio_seek(f, 0, 2) != 0) return fail_load(0, NODES_ERR_SHORT);
  long file_size = fio_tell(f);
  uint8_t head[NODES_HEADER_SIZE];
  if (file_size < 0 || !read_at(f, 0, head, sizeof head)) return fail_load(0, NODES_ERR_SHORT);
  NodesHeader h{};
  rec_decode(g_nodes_header_table, head, &h);
  // The stamp ties this file to the rest of the configuration. A mismatch ends the load before any
  // node is allocated.
  if (h.stamp != g_cfg.stamp) return fail_load(0, NODES_ERR_STAMP);
  uint16_t count = h.count;
  // Keeping a smaller count leaves the later nodes in the file unread. With a larger one the scan
  // goes on until an all-zero stub ends it or a read fails.
  if (count != g_cfg.node_count && !ask_take_file_count(count, answers)) count = g_cfg.node_count;

  // calloc may return null for zero elements, which would look like a lack of memory, so an empty
  // file still gets one entry.
  size_t alloc = count ? count : 1;
  g_cfg.nodes = static_cast<NodeRecord*>(std::calloc(alloc, sizeof(NodeRecord)));
  g_node_index = static_cast<NodeIndex*>(std::calloc(alloc, sizeof(NodeIndex)));
  if (!g_cfg.nodes || !g_node_index) return fail_load(0, NODES_ERR_MEMORY);
  g_cfg.node_count = count;

  // Every stub of a sound file lies in a 56-byte record of its own, so more
  // hops than that mean a chain that loops.
  uint64_t hops_left = uint64_t(file_size) / NODE_RECORD_SIZE + 1;
  uint32_t pos = NODES_HEADER_SIZE;
  uint32_t loaded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t raw[NODE_RECORD_SIZE];
    uint32_t resume = 0;  // a stub's continuation, taken after a moved record
    bool ended = false;
    // Follows stubs until a live record turns up. If the stub at 200 has new place 5000 and
    // continuation 300, the node is read at 5000 and the next one is looked for at 300. In a chain
    // of moves the last continuation counts.
    for (;;) {
      if (!read_at(f, pos, raw, sizeof raw)) return fail_load(loaded, NODES_ERR_SHORT);
      NodeStub stub{};
      rec_decode(g_node_stub_table, raw, &stub);
      if (stub.file_offset != 0) break;
      if (hops_left-- == 0) return fail_load(loaded, NODES_ERR_SHORT);
      if (stub.new_place) {
        resume = stub.continuation;
        pos = stub.new_place;
      } else if (stub.continuation) {
        // A deleted record: the scan simply goes on there.
        resume = 0;
        pos = stub.continuation;
      } else {
        // Both pointers zero marks the end of the nodes, even when the header promised more.
        ended = true;
        break;
      }
    }
    if (ended) break;
    // Raised before the record is filled, so that fail_load also frees what this node has already
    // got if a later step fails.
    loaded = i + 1;
    NodeRecord& n = g_cfg.nodes[i];
    NodeIndex& ix = g_node_index[i];
    rec_decode(g_node_record_table, raw, &n);
    // The true position replaces the stored one, because the write-back computes all its target
    // addresses from this field.
    n.file_offset = pos;
    // Temporary status and busy references belong to a running program and must not be carried
    // over from the file.
    n.flags &= uint8_t(~NODE_TEMPORARY);
    n.busy_refs = 0;

    uint8_t offs[NODE_SLOT_OFFSETS_SIZE];
    if (fio_read(offs, 1, sizeof offs, f) != sizeof offs) return fail_load(loaded, NODES_ERR_SHORT);
    for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s) ix.slots[s].offset = le_get32(offs + 4 * s);
    // Adds up the in-line part: record, offset table, addresses, name and file box. relocate later
    // copies exactly that many bytes.
    uint32_t at = pos + NODE_RECORD_SIZE + NODE_SLOT_OFFSETS_SIZE;
    if (n.aka_count) {
      uint8_t araw[255 * FTN_ADDR_SIZE];
      size_t alen = size_t(n.aka_count) * FTN_ADDR_SIZE;
      if (fio_read(araw, 1, alen, f) != alen) return fail_load(loaded, NODES_ERR_SHORT);
      n.akas = static_cast<FtnAddr*>(std::calloc(n.aka_count, sizeof(FtnAddr)));
      if (!n.akas) return fail_load(loaded, NODES_ERR_MEMORY);
      for (unsigned k = 0; k < n.aka_count; ++k) n.akas[k] = addr_read_le(araw + k * FTN_ADDR_SIZE);
      // Saved before the domain is derived from the zone further down. The key for the secrets was
      // made with the domain word in the file, and a changed one would no longer unscramble them.
      n.key_domain = n.akas[0].domain;
      at += uint32_t(alen);
    }
    uint32_t len = 0;
    n.name = read_string(f, NODE_NAME_SIZE, &len);
    if (!n.name) return fail_load(loaded, NODES_ERR_SHORT);
    at += len;
    NodeIndexSlot& box = ix.slots[NODE_SLOT_FILE_BOX];
    // The offset only tells whether a file box exists; its text is read from the current position,
    // directly behind the name.
    if (box.offset) {
      box.data = read_string(f, 1, &len);
      if (!box.data) return fail_load(loaded, NODES_ERR_SHORT);
      box.size = len;
      box.flags |= NODE_SLOT_LOADED;
      at += len;
    }
    ix.inline_size = at - pos;

    // From here on the reads seek elsewhere, so the in-line part has to be complete. The secrets
    // and an FTP password also need the name and addresses read above.
    int rc = load_secrets(int(i));
    if (rc == NODES_OK) rc = cfg_node_stats_load(int(i));
    if (rc == NODES_OK) rc = cfg_node_load_inbound(int(i));
    if (rc == NODES_OK) rc = cfg_node_load_outbound(int(i));
    if (rc != NODES_OK) return fail_load(loaded, rc);
    warn_unreadable_mail_link(n, ix);

    uint32_t offsets[NODE_SLOT_COUNT], sizes[NODE_SLOT_COUNT];
    for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s) {
      offsets[s] = ix.slots[s].offset;
      sizes[s] = ix.slots[s].size;
    }
    // The pack settings are not loaded here, so their slot size is still 0. Without the real size
    // the walk would stop in front of them and take them for the next node.
    sizes[NODE_SLOT_PACK] = NODE_PACK_SIZE;
    uint32_t end = cfg_node_block_end(at, offsets, sizes);
    ix.via_stub = resume != 0;
    // A moved node sits near the end of the file, so what follows it there is not the next node;
    // the scan has to return to the stub's continuation.
    ix.next_offset = resume ? resume : end;

    if (g_cfg.domain_count)
      for (unsigned k = 0; k < n.aka_count; ++k) addr_set_domain_from_zone(&n.akas[k]);
    // Selections and the queue mark hold for one run only. flush_node clears the same bits before
    // it writes a record.
    n.flags &= uint8_t(~(NODE_SELECTED_SEND | NODE_SELECTED_POLL));
    n.state &= uint8_t(~NODE_QUEUE_DONE);
    pos = ix.next_offset;
  }
  // Smaller than the header's count when an end mark came early; the lock array below is sized by
  // it.
  g_cfg.node_count = uint16_t(loaded);

  g_node_locks = static_cast<OsMutex*>(std::calloc(loaded ? loaded : 1, sizeof(OsMutex)));
  if (!g_node_locks) return fail_load(loaded, NODES_ERR_MEMORY);
  for (uint32_t i = 0; i < loaded; ++i) {
    os_mutex_init(&g_node_locks[i]);
    g_cfg.nodes[i].lock = &g_node_locks[i];
  }
  return NODES_OK;
}

// A count mismatch is asked on the standard input.
int cfg_nodes_load() { return cfg_nodes_load_from(g_cfg_dir.empty() ? "." : g_cfg_dir.c_str(), stdin); }

std::string cfg_nodes_result_text(int result) {
  switch (result) {
    case NODES_OK:
      return std::string();
    case NODES_ERR_STAMP:
      return msg(536);
    default:
      return msg(537);
  }
}

void cfg_nodes_load_or_exit() {
  int rc = cfg_nodes_load();
  if (rc == NODES_OK) return;
  std::fputs(cfg_nodes_result_text(rc).c_str(), stderr);
  // With the flag cleared, a flush that is run during exit writes nothing from the failed load.
  g_nodes_dirty = 0;
  std::exit(255);
}

// Returns 1 or 0, not a NODES_ code. The directory of the last load is preferred, so lazy loads
// and writes go to the same file the offsets were taken from.
int cfg_nodes_open() {
  if (g_nodes_file) return 1;
  std::string dir = !s_nodes_dir.empty() ? s_nodes_dir : g_cfg_dir.empty() ? "." : g_cfg_dir;
  std::string path = dir + "/nodes.kov";
  g_nodes_file = fio_open(path.c_str(), "+bsw");
  return g_nodes_file ? 1 : 0;
}

void cfg_nodes_close() {
  if (!g_nodes_file) return;
  fio_close(g_nodes_file);
  g_nodes_file = nullptr;
}

int cfg_node_load_inbound(int i) { return load_link(i, false); }
int cfg_node_load_outbound(int i) { return load_link(i, true); }

// A node without stored statistics also gives NODES_OK and leaves the slot's data null, so callers
// have to test the pointer.
int cfg_node_stats_load(int i) {
  if (!valid_index(i)) return NODES_ERR_RANGE;
  NodeIndexSlot& slot = g_node_index[i].slots[NODE_SLOT_STATS];
  if ((slot.flags & NODE_SLOT_LOADED) || slot.offset == 0) return NODES_OK;
  if (!cfg_nodes_open()) return NODES_ERR_OPEN;
  uint8_t raw[NODE_STATS_SIZE];
  if (!read_at(g_nodes_file, slot.offset, raw, sizeof raw)) return NODES_ERR_SHORT;
  auto* st = static_cast<NodeStats*>(std::calloc(1, sizeof(NodeStats)));
  if (!st) return NODES_ERR_MEMORY;
  rec_decode(g_node_stats_table, raw, st);
  slot.data = st;
  slot.size = NODE_STATS_SIZE;
  slot.flags |= NODE_SLOT_LOADED;
  return NODES_OK;
}

// Used in pairs: a non-zero load brings the pack settings into memory, and zero writes them if
// they are marked changed and then frees them. A pointer to the settings is invalid after the
// second call.
int cfg_node_extra_access(int i, int load) {
  if (!valid_index(i)) return NODES_ERR_RANGE;
  NodeIndexSlot& slot = g_node_index[i].slots[NODE_SLOT_PACK];
  if (load) {
    if (slot.flags & NODE_SLOT_LOADED) return NODES_OK;
    auto* p = static_cast<NodePackSettings*>(std::calloc(1, sizeof(NodePackSettings)));
    if (!p) return NODES_ERR_MEMORY;
    // A node that never had pack settings gets zeroed ones, which are stored only if they are
    // later marked changed.
    if (slot.offset) {
      uint8_t raw[NODE_PACK_SIZE];
      if (!cfg_nodes_open()) {
        std::free(p);
        return NODES_ERR_OPEN;
      }
      if (!read_at(g_nodes_file, slot.offset, raw, sizeof raw)) {
        std::free(p);
        return NODES_ERR_SHORT;
      }
      rec_decode(g_node_pack_table, raw, p);
    }
    slot.data = p;
    slot.size = NODE_PACK_SIZE;
    slot.flags |= NODE_SLOT_LOADED;
    return NODES_OK;
  }
  int rc = NODES_OK;
  // Changes made without setting the changed bit are lost when the data is freed below. After a
  // failed write the function returns early and keeps both data and bit, so the call can be
  // repeated.
  if ((slot.flags & NODE_SLOT_CHANGED) && slot.data) {
    uint8_t raw[NODE_PACK_SIZE] = {};
    rec_encode(g_node_pack_table, slot.data, raw);
    if (!cfg_nodes_open()) return NODES_ERR_OPEN;
    FileHandle* f = g_nodes_file;
    if (slot.offset) {
      if (!write_at(f, slot.offset, raw, sizeof raw) || fio_flush(f) != 0) return NODES_ERR_WRITE;
    } else {
      // Appended, then made known to the record: an offset kept only in
      // memory would lose the settings at the next load.
      uint32_t at = 0;
      uint32_t ptr = g_cfg.nodes[i].file_offset + NODE_SLOT_OFFSETS_AT + 4 * NODE_SLOT_PACK;
      // The settings are synced before the pointer is written. An interruption in between leaves
      // unused bytes at the end of the file, but no slot that points at missing data.
      if (!append(f, raw, sizeof raw, &at) || fio_sync(f) != 0 || !write_u32_at(f, ptr, at) || fio_sync(f) != 0)
        return NODES_ERR_WRITE;
      slot.offset = at;
    }
  }
  std::free(slot.data);
  slot.data = nullptr;
  slot.flags &= ~(NODE_SLOT_CHANGED | NODE_SLOT_LOADED);
  return rc;
}

// ---------------------------------------------------------------- records made at run time

int cfg_node_init_default(NodeRecord* node) {
  // Overwrites the record without freeing anything, so it must not own links, name or addresses at
  // this point.
  std::memset(node, 0, sizeof *node);
  auto* fetch = static_cast<MailFetchLink*>(std::calloc(1, sizeof(MailFetchLink)));
  auto* send = static_cast<MailLink*>(std::calloc(1, sizeof(MailLink)));
  auto* name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
  // Nothing is attached until all three allocations have succeeded, so on failure the caller has a
  // zeroed record with nothing to release.
  if (!fetch || !send || !name) {
    std::free(fetch);
    std::free(send);
    std::free(name);
    return NODES_ERR_MEMORY;
  }
  uint32_t named = g_cfg.freq_accounts | g_cfg.freq_robot_accounts;
  // The mask has 32 bits, so accounts from number 32 on cannot be represented. An account is taken
  // if either frequency mask names it or its accept bits are not all zero.
  for (unsigned a = 0; a < g_cfg.account_count && a < 32 && g_cfg.accounts; ++a)
    if ((named >> a & 1) || (g_cfg.accounts[a].accept & 0x7F)) fetch->account_mask |= 1u << a;
  send->style = uint8_t(g_cfg.misc_flags2 & 0x02);
  send->part_limit = g_cfg.default_mail_size_limit;
  node->fetch_link = fetch;
  node->send_link = send;
  node->name = name;
  node->link_kinds = uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT | LINK_MAIL);
  node->flags = uint8_t((g_cfg.default_manifests ? 1 : 0) | NODE_TEMPORARY);
  if (g_cfg.queue_flags & 0x08) node->flags |= NODE_SELECTED_SEND;
  if (g_cfg.queue_flags & 0x04) node->flags |= NODE_SELECTED_POLL;
  node->mft_hours = g_cfg.default_mft_hours;
  node->state = uint8_t(g_cfg.bundle_wday & NODE_BUNDLE_WDAY_MASK);
  node->packet_format = uint8_t((g_cfg.bundle_seq & 0x3F) << NODE_BUNDLE_SEQ_SHIFT);
  return NODES_OK;
}

// Stores the three pointers without copying, so they have to outlive the node, and
// cfg_node_free_temp leaves them alone for this kind. The zero file_offset says that the node has
// no place in nodes.kov.
NodeRecord* cfg_node_new_temp(GateEntry* gate_entry, char* newsgroup, NewsServerRecord* news_server) {
  auto* n = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
  if (!n) return nullptr;
  n->name = newsgroup;
  n->link_kinds = uint8_t(LINK_NEWS << NODE_LINK_FETCH_SHIFT | LINK_NEWS);
  n->fetch_link = gate_entry;
  n->send_link = news_server;
  n->flags = NODE_TEMPORARY | NODE_PAUSED;
  return n;
}

// Empties the record but does not free the structure itself, which stays with the caller. A second
// call finds null pointers and does no harm.
void cfg_node_free_temp(NodeRecord* node) {
  if (!node) return;
  // A gateway area's node borrows its links and name from the gateway.
  if (cfg_node_send_kind(*node) != LINK_NEWS) {
    free_link(cfg_node_fetch_kind(*node), false, node->fetch_link);
    free_link(cfg_node_send_kind(*node), true, node->send_link);
    std::free(node->name);
  }
  // The address list belongs to the node in both cases, so it is freed outside the test.
  std::free(node->akas);
  node->fetch_link = nullptr;
  node->send_link = nullptr;
  node->name = nullptr;
  node->akas = nullptr;
  node->aka_count = 0;
}

// ---------------------------------------------------------------- freeing

void cfg_node_free(int i) {
  if (!valid_index(i)) return;
  NodeRecord& n = g_cfg.nodes[i];
  NodeIndex& ix = g_node_index[i];
  if (n.lock) os_mutex_destroy(n.lock);
  n.lock = nullptr;
  std::free(n.name);
  std::free(n.akas);
  n.name = nullptr;
  n.akas = nullptr;
  // These three are flat blocks known only to the index. Secrets and links need their inner parts
  // released or wiped and are freed through the node, although the slots point at them too.
  std::free(ix.slots[NODE_SLOT_STATS].data);
  std::free(ix.slots[NODE_SLOT_FILE_BOX].data);
  std::free(ix.slots[NODE_SLOT_PACK].data);
  free_secrets(n.secrets);
  // The kinds have to be read before the record goes, and they must still describe the links that
  // hang on it.
  free_link(cfg_node_fetch_kind(n), false, n.fetch_link);
  free_link(cfg_node_send_kind(n), true, n.send_link);
  n.secrets = nullptr;
  n.fetch_link = nullptr;
  n.send_link = nullptr;
  // With pointers and flags cleared, freeing the same node again finds nothing left.
  for (NodeIndexSlot& s : ix.slots) {
    s.data = nullptr;
    s.flags = 0;
  }
}

// Has to run before cfg_nodes_free_tables, as it needs both arrays and the count to reach what the
// nodes own.
void cfg_nodes_free() {
  for (int i = 0; i < int(g_cfg.node_count); ++i) cfg_node_free(i);
}

void cfg_nodes_free_tables() {
  free_tables();
  cfg_nodes_close();
}

// ---------------------------------------------------------------- write-back

namespace {

// The file address of one entry in the record's offset table. It moves with the node, so it has to
// be computed anew after relocate.
uint32_t slot_ptr(const NodeRecord& n, uint32_t s) { return n.file_offset + NODE_SLOT_OFFSETS_AT + 4 * s; }

// Moves the in-line part of node i to the end of the file together with the
// sub-records in `moving`, and turns the old record into a stub whose
// continuation is the old block's end. The scan therefore still finds the
// next node where it always was, and the old in-line sub-records that no
// slot points at any more lie outside every block.
int relocate(int i, const std::vector<uint8_t> (&images)[NODE_SLOT_COUNT], uint32_t moving) {
  NodeRecord& n = g_cfg.nodes[i];
  NodeIndex& ix = g_node_index[i];
  FileHandle* f = g_nodes_file;
  uint32_t old_at = n.file_offset;
  std::vector<uint8_t> block(ix.inline_size);
  // The in-line part is copied from the file, not encoded from memory, so a changed record has to
  // be written before this runs; flush_node does that first.
  if (block.size() < NODE_RECORD_SIZE + NODE_SLOT_OFFSETS_SIZE || !read_at(f, old_at, block.data(), block.size()))
    return NODES_ERR_WRITE;
  if (fio_seek(f, 0, 2) != 0) return NODES_ERR_WRITE;
  long end = fio_tell(f);
  if (end < 0) return NODES_ERR_WRITE;
  uint32_t new_at = uint32_t(end);
  uint32_t offsets[NODE_SLOT_COUNT];
  for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s) offsets[s] = ix.slots[s].offset;
  uint32_t box = offsets[NODE_SLOT_FILE_BOX];
  // A file box inside the moved part keeps its distance from the record: with the record going
  // from 1000 to 9000, a box at 1100 ends up at 9100. The other sub-records keep their offsets
  // unless they move as well.
  if (box >= old_at && box < old_at + ix.inline_size) offsets[NODE_SLOT_FILE_BOX] = new_at + (box - old_at);
  uint64_t at = uint64_t(new_at) + block.size();
  static const uint32_t kOrder[] = {NODE_SLOT_SECRETS, NODE_SLOT_FETCH, NODE_SLOT_SEND};
  // Assigns the addresses in the same order in which the images are joined to the block below. The
  // two loops have to agree, or the slots would point at each other's data.
  for (uint32_t s : kOrder)
    if (moving >> s & 1) {
      offsets[s] = uint32_t(at);
      at += images[s].size();
    }
  // Checked before anything is written, so a file that would outgrow 32-bit offsets stays as it
  // was.
  if (at > UINT32_MAX) return NODES_ERR_WRITE;
  // The first field of a live record must not be zero, since zero would make the scan take the
  // copy for a stub.
  le_put32(block.data(), new_at);
  for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s) le_put32(block.data() + NODE_SLOT_OFFSETS_AT + 4 * s, offsets[s]);
  for (uint32_t s : kOrder)
    if (moving >> s & 1) block.insert(block.end(), images[s].begin(), images[s].end());
  uint32_t got = 0;
  // The offsets in the block were computed for new_at, so landing anywhere else counts as a
  // failure. The copy has to be on disk before the old record is given up.
  if (!append(f, block.data(), block.size(), &got) || got != new_at || fio_sync(f) != 0) return NODES_ERR_WRITE;
  uint8_t stub[12];
  le_put32(stub, 0);
  le_put32(stub + 4, new_at);
  le_put32(stub + 8, ix.next_offset);
  // This write is the switch: until it happens the scan still finds the complete old node, and
  // afterwards the new one. Only the first 12 bytes of the old record are replaced.
  if (!write_at(f, old_at, stub, sizeof stub) || fio_sync(f) != 0) return NODES_ERR_WRITE;
  // Memory follows only after both writes succeeded. next_offset stays as it is, because the scan
  // order of the nodes has not changed.
  n.file_offset = new_at;
  ix.via_stub = 1;
  for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s) {
    ix.slots[s].offset = offsets[s];
    if (moving >> s & 1) {
      ix.slots[s].size = uint32_t(images[s].size());
      ix.slots[s].flags &= ~NODE_SLOT_CHANGED;
    }
  }
  return NODES_OK;
}

// Appends one sub-record and then points the record's slot at it.
int append_slot(int i, uint32_t s, const std::vector<uint8_t>& image) {
  NodeRecord& n = g_cfg.nodes[i];
  NodeIndexSlot& slot = g_node_index[i].slots[s];
  FileHandle* f = g_nodes_file;
  uint32_t at = 0;
  // The order matters: data first, synced, then the pointer. If a step before the pointer write
  // fails, the slot in the file still names the old sub-record and the changed bit stays set for
  // another try.
  if (!append(f, image.data(), image.size(), &at) || fio_sync(f) != 0 || !write_u32_at(f, slot_ptr(n, s), at))
    return NODES_ERR_WRITE;
  slot.offset = at;
  slot.size = uint32_t(image.size());
  slot.flags &= ~NODE_SLOT_CHANGED;
  return NODES_OK;
}

// Writes the record first, then statistics, then links and secrets, because relocate copies the
// record from the file. Bits of parts that could not be written stay set, so a later flush takes
// them up again.
int flush_node(int i) {
  NodeRecord& n = g_cfg.nodes[i];
  NodeIndex& ix = g_node_index[i];
  FileHandle* f = g_nodes_file;
  int rc = NODES_OK;

  if (n.state & NODE_CHANGED) {
    n.state &= uint8_t(~(NODE_CHANGED | NODE_QUEUE_DONE));
    n.flags &= uint8_t(~(NODE_SELECTED_SEND | NODE_SELECTED_POLL));
    uint8_t raw[NODE_RECORD_SIZE] = {};
    rec_encode(g_node_record_table, &n, raw);
    // The changed bit was cleared so that it would not be stored as set; a failed write has to
    // bring it back or the change would be forgotten.
    if (!write_at(f, n.file_offset, raw, sizeof raw)) {
      n.state |= NODE_CHANGED;
      return NODES_ERR_WRITE;
    }
  }

  NodeIndexSlot& stats = ix.slots[NODE_SLOT_STATS];
  if ((stats.flags & NODE_SLOT_CHANGED) && stats.data) {
    std::vector<uint8_t> raw(NODE_STATS_SIZE, 0);
    rec_encode(g_node_stats_table, stats.data, raw.data());
    // Statistics have a fixed size and always fit their old place, so they are appended only the
    // first time.
    if (stats.offset) {
      if (!write_at(f, stats.offset, raw.data(), raw.size())) return NODES_ERR_WRITE;
      stats.flags &= ~NODE_SLOT_CHANGED;
    } else if ((rc = append_slot(i, NODE_SLOT_STATS, raw)) != NODES_OK) {
      return rc;
    }
  }

  // What has to go to the end of the file.
  std::vector<uint8_t> images[NODE_SLOT_COUNT];
  uint32_t moving = 0;
  NodeIndexSlot& send = ix.slots[NODE_SLOT_SEND];
  if ((send.flags & NODE_SLOT_CHANGED) && n.send_link) {
    images[NODE_SLOT_SEND] = encode_link(n, true);
    const std::vector<uint8_t>& img = images[NODE_SLOT_SEND];
    // The link has no stored form, so the bit is dropped rather than being tried again at each
    // flush.
    if (img.empty()) {
      send.flags &= ~NODE_SLOT_CHANGED;
    } else if (send.offset && img.size() == send.size) {
      // Equal length means that the block's end does not change, so the link can be overwritten
      // where it is.
      if (!write_at(f, send.offset, img.data(), img.size())) return NODES_ERR_WRITE;
      send.flags &= ~NODE_SLOT_CHANGED;
    } else {
      // A link that no longer fits its place (or never had one).
      moving |= 1u << NODE_SLOT_SEND;
    }
  }
  NodeIndexSlot& sec = ix.slots[NODE_SLOT_SECRETS];
  if ((sec.flags & NODE_SLOT_CHANGED) && n.secrets) {
    // Secrets are written to a new place even when their length is the same, and so is the fetch
    // link below; only the send link is overwritten in place.
    if (encode_secrets(n, &images[NODE_SLOT_SECRETS]))
      moving |= 1u << NODE_SLOT_SECRETS;
    else
      rc = NODES_ERR_RANGE;  // kept changed in memory; the rest still goes out
  }
  NodeIndexSlot& fetch = ix.slots[NODE_SLOT_FETCH];
  if ((fetch.flags & NODE_SLOT_CHANGED) && n.fetch_link) {
    images[NODE_SLOT_FETCH] = encode_link(n, false);
    if (images[NODE_SLOT_FETCH].empty())
      fetch.flags &= ~NODE_SLOT_CHANGED;
    else
      moving |= 1u << NODE_SLOT_FETCH;
  }
  if (moving) {
    // Moving a sub-record out of a node's block would leave a hole the
    // scan cannot step over; a node behind a stub is found by the stub's
    // continuation and can simply be pointed elsewhere.
    bool hole = false;
    // Only a slot that already has an offset can leave a gap. A sub-record stored for the first
    // time is simply appended and the block stays whole.
    for (uint32_t s = 0; s < NODE_SLOT_COUNT; ++s)
      if ((moving >> s & 1) && ix.slots[s].offset) hole = true;
    int r = NODES_OK;
    if (hole && !ix.via_stub) {
      r = relocate(i, images, moving);
    } else {
      static const uint32_t kOrder[] = {NODE_SLOT_SECRETS, NODE_SLOT_FETCH, NODE_SLOT_SEND};
      // Stops at the first failure. Slots already appended have lost their changed bit, so a
      // repeated flush writes only the remaining ones.
      for (uint32_t s : kOrder)
        if ((moving >> s & 1) && r == NODES_OK) r = append_slot(i, s, images[s]);
    }
    if (r != NODES_OK) rc = r;
  }
  for (auto& img : images) wipe(img.data(), img.size());
  return rc;
}

}  // namespace

// One failing node does not keep the others from being written; the first error is the one
// returned.
int cfg_nodes_flush() {
  if (g_cfg.node_count == 0 || !g_nodes_dirty || !g_cfg.nodes || !g_node_index) return NODES_OK;
  if (!cfg_nodes_open()) return NODES_ERR_OPEN;
  int rc = NODES_OK;
  for (int i = 0; i < int(g_cfg.node_count); ++i) {
    int r = flush_node(i);
    if (r != NODES_OK && rc == NODES_OK) rc = r;
  }
  if (fio_sync(g_nodes_file) != 0 && rc == NODES_OK) rc = NODES_ERR_WRITE;
  // The file is closed whatever the result, and the next access reopens it through cfg_nodes_open.
  // An error on close counts as a failed write, because buffered data may only go out then.
  if (fio_close(g_nodes_file) != 0 && rc == NODES_OK) rc = NODES_ERR_WRITE;
  g_nodes_file = nullptr;
  // After an error the flag stays set, so the next call goes through the nodes again and writes
  // what is still marked changed.
  if (rc == NODES_OK) g_nodes_dirty = 0;
  return rc;
}
