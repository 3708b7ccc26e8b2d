/*
 * Loads general.kov, the mailer's main settings, into the global g_cfg, and writes the small
 * queue.no counter file back. Field tables tie file offsets to struct members, so the record is
 * decoded by table rather than by overlaying a struct. A load opens the file, parses the
 * descrambled record and the tables that follow it, fills in defaults, translates and checks
 * directories, loads the nodes, and takes the counters from queue.no last. Errors come back as a
 * code plus text, and a load that fails after the file was opened releases what it had read
 * through cfg_general_free.
 */
#include "core/cfg_general.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cfg_nodes.h"
#include "core/cipher.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/le.h"

// The key is also the first line of the version-mismatch text, so it is
// kept as a literal that printf can check.
#define CFG_KEY_TEXT "Setup data on disk came from build %u.%02u/%u!\n"

// The message text and the key are one literal, so rewording the message changes the key and files
// scrambled under the old text no longer decode. The assert subtracts one for the closing NUL,
// which sizeof counts.
const char CFG_SCRAMBLE_KEY[] = CFG_KEY_TEXT;
static_assert(sizeof CFG_SCRAMBLE_KEY - 1 == 47, "the general.kov key is 47 bytes");

// The one live configuration. It owns the arrays its pointers refer to, except events, which every
// reset in here carries over.
GeneralConfig g_cfg{};
std::string g_cfg_dir;
// Stands for every empty string that cfg_read_string returns. It is recognised by its address, so
// it must never be passed to free.
char g_cfg_empty_string[1] = {'\0'};

// ---- field tables ----

