// The loaded main settings (general.kov) as one plain record, held from one
// configuration load to the next and read by every thread without a lock.
//
// general.kov is, in this order: the 2977-byte GeneralConfig record
// (scrambled); account_count MailAccount records of 406 bytes (bytes 0-39
// plain, 40-405 scrambled, continuing the same scrambler context), each
// followed by its address-pattern items and, for gateway accounts, one or
// two strings; the own addresses; the zone map; the domain table; the
// profiles; the drive map; four PackCommand tables; four UnpackCommand
// tables. Every record is read through its field table below.
//
// Bits that the file packs into shared bytes also appear as fields of their
// own (idle_level, log_crlf, dial_on_demand, ...): the loader sets them from
// the raw bytes, which are kept as read; options and events change them at
// run time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/addr.h"
#include "core/cfg_rules.h"
#include "core/rec.h"

struct FileHandle;
struct NodeRecord;   // core/cfg_nodes.h
struct EventRecord;  // the event scheduler's records

constexpr uint32_t CFG_GENERAL_SIZE = 2977;
constexpr uint32_t CFG_ACCOUNT_SIZE = 406;
constexpr uint32_t CFG_ACCOUNT_PLAIN = 40;  // bytes 0-39 are not scrambled
constexpr uint32_t CFG_DOMAIN_SIZE = 30;
constexpr uint32_t CFG_ZONE_MAP_SIZE = 3;
constexpr uint32_t CFG_PROFILE_SIZE = 60;
constexpr uint32_t CFG_DRIVE_MAP_SIZE = 81;
constexpr uint32_t CFG_PACK_SIZE = 85;
constexpr uint32_t CFG_UNPACK_SIZE = 81;
constexpr uint32_t CFG_QUEUE_NO_SIZE = 6;
constexpr uint16_t CFG_VERSION = 0x0218;  // 2.24
constexpr size_t CFG_PATH_SIZE = 80;       // every configured path field
constexpr unsigned CFG_UNPACK_MIN = 11;    // unpack tables are indexed by archive type 0-10
constexpr unsigned CFG_STRING_MAX = 511;   // longest line cfg_read_string takes

// The scrambler key of general.kov; formatted with major, minor and beta it
// is also the first line of the version-mismatch text. 47 bytes.
extern const char CFG_SCRAMBLE_KEY[];

struct DomainEntry {
  uint16_t zone;
  char name[28];  // NUL-terminated; also the domain's outbound directory name
};

struct ZoneAkaMap {
  uint16_t zone;
  uint8_t aka_index;
};

struct MapProfile {
  char name[9];  // bytes 51-59 of the stored record; bytes 0-50 are not read
};

struct DriveMapEntry {
  char letter;  // upper case
  char dir[80];
};

struct PackCommand {
  char command[80];
  char extension[4];  // default archive extension
  char switch_char;   // precedes the list-file name
};

struct UnpackCommand {
  char command[80];
  int8_t style;  // 0 the type's default, 1-5 command-line styles
};

// MailAccount.type bits 0-3.
enum MailAccountType : uint8_t {
  MAT_POP3 = 0,
  MAT_UUCP = 1,
  MAT_NETMAIL = 2,
  MAT_PACKET = 3,
  MAT_WRK = 4,
  MAT_SOUP = 5,
  MAT_FOLDER_BAG = 6,
  MAT_POP_DIR = 7,
  MAT_MR2I = 8,
  MAT_TOC_MBX = 9,
  MAT_MAIL_DLU = 10,
  MAT_OWN_SERVER = 11,
  MAT_MBOX = 12,
};

constexpr uint8_t MA_TYPE_MASK = 0x0F;
constexpr uint8_t MA_TYPE_FETCHED = 0x10;   // fetched in the fetch cycle
constexpr uint8_t MA_TYPE_OWN_ONLY = 0x20;  // answers only for its own address
constexpr uint8_t MA_TYPE_GATEWAY = 0x40;   // gateway account: text_a follows the record
constexpr uint8_t MA_FLAGS2_TEXT_B = 0x01;  // with MA_TYPE_GATEWAY: text_b follows too

