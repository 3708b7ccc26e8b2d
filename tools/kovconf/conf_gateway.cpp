// gateway.kov: [gateway] with the settings, the news sender, the default
// FTN Internet domain, the AKAs, the two header-name lists (headers_in,
// headers_out), the two rule-set lists (inbound_rules, outbound_rules), the
// news servers ([[gateway.news_server]]) and the entries
// ([[gateway.entry]], in chain order). An entry may carry [overrides], a
// kind-5 entry its [list] with members, a kind-7 entry its [news_area].
// kovconf lays everything out back to back and computes every count and
// offset; a dump follows the entry chain as the mailer does.
#include <cerrno>
#include <cstring>
#include <map>
#include <unistd.h>

#include "core/addr.h"
#include "core/cfg_gateway.h"
#include "core/cfg_general.h"
#include "core/le.h"
#include "tools/kovconf/conf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One gateway AKA, written as every address of a description is.
const RecField kAkaField[] = {RecField{"aka", 0, FTN_ADDR_SIZE, RK_ADDR, 0, 0, REC_NO_MEM}};
// A one-field table, so that an address in the akas array is read and shown by the same code as an
// address field of a record. Each array element is wrapped in a small table under the key "aka"
// for this.
const RecTable kAkaTable = {"FtnAddr", FTN_ADDR_SIZE, kAkaField, 1};

std::string at(const std::string& where, size_t i) { return where + "[" + std::to_string(i + 1) + "]"; }

// Settings keys kovconf fills in itself.
const std::vector<std::string> kSettingsComputed = {"inbound_header_count", "outbound_header_count", "rule_count"};
// The order here is the order of the strings in the file. build_entry and dump_entry both walk
// this list, so moving a name changes the layout for both.
const char* const kEntryStrings[GATE_ENTRY_STRINGS] = {"full_name", "local_name",    "subdomain",  "sender_address",
                                                       "area",      "address_masks", "cut_marker", "origin"};

// Called before the field tables are read. They know these names as ordinary fields, so a given
// count would otherwise be accepted and then overwritten or left disagreeing with the data.
bool refuse_computed(const toml::table& t, const std::vector<std::string>& keys, const std::string& where,
                     std::string* err) {
  for (const std::string& k : keys)
    if (t.get(k)) {
      *err = where + "." + k + ": computed by kovconf, not a key";
      return false;
    }
  return true;
}

// A null result has two meanings, told apart by *bad: false for an absent key, which callers treat
// as an empty list, and true for a value of the wrong type, with *err set. Callers must test *bad
// before they use the null as empty. table_of works the same way.
const toml::array* array_of(const toml::table& t, const char* key, const std::string& where, std::string* err,
                            bool* bad) {
  *bad = false;
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  const toml::array* a = n->as_array();
  if (!a) {
    *err = where + "." + key + ": expected an array";
    *bad = true;
  }
  return a;
}

const toml::table* table_of(const toml::table& t, const char* key, const std::string& where, std::string* err,
                            bool* bad) {
  *bad = false;
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  const toml::table* s = n->as_table();
  if (!s) {
    *err = where + "." + key + ": expected a table";
    *bad = true;
  }
  return s;
}

// The terminating NUL is written even when the key is absent. Strings are found by their order
// alone, so a missing one must still take its place as a single zero byte, or all that follow
// would be read under the wrong names.
bool put_string_key(const toml::table& t, const char* key, const std::string& where, Bytes* out, std::string* err) {
  std::string s;
  if (const toml::node* n = t.get(key))
    if (!conf_string_from_toml(*n, &s, where + "." + key, err)) return false;
  out->insert(out->end(), s.begin(), s.end());
  out->push_back(0);
  return true;
}

// The counterpart of put_string_key: it moves *pos past the string and leaves an empty one out of
// the table, which builds back into the same lone NUL.
bool take_string_key(const Bytes& d, size_t* pos, toml::table* t, const char* key, const std::string& path,
                     std::string* err) {
  std::string s;
  if (!conf_take_string(d, pos, &s, path, key, err)) return false;
  if (!conf_utf8_valid(s)) {
    *err = path + ": " + key + " is not UTF-8";
    return false;
  }
  if (!s.empty()) t->insert_or_assign(key, s);
  return true;
}

