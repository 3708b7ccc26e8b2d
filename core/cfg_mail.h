// The mail services' configuration files, as records and field tables:
// mail.kov (the finger, POP3, common and SMTP blocks, then the retry table
// and three string lists) and mailuser.kov (the mail user directory: a
// stamp, then records chained by file offsets). The same tables drive the
// mail-server manager's loader, the user directory's reader and kovconf's
// text form, so a layout is written down once.
//
// Both files are little-endian. Strings in them are NUL-terminated (a line
// end also ends one) and at most MAILCFG_STRING_MAX characters long.
#pragma once
#include <cstdint>

#include "core/rec.h"

struct FileHandle;

// ---- mail.kov ----

constexpr uint32_t FINGER_CONFIG_OFFSET = 0;
constexpr uint32_t FINGER_CONFIG_SIZE = 8;
constexpr uint32_t POP3_CONFIG_OFFSET = 8;
constexpr uint32_t POP3_CONFIG_SIZE = 310;
constexpr uint32_t MAIL_COMMON_OFFSET = 318;
constexpr uint32_t MAIL_COMMON_SIZE = 1603;
constexpr uint32_t SMTP_CONFIG_OFFSET = 1921;
constexpr uint32_t SMTP_CONFIG_SIZE = 978;
constexpr uint32_t MAIL_RETRY_OFFSET = 2899;  // the retry table, then the string lists
// The three message counters of MailCommonConfig (counter_txt, counter_dir,
// counter_uucp) in the file: written back by the SMTP listener as it stops.
constexpr uint32_t MAIL_COUNTERS_OFFSET = MAIL_COMMON_OFFSET + 1540;
constexpr uint32_t MAIL_COUNTERS_SIZE = 12;

constexpr uint32_t MAILCFG_PATH_SIZE = 256;
constexpr unsigned MAILCFG_STRING_MAX = 511;

// FingerConfig.fields
constexpr uint8_t FINGER_SHOW_USER = 0x01;
constexpr uint8_t FINGER_SHOW_NAME = 0x02;
constexpr uint8_t FINGER_SHOW_LOGIN = 0x04;
constexpr uint8_t FINGER_SHOW_NEW_MAIL = 0x08;
constexpr uint8_t FINGER_SHOW_PLAN = 0x10;

struct FingerConfig {
  uint32_t stamp;
  uint16_t port;
  uint8_t fields;
};

// Pop3ServerConfig.flags
constexpr uint8_t POP3D_RESOLVE_NAMES = 0x01;
constexpr uint8_t POP3D_LOG_CRLF = 0x02;

struct Pop3ServerConfig {
  uint32_t stamp;
  uint16_t port;
  uint16_t idle_minutes;
  uint16_t max_sessions;
  uint16_t max_users;  // most mail-user records loaded into the index
  uint16_t log_mask;
  char log_path[MAILCFG_PATH_SIZE];
  uint16_t log_kb;
  uint8_t flags;
};

struct MailCommonConfig {
  uint32_t stamp;
  char box_dir[MAILCFG_PATH_SIZE];
  char user_root[MAILCFG_PATH_SIZE];
  char uucp_dir[MAILCFG_PATH_SIZE];
  char txt_dir[MAILCFG_PATH_SIZE];
  char pickup_dir[MAILCFG_PATH_SIZE];
  char mbox_dir[MAILCFG_PATH_SIZE];
  uint32_t counter_txt;
  uint32_t counter_dir;
  uint32_t counter_uucp;
  uint8_t uucp_style;
  char uucp_system[50];
};

// SmtpServerConfig.flags
constexpr uint8_t SMTPD_RELAY_MODE = 0x03;  // 0 none, 1 listed, 2 all but listed, 3 all
constexpr uint8_t SMTPD_RELAY_NONE = 0;
constexpr uint8_t SMTPD_RELAY_LISTED = 1;
constexpr uint8_t SMTPD_RELAY_UNLISTED = 2;
constexpr uint8_t SMTPD_RELAY_ALL = 3;
constexpr uint8_t SMTPD_VIA_RELAY_HOST = 0x04;
constexpr uint8_t SMTPD_STORE_KIND_SHIFT = 3;  // bits 3-5: MailStoreKind of the mailboxes
constexpr uint8_t SMTPD_STORE_KIND_MASK = 0x38;
constexpr uint8_t SMTPD_LIST_ROBOT_OPTION = 0x40;
constexpr uint8_t SMTPD_CHECK_SENDER_DOMAIN = 0x80;
// SmtpServerConfig.flags2
constexpr uint8_t SMTPD2_RBL = 0x01;
constexpr uint8_t SMTPD2_VRFY = 0x02;
constexpr uint8_t SMTPD2_EXPN = 0x04;
constexpr uint8_t SMTPD2_RESOLVE_NAMES = 0x08;
constexpr uint8_t SMTPD2_RELAY_NEEDS_AUTH = 0x10;
constexpr uint8_t SMTPD2_AUTH_RELAY_BY_MODE = 0x20;
constexpr uint8_t SMTPD2_LOG_CRLF = 0x40;

