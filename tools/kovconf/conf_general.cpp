// general.kov: the [general] table. Record fields by their names through
// the field tables of core/cfg_general.h; the tables behind the record as
// arrays (akas, zone_map, domains, profiles, drive_map, the pack and unpack
// tables) and the mail accounts as [[general.account]] with their
// address-pattern items and strings. Counts and pointer slots are filled in
// here, never written by the sysop. The record and each account are
// scrambled exactly as the loader descrambles them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/cfg_general.h"
#include "core/cipher.h"
#include "core/le.h"
#include "tools/kovconf/conf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The index is shown one-based, so the first entry of general.akas appears in an error as
// "general.akas[1]".
std::string at(const std::string& where, size_t i) { return where + "[" + std::to_string(i + 1) + "]"; }

// Gives back a reference rather than a pointer, so callers use the result without a null check;
// that holds only because a missing name stops the program here.
const RecField& field(const RecTable& t, const char* name) {
  const RecField* f = rec_find(t, name);
  // The names below are this file's own: a missing one is a programming error.
  if (f == nullptr) __builtin_trap();
  return *f;
}

// ---- counts ----

// A count kept in (part of) a record field, filled from an array.
struct CountField {
  const char* field;
  // Must be a run of low bits starting at bit 0: fill_count ORs the count in without a shift and
  // also takes the mask as the highest count allowed.
  uint64_t mask;
  const char* array;  // the key whose length it is
};

// The order of these rows does not matter, as each one is filled and checked on its own. The
// "node" row is the odd one: its array stands at the root of the file, not inside [general]. Masks
// such as 0x0F leave the other bits of the field to the sysop.
const CountField kGeneralCounts[] = {
    {"node_count", 0xFFFF, "node"},
    {"aka_count", 0xFF, "akas"},
    {"zone_map_count", 0xFF, "zone_map"},
    {"domain_count", 0xFF, "domains"},
    {"profile_select", 0x0F, "profiles"},
    {"drive_map_count", 0x1F, "drive_map"},
    {"account_count", 0xFF, "account"},
    {"pack_cmd_count", 0x3F, "pack_cmds"},
    {"unpack_cmd_count", 0x3F, "unpack_cmds"},
    {"spare_pack_count_1", 0x3F, "spare_pack_cmds_1"},
    {"spare_pack_count_2", 0x3F, "spare_pack_cmds_2"},
    {"spare_pack_count_3", 0x3F, "spare_pack_cmds_3"},
    {"spare_unpack_count_1", 0x3F, "spare_unpack_cmds_1"},
    {"spare_unpack_count_2", 0x3F, "spare_unpack_cmds_2"},
    {"spare_unpack_count_3", 0x3F, "spare_unpack_cmds_3"},
};

// The pack and unpack tables in file order, with the field of each count.
struct ArchiverTable {
  const char* key;
  const char* count_field;
  // Chooses between g_pack_table and g_unpack_table, and with it whether switch_char is read as a
  // character.
  bool pack;
};
// Both the build and the dump walk this list from top to bottom, and the file holds no offsets, so
// moving a row changes the file format.
const ArchiverTable kArchiverTables[] = {
    {"spare_pack_cmds_1", "spare_pack_count_1", true},
    {"spare_pack_cmds_2", "spare_pack_count_2", true},
    {"spare_pack_cmds_3", "spare_pack_count_3", true},
    {"pack_cmds", "pack_cmd_count", true},
    {"spare_unpack_cmds_1", "spare_unpack_count_1", false},
    {"spare_unpack_cmds_2", "spare_unpack_count_2", false},
    {"spare_unpack_cmds_3", "spare_unpack_count_3", false},
    {"unpack_cmds", "unpack_cmd_count", false},
};

// After the record's keys are in: the count bits must still be clear (the
// sysop gave none), then they get the array's length.
bool fill_count(const RecTable& t, const char* name, uint64_t mask, size_t count, uint8_t* bytes,
                const std::string& where, const char* array, std::string* err) {
  const RecField& f = field(t, name);
  uint64_t v = rec_get_uint(f, bytes);
  // Only the counted bits are tested; a sysop may still set the rest of the same field.
  if (v & mask) {
    *err = where + "." + name + ": the count is filled in from " + array + "; leave it out";
    return false;
  }
  // The mask doubles as the limit: with 0x1F, 31 entries pass and 32 are refused, since 32 would
  // spill into the neighbouring bits.
  if (count > mask) {
    *err = where + "." + array + ": " + std::to_string(count) + " entries, at most " + std::to_string(mask);
    return false;
  }
  // The masked bits of v are known to be zero here, so the OR keeps the other bits: v = 0x40 with
  // 3 entries under mask 0x1F becomes 0x43.
  rec_set_uint(f, bytes, v | count);
  return true;
}

