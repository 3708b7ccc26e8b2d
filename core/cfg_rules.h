// Header rules as the configuration files store them: the address-pattern
// items (HdrRuleSet) of mail accounts and gateway entries, each with its
// conditions (HdrRule). Only the records, their reading and their freeing
// live here; matching mail against them belongs to the mail code.
//
// File form of one item: 2 bytes (flags, options); for action code 2 one
// text line (cfg_read_string); then (flags >> 3) conditions of 51 bytes.
#pragma once
#include <cstdint>

#include "core/rec.h"

struct FileHandle;

constexpr uint32_t HDR_RULE_SIZE = 51;
constexpr uint32_t HDR_RULESET_HEAD_SIZE = 2;
constexpr uint32_t HDR_RULE_TEXT_SIZE = 50;

// HdrRule.flags
constexpr uint8_t HDR_KIND_MASK = 0x03;  // 0 From, 1 To/Cc, 2 Subject, 3 named header
constexpr uint8_t HDR_KIND_NAMED = 3;
constexpr uint8_t HDR_NEGATE = 0x04;
constexpr uint8_t HDR_TEST_SHIFT = 3;   // bits 3-4: 0 wildcard, 1 substring, 2 present
constexpr uint8_t HDR_CHAIN_SHIFT = 5;  // bits 5-6: 0 and, 1 or with the next, 2 accept here

// HdrRuleSet.flags
constexpr uint8_t HDR_ACTION_MASK = 0x07;
constexpr uint8_t HDR_ACTION_TEXT = 2;  // the item carries a text line
constexpr uint8_t HDR_COUNT_SHIFT = 3;  // bits 3-7: number of conditions

// One condition. In memory the stored 50 text bytes are followed by a NUL
// that is always there, so neither the name nor the pattern can run past
// the field, whatever the file held.
struct HdrRule {
  uint8_t flags;
  char text[HDR_RULE_TEXT_SIZE + 1];  // kind 3: "Name:" NUL pattern; else the pattern
  uint8_t pattern_offset;             // kind 3: where the pattern starts in text; else 0
};

// One address-pattern item.
struct HdrRuleSet {
  uint8_t flags;    // bits 0-2 action code, bits 3-7 number of conditions
  uint8_t options;  // the second byte, kept as read (its meaning is the user's)
  char* text;       // action code 2 only (cfg_read_string), else null
  HdrRule* rules;   // (flags >> 3) conditions, null when none
};

inline uint8_t hdr_ruleset_count(const HdrRuleSet& s) { return uint8_t(s.flags >> HDR_COUNT_SHIFT); }
inline uint8_t hdr_ruleset_action(const HdrRuleSet& s) { return uint8_t(s.flags & HDR_ACTION_MASK); }

// The 51-byte condition and the 2-byte head of an item.
extern const RecTable g_hdr_rule_table;
extern const RecTable g_hdr_ruleset_table;

// Fills a rule from its 51 stored bytes and computes the pattern offset.
void cfg_rule_decode(const uint8_t* bytes, HdrRule* rule);
// Reads one 51-byte rule. 0, or -1 when the file ends first (the rule is
// then zeroed).
int cfg_read_pattern(HdrRule* rule, FileHandle* in);
// Reads `count` items into items[0..count) (zeroed by this call first).
// 0, or -1 when the file ends inside an item or memory runs out; items
// read so far stay filled, so the caller frees all `count` of them with
// cfg_gateway_item_free either way.
int cfg_read_addr_list(HdrRuleSet* items, unsigned count, FileHandle* in);
// Frees an item's text and conditions (not the item itself) and zeroes it.
void cfg_gateway_item_free(HdrRuleSet* item);