namespace {

// The size is written out because it is the size in the file.
#define GF(member, off, size, kind) REC_FIELD(GeneralConfig, member, off, size, kind)
// Text fields take their length from the struct member, so resizing a member changes the layout of
// the file. For example, sysop_name starts at 13 and the next field at 53, so the member has to
// stay 40 bytes.
#define GT(member, off) REC_FIELD(GeneralConfig, member, off, sizeof(GeneralConfig::member), RK_TEXT)
// Maps one file byte to one element of spare_table_counts. The byte at 1548, for instance, lands
// in element 2, which the parse later uses as the count for spare_unpack_cmds[0].
#define SPARE(name, off, i) \
  RecField { name, off, 1, RK_U8, 0, 0, offsetof(GeneralConfig, spare_table_counts) + (i) }

// Offsets are positions in the descrambled record. A REC_BITS row names part of a byte that a GF
// or SPARE row already covers: size, then lowest bit, then width. With profile_select at 0x23,
// profile_index is the upper four bits, 2, and the lower four bits say there are 3 profiles. A
// REC_SLOT takes four bytes, as from 274 to 278, however wide a pointer is in memory.
const RecField kGeneralFields[] = {
    GF(version, 0, 2, RK_U16),
    GF(beta, 2, 1, RK_U8),
    GF(node_count, 3, 2, RK_U16),
    GF(next_queue_number, 5, 4, RK_U32),
    GF(last_unique_number, 9, 4, RK_U32),
    GT(sysop_name, 13),
    GT(system_name, 53),
    GT(tic_dir, 103),
    GF(max_receive_kb, 183, 2, RK_U16),
    GF(history_keep_lines, 185, 2, RK_U16),
    REC_SKIP("reserved_187", 187, 82),
    GF(stamp, 269, 4, RK_U32),
    GF(profile_select, 273, 1, RK_U8),
    REC_BITS("profile_index", 273, 1, 4, 4),
    REC_SLOT("profiles", 274),
    GT(temp_dir, 278),
    GT(queue_dir, 358),
    GT(work_dir, 438),
    GT(log_file, 518),
    GT(semaphore_dir, 598),
    GT(arrival_semaphore, 678),
    GT(spool_semaphore, 758),
    GF(fetch_limits_ftp_bink, 838, 1, RK_U8),
    REC_BITS("fetch_limit_bink", 838, 1, 0, 4),
    REC_BITS("fetch_limit_ftp", 838, 1, 4, 4),
    GF(fetch_limits_dlink_mail, 839, 1, RK_U8),
    REC_BITS("fetch_limit_mail", 839, 1, 0, 4),
    REC_BITS("fetch_limit_dlink", 839, 1, 4, 4),
    GF(fetch_total_limit, 840, 1, RK_U8),
    GF(send_limits_ftp_bink, 841, 1, RK_U8),
    REC_BITS("send_limit_bink", 841, 1, 0, 4),
    REC_BITS("send_limit_ftp", 841, 1, 4, 4),
    GF(send_limits_dlink_mail, 842, 1, RK_U8),
    REC_BITS("send_limit_mail", 842, 1, 0, 4),
    REC_BITS("send_limit_dlink", 842, 1, 4, 4),
    GF(send_total_limit, 843, 1, RK_U8),
    GF(umask, 844, 2, RK_U16),
    GF(stale_file_hours, 846, 1, RK_U8),
    GF(task_number, 847, 1, RK_U8),
    GF(aka_count, 848, 1, RK_U8),
    GF(domain_count, 849, 1, RK_U8),
    GF(zone_map_count, 850, 1, RK_U8),
    GF(link_wait_minutes, 851, 1, RK_U8),
    GF(freq_flags, 852, 1, RK_U8),
    REC_BITS("freq_lower_case", 852, 1, 3, 1),
    REC_BITS("freq_drop_handled", 852, 1, 4, 1),
    REC_BITS("freq_daily_unlisted", 852, 1, 5, 1),
    REC_BITS("freq_daily_listed", 852, 1, 6, 1),
    REC_BITS("freq_search_all", 852, 1, 7, 1),
    GF(spool_flags, 853, 1, RK_U8),
    REC_BITS("send_spool", 853, 1, 0, 1),
    REC_BITS("pickup_spool", 853, 1, 1, 1),
    REC_BITS("spool_resend_limit", 853, 1, 2, 3),
    GF(keep_days, 854, 1, RK_U8),
    REC_BITS("dial_on_demand", 854, 1, 6, 1),
    GF(default_mft_hours, 855, 1, RK_U8),
    GF(ptl_expiry_hours, 856, 1, RK_U8),
    GF(display_flags, 857, 1, RK_U8),
    REC_BITS("default_manifests", 857, 1, 0, 1),
    REC_BITS("ascii_frames", 857, 1, 6, 1),
    REC_BITS("netmail_as_packets", 857, 1, 7, 1),
    GF(netmail_flags, 858, 1, RK_U8),
    REC_BITS("netmail_kill_handled", 858, 1, 3, 1),
    GT(netmail_dir, 859),
    GT(inbound_dir, 939),
    GT(secure_inbound_dir, 1019),
    GT(mailer_sem_dir, 1099),
    GT(mailer_dir, 1179),
    GT(mailer_dir2, 1259),
    GF(mailer_options, 1339, 1, RK_U8),
    GF(log_max_kb, 1340, 2, RK_U16),
    REC_SKIP("reserved_1342", 1342, 1),
    GF(cycle_flags, 1343, 1, RK_U8),
    GF(session_flags, 1344, 1, RK_U8),
    GF(misc_flags, 1345, 1, RK_U8),
    GF(account_count, 1346, 1, RK_U8),
    REC_SLOT("accounts", 1347),
    GF(freq_accounts, 1351, 4, RK_U32),
    GF(freq_robot_accounts, 1355, 4, RK_U32),
    REC_SKIP("reserved_1359", 1359, 1),
    GF(io_timeout_extra, 1360, 1, RK_U8),
    GF(drive_map_count, 1361, 1, RK_U8),
    REC_SLOT("drive_map", 1362),
    GF(pack_cmd_count, 1366, 1, RK_U8),
    GF(unpack_cmd_count, 1367, 1, RK_U8),
    GF(mail_pkt_type, 1368, 1, RK_U8),
    REC_SLOT("pack_cmds", 1369),
    REC_SLOT("unpack_cmds", 1373),
    REC_SKIP("reserved_1377", 1377, 23),
    GF(colors, 1400, 16, RK_BYTES),
    REC_SKIP("reserved_1416", 1416, 16),
    GF(bundle_seq, 1432, 1, RK_U8),
    GF(queue_flags, 1433, 1, RK_U8),
    REC_BITS("bundle_wday", 1433, 1, 5, 3),
    // A one-byte slot: written as zero, ignored when read.
    REC_SKIP("event_count", 1434, 1),
    REC_SLOT("events", 1435),
    GT(freq_limits_file, 1439),
    GF(default_mail_size_limit, 1519, 4, RK_U32),
    GF(misc_flags2, 1523, 1, RK_U8),
    REC_BITS("log_crlf", 1523, 1, 4, 1),
    REC_BITS("fix_enabled", 1523, 1, 6, 1),
    REC_BITS("nodelist_lookup", 1523, 1, 7, 1),
    GF(pickup_accounts, 1524, 4, RK_U32),
    GF(smtp_spool_account, 1528, 4, RK_U32),
    GF(mailer_type, 1532, 1, RK_U8),
    REC_BITS("history_text", 1532, 1, 0, 1),
    REC_BITS("mailer_kind", 1532, 1, 1, 7),
    GF(news_limits, 1533, 1, RK_U8),
    REC_BITS("news_fetch_limit", 1533, 1, 0, 4),
    REC_BITS("news_send_limit", 1533, 1, 4, 4),
    GF(kind5_limits, 1534, 1, RK_U8),
    REC_BITS("kind5_fetch_limit", 1534, 1, 0, 4),
    REC_BITS("kind5_send_limit", 1534, 1, 4, 4),
    GF(connect_timeout_extra, 1535, 1, RK_U8),
    GF(mail_pkt_dest, 1536, 10, RK_ADDR),
    SPARE("spare_pack_count_1", 1546, 0),
    SPARE("spare_pack_count_2", 1547, 1),
    SPARE("spare_unpack_count_1", 1548, 2),
    SPARE("spare_unpack_count_2", 1549, 3),
    SPARE("spare_pack_count_3", 1550, 4),
    SPARE("spare_unpack_count_3", 1551, 5),
    REC_BITS("run_between", 1551, 1, 6, 1),
    GF(idle_flags, 1552, 1, RK_U8),
    REC_BITS("idle_level", 1552, 1, 0, 2),
    REC_BITS("freq_by_mail", 1552, 1, 2, 1),
    GF(outbound_flags, 1553, 4, RK_U32),
    REC_BITS("send_crash", 1553, 4, 1, 1),
    REC_BITS("foreign_freqs", 1553, 4, 2, 1),
    REC_BITS("answer_freqs", 1553, 4, 4, 1),
    REC_BITS("send_hold", 1553, 4, 5, 1),
    REC_BITS("crash_now", 1553, 4, 6, 1),
    GF(log_mask, 1557, 1, RK_U8),
    REC_SKIP("reserved_1558", 1558, 1),
    GF(ftp_flags, 1559, 1, RK_U8),
    GF(debug_flags, 1560, 1, RK_U8),
    REC_BITS("log_echo", 1560, 1, 5, 1),
    REC_BITS("fullscreen", 1560, 1, 7, 1),
    REC_SKIP("reserved_1561", 1561, 4),
    REC_SLOT("nodes", 1565),
    REC_SLOT("zone_map", 1569),
    REC_SLOT("akas", 1573),
    REC_SLOT("spare_tables_1", 1577),
    REC_SLOT("spare_tables_2", 1581),
    REC_SLOT("spare_tables_3", 1585),
    REC_SLOT("spare_tables_4", 1589),
    REC_SLOT("spare_tables_5", 1593),
    REC_SLOT("spare_tables_6", 1597),
    REC_SKIP("reserved_1601", 1601, 4),
    GT(pickup_dir, 1605),
    GT(smtp_spool_dir, 1685),
    GT(pickup_user, 1765),
    GT(freq_magic_file, 1805),
    GT(freq_magic_file_secure, 1885),
    GT(freq_dirs_file, 1965),
    GT(freq_dirs_file_secure, 2045),
    GT(freq_reply_file, 2125),
    REC_SKIP("reserved_2205", 2205, 2),
    GF(freq_max_files_listed, 2207, 1, RK_U8),
    GF(freq_max_kb, 2208, 2, RK_U16),
    GF(freq_max_files_unlisted, 2210, 1, RK_U8),
    REC_SLOT("domains", 2211),
    GT(nodelist_dir, 2215),
    GT(history_in_file, 2295),
    GT(history_out_file, 2375),
    GT(run_as_user, 2455),
    GT(scan_sem_name, 2495),
    GT(renum_sem_name, 2575),
    GT(rescan_sem_name, 2655),
    GT(insession_sem_name, 2735),
    GF(rescan_interval, 2815, 2, RK_U16),
    GT(location, 2817),
    GT(nodelist_flags, 2897),
};

#define AF(member, off, size, kind) REC_FIELD(MailAccount, member, off, size, kind)
#define AT(member, off) REC_FIELD(MailAccount, member, off, sizeof(MailAccount::member), RK_TEXT)

// The part of an account record that has the same meaning for every type. The bytes from 140 up to
// 400 are left out here because their meaning depends on the type; cfg_account_layouts picks the
// tables for them.
const RecField kAccountFields[] = {
    AT(name, 0),
    AT(mail_user, 40),
    AT(mail_domain, 80),
    AF(pop_flags, 400, 1, RK_U8),
    REC_BITS("periodic_relogin", 400, 1, 0, 1),
    REC_BITS("apop", 400, 1, 1, 1),
    REC_BITS("fetch_twice", 400, 1, 2, 1),
    REC_BITS("pop_before_smtp", 400, 1, 3, 1),
    AF(relogin_minutes, 401, 1, RK_U8),
    AF(type, 402, 1, RK_U8),
    REC_BITS("account_type", 402, 1, 0, 4),
    REC_BITS("in_fetch_cycle", 402, 1, 4, 1),
    REC_BITS("own_address_only", 402, 1, 5, 1),
    REC_BITS("gateway", 402, 1, 6, 1),
    AF(accept, 403, 1, RK_U8),
    REC_BITS("accept_fido2int", 403, 1, 1, 1),
    REC_BITS("accept_own", 403, 1, 2, 1),
    REC_BITS("accept_fids", 403, 1, 3, 1),
    REC_BITS("accept_allfix", 403, 1, 4, 1),
    REC_BITS("accept_seat", 403, 1, 5, 1),
    REC_BITS("accept_transx", 403, 1, 6, 1),
    REC_BITS("fetch_group2", 403, 1, 7, 1),
    AF(flags2, 404, 1, RK_U8),
    REC_BITS("address_style", 404, 1, 1, 2),
    AF(item_count, 405, 1, RK_U8),
};

// This layout uses the whole type-dependent area, starting at 140, where other types keep dir.
// Decoding a record with a table that is not for its type would fill members with unrelated bytes.
const RecField kAccountPop3Fields[] = {
    AT(smtp_host, 140), AT(smtp_user, 200), AT(smtp_password, 240),
    AT(pop3_host, 270), AT(pop3_user, 330), AT(pop3_password, 370),
};

const RecField kAccountDirFields[] = {
    AT(dir, 140),
};

// Lies behind dir in the same record, so it is applied together with the dir table and not instead
// of it.
const RecField kAccountUucpFields[] = {
    AT(uucp_system, 220),
    AF(uucp_grade, 320, 1, RK_U8),
    AF(uucp_layout, 321, 1, RK_U8),
};

// Starts at 220 like the uucp, dir2 and mbox layouts, so at most one of these four may be applied
// to an account.
const RecField kAccountFidoFields[] = {
    AF(fido_flags, 220, 1, RK_U8),
    REC_BITS("gateway_as_uucp", 220, 1, 0, 1),
    REC_BITS("kill_sent", 220, 1, 1, 1),
    REC_BITS("crash", 220, 1, 2, 1),
    REC_BITS("ext_attr", 220, 1, 3, 1),
    REC_BITS("packet_format", 220, 1, 6, 2),
    AF(fido_gateway, 221, 10, RK_ADDR),
    // Eight characters, all usable: no room for a terminator in the field.
    AF(fido_password, 231, 8, RK_BYTES),
    AF(no_rfc_header, 240, 1, RK_U8),
};

const RecField kAccountDir2Fields[] = {
    AT(dir2, 220),
};

const RecField kAccountMboxFields[] = {
    AT(smtp2_host, 220),
    AT(smtp2_user, 280),
    AT(smtp2_password, 320),
};

const RecField kDomainFields[] = {
    REC_FIELD(DomainEntry, zone, 0, 2, RK_U16),
    REC_FIELD(DomainEntry, name, 2, 28, RK_TEXT),
};

const RecField kZoneMapFields[] = {
    REC_FIELD(ZoneAkaMap, zone, 0, 2, RK_U16),
    REC_FIELD(ZoneAkaMap, aka_index, 2, 1, RK_U8),
};

// Only the name is decoded; the first 51 bytes of a profile are skipped.
const RecField kProfileFields[] = {
    REC_SKIP("reserved", 0, 51),
    REC_FIELD(MapProfile, name, 51, 9, RK_TEXT),
};

const RecField kDriveMapFields[] = {
    REC_FIELD(DriveMapEntry, letter, 0, 1, RK_U8),
    REC_FIELD(DriveMapEntry, dir, 1, 80, RK_TEXT),
};

const RecField kPackFields[] = {
    REC_FIELD(PackCommand, command, 0, 80, RK_TEXT),
    REC_FIELD(PackCommand, extension, 80, 4, RK_TEXT),
    REC_FIELD(PackCommand, switch_char, 84, 1, RK_U8),
};

// The style is the one signed field among these tables, so a stored 0xFF is read as -1.
const RecField kUnpackFields[] = {
    REC_FIELD(UnpackCommand, command, 0, 80, RK_TEXT),
    REC_FIELD(UnpackCommand, style, 80, 1, RK_I8),
};

// The form queue.no has in memory. The file holds six packed bytes while the struct may be padded,
// so it goes through kQueueNoFields both ways and is never read or written directly.
struct CfgQueueNo {
  uint32_t next_queue_number;
  uint8_t bundle_seq;
  uint8_t bundle_wday;
};

const RecField kQueueNoFields[] = {
    REC_FIELD(CfgQueueNo, next_queue_number, 0, 4, RK_U32),
    REC_FIELD(CfgQueueNo, bundle_seq, 4, 1, RK_U8),
    REC_FIELD(CfgQueueNo, bundle_wday, 5, 1, RK_U8),
};

// The field count comes from the array's own size, so adding a row needs no second edit. It works
// only on real arrays; a pointer would give a wrong count.
#define TABLE(name, size, fields) RecTable{name, size, fields, sizeof fields / sizeof fields[0]}

}  // namespace