// One mail account. Bytes 140-399 of the stored record hold the settings of
// the account type; each type layout has its own field table over the same
// bytes, and the loader fills only the members of the account's own type
// (the others stay zero).
struct MailAccount {
  char name[40];  // plain in the file
  char mail_user[40];
  char mail_domain[60];
  // type 0
  char smtp_host[60];
  char smtp_user[40];
  char smtp_password[30];
  char pop3_host[60];
  char pop3_user[40];
  char pop3_password[30];
  // types 1, 3-12
  char dir[80];
  // type 1
  char uucp_system[100];
  uint8_t uucp_grade;   // job grade letter
  uint8_t uucp_layout;  // bits 0-1 spool layout
  // types 4, 6, 7
  char dir2[80];
  // types 2, 3
  uint8_t fido_flags;
  FtnAddr fido_gateway;
  char fido_password[9];  // 8 stored bytes, all usable, plus a NUL
  uint8_t no_rfc_header;
  // type 12
  char smtp2_host[60];
  char smtp2_user[40];
  char smtp2_password[30];
  // bytes 400-405
  uint8_t pop_flags;
  uint8_t relogin_minutes;
  uint8_t type;
  uint8_t accept;
  uint8_t flags2;
  uint8_t item_count;
  bool pop_before_smtp;  // pop_flags bit 3
  HdrRuleSet* items;     // item_count entries
  char* text_a;          // gateway accounts: the filter header name
  char* text_b;          // with flags2 bit 0: the text searched in its value
};

inline MailAccountType cfg_account_type(const MailAccount& a) { return MailAccountType(a.type & MA_TYPE_MASK); }

struct GeneralConfig {
  uint16_t version;
  uint8_t beta;
  uint16_t node_count;
  uint32_t next_queue_number;
  uint32_t last_unique_number;
  char sysop_name[40];
  char system_name[50];
  char tic_dir[80];
  uint16_t max_receive_kb;
  uint16_t history_keep_lines;
  uint32_t stamp;
  uint8_t profile_select;  // low nibble profile count, high nibble the selected one
  MapProfile* profiles;
  char temp_dir[80];
  char queue_dir[80];
  char work_dir[80];
  char log_file[80];
  char semaphore_dir[80];
  char arrival_semaphore[80];
  char spool_semaphore[80];
  uint8_t fetch_limits_ftp_bink;
  uint8_t fetch_limits_dlink_mail;
  uint8_t fetch_total_limit;
  uint8_t send_limits_ftp_bink;
  uint8_t send_limits_dlink_mail;
  uint8_t send_total_limit;
  uint16_t umask;
  uint8_t stale_file_hours;
  uint8_t task_number;
  uint8_t aka_count;
  uint8_t domain_count;
  uint8_t zone_map_count;
  uint8_t link_wait_minutes;
  uint8_t freq_flags;
  uint8_t spool_flags;
  uint8_t keep_days;  // bits 0-5 days, bit 6 dial on demand
  uint8_t default_mft_hours;
  uint8_t ptl_expiry_hours;
  uint8_t display_flags;
  uint8_t netmail_flags;
  char netmail_dir[80];
  char inbound_dir[80];
  char secure_inbound_dir[80];
  char mailer_sem_dir[80];
  char mailer_dir[80];
  char mailer_dir2[80];
  uint8_t mailer_options;
  uint16_t log_max_kb;
  uint8_t cycle_flags;
  uint8_t session_flags;  // bit 7 set: pickup and send spools off
  uint8_t misc_flags;     // bit 0: trim the log at start-up
  uint8_t account_count;
  MailAccount* accounts;
  uint32_t freq_accounts;
  uint32_t freq_robot_accounts;
  uint8_t io_timeout_extra;
  uint8_t drive_map_count;  // bits 0-4 entries of drive_map
  DriveMapEntry* drive_map;
  uint8_t pack_cmd_count;    // bits 0-5
  uint8_t unpack_cmd_count;  // bits 0-5
  uint8_t mail_pkt_type;
  PackCommand* pack_cmds;      // pack_cmd_count & 63 entries
  UnpackCommand* unpack_cmds;  // at least CFG_UNPACK_MIN entries
  uint8_t colors[16];
  uint8_t bundle_seq;
  uint8_t queue_flags;
  uint8_t event_count;
  EventRecord* events;
  char freq_limits_file[80];
  uint32_t default_mail_size_limit;
  uint8_t misc_flags2;
  uint32_t pickup_accounts;
  uint32_t smtp_spool_account;
  uint8_t mailer_type;  // bit 0 history as text, bits 1-7 the co-operating mailer
  uint8_t news_limits;
  uint8_t kind5_limits;
  uint8_t connect_timeout_extra;
  FtnAddr mail_pkt_dest;
  uint8_t spare_table_counts[6];  // 1546, 1547, 1550 pack; 1548, 1549, 1551 unpack
  uint8_t idle_flags;
  uint32_t outbound_flags;
  uint8_t log_mask;  // bits 0-6 levels written; bit 7 hide USER/APOP arguments
  uint8_t ftp_flags;
  uint8_t debug_flags;
  NodeRecord* nodes;
  ZoneAkaMap* zone_map;
  FtnAddr* akas;  // at least one entry (zeroed when aka_count is 0)
  PackCommand* spare_pack_cmds[3];      // counts at 1546, 1547, 1550
  UnpackCommand* spare_unpack_cmds[3];  // counts at 1548, 1549, 1551
  char pickup_dir[80];
  char smtp_spool_dir[80];
  char pickup_user[40];
  char freq_magic_file[80];
  char freq_magic_file_secure[80];
  char freq_dirs_file[80];
  char freq_dirs_file_secure[80];
  char freq_reply_file[80];
  uint8_t freq_max_files_listed;
  uint16_t freq_max_kb;
  uint8_t freq_max_files_unlisted;
  DomainEntry* domains;
  char nodelist_dir[80];
  char history_in_file[80];
  char history_out_file[80];
  char run_as_user[40];
  char scan_sem_name[80];
  char renum_sem_name[80];
  char rescan_sem_name[80];
  char insession_sem_name[80];
  uint16_t rescan_interval;
  char location[80];
  char nodelist_flags[80];

