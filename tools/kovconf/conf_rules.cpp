// The header rule (HdrRule, 51 bytes) in the description. general.kov's
// address-pattern items and nodes.kov's mail fetch links store the same
// record, so both write it the same way: the record's fields by their
// names; the 50 text bytes as `pattern` (kinds 0-2), as `header` and
// `pattern` (kind 3, stored "Name:" NUL pattern), or as `raw_text` (hex)
// for stored bytes that neither form gives back.
#include <cstring>

#include "core/cfg_rules.h"
#include "tools/kovconf/conf.h"

namespace {

// The text bytes as one field of their own; the record's "text" field is
// the same bytes, but no key of the description.
const RecField kRawField[] = {RecField{"raw_text", 1, HDR_RULE_TEXT_SIZE, RK_BYTES, 0, 0, REC_NO_MEM}};
const RecTable kRawTable = {"HdrRule", HDR_RULE_SIZE, kRawField, 1};

// The pattern and the header name are kept with a NUL behind them; a line
// end would never match a header line.
bool text_key(const toml::table& t, const char* key, const std::string& where, std::string* out, std::string* err) {
  out->clear();
  const toml::node* n = t.get(key);
  if (!n) return true;
  const toml::value<std::string>* s = n->as_string();
  if (!s) {
    *err = where + "." + key + ": expected a string";
    return false;
  }
  if (s->get().find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    *err = where + "." + key + ": a rule's text must not hold line ends or NUL characters";
    return false;
  }
  *out = s->get();
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    s += kHex[p[k] >> 4];
    s += kHex[p[k] & 15];
  }
  return s;
}

}  // namespace

bool conf_rule_from_toml(const toml::table& t, const std::string& where, uint8_t* rule, std::string* err) {
  std::memset(rule, 0, HDR_RULE_SIZE);
  if (!conf_record_from_toml(g_hdr_rule_table, t, rule, where, err, {"text", "header", "pattern", "raw_text"}))
    return false;
  bool named = (rule[0] & HDR_KIND_MASK) == HDR_KIND_NAMED;
  if (t.get("text")) {
    *err = where + ".text: " +
           (named ? "a rule on a named header (kind 3) takes header and pattern"
                  : "unknown key (a rule's text is written as pattern, and header for kind 3)");
    return false;
  }
  const bool has_header = t.get("header") != nullptr, has_pattern = t.get("pattern") != nullptr;
  if (const toml::node* raw = t.get("raw_text")) {
    if (has_header || has_pattern) {
      *err = where + ".raw_text: give raw_text or " + (named ? "header and pattern" : "pattern") + ", not both";
      return false;
    }
    toml::table one;
    one.insert("raw_text", *raw);
    return conf_record_from_toml(kRawTable, one, rule, where, err);
  }
  if (has_header && !named) {
    *err = where + ".header: only a rule of kind 3 (a named header) has a header name";
    return false;
  }
  std::string header, pattern;
  if (!text_key(t, "header", where, &header, err) || !text_key(t, "pattern", where, &pattern, err)) return false;
  // Each text keeps its NUL inside the 50 bytes.
  if (named) {
    if (header.size() + 1 + pattern.size() + 1 > HDR_RULE_TEXT_SIZE) {
      *err = where + ": header and pattern longer than " + std::to_string(HDR_RULE_TEXT_SIZE - 2) +
             " bytes together";
      return false;
    }
    std::memcpy(rule + 1, header.data(), header.size());
    std::memcpy(rule + 2 + header.size(), pattern.data(), pattern.size());
  } else {
    if (pattern.size() + 1 > HDR_RULE_TEXT_SIZE) {
      *err = where + ".pattern: longer than " + std::to_string(HDR_RULE_TEXT_SIZE - 1) + " bytes";
      return false;
    }
    std::memcpy(rule + 1, pattern.data(), pattern.size());
  }
  return true;
}

toml::table conf_rule_to_toml(const uint8_t* rule) {
  uint8_t shown[HDR_RULE_SIZE];
  std::memcpy(shown, rule, HDR_RULE_SIZE);
  std::memset(shown + 1, 0, HDR_RULE_TEXT_SIZE);
  toml::table out = conf_record_to_toml(g_hdr_rule_table, shown);

  HdrRule r;
  cfg_rule_decode(rule, &r);
  bool named = (r.flags & HDR_KIND_MASK) == HDR_KIND_NAMED;
  std::string header = named ? std::string(r.text) : std::string();
  std::string pattern(r.text + r.pattern_offset);
  // The readable form only when it is a text the description can carry and
  // it builds back into exactly these bytes (nothing behind the NULs, room
  // for them, no line ends).
  toml::table friendly = out;
  if (!header.empty()) friendly.insert("header", header);
  if (!pattern.empty()) friendly.insert("pattern", pattern);
  uint8_t rebuilt[HDR_RULE_SIZE];
  std::string ignored;
  if (conf_utf8_valid(header) && conf_utf8_valid(pattern) &&
      conf_rule_from_toml(friendly, std::string(), rebuilt, &ignored) &&
      std::memcmp(rebuilt, rule, HDR_RULE_SIZE) == 0)
    return friendly;
  out.insert("raw_text", hex(rule + 1, HDR_RULE_TEXT_SIZE));
  return out;
}