// ---- building ----

// Header-name lists: the items of both, then the names of both. The counts
// go into the settings bytes.
bool build_header_lists(const toml::table& t, const std::string& where, uint8_t* settings, Bytes* out,
                        std::string* err) {
  const char* keys[2] = {"headers_in", "headers_out"};
  std::vector<std::string> names[2];
  for (int k = 0; k < 2; ++k) {
    bool bad;
    const toml::array* a = array_of(t, keys[k], where, err, &bad);
    if (bad) return false;
    size_t n = a ? a->size() : 0;
    if (n > 255) {
      *err = where + "." + keys[k] + ": at most 255 items";
      return false;
    }
    // Byte 1 holds the number of headers_in items and byte 2 that of headers_out, which is why
    // each list ends at 255.
    settings[1 + k] = uint8_t(n);
    for (size_t i = 0; i < n; ++i) {
      std::string w = at(where + "." + keys[k], i);
      const toml::table* it = a->get(i)->as_table();
      if (!it) {
        *err = w + ": expected a table";
        return false;
      }
      uint8_t raw[GATE_HEADER_ITEM_SIZE] = {};
      if (!conf_record_from_toml(g_gate_header_item_table, *it, raw, w, err, {"name"})) return false;
      std::string name;
      if (const toml::node* nn = it->get("name"))
        if (!conf_string_from_toml(*nn, &name, w + ".name", err)) return false;
      // An item without a name is kept as an empty string, so that items and names stay paired by
      // position when dump_header_lists reads them.
      names[k].push_back(name);
      out->insert(out->end(), raw, raw + sizeof raw);
    }
  }
  for (auto& list : names)
    for (const std::string& s : list) {
      out->insert(out->end(), s.begin(), s.end());
      out->push_back(0);
    }
  return true;
}

// A rule-set list; its count into *count.
bool build_rule_sets(const toml::table& t, const char* key, const std::string& where, uint8_t* count, Bytes* out,
                     std::string* err) {
  bool bad;
  const toml::array* a = array_of(t, key, where, err, &bad);
  if (bad) return false;
  size_t n = a ? a->size() : 0;
  if (n > 255) {
    *err = where + "." + key + ": at most 255 items";
    return false;
  }
  *count = uint8_t(n);
  // An absent list has a count of 0 and adds no bytes.
  return a == nullptr || conf_items_from_toml(*a, where + "." + key, *out, err);
}

const std::vector<std::string> kListKeys = {"headers_in", "headers_out", "inbound_rules", "outbound_rules"};