  // Views of packed bits, set by the loader.
  uint8_t idle_level;   // idle_flags bits 0-1, 0-3
  bool freq_by_mail;    // idle_flags bit 2
  bool log_crlf;        // misc_flags2 bit 4
  bool fix_enabled;     // misc_flags2 bit 6
  bool log_echo;        // debug_flags bit 5
  bool fullscreen;      // debug_flags bit 7
  bool history_text;    // mailer_type bit 0
  uint8_t mailer_kind;  // mailer_type bits 1-7, the MailerType
  bool dial_on_demand;  // keep_days bit 6
  bool default_manifests;   // display_flags bit 0
  bool ascii_frames;        // display_flags bit 6
  bool netmail_as_packets;  // display_flags bit 7
  bool netmail_kill_handled;  // netmail_flags bit 3
  bool run_between;     // byte 1551 bit 6
  bool send_crash;      // outbound_flags bit 1
  bool foreign_freqs;   // outbound_flags bit 2
  bool send_hold;       // outbound_flags bit 5
  bool crash_now;       // outbound_flags bit 6
  // The mail-bundle weekday (queue_flags bits 5-7); cfg_queue_no_save
  // writes this value and copies it back into queue_flags.
  uint8_t bundle_wday;
};

extern GeneralConfig g_cfg;
// The configuration directory; empty until the configuration is loaded.
// Kept across restarts.
extern std::string g_cfg_dir;
// The shared empty string cfg_read_string returns for empty lines.
extern char g_cfg_empty_string[1];

// The field tables of general.kov's records.
extern const RecTable g_general_table;
extern const RecTable g_account_table;         // the bytes every type shares
extern const RecTable g_account_pop3_table;    // type 0
extern const RecTable g_account_uucp_table;    // type 1 (with dir)
extern const RecTable g_account_fido_table;    // types 2, 3
extern const RecTable g_account_dir2_table;    // types 4, 6, 7 (with dir)
extern const RecTable g_account_dir_table;     // types 1, 3-12
extern const RecTable g_account_mbox_table;    // type 12 (with dir)
extern const RecTable g_domain_table;
extern const RecTable g_zone_map_table;
extern const RecTable g_profile_table;
extern const RecTable g_drive_map_table;
extern const RecTable g_pack_table;
extern const RecTable g_unpack_table;
extern const RecTable g_queue_no_table;