// The dump's counterpart to fill_count. A count left in the shown record could end up in the text,
// and the next build would refuse it as given by the sysop.
void clear_bits(const RecTable& t, const char* name, uint64_t mask, uint8_t* bytes) {
  const RecField& f = field(t, name);
  rec_set_uint(f, bytes, rec_get_uint(f, bytes) & ~mask);
}

// ---- single characters and strings ----

// A byte shown as a one-character string (a drive letter, a switch
// character, a job grade); bytes that are not printable as integers.
bool char_from_toml(const toml::node& n, uint8_t* out, const std::string& key, std::string* err) {
  // The type decides the meaning: the string "5" stores byte 0x35, the integer 5 stores byte 5. A
  // space is outside the accepted character range, so it has to be written as 32. A string or
  // number out of range falls through to the common error.
  if (const toml::value<std::string>* s = n.as_string()) {
    const std::string& t = s->get();
    if (t.size() == 1 && uint8_t(t[0]) > 0x20 && uint8_t(t[0]) < 0x7f) {
      *out = uint8_t(t[0]);
      return true;
    }
  } else if (const toml::value<int64_t>* v = n.as_integer()) {
    if (v->get() >= 0 && v->get() <= 255) {
      *out = uint8_t(v->get());
      return true;
    }
  }
  *err = key + ": expected one printable character (or a byte value 0..255)";
  return false;
}

void char_to_toml(toml::table& tab, const char* name, uint8_t c) {
  // Zero means not set. No key is written for it, and a build that finds no key leaves the zeroed
  // byte as it is.
  if (c == 0) return;
  if (c > 0x20 && c < 0x7f) tab.insert_or_assign(name, std::string(1, char(c)));
  else tab.insert_or_assign(name, int64_t(c));
}

// Strings behind the records are read back one line of at most 511
// characters, ending at NUL, CR or LF; a string of 511 would swallow the
// next one's start.
bool string_from_toml(const toml::node& n, std::string* out, const std::string& key, std::string* err) {
  const toml::value<std::string>* s = n.as_string();
  if (!s) {
    *err = key + ": expected a string";
    return false;
  }
  const std::string& t = s->get();
  // The explicit length 3 makes the NUL part of the search set; built from the literal alone, the
  // string would end before it and NUL characters would pass.
  if (t.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    *err = key + ": a string must not hold line ends or NUL characters";
    return false;
  }
  // One less than the reader's limit. At CFG_STRING_MAX characters Reader::string stops without
  // consuming the terminator, and the next read would then find that NUL and return an empty
  // string.
  if (t.size() > CFG_STRING_MAX - 1) {
    *err = key + ": string longer than " + std::to_string(CFG_STRING_MAX - 1) + " bytes";
    return false;
  }
  *out = t;
  return true;
}