// Appends one override block: the fixed part, the news sender, both header lists, both rule-set
// lists and then the plain rules. The counts are known only once the lists are built, so the fixed
// part is reserved as zeros first and completed at the end.
bool build_overrides(const toml::table& t, const std::string& where, Bytes* out, std::string* err) {
  if (!refuse_computed(t, kSettingsComputed, where, err) ||
      !refuse_computed(t, {"inbound_rule_count", "outbound_rule_count"}, where, err))
    return false;
  std::vector<std::string> own = kListKeys;
  own.insert(own.end(), {"news_sender", "rules"});
  // The keys of two field tables share one TOML table here. Each pass must therefore skip the keys
  // of the other table, or it would report them as unknown. A key that neither table nor `own`
  // knows still fails in the first pass.
  std::vector<std::string> extra = own;
  for (size_t i = 0; i < g_gate_settings_table.count; ++i) extra.push_back(g_gate_settings_table.fields[i].name);
  size_t fixed = out->size();
  out->resize(fixed + GATE_OVERRIDES_SIZE, 0);
  if (!conf_record_from_toml(g_gate_overrides_table, t, out->data() + fixed, where, err, extra)) return false;
  extra = own;
  for (size_t i = 0; i < g_gate_overrides_table.count; ++i) extra.push_back(g_gate_overrides_table.fields[i].name);
  uint8_t settings[GATE_SETTINGS_SIZE] = {};
  if (!conf_record_from_toml(g_gate_settings_table, t, settings, where, err, extra)) return false;
  if (!put_string_key(t, "news_sender", where, out, err)) return false;
  if (!build_header_lists(t, where, settings, out, err)) return false;
  uint8_t in = 0, outb = 0;
  if (!build_rule_sets(t, "inbound_rules", where, &in, out, err) ||
      !build_rule_sets(t, "outbound_rules", where, &outb, out, err))
    return false;
  bool bad;
  const toml::array* rules = array_of(t, "rules", where, err, &bad);
  if (bad) return false;
  size_t n = rules ? rules->size() : 0;
  if (n > 255) {
    *err = where + ".rules: at most 255 rules";
    return false;
  }
  // Byte 54 of the settings counts the plain rules. It is filled only for overrides; the top-level
  // settings refuse rule_count and keep it zero.
  settings[54] = uint8_t(n);
  for (size_t i = 0; i < n; ++i) {
    const toml::table* rt = rules->get(i)->as_table();
    if (!rt) {
      *err = at(where + ".rules", i) + ": expected a table";
      return false;
    }
    uint8_t rec[HDR_RULE_SIZE];
    if (!conf_rule_from_toml(*rt, at(where + ".rules", i), rec, err)) return false;
    out->insert(out->end(), rec, rec + sizeof rec);
  }
  // This pointer is taken only now, because the appends above may have moved the buffer. The
  // settings were gathered in a local array for the same reason.
  uint8_t* f = out->data() + fixed;
  f[0] = in;
  f[1] = outb;
  std::memcpy(f + GATE_OVERRIDES_SETTINGS, settings, sizeof settings);
  return true;
}

// The keys build_entry handles itself. A new key outside the entry's field table must be added
// here too, or conf_record_from_toml rejects it as unknown.
const std::vector<std::string> kEntryOwn = {"full_name",     "local_name", "subdomain", "sender_address", "area",
                                            "address_masks", "cut_marker", "origin",    "overrides",      "list",
                                            "news_area"};

// Appends one entry to the whole file's bytes: fixed part, strings, overrides if any, then the
// list or news area its kind asks for. It works in *out itself and not in a buffer of its own,
// since conf_list_from_toml stores member offsets as positions in *out. The link to the next entry
// stays zero for build_gateway to fill.
bool build_entry(const toml::table& t, const std::string& where, Bytes* out, std::string* err) {
  if (!refuse_computed(t, {"next_offset"}, where, err)) return false;
  size_t fixed = out->size();
  out->resize(fixed + GATE_ENTRY_SIZE, 0);
  if (!conf_record_from_toml(g_gate_entry_table, t, out->data() + fixed, where, err, kEntryOwn)) return false;
  // The bit tells a reader whether an override block follows the strings. Were it accepted without
  // an [overrides] table, dump_overrides would take the next bytes for one.
  if ((*out)[fixed + 7] & GE2_OVERRIDES) {
    *err = where + ".flags2: bit 0 is set by kovconf when the entry has overrides";
    return false;
  }
  uint8_t kind = (*out)[fixed + 5] & GATE_KIND_MASK;
  for (const char* k : kEntryStrings)
    if (!put_string_key(t, k, where, out, err)) return false;
  bool bad;
  // The table's presence sets the bit, even if it is empty; dump_entry likewise shows an empty
  // overrides table, so the block survives a dump and a build.
  if (const toml::table* o = table_of(t, "overrides", where, err, &bad)) {
    (*out)[fixed + 7] |= GE2_OVERRIDES;
    if (!build_overrides(*o, where + ".overrides", out, err)) return false;
  } else if (bad) {
    return false;
  }
  const toml::table* list = table_of(t, "list", where, err, &bad);
  if (bad) return false;
  const toml::table* area = table_of(t, "news_area", where, err, &bad);
  if (bad) return false;
  if (list && kind != GATE_KIND_LIST) {
    *err = where + ".list: only an entry of kind 5 has a list";
    return false;
  }
  if (area && kind != GATE_KIND_NEWS) {
    *err = where + ".news_area: only an entry of kind 7 has a news area";
    return false;
  }
  // Kinds 5 and 7 have their extra part in the file whether or not the description gives it. An
  // absent table is built as an empty one, so the part is written with zero fields and empty
  // strings.
  toml::table empty;
  if (kind == GATE_KIND_LIST && !conf_list_from_toml(list ? *list : empty, where + ".list", out, err)) return false;
  if (kind == GATE_KIND_NEWS) {
    const toml::table& a = area ? *area : empty;
    uint8_t raw[GATE_NEWS_AREA_SIZE] = {};
    if (!conf_record_from_toml(g_gate_news_area_table, a, raw, where + ".news_area", err,
                               {"newsgroup", "second_name"}))
      return false;
    out->insert(out->end(), raw, raw + sizeof raw);
    if (!put_string_key(a, "newsgroup", where + ".news_area", out, err) ||
        !put_string_key(a, "second_name", where + ".news_area", out, err))
      return false;
  }
  return true;
}

