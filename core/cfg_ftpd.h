// The FTP server's two configuration files, shared by the server and
// kovconf: ftpserv.kov (the server header, the classes with their mount
// pairs, the address masks) and ftpuser.kov (the user records, then the
// rights records of each user in user order). All numbers little-endian;
// every record goes through its field table.
//
// ftpserv.kov, in this order:
//   the 1034-byte FtpServerConfig
//   class_count 32-byte FtpClass records
//   for each class in record order, mount_count pairs of NUL-terminated
//   strings: the real directory, then the virtual path it is shown under
//   mask_count NUL-terminated address masks
// The masks come last so that the classes always sit directly behind the
// header, also in files converted from versions without masks.
//
// ftpuser.kov: user_count (from ftpserv.kov) 374-byte FtpUserRecord
// records, then rights_count 251-byte FtpUserRight records per user.
//
// The decoders check every count, offset and terminator against the bytes
// they were given and never read past them, so a truncated or hostile file
// is refused with a reason instead of being half used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/rec.h"

constexpr uint32_t FTPD_CONFIG_SIZE = 1034;
constexpr uint32_t FTPD_CLASS_SIZE = 32;
constexpr uint32_t FTPD_USER_SIZE = 374;
constexpr uint32_t FTPD_RIGHT_SIZE = 251;
constexpr uint32_t FTPD_PASSWORD_SIZE = 40;
// Longest mount string or address mask, without its NUL.
constexpr size_t FTPD_STRING_MAX = 511;

// FtpServerConfig.main_flags (byte 524)
constexpr uint32_t FTPD_WATCH_OUTBOUND_AT = 524;
constexpr uint8_t FTPD_WATCH_OUTBOUND = 0x80;

// FtpServerConfig.log_flags
constexpr uint8_t FTPD_LOG_SESSIONS = 0x01;  // write the session log
constexpr uint8_t FTPD_LOG_FTP = 0x02;       // write the FTP log
constexpr uint8_t FTPD_LOG_TRANSFERS = 0x04;
constexpr uint8_t FTPD_LOG_LOGINS = 0x08;
constexpr uint8_t FTPD_LOG_DIRS = 0x10;  // MKD and RMD
constexpr uint8_t FTPD_LOG_RENAMES = 0x20;
constexpr uint8_t FTPD_LOG_COMMANDS = 0x40;
constexpr uint8_t FTPD_LOG_HIDE_PASSWORDS = 0x80;
// FtpServerConfig.log_flags2
constexpr uint8_t FTPD_LOG_REPLIES = 0x01;
constexpr uint8_t FTPD_LOOKUP_NAMES = 0x02;
// FtpServerConfig.access_flags
constexpr uint8_t FTPD_MASKS_ADMIT = 0x01;     // the masks list the admitted addresses
constexpr uint8_t FTPD_FOREIGN_DATA = 0x02;    // passive data connections from other addresses
constexpr uint8_t FTPD_LOW_DATA_PORTS = 0x04;  // data ports below 1024
constexpr uint8_t FTPD_LOG_EMPTY_LINE = 0x08;

struct FtpServerConfig {
  int32_t stamp;
  uint16_t port;
  uint16_t class_count;
  uint16_t user_count;
  uint16_t max_known;
  uint16_t max_email;
  uint16_t max_unknown;
  uint16_t bad_passwords;
  uint16_t idle_minutes;
  char welcome_file[250];
  char login_file[250];
  uint8_t name_ring_size;
  uint8_t log_flags;
  uint8_t log_flags2;
  uint8_t reserved_523;
  uint8_t main_flags;
  char session_log[250];
  char ftp_log[250];
  uint16_t viewer_entries;
  uint16_t session_log_kb;
  uint16_t ftp_log_kb;
  uint16_t mask_count;
  uint8_t access_flags;
};

struct FtpClassRecord {
  int32_t time;  // shown as the date of virtual directories
  uint8_t reserved_4[20];
  uint16_t class_id;
  uint16_t mount_count;
};

// FtpUserRecord.flags
constexpr uint8_t FTPU_KIND_MASK = 0x03;
constexpr uint8_t FTPU_KIND_MD5 = 0;
constexpr uint8_t FTPU_KIND_SCRAMBLED = 1;
constexpr uint8_t FTPU_KIND_EMAIL = 2;
constexpr uint8_t FTPU_KIND_UNKNOWN = 3;
constexpr uint8_t FTPU_DELETE_APPEND = 0x04;  // kinds 2 and 3 may DELE and APPE
constexpr uint8_t FTPU_NODE_LINKED = 0x08;
constexpr uint8_t FTPU_REFUSE_DISABLED = 0x10;
constexpr uint8_t FTPU_DISABLED = 0x20;
constexpr uint8_t FTPU_LIMIT_ENDS_TRANSFER = 0x40;
constexpr uint8_t FTPU_SYSTEM_ACCOUNT = 0x80;