const RecTable g_general_table = TABLE("general", CFG_GENERAL_SIZE, kGeneralFields);
// This and the six tables after it are views of the same record, which is why they share one size.
const RecTable g_account_table = TABLE("account", CFG_ACCOUNT_SIZE, kAccountFields);
const RecTable g_account_pop3_table = TABLE("account.pop3", CFG_ACCOUNT_SIZE, kAccountPop3Fields);
const RecTable g_account_uucp_table = TABLE("account.uucp", CFG_ACCOUNT_SIZE, kAccountUucpFields);
const RecTable g_account_fido_table = TABLE("account.fido", CFG_ACCOUNT_SIZE, kAccountFidoFields);
const RecTable g_account_dir2_table = TABLE("account.dir2", CFG_ACCOUNT_SIZE, kAccountDir2Fields);
const RecTable g_account_dir_table = TABLE("account.dir", CFG_ACCOUNT_SIZE, kAccountDirFields);
const RecTable g_account_mbox_table = TABLE("account.mbox", CFG_ACCOUNT_SIZE, kAccountMboxFields);
const RecTable g_domain_table = TABLE("domain", CFG_DOMAIN_SIZE, kDomainFields);
const RecTable g_zone_map_table = TABLE("zone_map", CFG_ZONE_MAP_SIZE, kZoneMapFields);
const RecTable g_profile_table = TABLE("profile", CFG_PROFILE_SIZE, kProfileFields);
const RecTable g_drive_map_table = TABLE("drive_map", CFG_DRIVE_MAP_SIZE, kDriveMapFields);
const RecTable g_pack_table = TABLE("pack_cmd", CFG_PACK_SIZE, kPackFields);
const RecTable g_unpack_table = TABLE("unpack_cmd", CFG_UNPACK_SIZE, kUnpackFields);
const RecTable g_queue_no_table = TABLE("queue.no", CFG_QUEUE_NO_SIZE, kQueueNoFields);

// Code that walks the tables through this list sees only those entered here, so a new table needs
// an entry as well. The last two are defined elsewhere.
const RecTable* const g_cfg_general_tables[] = {
    &g_general_table,      &g_account_table,     &g_account_pop3_table, &g_account_uucp_table,
    &g_account_fido_table, &g_account_dir2_table, &g_account_dir_table, &g_account_mbox_table,
    &g_domain_table,       &g_zone_map_table,    &g_profile_table,      &g_drive_map_table,
    &g_pack_table,         &g_unpack_table,      &g_queue_no_table,     &g_hdr_rule_table,
    &g_hdr_ruleset_table,
};
const size_t g_cfg_general_table_count = sizeof g_cfg_general_tables / sizeof g_cfg_general_tables[0];