const std::vector<std::string> kGatewayOwn = {"news_sender", "default_domain", "akas",           "headers_in",
                                              "headers_out", "inbound_rules",  "outbound_rules", "news_server",
                                              "entry"};

// Lays out the file in one pass: header, news sender, AKAs, header lists, rule sets, news servers,
// entries and last the default domain. The header is reserved as zeros, and each count goes into
// it when its list is reached. dump_gateway reads the parts in this same order, so a change in one
// needs the same change in the other.
bool build_gateway(const toml::table& g, Bytes* out, std::string* err) {
  const std::string w = "gateway";
  if (!refuse_computed(g, kSettingsComputed, w, err)) return false;
  out->assign(GATE_HEADER_SIZE, 0);
  uint8_t* settings = out->data() + GATE_SETTINGS_OFFSET;
  if (!conf_record_from_toml(g_gate_settings_table, g, settings, w, err, kGatewayOwn)) return false;
  if (!put_string_key(g, "news_sender", w, out, err)) return false;
  bool bad;
  const toml::array* akas = array_of(g, "akas", w, err, &bad);
  if (bad) return false;
  size_t n = akas ? akas->size() : 0;
  if (n > 0xFFFF) {
    *err = w + ".akas: at most 65535 addresses";
    return false;
  }
  le_put16(out->data(), uint16_t(n));
  for (size_t i = 0; i < n; ++i) {
    toml::table one;
    // The array element is copied into a table of its own, because conf_record_from_toml reads
    // only named fields.
    one.insert("aka", *akas->get(i));
    uint8_t raw[FTN_ADDR_SIZE] = {};
    if (!conf_record_from_toml(kAkaTable, one, raw, at(w + ".akas", i), err)) return false;
    out->insert(out->end(), raw, raw + sizeof raw);
  }
  // The settings pointer may move as the vector grows: counts go in after.
  uint8_t counts[GATE_SETTINGS_SIZE] = {};
  if (!build_header_lists(g, w, counts, out, err)) return false;
  (*out)[GATE_SETTINGS_OFFSET + 1] = counts[1];
  (*out)[GATE_SETTINGS_OFFSET + 2] = counts[2];
  uint8_t in = 0, outb = 0;
  if (!build_rule_sets(g, "inbound_rules", w, &in, out, err) || !build_rule_sets(g, "outbound_rules", w, &outb, out, err))
    return false;
  (*out)[4] = in;
  (*out)[5] = outb;
  const toml::array* servers = array_of(g, "news_server", w, err, &bad);
  if (bad) return false;
  n = servers ? servers->size() : 0;
  if (n > 255) {
    *err = w + ".news_server: at most 255 servers";
    return false;
  }
  (*out)[6] = uint8_t(n);
  for (size_t i = 0; i < n; ++i) {
    const toml::table* st = servers->get(i)->as_table();
    if (!st) {
      *err = at(w + ".news_server", i) + ": expected a table";
      return false;
    }
    uint8_t raw[GATE_NEWS_SERVER_SIZE] = {};
    if (!conf_record_from_toml(g_gate_news_server_table, *st, raw, at(w + ".news_server", i), err)) return false;
    out->insert(out->end(), raw, raw + sizeof raw);
  }
  const toml::array* entries = array_of(g, "entry", w, err, &bad);
  if (bad) return false;
  n = entries ? entries->size() : 0;
  if (n > 0xFFFF) {
    *err = w + ".entry: at most 65535 entries";
    return false;
  }
  // Header numbers are little-endian: the AKA count at offset 0 and the entry count at offset 2
  // take 16 bits, while the counts at 4, 5 and 6 are single bytes.
  le_put16(out->data() + 2, uint16_t(n));
  for (size_t i = 0; i < n; ++i) {
    const toml::table* et = entries->get(i)->as_table();
    if (!et) {
      *err = at(w + ".entry", i) + ": expected a table";
      return false;
    }
    size_t start = out->size();
    if (!build_entry(*et, at(w + ".entry", i), out, err)) return false;
    // An entry begins with the file position of the next one, known only after this entry is
    // complete. If entry 1 starts at 200 and ends at 350, the value 350 is stored at 200. The last
    // entry keeps 0.
    if (i + 1 < n) le_put32(out->data() + start, uint32_t(out->size()));
  }
  if (const toml::node* d = g.get("default_domain")) {
    std::string s;
    if (!conf_string_from_toml(*d, &s, w + ".default_domain", err)) return false;
    // A given but empty domain is an error. To have none, the key is left out, and the offset at
    // 63 stays 0, which dump_gateway takes as no domain.
    bool ok = !s.empty();
    for (char c : s) ok = ok && (std::isalnum(uint8_t(c)) || c == '.' || c == '-');
    if (!ok) {
      *err = w + ".default_domain: expected a domain name (letters, digits, '.' and '-')";
      return false;
    }
    le_put32(out->data() + 63, uint32_t(out->size()));
    out->insert(out->end(), s.begin(), s.end());
    out->push_back(0);
  }
  // Positions were cut to 32 bits as they were stored. Testing the final size is enough, as no
  // stored position lies beyond it and nothing has been written to disk yet.
  if (out->size() > 0x7FFFFFFF) {
    *err = w + ": the file would be larger than 2 GiB";
    return false;
  }
  return true;
}

