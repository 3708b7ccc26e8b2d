/*
 * Maps the packed gateway.kov records onto the in-memory structs as data: each entry gives a name,
 * a byte offset, a width and a kind. The field arrays are private here and leave only wrapped as
 * the RecTable constants at the end, so one description serves both reading and writing. Bytes
 * without a member still get an entry or a note, which keeps the offsets accountable up to the
 * record size. Pointers, mutexes and run-time members have no field of their own, since the file
 * does not hold them.
 */
#include "core/cfg_gateway.h"

namespace {

#define RF(type, member, off, size, kind) REC_FIELD(type, member, off, size, kind)
// A field whose name in the text form differs from its member's.
#define RN(type, name, member, off, size, kind) \
  RecField { name, off, size, kind, 0, 0, offsetof(type, member) }

const RecField kHeaderFields[] = {
    RF(GateConfig, aka_count, 0, 2, RK_U16),
    RF(GateConfig, entry_count, 2, 2, RK_U16),
    RF(GateConfig, inbound_rule_count, 4, 1, RK_U8),
    RF(GateConfig, outbound_rule_count, 5, 1, RK_U8),
    RF(GateConfig, news_server_count, 6, 1, RK_U8),
    // 7-62: the settings (their own table)
    RF(GateConfig, domain_offset, 63, 4, RK_U32),
    REC_SKIP("reserved", 67, 3),
};

// Offsets count from the start of the settings block, not of the enclosing record: split_size at 4
// is byte 11 of the header but byte 6 of the overrides. Each flag byte appears whole, tied to its
// member, and again as named bits; flags 0x29 reads as body_encoding 1, delete_sent 1 and netmail
// 1.
const RecField kSettingsFields[] = {
    RF(GateSettings, line_width, 0, 1, RK_U8),
    RF(GateSettings, inbound_header_count, 1, 1, RK_U8),
    RF(GateSettings, outbound_header_count, 2, 1, RK_U8),
    RF(GateSettings, blank_char, 3, 1, RK_U8),
    RF(GateSettings, split_size, 4, 4, RK_U32),
    RF(GateSettings, gateway_name, 8, 40, RK_TEXT),
    RF(GateSettings, flags, 48, 1, RK_U8),
    REC_BITS("body_encoding", 48, 1, 0, 2),
    REC_BITS("keep_msgid", 48, 1, 2, 1),
    REC_BITS("delete_sent", 48, 1, 3, 1),
    REC_BITS("multipart", 48, 1, 4, 1),
    REC_BITS("netmail", 48, 1, 5, 1),
    REC_BITS("netmail_own_aka_only", 48, 1, 6, 1),
    REC_BITS("translate", 48, 1, 7, 1),
    RF(GateSettings, inet_charset, 49, 1, RK_U8),
    RF(GateSettings, ftn_out_charset, 50, 1, RK_U8),
    RF(GateSettings, ftn_charset, 51, 1, RK_U8),
    RF(GateSettings, inet_default_charset, 52, 1, RK_U8),
    RF(GateSettings, flags2, 53, 1, RK_U8),
    REC_BITS("reversible_ids", 53, 1, 0, 1),
    REC_BITS("no_reply_kludges", 53, 1, 1, 1),
    REC_BITS("remove_converted", 53, 1, 2, 1),
    REC_BITS("drop_nomsgid", 53, 1, 3, 1),
    RF(GateSettings, rule_count, 54, 1, RK_U8),
    RF(GateSettings, reserved, 55, 1, RK_U8),
};

const RecField kHeaderItemFields[] = {
    REC_SLOT("slot", 0),
    RF(GateHeaderItem, action, 4, 1, RK_U8),
};

// Byte 5 is listed whole as kind_byte because the name "kind" goes to its low four bits: 0x25 is
// kind 5 with packet_mode 2. Bits without a name, such as bit 0 of flags2, are reachable only
// through the whole byte.
const RecField kEntryFields[] = {
    RF(GateEntry, next_offset, 0, 4, RK_U32),
    RF(GateEntry, aka, 4, 1, RK_U8),
    RN(GateEntry, "kind_byte", kind, 5, 1, RK_U8),
    REC_BITS("kind", 5, 1, 0, 4),
    REC_BITS("packet_mode", 5, 1, 4, 3),
    RF(GateEntry, flags, 6, 1, RK_U8),
    REC_BITS("name_or_subdomains", 6, 1, 2, 1),
    REC_BITS("organization_origin", 6, 1, 3, 1),
    REC_BITS("catch_all", 6, 1, 4, 1),
    REC_BITS("robot_option", 6, 1, 5, 1),
    REC_BITS("skip_inet", 6, 1, 6, 1),
    REC_BITS("skip_ftn", 6, 1, 7, 1),
    RF(GateEntry, flags2, 7, 1, RK_U8),
    REC_BITS("intake_mode", 7, 1, 1, 2),
    RF(GateEntry, password, 8, 9, RK_TEXT),
    RF(GateEntry, ftn_addr, 17, 10, RK_ADDR),
    RF(GateEntry, account_mask, 27, 4, RK_U32),
    RF(GateEntry, part_limit, 31, 4, RK_U32),
};

const RecField kOverridesFields[] = {
    RF(GateOverrides, inbound_rule_count, 0, 1, RK_U8),
    RF(GateOverrides, outbound_rule_count, 1, 1, RK_U8),
    // 2-57: the settings (their own table)
    RF(GateOverrides, override_flags, 58, 1, RK_U8),
    REC_BITS("own_inbound_rules", 58, 1, 0, 1),
    REC_BITS("own_outbound_rules", 58, 1, 1, 1),
    REC_BITS("rule_mode", 58, 1, 2, 2),
};

// The 114 reserved bytes have no member but must stay counted, as bag_dir starts at 337 and ends
// the record at 593.
const RecField kNewsServerFields[] = {
    RF(NewsServerRecord, kind, 0, 1, RK_U8),
    REC_BITS("source", 0, 1, 0, 4),
    REC_BITS("pack", 0, 1, 4, 2),
    RF(NewsServerRecord, name, 1, 20, RK_TEXT),
    RF(NewsServerRecord, domain, 21, 60, RK_TEXT),
    RF(NewsServerRecord, host, 81, 60, RK_TEXT),
    RF(NewsServerRecord, user, 141, 20, RK_TEXT),
    RF(NewsServerRecord, uucp_system, 161, 20, RK_TEXT),
    RF(NewsServerRecord, password, 181, 40, RK_TEXT),
    RF(NewsServerRecord, timeout, 221, 2, RK_U16),
    REC_SKIP("reserved", 223, 114),
    RF(NewsServerRecord, bag_dir, 337, 256, RK_TEXT),
};

// entry_index sits unaligned at byte 5, so the struct's own layout cannot stand in for these 7
// bytes.
const RecField kNewsAreaFields[] = {
    RF(NewsAreaRecord, mark, 0, 4, RK_U32),
    RF(NewsAreaRecord, server_index, 4, 1, RK_U8),
    RF(NewsAreaRecord, entry_index, 5, 2, RK_U16),
};

#undef RF
#undef RN

// N is deduced from the array, so adding a field updates the count by itself; size is passed
// separately and must be kept in step by hand.
template <size_t N>
constexpr RecTable table(const char* name, uint32_t size, const RecField (&f)[N]) {
  return RecTable{name, size, f, N};
}

}  // namespace

// These constants have external linkage only because the included header declares them extern; a
// namespace-scope const is otherwise local to its source file.
const RecTable g_gate_header_table = table("GateConfig", GATE_HEADER_SIZE, kHeaderFields);
const RecTable g_gate_settings_table = table("GateSettings", GATE_SETTINGS_SIZE, kSettingsFields);
const RecTable g_gate_header_item_table = table("GateHeaderItem", GATE_HEADER_ITEM_SIZE, kHeaderItemFields);
const RecTable g_gate_entry_table = table("GateEntry", GATE_ENTRY_SIZE, kEntryFields);
const RecTable g_gate_overrides_table = table("GateOverrides", GATE_OVERRIDES_SIZE, kOverridesFields);
const RecTable g_gate_news_server_table = table("NewsServerRecord", GATE_NEWS_SERVER_SIZE, kNewsServerFields);
const RecTable g_gate_news_area_table = table("NewsAreaRecord", GATE_NEWS_AREA_SIZE, kNewsAreaFields);
