// The records of gateway.kov, the configuration of the FidoNet-Internet
// gateway, its mailing lists and its news areas, and their field tables.
//
// gateway.kov is, in this order: a 70-byte header (counts and the 56
// settings bytes); the news sender string; the gateway AKAs; header-name
// lists A (Internet to FTN) and B (FTN to Internet), their 5-byte items
// first, then one name string per item; the inbound and the outbound rule
// sets (core/cfg_rules.h); the news server records; then the entries as a
// chain: each entry starts with the absolute file offset of the next one,
// so the file may hold gaps and free space between them. Strings are
// configuration lines (cfg_read_string). All integers little-endian; every
// fixed part goes through its field table below, which the loader, the
// writer and kovconf's text form share.
//
// Header bytes 63-66 hold the file offset of one more string, the default
// FTN Internet domain used in Message-IDs (0: none configured); bytes 67-69
// are reserved.
//
// Only the records live here; loading, releasing and the write-back of the
// news marks belong to services/gate_cfg.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/addr.h"
#include "core/cfg_rules.h"
#include "core/os_thread.h"
#include "core/rec.h"

struct MailListRecord;  // services/muser.h: the list engine's record
struct NodeRecord;      // core/cfg_nodes.h

constexpr uint32_t GATE_HEADER_SIZE = 70;
constexpr uint32_t GATE_SETTINGS_OFFSET = 7;  // the settings' place in the header
constexpr uint32_t GATE_SETTINGS_SIZE = 56;
constexpr uint32_t GATE_HEADER_ITEM_SIZE = 5;
constexpr uint32_t GATE_NEWS_SERVER_SIZE = 593;
constexpr uint32_t GATE_ENTRY_SIZE = 35;
constexpr uint32_t GATE_OVERRIDES_SIZE = 59;
constexpr uint32_t GATE_OVERRIDES_SETTINGS = 2;  // the settings' place in the overrides
constexpr uint32_t GATE_NEWS_AREA_SIZE = 7;
constexpr unsigned GATE_ENTRY_STRINGS = 8;
constexpr uint16_t GATE_NO_ENTRY = 0xFFFF;  // NewsAreaRecord.entry_index: no linked entry

// Entry kind, bits 0-3 of GateEntry.kind.
enum GateEntryKind : uint8_t {
  GATE_KIND_USER = 0,          // a fixed FTN user
  GATE_KIND_DOMAIN = 1,        // by domain (and sub-domains when flagged)
  GATE_KIND_INET_LIST = 2,     // an Internet mailing list, by its address
  GATE_KIND_EXACT_DOMAIN = 3,  // by exact domain
  GATE_KIND_PFNZ = 4,          // the FTN address encoded in the domain
  GATE_KIND_LIST = 5,          // a mailing list kept by the gateway
  GATE_KIND_ROBOT = 6,         // the list robot
  GATE_KIND_NEWS = 7,          // a news area
};
constexpr uint8_t GATE_KIND_MASK = 0x0F;
constexpr uint8_t GATE_PACKET_MODE_SHIFT = 4;  // bits 4-6: 0 .MSG, 1-3 packet 2, 2+, 2.2, 4 P2K
constexpr uint8_t GATE_PACKET_MODE_MASK = 0x70;

// GateSettings.flags
constexpr uint8_t GATE_BODY_ENCODING_MASK = 0x03;
constexpr uint8_t GATE_KEEP_MSGID = 0x04;        // keep unmappable Message-IDs as MSGIDs
constexpr uint8_t GATE_DELETE_SENT = 0x08;       // delete a gated .MSG instead of marking it sent
constexpr uint8_t GATE_MULTIPART = 0x10;         // attachments may go as multipart mail
constexpr uint8_t GATE_NETMAIL = 0x20;           // netmail gatewaying on
constexpr uint8_t GATE_NETMAIL_OWN_AKA = 0x40;   // ... only when addressed to an own AKA
constexpr uint8_t GATE_TRANSLATE = 0x80;         // translate character sets
// GateSettings.flags2
constexpr uint8_t GATE2_REVERSIBLE_IDS = 0x01;   // Message-IDs/References in the MSGID/NOMSGID forms
constexpr uint8_t GATE2_NO_REPLY_KLUDGES = 0x02; // no REPLYTO/REPLYADDR kludges
constexpr uint8_t GATE2_REMOVE_CONVERTED = 0x04; // remove converted messages from their packets
constexpr uint8_t GATE2_DROP_NOMSGID = 0x08;     // drop articles whose Message-ID begins "<NOMSGID"