// ---- dumping ----

struct Dump {
  // A reference, so the file's bytes must outlive the Dump; conf_gateway_dump keeps them in a
  // local variable throughout.
  const Bytes& d;
  std::string path;
  std::string* err;

  bool fixed(size_t pos, size_t n, const char* what) {
    // The position is compared first because the subtraction is unsigned: with 100 bytes and pos
    // 120 it would wrap to a huge number and pass. Asking for exactly the bytes that are left is
    // allowed.
    if (pos > d.size() || d.size() - pos < n) {
      *err = path + ": cut short in " + what;
      return false;
    }
    return true;
  }
};

void drop_computed(toml::table* t, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) t->erase(k);
}

void merge(toml::table* into, toml::table&& from) {
  // On a key both tables have, the value from `from` wins.
  for (auto&& [k, v] : from) into->insert_or_assign(k.str(), std::move(v));
}

// The names stand behind the items of both lists, not behind each item. The first loop therefore
// makes all tables without names, and the second goes over them again to add the names.
bool dump_header_lists(Dump& dp, size_t* pos, unsigned na, unsigned nb, toml::table* t) {
  unsigned n[2] = {na, nb};
  toml::array lists[2];
  for (int k = 0; k < 2; ++k)
    for (unsigned i = 0; i < n[k]; ++i) {
      if (!dp.fixed(*pos, GATE_HEADER_ITEM_SIZE, "a header-name list")) return false;
      lists[k].push_back(conf_record_to_toml(g_gate_header_item_table, dp.d.data() + *pos));
      *pos += GATE_HEADER_ITEM_SIZE;
    }
  const char* keys[2] = {"headers_in", "headers_out"};
  for (int k = 0; k < 2; ++k) {
    for (unsigned i = 0; i < n[k]; ++i)
      if (!take_string_key(dp.d, pos, lists[k].get(i)->as_table(), "name", dp.path, dp.err)) return false;
    if (n[k]) t->insert_or_assign(keys[k], std::move(lists[k]));
  }
  return true;
}

bool dump_rule_sets(Dump& dp, size_t* pos, unsigned n, const char* key, toml::table* t) {
  toml::array a;
  if (!conf_items_to_toml(dp.d, pos, n, dp.path, key, &a, dp.err)) return false;
  if (n) t->insert_or_assign(key, std::move(a));
  return true;
}