// Writes the layouts for the type-dependent area to out and returns how many there are, from 0 to
// 2; the caller provides the room. Flag bits stored beside the type are masked off first, so a
// gateway account gets the same layouts as a plain one of its type.
size_t cfg_account_layouts(uint8_t type, const RecTable** out) {
  size_t n = 0;
  switch (type & MA_TYPE_MASK) {
    case MAT_POP3: out[n++] = &g_account_pop3_table; break;
    case MAT_UUCP: out[n++] = &g_account_dir_table; out[n++] = &g_account_uucp_table; break;
    case MAT_NETMAIL: out[n++] = &g_account_fido_table; break;
    case MAT_PACKET: out[n++] = &g_account_dir_table; out[n++] = &g_account_fido_table; break;
    case MAT_WRK:
    case MAT_FOLDER_BAG:
    case MAT_POP_DIR: out[n++] = &g_account_dir_table; out[n++] = &g_account_dir2_table; break;
    case MAT_SOUP:
    case MAT_MR2I:
    case MAT_TOC_MBX:
    case MAT_MAIL_DLU:
    // The own-server store names its mail user in dir, like the stores
    // that keep a directory there.
    case MAT_OWN_SERVER: out[n++] = &g_account_dir_table; break;
    case MAT_MBOX: out[n++] = &g_account_dir_table; out[n++] = &g_account_mbox_table; break;
    default: break;  // 13-15 are no account type: nothing is read from the area
  }
  return n;
}

// ---- strings ----

char* cfg_read_string(FileHandle* f, std::span<char, CFG_STRING_MAX + 1> line) {
  // Returns a string that the caller owns and must release with cfg_free_string, or null on
  // failure.
  char* buf = fio_gets(line, f);
  if (buf == nullptr) return nullptr;
  size_t len = std::strlen(buf);
  // A string that neither reached its NUL or line end nor filled the
  // buffer ran into the end of the file: the file is cut short.
  bool ended = len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r');
  if (!ended && len < CFG_STRING_MAX && (f->flags & FIO_EOF)) return nullptr;
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
  // Null is kept for failure, so an empty string needs a value of its own. A line holding nothing
  // but "\r\n" is stripped to length 0 and ends here.
  if (len == 0) return g_cfg_empty_string;
  return ::strdup(buf);
}

// Use this instead of free for anything from cfg_read_string, because the shared empty string is
// not on the heap.
void cfg_free_string(char* s) {
  if (s != nullptr && s != g_cfg_empty_string) std::free(s);
}

namespace {

// Reads n records of one table into a new zeroed array of max(n, min_alloc)
// entries (null when that is 0). 0, or -1 when the file ends first or
// memory runs out.
template <typename T>
int read_table(FileHandle* f, const RecTable& t, unsigned n, unsigned min_alloc, T** out) {
  *out = nullptr;
  // Entries beyond n stay zeroed. With n = 2 and min_alloc = 5, five entries are allocated and two
  // are read.
  unsigned alloc = n > min_alloc ? n : min_alloc;
  if (alloc == 0) return 0;
  // The array is handed to the caller before any record is read. If the file ends halfway, it
  // already hangs in g_cfg and cfg_general_free can release it.
  auto* p = static_cast<T*>(std::calloc(alloc, sizeof(T)));
  if (p == nullptr) return -1;
  *out = p;
  // One buffer serves every table read here, so t.size must not exceed CFG_PACK_SIZE. A new,
  // larger record type needs a larger buffer and a place in the assert.
  uint8_t raw[CFG_PACK_SIZE];
  static_assert(CFG_PACK_SIZE >= CFG_UNPACK_SIZE && CFG_PACK_SIZE >= CFG_DRIVE_MAP_SIZE &&
                    CFG_PACK_SIZE >= CFG_PROFILE_SIZE && CFG_PACK_SIZE >= CFG_DOMAIN_SIZE,
                "record buffer");
  for (unsigned i = 0; i < n; ++i) {
    // An item size of 1 makes the result a byte count, so a record that is only partly there
    // counts as missing.
    if (fio_read(raw, 1, t.size, f) != t.size) return -1;
    rec_decode(t, raw, &p[i]);
  }
  return 0;
}

}  // namespace

// Reads unpack commands, always with room for at least CFG_UNPACK_MIN entries, even when n is 0.
int cfg_read_string_table(UnpackCommand** slot, unsigned n, FileHandle* f) {
  return read_table(f, g_unpack_table, n, CFG_UNPACK_MIN, slot);
}

// ---- reading general.kov ----

