/*
 * Turns the stored bytes of header rules into HdrRuleSet items with their HdrRule conditions, and
 * releases what the items own. cfg_read_addr_list reads each item's head, then the optional text
 * line, then the conditions through cfg_read_pattern, which hands the raw bytes to
 * cfg_rule_decode. Both record forms are described by field tables that rec_decode follows. A
 * failed read stops at once and leaves the items for cfg_gateway_item_free.
 */
#include "core/cfg_rules.h"

#include <cstdlib>
#include <cstring>

#include "core/cfg_general.h"
#include "core/fio.h"

namespace {

const RecField kRuleFields[] = {
    REC_FIELD(HdrRule, flags, 0, 1, RK_U8),
    REC_BITS("kind", 0, 1, 0, 2),
    REC_BITS("negate", 0, 1, 2, 1),
    REC_BITS("test", 0, 1, 3, 2),
    REC_BITS("chain", 0, 1, 5, 2),
    // Raw: for a named header the text holds the name, a NUL and the pattern.
    REC_FIELD(HdrRule, text, 1, HDR_RULE_TEXT_SIZE, RK_BYTES),
};

const RecField kRuleSetFields[] = {
    REC_FIELD(HdrRuleSet, flags, 0, 1, RK_U8),
    REC_BITS("action", 0, 1, 0, 3),
    REC_BITS("rule_count", 0, 1, 3, 5),
    REC_FIELD(HdrRuleSet, options, 1, 1, RK_U8),
};

}  // namespace

// The 51 stored bytes are one flag byte and 50 text bytes; the closing NUL and pattern_offset
// exist only in memory.
const RecTable g_hdr_rule_table = {"HdrRule", HDR_RULE_SIZE, kRuleFields, sizeof kRuleFields / sizeof kRuleFields[0]};
const RecTable g_hdr_ruleset_table = {"HdrRuleSet", HDR_RULESET_HEAD_SIZE, kRuleSetFields,
                                      sizeof kRuleSetFields / sizeof kRuleSetFields[0]};

void cfg_rule_decode(const uint8_t* bytes, HdrRule* rule) {
  std::memset(rule, 0, sizeof *rule);
  rec_decode(g_hdr_rule_table, bytes, rule);
  rule->text[HDR_RULE_TEXT_SIZE] = '\0';
  if ((rule->flags & HDR_KIND_MASK) == HDR_KIND_NAMED) {
    // The pattern follows the name's NUL; a name that fills the field
    // leaves the pattern empty (the offset points at the closing NUL).
    size_t name_len = strnlen(rule->text, HDR_RULE_TEXT_SIZE);
    // For the name "X-Tag:" the length is 6, so the pattern starts at 7; other kinds keep the 0
    // from the memset.
    rule->pattern_offset = uint8_t(name_len < HDR_RULE_TEXT_SIZE ? name_len + 1 : HDR_RULE_TEXT_SIZE);
  }
}

int cfg_read_pattern(HdrRule* rule, FileHandle* in) {
  uint8_t raw[HDR_RULE_SIZE];
  if (fio_read(raw, 1, sizeof raw, in) != sizeof raw) {
    std::memset(rule, 0, sizeof *rule);
    return -1;
  }
  cfg_rule_decode(raw, rule);
  return 0;
}

int cfg_read_addr_list(HdrRuleSet* items, unsigned count, FileHandle* in) {
  if (count == 0) return 0;
  // Clearing all items before the first read gives those after a failure null pointers, which the
  // caller's freeing of the whole array relies on.
  std::memset(items, 0, count * sizeof *items);
  char buf[CFG_STRING_MAX + 1];
  for (unsigned i = 0; i < count; ++i) {
    HdrRuleSet& it = items[i];
    uint8_t head[HDR_RULESET_HEAD_SIZE];
    if (fio_read(head, 1, sizeof head, in) != sizeof head) return -1;
    // Flags of 0x1A, for example, mean action 2 and three conditions: a text line follows, then
    // 153 bytes.
    rec_decode(g_hdr_ruleset_table, head, &it);
    if (hdr_ruleset_action(it) == HDR_ACTION_TEXT) {
      it.text = cfg_read_string(in, buf);
      if (it.text == nullptr) return -1;
    }
    unsigned n = hdr_ruleset_count(it);
    if (n == 0) continue;
    it.rules = static_cast<HdrRule*>(std::calloc(n, sizeof(HdrRule)));
    if (it.rules == nullptr) {
      // Keep the item consistent with what it holds.
      it.flags &= HDR_ACTION_MASK;
      return -1;
    }
    for (unsigned r = 0; r < n; ++r)
      if (cfg_read_pattern(&it.rules[r], in) != 0) return -1;
  }
  return 0;
}

void cfg_gateway_item_free(HdrRuleSet* item) {
  if (item == nullptr) return;
  cfg_free_string(item->text);
  std::free(item->rules);
  std::memset(item, 0, sizeof *item);
}