// The layout tables that apply to an account type (bits 0-3 of
// MailAccount.type), at most 3; returns how many were stored.
size_t cfg_account_layouts(uint8_t type, const RecTable** out);
// Every table above, for checks.
extern const RecTable* const g_cfg_general_tables[];
extern const size_t g_cfg_general_table_count;

// Results of cfg_load_dir.
enum CfgResult : int {
  CFG_OK = 0,
  CFG_ERR_OPEN = -1,      // general.kov missing (message 538)
  CFG_ERR_SHORT = -2,     // general.kov cut short (message 538)
  CFG_ERR_VERSION = -3,   // version or beta mismatch (the four-line text)
  CFG_ERR_PROFILE = -4,   // unknown profile (messages 515, 516)
  CFG_ERR_DIR = -5,       // a required directory is missing (539, 540, 541)
  CFG_ERR_PATH = -6,      // a translated path or TEMP/TMP does not fit its field
  CFG_ERR_USER = -7,      // the run-as account does not exist
  CFG_ERR_MEMORY = -8,
  CFG_ERR_NODES = -9,     // nodes.kov could not be loaded
};

// cfg_load_dir flags: read general.kov (and queue.no) only, not nodes.kov.
constexpr unsigned CFG_LOAD_GENERAL_ONLY = 0x01;

// Loads everything from the configuration directory chosen by argv[0], or
// ends the process with exit code 255 after writing the reason to stderr.
void cfg_load(const char* profile, const char* argv0);
// The same from a known directory, without ending the process: the result
// code, with the text cfg_load would print in *err_text. The main message
// table should be loaded (lang_load_main) for the texts. On failure
// nothing stays allocated.
int cfg_load_dir(const char* dir, const char* profile, std::string* err_text, unsigned flags = 0);
// Step one of cfg_load: the restart directory, else the directory part of
// argv0 when it holds general.kov, else ".". The open file (mode "rbCss")
// or null, and the directory in *dir.
FileHandle* cfg_open_general(const char* argv0, std::string* dir);
// Reads an open general.kov into g_cfg (the record, the accounts and every
// table). A result code; on failure g_cfg holds what was read, to be
// released with cfg_general_free.
int cfg_general_parse(FileHandle* f, std::string* err_text);
// Frees every table read from general.kov and, through
// cfg_nodes_free_tables, the node table, its mutexes and the node index
// (the nodes' own parts go first, with cfg_nodes_free); then zeroes g_cfg
// except the event table, which belongs to the scheduler's loader.
void cfg_general_free();

// One line of at most 511 characters without its line end (read through the
// caller's 512-byte buffer; a line ends at LF, CR, CR LF or NUL): a heap
// copy, the shared empty string for an empty line, or null at end of file,
// when the file ends inside the line, or when memory runs out.
char* cfg_read_string(FileHandle* f, std::span<char, CFG_STRING_MAX + 1> buf);
void cfg_free_string(char* s);
// Allocates max(n, 11) zeroed entries into *slot and reads n 81-byte
// UnpackCommand records. 0, or -1 when the file ends first or memory runs
// out (*slot is then null or holds what was read).
int cfg_read_string_table(UnpackCommand** slot, unsigned n, FileHandle* f);

// Translates a configured path in place: a drive letter mapped through the
// drive map, backslashes to '/', <VAR> replaced by the environment
// variable's value (an unset variable by nothing; a '<' without '>' is
// dropped). False, with the path unchanged, when the result would not fit
// `size` bytes with its NUL.
bool cfg_translate_path(char* path, size_t size = CFG_PATH_SIZE);
constexpr int CFG_NO_MSG = -1;
// Translates a configured directory and, when it ends with '/', checks that
// it exists. False with the text to print in *err (messages 539, 540, the
// field's message, 541; or the field name when the translation does not
// fit). An empty path, or one without a trailing '/', passes.
bool cfg_require_dir(char* path, int message, const char* field, std::string* err);
// Writes queue.no in the queue directory (next queue number, bundle
// sequence, bundle weekday). An open failure is ignored.
void cfg_queue_no_save();
// Writes a warning to stderr when the file can be read by every user: the
// secrets in the configuration files are only scrambled.
void cfg_warn_if_readable(const std::string& path);