namespace {

// Ties the cipher state to the scope of the parse, which has many early returns. Copying is barred
// because two copies would both run cipher_free on the same state.
struct CipherGuard {
  CipherCtx ctx{};
  CipherGuard() { cipher_init(&ctx, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY); }
  ~CipherGuard() { cipher_free(&ctx); }
  CipherGuard(const CipherGuard&) = delete;
  CipherGuard& operator=(const CipherGuard&) = delete;
};

std::string version_text(unsigned version, unsigned beta) {
  char line[128];
  // The high byte is the major number and the low byte the minor one, printed with at least two
  // digits: 0x0218 gives 2.24 and 0x0205 gives 2.05.
  std::snprintf(line, sizeof line, CFG_KEY_TEXT, version >> 8, version & 0xFF, beta);
  return std::string(line) +
         "These executables are for version 2.24\n"
         "Please run the upgrade program included in this archive\n"
         "to update your config files.\n";
}

int short_file(std::string* err) {
  *err = msg(538);
  return CFG_ERR_SHORT;
}

// A named bit view of the stored record, as the field table declares it.
uint8_t view(const uint8_t* raw, const char* name) {
  const RecField* f = rec_find(g_general_table, name);
  // A misspelt name, or one that is not a bit view, stops the program at the first parse instead
  // of yielding a wrong setting. Renaming a REC_BITS row therefore means renaming it in
  // derive_views too.
  if (f == nullptr || f->kind != RK_BITS) __builtin_trap();  // a name of this file's own table
  return uint8_t(rec_get_uint(*f, raw));
}

// The bit views the rest of the system reads as fields of their own.
void derive_views(GeneralConfig& c, const uint8_t* raw) {
  // These members are copies. Setting one later does not change the flag byte it came from, so
  // code that stores a flag byte must merge the value back, as cfg_queue_no_save does for
  // bundle_wday.
  c.idle_level = view(raw, "idle_level");
  c.freq_by_mail = view(raw, "freq_by_mail");
  c.log_crlf = view(raw, "log_crlf");
  c.fix_enabled = view(raw, "fix_enabled");
  c.log_echo = view(raw, "log_echo");
  c.fullscreen = view(raw, "fullscreen");
  // This and mailer_kind share byte 1532: a stored 0x0B gives history_text 1 from the lowest bit
  // and mailer_kind 5 from the other seven.
  c.history_text = view(raw, "history_text");
  c.mailer_kind = view(raw, "mailer_kind");
  c.dial_on_demand = view(raw, "dial_on_demand");
  c.default_manifests = view(raw, "default_manifests");
  c.ascii_frames = view(raw, "ascii_frames");
  c.netmail_as_packets = view(raw, "netmail_as_packets");
  c.netmail_kill_handled = view(raw, "netmail_kill_handled");
  c.run_between = view(raw, "run_between");
  c.send_crash = view(raw, "send_crash");
  c.foreign_freqs = view(raw, "foreign_freqs");
  c.send_hold = view(raw, "send_hold");
  c.crash_now = view(raw, "crash_now");
  c.bundle_wday = view(raw, "bundle_wday");
}

// Reads one account with all that trails it in the file: the record, then its items, then up to
// two strings. The entry must be zeroed beforehand, since members outside the chosen layouts are
// not written and a failure leaves the rest for cfg_general_free.
int read_account(FileHandle* f, CipherCtx* ctx, MailAccount* a, std::string* err) {
  uint8_t raw[CFG_ACCOUNT_SIZE];
  // Only the part from CFG_ACCOUNT_PLAIN on is scrambled; the bytes before it are used as read.
  if (fio_read(raw, 1, sizeof raw, f) != sizeof raw) return short_file(err);
  // One call per account: the scrambler's key bytes carry on from the
  // record and the accounts before, its position starts over.
  cipher_decrypt(ctx, raw + CFG_ACCOUNT_PLAIN, CFG_ACCOUNT_SIZE - CFG_ACCOUNT_PLAIN);
  // The common fields come first because they deliver the type, and the type selects the layouts
  // decoded next from the same bytes.
  rec_decode(g_account_table, raw, a);
  const RecTable* layouts[3];
  size_t n = cfg_account_layouts(a->type, layouts);
  for (size_t i = 0; i < n; ++i) rec_decode(*layouts[i], raw, a);
  a->pop_before_smtp = rec_get_uint(*rec_find(g_account_table, "pop_before_smtp"), raw) != 0;
  if (a->item_count) {
    a->items = static_cast<HdrRuleSet*>(std::calloc(a->item_count, sizeof(HdrRuleSet)));
    if (a->items == nullptr) {
      a->item_count = 0;
      *err = "out of memory";
      return CFG_ERR_MEMORY;
    }
    // The items follow in the file without scrambling: the cipher state is not passed on.
    if (cfg_read_addr_list(a->items, a->item_count, f) != 0) return short_file(err);
  }
  char buf[CFG_STRING_MAX + 1];
  // Whether the strings are present depends on flags alone. text_b is read only for a gateway
  // account that also has its own flag set. Misjudging either flag would shift every later read in
  // the file.
  if (a->type & MA_TYPE_GATEWAY) {
    a->text_a = cfg_read_string(f, buf);
    if (a->text_a == nullptr) return short_file(err);
    if (a->flags2 & MA_FLAGS2_TEXT_B) {
      a->text_b = cfg_read_string(f, buf);
      if (a->text_b == nullptr) return short_file(err);
    }
  }
  return CFG_OK;
}

}  // namespace

// The order of reads below is the file format: general record, accounts, own addresses, zone map,
// domains, profiles, drive map, pack commands, unpack commands. Nothing marks where one part ends,
// so no step can be moved or skipped. On an error the parts already read stay in g_cfg for the
// caller to free.
int cfg_general_parse(FileHandle* f, std::string* err) {
  // The event table belongs to the scheduler's loader and lives across a
  // reload of this record.
  uint8_t event_count = g_cfg.event_count;
  EventRecord* events = g_cfg.events;
  // This drops the old pointers without freeing them, so a reload has to call cfg_general_free
  // first.
  g_cfg = GeneralConfig{};
  g_cfg.event_count = event_count;
  g_cfg.events = events;

  // One cipher state serves the general record and all accounts, because its key bytes carry on
  // from one call to the next. A fresh state per account would decode them wrongly.
  CipherGuard cg;
  uint8_t raw[CFG_GENERAL_SIZE];
  size_t got = fio_read(raw, 1, sizeof raw, f);
  // Only the bytes that arrived are descrambled; the rest of raw is not initialised.
  cipher_decrypt(&cg.ctx, raw, got);
  // The version is checked before the length: a file of another version
  // may well be shorter, and its owner needs the upgrade hint.
  if (got >= 3) {
    unsigned version = le_get16(raw), beta = raw[2];
    if (version != CFG_VERSION || beta != 0) {
      *err = version_text(version, beta);
      return CFG_ERR_VERSION;
    }
  }
  if (got != sizeof raw) return short_file(err);
  rec_decode(g_general_table, raw, &g_cfg);
  derive_views(g_cfg, raw);
  // Slots and counts that later steps fill or free.
  g_cfg.event_count = event_count;
  g_cfg.events = events;

  if (g_cfg.account_count) {
    // Zeroed entries make a partial load releasable: if the second of three accounts fails, the
    // third holds only null pointers.
    g_cfg.accounts = static_cast<MailAccount*>(std::calloc(g_cfg.account_count, sizeof(MailAccount)));
    if (g_cfg.accounts == nullptr) {
      // The count is cleared so that it never promises entries that do not exist.
      g_cfg.account_count = 0;
      *err = "out of memory";
      return CFG_ERR_MEMORY;
    }
    for (unsigned i = 0; i < g_cfg.account_count; ++i) {
      int r = read_account(f, &cg.ctx, &g_cfg.accounts[i], err);
      if (r != CFG_OK) return r;
    }
  }

  // Own addresses: the main address always exists, zeroed when none is set.
  unsigned akas = g_cfg.aka_count;
  // At least one entry is allocated, so akas[0] can be read even when aka_count is 0. The count
  // itself stays 0.
  g_cfg.akas = static_cast<FtnAddr*>(std::calloc(akas ? akas : 1, sizeof(FtnAddr)));
  if (g_cfg.akas == nullptr) {
    *err = "out of memory";
    return CFG_ERR_MEMORY;
  }
  for (unsigned i = 0; i < akas; ++i) {
    uint8_t a[FTN_ADDR_SIZE];
    if (fio_read(a, 1, sizeof a, f) != sizeof a) return short_file(err);
    g_cfg.akas[i] = addr_read_le(a);
  }
  if (read_table(f, g_zone_map_table, g_cfg.zone_map_count, 0, &g_cfg.zone_map) != 0) return short_file(err);
  if (read_table(f, g_domain_table, g_cfg.domain_count, 0, &g_cfg.domains) != 0) return short_file(err);
  // The addresses come before the domain table in the file, so their domains can only be set now.
  if (g_cfg.domain_count) {
    for (unsigned i = 0; i < akas; ++i) addr_set_domain_from_zone(&g_cfg.akas[i]);
    addr_set_domain_from_zone(&g_cfg.mail_pkt_dest);
  }
  // The upper four bits hold the index of the chosen profile, so they must be masked off before
  // the byte is used as a count.
  if (read_table(f, g_profile_table, g_cfg.profile_select & 0x0F, 0, &g_cfg.profiles) != 0) return short_file(err);
  // cfg_translate_path applies the same five-bit mask when it walks this array; the two must stay
  // alike.
  if (read_table(f, g_drive_map_table, g_cfg.drive_map_count & 0x1F, 0, &g_cfg.drive_map) != 0)
    return short_file(err);
  // Counts for pack and unpack tables are interleaved: elements 0, 1 and 4 belong to pack tables,
  // 2, 3 and 5 to unpack tables. The mask is needed because bit 6 of element 5 is run_between: a
  // stored 0x42 means two commands with run_between set.
  const uint8_t* sc = g_cfg.spare_table_counts;
  // The spare tables precede the main one in the file. The || chain keeps the reads in this order
  // and stops at the first failure.
  if (read_table(f, g_pack_table, sc[0] & 0x3F, 0, &g_cfg.spare_pack_cmds[0]) != 0 ||
      read_table(f, g_pack_table, sc[1] & 0x3F, 0, &g_cfg.spare_pack_cmds[1]) != 0 ||
      read_table(f, g_pack_table, sc[4] & 0x3F, 0, &g_cfg.spare_pack_cmds[2]) != 0 ||
      read_table(f, g_pack_table, g_cfg.pack_cmd_count & 0x3F, 0, &g_cfg.pack_cmds) != 0)
    return short_file(err);
  if (cfg_read_string_table(&g_cfg.spare_unpack_cmds[0], sc[2] & 0x3F, f) != 0 ||
      cfg_read_string_table(&g_cfg.spare_unpack_cmds[1], sc[3] & 0x3F, f) != 0 ||
      cfg_read_string_table(&g_cfg.spare_unpack_cmds[2], sc[5] & 0x3F, f) != 0 ||
      cfg_read_string_table(&g_cfg.unpack_cmds, g_cfg.unpack_cmd_count & 0x3F, f) != 0)
    return short_file(err);
  return CFG_OK;
}