// The counts for all the variable parts lie in the fixed block, so they are read before *pos moves
// on. The two field tables are merged into one TOML table, the form build_overrides splits again.
bool dump_overrides(Dump& dp, size_t* pos, toml::table* o) {
  if (!dp.fixed(*pos, GATE_OVERRIDES_SIZE, "an entry's overrides")) return false;
  const uint8_t* f = dp.d.data() + *pos;
  *o = conf_record_to_toml(g_gate_overrides_table, f);
  drop_computed(o, {"inbound_rule_count", "outbound_rule_count"});
  const uint8_t* s = f + GATE_OVERRIDES_SETTINGS;
  toml::table st = conf_record_to_toml(g_gate_settings_table, s);
  drop_computed(&st, kSettingsComputed);
  merge(o, std::move(st));
  unsigned in = f[0], outb = f[1], na = s[1], nb = s[2], rules = s[54];
  *pos += GATE_OVERRIDES_SIZE;
  if (!take_string_key(dp.d, pos, o, "news_sender", dp.path, dp.err)) return false;
  if (!dump_header_lists(dp, pos, na, nb, o)) return false;
  if (!dump_rule_sets(dp, pos, in, "inbound_rules", o) || !dump_rule_sets(dp, pos, outb, "outbound_rules", o))
    return false;
  toml::array ra;
  for (unsigned i = 0; i < rules; ++i) {
    if (!dp.fixed(*pos, HDR_RULE_SIZE, "an entry's rules")) return false;
    ra.push_back(conf_rule_to_toml(dp.d.data() + *pos));
    *pos += HDR_RULE_SIZE;
  }
  if (rules) o->insert_or_assign("rules", std::move(ra));
  return true;
}

// The position is passed by value: the caller still needs the entry's start afterwards, to read
// the link to the next one.
bool dump_entry(Dump& dp, size_t pos, toml::table* t) {
  if (!dp.fixed(pos, GATE_ENTRY_SIZE, "an entry")) return false;
  uint8_t fixed[GATE_ENTRY_SIZE];
  // Worked on as a copy, so that the overrides bit can be cleared before the fields are shown. A
  // build refuses flags2 with that bit, as the [overrides] table alone stands for it.
  std::memcpy(fixed, dp.d.data() + pos, sizeof fixed);
  bool overrides = fixed[7] & GE2_OVERRIDES;
  fixed[7] &= uint8_t(~GE2_OVERRIDES);
  uint8_t kind = fixed[5] & GATE_KIND_MASK;
  *t = conf_record_to_toml(g_gate_entry_table, fixed);
  t->erase("next_offset");
  pos += GATE_ENTRY_SIZE;
  for (const char* k : kEntryStrings)
    if (!take_string_key(dp.d, &pos, t, k, dp.path, dp.err)) return false;
  if (overrides) {
    toml::table o;
    if (!dump_overrides(dp, &pos, &o)) return false;
    t->insert_or_assign("overrides", std::move(o));
  }
  if (kind == GATE_KIND_LIST) {
    toml::table lt;
    if (!conf_list_to_toml(dp.d, pos, &lt, dp.path, dp.err)) return false;
    // An empty list or news area is left out without loss, since build_entry writes that part for
    // the kind alone.
    if (!lt.empty()) t->insert_or_assign("list", std::move(lt));
  }
  if (kind == GATE_KIND_NEWS) {
    if (!dp.fixed(pos, GATE_NEWS_AREA_SIZE, "a news area")) return false;
    toml::table at = conf_record_to_toml(g_gate_news_area_table, dp.d.data() + pos);
    pos += GATE_NEWS_AREA_SIZE;
    if (!take_string_key(dp.d, &pos, &at, "newsgroup", dp.path, dp.err) ||
        !take_string_key(dp.d, &pos, &at, "second_name", dp.path, dp.err))
      return false;
    if (!at.empty()) t->insert_or_assign("news_area", std::move(at));
  }
  return true;
}