// GateEntry.flags
constexpr uint8_t GE_FROM_NAME = 0x04;     // kind 0: the FTN from-name must be the full name
constexpr uint8_t GE_SUBDOMAINS = 0x04;    // kind 1: sub-domains match too
constexpr uint8_t GE_ORG_ORIGIN = 0x08;    // Organization becomes the origin line
constexpr uint8_t GE_CATCH_ALL = 0x10;     // kind 0: all mail of the account
constexpr uint8_t GE_ROBOT_OPTION = 0x20;
constexpr uint8_t GE_SKIP_INET = 0x40;     // skipped when routing Internet mail (news: not polled by default)
constexpr uint8_t GE_SKIP_FTN = 0x80;      // skipped when routing FTN messages (news: not sent by default)
// GateEntry.flags2
constexpr uint8_t GE2_OVERRIDES = 0x01;
constexpr uint8_t GE2_INTAKE_SHIFT = 1;
constexpr uint8_t GE2_INTAKE_MASK = 0x06;

// GateOverrides.override_flags
constexpr uint8_t GO_INBOUND_RULES = 0x01;   // the entry's inbound rule list replaces the global one
constexpr uint8_t GO_OUTBOUND_RULES = 0x02;  // the same for the outbound list
constexpr uint8_t GO_RULE_MODE_MASK = 0x0C;
constexpr uint8_t GO_RULE_MODE_MUST = 0x04;    // the HdrRule sequence must match
constexpr uint8_t GO_RULE_MODE_CHOOSE = 0x08;  // a match chooses the entry (score 5)

// GateHeaderItem.action, bits 0-2
constexpr uint8_t GATE_HDR_ACTION_MASK = 0x07;
constexpr uint8_t GATE_HDR_DROP = 0;
constexpr uint8_t GATE_HDR_SHOW = 1;    // the header line at the top of the FTN text
constexpr uint8_t GATE_HDR_KLUDGE = 2;  // copied as a kludge line

// NewsServerRecord.kind
constexpr uint8_t NEWS_SOURCE_MASK = 0x0F;
constexpr uint8_t NEWS_PACK_SHIFT = 4;  // bits 4-5: 0 none, 1 "gz", 2 "z"
constexpr uint8_t NEWS_PACK_MASK = 0x30;

// The 56 settings bytes of the header; an entry's overrides carry the same
// layout and can replace all of them.
struct GateSettings {
  uint8_t line_width;             // Internet lines are wrapped at 46 + this
  uint8_t inbound_header_count;   // items of header-name list A
  uint8_t outbound_header_count;  // items of header-name list B
  char blank_char;                // stands for a blank in Internet local parts
  uint32_t split_size;            // largest FTN message from Internet mail; 0 never split
  char gateway_name[40];
  uint8_t flags;
  uint8_t inet_charset;
  uint8_t ftn_out_charset;
  uint8_t ftn_charset;
  uint8_t inet_default_charset;
  uint8_t flags2;
  uint8_t rule_count;  // overrides only: the number of HdrRule records
  uint8_t reserved;    // kept as read
};

// One item of a header-name list. The last item of a list is the default
// for header names not listed.
struct GateHeaderItem {
  char* name;      // the header name with its colon
  uint8_t action;  // bits 0-2 GATE_HDR_*
};

struct GateOverrides {
  uint8_t inbound_rule_count;
  uint8_t outbound_rule_count;
  GateSettings settings;
  uint8_t override_flags;
  char* news_sender;
  GateHeaderItem* headers_a;  // settings.inbound_header_count items
  GateHeaderItem* headers_b;  // settings.outbound_header_count items
  HdrRuleSet* inbound_rules;  // inbound_rule_count items
  HdrRuleSet* outbound_rules;
  HdrRule* rules;  // settings.rule_count conditions
};