// ---- paths ----

bool cfg_translate_path(char* path, size_t size) {
  // Rewrites a path in place; size is the whole field, including the NUL. On false the path is
  // left as it was, so callers can still quote it in their error text.
  if (path == nullptr || size == 0) return false;
  size_t len = strnlen(path, size);
  if (len == size) return false;  // not terminated within its field
  std::string in(path, len);
  // 1. The drive letter through the drive map: "X:\" is replaced by the
  // mapped directory; the separator is only skipped when there is one, so
  // "X:name" keeps its first character.
  if (in.size() >= 2 && in[1] == ':' && g_cfg.drive_map) {
    // Only the letter in the path is raised to upper case, so a drive map entry must hold a
    // capital to match. The cast keeps toupper defined for negative char values.
    char letter = char(std::toupper(static_cast<unsigned char>(in[0])));
    unsigned n = g_cfg.drive_map_count & 0x1F;
    for (unsigned i = 0; i < n; ++i) {
      const DriveMapEntry& e = g_cfg.drive_map[i];
      if (e.letter != letter) continue;
      size_t rest = 2;
      // No separator is inserted, so the mapped directory has to bring its own. With X mapped to
      // "/srv/fido/", "X:\mail\in" becomes "/srv/fido/mail\in" here and "/srv/fido/mail/in" after
      // the next step.
      if (rest < in.size() && (in[rest] == '\\' || in[rest] == '/')) ++rest;
      in = std::string(e.dir, strnlen(e.dir, sizeof e.dir)) + in.substr(rest);
      // The first matching entry wins. Without a match the path keeps its letter and colon.
      break;
    }
  }
  // 2. Backslashes, 3. <VAR> names.
  std::string out;
  for (size_t pos = 0; pos < in.size(); ++pos) {
    char c = in[pos];
    if (c == '\\') {
      out += '/';
    } else if (c == '<') {
      size_t close = in.find('>', pos + 1);
      // The characters after it are kept: "a<b" becomes "ab".
      if (close == std::string::npos) continue;  // a lone '<' is dropped
      std::string name = in.substr(pos + 1, close - pos - 1);
      // An unset variable gives nothing. The value is taken as it stands:
      // no backslash or bracket inside it is translated again.
      if (const char* v = std::getenv(name.c_str())) out += v;
      // Moves to the '>' and the loop's increment steps past it. With HOME set to /home/kov,
      // "<HOME>\in" gives "/home/kov/in".
      pos = close;
    } else {
      out += c;
    }
  }
  // The NUL needs a byte too, so an 80-byte field takes at most 79 characters.
  if (out.size() >= size) return false;
  // Nothing is written when nothing changed: callers' buffers may be no
  // larger than their path.
  if (out.size() != len || std::memcmp(path, out.data(), len) != 0) std::memcpy(path, out.c_str(), out.size() + 1);
  return true;
}

namespace {

std::string too_long(const char* field, const char* path) {
  return std::string("general.kov: ") + (field ? field : "path") + ": \"" +
         std::string(path, strnlen(path, CFG_PATH_SIZE)) + "\" is longer than " +
         std::to_string(CFG_PATH_SIZE - 1) + " characters once translated\n";
}

// Translates a path in place and, if it ends in a slash, requires that directory to exist. The
// message number only adds a hint to the error text; CFG_NO_MSG leaves the hint out.
int require_dir(char* path, int message, const char* field, std::string* err) {
  if (path[0] == '\0' && message == CFG_NO_MSG) return CFG_OK;
  if (!cfg_translate_path(path, CFG_PATH_SIZE)) {
    *err = too_long(field, path);
    return CFG_ERR_PATH;
  }
  size_t len = std::strlen(path);
  // A path without a closing slash passes after translation alone, which lets settings such as
  // log_file name a file. An empty path passes here as well, even when a message was given.
  if (len == 0 || path[len - 1] != '/') return CFG_OK;
  // The slash is taken off only for the check and the error text and is put back below in either
  // case, since later code appends file names directly.
  path[len - 1] = '\0';
  struct stat st;
  // For the root directory, removing the slash leaves an empty string, so "/" is passed instead.
  bool exists = ::stat(len == 1 ? "/" : path, &st) == 0 && S_ISDIR(st.st_mode);
  if (!exists) {
    *err = msg(539) + path + "\n";
    if (message != CFG_NO_MSG) *err += msg(540) + msg(uint32_t(message)) + msg(541);
  }
  path[len - 1] = '/';
  return exists ? CFG_OK : CFG_ERR_DIR;
}

}  // namespace

bool cfg_require_dir(char* path, int message, const char* field, std::string* err) {
  return require_dir(path, message, field, err) == CFG_OK;
}