// Needs a string without NUL or line ends, which string_from_toml ensures. An empty string still
// writes its one NUL, so it keeps its place in the sequence.
void put_string(Bytes& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// A null result has two meanings: with *bad false the key is absent, which callers treat as an
// empty array; with *bad true it has the wrong type and *err is set. Callers must look at *bad
// before they go on.
const toml::array* array_of(const toml::table& tab, const char* key, const std::string& where, std::string* err,
                            bool* bad) {
  const toml::node* n = tab.get(key);
  *bad = false;
  if (!n) return nullptr;
  const toml::array* a = n->as_array();
  if (!a) {
    *err = where + "." + key + ": expected an array";
    *bad = true;
  }
  return a;
}

// Needs i below the array's size. Null means that the entry is not a table and that *err names it.
const toml::table* table_at(const toml::array& a, size_t i, const std::string& where, std::string* err) {
  const toml::table* t = a.get(i)->as_table();
  if (!t) *err = at(where, i) + ": expected a table";
  return t;
}

// ---- simple record arrays ----

struct CharField {
  const char* name;
  uint32_t off;
  bool upper;  // a-z become A-Z (drive letters)
};

// Appends one record of t.size bytes for each table, in array order. On failure the records
// already converted stay in out, so the caller must drop the buffer.
bool records_from_toml(const toml::array& a, const RecTable& t, const std::string& where,
                       const std::vector<CharField>& chars, Bytes& out, std::string* err) {
  std::vector<std::string> extra;
  // These keys are named as extra so that the field table leaves them to the character step below.
  for (const CharField& c : chars) extra.push_back(c.name);
  for (size_t i = 0; i < a.size(); ++i) {
    const toml::table* tab = table_at(a, i, where, err);
    if (!tab) return false;
    Bytes rec(t.size, 0);
    std::string w = at(where, i);
    if (!conf_record_from_toml(t, *tab, rec.data(), w, err, extra)) return false;
    for (const CharField& c : chars) {
      const toml::node* n = tab->get(c.name);
      if (!n) continue;
      if (!char_from_toml(*n, &rec[c.off], w + "." + c.name, err)) return false;
      // Works on the stored byte, so both "c" and the integer 99 end up as 'C' (67).
      if (c.upper && rec[c.off] >= 'a' && rec[c.off] <= 'z') rec[c.off] = uint8_t(rec[c.off] - 'a' + 'A');
    }
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return true;
}

// p must hold n whole records; the callers make sure of that by taking n * t.size bytes from the
// Reader first.
toml::array records_to_toml(const uint8_t* p, size_t n, const RecTable& t, const std::vector<CharField>& chars) {
  toml::array a;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* rec = p + i * t.size;
    toml::table tab = conf_record_to_toml(t, rec);
    for (const CharField& c : chars) {
      // char_to_toml writes nothing for a zero byte, so whatever the field table made of this key
      // has to go first.
      tab.erase(c.name);
      char_to_toml(tab, c.name, rec[c.off]);
    }
    a.push_back(std::move(tab));
  }
  return a;
}

// The numbers are byte offsets within one record and are not looked up by name, so they must
// follow any change to the record's layout. Drive letters are folded to upper case, switch
// characters keep their case.
const std::vector<CharField> kDriveChars = {{"letter", 0, true}};
const std::vector<CharField> kPackChars = {{"switch_char", 84, false}};

// ---- address-pattern items ----

bool items_from_toml(const toml::array& items, const std::string& where, Bytes& out, std::string* err) {
  for (size_t i = 0; i < items.size(); ++i) {
    const toml::table* tab = table_at(items, i, where, err);
    if (!tab) return false;
    std::string w = at(where, i);
    uint8_t head[HDR_RULESET_HEAD_SIZE] = {};
    // The head holds only the flags; "text" and "rules" are variable in length and are written
    // behind it.
    if (!conf_record_from_toml(g_hdr_ruleset_table, *tab, head, w, err, {"text", "rules"})) return false;
    bool bad;
    const toml::array* rules = array_of(*tab, "rules", w, err, &bad);
    if (bad) return false;
    // Called with a count of 0, this only checks that the sysop left the count bits clear. The
    // real count sits in the high bits, so it cannot go through fill_count and is shifted in
    // below.
    if (!fill_count(g_hdr_ruleset_table, "flags", 0xF8, 0, head, w, "rules", err)) return false;
    size_t n = rules ? rules->size() : 0;
    // The five bits of 0xF8 hold 31 at most; a larger count would lose its top bits when cut to
    // one byte.
    if (n > 31) {
      *err = w + ".rules: " + std::to_string(n) + " conditions, at most 31";
      return false;
    }
    head[0] = uint8_t(head[0] | n << HDR_COUNT_SHIFT);
    // The order is head, then the text if the action has one, then the rules. items_to_toml reads
    // in the same order and finds each part only by where the one before it ended.
    out.insert(out.end(), head, head + sizeof head);
    const toml::node* text = tab->get("text");
    // With the text action a string is written even when the key is absent, because the reader
    // expects one for each such item. An item without text thus gets a single NUL.
    if ((head[0] & HDR_ACTION_MASK) == HDR_ACTION_TEXT) {
      std::string s;
      if (text && !string_from_toml(*text, &s, w + ".text", err)) return false;
      put_string(out, s);
    } else if (text) {
      *err = w + ".text: only an item with action 2 carries a text";
      return false;
    }
    for (size_t r = 0; r < n; ++r) {
      const toml::table* rt = table_at(*rules, r, w + ".rules", err);
      if (!rt) return false;
      uint8_t rec[HDR_RULE_SIZE];
      if (!conf_rule_from_toml(*rt, at(w + ".rules", r), rec, err)) return false;
      out.insert(out.end(), rec, rec + sizeof rec);
    }
  }
  return true;
}

// ---- accounts ----

// Every layout table's keys, to tell a setting of another account type
// from an unknown key.
bool is_layout_key(const std::string& key, const RecTable* const* tables, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (rec_find(*tables[k], key.c_str())) return true;
  return false;
}

// Used only to word the error: a key found here but not in the account's own layouts belongs to
// another account type.
const RecTable* const kAllLayouts[] = {&g_account_pop3_table, &g_account_uucp_table, &g_account_fido_table,
                                       &g_account_dir2_table, &g_account_dir_table, &g_account_mbox_table};
const size_t kAllLayoutCount = sizeof kAllLayouts / sizeof kAllLayouts[0];

// Account keys handled here rather than by the field tables.
const char* const kAccountOwnKeys[] = {"items", "text_a", "text_b", "fido_password", "uucp_grade"};

bool own_account_key(const std::string& k) {
  for (const char* o : kAccountOwnKeys)
    if (k == o) return true;
  return false;
}

bool account_from_toml(const toml::table& tab, const std::string& w, CipherCtx* ctx, Bytes& out,
                       std::string* err) {
  uint8_t rec[CFG_ACCOUNT_SIZE] = {};
  uint8_t type = 0;
  // The type is read ahead of all other keys because it decides which layouts apply. Without the
  // key it stays 0. The gateway bit shares the type's byte but is no part of this number; it comes
  // in through its own key.
  if (const toml::node* n = tab.get("account_type")) {
    const toml::value<int64_t>* v = n->as_integer();
    if (!v || v->get() < 0 || v->get() > MAT_MBOX) {
      *err = w + ".account_type: expected an account type 0..12";
      return false;
    }
    type = uint8_t(v->get());
  }
  const RecTable* layouts[3];
  size_t nl = cfg_account_layouts(type, layouts);
  std::vector<std::string> layout_keys;
  for (auto&& [k, v] : tab) {
    std::string key(k.str());
    // The account's own layouts are asked first, so a key that several layouts share is accepted
    // as long as one of them is in use.
    if (is_layout_key(key, layouts, nl)) {
      layout_keys.push_back(key);
    } else if (is_layout_key(key, kAllLayouts, kAllLayoutCount)) {
      *err = w + "." + key + ": not a setting of account type " + std::to_string(type);
      return false;
    }
  }
  std::vector<std::string> extra(std::begin(kAccountOwnKeys), std::end(kAccountOwnKeys));
  // The layout keys are passed as extra in this first pass, so the common table leaves them alone;
  // the loop below gives each one to its layout.
  extra.insert(extra.end(), layout_keys.begin(), layout_keys.end());
  if (!conf_record_from_toml(g_account_table, tab, rec, w, err, extra)) return false;
  for (size_t k = 0; k < nl; ++k) {
    // Each layout takes its own keys; everything else was checked above.
    std::vector<std::string> others;
    for (auto&& [key, v] : tab) {
      std::string s(key.str());
      // Keys of the other layouts, common keys and those handled by hand all go on the list of
      // keys to leave alone. Each layout then writes just its own fields into the same record.
      if (!rec_find(*layouts[k], s.c_str()) || own_account_key(s)) others.push_back(s);
    }
    if (!conf_record_from_toml(*layouts[k], tab, rec, w, err, others)) return false;
  }
  if (const toml::node* n = tab.get("uucp_grade"); n && type == MAT_UUCP)
    if (!char_from_toml(*n, &rec[field(g_account_uucp_table, "uucp_grade").off], w + ".uucp_grade", err))
      return false;
  if (const toml::node* n = tab.get("fido_password"); n && (type == MAT_NETMAIL || type == MAT_PACKET)) {
    std::string pw;
    // The type test comes first and guards the as_string() access after it. Eight characters fill
    // the field with no NUL behind them; a shorter password such as "abc" copies 3 bytes and
    // leaves the rest of the field as it was.
    if (!n->is_string() || (pw = n->as_string()->get()).size() > 8 || pw.find('\0') != std::string::npos) {
      *err = w + ".fido_password: expected a string of at most 8 characters";
      return false;
    }
    std::memcpy(rec + field(g_account_fido_table, "fido_password").off, pw.data(), pw.size());
  }

  bool bad;
  const toml::array* items = array_of(tab, "items", w, err, &bad);
  if (bad) return false;
  if (!fill_count(g_account_table, "item_count", 0xFF, items ? items->size() : 0, rec, w, "items", err))
    return false;
  // Byte 402 now holds the type and the gateway bit together, as the record's keys have been
  // stored by this point.
  bool gateway = (rec[402] & MA_TYPE_GATEWAY) != 0;
  std::string text_a, text_b;
  const toml::node* na = tab.get("text_a");
  const toml::node* nb = tab.get("text_b");
  if ((na || nb) && !gateway) {
    *err = w + "." + (na ? "text_a" : "text_b") + ": only a gateway account (gateway = true) has these strings";
    return false;
  }
  if (na && !string_from_toml(*na, &text_a, w + ".text_a", err)) return false;
  if (nb && !string_from_toml(*nb, &text_b, w + ".text_b", err)) return false;
  // flags2 bit 0 says that the second string follows.
  if (!fill_count(g_account_table, "flags2", MA_FLAGS2_TEXT_B, nb ? 1 : 0, rec, w, "text_b", err)) return false;

  // All fields must be final before this step, since later changes would write plain bytes into
  // scrambled ones. The first CFG_ACCOUNT_PLAIN bytes stay readable. The context is shared with
  // the general record and the other accounts, so the order of calls must match the one in the
  // dump.
  cipher_encrypt(ctx, rec + CFG_ACCOUNT_PLAIN, CFG_ACCOUNT_SIZE - CFG_ACCOUNT_PLAIN);
  out.insert(out.end(), rec, rec + sizeof rec);
  if (items && !items_from_toml(*items, w + ".items", out, err)) return false;
  // A gateway account has a first string in every case, empty if the key is absent, because the
  // reader always takes one. The second is written only when its flag bit was set above; otherwise
  // the reader would run into the next account.
  if (gateway) {
    put_string(out, text_a);
    if (nb) put_string(out, text_b);
  }
  return true;
}

// ---- reading the file back ----

struct Reader {
  // The Reader only borrows the bytes and the error string; both must outlive it, and pointers
  // handed out by take point into these bytes.
  const Bytes& b;
  size_t pos = 0;
  std::string path;
  std::string* err;

  bool take(size_t n, const uint8_t** p, const std::string& what) {
    // Comparing against what is left cannot overflow, since pos never passes the end; pos + n
    // could wrap for a huge n.
    if (b.size() - pos < n) {
      *err = path + ": cut short in " + what;
      return false;
    }
    *p = b.data() + pos;
    pos += n;
    return true;
  }
  // As the loader's line reader: at most 511 characters, up to NUL, LF,
  // CR or CR LF.
  bool string(std::string* out, const std::string& what) {
    std::string s;
    // A local position is used so that a failed read leaves pos where it was.
    size_t p = pos;
    bool ended = false;
    // After CFG_STRING_MAX characters the loop ends without looking at the next byte, so a
    // terminator standing there is left for the next read.
    while (s.size() < CFG_STRING_MAX && p < b.size()) {
      uint8_t c = b[p++];
      if (c == 0 || c == '\n') {
        ended = true;
        break;
      }
      if (c == '\r') {
        if (p < b.size() && b[p] == '\n') ++p;
        ended = true;
        break;
      }
      s += char(c);
    }
    // Running out of bytes before a terminator is an error, but a string that reached the full
    // length needs none.
    if (!ended && s.size() < CFG_STRING_MAX) {
      *err = path + ": cut short in " + what;
      return false;
    }
    pos = p;
    *out = s;
    return true;
  }
};

bool items_to_toml(Reader& rd, unsigned count, const std::string& where, toml::array* out) {
  for (unsigned i = 0; i < count; ++i) {
    std::string w = at(where, i);
    const uint8_t* head;
    if (!rd.take(HDR_RULESET_HEAD_SIZE, &head, w)) return false;
    // A copy, because the count bits get cleared for display and the file's bytes are const.
    uint8_t h[HDR_RULESET_HEAD_SIZE] = {head[0], head[1]};
    unsigned n = h[0] >> HDR_COUNT_SHIFT;
    clear_bits(g_hdr_ruleset_table, "flags", 0xF8, h);
    toml::table tab = conf_record_to_toml(g_hdr_ruleset_table, h);
    if ((head[0] & HDR_ACTION_MASK) == HDR_ACTION_TEXT) {
      std::string s;
      if (!rd.string(&s, w + ".text")) return false;
      // An empty text needs no key: the build writes the empty string again from the action alone.
      if (!s.empty()) tab.insert_or_assign("text", s);
    }
    toml::array rules;
    for (unsigned r = 0; r < n; ++r) {
      const uint8_t* rec;
      if (!rd.take(HDR_RULE_SIZE, &rec, at(w + ".rules", r))) return false;
      rules.push_back(conf_rule_to_toml(rec));
    }
    if (n) tab.insert_or_assign("rules", std::move(rules));
    out->push_back(std::move(tab));
  }
  return true;
}

bool account_to_toml(Reader& rd, CipherCtx* ctx, const std::string& w, toml::table* out) {
  const uint8_t* p;
  if (!rd.take(CFG_ACCOUNT_SIZE, &p, w)) return false;
  uint8_t rec[CFG_ACCOUNT_SIZE];
  // Descrambled in a copy, which leaves the file buffer as it was read.
  std::memcpy(rec, p, sizeof rec);
  cipher_decrypt(ctx, rec + CFG_ACCOUNT_PLAIN, CFG_ACCOUNT_SIZE - CFG_ACCOUNT_PLAIN);
  unsigned items = rec[405];
  uint8_t type = rec[402];
  bool text_b = (rec[404] & MA_FLAGS2_TEXT_B) != 0;
  // Two copies are kept: rec with the values as stored, and shown with the filled-in bits cleared,
  // which is what gets printed.
  uint8_t shown[CFG_ACCOUNT_SIZE];
  std::memcpy(shown, rec, sizeof shown);
  clear_bits(g_account_table, "item_count", 0xFF, shown);
  clear_bits(g_account_table, "flags2", MA_FLAGS2_TEXT_B, shown);
  toml::table tab = conf_record_to_toml(g_account_table, shown);
  const RecTable* layouts[3];
  size_t nl = cfg_account_layouts(type, layouts);
  for (size_t k = 0; k < nl; ++k) {
    toml::table part = conf_record_to_toml(*layouts[k], shown);
    // The file format has no sub-tables for layouts, so their keys are merged into the account's
    // own table; on equal names the later layout wins.
    for (auto&& [key, v] : part) tab.insert_or_assign(key, v);
  }
  // The type byte may carry the gateway bit, so it is masked off before the comparison. The build
  // compares directly because its type comes from account_type alone.
  if ((type & MA_TYPE_MASK) == MAT_UUCP) {
    tab.erase("uucp_grade");
    char_to_toml(tab, "uucp_grade", rec[field(g_account_uucp_table, "uucp_grade").off]);
  }
  // The key is present only if one of the layouts in use printed it. strnlen stops at 8 because a
  // full-length password has no NUL behind it.
  if (tab.get("fido_password")) {
    const char* pw = reinterpret_cast<const char*>(rec + field(g_account_fido_table, "fido_password").off);
    tab.insert_or_assign("fido_password", std::string(pw, strnlen(pw, 8)));
  }
  toml::array list;
  if (!items_to_toml(rd, items, w + ".items", &list)) return false;
  if (items) tab.insert_or_assign("items", std::move(list));
  if (type & MA_TYPE_GATEWAY) {
    std::string a, b;
    if (!rd.string(&a, w + ".text_a")) return false;
    // An empty first string can be left out, since the build writes one for each gateway anyway.
    if (!a.empty()) tab.insert_or_assign("text_a", a);
    if (text_b) {
      if (!rd.string(&b, w + ".text_b")) return false;
      // An empty second string still says that there is one.
      tab.insert_or_assign("text_b", b);
    }
  } else if (text_b) {
    // The loader reads no string for an account that is no gateway; the
    // bit alone cannot be written back through text_b.
    *rd.err = w + ": flags2 bit 0 is set on an account that is no gateway; kovconf cannot show it";
    return false;
  }
  *out = std::move(tab);
  return true;
}

}  // namespace

