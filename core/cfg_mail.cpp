/*
 * Describes each fixed record of mail.kov and mailuser.kov as a constant array of fields, wraps
 * the arrays into RecTables, and reads the strings stored outside those records. Nothing here
 * opens a file or seeks: the caller positions the handle, and each string read continues where the
 * last one stopped. For a user record, the type number taken from the header's flags goes to
 * muser_type_layout, which tells how many strings to read and whether two numbers come before
 * them.
 */
#include "core/cfg_mail.h"

#include <cstdlib>
#include <cstring>

#include "core/fio.h"

namespace {

// REC_FIELD rows tie a struct member to a file offset, width and kind. REC_BITS rows name bits of
// a byte that a member already holds whole, given as first bit and bit count: fields = 0x11 means
// show_user and show_plan. The skipped byte 7 brings the rows up to FINGER_CONFIG_SIZE.
const RecField kFingerFields[] = {
    REC_FIELD(FingerConfig, stamp, 0, 4, RK_U32),
    REC_FIELD(FingerConfig, port, 4, 2, RK_U16),
    REC_FIELD(FingerConfig, fields, 6, 1, RK_U8),
    REC_BITS("show_user", 6, 1, 0, 1),
    REC_BITS("show_name", 6, 1, 1, 1),
    REC_BITS("show_last_login", 6, 1, 2, 1),
    REC_BITS("show_new_mail", 6, 1, 3, 1),
    REC_BITS("show_plan", 6, 1, 4, 1),
    REC_SKIP("reserved_7", 7, 1),
};

// The rows join without gaps or padding: log_path covers bytes 14-269, log_kb follows at 270, and
// the 37 reserved bytes end at 310, which is POP3_CONFIG_SIZE.
const RecField kPop3Fields[] = {
    REC_FIELD(Pop3ServerConfig, stamp, 0, 4, RK_U32),
    REC_FIELD(Pop3ServerConfig, port, 4, 2, RK_U16),
    REC_FIELD(Pop3ServerConfig, idle_minutes, 6, 2, RK_U16),
    REC_FIELD(Pop3ServerConfig, max_sessions, 8, 2, RK_U16),
    REC_FIELD(Pop3ServerConfig, max_users, 10, 2, RK_U16),
    REC_FIELD(Pop3ServerConfig, log_mask, 12, 2, RK_U16),
    REC_FIELD(Pop3ServerConfig, log_path, 14, 256, RK_TEXT),
    REC_FIELD(Pop3ServerConfig, log_kb, 270, 2, RK_U16),
    REC_FIELD(Pop3ServerConfig, flags, 272, 1, RK_U8),
    REC_BITS("resolve_names", 272, 1, 0, 1),
    REC_BITS("log_crlf", 272, 1, 1, 1),
    REC_SKIP("reserved_273", 273, 37),
};

// The three counters must stay adjacent at 1540-1551, because MAIL_COUNTERS_OFFSET (318 + 1540 =
// 1858) and MAIL_COUNTERS_SIZE address them as one 12-byte run.
const RecField kCommonFields[] = {
    REC_FIELD(MailCommonConfig, stamp, 0, 4, RK_U32),
    REC_FIELD(MailCommonConfig, box_dir, 4, 256, RK_TEXT),
    REC_FIELD(MailCommonConfig, user_root, 260, 256, RK_TEXT),
    REC_FIELD(MailCommonConfig, uucp_dir, 516, 256, RK_TEXT),
    REC_FIELD(MailCommonConfig, txt_dir, 772, 256, RK_TEXT),
    REC_FIELD(MailCommonConfig, pickup_dir, 1028, 256, RK_TEXT),
    REC_FIELD(MailCommonConfig, mbox_dir, 1284, 256, RK_TEXT),
    REC_FIELD(MailCommonConfig, counter_txt, 1540, 4, RK_U32),
    REC_FIELD(MailCommonConfig, counter_dir, 1544, 4, RK_U32),
    REC_FIELD(MailCommonConfig, counter_uucp, 1548, 4, RK_U32),
    REC_FIELD(MailCommonConfig, uucp_style, 1552, 1, RK_U8),
    REC_FIELD(MailCommonConfig, uucp_system, 1553, 50, RK_TEXT),
};

// A REC_SLOT row marks four bytes that have no member in SmtpServerConfig, such as domain_list at
// 527, before dns_count at 531. The flags byte packs small numbers beside single bits: 0x1D gives
// relay_mode 1, via_relay_host 1 and store_kind 3.
const RecField kSmtpFields[] = {
    REC_FIELD(SmtpServerConfig, stamp, 0, 4, RK_U32),
    REC_FIELD(SmtpServerConfig, port, 4, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, idle_minutes, 6, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, max_sessions, 8, 2, RK_U16),
    REC_SKIP("reserved_10", 10, 2),
    REC_FIELD(SmtpServerConfig, flags, 12, 1, RK_U8),
    REC_BITS("relay_mode", 12, 1, 0, 2),
    REC_BITS("via_relay_host", 12, 1, 2, 1),
    REC_BITS("store_kind", 12, 1, 3, 3),
    REC_BITS("list_robot_option", 12, 1, 6, 1),
    REC_BITS("check_sender_domain", 12, 1, 7, 1),
    REC_FIELD(SmtpServerConfig, spool_dir, 13, 256, RK_TEXT),
    REC_FIELD(SmtpServerConfig, relay_host, 269, 256, RK_TEXT),
    REC_FIELD(SmtpServerConfig, domain_count, 525, 2, RK_U16),
    REC_SLOT("domain_list", 527),
    REC_FIELD(SmtpServerConfig, dns_count, 531, 2, RK_U16),
    REC_SLOT("dns_list", 533),
    REC_FIELD(SmtpServerConfig, relay_count, 537, 2, RK_U16),
    REC_SLOT("relay_list", 539),
    REC_FIELD(SmtpServerConfig, robot_name, 543, 80, RK_TEXT),
    REC_FIELD(SmtpServerConfig, log_mask, 623, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, log_path, 625, 256, RK_TEXT),
    REC_FIELD(SmtpServerConfig, delivery_slots, 881, 1, RK_U8),
    REC_FIELD(SmtpServerConfig, log_kb, 882, 2, RK_U16),
    REC_SKIP("reserved_884", 884, 37),
    REC_FIELD(SmtpServerConfig, tries, 921, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, unreachable_minutes, 923, 2, RK_U16),
    REC_SLOT("retry_table", 925),
    REC_FIELD(SmtpServerConfig, timeout_mail, 929, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, timeout_rcpt, 931, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, timeout_data, 933, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, timeout_end, 935, 2, RK_U16),
    REC_FIELD(SmtpServerConfig, flags2, 937, 1, RK_U8),
    REC_BITS("rbl_check", 937, 1, 0, 1),
    REC_BITS("vrfy", 937, 1, 1, 1),
    REC_BITS("expn", 937, 1, 2, 1),
    REC_BITS("resolve_names", 937, 1, 3, 1),
    REC_BITS("relay_needs_auth", 937, 1, 4, 1),
    REC_BITS("auth_relay_by_mode", 937, 1, 5, 1),
    REC_BITS("log_crlf", 937, 1, 6, 1),
    REC_FIELD(SmtpServerConfig, rbl_zone, 938, 40, RK_TEXT),
};

// The type number sits in bits 2-4: flags 0x59 is a disabled record of type 6 with subdomains set.
// Bits 5, 6 and 7 each belong to one type (4, 6 and 7).
const RecField kMuserHeaderFields[] = {
    REC_FIELD(MailUserHeader, next_offset, 0, 4, RK_I32),
    REC_FIELD(MailUserHeader, last_login, 4, 4, RK_I32),
    REC_FIELD(MailUserHeader, box_number, 8, 4, RK_I32),
    REC_FIELD(MailUserHeader, flags, 12, 1, RK_U8),
    REC_BITS("disabled", 12, 1, 0, 1),
    REC_BITS("loaded_for_update", 12, 1, 1, 1),
    REC_BITS("type", 12, 1, 2, 3),
    REC_BITS("pattern_local", 12, 1, 5, 1),
    REC_BITS("subdomains", 12, 1, 6, 1),
    REC_BITS("sender_list", 12, 1, 7, 1),
};

// The owner_login bit also affects the file layout: two more strings go with it, so a reader needs
// flags53 before it reads the list's strings.
const RecField kListFixedFields[] = {
    REC_FIELD(MailListFixed, first_member, 0, 4, RK_U32),
    REC_FIELD(MailListFixed, member_count, 4, 2, RK_U16),
    REC_FIELD(MailListFixed, own_offset, 6, 4, RK_U32),
    REC_SKIP("string_slots", 10, 20),
    REC_FIELD(MailListFixed, expiry_days, 30, 2, RK_U16),
    REC_SKIP("reserved_32", 32, 4),
    REC_FIELD(MailListFixed, digest_days, 36, 1, RK_U8),
    REC_FIELD(MailListFixed, digest_volume, 37, 1, RK_U8),
    REC_FIELD(MailListFixed, digest_issue, 38, 2, RK_U16),
    REC_FIELD(MailListFixed, digest_month_days, 40, 4, RK_U32),
    REC_SKIP("reserved_44", 44, 8),
    REC_FIELD(MailListFixed, flags52, 52, 1, RK_U8),
    REC_BITS("open_posting", 52, 1, 0, 1),
    REC_BITS("hidden", 52, 1, 1, 1),
    REC_BITS("reply_to_list", 52, 1, 2, 1),
    REC_BITS("sender_is_list", 52, 1, 3, 1),
    REC_BITS("from_is_list", 52, 1, 4, 1),
    REC_BITS("members_post", 52, 1, 5, 1),
    REC_BITS("new_members_post", 52, 1, 6, 1),
    REC_BITS("new_members_flag2", 52, 1, 7, 1),
    REC_FIELD(MailListFixed, flags53, 53, 1, RK_U8),
    REC_BITS("open_subscription", 53, 1, 0, 1),
    REC_BITS("drop_lapsed", 53, 1, 1, 1),
    REC_BITS("poster_by_envelope", 53, 1, 2, 1),
    REC_BITS("poster_by_from", 53, 1, 3, 1),
    REC_BITS("owner_login", 53, 1, 4, 1),
    REC_BITS("new_members_digest", 53, 1, 5, 1),
};

// requests_sent is a three-bit number, 0-7: flags 0x4F holds may_post, receives, requests_sent 3
// and digest. Counting past 7 in place would carry into no_own_copy.
const RecField kMemberFields[] = {
    REC_FIELD(MailListMemberFixed, next_offset, 0, 4, RK_U32),
    REC_FIELD(MailListMemberFixed, confirm_code, 4, 4, RK_U32),
    REC_FIELD(MailListMemberFixed, confirm_deadline, 8, 4, RK_U32),
    REC_FIELD(MailListMemberFixed, subscribed, 12, 4, RK_U32),
    REC_FIELD(MailListMemberFixed, last_post, 16, 4, RK_U32),
    REC_FIELD(MailListMemberFixed, period_start, 20, 4, RK_U32),
    REC_FIELD(MailListMemberFixed, flags, 24, 1, RK_U8),
    REC_BITS("may_post", 24, 1, 0, 1),
    REC_BITS("receives", 24, 1, 1, 1),
    REC_BITS("requests_sent", 24, 1, 2, 3),
    REC_BITS("no_own_copy", 24, 1, 5, 1),
    REC_BITS("digest", 24, 1, 6, 1),
};

// N is deduced from the array, so adding a row updates the field count by itself; the size is
// passed separately and has to be kept in step by hand.
template <size_t N>
constexpr RecTable table(const char* name, uint32_t size, const RecField (&f)[N]) {
  return RecTable{name, size, f, N};
}

// Indexed by MailUserType, so the order of the rows must match the enum's values 0-7.
const MailUserTypeLayout kLayouts[8] = {
    {2, true},   // mailbox: password, plan
    {1, false},  // alias: target
    {1, false},  // forward: address
    {0, false},  // list: its own part
    {1, false},  // pattern: host
    {1, false},  // program: command line
    {2, true},   // domain mailbox: password, domain
    {0, false},  // ban pattern
};

}  // namespace