struct FtpUserRecord {
  char name[40];
  uint8_t password[FTPD_PASSWORD_SIZE];
  char home[250];
  uint8_t flags;
  uint8_t reserved_331[2];
  uint16_t class_id;
  uint32_t node_id;
  uint16_t rights_count;
  uint16_t days_left;
  int32_t files_up;
  int32_t files_down;
  int32_t kb_up;
  int32_t kb_down;
  uint16_t file_ratio_up;
  uint16_t file_ratio_down;
  uint16_t kb_ratio_up;
  uint16_t kb_ratio_down;
  uint8_t max_logins;
  uint16_t session_minutes;
  uint16_t up_speed;  // 128 bytes per second
  uint16_t down_speed;
};

// FtpUserRight.rights
constexpr uint8_t FTPR_READ = 0x01;
constexpr uint8_t FTPR_WRITE = 0x02;
constexpr uint8_t FTPR_ENTER = 0x04;
constexpr uint8_t FTPR_LIST = 0x08;
constexpr uint8_t FTPR_DELETE = 0x10;
constexpr uint8_t FTPR_RMDIR = 0x40;  // with FTPR_DELETE
constexpr uint8_t FTPR_PATTERN = 0x80;

struct FtpUserRight {
  char path[250];
  uint8_t rights;
};

extern const RecTable g_ftpd_config_table;
extern const RecTable g_ftpd_class_table;
extern const RecTable g_ftpd_user_table;
extern const RecTable g_ftpd_right_table;

// Offsets of the counters the server writes back into a user record.
constexpr uint32_t FTPU_FLAGS_AT = 330;
constexpr uint32_t FTPU_DAYS_LEFT_AT = 341;
constexpr uint32_t FTPU_COUNTERS_AT = 343;  // files_up .. kb_down, four i32

// ---- ftpserv.kov ----

struct FtpMountPair {
  std::string real;
  std::string virt;
};

struct FtpClassEntry {
  FtpClassRecord rec;
  uint8_t raw[FTPD_CLASS_SIZE];
  std::vector<FtpMountPair> mounts;
};

struct FtpServFile {
  FtpServerConfig cfg;
  uint8_t raw[FTPD_CONFIG_SIZE];
  std::vector<FtpClassEntry> classes;
  std::vector<std::string> masks;
};

// Decodes a whole ftpserv.kov. False with the reason in *why (header cut
// short, a class or string beyond the end, a string without its NUL or
// longer than FTPD_STRING_MAX, bytes left after the masks).
bool cfg_ftpd_serv_decode(const uint8_t* data, size_t len, FtpServFile* out, std::string* why);
// The file of a header (as raw bytes: counts are taken from the vectors),
// classes and masks.
std::vector<uint8_t> cfg_ftpd_serv_encode(const FtpServFile& f);

// ---- ftpuser.kov ----

struct FtpUserEntry {
  FtpUserRecord rec;
  uint8_t raw[FTPD_USER_SIZE];
  std::vector<FtpUserRight> rights;
  size_t offset = 0;         // of the record in the file
  size_t rights_offset = 0;  // of its first rights record
};

// Decodes user_count users and their rights. False with the reason.
bool cfg_ftpd_users_decode(const uint8_t* data, size_t len, uint32_t user_count,
                           std::vector<FtpUserEntry>* out, std::string* why);

// ---- passwords ----

// Kind 0: the MD5 digest of the text in the first 16 bytes, the rest zero.
void cfg_ftpd_password_md5(const char* text, uint8_t out[FTPD_PASSWORD_SIZE]);
// Kind 1: the text and its terminating NUL scrambled with the key of the
// user name, the rest zero; the scrambled NUL marks where the password
// ends. False when the text is empty or longer than 39 bytes.
bool cfg_ftpd_password_scramble(const char* user, const char* text, uint8_t out[FTPD_PASSWORD_SIZE]);
// The text of a kind-1 password; false when the field holds no
// terminator or does not scramble back into the same bytes.
bool cfg_ftpd_password_unscramble(const char* user, const uint8_t stored[FTPD_PASSWORD_SIZE],
                                  std::string* text);
// Whether text is the kind-1 password stored: the whole stored password
// and its terminator, nothing less and nothing more.
bool cfg_ftpd_password_scrambled_equal(const char* user, const uint8_t stored[FTPD_PASSWORD_SIZE],
                                       const char* text);