// Appends to out as it goes, so after a failure out may end in a partial item.
bool conf_items_from_toml(const toml::array& items, const std::string& where, std::vector<uint8_t>& out,
                          std::string* err) {
  return items_from_toml(items, where, out, err);
}

// Reads count items from *pos on. *pos moves only on success, to the first byte behind the last
// item.
bool conf_items_to_toml(const std::vector<uint8_t>& bytes, size_t* pos, unsigned count, const std::string& path,
                        const std::string& where, toml::array* out, std::string* err) {
  Reader rd{bytes, *pos, path, err};
  if (!items_to_toml(rd, count, where, out)) return false;
  *pos = rd.pos;
  return true;
}

bool conf_string_from_toml(const toml::node& n, std::string* out, const std::string& key, std::string* err) {
  return string_from_toml(n, out, key, err);
}

// Takes one string at *pos with the loader's line rules and moves *pos past its terminator; after
// a failure *pos is unchanged.
bool conf_take_string(const std::vector<uint8_t>& bytes, size_t* pos, std::string* out, const std::string& path,
                      const std::string& what, std::string* err) {
  Reader rd{bytes, *pos, path, err};
  if (!rd.string(out, what)) return false;
  *pos = rd.pos;
  return true;
}

// Returns 1 if there is no [general] table, in which case no file is written, 0 once the file is
// written, and -1 with *err set on failure.
int conf_general_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* gn = root.get("general");
  if (!gn) return 1;
  const toml::table* g = gn->as_table();
  if (!g) {
    *err = "general: expected a table";
    return -1;
  }
  const std::string w = "general";
  std::vector<std::string> extra = {"akas", "zone_map", "domains", "profiles", "drive_map", "account"};
  for (const ArchiverTable& a : kArchiverTables) extra.push_back(a.key);
  Bytes rec(CFG_GENERAL_SIZE, 0);
  if (!conf_record_from_toml(g_general_table, *g, rec.data(), w, err, extra)) return -1;
  // A version given by the sysop is kept; only an absent key gets the current one.
  if (!g->get("version")) le_put16(rec.data(), CFG_VERSION);

  // The node count is the number of [[node]] tables.
  size_t nodes = 0;
  if (const toml::node* n = root.get("node"))
    if (const toml::array* a = n->as_array()) nodes = a->size();
  // All counts go in before the record is scrambled further down, as they could not be added
  // afterwards.
  for (const CountField& c : kGeneralCounts) {
    size_t count = nodes;
    if (std::strcmp(c.array, "node") != 0) {
      bool bad;
      const toml::array* a = array_of(*g, c.array, w, err, &bad);
      if (bad) return -1;
      count = a ? a->size() : 0;
    }
    if (!fill_count(g_general_table, c.field, c.mask, count, rec.data(), w, c.array, err)) return -1;
  }

  // The tables are checked first but stand behind the accounts in the file, so they are gathered
  // in a buffer of their own.
  Bytes tables;
  bool bad;
  if (const toml::array* a = array_of(*g, "akas", w, err, &bad)) {
    for (size_t i = 0; i < a->size(); ++i) {
      // The address form is the engine's: a one-field table reads it.
      static const RecField kAddr[] = {RecField{"aka", 0, FTN_ADDR_SIZE, RK_ADDR, 0, 0, REC_NO_MEM}};
      static const RecTable kAddrTable = {"aka", FTN_ADDR_SIZE, kAddr, 1};
      toml::table one;
      // The list holds bare values, while the field code reads keyed ones, so each value is
      // wrapped in a table with the single key "aka".
      one.insert("aka", *a->get(i));
      uint8_t b[FTN_ADDR_SIZE] = {};
      if (!conf_record_from_toml(kAddrTable, one, b, "", err)) {
        *err = at(w + ".akas", i) + err->substr(3);  // "aka: ..." → "general.akas[n]: ..."
        return -1;
      }
      tables.insert(tables.end(), b, b + sizeof b);
    }
  } else if (bad) {
    return -1;
  }
  struct Plain {
    const char* key;
    const RecTable* table;
    const std::vector<CharField>* chars;
  };
  static const std::vector<CharField> kNone;
  // This is the order in the file, after the akas and before the archiver tables; the list in
  // conf_general_dump must stay the same.
  const Plain plain[] = {{"zone_map", &g_zone_map_table, &kNone},
                         {"domains", &g_domain_table, &kNone},
                         {"profiles", &g_profile_table, &kNone},
                         {"drive_map", &g_drive_map_table, &kDriveChars}};
  for (const Plain& p : plain) {
    const toml::array* a = array_of(*g, p.key, w, err, &bad);
    if (bad) return -1;
    if (a && !records_from_toml(*a, *p.table, w + "." + p.key, *p.chars, tables, err)) return -1;
  }
  for (const ArchiverTable& t : kArchiverTables) {
    const toml::array* a = array_of(*g, t.key, w, err, &bad);
    if (bad) return -1;
    if (a && !records_from_toml(*a, t.pack ? g_pack_table : g_unpack_table, w + "." + t.key,
                                t.pack ? kPackChars : kNone, tables, err))
      return -1;
  }

  // The record, then the accounts on the same scrambler context.
  CipherCtx ctx;
  cipher_init(&ctx, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  Bytes out = rec;
  cipher_encrypt(&ctx, out.data(), out.size());
  const toml::array* accounts = array_of(*g, "account", w, err, &bad);
  // Errors are carried in ok instead of returned at once, so that cipher_free runs on every path.
  bool ok = !bad;
  for (size_t i = 0; ok && accounts && i < accounts->size(); ++i) {
    const toml::table* t = table_at(*accounts, i, w + ".account", err);
    ok = t && account_from_toml(*t, at(w + ".account", i), &ctx, out, err);
  }
  cipher_free(&ctx);
  if (!ok) return -1;
  // The tables are added unscrambled, behind the last account.
  out.insert(out.end(), tables.begin(), tables.end());
  return conf_write_file(dir + "/general.kov", out, err) ? 0 : -1;
}