struct NewsServerRecord {
  uint8_t kind;  // bits 0-3 source kind, bits 4-5 export compression
  char name[20];
  char domain[60];  // appended to news sender addresses when no entry is linked
  char host[60];    // host name (kind 0) or directory (kinds 1-3)
  char user[20];    // AUTHINFO user; empty: no AUTHINFO
  char uucp_system[20];
  char password[40];
  uint16_t timeout;  // seconds
  char bag_dir[256];
  // Run time, not in the file.
  OsMutex mutex;
  void* state;  // the news client's connection state
};

struct NewsAreaRecord {
  uint32_t mark;  // highest article handled
  uint8_t server_index;
  uint16_t entry_index;  // linked entry, GATE_NO_ENTRY none
  // Memory only.
  bool changed;  // the mark changed: written back at the release
  char* newsgroup;
  char* second_name;
  NewsServerRecord* server;  // null when the index names no server
  NodeRecord* node;          // the area's temporary node, made by the control options
  void* state;               // the news tasks' run-time state
  uint32_t file_offset;      // where the 7 bytes lie in gateway.kov
  OsMutex mutex;
};

struct GateEntry {
  uint32_t next_offset;
  uint8_t aka;   // index into the gateway AKAs
  uint8_t kind;  // bits 0-3 GateEntryKind, bits 4-6 packet mode
  uint8_t flags;
  uint8_t flags2;
  char password[9];  // packet password, empty: none
  FtnAddr ftn_addr;
  uint32_t account_mask;  // highest set bit: the entry's MailAccount
  uint32_t part_limit;
  // The eight strings, never null once loaded.
  char* full_name;       // kind 0 the FTN user's name; kind 5 the list description
  char* local_name;      // Internet local part: user, list or robot name
  char* subdomain;
  char* sender_address;  // kind 2: the Internet list's address
  char* area;            // echo area tag (kinds 2, 3, 5, 7)
  char* address_masks;   // kind 4: blank-separated FTN address wildcards
  char* cut_marker;      // kind 2
  char* origin;
  GateOverrides* overrides;  // flags2 bit 0, else null
  MailListRecord* list;      // kind 5, else null
  NewsAreaRecord* news_area; // kind 7, else null
  // Run time.
  uint32_t open_packet;  // number of the packet open for this entry, 0 none
  bool packet_unsynced;  // the open packet holds messages not yet synced
  OsMutex mutex;         // guards the open packet
  OsMutex list_mutex;    // guards the list (kind 5)
};

inline uint8_t gate_entry_kind(const GateEntry& e) { return uint8_t(e.kind & GATE_KIND_MASK); }
inline uint8_t gate_entry_packet_mode(const GateEntry& e) {
  return uint8_t((e.kind & GATE_PACKET_MODE_MASK) >> GATE_PACKET_MODE_SHIFT);
}

struct GateConfig {
  // The header.
  uint16_t aka_count;
  uint16_t entry_count;  // entries actually loaded
  uint8_t inbound_rule_count;
  uint8_t outbound_rule_count;
  uint8_t news_server_count;
  GateSettings settings;
  uint32_t domain_offset;  // header bytes 63-66: where the default domain string lies, 0 none
  // What follows it.
  char* news_sender;
  FtnAddr* akas;
  GateHeaderItem* headers_a;  // settings.inbound_header_count items
  GateHeaderItem* headers_b;  // settings.outbound_header_count items
  GateEntry* entries;
  NewsServerRecord* news_servers;
  HdrRuleSet* inbound_rules;
  HdrRuleSet* outbound_rules;
  // The default FTN Internet domain of Message-IDs and References; null
  // when none is configured (those ids are then not made).
  char* default_domain;
  // The file it was loaded from and what it was then, so that the news
  // marks go back only into the file they were read from.
  char* file_path;
  uint64_t file_dev;
  uint64_t file_ino;
  int64_t file_size;
  int64_t file_mtime_ns;
};

// Field tables. The header's table covers the counts and the domain
// offset; its settings bytes go through the settings table at offset 7
// (and at offset 2 of the overrides).
extern const RecTable g_gate_header_table;
extern const RecTable g_gate_settings_table;
extern const RecTable g_gate_header_item_table;
extern const RecTable g_gate_entry_table;
extern const RecTable g_gate_overrides_table;
extern const RecTable g_gate_news_server_table;
extern const RecTable g_gate_news_area_table;