struct SmtpServerConfig {
  uint32_t stamp;
  uint16_t port;
  uint16_t idle_minutes;
  uint16_t max_sessions;
  uint8_t flags;
  char spool_dir[MAILCFG_PATH_SIZE];
  char relay_host[MAILCFG_PATH_SIZE];
  uint16_t domain_count;
  uint16_t dns_count;
  uint16_t relay_count;
  char robot_name[80];
  uint16_t log_mask;
  char log_path[MAILCFG_PATH_SIZE];
  uint8_t delivery_slots;  // in the file: jobs minus 1; the manager adds 1
  uint16_t log_kb;
  uint16_t tries;  // attempts before a bounce; also the retry table's length
  uint16_t unreachable_minutes;
  uint16_t timeout_mail;
  uint16_t timeout_rcpt;
  uint16_t timeout_data;
  uint16_t timeout_end;
  uint8_t flags2;
  char rbl_zone[40];
};

extern const RecTable g_finger_config_table;
extern const RecTable g_pop3_config_table;
extern const RecTable g_mail_common_table;
extern const RecTable g_smtp_config_table;

// Reads one string of the configuration files: up to a NUL or a line end
// (CR, LF or CR LF, not kept), at most MAILCFG_STRING_MAX characters (a
// longer one is cut there and its rest skipped up to its end). *out gets a
// malloc'd copy. False (nothing allocated) when the file ended before the
// string did.
bool mailcfg_read_string(FileHandle* f, char** out);

// ---- mailuser.kov ----

constexpr uint32_t MUSER_STAMP_SIZE = 4;
constexpr uint32_t MUSER_HEADER_SIZE = 13;
constexpr uint32_t MUSER_LIST_FIXED_SIZE = 54;
constexpr uint32_t MUSER_MEMBER_FIXED_SIZE = 25;
constexpr unsigned MUSER_LIST_STRINGS = 7;
constexpr unsigned MUSER_LIST_OWNER_STRINGS = 2;  // with MLIST53_OWNER_LOGIN

// MailUserHeader.flags
constexpr uint8_t MUSER_DISABLED = 0x01;
constexpr uint8_t MUSER_LOADED_FOR_UPDATE = 0x02;  // no meaning on disk
constexpr uint8_t MUSER_TYPE_SHIFT = 2;
constexpr uint8_t MUSER_TYPE_MASK = 0x1C;
constexpr uint8_t MUSER_PATTERN_LOCAL = 0x20;  // type 4
constexpr uint8_t MUSER_SUBDOMAINS = 0x40;     // type 6
constexpr uint8_t MUSER_SENDER_LIST = 0x80;    // type 7

enum MailUserType : uint8_t {
  MUT_MAILBOX = 0,
  MUT_ALIAS = 1,
  MUT_FORWARD = 2,
  MUT_LIST = 3,
  MUT_PATTERN = 4,
  MUT_PROGRAM = 5,
  MUT_DOMAIN_BOX = 6,
  MUT_BAN = 7,
};

struct MailUserHeader {
  int32_t next_offset;  // file offset of the next record, 0 = last
  int32_t last_login;
  int32_t box_number;
  uint8_t flags;
};

// MailListFixed.flags52
constexpr uint8_t MLIST52_HIDDEN = 0x02;
// MailListFixed.flags53
constexpr uint8_t MLIST53_OWNER_LOGIN = 0x10;

// The 54 fixed bytes of a mailing list (type 3) after the user's strings.
struct MailListFixed {
  uint32_t first_member;  // file offset of the first member
  uint16_t member_count;
  uint32_t own_offset;
  uint16_t expiry_days;
  uint8_t digest_days;
  uint8_t digest_volume;
  uint16_t digest_issue;
  uint32_t digest_month_days;
  uint8_t flags52;
  uint8_t flags53;
};

// The 25 fixed bytes of a list member, then its name and address.
struct MailListMemberFixed {
  uint32_t next_offset;
  uint32_t confirm_code;
  uint32_t confirm_deadline;
  uint32_t subscribed;
  uint32_t last_post;
  uint32_t period_start;
  uint8_t flags;
};

extern const RecTable g_muser_header_table;
extern const RecTable g_mlist_fixed_table;
extern const RecTable g_mlist_member_table;

// The strings that follow the type's fixed bytes: how many, and whether a
// u16 keep_days and an i32 quota_kb come first (types 0 and 6).
struct MailUserTypeLayout {
  uint8_t strings;    // after name and full name
  bool box_numbers;   // keep_days and quota_kb before the strings
};
const MailUserTypeLayout& muser_type_layout(uint8_t type);