// Reads the header's counts first and then walks the parts with one running position, each part
// starting where the one before ended. Only entries and the default domain are reached through
// stored offsets.
bool dump_gateway(Dump& dp, toml::table* g) {
  if (!dp.fixed(0, GATE_HEADER_SIZE, "the header")) return false;
  const uint8_t* h = dp.d.data();
  unsigned akas = le_get16(h), entries = le_get16(h + 2), in = h[4], outb = h[5], servers = h[6];
  const uint8_t* s = h + GATE_SETTINGS_OFFSET;
  unsigned na = s[1], nb = s[2];
  uint32_t domain_at = le_get32(h + 63);
  *g = conf_record_to_toml(g_gate_settings_table, s);
  drop_computed(g, kSettingsComputed);
  size_t pos = GATE_HEADER_SIZE;
  if (!take_string_key(dp.d, &pos, g, "news_sender", dp.path, dp.err)) return false;
  toml::array aa;
  for (unsigned i = 0; i < akas; ++i) {
    if (!dp.fixed(pos, FTN_ADDR_SIZE, "the AKAs")) return false;
    toml::table one = conf_record_to_toml(kAkaTable, dp.d.data() + pos);
    pos += FTN_ADDR_SIZE;
    // An all-zero address gives no "aka" key, as zero fields are left out. It is written out in
    // full here, because skipping it would shorten the list and shift the addresses behind it.
    if (const toml::node* a = one.get("aka"))
      aa.push_back(*a);
    else
      aa.push_back("0:0/0");
  }
  if (akas) g->insert_or_assign("akas", std::move(aa));
  if (!dump_header_lists(dp, &pos, na, nb, g)) return false;
  if (!dump_rule_sets(dp, &pos, in, "inbound_rules", g) || !dump_rule_sets(dp, &pos, outb, "outbound_rules", g))
    return false;
  toml::array sa;
  for (unsigned i = 0; i < servers; ++i) {
    if (!dp.fixed(pos, GATE_NEWS_SERVER_SIZE, "the news servers")) return false;
    sa.push_back(conf_record_to_toml(g_gate_news_server_table, dp.d.data() + pos));
    pos += GATE_NEWS_SERVER_SIZE;
  }
  if (servers) g->insert_or_assign("news_server", std::move(sa));
  toml::array ea;
  // Start positions already visited. A link back to one of them, or a zero link while entries are
  // still due, stops the dump with an error; without this, a loop would repeat entries until the
  // count ran out.
  std::map<size_t, bool> seen;
  for (unsigned i = 0; i < entries; ++i) {
    if (seen.count(pos) || pos < GATE_HEADER_SIZE) {
      *dp.err = dp.path + ": the entry chain loops";
      return false;
    }
    seen[pos] = true;
    toml::table et;
    if (!dump_entry(dp, pos, &et)) return false;
    ea.push_back(std::move(et));
    // The next entry is found through the link, not at the end of this one, so files whose entries
    // are out of order or have gaps are read too. dump_entry has already checked that these bytes
    // exist. The last entry's link is loaded as well but not followed, as the count ends the loop.
    pos = le_get32(dp.d.data() + pos);
  }
  if (entries) g->insert_or_assign("entry", std::move(ea));
  if (domain_at != 0) {
    size_t p = domain_at;
    if (!take_string_key(dp.d, &p, g, "default_domain", dp.path, dp.err)) return false;
  }
  return true;
}

}  // namespace

int conf_gateway_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* n = root.get("gateway");
  if (!n) return 1;
  const toml::table* g = n->as_table();
  if (!g) {
    *err = "gateway: expected a table";
    return -1;
  }
  Bytes out;
  if (!build_gateway(*g, &out, err)) return -1;
  return conf_write_file(dir + "/gateway.kov", out, err) ? 0 : -1;
}

int conf_gateway_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/gateway.kov";
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  Bytes d;
  if (!conf_read_file(path, &d, err)) return -1;
  Dump dp{d, path, err};
  toml::table g;
  if (!dump_gateway(dp, &g)) return -1;
  // The root table is changed only after the whole file was read, so a failed dump leaves no
  // partial [gateway] in it.
  root->insert_or_assign("gateway", std::move(g));
  return 0;
}