// Returns 1 if the file does not exist, 0 on success and -1 with *err set. root is changed only at
// the very end, so a failed dump adds nothing to it.
int conf_general_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/general.kov";
  // Only a missing file counts as nothing to dump; other failures of access go on to
  // conf_read_file, which has an error string to report them in.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  Bytes b;
  if (!conf_read_file(path, &b, err)) return -1;
  Reader rd{b, 0, path, err};
  const uint8_t* p;
  if (!rd.take(CFG_GENERAL_SIZE, &p, "the general record")) return -1;
  CipherCtx ctx;
  cipher_init(&ctx, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  Bytes rec(p, p + CFG_GENERAL_SIZE);
  cipher_decrypt(&ctx, rec.data(), rec.size());

  // Reads from rec and not from shown, where these bits have been cleared.
  auto count_of = [&](const char* name, uint64_t mask) {
    return unsigned(rec_get_uint(field(g_general_table, name), rec.data()) & mask);
  };
  Bytes shown = rec;
  for (const CountField& c : kGeneralCounts) clear_bits(g_general_table, c.field, c.mask, shown.data());
  // The reverse of the build's default: the current version is blanked, while a different one
  // stays in the record to be shown.
  if (le_get16(shown.data()) == CFG_VERSION) le_put16(shown.data(), 0);
  toml::table g = conf_record_to_toml(g_general_table, shown.data());

  bool ok = true;
  toml::array accounts;
  unsigned na = count_of("account_count", 0xFF);
  // The accounts have to be read before the tables: their items and strings vary in length, so the
  // tables' start is known only after the last one.
  for (unsigned i = 0; ok && i < na; ++i) {
    toml::table t;
    ok = account_to_toml(rd, &ctx, at("general.account", i), &t);
    if (ok) accounts.push_back(std::move(t));
  }
  cipher_free(&ctx);
  if (!ok) return -1;
  if (na) g.insert_or_assign("account", std::move(accounts));

  unsigned nakas = count_of("aka_count", 0xFF);
  if (nakas) {
    toml::array akas;
    static const RecField kAddr[] = {RecField{"aka", 0, FTN_ADDR_SIZE, RK_ADDR, 0, 0, REC_NO_MEM}};
    static const RecTable kAddrTable = {"aka", FTN_ADDR_SIZE, kAddr, 1};
    for (unsigned i = 0; i < nakas; ++i) {
      if (!rd.take(FTN_ADDR_SIZE, &p, at("general.akas", i))) return -1;
      toml::table one = conf_record_to_toml(kAddrTable, p);
      // A zero address prints as nothing; keep its place in the list.
      if (const toml::node* n = one.get("aka")) akas.push_back(*n);
      else akas.push_back("0:0/0.0");
    }
    g.insert_or_assign("akas", std::move(akas));
  }
  struct Plain {
    const char* key;
    const char* count;
    uint64_t mask;
    const RecTable* table;
    const std::vector<CharField>* chars;
  };
  static const std::vector<CharField> kNone;
  const Plain plain[] = {{"zone_map", "zone_map_count", 0xFF, &g_zone_map_table, &kNone},
                         {"domains", "domain_count", 0xFF, &g_domain_table, &kNone},
                         {"profiles", "profile_select", 0x0F, &g_profile_table, &kNone},
                         {"drive_map", "drive_map_count", 0x1F, &g_drive_map_table, &kDriveChars}};
  for (const Plain& pl : plain) {
    unsigned n = count_of(pl.count, pl.mask);
    if (!n) continue;
    // The whole table is taken in one step, so a file cut short is noticed before any of its
    // records is converted.
    if (!rd.take(size_t(n) * pl.table->size, &p, std::string("general.") + pl.key)) return -1;
    g.insert_or_assign(pl.key, records_to_toml(p, n, *pl.table, *pl.chars));
  }
  for (const ArchiverTable& t : kArchiverTables) {
    unsigned n = count_of(t.count_field, 0x3F);
    if (!n) continue;
    const RecTable& table = t.pack ? g_pack_table : g_unpack_table;
    if (!rd.take(size_t(n) * table.size, &p, std::string("general.") + t.key)) return -1;
    g.insert_or_assign(t.key, records_to_toml(p, n, table, t.pack ? kPackChars : kNone));
  }
  // Bytes left over would be lost without notice if the file were rebuilt from this text, so the
  // dump is refused.
  if (rd.pos != b.size()) {
    *err = path + ": " + std::to_string(b.size() - rd.pos) + " bytes after the last table, which kovconf cannot show";
    return -1;
  }
  root->insert_or_assign("general", std::move(g));
  return 0;
}