namespace {

// TEMP, else TMP, cut at the first ';', with a closing '/'. An empty value
// counts as unset: it would make the root directory the temporary one.
int temp_from_environment(std::string* err) {
  // A directory set in general.kov takes precedence over the environment.
  if (g_cfg.temp_dir[0] != '\0') return CFG_OK;
  // An unset or empty TEMP moves on to TMP, but one that is too long is an error at once and TMP
  // is not tried.
  for (const char* var : {"TEMP", "TMP"}) {
    const char* v = std::getenv(var);
    if (v == nullptr) continue;
    // "/tmp;/var/tmp" is cut to "/tmp" and then stored as "/tmp/".
    std::string value(v, std::strcspn(v, ";"));
    if (value.empty()) continue;
    if (value.back() != '/') value += '/';
    if (value.size() >= sizeof g_cfg.temp_dir) {
      *err = std::string("general.kov: temp_dir: the value of ") + var + " is longer than " +
             std::to_string(sizeof g_cfg.temp_dir - 1) + " characters\n";
      return CFG_ERR_PATH;
    }
    std::memcpy(g_cfg.temp_dir, value.c_str(), value.size() + 1);
    return CFG_OK;
  }
  // With neither variable usable temp_dir stays empty, which check_dirs lets through.
  return CFG_OK;
}

int select_profile(const char* profile, std::string* err) {
  // Without a name the index stored in the file stays in force.
  if (profile == nullptr) return CFG_OK;
  unsigned n = g_cfg.profile_select & 0x0F;
  for (unsigned i = 0; g_cfg.profiles && i < n; ++i) {
    if (strcasecmp(g_cfg.profiles[i].name, profile) == 0) {
      // The count in the lower four bits is kept and the index goes into the upper four: choosing
      // the third of three profiles gives 0x23. The count is at most 15, so the index always fits.
      g_cfg.profile_select = uint8_t((g_cfg.profile_select & 0x0F) | (i << 4));
      return CFG_OK;
    }
  }
  *err = msg(515) + profile + msg(516);
  return CFG_ERR_PROFILE;
}

// The path points into g_cfg, so running a check also leaves the translated path there.
struct DirCheck {
  char* path;
  int message;
  const char* field;
};

// Checks run in a fixed order and stop at the first failure, so the user sees one error at a time
// and later paths stay untranslated.
int check_dirs(std::string* err) {
  GeneralConfig& c = g_cfg;
  int r = CFG_OK;
  // Keeps the exact code in r, so each caller below can simply return r.
  auto req = [&](char* p, int m, const char* field) {
    r = require_dir(p, m, field, err);
    return r == CFG_OK;
  };
  if (!req(c.temp_dir, 517, "temp_dir")) return r;
  if (!req(c.netmail_dir, c.mailer_kind == 17 ? 569 : 518, "netmail_dir")) return r;
  if (!req(c.inbound_dir, 519, "inbound_dir")) return r;
  // The fallback comes after the inbound_dir check, so the copy is already translated and known to
  // be usable. Both fields are 80 bytes.
  if (c.secure_inbound_dir[0] == '\0') std::memcpy(c.secure_inbound_dir, c.inbound_dir, sizeof c.inbound_dir);
  const DirCheck fixed[] = {
      {c.secure_inbound_dir, CFG_NO_MSG, "secure_inbound_dir"},
      {c.log_file, CFG_NO_MSG, "log_file"},
      {c.queue_dir, 520, "queue_dir"},
      {c.semaphore_dir, CFG_NO_MSG, "semaphore_dir"},
      {c.work_dir, 521, "work_dir"},
      {c.arrival_semaphore, CFG_NO_MSG, "arrival_semaphore"},
      {c.spool_semaphore, CFG_NO_MSG, "spool_semaphore"},
      {c.mailer_sem_dir, CFG_NO_MSG, "mailer_sem_dir"},
  };
  for (const DirCheck& d : fixed)
    if (!req(d.path, d.message, d.field)) return r;
  // This directory is translated but not required to exist.
  if (!cfg_translate_path(c.nodelist_dir)) {
    *err = too_long("nodelist_dir", c.nodelist_dir);
    return CFG_ERR_PATH;
  }
  // Which of these directories matter depends on the mailer kind. Other kinds leave mailer_dir and
  // mailer_dir2 as stored, neither translated nor checked.
  std::vector<DirCheck> by_type;
  switch (c.mailer_kind) {
    case 1:
    case 9: by_type = {{c.mailer_dir, 522, "mailer_dir"}}; break;
    case 2: by_type = {{c.mailer_dir, 523, "mailer_dir"}}; break;
    case 5: by_type = {{c.mailer_dir, 524, "mailer_dir"}}; break;
    case 6: by_type = {{c.mailer_dir, 525, "mailer_dir"}}; break;
    case 10: by_type = {{c.mailer_dir, 526, "mailer_dir"}}; break;
    case 11: by_type = {{c.mailer_dir, 532, "mailer_dir"}}; break;
    case 12: by_type = {{c.mailer_dir, 527, "mailer_dir"}, {c.mailer_dir2, 528, "mailer_dir2"}}; break;
    case 13:
      // Falls back on the translated inbound directory, so this must come after the inbound_dir
      // check.
      if (c.tic_dir[0] == '\0') std::memcpy(c.tic_dir, c.inbound_dir, sizeof c.inbound_dir);
      by_type = {{c.mailer_dir, 527, "mailer_dir"}, {c.mailer_dir2, 530, "mailer_dir2"}, {c.tic_dir, 531, "tic_dir"}};
      break;
    case 14: by_type = {{c.mailer_dir, 529, "mailer_dir"}}; break;
    case 15: by_type = {{c.mailer_dir, 533, "mailer_dir"}, {c.mailer_dir2, 530, "mailer_dir2"}}; break;
    default: break;
  }
  for (const DirCheck& d : by_type)
    if (!req(d.path, d.message, d.field)) return r;
  // The high bit of session_flags switches off both checks. The two low bits of spool_flags are
  // the send_spool and pickup_spool views from the field table.
  if (!(c.session_flags & 0x80)) {
    if ((c.spool_flags & 0x01) && !req(c.smtp_spool_dir, 534, "smtp_spool_dir")) return r;
    if ((c.spool_flags & 0x02) && !req(c.pickup_dir, 535, "pickup_dir")) return r;
  }
  return CFG_OK;
}

// A misspelt account must not leave the worker threads running as root.
int check_run_as_user(std::string* err) {
  if (g_cfg.run_as_user[0] == '\0') return CFG_OK;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // ERANGE means the buffer was too small for the account's strings. It doubles from 16384 up to
  // 1048576 bytes, and then the loop gives up.
  while ((rc = getpwnam_r(g_cfg.run_as_user, &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // A lookup that fails for another reason also leaves res null, so it stops the start just like
  // an unknown name.
  if (res != nullptr) return CFG_OK;
  *err = std::string("general.kov: run_as_user: there is no system account named \"") + g_cfg.run_as_user +
         "\"; the mailer does not start rather than run as root\n";
  return CFG_ERR_USER;
}

void load_queue_no() {
  // No separator is added, so queue_dir must already be translated and end in a slash. This is one
  // reason the function runs after check_dirs.
  std::string path = std::string(g_cfg.queue_dir) + "queue.no";
  FileHandle* h = fio_open(path.c_str(), "rCs");
  // Without the file the counters from general.kov stay in force.
  if (h == nullptr) return;
  // Zeroed so that decoding a file cut short works on defined bytes.
  uint8_t raw[CFG_QUEUE_NO_SIZE] = {};
  size_t got = fio_read(raw, 1, sizeof raw, h);
  fio_close(h);
  CfgQueueNo q{};
  rec_decode(g_queue_no_table, raw, &q);
  // Only whole fields of a cut file are taken; the rest stays as
  // general.kov gave it.
  if (got >= 4) g_cfg.next_queue_number = q.next_queue_number;
  if (got >= 5) g_cfg.bundle_seq = q.bundle_seq;
  if (got >= 6) {
    g_cfg.bundle_wday = uint8_t(q.bundle_wday & 0x07);
    // The weekday is also kept in the top three bits of queue_flags, and both copies must agree.
    // With queue_flags 0x05 and weekday 3 the result is 0x65.
    g_cfg.queue_flags = uint8_t((g_cfg.queue_flags & 0x1F) | (g_cfg.bundle_wday << 5));
  }
  if (got < sizeof raw) std::fprintf(stderr, "Warning: %s is cut short (%zu of 6 bytes)\n", path.c_str(), got);
}

}  // namespace

void cfg_queue_no_save() {
  std::string path = std::string(g_cfg.queue_dir) + "queue.no";
  FileHandle* h = fio_open(path.c_str(), "e+bCs");
  if (h == nullptr) return;
  // bundle_wday is the copy that counts: it is merged into queue_flags here, so code that changes
  // the weekday need only set that member.
  g_cfg.queue_flags = uint8_t((g_cfg.queue_flags & 0x1F) | ((g_cfg.bundle_wday & 0x07) << 5));
  CfgQueueNo q{g_cfg.next_queue_number, g_cfg.bundle_seq, uint8_t(g_cfg.queue_flags >> 5)};
  uint8_t raw[CFG_QUEUE_NO_SIZE] = {};
  rec_encode(g_queue_no_table, &q, raw);
  fio_write(raw, 1, sizeof raw, h);
  // The counter must survive a crash: a reused queue number would mix two
  // queues' files.
  fio_sync(h);
  fio_close(h);
}

void cfg_warn_if_readable(const std::string& path) {
  struct stat st;
  // Only read permission for others triggers the warning. A file that cannot be examined is passed
  // over quietly.
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return;
  std::fprintf(stderr,
               "Warning: %s can be read by every user of this system; the passwords in it are only "
               "scrambled, not encrypted (chmod o-r %s)\n",
               path.c_str(), path.c_str());
}

// ---- loading ----

FileHandle* cfg_open_general(const char* argv0, std::string* dir) {
  // A directory set by an earlier load is the only place tried, so a reload cannot pick up a
  // different file. Otherwise the program's own directory comes first, then the current one. *dir
  // is set even when the open fails, and the result may be null.
  if (!g_cfg_dir.empty()) {
    *dir = g_cfg_dir;
    return fio_open((g_cfg_dir + "/general.kov").c_str(), "rbCss");
  }
  if (argv0 != nullptr) {
    if (const char* slash = std::strrchr(argv0, '/')) {
      // "/opt/fido/mailer" gives "/opt/fido". A program directly under the root would give an
      // empty string, hence the next line. A name without any slash goes straight to the current
      // directory.
      std::string d(argv0, size_t(slash - argv0));
      if (d.empty()) d = "/";
      if (FileHandle* h = fio_open((d + "/general.kov").c_str(), "rbCss")) {
        *dir = d;
        return h;
      }
    }
  }
  *dir = ".";
  return fio_open("./general.kov", "rbCss");
}

namespace {

// Takes over the file handle and closes it on every path; a null handle is reported as an error.
// g_cfg_dir must be set before the call, because the permission warnings build their paths from
// it.
int load_open(FileHandle* f, const char* profile, std::string* err, unsigned flags) {
  if (f == nullptr) {
    *err = msg(538);
    return CFG_ERR_OPEN;
  }
  int r = cfg_general_parse(f, err);
  fio_close(f);
  if (r == CFG_OK) {
    cfg_warn_if_readable(g_cfg_dir + "/general.kov");
    cfg_warn_if_readable(g_cfg_dir + "/nodes.kov");
    // This has to come before check_dirs, which then checks the directory taken from the
    // environment like any other.
    r = temp_from_environment(err);
  }
  if (r == CFG_OK) r = select_profile(profile, err);
  if (r == CFG_OK) r = check_dirs(err);
  if (r == CFG_OK) r = check_run_as_user(err);
  // Nodes are loaded only once the general part has passed all its checks.
  if (r == CFG_OK && !(flags & CFG_LOAD_GENERAL_ONLY)) {
    int nr = cfg_nodes_load();
    if (nr != NODES_OK) {
      *err = cfg_nodes_result_text(nr);
      // cfg_load prints the text as it is, so it must end its own line.
      if (err->empty() || err->back() != '\n') *err += '\n';
      r = CFG_ERR_NODES;
    }
  }
  if (r != CFG_OK) {
    // After a failure g_cfg is empty again except for the event table, so no half-loaded
    // configuration stays visible.
    cfg_general_free();
    return r;
  }
  // Address comparison takes domains into account only when the configuration defines some.
  g_addr_cmp = g_cfg.domain_count ? addr_cmp : addr_cmp_nodomain;
  // Comes last so that the counters in queue.no override the older values from general.kov.
  load_queue_no();
  return CFG_OK;
}

}  // namespace

int cfg_load_dir(const char* dir, const char* profile, std::string* err_text, unsigned flags) {
  // The directory stays set after the call, so a later cfg_open_general looks only there. dir must
  // not be null.
  g_cfg_dir = dir;
  FileHandle* f = fio_open((g_cfg_dir + "/general.kov").c_str(), "rbCss");
  return load_open(f, profile, err_text, flags);
}

void cfg_load(const char* profile, const char* argv0) {
  // A separate string is needed because cfg_open_general tests g_cfg_dir while it fills in the
  // result.
  std::string dir;
  FileHandle* f = cfg_open_general(argv0, &dir);
  g_cfg_dir = dir;
  // Must come before load_open, which builds its error texts with msg().
  lang_load_main();
  std::string err;
  // For program start only: any failure prints its text and ends the process. Callers that need to
  // carry on use cfg_load_dir, which returns the code.
  if (load_open(f, profile, &err, 0) != CFG_OK) {
    std::fputs(err.c_str(), stderr);
    std::fflush(stderr);
    std::exit(255);
  }
}

// Also handles a configuration that was only partly read: unread parts are null, and free ignores
// null.
void cfg_general_free() {
  GeneralConfig& c = g_cfg;
  // The nodes' own parts went with cfg_nodes_free; the table, the index
  // and the mutex block go here.
  cfg_nodes_free_tables();
  if (c.accounts) {
    for (unsigned i = 0; i < c.account_count; ++i) {
      MailAccount& a = c.accounts[i];
      if (a.items)
        for (unsigned k = 0; k < a.item_count; ++k) cfg_gateway_item_free(&a.items[k]);
      std::free(a.items);
      // These may point to the shared empty string, so plain free would be wrong here.
      cfg_free_string(a.text_a);
      cfg_free_string(a.text_b);
    }
    std::free(c.accounts);
  }
  std::free(c.akas);
  std::free(c.zone_map);
  std::free(c.domains);
  std::free(c.profiles);
  std::free(c.drive_map);
  for (PackCommand* p : c.spare_pack_cmds) std::free(p);
  for (UnpackCommand* p : c.spare_unpack_cmds) std::free(p);
  std::free(c.pack_cmds);
  std::free(c.unpack_cmds);
  uint8_t event_count = c.event_count;
  EventRecord* events = c.events;
  // Clearing the pointers keeps a later call from freeing the same arrays twice. The event table
  // is carried across because it is not freed here.
  c = GeneralConfig{};
  c.event_count = event_count;
  c.events = events;
}