// The sizes are bytes in the file, not sizeof: a MailUserHeader takes 13 bytes there but is padded
// to more in memory.
const RecTable g_finger_config_table = table("FingerConfig", FINGER_CONFIG_SIZE, kFingerFields);
const RecTable g_pop3_config_table = table("Pop3ServerConfig", POP3_CONFIG_SIZE, kPop3Fields);
const RecTable g_mail_common_table = table("MailCommonConfig", MAIL_COMMON_SIZE, kCommonFields);
const RecTable g_smtp_config_table = table("SmtpServerConfig", SMTP_CONFIG_SIZE, kSmtpFields);
const RecTable g_muser_header_table = table("MailUserHeader", MUSER_HEADER_SIZE, kMuserHeaderFields);
const RecTable g_mlist_fixed_table = table("MailListRecord", MUSER_LIST_FIXED_SIZE, kListFixedFields);
const RecTable g_mlist_member_table = table("MailListMember", MUSER_MEMBER_FIXED_SIZE, kMemberFields);

// Expects the type already shifted down from the flags. The mask only keeps the index inside the
// eight rows: raw flags 0x18 (type 6) would pick row 0.
const MailUserTypeLayout& muser_type_layout(uint8_t type) { return kLayouts[type & 7]; }

// An empty string succeeds with an allocated "", which the caller must free like any other. *out
// is overwritten at once, so it should not hold the only pointer to an earlier string.
bool mailcfg_read_string(FileHandle* f, char** out) {
  *out = nullptr;
  char buf[MAILCFG_STRING_MAX + 1];
  size_t n = 0;
  for (;;) {
    int c = fio_getc(f);
    // A string needs its terminator even at the end of the file; text collected so far is dropped.
    if (c < 0) return false;
    if (c == '\0' || c == '\n') break;
    // A CR may be half of a CR LF pair, so one more character is read. Anything but LF belongs to
    // the next string and is put back; the end of the file here still leaves this string complete.
    if (c == '\r') {
      int d = fio_getc(f);
      if (d >= 0 && d != '\n') fio_ungetc(d, f);
      break;
    }
    // Excess characters are read but not stored, so the next call starts at the next string: of
    // 600 characters, 511 are kept and 89 dropped.
    if (n < MAILCFG_STRING_MAX) buf[n++] = char(c);
  }
  buf[n] = '\0';
  *out = ::strdup(buf);
  // Running out of memory also returns false, though the string has been consumed from the file by
  // then.
  return *out != nullptr;
}
